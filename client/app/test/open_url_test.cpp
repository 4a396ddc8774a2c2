/*
 * Runs is_openable_link over a table of links, each paired with the verdict it must give, so a new
 * rule or edge case needs only another row.
 */
#include <gtest/gtest.h>

#include <string>

#include "open_url.hpp"

namespace tolvane::app {
namespace {

struct LinkCase {
  std::string url;
  bool accepted;
};

class OpenableLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OpenableLink, FollowsTheRule) {
  // The link is printed on failure because the generated test names carry only the row's index.
  EXPECT_EQ(is_openable_link(GetParam().url), GetParam().accepted) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenableLink,
    ::testing::Values(LinkCase{"http://", true}, LinkCase{"https://example.com/a?b=c&d=<e>|^", true},
                      LinkCase{"https://ex.com/\xC3\xA9t\xC3\xA9", true},
                      LinkCase{"HTTPS://example.com", false}, LinkCase{"Http://example.com", false},
                      LinkCase{"ftp://example.com", false}, LinkCase{"mailto:a@b.c", false},
                      LinkCase{"file:///etc/passwd", false}, LinkCase{"https:/x", false}, LinkCase{"", false},
                      LinkCase{"https://a b", false}, LinkCase{"https://a\tb", false},
                      LinkCase{"https://a\nb", false}, LinkCase{"https://a\"b", false},
                      LinkCase{"https://a\x7f", false}, LinkCase{"https://a\xC2\x85", false},
                      LinkCase{"https://a\xC2\x9F", false}, LinkCase{"https://a\xC2\xA0", false},
                      LinkCase{"https://a\xE1\x9A\x80", false}, LinkCase{"https://a\xE2\x80\x80", false},
                      LinkCase{"https://a\xE2\x80\x8A", false}, LinkCase{"https://a\xE2\x80\x8B", true},
                      LinkCase{"https://a\xE2\x80\xA8", false}, LinkCase{"https://a\xE2\x80\xA9", false},
                      LinkCase{"https://a\xE2\x80\xAF", false}, LinkCase{"https://a\xE2\x81\x9F", false},
                      LinkCase{"https://a\xE3\x80\x80", false}, LinkCase{std::string("https://a\0b", 11), false}));

}  // namespace
}  // namespace tolvane::app
