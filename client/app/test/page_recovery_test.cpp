#include <gtest/gtest.h>

#include <QUrl>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "page_recovery.hpp"

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

const QUrl kPage(QStringLiteral("tolvane://localhost/index.html"));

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

}  // namespace
}  // namespace tolvane::app
