/*
 * Drives the setup window's state machine with made-up clock readings and pointer positions, so no
 * real window, timer or installer is involved. A run goes from installing to done or failed
 * through install_started and install_done, while tick eases the progress, reports changed titles
 * and asks for the close. The pointer and key tests check which spots are active in each status
 * and which action the caller must carry out. A retry goes through reset_for_run, which clears the
 * run but not the creation time or the last title. The last test covers the window's rounded mask
 * instead.
 */
#include "window_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_texts.h"

using namespace calvaren_setup;
using namespace std::chrono_literals;

namespace {

// Lies well past the clock's epoch, so a time field left at its default value cannot pass for
// kStart.
const SetupInstant kStart = SetupInstant{} + 1000s;
// The same step as the window's timer interval, so tick counts here match those of the real
// window.
constexpr std::chrono::milliseconds kTick{16};

std::string installing_title(int percent) {
  return "Calvaren Setup \u2013 Installing\u2026 " + std::to_string(percent) + "%";
}

// Reaches the failed state without a start report. The code must not be 0, which would give the
// done state instead.
SetupWindowLogic failed_logic(std::uint32_t code = 2) {
  SetupWindowLogic logic(kStart);
  logic.install_done(code, kStart + 1s);
  return logic;
}

}  // namespace

TEST(SetupClockSeconds, EarlierReadingCountsAsZero) {
  EXPECT_EQ(seconds_between(kStart, kStart - 5s), 0.0f);
  EXPECT_EQ(seconds_between(kStart, kStart + 1500ms), 1.5f);
  EXPECT_EQ(seconds_between(kStart, kStart + 2s + 250ms), 2.25f);
}

// The points fit 94 - 86 * exp(-t / 5): at t = 0 that is 8, and at t = 5 it is 94 - 31.6 = 62.4.
// The curve flattens out at 94, which leaves the rest of the bar for the finish.
TEST(SetupProgressTarget, CurveValues) {
  EXPECT_EQ(installing_progress_target(0.0f), 8.0f);
  EXPECT_NEAR(installing_progress_target(1.0f), 23.6f, 0.05f);
  EXPECT_NEAR(installing_progress_target(5.0f), 62.4f, 0.05f);
  EXPECT_NEAR(installing_progress_target(10.0f), 82.4f, 0.05f);
  EXPECT_LT(installing_progress_target(1e6f), 94.0001f);
}

TEST(SetupTick, TitleBeforeTheInstallerStartsChangesAtTicks1_3_6_11AndNeverReaches4) {
  SetupWindowLogic logic(kStart);
  std::vector<std::pair<int, std::string>> changes;
  SetupInstant now = kStart;
  for (int tick = 1; tick <= 2000; ++tick) {
    now += kTick;
    const auto result = logic.tick(now);
    EXPECT_FALSE(result.close);
    if (result.new_title) changes.emplace_back(tick, *result.new_title);
  }
  // Before the start report the target is 4, so after n ticks the progress is 4 * (1 - 0.88^n).
  // Tick 2 gives 0.90 and tick 3 gives 1.27, hence the change to 1 % at tick 3; tick 11 gives
  // 3.02. Ticks between these report no title.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, installing_title(0)}, {3, installing_title(1)}, {6, installing_title(2)}, {11, installing_title(3)}};
  EXPECT_EQ(changes, expected);
  EXPECT_LT(logic.state().progress, 4.0f);
}

TEST(SetupTick, WhileTheInstallerRunsProgressFollowsTheCurveAndStaysBelow94) {
  SetupWindowLogic logic(kStart);
  SetupInstant now = kStart;
  // These ticks bring the progress to about 3.7, so the run starts from a bar that has already
  // moved.
  for (int i = 0; i < 20; ++i) logic.tick(now += kTick);
  logic.install_started(now);
  std::string last;
  for (int i = 0; i < 20000; ++i) {  // about five minutes
    const auto result = logic.tick(now += kTick);
    if (result.new_title) last = *result.new_title;
    // Each tick covers only part of the gap to a rising target, so the progress must trail the
    // curve at the same instant.
    ASSERT_LT(logic.state().progress, installing_progress_target(seconds_between(logic.state().install_started_at, now)));
  }
  // The progress approaches 94 from below and the title truncates it, so 93 is the last percent
  // shown.
  EXPECT_EQ(last, installing_title(93));
}

TEST(SetupTick, EasesByTwelvePercentOfTheGapPerTick) {
  SetupWindowLogic logic(kStart);
  logic.tick(kStart + kTick);
  // The first step is 0 + (4 - 0) * 0.12 = 0.48. The step is per tick and not per elapsed time, so
  // another timer interval would change the speed of the bar.
  EXPECT_FLOAT_EQ(logic.state().progress, 0.48f);
  logic.tick(kStart + 2 * kTick);
  EXPECT_FLOAT_EQ(logic.state().progress, 0.48f + (4.0f - 0.48f) * 0.12f);
}

TEST(SetupTick, DoneClosesOnTheFirstTickStrictlyAfter1400ms) {
  SetupWindowLogic logic(kStart);
  logic.install_started(kStart);
  // The result says whether the window should come to the foreground: false for a success, true
  // for the failure in the next test.
  EXPECT_FALSE(logic.install_done(0, kStart + 3s));
  EXPECT_EQ(logic.state().status, SetupStatus::done());
  auto first = logic.tick(kStart + 3s + 16ms);
  EXPECT_EQ(first.new_title, std::optional<std::string>("Calvaren Setup \u2013 Done"));
  EXPECT_FALSE(first.close);
  // Exactly 1400 ms after the done report is still too early; the limit counts from that report,
  // not from the first tick after it.
  EXPECT_FALSE(logic.tick(kStart + 3s + 1400ms).close);
  EXPECT_FALSE(logic.tick(kStart + 3s + 1400ms).new_title.has_value());  // unchanged title is not set again
  EXPECT_TRUE(logic.tick(kStart + 3s + 1401ms).close);
}

TEST(SetupTick, FailedNeverClosesByItselfAndShowsTheFailureInTheTitle) {
  SetupWindowLogic logic(kStart);
  logic.tick(kStart + kTick);
  // A write failure arrives without a start report: the bar heads for 100.
  EXPECT_TRUE(logic.install_done(kSetupCodeWriteFailed, kStart + 2 * kTick));
  EXPECT_EQ(logic.state().status, SetupStatus::failed(setup_error_text(kSetupCodeWriteFailed)));
  const auto result = logic.tick(kStart + 3 * kTick);
  EXPECT_EQ(result.new_title, "Calvaren Setup \u2013 " + setup_error_text(kSetupCodeWriteFailed));
  // One tick towards 4 gave 0.48, and the next towards 100 adds 99.52 * 0.12, about 12.4 in all.
  // With the target still at 4 this could not pass.
  EXPECT_GT(logic.state().progress, 4.0f);
  EXPECT_FALSE(logic.tick(kStart + 60s).close);
}

TEST(SetupSpots, RectanglesAtScales) {
  // The failed state is used because it is the one in which all three spots are active.
  SetupWindowLogic failed = failed_logic();
  struct Case {
    float x, y, scale;
    HoverTarget expected;
  };
  // Positions are in device pixels and the spots in scaled units. The close spot runs from 398 to
  // 430 across and 10 to 42 down: 398 * 1.5 = 597 is the first column inside, while 398 * 1.25 =
  // 497.5 puts 497 outside and 498 inside.
  const Case cases[] = {
      // At 144 DPI the close spot covers pixels 597..644 by 15..62.
      {597, 15, 1.5f, HoverTarget::CloseSpot},
      {644, 62, 1.5f, HoverTarget::CloseSpot},
      {596, 30, 1.5f, HoverTarget::None},
      {645, 30, 1.5f, HoverTarget::None},
      {620, 14, 1.5f, HoverTarget::None},
      {620, 63, 1.5f, HoverTarget::None},
      // At 120 DPI column 497 is outside and 498 inside.
      {497, 20, 1.25f, HoverTarget::None},
      {498, 20, 1.25f, HoverTarget::CloseSpot},
      // Buttons at scale 1: left and top edges in, right and bottom out.
      {94, 206, 1.0f, HoverTarget::TryAgain},
      {213.9f, 239.9f, 1.0f, HoverTarget::TryAgain},
      {214, 220, 1.0f, HoverTarget::None},
      {150, 240, 1.0f, HoverTarget::None},
      {226, 206, 1.0f, HoverTarget::CloseButton},
      {345, 239, 1.0f, HoverTarget::CloseButton},
      {346, 239, 1.0f, HoverTarget::None},
      {93, 220, 1.0f, HoverTarget::None},
      // A scale of 0 counts as 1.
      {100, 210, 0.0f, HoverTarget::TryAgain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failed.spot_test(c.x, c.y, c.scale), c.expected) << c.x << "," << c.y << " @" << c.scale;
  }
}

TEST(SetupSpots, WhichSpotsAreActivePerStatus) {
  SetupWindowLogic installing(kStart);
  SetupWindowLogic done(kStart);
  done.install_done(0, kStart);
  SetupWindowLogic failed = failed_logic();
  const float close_spot[] = {410, 20};
  const float try_again[] = {150, 220};
  const float close_button[] = {300, 220};

  // With no active spot the whole window counts as caption, so it can be dragged from anywhere
  // during an installation.
  for (const float* p : {close_spot, try_again, close_button}) {
    EXPECT_EQ(installing.spot_test(p[0], p[1], 1.0f), HoverTarget::None);
    EXPECT_EQ(installing.hit_test(p[0], p[1], 1.0f), SetupHit::Caption);
  }
  EXPECT_EQ(done.spot_test(close_spot[0], close_spot[1], 1.0f), HoverTarget::CloseSpot);
  EXPECT_EQ(done.hit_test(close_spot[0], close_spot[1], 1.0f), SetupHit::Client);
  // The place of a button that this status does not have drags the window like the background.
  EXPECT_EQ(done.spot_test(try_again[0], try_again[1], 1.0f), HoverTarget::None);
  EXPECT_EQ(done.hit_test(try_again[0], try_again[1], 1.0f), SetupHit::Caption);
  EXPECT_EQ(failed.spot_test(try_again[0], try_again[1], 1.0f), HoverTarget::TryAgain);
  EXPECT_EQ(failed.spot_test(close_button[0], close_button[1], 1.0f), HoverTarget::CloseButton);
  EXPECT_EQ(failed.hit_test(5, 5, 1.0f), SetupHit::Caption);
}

TEST(SetupInput, ClicksAndKeysPerStatus) {
  SetupWindowLogic installing(kStart);
  SetupWindowLogic done(kStart);
  done.install_done(0, kStart);
  SetupWindowLogic failed = failed_logic();

  // The pointers are to const: key and click only return an action and leave the state alone, so
  // one object per status serves every check.
  struct Case {
    const SetupWindowLogic* logic;
    const char* name;
    SetupAction enter, escape, other, click_close_spot, click_try_again, click_close_button, click_elsewhere;
    bool close_allowed;
  };
  using A = SetupAction;
  const Case cases[] = {
      {&installing, "installing", A::None, A::None, A::None, A::None, A::None, A::None, A::None, false},
      {&done, "done", A::None, A::Close, A::None, A::Close, A::None, A::None, A::None, true},
      {&failed, "failed", A::StartRun, A::Close, A::None, A::Close, A::StartRun, A::Close, A::None, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.logic->key(SetupKey::Enter), c.enter);
    EXPECT_EQ(c.logic->key(SetupKey::Escape), c.escape);
    EXPECT_EQ(c.logic->key(SetupKey::Other), c.other);
    // The three spot clicks hit the centres, for example 398 + 16 = 414 and 10 + 16 = 26 for the
    // close spot.
    EXPECT_EQ(c.logic->click(414, 26, 1.0f), c.click_close_spot);
    EXPECT_EQ(c.logic->click(154, 223, 1.0f), c.click_try_again);
    EXPECT_EQ(c.logic->click(286, 223, 1.0f), c.click_close_button);
    EXPECT_EQ(c.logic->click(20, 270, 1.0f), c.click_elsewhere);
    EXPECT_EQ(c.logic->close_allowed(), c.close_allowed);
  }
}

TEST(SetupInput, HoverFollowsThePointerAndReportsChanges) {
  SetupWindowLogic logic = failed_logic();
  // True means the hover target changed and the window must repaint. A move within the same
  // button, as two lines below, returns false.
  EXPECT_TRUE(logic.pointer_moved(150, 220, 1.0f));
  EXPECT_EQ(logic.state().hover, HoverTarget::TryAgain);
  EXPECT_FALSE(logic.pointer_moved(151, 221, 1.0f));
  EXPECT_TRUE(logic.pointer_moved(300, 220, 1.0f));
  EXPECT_EQ(logic.state().hover, HoverTarget::CloseButton);
  EXPECT_TRUE(logic.pointer_left());
  EXPECT_EQ(logic.state().hover, HoverTarget::None);
  EXPECT_FALSE(logic.pointer_left());
}

TEST(SetupRuns, TryAgainResetsTheRunButKeepsClockAndTitle) {
  SetupWindowLogic logic(kStart);
  SetupInstant now = kStart;
  // The steps up to the reset give progress, status, start flag and hover values other than their
  // initial ones, so the checks after it show that they were really cleared.
  for (int i = 0; i < 30; ++i) logic.tick(now += kTick);
  logic.install_started(now);
  logic.install_done(2, now += 1s);
  logic.tick(now += kTick);
  logic.pointer_moved(150, 220, 1.0f);
  const std::string title_before = logic.state().last_title;
  // Enter only asks for a new run; the caller has to do the reset and start the worker.
  ASSERT_EQ(logic.key(SetupKey::Enter), SetupAction::StartRun);

  logic.reset_for_run(now += 5ms);
  const SetupWindowState& s = logic.state();
  EXPECT_EQ(s.status, SetupStatus::installing());
  EXPECT_EQ(s.progress, 0.0f);
  EXPECT_FALSE(s.install_started);
  // The start time moves to the reset even though no start has been reported yet.
  EXPECT_EQ(s.install_started_at, now);
  EXPECT_FALSE(s.done_at.has_value());
  EXPECT_EQ(s.hover, HoverTarget::None);
  EXPECT_EQ(s.created_at, kStart);
  // Keeping the failure title is what makes the next tick see a difference and report the 0 %
  // title.
  EXPECT_EQ(s.last_title, title_before);
  // The next tick starts over at 0 %.
  EXPECT_EQ(logic.tick(now += kTick).new_title, installing_title(0));
  EXPECT_FALSE(logic.close_allowed());
}

TEST(SetupRuns, AnimationClockCountsFromCreation) {
  SetupWindowLogic logic(kStart);
  EXPECT_EQ(logic.anim_time(kStart + 900ms), 0.9f);
  logic.reset_for_run(kStart + 5s);
  // Six seconds since creation, not one since the reset, so the animation does not jump on a
  // retry.
  EXPECT_EQ(logic.anim_time(kStart + 6s), 6.0f);
}

#include "setup_window.h"

TEST(SetupWindowShape, RoundedRegionCutsOnlyTheCorners) {
  // One pixel more than 440 x 280 each way, as show_centred passes it. With corner 12 the radius
  // is 6, and the top row is inset by 6 - sqrt(36 - 5.5 * 5.5) = 3.6, rounded to 4, so (0, 0) is
  // out and (6, 0) is in.
  const QRegion region = rounded_window_region(441, 281, 12);
  EXPECT_EQ(region.boundingRect(), QRect(0, 0, 441, 281));
  // The top row is inset by the corner ellipse, the middle rows are whole.
  EXPECT_FALSE(region.contains(QPoint(0, 0)));
  EXPECT_FALSE(region.contains(QPoint(440, 0)));
  EXPECT_FALSE(region.contains(QPoint(0, 280)));
  EXPECT_TRUE(region.contains(QPoint(6, 0)));
  EXPECT_TRUE(region.contains(QPoint(0, 6)));
  EXPECT_TRUE(region.contains(QPoint(0, 140)));
  EXPECT_TRUE(region.contains(QPoint(440, 140)));
  // With corner 0 no row is inset, and the rows add up to the plain rectangle.
  EXPECT_EQ(rounded_window_region(100, 50, 0), QRegion(0, 0, 100, 50));
}
