#include "event_queue.hpp"

#include <utility>

namespace tolvane::app {

std::uint64_t EventQueue::push(std::string name, std::string payload_json) {
  bool was_empty = false;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    was_empty = queue_.empty();
    queue_.push_back(QueuedEvent{ticket, std::move(name), std::move(payload_json)});
  }
  // One wake per batch: a drain takes everything that is queued at its start,
  // and the first emit after it finds the queue empty again and wakes anew.
  if (was_empty && wake_) wake_();
  return ticket;
}

void EventQueue::drain(const std::function<void(const QueuedEvent&)>& deliver) {
  std::deque<QueuedEvent> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  for (const auto& event : batch) deliver(event);
}

}  // namespace tolvane::app
