// The setup window's behaviour without any window system: the state record,
// the eased progress, hit tests, clicks, keys, the close refusal while
// installing, and the installer's two reports. The Qt window feeds it events
// and carries out the actions it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "setup_types.h"

namespace calvaren_setup {

using SetupClock = std::chrono::steady_clock;
using SetupInstant = SetupClock::time_point;

// Seconds from `since` to `now` as a float; a reading earlier than `since`
// counts as 0.
float seconds_between(SetupInstant since, SetupInstant now);

// Progress target while the installer runs, t seconds after it started:
// 8 + 86 x (1 - e^(-t / 5)).
float installing_progress_target(float seconds_since_start);

struct SetupWindowState {
  SetupStatus status = SetupStatus::installing();
  float progress = 0.0f;
  bool install_started = false;
  SetupInstant install_started_at;
  std::optional<SetupInstant> done_at;
  SetupInstant created_at;
  HoverTarget hover = HoverTarget::None;
  std::string last_title;
};

enum class SetupAction { None, Close, StartRun };

enum class SetupKey { Enter, Escape, Other };

// Hit-test answer: drag the window, or let the client area take the pointer.
enum class SetupHit { Caption, Client };

class SetupWindowLogic {
 public:
  explicit SetupWindowLogic(SetupInstant now);

  const SetupWindowState& state() const { return state_; }

  // Seconds of the drawing's animation clock.
  float anim_time(SetupInstant now) const { return seconds_between(state_.created_at, now); }

  // The reset made before every installation run.
  void reset_for_run(SetupInstant now);

  struct TickResult {
    std::optional<std::string> new_title;  // set when the title text changed
    bool close = false;                    // the window is due to close
  };
  // One animation tick (every 16 ms).
  TickResult tick(SetupInstant now);

  // The active spot under a point in client pixels at a scale.
  HoverTarget spot_test(float x_px, float y_px, float scale) const;
  SetupHit hit_test(float x_px, float y_px, float scale) const;

  // Pointer moved; returns whether the look changed (a repaint is due).
  bool pointer_moved(float x_px, float y_px, float scale);
  // Pointer left the window or went onto the draggable area.
  bool pointer_left();

  // Button released at a point.
  SetupAction click(float x_px, float y_px, float scale) const;
  SetupAction key(SetupKey key) const;
  // A close request is honoured only when not installing.
  bool close_allowed() const;

  void install_started(SetupInstant now);
  // Applies a run's result; returns whether the window should come to the
  // foreground (every failure).
  bool install_done(std::uint32_t code, SetupInstant now);

 private:
  SetupWindowState state_;
};

}  // namespace calvaren_setup
