#include <gtest/gtest.h>

#include <atomic>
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
  std::latch start(kThreads);

  // The "main thread" drains while the emitters run.
  std::thread main([&] {
    while (!done.load()) queue.drain([&](const QueuedEvent& e) { delivered.push_back(e); });
    queue.drain([&](const QueuedEvent& e) { delivered.push_back(e); });
  });
  std::vector<std::thread> emitters;
  for (int k = 0; k < kThreads; ++k) {
    emitters.emplace_back([&, k] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const auto ticket = queue.push("srv", std::to_string(k) + ":" + std::to_string(i));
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
  EXPECT_EQ(wakes, 1);
  std::vector<std::string> names;
  queue.drain([&](const QueuedEvent& e) { names.push_back(e.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  queue.push("c", "3");
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace tolvane::app
