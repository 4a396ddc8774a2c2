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

#include <QTimer>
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

// Loads the page again (after its renderer ended, or from the stopped
// screen's Reload) without the window taking the keyboard. When the page of
// a renderer that ended comes back, the engine gives it the keyboard, and
// the view that holds it activates its window to do so: on X that takes the
// keyboard from whatever window the user is typing in at that moment (with
// no window manager, or one that lets a program focus itself), and the keys
// meant for another program go into this one. The engine does neither for
// a disabled view, so the view is disabled from the load until that load
// has finished. Then it has the keyboard within its own window again: it
// uses it once the user activates that window, never before.
//
// A load may never finish (a file of the page that never comes, a renderer
// that hangs): the hold then ends at a bound, so the window never stays
// deaf to keys and clicks for good. The bound counts from the latest
// hold(): a renderer that ends again starts it afresh, and a hold that
// ended by its load leaves no bound behind. (Qt 6.4 reports no first paint
// of a page, so the end of the load and the bound are the only signs.)
class QuietReload {
 public:
  // How long a load after hold() may take before the view is enabled
  // anyway: well above a load on a busy machine (about a second), short
  // enough that a person does not give the window up for dead.
  static constexpr std::chrono::milliseconds kHoldBound{15'000};

  explicit QuietReload(QWidget* view, std::chrono::milliseconds bound = kHoldBound);

  // Before the page is loaded again: the view is disabled, until the load
  // after it ends or the bound passes, whichever comes first.
  void hold();
  // The page's loadStarted and loadFinished. Only the end of a load that
  // started after hold() enables the view: a load the ended renderer left
  // behind may report its end in between.
  void load_started();
  void load_finished();

 private:
  enum class State { Free, Held, Loading };
  void let_go();

  QWidget* view_;
  State state_ = State::Free;
  std::chrono::milliseconds bound_;
  QTimer bound_timer_;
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
