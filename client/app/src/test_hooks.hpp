// What the tests of the real program (tests/e2e) reach inside it, and only
// with TOLVANE_TEST_HOOKS=1 in its environment: faults in the page's
// fetches of parcels (event_parcels.hpp), and the object the page's tests
// reach as `testHooks` over the web channel. A program started without
// the variable makes neither.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_queue.hpp"

class QWebEngineUrlRequestJob;

namespace tolvane::app {

// The faults a test has asked for in the fetches of parcels: the next
// fetches fail once served, are never answered, or are answered a piece at
// a time, and every fetch of a parcel holding a given text fails; so a
// test can watch the page try again, wait while the text is arriving,
// start its session afresh and, for an event that fails in every session,
// pass it over. Asked for on the main thread, taken on the engine's
// threads.
class ParcelFaults {
 public:
  // Answers `job`, a fetch of a parcel whose text is `text`, as the test
  // asked: true when it took the job (failed it, left it unanswered, or
  // answers it a piece at a time), false when the fetch is served as usual.
  bool take(QWebEngineUrlRequestJob* job, const std::shared_ptr<const std::string>& text);

  // The next `refusals` fetches fail once the text is served, and the
  // `stalls` after them are never answered.
  void fail_next(int refusals, int stalls);
  // From now on every fetch of a parcel whose text holds `text` fails
  // (none when empty).
  void fail_holding(std::string text);
  // The next `count` fetches are answered a piece at a time, one piece
  // every `interval_ms`.
  void trickle_next(int count, int interval_ms);

 private:
  static bool take_one(std::atomic<int>& count);
  bool refuses(const std::string& text);

  std::atomic<int> refusals_{0};
  std::atomic<int> stalls_{0};
  std::atomic<int> trickles_{0};
  std::atomic<int> trickle_ms_{0};
  std::mutex mutex_;
  std::string refused_text_;  // (under mutex_) empty: none
};

// The object registered on the page's web channel as `testHooks`: emits
// events from several native threads so a test can check that they reach
// the page in queue order, makes fetches of parcels fail, and tells the
// event queue's figures. Its threads are joined when it is destroyed,
// which must be before the event queue goes.
class TestHooks : public QObject {
  Q_OBJECT

 public:
  TestHooks(EventQueue& events, std::shared_ptr<ParcelFaults> faults, QObject* parent);
  ~TestHooks() override;

 public slots:
  // `threads` threads push `per_thread` "srv" events {t: "test_tick"}
  // each, then one {t: "test_burst_done"} gives the order the queue took
  // them in. With `padded`, every 500th tick of a thread (the 250th,
  // 750th, ...) carries a "pad" of that many characters.
  void emitBurst(int threads, int per_thread, int padded);

  // ParcelFaults::fail_next.
  void failParcelFetches(int refusals, int stalls);
  // ParcelFaults::fail_holding.
  void failParcelsHolding(const QString& text);
  // ParcelFaults::trickle_next.
  void trickleParcelFetches(int count, int interval_ms);

  // The event queue's figures: {"backlog_bytes", "backlog_events",
  // "holds", "peak_bytes", "peak_events"}.
  QString eventStats();

 private:
  EventQueue& events_;
  std::shared_ptr<ParcelFaults> faults_;
  std::vector<std::thread> runners_;
};

}  // namespace tolvane::app
