// Tagged messages read from text: the tag found anywhere, judged while
// reading, the positions of the tag errors, and the kind's field rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane/json/json.hpp"

namespace tj = tolvane::json;

namespace {

// A fixture table with the server's tags, in their order.
const tj::TagTable& server_tags() {
  // The function-local static builds the table once, on the first call, and later calls get the
  // same object. A tag's position in this list is the number that comes back as `kind`, so
  // inserting or moving an entry renumbers those after it.
  static const tj::TagTable table(
      "ServerMsg",
      {"challenge", "login_params", "key_backup", "auth_ok", "email_code_sent", "email_updated", "error",
       "suspended", "appeal_filed", "report_filed", "user_updated", "presence", "self_status",
       "relationship_update", "dm_added", "server_added", "server_updated", "server_removed", "invite",
       "member_joined", "member_left", "channel_created", "channel_deleted", "message", "message_updated",
       "message_deleted", "reaction_update", "history", "typing", "voice_state", "voice_joined", "voice_left",
       "signal", "sfu_answer", "sfu_offer", "sfu_renegotiated", "sfu_failed", "pong", "boosts_updated",
       "bot_created", "bot_token", "bot_updated", "bot_deleted", "staff_overview", "staff_users",
       "staff_servers", "staff_audit", "staff_user_updated", "staff_server_deleted", "staff_server_flags",
       "staff_system_sent", "staff_reports", "staff_report", "staff_reports_resolved", "staff_history",
       "staff_appeals", "staff_appeal_decided", "system_message"});
  return table;
}
// These two indexes are counted by hand from zero in the list above: `challenge` is 0, so `error`
// is 6 and `pong` is 37. They must move with the list, or `decode` would take the wrong branch for
// a frame.
constexpr std::size_t kError = 6;
constexpr std::size_t kPong = 37;

// The message must be present, while a frame without `code` still reads and leaves it at 0, as
// `{"t":"error","message":"x"}` giving `error:x:0` shows.
struct ErrorKind {
  std::string message;
  std::uint32_t code = 0;
};

// Holds a single signed 64-bit field, to test the range limits and the wording for a record of one
// element.
struct Ids {
  std::int64_t id = 0;
};

}  // namespace

template <>
struct tj::Record<ErrorKind> {
  // This text is quoted in the error for an array with too few elements, so the expected strings
  // below depend on it word for word.
  static constexpr std::string_view description = "struct variant ServerMsg::Error";
  // The order matters for the array form, where elements after the tag are matched by position:
  // `["error","x",5]` puts `x` in `message` and 5 in `code`.
  static constexpr auto fields = std::tuple{
      tj::field<&ErrorKind::message>("message"),
      tj::field<&ErrorKind::code>("code", tj::defaulted),
  };
};

template <>
struct tj::Record<Ids> {
  static constexpr std::string_view description = "struct variant ServerMsg::Ids";
  static constexpr auto fields = std::tuple{tj::field<&Ids::id>("id")};
};

namespace {

// Builds the expected text from the table itself, so the expectation follows when a tag is added
// or renamed. The list is in table order, not sorted.
std::string unknown(const std::string& tag) {
  std::string list;
  for (std::size_t i = 0; i < server_tags().size(); ++i) {
    // The separator goes before each entry but the first, which leaves no trailing comma.
    if (i) list += ", ";
    list += "`" + server_tags().tag(i) + "`";
  }
  return "unknown variant `" + tag + "`, expected one of " + list;
}

// Decodes one frame the way the server-message reader will: the tag, then
// the kind from the buffered rest. Returns "pong", "error:<message>:<code>",
// or the error text.
std::string decode(std::string_view text) {
  // Failures up to this point come from reading the text and carry a line and column. The reads
  // from the buffered rest below report theirs without a position.
  auto t = tj::parse_tagged(text, server_tags());
  if (!t) return t.error().text();
  if (t->kind == kPong) {
    // A unit kind ignores leftover object members, so `{"x":1,"t":"pong"}` passes, but it rejects
    // leftover array elements: `["pong",null]` fails with length 1.
    auto s = tj::read_unit(t->rest);
    return s ? "pong" : s.error().text();
  }
  if (t->kind == kError) {
    // The rest is moved into the read, so `t->rest` must not be used after this line.
    auto e = tj::read_buffered<ErrorKind>(std::move(t->rest));
    if (!e) return e.error().text();
    return "error:" + e->message + ":" + std::to_string(e->code);
  }
  // Other kinds are shown by index alone, without reading their fields.
  return "kind " + std::to_string(t->kind);
}

}  // namespace

TEST(Tagged, FramesAndTheirTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"x":1,"t":"pong"})", "pong"},
      {R"({"t":"pong","x":[1,{"y":null}]})", "pong"},
      {R"(["pong"])", "pong"},
      {R"(["pong",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"({})", "missing field `t` at line 1 column 2"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"a":1})", "missing field `t` at line 1 column 7"},
      {R"({"t":"pong","t":"pong"})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":"pong","t"   :1})", "duplicate field `t` at line 1 column 18"},
      {R"({"t":"pong","\u0074":"pong"})", "duplicate field `t` at line 1 column 20"},
      {R"({"t":"hello"})", unknown("hello") + " at line 1 column 12"},
      {R"({"t":"Pong"})", unknown("Pong") + " at line 1 column 11"},
      {R"({"t":"hello",)", unknown("hello") + " at line 1 column 12"},
      {R"(["hello",)", unknown("hello") + " at line 1 column 8"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"t":-1.5})", "invalid type: floating point `-1.5`, expected variant identifier at line 1 column 9"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 5"},
      {R"({"t":{}})", "invalid type: map, expected variant identifier at line 1 column 5"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"t":})", "expected value at line 1 column 6"},
      {R"({"t":)", "EOF while parsing a value at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ServerMsg at line 1 column 1"},
      {"\"pong\"", "invalid type: string \"pong\", expected internally tagged enum ServerMsg at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum ServerMsg at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {R"({"t":"pong"} x)", "trailing characters at line 1 column 14"},
      {"{\"t\":\"pong\"} \n\t\r\n", "pong"},
      {R"({"t":"pong",})", "trailing comma at line 1 column 13"},
      {R"(["pong",])", "trailing comma at line 1 column 9"},
      {R"(["pong" 1])", "expected `,` or `]` at line 1 column 9"},
      {R"(["pong")", "EOF while parsing a list at line 1 column 7"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {R"({"t":"error","message":"x"})", "error:x:0"},
      {R"({"code":1,"t":"error"})", "missing field `message`"},
      {R"(["error"])", "invalid length 0, expected struct variant ServerMsg::Error with 2 elements"},
      {R"(["error","x"])", "error:x:0"},
      {R"(["error","x",5])", "error:x:5"},
      {R"(["error","x",5,6])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"error","message":"x","code":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"error","message":"x","code":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"error","message":"x","code":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"error","message":null})", "invalid type: null, expected a string"},
      {R"({"t":"error","message":"a","message":"a"})", "duplicate field `message`"},
      {R"({"message":"a","t":"error","extra":{"deep":[1,2,{"x":null}]},"extra":0})", "error:a:0"},
      // An unknown tag fails at once, whatever follows it.
      {R"({"t":"nope","x":[}}}})", unknown("nope") + " at line 1 column 11"},
  };
  // The input is streamed into the failure message because the rows share one assertion and could
  // not be told apart otherwise.
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

TEST(Tagged, SignedFieldRange) {
  // The kind is not checked here; `pong` merely serves as a tag the table accepts, and the rest is
  // read as `Ids` regardless.
  auto read = [](std::string_view text) -> std::string {
    auto t = tj::parse_tagged(text, server_tags());
    if (!t) return t.error().text();
    auto r = tj::read_buffered<Ids>(std::move(t->rest));
    return r ? std::to_string(r->id) : r.error().text();
  };
  EXPECT_EQ(read(R"({"t":"pong","id":9223372036854775807})"), "9223372036854775807");
  EXPECT_EQ(read(R"({"t":"pong","id":-9223372036854775808})"), "-9223372036854775808");
  // One above the largest signed value is still reported as an integer, so this fails on range and
  // not on type.
  EXPECT_EQ(read(R"({"t":"pong","id":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  // An integer has no negative zero, so `-0` is held as the float `-0.0` and fails on type.
  EXPECT_EQ(read(R"({"t":"pong","id":-0})"), "invalid type: floating point `-0.0`, expected i64");
  EXPECT_EQ(read(R"({"t":"pong","id":"42"})"), "invalid type: string \"42\", expected i64");
  // The tag is not counted in the length. Too few elements name the record's description, while
  // too many, as in the next check, name only the element count.
  EXPECT_EQ(read(R"(["pong"])"), "invalid length 0, expected struct variant ServerMsg::Ids with 1 element");
  EXPECT_EQ(read(R"(["pong",1,2])"), "invalid length 2, expected 1 element in sequence");
}

TEST(Tagged, NestingLimitCoversSkippedMembers) {
  // Builds a frame whose deepest point is exactly `levels`: for 127 that is the object plus 126
  // nested arrays.
  auto frame = [](int levels) {
    // The message object is level 1; the member adds levels - 1 more.
    return "{\"t\":\"pong\",\"x\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_EQ(decode(frame(127)), "pong");
  // The text before the brackets is 16 characters long and the 127th bracket opens level 128, so
  // the error falls at column 16 + 127 = 143.
  EXPECT_EQ(decode(frame(128)), "recursion limit exceeded at line 1 column 143");
  // The brackets are never closed, which does not matter because the limit is hit first. The outer
  // array is level 1 and its prefix takes 8 characters, so the 127th bracket fails at column 135.
  const std::string array_form = std::string(128, '[');
  auto t = tj::parse_tagged("[\"pong\"," + array_form, server_tags());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "recursion limit exceeded at line 1 column 135");
}

TEST(Tagged, BufferedMembersKeepOrderWithoutTheTag) {
  // The tag sits between other members and `b` occurs twice, so the test sees both that the tag is
  // taken out and that duplicates survive buffering.
  auto t = tj::parse_tagged(R"({"b":1,"t":"typing","a":"s","b":2})", server_tags());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(server_tags().tag(t->kind), "typing");
  // This has to stop the test on failure, since the lines below index into the members.
  ASSERT_EQ(t->rest.members.size(), 3u);
  EXPECT_EQ(t->rest.members[0].key, "b");
  EXPECT_EQ(t->rest.members[1].key, "a");
  EXPECT_EQ(t->rest.members[2].value, tj::Value(2));
}

TEST(Tagged, ReadFromAValueHasNoPositions) {
  auto read = [](std::string_view text) -> std::string {
    // Here the text is first parsed into a whole value, so the tag is looked up in a finished tree
    // that has no line or column to report.
    auto v = tj::parse(text, tj::KeyOrder::sorted_unique);
    if (!v) return v.error().text();
    auto t = tj::read_tagged(std::move(*v), server_tags());
    if (!t) return t.error().text();
    // The size excludes the tag: `["error","x",1]` leaves two elements. `array_form` decides which
    // of the two containers holds the rest.
    return server_tags().tag(t->kind) + (t->rest.array_form ? " array " : " object ") +
           std::to_string(t->rest.array_form ? t->rest.elements.size() : t->rest.members.size());
  };
  EXPECT_EQ(read(R"({"t":"pong"})"), "pong object 0");
  EXPECT_EQ(read(R"({"channel_id":5,"t":"typing"})"), "typing object 1");
  EXPECT_EQ(read(R"(["error","x",1])"), "error array 2");
  EXPECT_EQ(read(R"({})"), "missing field `t`");
  EXPECT_EQ(read(R"([])"), "missing field `t`");
  // 37 is the index of `pong` in the table, yet a number is not accepted in place of the tag's
  // name.
  EXPECT_EQ(read(R"({"t":37})"), "invalid type: integer `37`, expected variant identifier");
  EXPECT_EQ(read(R"({"t":"Ping"})"), unknown("Ping"));
  EXPECT_EQ(read(R"("ping")"), "invalid type: string \"ping\", expected internally tagged enum ServerMsg");
  EXPECT_EQ(read("null"), "invalid type: null, expected internally tagged enum ServerMsg");
}

TEST(Tagged, TagKeyOfANestedUnion) {
  // The third argument replaces the default tag key `t`, and the error texts name the replacement
  // too.
  const tj::TagTable targets("ReportTarget", {"message", "server", "user"}, "kind");
  auto v = tj::parse(R"({"id":1,"kind":"user"})");
  ASSERT_TRUE(v.ok());
  auto t = tj::read_tagged(std::move(*v), targets);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->kind, 2u);
  auto bad = tj::parse_tagged(R"({"kind":"users"})", targets);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "unknown variant `users`, expected one of `message`, `server`, `user` at line 1 column 15");
  // An empty object goes straight to the missing key error, which has no position because no text
  // was read.
  auto missing = tj::read_tagged(tj::Value::object(), targets);
  EXPECT_EQ(missing.error().text(), "missing field `kind`");
  EXPECT_EQ(targets.description(), "internally tagged enum ReportTarget");
}
