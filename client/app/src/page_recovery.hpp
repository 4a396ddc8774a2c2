// What the window does when the page's renderer process ends (it ran out of
// memory, crashed, or was killed): the page is loaded again at once, and it
// signs in again where it was, as it does when the program starts. A page
// that ends again within a minute is not loaded again by itself, since the
// next load would most likely end the same way: the window shows a plain
// native screen in its place, with a Reload button. That Reload opens the
// home screen rather than where the page was at both endings, since what
// ended it twice is most likely there (a message of one channel that the
// renderer cannot survive would otherwise end every Reload too); the place
// it was stays saved, one click away.
#pragma once

#include <QUrl>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QPushButton;

namespace tolvane::app {

// The query the page reads when it signs in at load: with it, the page
// opens the home screen instead of the place it saved.
inline constexpr const char* kStartAtHomeQuery = "start=home";

// Counts the renderer's endings and answers which address the page is
// loaded at after each.
class RendererEndings {
 public:
  using Clock = std::chrono::steady_clock;
  // Two endings closer together than this stop the automatic reloads.
  static constexpr std::chrono::seconds kRepeatWindow{60};

  // `page` is the page's own address, at which it opens where it was.
  explicit RendererEndings(QUrl page);

  // Notes an ending at `now`; answers the address to load at once (the
  // page as it is, which signs in again where it was), or nothing when the
  // previous ending was within kRepeatWindow: the stopped screen shows, and
  // its Reload loads reload_address().
  std::optional<QUrl> load_after_ending(Clock::time_point now);

  // What the stopped screen's Reload loads: the page, told by
  // kStartAtHomeQuery to open the home screen.
  QUrl reload_address() const;

 private:
  QUrl page_;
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
