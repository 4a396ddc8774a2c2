// The client message model: the golden file (one hand-written row per kind,
// in declaration order) drives the writer and the reader; then the texts of
// the reader's errors, what reading fills in, and a round trip over every kind.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/json/parse.hpp"
#include "tolvane/json/write.hpp"
#include "tolvane/wire/client_msg.hpp"
#include "wire_test_util.hpp"

namespace json = tolvane::json;
namespace wire = tolvane::wire;
namespace client = tolvane::wire::client;
using wire_test::page_value;

namespace {

// Returns the non-empty lines of the golden file without their newlines. Opening it in binary mode
// keeps the bytes as stored, which matters because the rows are compared byte for byte with the
// writer's output. A file that can't be opened gives an empty vector and no error at this point;
// the tests that index by row assert the count first and stop there with a size mismatch.
std::vector<std::string> golden_rows() {
  std::ifstream in(std::string(TOLVANE_WIRE_TESTDATA) + "/client_msgs.golden", std::ios::binary);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped so that a row's index stays equal to the index of its kind. With a
    // blank line after the third row, the next row still gets index 3 and is checked against
    // kClientMsgTags[3].
    if (!line.empty()) rows.push_back(line);
  }
  return rows;
}

// Writes msg into a fresh string and returns it. The check inside is an EXPECT because gtest's
// ASSERT macros return without a value and can't be used in a function that returns a string. If
// writing fails, the test is marked as failed and the caller still gets whatever text was
// produced.
std::string written(const wire::ClientMsg& msg) {
  std::string out;
  EXPECT_TRUE(wire::write_client_msg(msg, out).ok());
  return out;
}

// "ok:" and the text written back, or the reading error.
std::string read_then_write(std::string_view page_text) {
  // Both outcomes are folded into one string, so a table row needs just one expected text. A
  // message that is read where an error was expected comes back with the "ok:" prefix and can't
  // match an error text by accident.
  auto m = wire::read_client_msg(page_value(page_text));
  // The error has to be returned before *m is used in the next line, since a failed result holds
  // no message.
  if (!m) return m.error().message();
  return "ok:" + written(*m);
}

// The unknown-tag text, spelled out here by hand.
constexpr std::string_view kAllTags =
    "expected one of `pre_login`, `login`, `signup_start`, `register`, `auth`, `bot_auth`, `appeal`, "
    "`update_profile`, `set_status`, `set_idle`, `friend_request`, `accept_friend`, `remove_relationship`, "
    "`open_dm`, `create_server`, `update_server`, `create_invite`, `join_server`, `leave_server`, "
    "`kick_member`, `create_channel`, `delete_channel`, `fetch_history`, `send_message`, `edit_message`, "
    "`delete_message`, `react`, `ack`, `typing`, `join_voice`, `leave_voice`, `update_voice`, `signal`, "
    "`sfu_publish`, `sfu_subscribe`, `sfu_renegotiate`, `sfu_unsubscribe`, `ping`, `boost_server`, "
    "`remove_boost`, `create_bot`, `update_bot`, `reset_bot_token`, `reset_bot_keys`, `delete_bot`, "
    "`add_bot`, `set_commands`, `set_badges`, `staff_overview`, `staff_users`, `staff_servers`, "
    "`staff_audit`, `staff_ban`, `staff_unban`, `staff_set_plus`, `staff_delete_server`, "
    "`staff_system_message`, `staff_server_flags`, `staff_reports`, `staff_report`, "
    "`staff_resolve_report`, `staff_warn`, `staff_note`, `staff_history`, `staff_appeals`, "
    "`staff_decide_appeal`, `report`, `email_start`, `email_confirm`";

}  // namespace

// Keeps the golden file in step with kClientMsgTags. A new kind needs its row at the same position
// as its tag, and the count of 69, here and in the shuffle test, has to go up with it.
TEST(ClientMsgGolden, EveryKindHasOneRowInDeclarationOrder) {
  const auto rows = golden_rows();
  // The loop indexes kClientMsgTags by row number, so a file with too many rows must stop the test
  // here and not read past the table.
  ASSERT_EQ(rows.size(), 69u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json::Value v = wire_test::frame_value(rows[i]);
    // front() below needs at least one member, so a row that is empty or not an object ends the
    // test here, with the row printed.
    ASSERT_TRUE(v.is_object() && !v.as_object().empty()) << rows[i];
    // The tag has to be the first member, not merely present. The writer puts it first, and the
    // array form test relies on it, because there the tag must be element 0.
    EXPECT_EQ(v.as_object().front().key, "t") << rows[i];
    EXPECT_EQ(v.as_object().front().value.as_string(), wire::kClientMsgTags[i]) << rows[i];
  }
}

// Takes each row through parsing, shuffling, printing, parsing as page text, reading and writing.
// Member order in the input must not matter, and the writer has to restore declaration order:
// {"channel_id":5,"t":"typing"} must come out as {"t":"typing","channel_id":5}. Comparing bytes
// also catches a change in spacing, escapes or number format.
TEST(ClientMsgGolden, ReadInShuffledOrderAndWrittenBackByteForByte) {
  const auto rows = golden_rows();
  ASSERT_EQ(rows.size(), 69u);
  // The fixed seed starts the generator in the same state on every run. It is created once,
  // outside both loops, so later rows and rounds draw on from where the earlier ones stopped and
  // don't repeat one sequence.
  std::mt19937_64 rng(20261213);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    for (int round = 0; round < 3; ++round) {
      // Parsed again in each round because shuffle_members changes v in place; each shuffle thus
      // starts from the row's own order.
      json::Value v = wire_test::frame_value(rows[i]);
      wire_test::shuffle_members(v, rng);
      const std::string shuffled = json::to_text(v);
      auto m = wire::read_client_msg(page_value(shuffled));
      // *m is used below, so a failed read must stop here. The shuffled text is printed because it
      // shows the member order that failed, which the traced row doesn't.
      ASSERT_TRUE(m.ok()) << shuffled << ": " << m.error().message();
      // The variant's index must equal the row number. Together with the tag check below, this
      // keeps the order of the alternatives in ClientMsg from drifting away from the tag table and
      // the golden file.
      EXPECT_EQ(m->index(), i);
      EXPECT_EQ(wire::client_msg_tag(*m), wire::kClientMsgTags[i]);
      EXPECT_EQ(written(*m), rows[i]);
    }
  }
}

// Turns each row into its array form and expects the same message from it:
// {"t":"ack","channel_id":1,"message_id":2} becomes ["ack",1,2]. Elements carry no names, so this
// test catches two fields of the same type that the reader takes in the wrong order, which the
// object form can't reveal.
TEST(ClientMsgGolden, ArrayFormReadsLikeTheObjectForm) {
  // [tag, fields in declaration order]: the golden rows list the fields in
  // declaration order, so the array is the row's values in row order.
  for (const std::string& row : golden_rows()) {
    SCOPED_TRACE(row);
    json::Value v = wire_test::frame_value(row);
    json::Array elements;
    // Only the values are kept, in row order, and the keys are dropped. The values are moved out
    // of v, so v must not be used after this loop.
    for (auto& m : v.as_object()) elements.push_back(std::move(m.value));
    auto m = wire::read_client_msg(json::Value(std::move(elements)));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(written(*m), row);
  }
}

// Checks is_core_only in both directions. A listed kind must give true and an unlisted one false,
// so making a kind core-only without listing it here fails as well.
TEST(ClientMsgGolden, CoreOnlyKindsAreTheEightStarredOnes) {
  const std::set<std::string_view> starred{"pre_login", "login", "register", "auth",
                                           "bot_auth", "send_message", "edit_message", "signal"};
  for (const std::string& row : golden_rows()) {
    auto m = wire::read_client_msg(page_value(row));
    ASSERT_TRUE(m.ok()) << row;
    // The lookup uses the tag of the message that was read, not the text of the row. count gives 0
    // or 1 for a set, and comparing it with 1 turns it into the bool that is_core_only is held
    // against.
    EXPECT_EQ(wire::is_core_only(*m), starred.count(wire::client_msg_tag(*m)) == 1) << row;
  }
}

// Messages are built directly and only written, so these cases test the writer without the reader.
// They show which empty values are kept: an absent optional becomes null, 0 days stays 0 and
// differs from null, and the empty lists of SfuUnsubscribe, SetCommands and Report are written as
// []. SendMessage differs, because its empty attachments are left out altogether.
TEST(ClientMsgWrite, ExamplesBuiltInMemory) {
  const struct {
    wire::ClientMsg msg;
    // A view is enough here, since the expected texts are string literals and live as long as the
    // program.
    std::string_view text;
  } cases[] = {
      {client::FetchHistory{42, std::nullopt}, R"({"t":"fetch_history","channel_id":42,"before":null})"},
      {client::React{7, "ok", true}, R"({"t":"react","message_id":7,"emoji":"ok","add":true})"},
      {client::OpenDm{{3, 9}}, R"({"t":"open_dm","user_ids":[3,9]})"},
      {client::UpdateVoice{false, false, true, false},
       R"({"t":"update_voice","muted":false,"deafened":false,"video":true,"screen":false})"},
      {client::StaffBan{5, std::nullopt, "spam"}, R"({"t":"staff_ban","user_id":5,"days":null,"reason":"spam"})"},
      {client::StaffBan{7, 0u, ""}, R"({"t":"staff_ban","user_id":7,"days":0,"reason":""})"},
      {client::SetStatus{wire::StatusPref::invisible}, R"({"t":"set_status","status":"invisible"})"},
      {client::CreateChannel{12, "a", wire::ChannelKind::dm}, R"({"t":"create_channel","server_id":12,"name":"a","kind":"dm"})"},
      {client::Ping{}, R"({"t":"ping"})"},
      {client::LeaveVoice{}, R"({"t":"leave_voice"})"},
      {client::StaffOverview{}, R"({"t":"staff_overview"})"},
      {client::SfuUnsubscribe{{}}, R"({"t":"sfu_unsubscribe","mids":[]})"},
      {client::SetCommands{{}}, R"({"t":"set_commands","commands":[]})"},
      {client::SfuPublish{"v=0", {}}, R"({"t":"sfu_publish","sdp":"v=0","tracks":[]})"},
      {client::Report{wire::report_target::User{42}, "spam", "", {}},
       R"({"t":"report","target":{"kind":"user","user_id":42},"category":"spam","details":"","evidence":[]})"},
      {client::Report{wire::report_target::Server{7}, "other", "x", {}},
       R"({"t":"report","target":{"kind":"server","server_id":7},"category":"other","details":"x","evidence":[]})"},
      {client::SendMessage{31, wire::Envelope{1, -5, "e", "n", "c", {}, "s"}, {}},
       R"({"t":"send_message","channel_id":31,"envelope":{"v":1,"sender":-5,"eph_pk":"e","nonce":"n","ct":"c","keys":[],"sig":"s"}})"},
      {[] {
         // The lambda sets only kdf and leaves the other members at their defaults. The expected
         // row then shows that empty strings are written and not left out, and that the nested
         // key_backup appears even when it holds nothing but empty strings.
         client::Register r;
         r.kdf = {65536, 3, 1};
         return wire::ClientMsg(r);
       }(),
       R"({"t":"register","email":"","email_code":"","turnstile":"","username":"","display_name":"","auth_key":"","salt":"","kdf":{"m_cost":65536,"t_cost":3,"p_cost":1},"key_backup":{"nonce":"","ct":""},"sign_pk":"","dh_pk":"","key_sig":"","sig":""})"},
      // The escaping table: two-character escapes, \u00XX in lower case, 0x7F,
      // "/" and non-ASCII bytes unchanged.
      {client::JoinServer{"say \"hi\"\n\t\\\b\f\r\x01\x0b\x1f\x7f/\xc3\xa9"},
       "{\"t\":\"join_server\",\"code\":\"say \\\"hi\\\"\\n\\t\\\\\\b\\f\\r\\u0001\\u000b\\u001f\x7f/\xc3\xa9\"}"},
      {client::AcceptFriend{std::numeric_limits<std::int64_t>::min()},
       R"({"t":"accept_friend","user_id":-9223372036854775808})"},
  };
  for (const auto& c : cases) {
    // A new string per case, because the writer appends and the text of the case before would
    // otherwise stay in front.
    std::string out;
    ASSERT_TRUE(wire::write_client_msg(c.msg, out).ok());
    EXPECT_EQ(out, c.text);
    ASSERT_TRUE(wire::write_client_msg(c.msg, out).ok());  // appends; the same bytes again
    // The second call must add to the text that is already there and not clear it. For Ping the
    // result is {"t":"ping"}{"t":"ping"}, so a caller that reuses one string for separate messages
    // has to clear it in between.
    EXPECT_EQ(out, std::string(c.text) + std::string(c.text));
  }
}

// Tests the helper on a bare ObjectWriter, outside a message. The entry after it shows that the
// helper leaves the writer ready for the next member, with a comma in between, and that 1048576 is
// printed as a plain integer.
TEST(ClientMsgWrite, SizeField) {
  std::string out;
  json::ObjectWriter w(out);
  wire::write_size_field(w, 1048576);
  w.entry("name", std::string_view("a"));
  // The closing brace is part of the expected text, so the writer is closed before out is
  // compared.
  w.close();
  EXPECT_EQ(out, R"({"size":1048576,"name":"a"})");
}

// The texts also fix the order of the reader's checks. A bad value is reported before a missing
// field: {"t":"ack","message_id":1.5} complains about 1.5 although channel_id is absent too. Among
// several missing fields the one declared first is named, so a register without salt and sig
// reports salt.
TEST(ClientMsgRead, ErrorTexts) {
  // Lengths in the array form don't count the tag, so ["ack",1] has length 1. Too few elements
  // name the struct variant; too many give the plain "in sequence" text. Fields with a default are
  // passed over when the elements run out, and the number is the position of the first required
  // one: for ["register"], email, email_code and turnstile take their defaults and username at
  // position 3 gives "invalid length 3".
  const struct {
    // Integer fields take only integers within their range. A number written with a fraction or an
    // exponent counts as floating point even when it is whole, so 5.0 and 1e3 are refused, the
    // latter quoted as 1000.0. An integer out of range has the right type but an invalid value:
    // 9223372036854775808 is one above the i64 maximum, 4294967296 one above that of u32 and 256
    // one above that of u8.
    std::string_view input;
    // An owning string and not a view, because the rows with an unknown tag join a literal and
    // kAllTags at run time. A view of that temporary would dangle once the table is initialised.
    std::string expected;
  } cases[] = {
      // Frame.
      {"null", "invalid type: null, expected internally tagged enum ClientMsg"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientMsg"},
      {R"("ping")", R"(invalid type: string "ping", expected internally tagged enum ClientMsg)"},
      {"{}", "missing field `t`"},
      {"[]", "missing field `t`"},
      {R"({"t":37})", "invalid type: integer `37`, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      {R"({"t":"Ping"})", "unknown variant `Ping`, " + std::string(kAllTags)},
      {R"({"t":" ping"})", "unknown variant ` ping`, " + std::string(kAllTags)},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["ack",1])", "invalid length 1, expected struct variant ClientMsg::Ack with 2 elements"},
      {R"(["ack",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["typing",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["typing"])", "invalid length 0, expected struct variant ClientMsg::Typing with 1 element"},
      // The tag is judged before any field; of two bad fields the one whose key sorts first.
      {R"({"channel_id":"x","t":"nope"})", "unknown variant `nope`, " + std::string(kAllTags)},
      {R"({"t":"ack","message_id":"x","channel_id":"y"})", R"(invalid type: string "y", expected i64)"},
      {R"({"t":"ack","message_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"t":"typing","channel_id":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"t":"typing","channel_id":"5"})", R"(invalid type: string "5", expected i64)"},
      {R"({"t":"typing","channel_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"typing","channel_id":null})", "invalid type: null, expected i64"},
      // Account kinds.
      {R"({"t":"login","username":"a"})", "missing field `auth_key`"},
      {R"({"t":"register","turnstile":null,"username":"a"})", "invalid type: null, expected a string"},
      {R"({"t":"register","display_name":"a","auth_key":"a","salt":"a","kdf":[1,2,3],"key_backup":["n","c"],"sign_pk":"a","dh_pk":"a","key_sig":"a","sig":"a"})",
       "missing field `username`"},
      {R"({"t":"register","username":"a","display_name":"a","auth_key":"a","kdf":[1,2,3],"key_backup":["n","c"],"sign_pk":"a","dh_pk":"a","key_sig":"a"})",
       "missing field `salt`"},
      {R"(["register"])", "invalid length 3, expected struct variant ClientMsg::Register with 13 elements"},
      {R"(["register","","","","u","d"])",
       "invalid length 5, expected struct variant ClientMsg::Register with 13 elements"},
      {R"({"t":"register","kdf":null})", "invalid type: null, expected struct KdfParams"},
      {R"({"t":"register","kdf":"x"})", R"(invalid type: string "x", expected struct KdfParams)"},
      {R"({"t":"register","kdf":[1,2]})", "invalid length 2, expected struct KdfParams with 3 elements"},
      {R"({"t":"register","kdf":{"m_cost":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"register","key_backup":{"nonce":"n"}})", "missing field `ct`"},
      {R"(["signup_start","bob"])",
       "invalid length 1, expected struct variant ClientMsg::SignupStart with 3 elements"},
      {R"({"t":"email_confirm","email":"a","code":123456})", "invalid type: integer `123456`, expected a string"},
      {R"({"t":"bot_auth","token":"t","sign_pk":"s","dh_pk":"d","sig":"g"})", "missing field `key_sig`"},
      // Profile, relationship, server and channel kinds.
      {R"({"t":"update_profile","display_name":"A","custom_status":""})", "missing field `about`"},
      {R"({"t":"update_profile","display_name":"A","about":null,"custom_status":""})",
       "invalid type: null, expected a string"},
      {R"(["update_profile","A",null,null,"x"])",
       "invalid length 4, expected struct variant ClientMsg::UpdateProfile with 6 elements"},
      {R"(["update_server",1,"n"])",
       "invalid length 2, expected struct variant ClientMsg::UpdateServer with 3 elements"},
      {R"({"t":"set_status","status":"away"})",
       "unknown variant `away`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"({"t":"create_channel","server_id":1,"name":"a","kind":"stage"})",
       "unknown variant `stage`, expected one of `text`, `voice`, `dm`"},
      {R"({"t":"set_idle","idle":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"set_idle","idle":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"t":"open_dm","user_ids":{}})", "invalid type: map, expected a sequence"},
      {R"({"t":"open_dm","user_ids":[1,-2,"3"]})", R"(invalid type: string "3", expected i64)"},
      // Message, voice and relay kinds.
      {R"({"t":"send_message","channel_id":1,"envelope":{"v":1,"sender":1,"eph_pk":"","nonce":"","ct":"","keys":[],"sig":""},"attachments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"t":"send_message","channel_id":1,"envelope":{"v":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"edit_message","message_id":1,"envelope":{"v":1,"sender":1,"eph_pk":"","nonce":"","ct":"","keys":[{"recipient":1,"nonce":"n"}],"sig":""}})",
       "missing field `key`"},
      {R"({"t":"signal","to":1,"envelope":[1,2,"e","n","c",[]]})",
       "invalid length 6, expected struct Envelope with 7 elements"},
      {R"(["react",7,"x"])", "invalid length 2, expected struct variant ClientMsg::React with 3 elements"},
      {R"({"t":"update_voice","muted":false,"deafened":false,"video":false})", "missing field `screen`"},
      {R"({"t":"update_voice","muted":0,"deafened":false,"video":false,"screen":false})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"t":"sfu_publish","sdp":"v=0","tracks":[{"mid":"0"}]})", "missing field `name`"},
      {R"({"t":"sfu_publish","sdp":"v=0","tracks":[["0"]]})",
       "invalid length 1, expected struct SfuTrack with 2 elements"},
      {R"({"t":"sfu_publish","sdp":"v=0","tracks":"mic"})", R"(invalid type: string "mic", expected a sequence)"},
      {R"({"t":"sfu_unsubscribe","mids":[1]})", "invalid type: integer `1`, expected a string"},
      // Bot and boost kinds.
      {R"(["update_bot",1,"d",null,"a"])",
       "invalid length 4, expected struct variant ClientMsg::UpdateBot with 5 elements"},
      {R"({"t":"update_bot","bot_id":1,"display_name":"d","about":"a"})", "missing field `public`"},
      {R"({"t":"create_bot","username":"u"})", "missing field `display_name`"},
      {R"({"t":"set_commands","commands":[{"description":"x"}]})", "missing field `name`"},
      {R"({"t":"set_commands","commands":[{"name":"r","options":[{"name":"o","kind":"float"}]}]})",
       "unknown variant `float`, expected one of `string`, `integer`, `boolean`, `user`"},
      {R"({"t":"set_badges","user_id":1,"badges":["a",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"boost_server"})", "missing field `server_id`"},
      {R"({"t":"remove_boost","server_id":1})", "missing field `boost_id`"},
      {R"({"t":"reset_bot_keys"})", "missing field `bot_id`"},
      // Staff kinds.
      {R"({"t":"staff_set_plus","user_id":1})", "missing field `days`"},
      {R"({"t":"staff_set_plus","user_id":1,"days":null})", "invalid type: null, expected u32"},
      {R"({"t":"staff_ban","user_id":1,"days":-1,"reason":""})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"staff_ban","user_id":1,"days":4294967296,"reason":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"staff_ban","user_id":1,"days":1e3,"reason":""})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"t":"staff_ban","user_id":1,"days":2.5,"reason":""})", "invalid type: floating point `2.5`, expected u32"},
      {R"(["staff_ban",7])", "invalid length 1, expected struct variant ClientMsg::StaffBan with 3 elements"},
      {R"({"t":"staff_system_message","user_id":1})", "missing field `body`"},
      {R"({"t":"staff_server_flags","server_id":1,"verified":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      // Report kind and target.
      {R"({"t":"report","target":{"kind":"user","user_id":5}})", "missing field `category`"},
      {R"({"t":"report","target":{"kind":"user","user_id":5},"category":"spam","details":null})",
       "invalid type: null, expected a string"},
      {R"({"t":"report","target":{"kind":"user","user_id":5},"category":"spam","evidence":null})",
       "invalid type: null, expected a sequence"},
      {R"({"t":"report","target":{"kind":"user","user_id":5},"category":"spam","evidence":[{"key":"k"}]})",
       "missing field `message_id`"},
      {R"({"t":"report","target":{"kind":3,"user_id":5},"category":"spam"})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"t":"report","target":{"kind":-1,"user_id":5},"category":"spam"})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"t":"report","target":{"kind":"post"},"category":"spam"})",
       "unknown variant `post`, expected one of `message`, `user`, `server`"},
      {R"({"t":"report","target":{"user_id":5},"category":"spam"})", "missing field `kind`"},
      {R"({"t":"report","target":[],"category":"spam"})", "missing field `kind`"},
      {R"({"t":"report","target":"x","category":"spam"})",
       R"(invalid type: string "x", expected internally tagged enum ReportTarget)"},
      {R"({"t":"report","target":["message",1],"category":"spam"})",
       "invalid length 1, expected struct variant ReportTarget::Message with 2 elements"},
      {R"({"t":"report","target":["user",1,2],"category":"spam"})", "invalid length 2, expected 1 element in sequence"},
      {R"({"t":"report","target":["message",1,2,3],"category":"spam"})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"report","target":["server"],"category":"spam"})",
       "invalid length 0, expected struct variant ReportTarget::Server with 1 element"},
      {R"({"t":"report","target":{"kind":"message","channel_id":1},"category":"spam"})", "missing field `message_id`"},
      {R"({"t":"report","target":{"kind":"message"},"category":"spam"})", "missing field `channel_id`"},
      {R"({"t":"report","target":{"kind":"server","server_id":1.0},"category":"spam"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"(["report",["user",5]])", "invalid length 1, expected struct variant ClientMsg::Report with 4 elements"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the printed input tells which row
    // failed.
    EXPECT_EQ(read_then_write(c.input), c.expected) << c.input;
  }
}

// Covers input that is accepted but not written back as it came. Unknown members are dropped, such
// as auth_key in pre_login. A repeated key takes its last value, so channel_id 5 followed by 6
// gives 6. Missing optional fields come back as null, and missing fields with a default as that
// default, for example "" for turnstile or "string" for the kind of a command option.
TEST(ClientMsgRead, WhatReadingFillsInAndTheServerReceives) {
  // An optional field may be missing from an object, but not always from an array.
  // {"t":"update_server","server_id":1,"name":"n"} is read with icon null, while
  // ["update_server",1,"n"] is a length error in the table above. The last fields of fetch_history
  // and update_profile, before and banner, may be left off in both forms.
  const struct {
    // Enum values have more than one accepted input form. A status may be a string or a map with a
    // single key, as in {"idle":null}, and the kind of a report target may be a name or an index,
    // with 0 for message and 1 for user. The output has the name in either case.
    std::string_view input;
    std::string_view output;
  } cases[] = {
      {R"({"t":"ping","extra":1})", R"({"t":"ping"})"},
      {R"(["ping"])", R"({"t":"ping"})"},
      {R"({"t":"leave_voice","x":[1,{"y":null}]})", R"({"t":"leave_voice"})"},
      {R"({"t":"staff_overview","query":"x"})", R"({"t":"staff_overview"})"},
      {R"({"channel_id":5,"t":"typing"})", R"({"t":"typing","channel_id":5})"},
      {R"({"t":"typing","channel_id":5,"x":null})", R"({"t":"typing","channel_id":5})"},
      {R"({"t":"typing","channel_id":5,"channel_id":6})", R"({"t":"typing","channel_id":6})"},
      {R"(["ack",1,2])", R"({"t":"ack","channel_id":1,"message_id":2})"},
      {R"({"t":"pre_login","username":"a","auth_key":"k"})", R"({"t":"pre_login","username":"a"})"},
      {R"({"t":"register","username":"u","display_name":"d","auth_key":"a","salt":"s","kdf":[65536,3,1],"key_backup":{"ct":"c","nonce":"n"},"sign_pk":"p","dh_pk":"h","key_sig":"k","sig":"g"})",
       R"({"t":"register","email":"","email_code":"","turnstile":"","username":"u","display_name":"d","auth_key":"a","salt":"s","kdf":{"m_cost":65536,"t_cost":3,"p_cost":1},"key_backup":{"nonce":"n","ct":"c"},"sign_pk":"p","dh_pk":"h","key_sig":"k","sig":"g"})"},
      {R"(["signup_start","bob","b@x"])", R"({"t":"signup_start","username":"bob","email":"b@x","turnstile":""})"},
      {R"({"t":"update_profile","display_name":"A","about":"","custom_status":"","icon":"x"})",
       R"({"t":"update_profile","display_name":"A","avatar":null,"banner_color":null,"about":"","custom_status":"","banner":null})"},
      {R"(["update_profile","A",null,"#000000","x",""])",
       R"({"t":"update_profile","display_name":"A","avatar":null,"banner_color":"#000000","about":"x","custom_status":"","banner":null})"},
      {R"(["update_profile","A","av",null,"x","","bn"])",
       R"({"t":"update_profile","display_name":"A","avatar":"av","banner_color":null,"about":"x","custom_status":"","banner":"bn"})"},
      {R"({"t":"update_server","server_id":1,"name":"n"})", R"({"t":"update_server","server_id":1,"name":"n","icon":null})"},
      {R"({"t":"create_channel","server_id":1,"name":"a","kind":"dm"})",
       R"({"t":"create_channel","server_id":1,"name":"a","kind":"dm"})"},
      {R"({"t":"set_status","status":{"idle":null}})", R"({"t":"set_status","status":"idle"})"},
      {R"({"t":"open_dm","user_ids":[]})", R"({"t":"open_dm","user_ids":[]})"},
      {R"({"t":"open_dm","user_ids":[4,4]})", R"({"t":"open_dm","user_ids":[4,4]})"},
      {R"({"t":"fetch_history","channel_id":5})", R"({"t":"fetch_history","channel_id":5,"before":null})"},
      {R"({"t":"fetch_history","channel_id":5,"before":null})", R"({"t":"fetch_history","channel_id":5,"before":null})"},
      {R"(["fetch_history",5])", R"({"t":"fetch_history","channel_id":5,"before":null})"},
      {R"(["fetch_history",5,4])", R"({"t":"fetch_history","channel_id":5,"before":4})"},
      {R"({"t":"send_message","channel_id":1,"envelope":[1,2,"e","n","c",[[3,"n3","k3"]],"s"]})",
       R"({"t":"send_message","channel_id":1,"envelope":{"v":1,"sender":2,"eph_pk":"e","nonce":"n","ct":"c","keys":[{"recipient":3,"nonce":"n3","key":"k3"}],"sig":"s"}})"},
      {R"({"t":"send_message","channel_id":1,"envelope":[255,2,"e","n","c",[],"s"],"attachments":[]})",
       R"({"t":"send_message","channel_id":1,"envelope":{"v":255,"sender":2,"eph_pk":"e","nonce":"n","ct":"c","keys":[],"sig":"s"}})"},
      {R"({"t":"sfu_unsubscribe","mids":[]})", R"({"t":"sfu_unsubscribe","mids":[]})"},
      {R"({"t":"update_bot","bot_id":1,"display_name":"d","about":"","public":false})",
       R"({"t":"update_bot","bot_id":1,"display_name":"d","avatar":null,"about":"","public":false})"},
      {R"({"t":"set_commands","commands":[{"name":"ping"}]})",
       R"({"t":"set_commands","commands":[{"name":"ping","description":"","options":[]}]})"},
      {R"({"t":"set_commands","commands":[["roll","",[["sides"]]]]})",
       R"({"t":"set_commands","commands":[{"name":"roll","description":"","options":[{"name":"sides","description":"","kind":"string","required":false}]}]})"},
      {R"({"t":"set_badges","user_id":1,"badges":[]})", R"({"t":"set_badges","user_id":1,"badges":[]})"},
      {R"({"t":"staff_ban","user_id":7,"reason":""})", R"({"t":"staff_ban","user_id":7,"days":null,"reason":""})"},
      {R"({"t":"staff_ban","user_id":7,"days":0,"reason":""})", R"({"t":"staff_ban","user_id":7,"days":0,"reason":""})"},
      {R"({"t":"staff_server_flags","server_id":3})",
       R"({"t":"staff_server_flags","server_id":3,"verified":null,"partnered":null})"},
      {R"({"t":"staff_system_message","body":"b"})", R"({"t":"staff_system_message","user_id":null,"body":"b"})"},
      {R"({"t":"report","target":{"kind":"user","user_id":42},"category":"spam"})",
       R"({"t":"report","target":{"kind":"user","user_id":42},"category":"spam","details":"","evidence":[]})"},
      {R"(["report",["server",9],"spam"])",
       R"({"t":"report","target":{"kind":"server","server_id":9},"category":"spam","details":"","evidence":[]})"},
      {R"({"t":"report","target":{"channel_id":1,"message_id":2,"kind":"message"},"category":"c"})",
       R"({"t":"report","target":{"kind":"message","channel_id":1,"message_id":2},"category":"c","details":"","evidence":[]})"},
      {R"({"t":"report","target":{"kind":"user","user_id":5,"channel_id":1},"category":"c"})",
       R"({"t":"report","target":{"kind":"user","user_id":5},"category":"c","details":"","evidence":[]})"},
      {R"({"t":"report","target":{"kind":"user","user_id":5,"user_id":6},"category":"c"})",
       R"({"t":"report","target":{"kind":"user","user_id":6},"category":"c","details":"","evidence":[]})"},
      {R"({"t":"report","target":{"kind":1,"user_id":5},"category":"c"})",
       R"({"t":"report","target":{"kind":"user","user_id":5},"category":"c","details":"","evidence":[]})"},
      {R"({"t":"report","target":[0,1,2],"category":"c","evidence":[[9,"a2V5"]]})",
       R"({"t":"report","target":{"kind":"message","channel_id":1,"message_id":2},"category":"c","details":"","evidence":[{"message_id":9,"key":"a2V5"}]})"},
  };
  for (const auto& c : cases) {
    // A string_view can't be joined to a literal with +, so the output is copied into a string
    // first. An error text lacks the prefix and therefore fails the row.
    EXPECT_EQ(read_then_write(c.input), "ok:" + std::string(c.output)) << c.input;
  }
}

// Every kind, filled at random (edge integers, escapes, non-ASCII, empty and
// absent values), survives writing, parsing as the page would and reading;
// nlohmann's reader and writer serve as an oracle for the text itself.
template <std::size_t... I>
void round_trip_all_kinds(wire_test::Gen& gen, std::index_sequence<I...>) {
  // The index arrives as a std::integral_constant, so its value is part of the type and can select
  // K at compile time, which an ordinary integer parameter couldn't do. The fold expression below
  // the lambda calls it once for each index in I, from left to right.
  auto one = [&gen](auto index) {
    using K = std::variant_alternative_t<decltype(index)::value, wire::ClientMsg>;
    // in_place_type builds exactly the alternative K, with no choice by conversion. msg stays
    // const as the reference for the message that is read back.
    const wire::ClientMsg msg(std::in_place_type<K>, gen.make<K>());
    const std::string text = written(msg);
    // An independent writer, given the same document, prints the same bytes:
    // compact, members in order, the same escapes.
    EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
    auto back = wire::read_client_msg(page_value(text));
    // ASSERT returns from the lambda only, so the fold goes on with the next kind. The text is
    // printed because the values are random and can't be looked up in a table.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    // Messages and texts are both compared: this line shows that no field changed its value on the
    // way, the next that the message read back is written with the same bytes.
    EXPECT_TRUE(*back == msg) << text;
    EXPECT_EQ(written(*back), text);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

TEST(ClientMsgRoundTrip, EveryKindFilledAtRandom) {
  // One generator serves all the rounds, so each round draws new values, while the fixed seed
  // gives every run the same starting point.
  wire_test::Gen gen(69);
  for (int round = 0; round < 100; ++round) {
    // The index sequence is made from kClientMsgKindCount, so a new kind that is counted there is
    // included without a change here, provided that wire_test::Gen can make it.
    round_trip_all_kinds(gen, std::make_index_sequence<wire::kClientMsgKindCount>{});
    // A fatal failure inside the lambda doesn't end this function, so it has to be asked for. The
    // round in progress still goes through its remaining kinds, and the later rounds are skipped.
    // A failed EXPECT isn't fatal and lets the rounds go on.
    if (HasFatalFailure()) return;
  }
}
