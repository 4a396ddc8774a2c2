#include "heap_keeper.hpp"

#include <malloc.h>
#include <time.h>

namespace tolvane::app {

namespace {

double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::size_t arenas_free_bytes() { return ::mallinfo2().fordblks; }

}  // namespace

void configure_heap() {
  // (setting the bound also stops the allocator from raising it)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapOwnMappingBytes));
}

bool HeapTrimPolicy::should_trim(std::size_t free_bytes, bool settled) {
  if (free_bytes < floor_) floor_ = free_bytes;
  return settled && free_bytes >= floor_ + kHeapTrimSlackBytes;
}

void HeapTrimPolicy::trimmed(std::size_t free_bytes) { floor_ = free_bytes; }

HeapKeeper::HeapKeeper(std::chrono::milliseconds period) : period_(period), thread_([this] { run(); }) {}

HeapKeeper::~HeapKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

HeapKeeperStats HeapKeeper::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void HeapKeeper::run() {
  HeapTrimPolicy policy;
  double last_cpu_ms = process_cpu_ms();
  const double settled_ms = static_cast<double>(period_.count()) * kHeapSettledCpuShare;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
    lock.unlock();
    const double cpu_ms = process_cpu_ms();
    const bool settled = cpu_ms - last_cpu_ms < settled_ms;
    last_cpu_ms = cpu_ms;
    bool trimmed = false;
    if (policy.should_trim(arenas_free_bytes(), settled)) {
      ::malloc_trim(0);
      policy.trimmed(arenas_free_bytes());
      trimmed = true;
      // (the trim's own time is not the program's work)
      last_cpu_ms = process_cpu_ms();
    }
    lock.lock();
    ++stats_.checks;
    if (trimmed) ++stats_.trims;
  }
}

}  // namespace tolvane::app
