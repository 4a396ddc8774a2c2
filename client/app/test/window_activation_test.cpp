/*
 * Checks the text startup_notification_removal builds for a startup id, comparing whole messages
 * so that quoting and escaping are both pinned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window_activation.hpp"

namespace tolvane::app {
namespace {

TEST(StartupNotification, TheRemoveMessageQuotesAnIdThatHoldsASpaceAQuoteOrABackslash) {
  struct Case {
    std::string id;
    std::string message;
  };
  // The first id comes out bare; the others gain surrounding quotes, with a backslash before each
  // inner quote or backslash.
  const std::vector<Case> cases = {
      {"launcher-1234_TIME5678", "remove: ID=launcher-1234_TIME5678"},
      {R"(say-"hi"_TIME1)", R"(remove: ID="say-\"hi\"_TIME1")"},
      {R"(C:\dir\_TIME1)", R"(remove: ID="C:\\dir\\_TIME1")"},
      {"two words", R"(remove: ID="two words")"},
      // an id that ends in a backslash cannot escape its closing quote
      {R"(a\)", R"(remove: ID="a\\")"},
      {R"(\"key=value" NAME=x)", R"(remove: ID="\\\"key=value\" NAME=x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_notification_removal(c.id), c.message) << c.id;
}

}  // namespace
}  // namespace tolvane::app
