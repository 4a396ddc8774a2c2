// The one ordered path of events from any thread to the page. Emitting takes
// a ticket under one lock and appends to one queue; the main thread drains
// the queue in ticket order, so events reach the page in the order in which
// their emits took the queue.
//
// The queue also knows how far the page is behind: an event counts from its
// emit until the page has said it took it (events handed to the page over
// the web channel wait in the engine until the page's script runs them).
// Past a bound in bytes or in events, the queue has no room: a producer that
// can wait (the connection, see has_room) waits until the page has caught up
// to a low-water mark, so that a server sending faster than the page reads
// is held back by the network instead of filling memory. Nothing is ever
// dropped, and emits never block: the other producers (transfers, window
// events, commands) are few and small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {

struct QueuedEvent {
  std::uint64_t ticket;
  std::string name;
  std::string payload;  // JSON text
};

// The bound is in events as much as in bytes: everything else the page is
// told (the answers to its commands included) waits in the engine behind
// the events handed to it, and a page running a flood of small events does
// a few hundred a second. 2,000 events keep that wait to seconds (20,000
// made it half a minute), and are still far more than the page runs in one
// turn, so the page never waits for the connection.
struct EventQueueLimits {
  std::size_t max_bytes = 8u << 20;  // no room from here ...
  std::size_t max_events = 2'000;
  std::size_t low_bytes = 2u << 20;  // ... until the backlog is back down to both of these
  std::size_t low_events = 500;
  std::size_t drain_slice = 1'000;  // events handed to the page per turn of the main loop
};

// What the queue has seen, for tests and diagnostics.
struct EventQueueStats {
  std::size_t peak_bytes = 0;   // the largest backlog, queued and with the page
  std::size_t peak_events = 0;
  std::uint64_t holds = 0;      // times the backlog reached the bound
  std::size_t backlog_bytes = 0;
  std::size_t backlog_events = 0;
};

class EventQueue {
 public:
  // `wake` asks the main thread to call drain(); it is called from the
  // emitting thread whenever the queue turns non-empty, and from drain()
  // when a slice left events behind.
  explicit EventQueue(std::function<void()> wake, EventQueueLimits limits = {});

  // Any thread: emits an event. Returns the event's ticket (1, 2, 3, ...).
  std::uint64_t push(std::string name, std::string payload_json);

  // Main thread: hands queued events to `deliver`, oldest first, at most a
  // slice of them (wake() is called again for the rest). `deliver` answers
  // whether it gave the event to the page, which will then say it took it
  // (taken); an event nobody listens to is done with at once. `deliver` may
  // take the event's payload: the event still counts at its queued size.
  void drain(const std::function<bool(QueuedEvent&)>& deliver);

  // Main thread: the page took the `count` oldest events handed to it.
  void taken(std::uint64_t count);
  // Main thread: the page that held the events handed to it has gone (a new
  // document, an ended renderer); they count no more.
  void page_reset();

  // Any thread, never blocking: whether there is room for more events. Past
  // the bound, answers false and keeps `on_room`, which is called once, on
  // the thread that brings the backlog back to the low-water mark.
  bool has_room(std::function<void()> on_room);

  EventQueueStats stats() const;

 private:
  // Called with the lock held: the backlog has fallen; gives the waiters to
  // call once it is back at the low-water mark.
  std::vector<std::function<void()>> settle_locked();

  std::function<void()> wake_;
  const EventQueueLimits limits_;
  mutable std::mutex mutex_;
  std::deque<QueuedEvent> queue_;
  std::size_t queued_bytes_ = 0;  // of the events queued or being handed over
  std::size_t queued_events_ = 0;
  std::deque<std::size_t> with_page_;  // sizes of the events handed to the page, oldest first
  std::size_t with_page_bytes_ = 0;
  bool full_ = false;
  std::vector<std::function<void()>> waiting_;
  std::uint64_t next_ticket_ = 1;
  EventQueueStats stats_;
};

}  // namespace tolvane::app
