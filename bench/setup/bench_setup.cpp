// bench_setup: cost of drawing one frame of the setup window (660 x 420,
// scale 1.5, the window's 16 ms repaint) against the floor of writing the
// same canvas once with a plain fill. The ratio is printed as a counter.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <algorithm>
#include <string>
#include <vector>

#include "render.h"
#include "shapes.h"
#include "status_texts.h"

using namespace calvaren_setup;

namespace {

constexpr float kScale = 1.5f;

// One canvas serves the fill and all frame benchmarks, so they write the same memory and their
// times can be compared.
SetupCanvas& canvas() {
  static SetupCanvas c(660, 420);
  return c;
}

// Built on the first call, which comes from a running benchmark and so after `main` has created
// the `QGuiApplication`.
const SetupFonts& fonts() {
  static const SetupFonts f = setup_fonts(kScale);
  return f;
}

void BM_plain_fill(benchmark::State& state) {
  SetupCanvas& c = canvas();
  std::uint32_t colour = 0x1C1428;
  for (auto _ : state) {
    // The width is widened before the multiplication, so the pixel count is computed as `size_t`.
    std::fill_n(c.pixels(), static_cast<std::size_t>(c.width()) * c.height(), colour);
    benchmark::DoNotOptimize(c.pixels());
    benchmark::ClobberMemory();
    // Flips the lowest bit, so fills alternate between 0x1C1428 and 0x1C1429 and never rewrite the
    // value already there.
    colour ^= 1;
  }
}

// With text it draws the whole window, without it only the shapes, so the gap between a matching
// pair of benchmarks is the cost of the text.
void frame_benchmark(benchmark::State& state, const SetupStatus& status, HoverTarget hover, bool with_text) {
  SetupCanvas& c = canvas();
  float t = 0.0f;
  for (auto _ : state) {
    if (with_text) {
      render_setup(c, fonts(), status, 62.0f, hover, t);
    } else {
      render_shapes(c.view(), kScale, status.kind, 62.0f, hover, t);
    }
    benchmark::DoNotOptimize(c.pixels());
    benchmark::ClobberMemory();
    // Moves the animation on by one 16 ms repaint per frame, so successive iterations draw
    // different moments: after 100 frames `t` is about 1.6.
    t += 0.016f;
  }
}

void BM_frame_installing(benchmark::State& state) {
  frame_benchmark(state, SetupStatus::installing(), HoverTarget::None, true);
}
void BM_frame_failed(benchmark::State& state) {
  frame_benchmark(state, SetupStatus::failed(setup_error_text(2)), HoverTarget::TryAgain, true);
}
void BM_shapes_installing(benchmark::State& state) {
  frame_benchmark(state, SetupStatus::installing(), HoverTarget::None, false);
}
void BM_shapes_failed(benchmark::State& state) {
  frame_benchmark(state, SetupStatus::failed(setup_error_text(2)), HoverTarget::TryAgain, false);
}

// Registered first because the reporter needs the fill's time before it can print a ratio for the
// frames.
BENCHMARK(BM_plain_fill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_frame_installing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_frame_failed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_shapes_installing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_shapes_failed)->Unit(benchmark::kMicrosecond);

// Prints each frame's time as a multiple of the plain fill measured in the
// same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      // The run's time is in its own unit, and anything other than microseconds is taken as
      // nanoseconds. 250 us becomes 250,000 ns and is printed as 0.25 ms.
      const double ns = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
      if (name == "BM_plain_fill") {
        floor_ns_ = ns;
      } else if (floor_ns_ > 0.0) {
        GetOutputStream() << "  " << name << ": " << ns / 1e6 << " ms per frame, " << ns / floor_ns_
                          << "x the plain fill (target under 3 ms)\n";
      }
    }
  }

 private:
  // Zero means the fill has not been measured, for instance when a filter leaves it out; no ratio
  // lines are printed then.
  double floor_ns_ = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  // Qt reads this when the application object is created, so it must be set first. The offscreen
  // platform needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt is shown only the program name, so the benchmark flags remain for `Initialize`. The
  // variable must live as long as `app`, which keeps a reference to it.
  int qt_argc = 1;
  QGuiApplication app(qt_argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
