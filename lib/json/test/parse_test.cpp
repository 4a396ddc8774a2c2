// The strict reader: value sorts, strings, syntax errors with their places,
// nesting limit, normalised (page) form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tolvane/json/json.hpp"

namespace tj = tolvane::json;

namespace {

// Folds both outcomes of a parse into one string, so a table row needs a single comparison. A text
// that is accepted by mistake comes back as "OK " and its serialised value, which matches no
// expected error and shows in the failure message what was read.
std::string error_text(std::string_view text) {
  auto r = tj::parse(text);
  if (r) return "OK " + tj::to_text(*r);
  return r.error().text();
}

// Shared by the syntax error table and the string member table. The input is a std::string and may
// hold raw control bytes or malformed UTF-8. In the string member table an empty expected text
// stands for success.
struct Case {
  std::string input;
  std::string expected;
};

}  // namespace

TEST(Parse, SyntaxErrorsCarryTheirTextAndPlace) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {"[ ", "EOF while parsing a value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nxll", "expected ident at line 1 column 2"},
      {"[truex]", "expected `,` or `]` at line 1 column 6"},
      {"tru e", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"-.5", "invalid number at line 1 column 2"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{null:1}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,\n  2,\n  ]", "trailing comma at line 3 column 3"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"\"\\'\"", "invalid escape at line 1 column 3"},
      {std::string("\"\xc3\""), "invalid unicode code point at line 1 column 3"},
      {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5"},
      {std::string("\"\xc0\xaf\""), "invalid unicode code point at line 1 column 4"},
      {std::string("\"\xf4\x90\x80\x80\""), "invalid unicode code point at line 1 column 6"},
      {std::string("\xef\xbb\xbf{}"), "expected value at line 1 column 1"},
      {std::string("[1]\v"), "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.input), c.expected) << "input: " << c.input;
}

// A number without fraction or exponent stays an integer while it fits: up to 2^64-1 as uint, down
// to -2^63 as neg_int. One step further it becomes floating, with the digits rounded as shown.
// "-0" is floating too, since an integer zero could not keep the sign. Too small an exponent gives
// a zero that keeps its sign, whereas too large a one is the "number out of range" error of the
// syntax table; "0e99999999999" is still accepted because its digits are zero.
TEST(Parse, NumbersKeepTheirSort) {
  struct NumberCase {
    std::string input;
    tj::Kind kind;
    std::string described;
  };
  // The last row is the largest finite double: 17 digits and 292 zeros make the 309 digits before
  // the point that an exponent of 308 calls for.
  const NumberCase cases[] = {
      {"0", tj::Kind::uint, "integer `0`"},
      {"18446744073709551615", tj::Kind::uint, "integer `18446744073709551615`"},
      {"18446744073709551616", tj::Kind::floating, "floating point `18446744073709552000.0`"},
      {"-1", tj::Kind::neg_int, "integer `-1`"},
      {"-9223372036854775808", tj::Kind::neg_int, "integer `-9223372036854775808`"},
      {"-9223372036854775809", tj::Kind::floating, "floating point `-9223372036854776000.0`"},
      {"-0", tj::Kind::floating, "floating point `-0.0`"},
      {"-0.0", tj::Kind::floating, "floating point `-0.0`"},
      {"1.0", tj::Kind::floating, "floating point `1.0`"},
      {"1e3", tj::Kind::floating, "floating point `1000.0`"},
      {"1E+3", tj::Kind::floating, "floating point `1000.0`"},
      {"2.5", tj::Kind::floating, "floating point `2.5`"},
      {"1e30", tj::Kind::floating, "floating point `1000000000000000000000000000000.0`"},
      {"1.5e-7", tj::Kind::floating, "floating point `0.00000015`"},
      {"0.1", tj::Kind::floating, "floating point `0.1`"},
      {"123.456e-2", tj::Kind::floating, "floating point `1.23456`"},
      {"1e-400", tj::Kind::floating, "floating point `0.0`"},
      {"-1e-400", tj::Kind::floating, "floating point `-0.0`"},
      {"0e99999999999", tj::Kind::floating, "floating point `0.0`"},
      {"1e-99999999999", tj::Kind::floating, "floating point `0.0`"},
      {"1.7976931348623157e308", tj::Kind::floating,
       "floating point `17976931348623157" + std::string(292, '0') + ".0`"},
  };
  for (const NumberCase& c : cases) {
    auto r = tj::parse(c.input);
    // A failed parse has no value to inspect, so the test stops here. The message, and with it the
    // call to error(), is evaluated only on failure.
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().text();
    EXPECT_EQ(r->kind(), c.kind) << c.input;
    EXPECT_EQ(tj::describe(*r), c.described) << c.input;
  }
}

TEST(Parse, StringsResolveEscapesAndKeepUtf8) {
  auto r = tj::parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "\u0000x", "plain ✓ text"])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const tj::Array& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // The length is given because a string built from the bare literal would end at the zero byte.
  // The check shows that an escaped zero does not cut the value short.
  EXPECT_EQ(a[2].as_string(), std::string("\0x", 2));
  EXPECT_EQ(a[3].as_string(), "plain ✓ text");
}

TEST(Parse, LongStringsCrossTheWordScanner) {
  // Special bytes at every offset of an 8-byte word, inside long runs.
  for (std::size_t pad = 0; pad < 17; ++pad) {
    // Lengths 0 to 16 move the escape, the two-byte é and the control byte across two whole words
    // and their borders.
    const std::string run(pad, 'x');
    auto r = tj::parse("\"" + run + "\\n" + run + "é" + run + "\"");
    ASSERT_TRUE(r.ok()) << pad;
    EXPECT_EQ(r->as_string(), run + "\n" + run + "é" + run);
    auto bad = tj::parse("\"" + run + "\x1f" + run + "\"");
    ASSERT_FALSE(bad.ok());
    // The opening quote takes column 1 and the run the next pad columns, so the control byte sits
    // at pad + 2; with an empty run that is column 2.
    EXPECT_EQ(bad.error().position()->column, pad + 2);
  }
}

TEST(Parse, ObjectsKeepDocumentOrderAndRepeatedKeys) {
  auto r = tj::parse(R"({"b":1,"a":2,"b":3,"na\u006de":4})");
  ASSERT_TRUE(r.ok());
  const tj::Object& o = r->as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[3].key, "name");
}

// Sorting compares bytes, so "B" (0x42) comes before "a" (0x61). The rule reaches nested objects
// as well: the inner "z" keeps 3 and moves behind "y".
TEST(Parse, PageFormSortsKeysAndKeepsTheLaterOfRepeatedKeys) {
  auto r = tj::parse(R"({"b":1,"a":{"z":1,"y":2,"z":3},"b":3,"B":0})", tj::KeyOrder::sorted_unique);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tj::to_text(*r), R"({"B":0,"a":{"y":2,"z":3},"b":3})");
}

TEST(Parse, NestingLimitIs127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(tj::parse(ok).ok());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = tj::parse(deep);
  ASSERT_FALSE(r.ok());
  // The error falls on the 128th opening bracket itself, before any closing bracket is read.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  // Objects count the same, and so do mixed containers.
  std::string mixed;
  // Each round opens an object and an array, so 64 rounds make 128 levels. Were the two kinds
  // counted apart, each would reach only 64 and the text would fail as unfinished instead.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  auto m = tj::parse(mixed);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "recursion limit exceeded");
  // A very deep text fails without exhausting the stack.
  EXPECT_FALSE(tj::parse(std::string(1'000'000, '[')).ok());
}

TEST(Parse, WhitespaceIsOnlySpaceTabLineFeedAndCarriageReturn) {
  EXPECT_TRUE(tj::parse(" \t\r\n[ 1 ,\t2 ]\r\n ").ok());
  EXPECT_FALSE(tj::parse("\f1").ok());
  // The literal is split because a hex escape takes every hex digit that follows, so a "1" written
  // directly behind \xa0 would become part of it. The two bytes are a no-break space in UTF-8.
  EXPECT_FALSE(tj::parse(std::string("\xc2\xa0") + "1").ok());
}

// A map of strings read member by member accepts exactly the texts the
// whole reader reads as one object of strings, and hands over the same
// members in the same order; anything else fails with the reader's text.
TEST(Parse, StringMembersAreReadOneByOneAsTheWholeReaderReadsThem) {
  // A wrong scalar is placed at its last byte, so the null in the fifth error row ends at column
  // 17. A sequence or map as a member's value is placed at column 5, the colon just before its
  // bracket.
  const Case cases[] = {
      {R"({})", ""},
      {" \n{\"b\" : \"1\",\"a\":\"x\\u00e9\\n\",\"b\":\"3\"}\t", ""},
      {R"({"k\"ey\\":"\ud83d\ude00"})", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([])", "invalid type: sequence, expected a map of strings at line 1 column 2"},
      {R"("s")", "invalid type: string \"s\", expected a map of strings at line 1 column 3"},
      {R"({"a":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {R"({"a":"1","b":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"a":["x"]})", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"({"a":{}})", "invalid type: map, expected a string at line 1 column 5"},
      {R"({"a":"1",})", "trailing comma at line 1 column 10"},
      {R"({"a":"1"} x)", "trailing characters at line 1 column 11"},
      {R"({"a":"1")", "EOF while parsing an object at line 1 column 8"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::pair<std::string, std::string>> members;
    auto read = tj::parse_string_members(c.input, [&](std::string& k, std::string& v) { members.emplace_back(k, v); });
    EXPECT_EQ(read.ok() ? "" : read.error().text(), c.expected);
    auto whole = tj::parse(c.input);
    // The second opinion comes from the whole reader. An empty object counts as all strings, since
    // all_of holds for an empty range, which agrees with the first row.
    const bool strings = whole && whole->is_object() &&
                         std::all_of(whole->as_object().begin(), whole->as_object().end(),
                                     [](const tj::Member& m) { return m.value.is_string(); });
    EXPECT_EQ(read.ok(), strings);
    // For a refused text only the error is compared, not what the callback may have received
    // before it.
    if (!strings) continue;
    // A vector of pairs keeps repeated keys and their order, which a map would lose: the second
    // row must give b, a, b.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& m : whole->as_object()) expected.emplace_back(m.key, m.value.as_string());
    EXPECT_EQ(members, expected);
  }
}
