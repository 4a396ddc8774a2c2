/*
 * Passes texts from a sender to a receiver through a shared, mutex-guarded queue. Either end can
 * be released on its own, and the other finds out at its next call. A waker set by the receiver is
 * run after each queued text and when the sender is released.
 */
#include "tolvane/conn/outgoing_queue.hpp"

#include <deque>
#include <mutex>

namespace tolvane::conn {
namespace detail {

// The mutex guards every other field. Both ends own this jointly, so it lasts until the second
// lets go.
struct QueueShared {
  std::mutex mutex;
  std::deque<std::string> items;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::function<void()> waker;
};

}  // namespace detail

namespace {

void wake(const std::function<void()>& waker) {
  if (waker) waker();
}

}  // namespace

OutgoingSender& OutgoingSender::operator=(OutgoingSender&& other) noexcept {
  if (this != &other) {
    // The queue held until now is ended properly, so its receiver does not wait for a sender that
    // has gone.
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

PushOutcome OutgoingSender::push(std::string text) {
  if (!shared_) return PushOutcome::closed;
  std::function<void()> waker;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return PushOutcome::closed;
    shared_->items.push_back(std::move(text));
    // Copied under the lock and called after it, because a waker that calls try_pop would need
    // this same mutex.
    waker = shared_->waker;
  }
  wake(waker);
  return PushOutcome::queued;
}

bool OutgoingSender::receiver_gone() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return !shared_->receiver_alive;
}

void OutgoingSender::release() {
  if (!shared_) return;
  std::function<void()> waker;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_alive = false;
    waker = shared_->waker;
  }
  shared_.reset();
  wake(waker);
}

OutgoingReceiver& OutgoingReceiver::operator=(OutgoingReceiver&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

OutgoingReceiver::Item OutgoingReceiver::try_pop() {
  if (!shared_) return {Status::ended, {}};
  std::lock_guard lock(shared_->mutex);
  // Waiting texts come before the end: after two pushes and a release, the receiver gets text,
  // text, ended.
  if (!shared_->items.empty()) {
    Item item{Status::text, std::move(shared_->items.front())};
    shared_->items.pop_front();
    return item;
  }
  return {shared_->sender_alive ? Status::empty : Status::ended, {}};
}

void OutgoingReceiver::set_waker(std::function<void()> waker) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  // Setting a waker does not run it, so texts queued earlier have to be fetched with try_pop.
  shared_->waker = std::move(waker);
}

void OutgoingReceiver::release() {
  if (!shared_) return;
  // Declared outside the block so that the texts and the waker's captures are destroyed after the
  // mutex is released.
  std::deque<std::string> dropped;
  std::function<void()> waker;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->items);
    waker.swap(shared_->waker);
  }
  shared_.reset();
}

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() {
  auto shared = std::make_shared<detail::QueueShared>();
  return {OutgoingSender(shared), OutgoingReceiver(shared)};
}

}  // namespace tolvane::conn
