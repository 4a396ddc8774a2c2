// Version precedence and the release date's display form.
#include <gtest/gtest.h>

#include "tolvane/updater/release_date.hpp"
#include "tolvane/updater/semver.hpp"

namespace tolvane::updater {
namespace {

// Compares each neighbouring pair in both directions, so a comparison that calls two different
// versions equal, or gives the same sign whichever way it is asked, fails here.
TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.2.1",       "0.2.2-alpha", "0.2.2-alpha.1", "0.2.2-alpha.beta", "0.2.2-beta",
                           "0.2.2-beta.2", "0.2.2-beta.11", "0.2.2-rc.1",   "0.2.2",            "0.2.10",
                           "0.10.0",      "1.0.0",       "18446744073709551615.0.0"};
  // Stops one short of the end because the body reads ordered[i + 1]. The pairs beta.2 before
  // beta.11 and 0.2.2 before 0.2.10 need numeric comparison; text order would put 11 before 2.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    // ASSERT rather than EXPECT, since the next lines dereference both values.
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.7"), *parse_semver("1.2.3")), 0);
  EXPECT_EQ(parse_semver("1.2.3-rc.1+exp.sha.5114f85")->build, "exp.sha.5114f85");
}

TEST(SemVer, MalformedVersionsAreRefused) {
  // 18446744073709551616 is 2^64, one more than the largest number accepted above, so it must be
  // refused instead of wrapping to 0.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.-2.3",
                           "18446744073709551616.0.0", "1.2.x"}) {
    EXPECT_FALSE(parse_semver(text).has_value()) << '"' << text << '"';
  }
}

TEST(ReleaseDate, WrittenInTheDisplayForm) {
  struct Case {
    const char* rfc3339;
    const char* shown;
  };
  // The clock time is not shifted to UTC: 23:59:59.250+01:30 keeps 23:59:59. The fraction loses
  // its trailing zeros but keeps one digit, and the hour loses its leading zero.
  const Case cases[] = {
      {"2025-01-31T09:05:00Z", "2025-01-31 9:05:00.0 +00:00:00"},
      {"2025-01-31T00:00:00Z", "2025-01-31 0:00:00.0 +00:00:00"},
      {"2025-12-01T23:59:59.250+01:30", "2025-12-01 23:59:59.25 +01:30:00"},
      {"2024-02-29T12:00:00.000000001-05:00", "2024-02-29 12:00:00.000000001 -05:00:00"},
      {"2025-06-15t10:20:30.100z", "2025-06-15 10:20:30.1 +00:00:00"},
      {"2025-06-15 10:20:30-00:00", "2025-06-15 10:20:30.0 +00:00:00"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> shown = display_release_date(c.rfc3339);
    ASSERT_TRUE(shown) << c.rfc3339;
    EXPECT_EQ(*shown, c.shown);
  }
}

TEST(ReleaseDate, InvalidDatesAreRefused) {
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2024 above has one.
  // Ten fraction digits are refused where nine pass.
  for (const char* text : {"", "2025-01-31", "2025-01-31T09:05:00", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T09:60:00Z",
                           "2025-01-31T09:05:60Z", "2025-01-31T09:05:00.Z", "2025-01-31T09:05:00.1234567890Z",
                           "2025-01-31T09:05:00+1:00", "2025-01-31T09:05:00+24:00", "2025-01-31T09:05:00Zjunk",
                           "2025/01/31T09:05:00Z"}) {
    EXPECT_FALSE(display_release_date(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tolvane::updater
