#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QLineEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "page_recovery.hpp"

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

const QUrl kPage(QStringLiteral("tolvane://localhost/index.html"));

// A shown window of two fields, the keyboard in the first: the second
// stands for the web view a reload holds.
struct Window {
  Window() {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(field);
    layout->addWidget(view);
    window.show();
    field->setFocus();
  }
  QWidget window;
  QLineEdit* field = new QLineEdit(&window);
  QLineEdit* view = new QLineEdit(&window);
};

struct EndingsCase {
  std::string name;
  std::vector<std::chrono::milliseconds> endings;  // since the program started
  std::vector<bool> loads;                          // whether each is followed by a load at once
};

TEST(RendererEndings, LoadsThePageAgainUnlessTheRendererEndedWithinAMinuteBefore) {
  const std::vector<EndingsCase> cases = {
      {"the first ending reloads", {5s}, {true}},
      {"a second ending half a minute later stops", {5s, 35s}, {true, false}},
      {"just under a minute apart stops", {5s, 64'999ms}, {true, false}},
      {"a minute apart reloads again", {5s, 65s}, {true, true}},
      {"the minute counts from the previous ending, not the first", {0s, 70s, 140s, 170s}, {true, true, true, false}},
      {"a page reloaded by hand that ends at once stops again", {0s, 20s, 40s}, {true, false, false}},
      {"long after the screen showed, an ending reloads", {0s, 20s, 300s}, {true, false, true}},
  };
  const RendererEndings::Clock::time_point start{};
  for (const auto& c : cases) {
    RendererEndings endings(kPage);
    std::vector<bool> got;
    for (const auto at : c.endings) {
      const std::optional<QUrl> load = endings.load_after_ending(start + at);
      got.push_back(load.has_value());
      // A load at once opens the page where it was: its own address, unmarked.
      if (load) {
        EXPECT_EQ(*load, kPage) << c.name;
      }
    }
    EXPECT_EQ(got, c.loads) << c.name;
  }
}

// After two endings in a minute, the stopped screen's Reload opens the home
// screen: the same page, with the query the page reads at sign-in. The
// automatic loads before and after it still open the page where it was.
TEST(RendererEndings, TheStoppedScreensReloadOpensTheHomeScreen) {
  const RendererEndings::Clock::time_point start{};
  RendererEndings endings(kPage);
  EXPECT_EQ(endings.load_after_ending(start + 1s), kPage);
  EXPECT_EQ(endings.load_after_ending(start + 2s), std::nullopt);
  const QUrl reload = endings.reload_address();
  EXPECT_EQ(reload, QUrl(QStringLiteral("tolvane://localhost/index.html?start=home")));
  EXPECT_EQ(reload.adjusted(QUrl::RemoveQuery), kPage);
  // Ended again within the minute after that Reload: the screen again, and
  // again its Reload opens the home screen.
  EXPECT_EQ(endings.load_after_ending(start + 30s), std::nullopt);
  EXPECT_EQ(endings.reload_address(), reload);
  // A minute later, an ending loads the page where it was once more.
  EXPECT_EQ(endings.load_after_ending(start + 120s), kPage);
}

// The view held while the page loads again: disabled from hold() until the
// end of a load that started after it (a load the ended renderer left behind
// may report its end in between, and the renderer may end again while the
// page loads), then the window's focus widget again. An ordinary load,
// without hold(), changes nothing. (That the window is not activated is
// seen on a real X screen: tests/e2e/keyboard_focus.)
void ensure_application() {
  static int argc = 1;
  static char name[] = "page_recovery_test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

TEST(QuietReload, HoldsTheViewUntilTheLoadAfterItEnds) {
  ensure_application();

  struct Case {
    std::string name;
    std::string steps;         // h: hold, s: load started, f: load finished
    std::string enabled;       // the view's state after each step: 1 enabled
  };
  const std::vector<Case> cases = {
      {"a load after the hold", "hsf", "001"},
      {"the end of the ended renderer's load comes first", "hfsf", "0001"},
      {"the renderer ends again while the page loads", "hshfsf", "000001"},
      {"the stopped screen's Reload after two endings", "hhsf", "0001"},
      {"ordinary loads hold nothing", "sfsf", "1111"},
  };
  for (const auto& c : cases) {
    Window w;
    QWidget& window = w.window;
    QLineEdit* field = w.field;
    QLineEdit* view = w.view;
    QuietReload quiet(view);
    std::string enabled;
    for (const char step : c.steps) {
      if (step == 'h') quiet.hold();
      if (step == 's') quiet.load_started();
      if (step == 'f') quiet.load_finished();
      enabled += view->isEnabled() ? '1' : '0';
    }
    EXPECT_EQ(enabled, c.enabled) << c.name;
    // Held and let go, the view has the keyboard within its window; an
    // ordinary load leaves it where it was.
    const bool held = c.steps.find('h') != std::string::npos;
    EXPECT_EQ(window.focusWidget(), held ? static_cast<QWidget*>(view) : field) << c.name;
  }
}

// Runs the event loop until `done` holds; false if it never does (the cap
// is a count of looks, every 10 ms, far above what the bounds here need).
bool run_until(const std::function<bool()>& done) {
  QEventLoop loop;
  QTimer look;
  int looks = 0;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (done() || ++looks > 3000) loop.quit();
  });
  look.start(10);
  if (!done()) loop.exec();
  return done();
}

// A load that never finishes: the view is enabled at the bound, and has
// the keyboard within its window as after a finished load. The bound
// counts from the latest hold: a hold while held, or after the load ended
// an earlier one, starts it afresh, and nothing of an earlier hold enables
// the view before its time. That is seen against a timer of the same
// length started between the two holds: when it fires, the first hold's
// bound has passed but the second's has not, so the view is still held.
TEST(QuietReload, LetsTheViewGoAtTheBoundWhenTheLoadNeverEnds) {
  ensure_application();
  using namespace std::chrono_literals;
  constexpr auto kBound = 150ms;

  struct Case {
    std::string name;
    std::string before;  // steps before the reference timer starts: h hold, s load started, f load finished
    std::string after;   // steps after it starts
    bool held_at_reference;
  };
  const std::vector<Case> cases = {
      {"a load that never ends", "hs", "", false},
      {"the renderer ends again while the page loads", "hs", "hs", true},
      {"the renderer ends again before its load started", "h", "h", true},
      {"the page came back, then ends again", "hsf", "hs", true},
  };
  for (const auto& c : cases) {
    Window w;
    QWidget& window = w.window;
    QLineEdit* view = w.view;
    QuietReload quiet(view, kBound);
    const auto step = [&](char s) {
      if (s == 'h') quiet.hold();
      if (s == 's') quiet.load_started();
      if (s == 'f') quiet.load_finished();
    };
    for (const char s : c.before) step(s);

    QTimer reference;
    reference.setSingleShot(true);
    reference.setTimerType(Qt::PreciseTimer);
    std::optional<bool> held_at_reference;
    QObject::connect(&reference, &QTimer::timeout, [&] { held_at_reference = !view->isEnabled(); });
    reference.start(kBound);
    for (const char s : c.after) step(s);

    ASSERT_TRUE(run_until([&] { return held_at_reference.has_value(); })) << c.name;
    EXPECT_EQ(*held_at_reference, c.held_at_reference) << c.name;
    // Whatever happened before, the bound lets the view go.
    ASSERT_TRUE(run_until([&] { return view->isEnabled(); })) << c.name << ": the view was never enabled";
    EXPECT_EQ(window.focusWidget(), static_cast<QWidget*>(view)) << c.name;
    // The load's end, come at last, changes nothing, and the next hold
    // holds again.
    quiet.load_finished();
    EXPECT_TRUE(view->isEnabled()) << c.name;
    quiet.hold();
    EXPECT_FALSE(view->isEnabled()) << c.name;
    quiet.load_started();
    quiet.load_finished();
    EXPECT_TRUE(view->isEnabled()) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::app
