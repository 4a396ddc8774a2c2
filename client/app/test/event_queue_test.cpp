/*
 * Exercises EventQueue from both ends: producers push named payloads, and a main thread drains
 * them and says whether each went to the page. Events handed to the page stay in the backlog until
 * taken() or page_reset() removes them, and that backlog decides whether has_room() lets a
 * producer go on. The tests cover order across threads, wake-ups, the high and low bounds, and
 * slicing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_queue.hpp"

namespace tolvane::app {
namespace {

TEST(EventQueue, DeliversInTicketOrderAcrossThreads) {
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::mutex m;
  std::map<std::uint64_t, std::pair<int, int>> by_ticket;  // what each emit got
  std::vector<QueuedEvent> delivered;
  std::atomic<bool> done{false};
  // Holds the emitters until all four are ready, so that their pushes really overlap.
  std::latch start(kThreads);

  // The "main thread" drains while the emitters run.
  std::thread main([&] {
    const auto take = [&](const QueuedEvent& e) {
      // Needs no lock: only this thread touches the list until it is joined.
      delivered.push_back(e);
      return false;
    };
    while (!done.load()) queue.drain(take);
    // What is left may take several slices.
    for (std::size_t before = SIZE_MAX; before != delivered.size();) {
      // No emitter is left by now, so a drain that adds nothing means the queue is empty.
      before = delivered.size();
      queue.drain(take);
    }
  });
  std::vector<std::thread> emitters;
  for (int k = 0; k < kThreads; ++k) {
    emitters.emplace_back([&, k] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const auto ticket = queue.push("srv", std::to_string(k) + ":" + std::to_string(i));
        // Guards only the map; the push stays outside the lock so the emitters can race each other
        // in the queue.
        std::lock_guard lock(m);
        by_ticket[ticket] = {k, i};
      }
    });
  }
  for (auto& t : emitters) t.join();
  done = true;
  main.join();

  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (std::size_t n = 0; n < delivered.size(); ++n) {
    const auto& e = delivered[n];
    // Tickets start at 1 and leave no gaps, so the position in the delivery gives the ticket.
    EXPECT_EQ(e.ticket, n + 1);
    const auto [k, i] = by_ticket.at(e.ticket);
    EXPECT_EQ(e.payload, std::to_string(k) + ":" + std::to_string(i));
    EXPECT_EQ(i, next[k]++) << "thread " << k << " out of order";
  }
  EXPECT_GE(wakes.load(), 1);
}

TEST(EventQueue, WakesOncePerBatch) {
  int wakes = 0;
  EventQueue queue([&] { ++wakes; });
  queue.push("a", "1");
  queue.push("b", "2");
  // The second push finds a wake already pending and adds none; the drain below makes the next
  // push wake again.
  EXPECT_EQ(wakes, 1);
  std::vector<std::string> names;
  queue.drain([&](const QueuedEvent& e) {
    names.push_back(e.name);
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  queue.push("c", "3");
  EXPECT_EQ(wakes, 2);
}

// Drains everything queued, handing each event to the page (or not).
std::vector<std::string> drain_all(EventQueue& queue, bool to_page = true) {
  std::vector<std::string> out;
  // One drain may stop at its slice, so this repeats until a pass adds nothing. SIZE_MAX makes the
  // first pass run.
  for (std::size_t before = SIZE_MAX; before != out.size();) {
    before = out.size();
    queue.drain([&](const QueuedEvent& e) {
      out.push_back(e.payload);
      return to_page;
    });
  }
  return out;
}

TEST(EventQueue, PastTheBoundAProducerWaitsUntilThePageHasCaughtUp) {
  struct Case {
    std::string what;
    EventQueueLimits limits;
    std::string payload;
  };
  EventQueueLimits by_count;
  by_count.max_events = 10;
  by_count.low_events = 4;
  EventQueueLimits by_bytes;
  by_bytes.max_bytes = 1000;  // each event below is 100 bytes: "srv" and 97 of payload
  by_bytes.low_bytes = 400;
  const Case cases[] = {
      {"bound in events", by_count, "{}"},
      {"bound in bytes", by_bytes, std::string(97, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventQueue queue([] {}, c.limits);
    int woken = 0;
    const auto wake_me = [&] { ++woken; };
    // Nine events stay under both bounds (9 of 10, or 900 of 1000 bytes). The tenth reaches the
    // bound, and reaching it is enough to refuse.
    for (int i = 0; i < 9; ++i) queue.push("srv", c.payload);
    EXPECT_TRUE(queue.has_room(wake_me));
    queue.push("srv", c.payload);
    EXPECT_FALSE(queue.has_room(wake_me));
    // Handed to the page is not taken by it.
    EXPECT_EQ(drain_all(queue).size(), 10u);
    EXPECT_FALSE(queue.has_room(wake_me));
    // Others emit on past the bound; nothing waits for them or drops them.
    queue.push("ptt", c.payload);
    EXPECT_EQ(drain_all(queue).size(), 1u);
    // Eleven events are in the backlog: six taken leave 5 (or 500 bytes), still above the low mark
    // of 4 (or 400), and one more reaches it.
    queue.taken(6);
    EXPECT_EQ(woken, 0) << "woken above the low-water mark";
    queue.taken(1);
    // Two, because has_room() refused twice and kept the callback each time; the call that found
    // room kept none.
    EXPECT_EQ(woken, 2) << "each waiter once, at the low-water mark";
    EXPECT_TRUE(queue.has_room(wake_me));
    // Taking more than is left stops at zero, and the callbacks already run are not run again.
    queue.taken(100);
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(queue.stats().backlog_events, 0u);
    // Both refusals fell within one stretch over the bound, so they count as one hold.
    EXPECT_EQ(queue.stats().holds, 1u);
  }
}

TEST(EventQueue, EventsNobodyListensToOrThatAGonePageHeldLeaveNoBacklog) {
  EventQueueLimits limits;
  limits.max_events = 4;
  limits.low_events = 1;
  EventQueue queue([] {}, limits);
  int woken = 0;
  for (int i = 0; i < 4; ++i) queue.push("ptt", "true");
  EXPECT_FALSE(queue.has_room([&] { ++woken; }));
  // Returning false from the drain drops an event from the backlog at once, so the waiter is woken
  // without any taken().
  drain_all(queue, /*to_page=*/false);
  EXPECT_EQ(woken, 1);
  for (int i = 0; i < 4; ++i) queue.push("srv", "{}");
  EXPECT_FALSE(queue.has_room([&] { ++woken; }));
  drain_all(queue);
  EXPECT_EQ(woken, 1);
  // These four were handed over and never reported taken; without the reset the producer would
  // wait forever.
  queue.page_reset();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(queue.stats().backlog_events, 0u);
}

TEST(EventQueue, ADrainHandsOverASliceAndWakesForTheRest) {
  EventQueueLimits limits;
  limits.drain_slice = 3;
  int wakes = 0;
  EventQueue queue([&] { ++wakes; }, limits);
  for (int i = 0; i < 7; ++i) queue.push("srv", std::to_string(i));
  EXPECT_EQ(wakes, 1);
  std::vector<std::string> seen;
  const auto take = [&](const QueuedEvent& e) {
    seen.push_back(e.payload);
    return true;
  };
  queue.drain(take);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(wakes, 2);
  queue.drain(take);
  queue.drain(take);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
  // Seven events go as 3, 3 and 1. The first push wakes once and the first two drains once each
  // for the rest; the last leaves nothing to wake for.
  EXPECT_EQ(wakes, 3);
}

// A producer that asks for room before each emit, as the connection does,
// against a main thread that hands events over and a page that takes them
// late: the backlog never passes the bound, and every event arrives once,
// in order.
TEST(EventQueue, AWaitingProducerKeepsTheBacklogWithinTheBound) {
  EventQueueLimits limits;
  limits.max_events = 500;
  limits.low_events = 100;
  limits.drain_slice = 64;
  std::atomic<bool> wake_posted{false};
  EventQueue queue([&] { wake_posted = true; }, limits);
  constexpr int kEvents = 20'000;
  std::mutex m;
  std::condition_variable cv;
  bool room = true;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      for (;;) {
        {
          std::lock_guard lock(m);
          // Cleared before asking, not after: the callback may run as soon as has_room() refuses,
          // and clearing the flag then would lose that wake and leave the producer waiting
          // forever.
          room = false;
        }
        if (queue.has_room([&] {
              // The callback takes m itself, so the producer must have let go of it before calling
              // has_room().
              std::lock_guard lock(m);
              room = true;
              cv.notify_all();
            })) {
          break;
        }
        std::unique_lock lock(m);
        // The condition covers a wake that came before the wait as well as a spurious one.
        cv.wait(lock, [&] { return room; });
      }
      queue.push("srv", std::to_string(i));
    }
  });
  std::vector<std::string> seen;
  while (seen.size() < static_cast<std::size_t>(kEvents)) {
    queue.drain([&](const QueuedEvent& e) {
      seen.push_back(e.payload);
      return true;
    });
    // The page runs what it was handed a little later, a few at a time.
    queue.taken(7);
    std::this_thread::yield();
  }
  producer.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], std::to_string(i));
  // Holds exactly because there is one producer: room means at most 499 events, and its single
  // push makes at most 500.
  EXPECT_LE(queue.stats().peak_events, limits.max_events);
  // Shows that the producer was really held back, without which the bound above would prove
  // little.
  EXPECT_GT(queue.stats().holds, 0u);
}

}  // namespace
}  // namespace tolvane::app
