#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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
  // the small ones), until the keeper hands their pages back.
  HeapKeeper keeper(std::chrono::milliseconds(50));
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
