/*
 * Carries events from emitting threads to the page and counts those it has yet to take. push
 * appends under the lock; drain lifts out a slice, delivers it unlocked, then records the sizes of
 * the events handed over in with_page_, from which taken and page_reset remove them. These three
 * end in settle_locked, which gives back the parked has_room callbacks. Those and wake_ run with
 * the lock released, so they may call the queue again.
 */
#include "event_queue.hpp"

#include <algorithm>
#include <utility>

namespace tolvane::app {

namespace {

std::size_t size_of(const QueuedEvent& e) { return e.name.size() + e.payload.size(); }

}  // namespace

EventQueue::EventQueue(std::function<void()> wake, EventQueueLimits limits)
    : wake_(std::move(wake)), limits_(limits) {}

std::uint64_t EventQueue::push(std::string name, std::string payload_json) {
  bool was_empty = false;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    was_empty = queue_.empty();
    queue_.push_back(QueuedEvent{ticket, std::move(name), std::move(payload_json)});
    queued_bytes_ += size_of(queue_.back());
    ++queued_events_;
    const std::size_t bytes = queued_bytes_ + with_page_bytes_;
    const std::size_t events = queued_events_ + with_page_.size();
    stats_.peak_bytes = std::max(stats_.peak_bytes, bytes);
    stats_.peak_events = std::max(stats_.peak_events, events);
    if (!full_ && (bytes >= limits_.max_bytes || events >= limits_.max_events)) {
      full_ = true;
      ++stats_.holds;
    }
  }
  // One wake per batch: a drain takes everything that is queued at its start,
  // and the first emit after it finds the queue empty again and wakes anew.
  if (was_empty && wake_) wake_();
  return ticket;
}

void EventQueue::drain(const std::function<bool(QueuedEvent&)>& deliver) {
  std::deque<QueuedEvent> batch;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() <= limits_.drain_slice) {
      batch.swap(queue_);
    } else {
      const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(limits_.drain_slice);
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
      queue_.erase(queue_.begin(), end);
      // What is left keeps the queue non-empty, so no later push would wake the main thread and
      // drain has to. With the default slice, 2,500 events go out as 1,000, 1,000 and 500.
      more = true;
    }
  }
  std::vector<std::size_t> handed;
  handed.reserve(batch.size());
  std::size_t batch_bytes = 0;
  for (auto& event : batch) {
    // Measured before the call, because deliver may move the payload out and the byte counts would
    // then no longer balance.
    const std::size_t size = size_of(event);
    batch_bytes += size;
    // An event nobody listens to is done with; the others wait for the page.
    if (deliver(event)) handed.push_back(size);
  }
  std::vector<std::function<void()>> wake_producers;
  {
    std::lock_guard lock(mutex_);
    // Until now the batch counted as queued: it was on its way.
    queued_bytes_ -= batch_bytes;
    // The batch leaves one count and joins the other under a single lock, so no thread sees it
    // missing or counted twice.
    queued_events_ -= batch.size();
    for (std::size_t size : handed) {
      with_page_.push_back(size);
      with_page_bytes_ += size;
    }
    wake_producers = settle_locked();
  }
  for (auto& f : wake_producers) f();
  if (more && wake_) wake_();
}

void EventQueue::taken(std::uint64_t count) {
  std::vector<std::function<void()>> wake_producers;
  {
    std::lock_guard lock(mutex_);
    for (; count > 0 && !with_page_.empty(); --count) {
      with_page_bytes_ -= with_page_.front();
      with_page_.pop_front();
    }
    wake_producers = settle_locked();
  }
  for (auto& f : wake_producers) f();
}

void EventQueue::page_reset() {
  std::vector<std::function<void()>> wake_producers;
  {
    std::lock_guard lock(mutex_);
    with_page_.clear();
    with_page_bytes_ = 0;
    wake_producers = settle_locked();
  }
  for (auto& f : wake_producers) f();
}

std::vector<std::function<void()>> EventQueue::settle_locked() {
  if (!full_) return {};
  const std::size_t bytes = queued_bytes_ + with_page_bytes_;
  const std::size_t events = queued_events_ + with_page_.size();
  // Both low marks must be met: with the defaults, a queue that filled at 2,000 events stays full
  // at 501 and reopens at 500, provided no more than 2 MiB are left.
  if (bytes > limits_.low_bytes || events > limits_.low_events) return {};
  full_ = false;
  return std::exchange(waiting_, {});
}

bool EventQueue::has_room(std::function<void()> on_room) {
  // The check and the parking share one lock, so room cannot open between them and leave the
  // callback behind.
  std::lock_guard lock(mutex_);
  if (!full_) return true;
  waiting_.push_back(std::move(on_room));
  return false;
}

EventQueueStats EventQueue::stats() const {
  std::lock_guard lock(mutex_);
  EventQueueStats out = stats_;
  out.backlog_bytes = queued_bytes_ + with_page_bytes_;
  out.backlog_events = queued_events_ + with_page_.size();
  return out;
}

}  // namespace tolvane::app
