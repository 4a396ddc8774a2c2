/*
 * Turns times, pointer positions, keys and the installer's reports into changes of one state
 * record and into actions for the caller. The status kind steers nearly everything: while
 * Installing, clicks and close requests yield nothing, and Done or Failed opens the spots that
 * fit. reset_for_run() begins a run, install_started() starts its progress curve and
 * install_done() ends it, while repeated tick() calls move the progress and report title changes
 * and the timed close.
 */
#include "window_logic.h"

#include <cmath>

#include "status_texts.h"

namespace calvaren_setup {
namespace {

struct SpotRect {
  HoverTarget target;
  float x0, x1, y0, y1;
};

// Left and top edges inside, right and bottom edges outside (DIP).
constexpr SpotRect kSpots[] = {
    {HoverTarget::CloseSpot, 398, 430, 10, 42},
    {HoverTarget::TryAgain, 94, 214, 206, 240},
    {HoverTarget::CloseButton, 226, 346, 206, 240},
};

bool spot_active(HoverTarget target, SetupStatus::Kind kind) {
  switch (target) {
    case HoverTarget::CloseSpot:
      return kind != SetupStatus::Kind::Installing;
    case HoverTarget::TryAgain:
    case HoverTarget::CloseButton:
      return kind == SetupStatus::Kind::Failed;
    case HoverTarget::None:
      break;
  }
  return false;
}

// Share of the remaining gap closed by each tick. Towards a target of 4, progress goes 0, 0.48,
// 0.9024, so the speed depends on how often tick() is called, not on elapsed time.
constexpr float kEaseFraction = 0.12f;
constexpr float kDoneLingerSeconds = 1.4f;

}  // namespace

// Whole seconds and the nanosecond rest are converted apart and then added: 2.5 s becomes 2 +
// 500000000 / 1e9.
float seconds_between(SetupInstant since, SetupInstant now) {
  if (now <= since) return 0.0f;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - whole;
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

// Gives 8 at t = 0, about 62.4 at t = 5 and approaches 94, so the bar cannot look finished before
// the installer reports.
float installing_progress_target(float t) { return 8.0f + 86.0f * (1.0f - std::exp(-t / 5.0f)); }

SetupWindowLogic::SetupWindowLogic(SetupInstant now) {
  state_.install_started_at = now;
  state_.created_at = now;
}

// created_at and last_title are left alone: the animation clock runs on without a jump, and the
// next tick still compares with the title last handed out.
void SetupWindowLogic::reset_for_run(SetupInstant now) {
  state_.status = SetupStatus::installing();
  state_.progress = 0.0f;
  state_.install_started = false;
  state_.install_started_at = now;
  state_.done_at.reset();
  state_.hover = HoverTarget::None;
}

SetupWindowLogic::TickResult SetupWindowLogic::tick(SetupInstant now) {
  float target = 100.0f;
  if (state_.status.kind == SetupStatus::Kind::Installing) {
    target = state_.install_started ? installing_progress_target(seconds_between(state_.install_started_at, now))
                                    : 4.0f;
  }
  state_.progress = state_.progress + (target - state_.progress) * kEaseFraction;

  TickResult result;
  // install_done() sets done_at after a failure too, so the kind must be checked as well;
  // otherwise a failed window would close itself after 1.4 s.
  result.close = state_.status.kind == SetupStatus::Kind::Done && state_.done_at.has_value() &&
                 seconds_between(*state_.done_at, now) > kDoneLingerSeconds;

  std::string title = setup_window_title(state_.status, state_.progress);
  if (title != state_.last_title) {
    state_.last_title = title;
    result.new_title = std::move(title);
  }
  return result;
}

HoverTarget SetupWindowLogic::spot_test(float x_px, float y_px, float scale) const {
  if (state_.status.kind == SetupStatus::Kind::Installing) return HoverTarget::None;
  // A zero or negative scale counts as 1, which avoids dividing by it. At scale 2, pixel (800, 40)
  // becomes (400, 20) and lands in CloseSpot.
  const float s = scale > 0.0f ? scale : 1.0f;
  const float x = x_px / s;
  const float y = y_px / s;
  for (const SpotRect& spot : kSpots) {
    if (!spot_active(spot.target, state_.status.kind)) continue;
    if (x >= spot.x0 && x < spot.x1 && y >= spot.y0 && y < spot.y1) return spot.target;
  }
  return HoverTarget::None;
}

SetupHit SetupWindowLogic::hit_test(float x_px, float y_px, float scale) const {
  if (state_.status.kind == SetupStatus::Kind::Installing) return SetupHit::Caption;
  // Inactive spots count as Caption, so after Done the area of the two lower buttons drags the
  // window.
  return spot_test(x_px, y_px, scale) == HoverTarget::None ? SetupHit::Caption : SetupHit::Client;
}

bool SetupWindowLogic::pointer_moved(float x_px, float y_px, float scale) {
  const HoverTarget now = spot_test(x_px, y_px, scale);
  const bool changed = now != state_.hover;
  state_.hover = now;
  return changed;
}

bool SetupWindowLogic::pointer_left() {
  const bool changed = state_.hover != HoverTarget::None;
  state_.hover = HoverTarget::None;
  return changed;
}

// Changes no state; the caller has to carry out the returned action, including the reset before a
// new run.
SetupAction SetupWindowLogic::click(float x_px, float y_px, float scale) const {
  if (state_.status.kind == SetupStatus::Kind::Installing) return SetupAction::None;
  switch (spot_test(x_px, y_px, scale)) {
    case HoverTarget::CloseSpot:
    case HoverTarget::CloseButton:
      return close_allowed() ? SetupAction::Close : SetupAction::None;
    case HoverTarget::TryAgain:
      return SetupAction::StartRun;
    case HoverTarget::None:
      break;
  }
  return SetupAction::None;
}

SetupAction SetupWindowLogic::key(SetupKey key) const {
  switch (key) {
    case SetupKey::Enter:
      return state_.status.kind == SetupStatus::Kind::Failed ? SetupAction::StartRun : SetupAction::None;
    case SetupKey::Escape:
      return close_allowed() ? SetupAction::Close : SetupAction::None;
    case SetupKey::Other:
      break;
  }
  return SetupAction::None;
}

bool SetupWindowLogic::close_allowed() const { return state_.status.kind != SetupStatus::Kind::Installing; }

// Moves the start of the curve to now, so time spent waiting before the installer began does not
// push the progress ahead.
void SetupWindowLogic::install_started(SetupInstant now) {
  state_.install_started = true;
  state_.install_started_at = now;
}

bool SetupWindowLogic::install_done(std::uint32_t code, SetupInstant now) {
  state_.done_at = now;
  if (code == 0) {
    state_.status = SetupStatus::done();
    return false;
  }
  state_.status = SetupStatus::failed(setup_error_text(code));
  return true;
}

}  // namespace calvaren_setup
