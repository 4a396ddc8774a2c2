// The one ordered path of events from any thread to the page. Emitting takes
// a ticket under one lock and appends to one queue; the main thread drains
// the queue in ticket order, so events reach the page in the order in which
// their emits took the queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvane::app {

struct QueuedEvent {
  std::uint64_t ticket;
  std::string name;
  std::string payload;  // JSON text
};

class EventQueue {
 public:
  // `wake` asks the main thread to call drain(); it is called from the
  // emitting thread whenever the queue turns non-empty.
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Any thread: emits an event. Returns the event's ticket (1, 2, 3, ...).
  std::uint64_t push(std::string name, std::string payload_json);

  // Main thread: hands every queued event to `deliver`, oldest first.
  void drain(const std::function<void(const QueuedEvent&)>& deliver);

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<QueuedEvent> queue_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace tolvane::app
