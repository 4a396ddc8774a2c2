// The compact and indented writers and the escaping table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tolvane/json/json.hpp"

namespace tj = tolvane::json;

namespace {

// An empty `before` is written as `null` and not left out, as the tagged message test below
// checks.
struct FetchHistory {
  std::int64_t channel_id = 0;
  std::optional<std::int64_t> before;
};

}  // namespace

template <>
struct tj::Record<FetchHistory> {
  static constexpr std::string_view description = "struct variant ClientMsg::FetchHistory";
  // Members are written in the order of this tuple.
  static constexpr auto fields = std::tuple{
      tj::field<&FetchHistory::channel_id>("channel_id"),
      tj::field<&FetchHistory::before>("before", tj::nullable),
  };
};

TEST(Write, EscapingTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"say \"hi\"\n\t", R"("say \"hi\"\n\t")"},
      {"\\", R"("\\")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"é😀 ✓", "\"é😀 ✓\""},
      {"plain text without escapes", R"("plain text without escapes")"},
  };
  for (const Case& c : cases) {
    std::string out;
    tj::write_string(out, c.text);
    EXPECT_EQ(out, c.expected);
    // What is written reads back to the same text.
    auto back = tj::parse(out);
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(back->as_string(), c.text);
  }
}

TEST(Write, NumbersAndScalars) {
  // The smallest value is spelled as a subtraction because 9223372036854775808 on its own does not
  // fit a signed 64-bit literal.
  EXPECT_EQ(tj::to_text(tj::Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(tj::to_text(tj::Value(std::int64_t{9223372036854775807})), "9223372036854775807");
  EXPECT_EQ(tj::to_text(tj::Value(std::uint32_t{4294967295u})), "4294967295");
  EXPECT_EQ(tj::to_text(tj::Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(tj::to_text(tj::Value(0)), "0");
  EXPECT_EQ(tj::to_text(tj::Value()), "null");
  EXPECT_EQ(tj::to_text(tj::Value(false)), "false");
  // Floats keep a fraction or an exponent so they read back as floats.
  for (const char* f : {"1.0", "-0.0", "2.5", "1e30", "18446744073709551616", "0.1", "5e-324"}) {
    auto v = tj::parse(f);
    ASSERT_TRUE(v.ok());
    // Compares the values after a round trip and not the texts, so the writer may choose another
    // spelling of the same number.
    auto again = tj::parse(tj::to_text(*v));
    ASSERT_TRUE(again.ok()) << tj::to_text(*v);
    // 18446744073709551616 is one above the unsigned 64-bit maximum, so it is a float although it
    // is written without a fraction.
    EXPECT_TRUE(again->is_float()) << f;
    // `-0.0` equals `0.0`, so the value comparison below would not notice a lost sign.
    EXPECT_EQ(std::signbit(again->as_float()), std::signbit(v->as_float()));
    EXPECT_EQ(again->as_float(), v->as_float()) << f;
  }
}

TEST(Write, TaggedMessageTowardTheServer) {
  std::string out;
  out.reserve(128);
  tj::ObjectWriter w(out);
  // The tag is written first, and `fields` then adds the record's members to the same open object.
  w.entry("t", "fetch_history");
  w.fields(FetchHistory{42, std::nullopt});
  // The object must be closed before `out` is compared, since the text is complete only then.
  w.close();
  EXPECT_EQ(out, R"({"t":"fetch_history","channel_id":42,"before":null})");

  std::string ping;
  tj::ObjectWriter p(ping);
  p.entry("t", "ping");
  p.close();
  EXPECT_EQ(ping, R"({"t":"ping"})");
}

TEST(Write, CompactKeepsTheValuesOrder) {
  // The keys are unsorted and `b` appears twice, so sorting or merging members would change the
  // text.
  const std::string text = R"({"b":[1,-2,{"z":null,"a":true}],"a":"x","b":0.5})";
  auto v = tj::parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(tj::to_text(*v), text);
}

TEST(Write, PrettyTwoSpaces) {
  // Empty containers are included because they stay on one line as `[]` and `{}`, even when
  // nested.
  auto v = tj::parse(R"({"version":1,"list":[1,[],{}],"inner":{"a":"b"},"empty":{}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(tj::to_pretty_text(*v),
            "{\n"
            "  \"version\": 1,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"a\": \"b\"\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(tj::to_pretty_text(tj::Value("x")), "\"x\"");
  auto back = tj::parse(tj::to_pretty_text(*v));
  ASSERT_TRUE(back.ok());
  // Indentation adds only whitespace between tokens, so the parsed value must equal the one that
  // was written.
  EXPECT_EQ(*back, *v);
}
