#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "page_recovery.hpp"

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

struct EndingsCase {
  std::string name;
  std::vector<std::chrono::milliseconds> endings;  // since the program started
  std::vector<bool> reloads;                        // the answer to each
};

TEST(RendererEndings, ReloadsUnlessTheRendererEndedWithinAMinuteBefore) {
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
    RendererEndings endings;
    std::vector<bool> got;
    for (const auto at : c.endings) got.push_back(endings.reload_after_ending(start + at));
    EXPECT_EQ(got, c.reloads) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::app
