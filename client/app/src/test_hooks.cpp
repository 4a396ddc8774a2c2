/*
 * Makes fetches of parcels fail, hang or arrive slowly on request, and floods the event queue from
 * several threads to record the order it took events in. The slots of TestHooks pass a test's
 * requests to ParcelFaults, whose take() is asked about a fetch and tries refusals, the refused
 * text, stalls and trickles in that order, using up at most one count. Counts are atomic and the
 * refused text is under a mutex, because requests and fetches come on different threads. A burst
 * runs on a runner thread of its own, so the slot returns at once.
 */
#include "test_hooks.hpp"

#include <QByteArray>
#include <QIODevice>
#include <QTimer>
#include <QWebEngineUrlRequestJob>

#include <algorithm>
#include <cstring>
#include <latch>
#include <tuple>

namespace tolvane::app {

namespace {

// A parcel's text handed to the engine in kTricklePieces pieces, one every
// `interval_ms`, from the main thread; the engine reads it on its own
// thread, so what has been handed out is kept under a lock.
class TrickleBody : public QIODevice {
 public:
  static constexpr int kTricklePieces = 8;

  TrickleBody(std::shared_ptr<const std::string> text, int interval_ms, QObject* parent)
      : QIODevice(parent), text_(std::move(text)) {
    // Unbuffered keeps QIODevice from reading ahead into a buffer of its own, which
    // bytesAvailable() below would not count.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer] {
      bool whole = false;
      {
        std::lock_guard lock(mutex_);
        // The added 1 keeps texts shorter than eight bytes moving, and min stops at the end. For
        // 100 bytes each tick adds 13: 91 after seven ticks, 100 at the eighth.
        handed_ = std::min(text_->size(), handed_ + text_->size() / kTricklePieces + 1);
        whole = handed_ == text_->size();
      }
      if (whole) timer->stop();
      // Emitted after the lock is released: a directly connected reader may call readData() or
      // bytesAvailable() at once, and they take the same non-recursive mutex.
      emit readyRead();
      if (whole) emit readChannelFinished();
    });
    timer->start(interval_ms);
  }

  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    std::lock_guard lock(mutex_);
    return static_cast<qint64>(handed_ - read_);
  }
  bool atEnd() const override {
    std::lock_guard lock(mutex_);
    return read_ == text_->size();
  }

 protected:
  qint64 readData(char* data, qint64 max) override {
    std::lock_guard lock(mutex_);
    // -1 means the text is finished. When the reader has merely caught up with what was handed
    // out, n below is 0, which means "nothing yet".
    if (read_ == text_->size()) return -1;
    // A negative max is raised to 0 before the cast, which would otherwise turn it into a huge
    // size.
    const std::size_t n = std::min(handed_ - read_, static_cast<std::size_t>(std::max<qint64>(0, max)));
    std::memcpy(data, text_->data() + read_, n);
    read_ += n;
    return static_cast<qint64>(n);
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::shared_ptr<const std::string> text_;
  mutable std::mutex mutex_;
  std::size_t handed_ = 0;
  std::size_t read_ = 0;
};

}  // namespace

bool ParcelFaults::take_one(std::atomic<int>& count) {
  int left = count.load();
  // A failed exchange reloads left, so the count never drops below zero. With 1 left and two
  // threads, one takes it and the other sees 0 and returns false.
  while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

bool ParcelFaults::refuses(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The empty check matters: find("") matches at 0, so every fetch would be refused.
  return !refused_text_.empty() && text.find(refused_text_) != std::string::npos;
}

bool ParcelFaults::take(QWebEngineUrlRequestJob* job, const std::shared_ptr<const std::string>& text) {
  if (take_one(refusals_) || refuses(*text)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return true;
  }
  // (a job never answered waits until the page gives up on it)
  if (take_one(stalls_)) return true;
  if (take_one(trickles_)) {
    // The job is the body's parent, so the body and its timer are deleted with it.
    job->reply(QByteArrayLiteral("application/json"), new TrickleBody(text, trickle_ms_.load(), job));
    return true;
  }
  return false;
}

void ParcelFaults::fail_next(int refusals, int stalls) {
  // Both counts replace what was left from an earlier request; they do not add to it.
  refusals_.store(std::max(0, refusals));
  stalls_.store(std::max(0, stalls));
}

void ParcelFaults::fail_holding(std::string text) {
  std::lock_guard lock(mutex_);
  refused_text_ = std::move(text);
}

void ParcelFaults::trickle_next(int count, int interval_ms) {
  // Stored before the count, so a fetch that takes one of the new trickles does not read the
  // interval from before this request.
  trickle_ms_.store(std::clamp(interval_ms, 1, 60000));
  trickles_.store(std::max(0, count));
}

TestHooks::TestHooks(EventQueue& events, std::shared_ptr<ParcelFaults> faults, QObject* parent)
    : QObject(parent), events_(events), faults_(std::move(faults)) {}

TestHooks::~TestHooks() {
  // The runners use events_ by reference, so they must end before this object does. A long burst
  // makes the destructor wait.
  for (auto& t : runners_) t.join();
}

void TestHooks::emitBurst(int threads, int per_thread, int padded) {
  // Arguments out of range are dropped silently: no ticks and no test_burst_done follow.
  if (threads < 1 || threads > 64 || per_thread < 0 || per_thread > 100000 || padded < 0 || padded > (4 << 20)) return;
  runners_.emplace_back([this, threads, per_thread, padded] {
    std::mutex mutex;
    std::vector<std::tuple<std::uint64_t, int, int>> order;
    std::latch start(threads);
    std::vector<std::thread> emitters;
    for (int k = 0; k < threads; ++k) {
      emitters.emplace_back([&, k] {
        // Holds each emitter until all have started, so that their pushes really compete.
        start.arrive_and_wait();
        for (int i = 0; i < per_thread; ++i) {
          std::string pad;
          if (padded > 0 && i % 500 == 250) pad = ",\"pad\":\"" + std::string(static_cast<std::size_t>(padded), 'p') + '"';
          const auto ticket = events_.push("srv", R"({"seq":)" + std::to_string(i) + R"(,"t":"test_tick","thread":)" +
                                                      std::to_string(k) + pad + "}");
          // Taken only after the push, so entries may be added in another order than the queue's.
          // The ticket comes first in the tuple, and the sort below restores queue order.
          std::lock_guard lock(mutex);
          order.emplace_back(ticket, k, i);
        }
      });
    }
    // Joined before the sort, because the emitters write to these locals by reference; it also
    // puts test_burst_done after every tick.
    for (auto& t : emitters) t.join();
    std::sort(order.begin(), order.end());
    std::string list;
    for (const auto& [ticket, k, i] : order) {
      if (!list.empty()) list += ',';
      list += '[';
      list += std::to_string(k);
      list += ',';
      list += std::to_string(i);
      list += ']';
    }
    events_.push("srv", R"({"order":[)" + list + R"(],"t":"test_burst_done"})");
  });
}

void TestHooks::failParcelFetches(int refusals, int stalls) { faults_->fail_next(refusals, stalls); }

void TestHooks::failParcelsHolding(const QString& text) { faults_->fail_holding(text.toStdString()); }

void TestHooks::trickleParcelFetches(int count, int interval_ms) { faults_->trickle_next(count, interval_ms); }

QString TestHooks::eventStats() {
  const EventQueueStats st = events_.stats();
  return QString::fromStdString(R"({"backlog_bytes":)" + std::to_string(st.backlog_bytes) +
                                R"(,"backlog_events":)" + std::to_string(st.backlog_events) +
                                R"(,"holds":)" + std::to_string(st.holds) + R"(,"peak_bytes":)" +
                                std::to_string(st.peak_bytes) + R"(,"peak_events":)" +
                                std::to_string(st.peak_events) + "}");
}

}  // namespace tolvane::app
