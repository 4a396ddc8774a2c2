// What the window does when the page's renderer process ends (it ran out of
// memory, crashed, or was killed): the page is loaded again at once, and it
// signs in again where it was, as it does when the program starts. A page
// that ends again within a minute is not loaded again by itself, since the
// next load would most likely end the same way: the window shows a plain
// native screen in its place, with a Reload button.
#pragma once

#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QPushButton;

namespace tolvane::app {

// Counts the renderer's endings: whether the page is loaded again at once.
class RendererEndings {
 public:
  using Clock = std::chrono::steady_clock;
  // Two endings closer together than this stop the automatic reloads.
  static constexpr std::chrono::seconds kRepeatWindow{60};

  // Notes an ending at `now`; answers true when the page is to be loaded
  // again at once, false when the previous ending was within kRepeatWindow.
  bool reload_after_ending(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

// The screen shown in the page's place when it was not loaded again. It is
// drawn by Qt itself, since the renderer is what failed. The window has no
// frame of its own, so a press on the screen's background moves it, and a
// Close button closes it.
class StoppedScreen : public QWidget {
 public:
  explicit StoppedScreen(std::function<void()> on_reload, QWidget* parent = nullptr);

  // Gives the keyboard to the Reload button (Space presses it).
  void focus_reload();

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  QPushButton* reload_ = nullptr;
};

}  // namespace tolvane::app
