// bench_denoise: one 10 ms frame through the suppressor module (scaling in,
// RNNoise, scaling back with clamping, the voice gate) beside RNNoise's own
// rnnoise_process_frame on the same frames, in the same run.
//
// Counters (thread CPU time): us_per_frame (ours), floor_us_per_frame (RNNoise alone),
// overhead (ours / floor; the module's own part should stay within a few
// per cent) and realtime (10 ms / our time per frame; must stay far above 1).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <vector>

extern "C" {
#include "rnnoise.h"
#include "tolvane/denoise/fd.h"
}

namespace {

// CPU time of this thread in microseconds: on a busy machine wall time would
// mostly measure the other processes.
double thread_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

constexpr int kN = FD_FRAME_SIZE;
constexpr int kFrames = 100;  // one second of audio, cycled

// One second of brown-ish noise with a tone, in the Web Audio range.
std::vector<float> signal() {
  std::vector<float> s(static_cast<std::size_t>(kN) * kFrames);
  std::uint32_t x = 0x9e3779b9u;
  float y = 0;
  for (std::size_t t = 0; t < s.size(); ++t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    y = 0.98f * y + 0.2f * (static_cast<float>(x) / 4294967296.0f * 2 - 1);
    s[t] = 0.5f * y + 0.2f * ((t / 60) % 2 ? 1.0f : -1.0f);
  }
  return s;
}

void BM_DenoiseFrame(benchmark::State& state) {
  const auto sig = signal();
  std::vector<float> scaled(sig.size());
  for (std::size_t i = 0; i < sig.size(); ++i) scaled[i] = sig[i] * 32768.0f;
  FdHandle* h = fd_new();
  DenoiseState* floor_state = rnnoise_create(nullptr);
  std::vector<float> floor_out(kN);
  double ours = 0;
  double floor = 0;
  std::int64_t frames = 0;
  int f = 0;
  for (auto _ : state) {
    const float* in = sig.data() + static_cast<std::size_t>(f) * kN;
    const float* in16 = scaled.data() + static_cast<std::size_t>(f) * kN;
    // The two run in alternating order so neither always finds the caches
    // the other left.
    const auto run_ours = [&] {
      const double t0 = thread_us();
      float* dst = fd_input(h);
      for (int i = 0; i < kN; ++i) dst[i] = in[i];
      benchmark::DoNotOptimize(fd_process(h));
      benchmark::DoNotOptimize(fd_output(h)[0]);
      ours += thread_us() - t0;
    };
    const auto run_floor = [&] {
      const double t0 = thread_us();
      benchmark::DoNotOptimize(rnnoise_process_frame(floor_state, floor_out.data(), in16));
      benchmark::DoNotOptimize(floor_out[0]);
      floor += thread_us() - t0;
    };
    if (frames % 2) {
      run_ours();
      run_floor();
    } else {
      run_floor();
      run_ours();
    }
    ++frames;
    f = (f + 1) % kFrames;
  }
  fd_free(h);
  rnnoise_destroy(floor_state);
  if (frames > 0) {
    state.counters["us_per_frame"] = ours / static_cast<double>(frames);
    state.counters["floor_us_per_frame"] = floor / static_cast<double>(frames);
    state.counters["overhead"] = floor > 0 ? ours / floor : 0;
    state.counters["realtime"] = ours > 0 ? 10000.0 * static_cast<double>(frames) / ours : 0;
  }
}
BENCHMARK(BM_DenoiseFrame);

}  // namespace

BENCHMARK_MAIN();
