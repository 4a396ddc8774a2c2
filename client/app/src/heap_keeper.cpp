/*
 * Limits how much freed memory glibc's allocator keeps. configure_heap sets the mapping threshold
 * for this process and leaves tunables in the environment for processes started later. A
 * HeapKeeper thread looks at the free bytes and the CPU time used, asks HeapTrimPolicy whether to
 * trim, and lets HeapCheckPacing choose the next wait. heap_work_began and heap_hand_back reach
 * the registered keeper through process_keeper and can cut that wait short, the first to restart
 * the measuring, the second to force a trim.
 */
#include "heap_keeper.hpp"

#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {

namespace {

// Sums the CPU time of all threads, so over a stretch of wall time it can exceed that time: two
// busy threads use about 2,000 ms in one second.
double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::size_t arenas_free_bytes() { return ::mallinfo2().fordblks; }

// Whether `tunables` sets tunable `name`.
bool sets_tunable(std::string_view tunables, std::string_view name) {
  while (!tunables.empty()) {
    const std::size_t colon = tunables.find(':');
    const std::string_view item = tunables.substr(0, colon);
    if (item.substr(0, item.find('=')) == name) return true;
    if (colon == std::string_view::npos) break;
    tunables.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::string with_engine_heap_tunables(std::string_view tunables) {
  const std::vector<std::pair<std::string_view, std::string>> rules = {
      {"glibc.malloc.mmap_threshold", std::to_string(kHeapOwnMappingBytes)},
      {"glibc.malloc.arena_max", std::to_string(kEngineMallocArenas)},
  };
  std::string out(tunables);
  for (const auto& [name, value] : rules) {
    // A value already set wins: "glibc.malloc.arena_max=2" keeps its 2 and gains only the mmap
    // threshold.
    if (sets_tunable(tunables, name)) continue;
    if (!out.empty()) out += ':';
    out.append(name).append("=").append(value);
  }
  return out;
}

void configure_heap() {
  // (setting the bound also stops the allocator from raising it)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapOwnMappingBytes));
  // (read by each process as it starts: this one has read them already)
  const char* tunables = std::getenv(kMallocTunablesVariable);
  const std::string engine = with_engine_heap_tunables(tunables != nullptr ? tunables : "");
  ::setenv(kMallocTunablesVariable, engine.c_str(), 1);
}

// The floor follows the lowest free size seen, even while the program is busy. With a floor of 10
// MB, a trim is due at 10 MB plus the slack.
bool HeapTrimPolicy::should_trim(std::size_t free_bytes, bool settled) {
  if (free_bytes < floor_) floor_ = free_bytes;
  return settled && free_bytes >= floor_ + kHeapTrimSlackBytes;
}

// May raise the floor: if 14 MB stay free after a trim, only growth beyond those counts towards
// the next one.
void HeapTrimPolicy::trimmed(std::size_t free_bytes) { floor_ = free_bytes; }

std::chrono::milliseconds HeapCheckPacing::looked(std::chrono::duration<double, std::milli> cpu_used,
                                                  std::chrono::duration<double, std::milli> since_last,
                                                  std::size_t free_bytes, bool trimmed) {
  // The smaller is taken from the larger because the sizes are unsigned and would wrap.
  const std::size_t moved = free_bytes > free_bytes_ ? free_bytes - free_bytes_ : free_bytes_ - free_bytes;
  const bool quiet = looked_ && !trimmed && cpu_used < since_last * kHeapQuietCpuShare && moved < kHeapQuietFreeBytes;
  looked_ = true;
  free_bytes_ = free_bytes;
  // With bounds of 1 s and 5 s, quiet looks after a busy one wait 2, 4, 5 and 5 s; the next busy
  // look returns to 1 s.
  wait_ = quiet ? std::min(wait_ * 2, longest_) : shortest_;
  return wait_;
}

namespace {

std::atomic<HeapKeeper*> process_keeper{nullptr};

}  // namespace

void heap_work_began() {
  if (HeapKeeper* keeper = process_keeper.load(std::memory_order_acquire)) keeper->work_began();
}

void heap_hand_back() noexcept {
  if (HeapKeeper* keeper = process_keeper.load(std::memory_order_acquire)) keeper->hand_back();
}

HeapKeeper::HeapKeeper(std::chrono::milliseconds period, std::chrono::milliseconds longest)
    : period_(period), longest_(std::max(period, longest)) {
  stats_.wait = period_;
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "heap-keeper");
  HeapKeeper* none = nullptr;
  // Only takes the slot when it is empty, so a second keeper runs its thread but gets no
  // process-wide calls.
  process_keeper.compare_exchange_strong(none, this);
}

HeapKeeper::~HeapKeeper() {
  HeapKeeper* self = this;
  process_keeper.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, or the thread could miss the notification between testing the flag and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

HeapKeeperStats HeapKeeper::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void HeapKeeper::work_began() {
  // The exchange keeps frequent calls cheap: only the first during a long wait takes the lock and
  // wakes the thread.
  if (!waits_longer_.exchange(false, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(mutex_);
    work_began_ = true;
  }
  wake_.notify_all();
}

void HeapKeeper::hand_back() {
  {
    std::lock_guard lock(mutex_);
    hand_back_ = true;
  }
  wake_.notify_all();
}

void HeapKeeper::run() {
  using Ms = std::chrono::duration<double, std::milli>;
  HeapTrimPolicy policy;
  HeapCheckPacing pacing(period_, longest_);
  auto last_look = std::chrono::steady_clock::now();
  double last_cpu_ms = process_cpu_ms();
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool woken = wake_.wait_for(lock, pacing.wait(), [this] { return stopping_ || work_began_ || hand_back_; });
    if (stopping_) return;
    const bool asked = std::exchange(hand_back_, false);
    // The forced look also answers the begun work; a flag left set would end the next wait at
    // once.
    if (asked) work_began_ = false;
    if (woken && !asked) {
      // Work began while the keeper waited long: it looks again after its
      // period, at what the program did from now on.
      work_began_ = false;
      pacing.work_began();
      stats_.wait = pacing.wait();
      last_look = std::chrono::steady_clock::now();
      last_cpu_ms = process_cpu_ms();
      continue;
    }
    // Measuring and trimming run unlocked so callers are not held up; a request made meanwhile
    // stays flagged and ends the next wait immediately.
    lock.unlock();
    const Ms since_last = std::chrono::steady_clock::now() - last_look;
    const Ms cpu_used{process_cpu_ms() - last_cpu_ms};
    const bool settled = cpu_used < since_last * kHeapSettledCpuShare;
    std::size_t free_bytes = arenas_free_bytes();
    bool trimmed = false;
    // should_trim comes first so that it updates the floor even when a trim was asked for.
    if (policy.should_trim(free_bytes, settled) || asked) {
      ::malloc_trim(0);
      free_bytes = arenas_free_bytes();
      policy.trimmed(free_bytes);
      trimmed = true;
    }
    const auto wait = pacing.looked(cpu_used, since_last, free_bytes, trimmed);
    // (the look's own time is not the program's work)
    last_look = std::chrono::steady_clock::now();
    last_cpu_ms = process_cpu_ms();
    lock.lock();
    ++stats_.checks;
    if (trimmed) ++stats_.trims;
    stats_.wait = wait;
    waits_longer_.store(wait > pacing.shortest(), std::memory_order_release);
  }
}

}  // namespace tolvane::app
