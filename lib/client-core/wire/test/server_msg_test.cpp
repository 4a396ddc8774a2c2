// Decoding one frame: the two forms, the tag, the rules every kind's fields
// follow, nesting, trailing text and the places given with the errors.
#include <string>

#include "server_msg_test_util.hpp"

namespace {

using namespace servermsg_test;

// The tags in the order the decoder's message must list them, with the same backquotes and commas.
// It is written out here, not built from wire::kServerMsgTags, so adding, renaming or moving a
// kind means editing this text as well.
constexpr std::string_view kAllTags =
    "`challenge`, `login_params`, `key_backup`, `auth_ok`, `email_code_sent`, `email_updated`, `error`, "
    "`suspended`, `appeal_filed`, `report_filed`, `user_updated`, `presence`, `self_status`, "
    "`relationship_update`, `dm_added`, `server_added`, `server_updated`, `server_removed`, `invite`, "
    "`member_joined`, `member_left`, `channel_created`, `channel_deleted`, `message`, `message_updated`, "
    "`message_deleted`, `reaction_update`, `history`, `typing`, `voice_state`, `voice_joined`, `voice_left`, "
    "`signal`, `sfu_answer`, `sfu_offer`, `sfu_renegotiated`, `sfu_failed`, `pong`, `boosts_updated`, "
    "`bot_created`, `bot_token`, `bot_updated`, `bot_deleted`, `staff_overview`, `staff_users`, "
    "`staff_servers`, `staff_audit`, `staff_user_updated`, `staff_server_deleted`, `staff_server_flags`, "
    "`staff_system_sent`, `staff_reports`, `staff_report`, `staff_reports_resolved`, `staff_history`, "
    "`staff_appeals`, `staff_appeal_decided`, `system_message`";

// Builds the whole expected error for an unrecognised tag. The line is fixed at 1, so it suits
// only frames without a line break before the tag; the column is passed as text. The views are
// turned into strings first because they are being joined with +.
std::string unknown(std::string_view tag, std::string_view place) {
  return "unknown variant `" + std::string(tag) + "`, expected one of " + std::string(kAllTags) + " at line 1 column " +
         std::string(place);
}

TEST(ServerMsgFrame, TagAndFormsWithPlaces) {
  expect_cases({
      {R"({"x":1,"t":"pong"})", "ok"},
      {R"({"t":"pong","x":[1,{"y":null}]})", "ok"},
      {R"(["pong"])", "ok"},
      {R"( ["pong"] )", "ok"},
      {R"({"t":"p\u006fng"})", "ok"},  // the tag is compared after escapes are resolved
      {R"({"\u0074":"pong"})", "ok"},
      {R"(["pong",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["sfu_renegotiated",{},[]])", "invalid length 2, expected 0 elements in sequence"},
      {R"({"t":"sfu_renegotiated","sdp":5})", "ok"},
      {R"({})", "missing field `t` at line 1 column 2"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"({"x":1})", "missing field `t` at line 1 column 7"},
      {"{\n\"x\": 1\n}", "missing field `t` at line 3 column 1"},
      {R"({"t":"pong","t":"pong"})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":"pong","t":5})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":-2.5})", "invalid type: floating point `-2.5`, expected variant identifier at line 1 column 9"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum ServerMsg at line 1 column 1"},
      {R"("pong")", "invalid type: string \"pong\", expected internally tagged enum ServerMsg at line 1 column 6"},
      {R"(null)", "invalid type: null, expected internally tagged enum ServerMsg at line 1 column 4"},
      {R"(nulx)", "expected ident at line 1 column 4"},
      {R"(nul)", "EOF while parsing a value at line 1 column 3"},
      {R"(?)", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {R"({"t":"pong"} x)", "trailing characters at line 1 column 14"},
      {"{\"t\":\"pong\"} \n\t\r\n", "ok"},
      {"{\"t\":\"pong\"}\n\n  ]", "trailing characters at line 3 column 3"},
      {R"({"t":"pong",})", "trailing comma at line 1 column 13"},
      {R"({"t":"pong")", "EOF while parsing an object at line 1 column 11"},
      {R"(["pong")", "EOF while parsing a list at line 1 column 7"},
      {R"({"t":"pong","x":"\q"})", "invalid escape at line 1 column 19"},
      {R"({"t":"pong","x":01})", "invalid number at line 1 column 18"},
      {R"({"t":"pong","x":1e999})", "number out of range at line 1 column 21"},
      {R"({"t":"pong",5:1})", "key must be a string at line 1 column 13"},
      {R"({"t":"pong","x" 1})", "expected `:` at line 1 column 17"},
      {R"(["pong" 1])", "expected `,` or `]` at line 1 column 9"},
      {R"({"t":"pong" "x":1})", "expected `,` or `}` at line 1 column 13"},
  });
}

TEST(ServerMsgFrame, UnknownTagListsAllKindsAndIsJudgedAtOnce) {
  // The place is the closing quote of the tag: in {"t":"hello"} that is column 12, in the array
  // form column 8. Tags are compared exactly, so a capital letter or a leading space makes them
  // unknown. The unreadable ? after "nope" goes unreported, but the same ? ahead of the tag is met
  // first and wins.
  expect_cases({
      {R"({"t":"hello"})", unknown("hello", "12")},
      {R"({"t":"Pong"})", unknown("Pong", "11")},
      {R"({"t":" pong"})", unknown(" pong", "12")},
      {R"(["hello",)", unknown("hello", "8")},     // whatever follows is never read
      {R"({"t":"nope","x":?})", unknown("nope", "11")},
      {R"({"x":?,"t":"nope"})", "expected value at line 1 column 6"},  // earlier problems come first
  });
}

TEST(ServerMsgFrame, EveryTagPicksItsOwnKind) {
  // The same number of tags as kAllTags lists. A new kind has to change both.
  ASSERT_EQ(wire::kServerMsgTags.size(), 58u);
  const json::TagTable& table = wire::server_msg_tag_table();
  for (std::size_t i = 0; i < wire::kServerMsgTags.size(); ++i) {
    // The lookup table must return the tag's own position in the list, since that number is also
    // compared with the variant's index below.
    EXPECT_EQ(table.find(wire::kServerMsgTags[i]), i);
    // The kind is chosen by the tag alone: a frame of only the tag reaches the
    // kind's own decoder, which names its own first field or accepts it.
    auto r = wire::parse_server_msg("{\"t\":\"" + std::string(wire::kServerMsgTags[i]) + "\"}");
    if (r.ok()) {
      // Ties three orders together: the tag list, the lookup table and the variant's alternatives.
      // Moving an alternative without moving its tag breaks this for kinds that decode from the
      // tag alone, such as pong.
      EXPECT_EQ(r->index(), i);
      EXPECT_EQ(wire::server_msg_tag(*r), wire::kServerMsgTags[i]);
    } else {
      // A search with rfind limited to position 0 is a "starts with" test. The rest of the message
      // is the field's name, which differs from kind to kind.
      EXPECT_EQ(r.error().message().rfind("missing field `", 0), 0u) << r.error().text();
      // Field errors carry no line and column, unlike the syntax and tag errors in the tests
      // above.
      EXPECT_FALSE(r.error().position());
    }
  }
  EXPECT_EQ(decode_text(R"({"t":"pong"})"), "ok");
  EXPECT_TRUE(std::holds_alternative<wire::server::Pong>(*wire::parse_server_msg(R"(["pong"])")));
  // This kind is accepted with nothing but its tag, so whatever fields it may have are not
  // required.
  EXPECT_TRUE(std::holds_alternative<wire::server::AppealFiled>(*wire::parse_server_msg(R"({"t":"appeal_filed"})")));
  EXPECT_TRUE(std::holds_alternative<wire::server::SfuRenegotiated>(*wire::parse_server_msg(R"(["sfu_renegotiated"])")));
}

// The kind "error" stands for every kind with fields: one required string and
// one defaulted unsigned 32-bit code.
TEST(ServerMsgFrame, FieldRulesOnTheErrorKind) {
  // The code falls back to 0 when it is left out, both as an absent member and as a shortened
  // array.
  EXPECT_EQ(decode_as<wire::server::Error>(R"({"t":"error","message":"x"})"), (wire::server::Error{"x", 0}));
  EXPECT_EQ(decode_as<wire::server::Error>(R"(["error","x"])"), (wire::server::Error{"x", 0}));
  // 4294967295 is the largest u32 and must survive unchanged; the cases below refuse the next
  // number up.
  EXPECT_EQ(decode_as<wire::server::Error>(R"(["error","x",4294967295])"), (wire::server::Error{"x", 4294967295u}));
  // The tag comes last here, after the fields and a nested unknown member. The decoder therefore
  // has to cope with members that arrive before it knows the kind.
  EXPECT_EQ(decode_as<wire::server::Error>(R"({"code":7,"note":{"a":[1]},"message":"y","t":"error"})"),
            (wire::server::Error{"y", 7}));
  // A default covers only an absent code: null is still a type error. Numbers written with a point
  // or an exponent are floating point even when whole, so 1.0 and 1e3 are refused, the latter
  // shown as 1000.0. Values are judged as they are reached: when a null message is followed by a
  // second one, the null is reported, not the duplicate.
  expect_cases({
      {R"({"code":1,"t":"error"})", "missing field `message`"},
      {R"(["error"])", "invalid length 0, expected struct variant ServerMsg::Error with 2 elements"},
      {R"(["error","x",5,6])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"error","message":"x","code":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"error","message":"x","code":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"error","message":"x","code":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"error","message":"x","code":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"t":"error","message":"x","code":null})", "invalid type: null, expected u32"},
      {R"({"t":"error","message":"x","code":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"t":"error","message":null})", "invalid type: null, expected a string"},
      {R"({"t":"error","message":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"t":"error","message":{}})", "invalid type: map, expected a string"},
      {R"({"t":"error","message":"x","message":"y"})", "duplicate field `message`"},
      {R"({"t":"error","message":null,"message":"y"})", "invalid type: null, expected a string"},
      // A member that fails is reported before an absent one, whatever their order.
      {R"({"t":"error","code":true})", "invalid type: boolean `true`, expected u32"},
      // Skipped members pass the syntax checks and nothing else, however often they repeat.
      {R"({"t":"error","message":"x","x":1,"x":[null]})", "ok"},
      // A field failure comes before the trailing text; a decoded message is then refused for it.
      {R"({"t":"error"} x)", "missing field `message`"},
      {R"(["error","m",-5] ])", "invalid value: integer `-5`, expected u32"},
      {R"({"t":"error","message":"m"} x)", "trailing characters at line 1 column 29"},
      {R"(["error","m"]])", "trailing characters at line 1 column 14"},
  });
}

TEST(ServerMsgFrame, IntegerRanges) {
  // Both ends of the i64 range are accepted, but a step outside fails differently on each side.
  // 9223372036854775808 is still read as an integer, so its value is invalid. One below the
  // minimum no longer fits an integer and becomes floating point, so its type is invalid and its
  // printed digits are rounded. -0 is also read as floating point.
  expect_cases({
      {R"({"t":"report_filed","id":9223372036854775807})", "ok"},
      {R"({"t":"report_filed","id":-9223372036854775808})", "ok"},
      {R"({"t":"report_filed","id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"report_filed","id":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"t":"report_filed","id":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"t":"report_filed","id":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"t":"report_filed","id":"4"})", "invalid type: string \"4\", expected i64"},
      {R"({"t":"report_filed","id":true})", "invalid type: boolean `true`, expected i64"},
  });
  // Checks the value as well as acceptance: the minimum has no positive counterpart in i64, so
  // reading the digits and negating afterwards would overflow.
  EXPECT_EQ(decode_as<wire::server::ReportFiled>(R"({"t":"report_filed","id":-9223372036854775808})").id,
            std::numeric_limits<std::int64_t>::min());
}

// Makes a pong frame nested to the given depth; 3 gives "x":[[]]. The argument must be at least 2:
// with 1, "x" has no value, and with 0 the unsigned subtraction wraps round.
std::string nested_frame(std::size_t levels) {
  // The outer object is level 1; each array inside a skipped member adds one.
  return R"({"t":"pong","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(ServerMsgFrame, NestingLimitCoversSkippedMembers) {
  // 127 levels, the object and 126 arrays, are the deepest accepted.
  EXPECT_EQ(decode_text(nested_frame(127)), "ok");
  // One level more. The text before the first bracket is 16 characters long and the 127th bracket
  // is the one refused, so the expected column is 16 + 127 = 143.
  const std::string deep = nested_frame(128);
  auto r = wire::parse_server_msg(deep);
  // Must stop the test on success, since the lines below read the error and then its position.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  ASSERT_TRUE(r.error().position());
  EXPECT_EQ(r.error().position()->line, 1u);
  // Placed at the container that would open level 128.
  EXPECT_EQ(r.error().position()->column, std::string(R"({"t":"pong","x":)").size() + 127);
  // The same in the array form and inside a field that the kind reads.
  EXPECT_EQ(decode_text(R"(["error",)" + std::string(126, '[') + std::string(126, ']') + "]"),
            "invalid type: sequence, expected a string");
  // The array frame is itself a level, so 126 brackets inside it make 127 and reach the ordinary
  // type error. With 127 the depth error comes out instead, although the value has the wrong type
  // in both frames.
  EXPECT_EQ(wire::parse_server_msg(R"(["error",)" + std::string(127, '[') + std::string(127, ']') + "]")
                .error()
                .message(),
            "recursion limit exceeded");
}

TEST(ServerMsgFrame, StringsKeepTheirResolvedText) {
  const auto e = decode_as<wire::server::Error>(R"({"t":"error","message":"a\"b\\c\n\u00e9\ud83d\ude00 plain"})");
  EXPECT_EQ(e.message, "a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80 plain");
  // A long plain string is taken over whole.
  const std::string long_text(100000, 'z');
  EXPECT_EQ(decode_as<wire::server::Error>(R"({"t":"error","message":")" + long_text + "\"}").message, long_text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Holding a message to its page bounds as it arrives.

namespace {

// Makes a bot record whose texts are too long: names of 70 against a bound of 64, descriptions of
// 300 against 256, an about text of 5000 against 400. The caller sets the number of commands, the
// options in each and the picture length. A picture length of 0 gives a present but empty picture,
// not an absent one.
wire::UserInfo bot_of(std::int64_t id, std::size_t commands, std::size_t options, std::size_t picture) {
  wire::UserInfo u;
  u.id = id;
  u.username = "bot";
  u.bot = true;
  u.avatar = std::string(picture, 'a');
  u.banner = std::string(picture, 'b');
  u.about = std::string(5000, 'z');
  wire::CommandOption option{std::string(70, 'o'), std::string(300, 'd'), wire::CommandOptionKind::string, false};
  wire::CommandDef command{std::string(70, 'c'), std::string(300, 'd'), std::vector<wire::CommandOption>(options, option)};
  u.commands.assign(commands, command);
  return u;
}

// The page value of a message's kind, the text the page writer makes of it.
std::string page_text(const wire::ServerMsg& msg) {
  // The generic lambda is instantiated for each alternative of the variant, so a kind that
  // json::to_value cannot turn into a page value fails to compile here.
  return std::visit([](const auto& kind) { return json::to_text(json::to_value(kind, json::Target::page)); }, msg);
}

// Trims an oversized record in place and checks two things: the text given to the page stays the
// same, and the record kept in memory has shrunk to its bounds.
TEST(ServerMsgHold, RecordsAreHeldToTheirPageBoundsAsTheyArrive) {
  // Taken from the field's declared bound, so the test follows if the limit changes; one character
  // more is the smallest picture that must be dropped.
  const std::size_t kPicture = json::page_bound<&wire::UserInfo::avatar>().limit;
  wire::server::MemberJoined joined{5, wire::MemberInfo{bot_of(9, 1000, 40, kPicture + 1), wire::PresenceStatus::online}};
  wire::ServerMsg msg = joined;
  // Has to be taken before the call below, which changes msg itself.
  const std::string page_before = page_text(msg);
  wire::hold_to_page_bounds(msg);
  const auto& held = std::get<wire::server::MemberJoined>(msg).member.user;
  EXPECT_EQ(page_text(msg), page_before) << "the page is given what it was given before";
  ASSERT_EQ(held.commands.size(), 100u);
  // Capacity, not only size: the storage of the 900 dropped commands must be given back, or
  // trimming would save little memory.
  EXPECT_LE(held.commands.capacity(), 100u);
  for (const auto& c : held.commands) {
    ASSERT_EQ(c.options.size(), 25u);
    EXPECT_EQ(c.name.size(), 64u);
    EXPECT_EQ(c.description.size(), 256u);
    EXPECT_EQ(c.options.front().name.size(), 64u);
    EXPECT_EQ(c.options.back().description.size(), 256u);
  }
  EXPECT_FALSE(held.avatar) << "a picture over its bound is left out, not cut";
  EXPECT_FALSE(held.banner);
  // Plain text over its bound is cut to it, here from 5000 to 400, whereas the pictures above are
  // removed whole.
  EXPECT_EQ(held.about.size(), 400u);

  // A picture at its bound stays whole.
  wire::ServerMsg updated = wire::server::UserUpdated{bot_of(9, 0, 0, kPicture)};
  wire::hold_to_page_bounds(updated);
  EXPECT_EQ(std::get<wire::server::UserUpdated>(updated).user.avatar->size(), kPicture);
  EXPECT_EQ(std::get<wire::server::UserUpdated>(updated).user.banner->size(), kPicture);
}

// Some fields must escape trimming: message envelopes in each kind that carries them here, and the
// login token. The records travelling beside them are still trimmed.
TEST(ServerMsgHold, WhatTheCoreReadsItselfIsKeptWhole) {
  wire::Envelope envelope;
  envelope.ct = std::string(100'000, 'c');
  envelope.eph_pk = std::string(5'000, 'e');
  // past the default bounds of a list (1,000) and of a text (1,024)
  envelope.keys.assign(1'200, wire::WrappedKey{1, std::string(1'100, 'n'), std::string(1'100, 'k')});
  wire::StoredMessage stored;
  stored.id = 1;
  stored.envelope = envelope;

  wire::ServerMsg message = wire::server::Message{stored};
  wire::hold_to_page_bounds(message);
  // Compared with the local envelope, which the call never touches because the message holds its
  // own copy.
  EXPECT_TRUE(std::get<wire::server::Message>(message).message.envelope == envelope);
  wire::ServerMsg signal = wire::server::Signal{2, envelope};
  wire::hold_to_page_bounds(signal);
  EXPECT_TRUE(std::get<wire::server::Signal>(signal).envelope == envelope);

  wire::server::History page;
  page.messages.assign(3, stored);
  page.users.assign(1'005, bot_of(9, 0, 0, 0));
  // Index 999 is the last user left after 1005 are cut to 1000, so users.back() below finds this
  // one. Its 101 commands, one over the bound, show that records inside a trimmed list are trimmed
  // too.
  page.users[999] = bot_of(9, 101, 0, 0);
  wire::ServerMsg history = page;
  wire::hold_to_page_bounds(history);
  const auto& h = std::get<wire::server::History>(history);
  for (const auto& m : h.messages) EXPECT_TRUE(m.envelope == envelope);
  EXPECT_EQ(h.users.size(), 1'000u);
  EXPECT_EQ(h.users.back().commands.size(), 100u);

  // auth_ok: the core's own token is kept whole, the records held.
  wire::server::AuthOk ok;
  ok.me = bot_of(1, 0, 0, json::page_bound<&wire::UserInfo::avatar>().limit + 1);
  ok.http_token = std::string(5'000, 't');
  // Over its bound, the email is dropped, not shortened: the check below expects no value at all.
  ok.email = std::string(600, 'm');
  // A bot wraps a user record one level further down. Its 300 commands of 30 options must come out
  // as 100 of 25, so trimming has to reach through the list and the wrapper.
  ok.bots.push_back(wire::BotInfo{bot_of(2, 300, 30, 0), false, true});
  wire::ServerMsg auth = ok;
  wire::hold_to_page_bounds(auth);
  const auto& held = std::get<wire::server::AuthOk>(auth);
  EXPECT_EQ(held.http_token.size(), 5'000u);
  EXPECT_FALSE(held.me.avatar);
  EXPECT_FALSE(held.email);
  EXPECT_EQ(held.bots.front().user.commands.size(), 100u);
  EXPECT_EQ(held.bots.front().user.commands.front().options.size(), 25u);
}

}  // namespace
