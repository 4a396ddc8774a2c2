/*
 * Checks how a profile name is picked from an optional environment value and the argument list,
 * and how its text is then cleaned. A table of cases runs through one parameterised test that
 * calls select_profile and compares the result. A separate test feeds literal byte strings to
 * is_valid_utf8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "profile.hpp"

namespace tolvane::app {
namespace {

struct ProfileCase {
  const char* what;
  // nullopt means the variable is not set, which the table keeps apart from one that is set but
  // empty.
  std::optional<std::string> env;
  std::vector<std::string> args;
  std::string expected;
};

class ProfileSelection : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileSelection, ChoosesTheName) {
  const auto& c = GetParam();
  std::optional<std::string_view> env;
  // The view points into the string owned by the case, which outlives the call.
  if (c.env) env = *c.env;
  EXPECT_EQ(select_profile(env, c.args), c.expected) << c.what;
}

// Parentheses matter: braces would build a two-character string from 40 and 'a'.
const std::string k40Letters(40, 'a');

// An option without a usable value still overrides the variable: "work" with a bare --profile
// gives "default". Unwanted characters go before the cut to 32, so "!" and 40 letters give 32
// letters, not 31. In the 33rd-character case, 31 b's and "-" fill the 32 places and "_x" falls
// off. Literals are split after a hex escape where the next letter would be read as one more hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileSelection,
    ::testing::Values(
        ProfileCase{"nothing chosen", std::nullopt, {}, "default"},
        ProfileCase{"variable only", "work", {}, "work"},
        ProfileCase{"option beats variable", "work", {"--profile", "home"}, "home"},
        ProfileCase{"last occurrence wins (attached last)", std::nullopt, {"--profile", "a", "--profile=b"}, "b"},
        ProfileCase{"last occurrence wins (separate last)", std::nullopt, {"--profile=b", "--profile", "a"}, "a"},
        ProfileCase{"trailing option drops the variable", "work", {"--profile"}, "default"},
        ProfileCase{"next argument is taken whatever it is", std::nullopt, {"--profile", "--profile=x"}, "--profilex"},
        ProfileCase{"empty attached value", std::nullopt, {"--profile="}, "default"},
        ProfileCase{"empty variable", "", {}, "default"},
        ProfileCase{"empty separate value", "work", {"--profile", ""}, "default"},
        ProfileCase{"capitalised option ignored", "work", {"--Profile=x"}, "work"},
        ProfileCase{"single dash ignored", std::nullopt, {"-profile", "x"}, "default"},
        ProfileCase{"other arguments ignored", std::nullopt, {"x", "--profile", "p", "--verbose"}, "p"},
        ProfileCase{"space and full stop dropped", "my profile.1", {}, "myprofile1"},
        ProfileCase{"non-ASCII letters dropped whole", "\xC3\x9Cn\xC3\xAF" "code!", {}, "ncode"},
        ProfileCase{"only full stops", "....", {}, "default"},
        ProfileCase{"40 letters keep 32", k40Letters, {}, std::string(32, 'a')},
        ProfileCase{"leading mark then 40 letters keep 32", "!" + k40Letters, {}, std::string(32, 'a')},
        ProfileCase{"33rd kept character is cut", std::nullopt, {"--profile=" + std::string(31, 'b') + "-_x"},
                    std::string(31, 'b') + "-"},
        ProfileCase{"explicit default", "default", {}, "default"},
        ProfileCase{"explicit default option", "work", {"--profile=default"}, "default"},
        ProfileCase{"malformed bytes in an argument are dropped", std::nullopt, {"--profile=a\xFF\xFE" "b"}, "ab"}));

TEST(ProfileUtf8, RejectsMalformedText) {
  EXPECT_TRUE(is_valid_utf8("work"));
  EXPECT_TRUE(is_valid_utf8("\xC3\x9C\xE2\x80\xA8\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace tolvane::app
