/*
 * Checks a worker pool that starts its threads with the first spawned task. The tests use join to
 * let queued tasks finish and the workers end, then read the results; a task spawned after that is
 * dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "runtime.hpp"

namespace tolvane::app {
namespace {

TEST(Runtime, RunsTasksOnAtLeastTwoWorkersApartFromTheCaller) {
  Runtime runtime(1);  // asked for one, gets the minimum of two
  EXPECT_EQ(runtime.thread_count(), kMinRuntimeThreads);

  // Two tasks that wait for each other can only finish on two threads.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 2; ++i) {
    runtime.spawn([&] {
      std::unique_lock lock(m);
      threads.insert(std::this_thread::get_id());
      ++arrived;
      cv.notify_all();
      // The wait gives up the mutex so the other task can enter. With a single worker the second
      // task could not start, arrived would stay at 1 and the test would fail after ten seconds
      // instead of hanging.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; }));
  }
  // After the join no worker can touch threads, so it is read below without the lock.
  runtime.join();
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, StartsItsWorkersWithTheFirstTask) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.thread_count(), 3u);
  EXPECT_EQ(runtime.started_threads(), 0u);
  std::atomic<bool> ran{false};
  runtime.spawn([&] { ran = true; });
  // One task is enough to start all three workers, not just one.
  EXPECT_EQ(runtime.started_threads(), 3u);
  runtime.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(runtime.started_threads(), 0u);
}

TEST(Runtime, AnIdlePoolJoinsAndTakesNoWorkAfterwards) {
  Runtime runtime(2);
  runtime.join();
  std::atomic<bool> ran{false};
  runtime.spawn([&] { ran = true; });
  EXPECT_EQ(runtime.started_threads(), 0u);
  // Joining again before the check gives a wrongly accepted task the chance to run and show
  // itself.
  runtime.join();
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, AThrowingTaskLeavesTheWorkersRunning) {
  Runtime runtime(2);
  std::atomic<int> done{0};
  // Four throws against two workers: if each cost a thread, none would be left for the ten
  // counting tasks.
  for (int i = 0; i < 4; ++i) runtime.spawn([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 10; ++i) runtime.spawn([&] { ++done; });
  runtime.join();
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace tolvane::app
