/*
 * Checks that compact JSON survives parsing and rewriting unchanged.
 */
#include <gtest/gtest.h>

#include "tolvane/json/json.hpp"

namespace tj = tolvane::json;

TEST(Parse, Smoke) {
  auto r = tj::parse(R"({"a":[1,-2,3.5,"x",true,null]})");
  // Fatal, because the next check dereferences r.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(tj::to_text(*r), R"({"a":[1,-2,3.5,"x",true,null]})");
}
