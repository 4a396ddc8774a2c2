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
//  - the keeper (a thread of its own) looks at the arenas' free memory now
//    and then, and once the program has settled (it used little CPU since
//    the last look) with at least kHeapTrimSlackBytes more free than after
//    the last trim, hands the free pages of every arena back (malloc_trim).
//    Memory is freed when the page lets it go, which may be long after the
//    burst that brought it, so the keeper does not wait for a burst.
//  - where the program knows it has just let go of much at once (the core
//    after a large community went), it asks the keeper (heap_hand_back),
//    which hands the free pages back at once, on its own thread.
//
// A look costs: the allocator's count of its free memory (mallinfo2) walks
// every free block of every arena under the arena's lock, a few ms of CPU
// in a program that has run a while, and the look wakes the thread: once a
// second, that is most of an idle program's CPU time. So the
// keeper looks once a second (kHeapCheckPeriod) while the program works,
// and waits twice as long after each look that finds it quiet (its CPU
// barely moved and its free memory stayed), up to kHeapCheckPeriodLongest;
// it is back at once a second when work begins: when a look finds the
// program busy or its free memory moved, or when the shell sees work
// arrive (heap_work_began).
//
// The engine's own processes (the page's renderer) run none of the
// program's code, and allocate through the same C library: a channel's
// pictures pass through the renderer as texts of megabytes and buffers of
// hundreds of KB, on many threads at once. Left to its defaults, the
// allocator there served them from an arena for each thread that met
// another in the allocator (a dozen on a busy machine), raised its bound
// for blocks of their own to the largest freed, and kept what was freed in
// those arenas: a minute after a burst of pictures the renderer held some
// 20 MiB more than after a burst of text, more the busier the machine. They
// are started with the rule above for large blocks and at most
// kEngineMallocArenas arenas, through the C library's tunables in the
// environment they inherit from the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane::app {

inline constexpr std::size_t kHeapOwnMappingBytes = 256 * 1024;
inline constexpr std::size_t kHeapTrimSlackBytes = 16u << 20;
inline constexpr std::chrono::milliseconds kHeapCheckPeriod{1000};
inline constexpr std::chrono::milliseconds kHeapCheckPeriodLongest{32000};
// The program has settled when it used less CPU time than this share of
// the time since the last look (all its threads together).
inline constexpr double kHeapSettledCpuShare = 0.10;
// A look finds the program quiet when it used less CPU time than this share
// of the time since the last look, and its arenas' free memory moved by
// less than kHeapQuietFreeBytes.
inline constexpr double kHeapQuietCpuShare = 0.02;
inline constexpr std::size_t kHeapQuietFreeBytes = 1u << 20;

inline constexpr int kEngineMallocArenas = 2;
// The environment variable the C library reads its tunables from.
inline constexpr const char* kMallocTunablesVariable = "GLIBC_TUNABLES";

// Sets the allocator's rules above, for this process and for the engine's
// processes it starts; called first thing in main, before any thread
// starts.
void configure_heap();

// The tunables the engine's processes are started with: `tunables` (the
// environment's own, `name=value` separated by colons) with the rules above
// added, each where the environment does not set it already (its choice is
// kept). Pure, for tests.
std::string with_engine_heap_tunables(std::string_view tunables);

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

// How long the keeper waits before its next look, from what each look
// finds (pure, for tests).
class HeapCheckPacing {
 public:
  HeapCheckPacing(std::chrono::milliseconds shortest, std::chrono::milliseconds longest)
      : shortest_(shortest), longest_(longest), wait_(shortest) {}

  // One look's readings: the CPU time the program used since the last
  // look, the time since the last look, the arenas' free bytes now (after
  // the look's trim, if it made one) and whether it trimmed. Answers the
  // wait before the next look.
  std::chrono::milliseconds looked(std::chrono::duration<double, std::milli> cpu_used,
                                   std::chrono::duration<double, std::milli> since_last, std::size_t free_bytes,
                                   bool trimmed);
  // Work began: the next look comes after the shortest wait.
  void work_began() { wait_ = shortest_; }

  std::chrono::milliseconds wait() const { return wait_; }
  std::chrono::milliseconds shortest() const { return shortest_; }

 private:
  std::chrono::milliseconds shortest_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds wait_;
  bool looked_ = false;
  std::size_t free_bytes_ = 0;  // at the last look
};

struct HeapKeeperStats {
  std::uint64_t checks = 0;
  std::uint64_t trims = 0;
  std::chrono::milliseconds wait{0};  // before the next look
};

// The thread that trims; it stops when destroyed. One a process: the
// allocator is the process's.
class HeapKeeper {
 public:
  explicit HeapKeeper(std::chrono::milliseconds period = kHeapCheckPeriod,
                      std::chrono::milliseconds longest = kHeapCheckPeriodLongest);
  ~HeapKeeper();
  HeapKeeper(const HeapKeeper&) = delete;
  HeapKeeper& operator=(const HeapKeeper&) = delete;

  HeapKeeperStats stats() const;
  // Work began: a keeper that waits longer than its period looks again
  // after its period. Cheap while it is at its period.
  void work_began();
  // Much was just freed: the keeper hands the free pages back now, whatever
  // its rules above would wait for, and looks every period from then on.
  void hand_back();

 private:
  void run();

  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds longest_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool work_began_ = false;
  bool hand_back_ = false;
  std::atomic<bool> waits_longer_{false};
  HeapKeeperStats stats_;
  std::thread thread_;
};

// HeapKeeper::work_began for the process's keeper, if there is one: the
// shell calls it where work arrives (a request of the page, events for it).
void heap_work_began();

// HeapKeeper::hand_back for the process's keeper, if there is one: what
// the program installs for the core to ask after a large release
// (conn::set_freed_memory_handler).
void heap_hand_back() noexcept;

}  // namespace tolvane::app
