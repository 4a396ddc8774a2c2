// The module's own part (handles, scaling, first-frame muting, voice gate)
// over the stand-in suppressor, whose output is its input times a factor and
// whose voice probabilities follow a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include "fd_handle.h"
#include "standin_suppressor.h"
}

namespace {

constexpr int kN = FD_FRAME_SIZE;

class Fd : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_reset();
    h = fd_new();
  }
  void TearDown() override {
    fd_free(h);
    EXPECT_EQ(standin_live_states(), 0);
  }
  void fill(float v) { std::fill(fd_input(h), fd_input(h) + kN, v); }
  // One frame of constant input v with voice probability p.
  float frame(float v, float p) {
    standin_push_prob(p);
    fill(v);
    return fd_process(h);
  }
  std::vector<float> out() const { return {fd_output(h), fd_output(h) + kN}; }
  FdHandle* h = nullptr;
};

TEST(FdModule, FrameSizeNeedsNoHandle) { EXPECT_EQ(fd_frame_size(), 480); }

TEST(FdModule, FreeOfNullIsIgnored) {
  standin_reset();
  const int live = standin_live_states();
  fd_free(nullptr);
  EXPECT_EQ(standin_live_states(), live);
}

TEST_F(Fd, NewHandleStartsZeroedWithGateOnAndFirstFrameMuted) {
  EXPECT_EQ(reinterpret_cast<void*>(fd_input(h)), reinterpret_cast<void*>(h));
  EXPECT_EQ(fd_output(h), fd_input(h) + kN);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h) % 4, 0u);
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(h->input[i], 0.0f);
    ASSERT_EQ(h->output[i], 0.0f);
    ASSERT_EQ(h->scratch[i], 0.0f);
  }
  EXPECT_EQ(h->prev_prob, 0.0f);
  EXPECT_EQ(h->hold, 0u);
  EXPECT_EQ(h->gain, 1.0f);
  EXPECT_EQ(h->first_frame, 1);
  EXPECT_EQ(h->gate, 1);
  EXPECT_EQ(standin_live_states(), 1);
  FdHandle* second = fd_new();
  EXPECT_NE(second, h);
  EXPECT_EQ(standin_live_states(), 2);
  fd_free(second);
  EXPECT_EQ(standin_live_states(), 1);
}

// Gate off, past the muted first frame: the output is the suppressor's output
// scaled by 2^-15 and clamped to [-1, 1]; inputs beyond +-1 reach the
// suppressor scaled like any other.
TEST_F(Fd, ScalesToTheSuppressorAndBackWithClamping) {
  struct Case {
    float in, factor, suppressor_in, out;
  } const cases[] = {
      {0.5f, 1, 16384.0f, 0.5f},       {-0.25f, 1, -8192.0f, -0.25f},
      {1.0f, 1, 32768.0f, 1.0f},       {-1.0f, 1, -32768.0f, -1.0f},
      {1.5f, 1, 49152.0f, 1.0f},       {-2.0f, 1, -65536.0f, -1.0f},
      {1.0f / 32768, 1, 1.0f, 1.0f / 32768},
      {0.25f, 3, 8192.0f, 0.75f},      {0.5f, 3, 16384.0f, 1.0f},
      {-0.4f, 3, -0.4f * 32768.0f, -1.0f},
      {0.0f, 5, 0.0f, 0.0f},
  };
  fd_set_gate(h, 0);
  frame(0.1f, 0.0f);  // the muted first frame
  for (const auto& c : cases) {
    standin_set_factor(c.factor);
    frame(c.in, 0.0f);
    const float* seen = standin_last_input();
    const auto o = out();
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(seen[i], c.suppressor_in) << "in " << c.in << " at " << i;
      ASSERT_EQ(o[i], c.out) << "in " << c.in << " factor " << c.factor << " at " << i;
    }
  }
}

TEST_F(Fd, MixedSamplesScaleIndependently) {
  fd_set_gate(h, 0);
  frame(0.0f, 0.0f);
  for (int i = 0; i < kN; ++i) h->input[i] = static_cast<float>((i % 7) - 3) * 0.4f;  // -1.2 .. 1.2
  standin_push_prob(0.0f);
  fd_process(h);
  for (int i = 0; i < kN; ++i) {
    const float v = static_cast<float>((i % 7) - 3) * 0.4f;
    ASSERT_EQ(standin_last_input()[i], v * 32768.0f) << i;
    ASSERT_EQ(h->output[i], std::clamp(v, -1.0f, 1.0f)) << i;
  }
}

TEST_F(Fd, FirstFrameIsMutedButItsProbabilityReturned) {
  fd_set_gate(h, 0);
  EXPECT_EQ(frame(0.5f, 0.625f), 0.625f);
  for (float v : out()) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(h->first_frame, 0);
  EXPECT_EQ(h->prev_prob, 0.625f);
  EXPECT_EQ(frame(0.5f, 0.25f), 0.25f);
  for (float v : out()) ASSERT_EQ(v, 0.5f);
}

// With the gate on, the gain falls during the muted first frame from 1.0 to
// about 0.5 and reaches the floor during the second, unvoiced frame: on its
// 457th sample, the 937th since the gain was 1.0.
TEST_F(Fd, GateFallsFromOneToTheFloorOverTheFirstTwoFrames) {
  frame(0.5f, 0.0f);
  EXPECT_NEAR(h->gain, 0.5f, 1e-4f);
  for (float v : out()) ASSERT_EQ(v, 0.0f);
  frame(0.5f, 0.0f);
  const auto o = out();
  EXPECT_NEAR(o[0], 0.5f * (0.5f - 1.0f / 960), 1e-5f);
  EXPECT_GT(o[455], 0.5f * FD_GATE_FLOOR);
  EXPECT_EQ(o[456], 0.5f * FD_GATE_FLOOR);
  EXPECT_EQ(o[kN - 1], 0.5f * FD_GATE_FLOOR);
  EXPECT_EQ(h->gain, FD_GATE_FLOOR);
  EXPECT_EQ(h->hold, 0u);
}

// From the floor, a voiced frame raises the gain to 1.0 on its 235th sample.
TEST_F(Fd, GateRisesToOneOnTheTwoHundredThirtyFifthSample) {
  frame(0.5f, 0.0f);
  frame(0.5f, 0.0f);
  frame(0.5f, 0.9f);  // previous probability 0: not voiced
  ASSERT_EQ(h->gain, FD_GATE_FLOOR);
  frame(0.5f, 0.9f);  // voiced
  const auto o = out();
  EXPECT_NEAR(o[0], 0.5f * (FD_GATE_FLOOR + 1.0f / 240), 1e-6f);
  EXPECT_LT(o[233], 0.5f);
  EXPECT_EQ(o[234], 0.5f);
  EXPECT_EQ(o[kN - 1], 0.5f);
  EXPECT_EQ(h->gain, 1.0f);
  EXPECT_EQ(h->hold, 25u);
}

// The gate's target and hold count per frame, for scripted probabilities.
// Each frame's target shows in the direction the gain moves (or stays at 1.0).
TEST_F(Fd, GateTargetAndHoldFollowTheTable) {
  struct Step {
    float p;
    float target;
    unsigned hold;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const float f = FD_GATE_FLOOR;
  std::vector<Step> after_voice = {{0.9f, f, 0}, {0.9f, 1, 25}};
  for (unsigned k = 1; k <= 24; ++k) after_voice.push_back({0.1f, 1, 25 - k});
  after_voice.push_back({0.1f, f, 0});
  after_voice.push_back({0.1f, f, 0});
  const std::vector<Case> cases = {
      {"0.5, 0.9, 0.9: the third frame is voiced", {{0.5f, f, 0}, {0.9f, f, 0}, {0.9f, 1, 25}}},
      {"exactly 0.85 twice is voiced", {{0.85f, f, 0}, {0.85f, 1, 25}}},
      {"just under 0.85 is not", {{0.85f, f, 0}, {0.84999996f, f, 0}, {0.85f, f, 0}}},
      {"a voiced frame holds 24 more frames, the 25th falls", after_voice},
      {"voice again renews the hold", {{0.9f, f, 0}, {0.9f, 1, 25}, {0.2f, 1, 24}, {0.2f, 1, 23},
                                       {0.95f, 1, 22}, {0.95f, 1, 25}, {1.0f, 1, 25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fd_free(h);
    standin_reset();
    h = fd_new();
    frame(0.5f, 0.0f);  // muted first frame
    frame(0.5f, 0.0f);  // gain reaches the floor
    ASSERT_EQ(h->gain, f);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const float before = h->gain;
      const float p = frame(0.5f, c.steps[k].p);
      EXPECT_EQ(p, c.steps[k].p) << "frame " << k;
      EXPECT_EQ(h->hold, c.steps[k].hold) << "frame " << k;
      if (c.steps[k].target == 1.0f) {
        EXPECT_TRUE(h->gain > before || h->gain == 1.0f) << "frame " << k;
      } else {
        EXPECT_TRUE(h->gain < before || h->gain == f) << "frame " << k;
      }
    }
  }
}

// Gate off: output is the clamped suppressor output; hold and gain stay, the
// previous probability is still updated. On again: gain 1.0, kept hold.
TEST_F(Fd, GateOffKeepsHoldAndGainButTracksProbability) {
  frame(0.5f, 0.0f);
  frame(0.5f, 0.9f);
  frame(0.5f, 0.9f);
  ASSERT_EQ(h->hold, 25u);
  fd_set_gate(h, 0);
  EXPECT_EQ(h->gain, 1.0f);
  standin_set_factor(4);
  for (int k = 0; k < 30; ++k) frame(0.5f, 0.1f);
  EXPECT_EQ(h->hold, 25u);
  EXPECT_EQ(h->gain, 1.0f);
  EXPECT_EQ(h->prev_prob, 0.1f);
  for (float v : out()) ASSERT_EQ(v, 1.0f);
  standin_set_factor(1);
  fd_set_gate(h, 7);  // any non-zero value turns it on
  EXPECT_EQ(h->gate, 1);
  frame(0.5f, 0.1f);
  EXPECT_EQ(h->hold, 24u);
  for (float v : out()) ASSERT_EQ(v, 0.5f);
}

// Turning the gate on when it is already on still resets the gain to 1.0;
// the gain then moves from there towards the next frame's target.
TEST_F(Fd, SetGateOnResetsTheGainEvenWhenOn) {
  frame(0.5f, 0.0f);
  frame(0.5f, 0.0f);
  ASSERT_EQ(h->gain, FD_GATE_FLOOR);
  fd_set_gate(h, 1);
  EXPECT_EQ(h->gain, 1.0f);
  EXPECT_EQ(h->hold, 0u);
  EXPECT_EQ(h->first_frame, 0);
  frame(0.5f, 0.0f);
  EXPECT_EQ(out()[0], 0.5f * (1.0f - 1.0f / 960));
}

TEST_F(Fd, EveryFrameGoesThroughTheSuppressorOnce) {
  for (int k = 0; k < 5; ++k) frame(0.1f, 0.0f);
  EXPECT_EQ(standin_frames(), 5);
}

}  // namespace
