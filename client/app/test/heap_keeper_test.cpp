#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tolvane/conn/core_client.hpp>

#include "heap_keeper.hpp"

namespace tolvane::app {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// This process's resident memory in bytes.
std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One period's readings and what the policy answers to them, in order.
struct Period {
  std::size_t free_mib;
  bool settled;
  bool trims;
};

struct PolicyCase {
  const char* name;
  std::vector<Period> periods;
};

TEST(HeapTrimPolicy, TrimsOnceTheProgramHasSettledWithMoreFreedThanSinceTheLastTrim) {
  const std::size_t slack = kHeapTrimSlackBytes / kMiB;
  const std::vector<PolicyCase> cases = {
      {"little freed: nothing to hand back", {{1, true, false}, {slack - 1, true, false}}},
      {"freed while busy waits until the program settles",
       {{slack + 40, false, false}, {slack + 80, false, false}, {slack + 80, true, true}}},
      {"what was handed back is not trimmed again",
       {{slack + 40, true, true}, {slack + 40, true, false}, {slack + 40 + slack - 1, true, false}}},
      {"more freed after a trim is handed back too",
       {{slack + 40, true, true}, {2 * slack + 40, true, true}}},
      // the pages handed back were taken again and freed again: the free
      // memory fell below what it was after the trim, then rose
      {"memory reused and freed again is handed back again",
       {{slack + 40, true, true}, {2, false, false}, {slack + 2, true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapTrimPolicy policy;
    for (std::size_t i = 0; i < c.periods.size(); ++i) {
      const auto& p = c.periods[i];
      const bool trims = policy.should_trim(p.free_mib * kMiB, p.settled);
      EXPECT_EQ(trims, p.trims) << "period " << i;
      if (trims) policy.trimmed(p.free_mib * kMiB);
    }
  }
}

// One look's readings and the wait the pacing answers to them, in order.
struct Look {
  double cpu_ms;    // used since the last look
  double since_ms;  // since the last look
  double free_mib;  // the arenas' free memory now
  bool trimmed;
  long wait_ms;
};

struct PacingCase {
  const char* name;
  std::vector<Look> looks;
  bool work_begins_after_first = false;
};

TEST(HeapCheckPacing, WaitsLongerAfterEachQuietLookAndShortOnceWorkBegins) {
  using std::chrono::milliseconds;
  // (quiet: under 2% of the time since the last look in CPU, and the free
  // memory within 1 MiB of the last look's)
  const std::vector<PacingCase> cases = {
      {"quiet looks double the wait, up to the longest",
       {{0, 1000, 40, false, 1000}, {1, 1000, 40, false, 2000}, {2, 2000, 40, false, 4000},
        {1, 4000, 40, false, 8000}, {3, 8000, 40, false, 8000}}},
      {"the first look knows no free memory before it: it waits the shortest",
       {{0, 1000, 40, false, 1000}}},
      {"the program busy again: back to the shortest",
       {{0, 1000, 40, false, 1000}, {0, 1000, 40, false, 2000}, {0, 2000, 40, false, 4000},
        {300, 4000, 40, false, 1000}, {0, 1000, 40, false, 2000}}},
      {"the quiet share is of the time since the last look",
       {{0, 1000, 40, false, 1000}, {19, 1000, 40, false, 2000}, {39, 2000, 40, false, 4000},
        {81, 4000, 40, false, 1000}}},
      {"free memory grown or shrunk by a MiB or more: back to the shortest",
       {{0, 1000, 40, false, 1000}, {0, 1000, 40.5, false, 2000}, {0, 2000, 41.5, false, 1000},
        {0, 1000, 41.5, false, 2000}, {0, 2000, 30, false, 1000}}},
      {"free memory compared with the last look's, not the first's",
       {{0, 1000, 40, false, 1000}, {0, 1000, 40.9, false, 2000}, {0, 2000, 41.8, false, 4000},
        {0, 4000, 42.7, false, 8000}}},
      {"a look that trimmed: back to the shortest",
       {{0, 1000, 40, false, 1000}, {0, 1000, 40, false, 2000}, {0, 2000, 40, true, 1000}}},
      {"work begun while waiting long: the shortest, then longer again while quiet",
       {{0, 1000, 40, false, 1000}, {0, 1000, 40, false, 2000}, {0, 300, 40, false, 2000}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapCheckPacing pacing(milliseconds(1000), milliseconds(8000));
    EXPECT_EQ(pacing.wait(), milliseconds(1000));
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const auto& l = c.looks[i];
      const auto wait = pacing.looked(std::chrono::duration<double, std::milli>(l.cpu_ms),
                                      std::chrono::duration<double, std::milli>(l.since_ms),
                                      static_cast<std::size_t>(l.free_mib * static_cast<double>(kMiB)), l.trimmed);
      EXPECT_EQ(wait, milliseconds(l.wait_ms)) << "look " << i;
      EXPECT_EQ(pacing.wait(), wait);
      if (i == 0 && c.work_begins_after_first) {
        // (the wait was the shortest then: work beginning changes nothing)
        pacing.work_began();
        EXPECT_EQ(pacing.wait(), milliseconds(1000));
      }
      if (i == 1 && c.work_begins_after_first) {
        pacing.work_began();
        EXPECT_EQ(pacing.wait(), milliseconds(1000)) << "after work began";
      }
    }
  }
}

// The keeper's thread: left alone, it waits longer and longer between
// looks; once work begins it looks every period, and longer again once the
// work is over.
TEST(HeapKeeper, WaitsLongerWhileTheProgramIsQuietAndLooksEveryPeriodOnceWorkBegins) {
  using std::chrono::milliseconds;
  // (looked at every 25 ms, half a period: the test's own looks are of the
  // program's CPU time too, and must leave it quiet)
  const auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(25));
    return done();
  };
  HeapKeeper keeper(milliseconds(50), milliseconds(800));
  ASSERT_TRUE(until([&] { return keeper.stats().wait == milliseconds(800); })) << "never waited the longest";
  // Left alone for 32 periods: a look every 800 ms at most, where a look
  // every period would make 32.
  const std::uint64_t quiet_from = keeper.stats().checks;
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_LE(keeper.stats().checks - quiet_from, 3u);

  // Work: a thread keeps a core busy, and the shell's call says work began.
  std::atomic<bool> working{true};
  std::thread worker([&working] {
    volatile std::uint64_t n = 0;
    while (working.load(std::memory_order_relaxed)) n = n + 1;
  });
  heap_work_began();
  // (on a busy machine the worker may get no CPU for a period now and
  // then, so that a look finds the program quiet: the wait is at the
  // period again only most of the time)
  EXPECT_TRUE(until([&] { return keeper.stats().wait == milliseconds(50); })) << "never back at the period";
  working = false;
  worker.join();
  EXPECT_TRUE(until([&] { return keeper.stats().wait == milliseconds(800); })) << "never waited longer again";
}

// The core's ask after a large release, through the handler the program
// installs, reaches the keeper, which hands the free pages back at once on
// its own thread, long before its next look and with far less freed than
// its own rule waits for.
TEST(HeapKeeper, HandsBackAtOnceWhenTheCoreAsks) {
  using std::chrono::seconds;
  HeapKeeper keeper(seconds(600), seconds(600));
  conn::set_freed_memory_handler(&heap_hand_back);
  conn::give_back_freed_memory();
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (keeper.stats().trims == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  conn::set_freed_memory_handler(nullptr);
  const HeapKeeperStats stats = keeper.stats();
  EXPECT_EQ(stats.trims, 1u);
  EXPECT_EQ(stats.checks, 1u);
}

TEST(EngineHeapTunables, AddsTheRulesTheEnvironmentDoesNotSetAndKeepsItsOwn) {
  const std::string threshold = "glibc.malloc.mmap_threshold=" + std::to_string(kHeapOwnMappingBytes);
  const std::string arenas = "glibc.malloc.arena_max=" + std::to_string(kEngineMallocArenas);
  struct Case {
    const char* name;
    std::string environment;
    std::string engine;
  };
  const std::vector<Case> cases = {
      {"none of the environment's", "", threshold + ":" + arenas},
      {"another tunable of the environment's stays", "glibc.malloc.check=3", "glibc.malloc.check=3:" + threshold + ":" + arenas},
      {"the environment's own count of arenas is kept", "glibc.malloc.arena_max=8", "glibc.malloc.arena_max=8:" + threshold},
      {"and its own bound", "glibc.malloc.mmap_threshold=65536:glibc.malloc.tcache_count=0",
       "glibc.malloc.mmap_threshold=65536:glibc.malloc.tcache_count=0:" + arenas},
      {"both of its own", "glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=65536", "glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=65536"},
      {"a name that only begins like one is another", "glibc.malloc.arena_maximum=9", "glibc.malloc.arena_maximum=9:" + threshold + ":" + arenas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_engine_heap_tunables(c.environment), c.engine);
  }
}

// A process started after configure_heap (as the engine's are) runs with
// the rules: its C library's loader lists them as its tunables.
TEST(EngineHeapTunables, AProcessStartedAfterwardsRunsWithThem) {
  const char* had = std::getenv(kMallocTunablesVariable);
  const std::string kept = had != nullptr ? had : "";
  ::unsetenv(kMallocTunablesVariable);
  configure_heap();
  std::string listed;
  if (FILE* p = ::popen("/lib64/ld-linux-x86-64.so.2 --list-tunables 2>&1", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) listed += line;
    ::pclose(p);
  }
  if (had != nullptr) ::setenv(kMallocTunablesVariable, kept.c_str(), 1); else ::unsetenv(kMallocTunablesVariable);
  char arenas[64];
  std::snprintf(arenas, sizeof arenas, "glibc.malloc.arena_max: 0x%x ", kEngineMallocArenas);
  char threshold[64];
  std::snprintf(threshold, sizeof threshold, "glibc.malloc.mmap_threshold: 0x%zx ", kHeapOwnMappingBytes);
  EXPECT_NE(listed.find(arenas), std::string::npos) << listed;
  EXPECT_NE(listed.find(threshold), std::string::npos) << listed;
}

// The allocator's own figures, in this process: what a burst of blocks
// leaves behind once freed, with the keeper running.
TEST(HeapKeeper, HandsBackWhatABurstOfLargeBlocksLeftInTheArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system's";
#endif
  configure_heap();
  // Blocks of the size of a member's picture as a record carries it go to
  // mappings of their own: freed, they are gone from the process.
  const std::size_t before = ::mallinfo2().hblkhd;
  {
    std::vector<char*> blocks;
    for (int i = 0; i < 64; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(790'000)));
      std::memset(blocks.back(), 'p', 790'000);
    }
    EXPECT_GE(::mallinfo2().hblkhd, before + 64 * 790'000);
    for (char* b : blocks) std::free(b);
  }
  EXPECT_LT(::mallinfo2().hblkhd, before + 790'000);

  // Smaller blocks, made on a thread of their own (an arena of its own)
  // between small ones that stay, as records are kept between the texts
  // that pass: freed, they stay in the arena (its top cannot shrink past
  // the small ones), until the keeper hands their pages back, even one
  // that has waited longer and longer while nothing happened.
  HeapKeeper keeper(std::chrono::milliseconds(50), std::chrono::milliseconds(800));
  for (int i = 0; i < 6000 && keeper.stats().wait < std::chrono::milliseconds(800); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(keeper.stats().wait, std::chrono::milliseconds(800));
  std::vector<char*> kept;
  std::size_t burst = 0;
  std::thread([&kept, &burst] {
    std::vector<char*> blocks;
    for (int i = 0; i < 1024; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(64 * 1024)));
      std::memset(blocks.back(), 'q', 64 * 1024);
      kept.push_back(static_cast<char*>(std::malloc(64)));
    }
    burst = resident_bytes();
    for (char* b : blocks) std::free(b);
  }).join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (keeper.stats().trims == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(keeper.stats().trims, 1u);
  EXPECT_LT(resident_bytes() + 32 * kMiB, burst) << "resident at the burst's end: " << burst / kMiB << " MiB";
  for (char* k : kept) std::free(k);
}

}  // namespace
}  // namespace tolvane::app
