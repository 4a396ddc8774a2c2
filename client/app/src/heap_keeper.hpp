// How the program hands memory back to the system once the data it held
// has passed.
//
// Much of what passes through the program is large and short-lived: a
// server's records of hundreds of KB (a member's picture, a page of
// history) on their way to the page, and the bytes the page keeps outside
// its own heap (its pictures' Blobs), which the engine stores in this
// process until the page lets them go. The allocator keeps what is freed
// for reuse, in the arena of the thread that allocated it: left alone, a
// stream of pictures that the page lets go of one after the other leaves
// the program at the size of all of them. Two rules keep it at what it
// still holds:
//
//  - blocks of kHeapOwnMappingBytes and more get a mapping of their own,
//    which goes back to the system the moment it is freed (the allocator
//    would otherwise raise that bound to the largest block freed so far,
//    and serve such blocks from its arenas from then on);
//  - the keeper (a thread of its own) looks at the arenas' free memory once
//    a period, and once the program has settled (it used little CPU in the
//    period) with at least kHeapTrimSlackBytes more free than after the
//    last trim, hands the free pages of every arena back (malloc_trim).
//    Memory is freed when the page lets it go, which may be long after the
//    burst that brought it, so the keeper does not wait for a burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tolvane::app {

inline constexpr std::size_t kHeapOwnMappingBytes = 256 * 1024;
inline constexpr std::size_t kHeapTrimSlackBytes = 16u << 20;
inline constexpr std::chrono::milliseconds kHeapCheckPeriod{1000};
// The program has settled when it used less CPU time than this share of a
// period (all its threads together).
inline constexpr double kHeapSettledCpuShare = 0.10;

// Sets the allocator's rules above; called first thing in main, before
// any thread starts.
void configure_heap();

// When to trim, from the readings of each period (pure, for tests).
class HeapTrimPolicy {
 public:
  // One period's readings: the arenas' free bytes now, and whether the
  // program settled in the period. Answers whether to trim now.
  bool should_trim(std::size_t free_bytes, bool settled);
  // A trim has just been made; `free_bytes` is the arenas' free memory
  // after it (the pages handed back stay counted as free: the allocator
  // keeps them on its lists and takes them back from the system on reuse).
  void trimmed(std::size_t free_bytes);

 private:
  // the least free memory seen since the last trim: what is freed beyond
  // it has not been handed back
  std::size_t floor_ = 0;
};

struct HeapKeeperStats {
  std::uint64_t checks = 0;
  std::uint64_t trims = 0;
};

// The thread that trims; it stops when destroyed.
class HeapKeeper {
 public:
  explicit HeapKeeper(std::chrono::milliseconds period = kHeapCheckPeriod);
  ~HeapKeeper();
  HeapKeeper(const HeapKeeper&) = delete;
  HeapKeeper& operator=(const HeapKeeper&) = delete;

  HeapKeeperStats stats() const;

 private:
  void run();

  const std::chrono::milliseconds period_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  HeapKeeperStats stats_;
  std::thread thread_;
};

}  // namespace tolvane::app
