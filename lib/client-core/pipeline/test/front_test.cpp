// Page forms of records, server messages, message views and core events.
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolvane/pipeline/front.hpp"
#include "tolvane/wire/server_msg.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

using test::parse;
using test::text_of;

// Reads one JSON frame per line from the data folder set at build time and skips blank lines. A
// file that cannot be opened gives an empty list, which the count check in the next test turns
// into a failure.
std::vector<std::string> kind_frames() {
  std::ifstream in(std::string(TOLVANE_PIPELINE_DATA) + "/server_kinds.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Every kind, fully populated (no member the page leaves out is empty), must
// come out as the same object with its keys sorted at every level. The
// expectation is nlohmann's sorted-map reading of the frame.
TEST(ServerMsgToJson, EveryKindFullyPopulated) {
  const auto frames = kind_frames();
  // Line i of the data file must hold the kind at index i of the message variant. A new kind
  // therefore needs its own line at the matching place, not just anywhere in the file.
  ASSERT_EQ(frames.size(), wire::kServerMsgKindCount);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    auto msg = wire::parse_server_msg(frames[i]);
    ASSERT_TRUE(msg) << msg.error().text();
    ASSERT_EQ(msg->index(), i);
    const std::string expected = nlohmann::json::parse(frames[i]).dump();
    EXPECT_EQ(text_of(server_msg_to_json(*msg)), expected);
    // The conversion is run on an lvalue and on a moved-from copy, and both must give the same
    // text. The copy keeps `msg` itself intact.
    wire::ServerMsg copy = *msg;
    EXPECT_EQ(text_of(server_msg_to_json(std::move(copy))), expected);
  }
}

// Whatever a server sends, the page is given every text and list within a
// bound: each kind, with every text made 20,000 characters long and every
// list of the kind itself 1,100 elements long, reaches the page with no text
// over the largest text bound (8,000) but for the pictures and session
// descriptions, which go whole or not at all, and no list over the default
// of 1,000 but for those listed further: a server's members (5,000) and
// channels (2,000), and one's own conversations, relationships and unread
// counts (10,000, 10,000, 12,000).
TEST(ServerMsgToJson, EveryKindIsHeldToBoundsOnThePage) {
  const std::string long_text(20'000, 'x');
  // every text that still reads when it is long (not an enumeration's name)
  std::function<void(const nlohmann::json&, const nlohmann::json::json_pointer&,
                     std::vector<nlohmann::json::json_pointer>&)>
      texts = [&](const nlohmann::json& j, const nlohmann::json::json_pointer& at,
                  std::vector<nlohmann::json::json_pointer>& out) {
        // The key "t" is left alone because changing the kind would make the frame read as another
        // message or not at all. The test for an empty pointer comes first, since the root has no
        // last part for back() to return.
        if (j.is_string() && !at.empty() && at.back() != "t") out.push_back(at);
        if (j.is_object())
          for (auto& [k, v] : j.items()) texts(v, at / k, out);
        if (j.is_array())
          for (std::size_t i = 0; i < j.size(); ++i) texts(j[i], at / i, out);
      };
  // (texts and lists are made long apart: both at once would be gigabytes)
  auto long_texts = [&](const nlohmann::json& j) {
    // Collects the place of each text first, then tries them one by one, so the walk never runs
    // over a document that is being changed.
    std::vector<nlohmann::json::json_pointer> all;
    texts(j, nlohmann::json::json_pointer(), all);
    nlohmann::json out = j;
    for (const auto& at : all) {
      // Each text is made long on a fresh copy of the frame, so one refusal says something about
      // that text alone. Only those the parser still takes go into `out`; names from an
      // enumeration fall away here.
      nlohmann::json probe = j;
      probe[at] = long_text;
      if (wire::parse_server_msg(probe.dump())) out[at] = long_text;
    }
    return out;
  };
  auto long_lists = [](nlohmann::json out) {
    // Only lists directly in the message grow, not those nested in its elements. An empty list is
    // passed over, because there is no last element to repeat.
    for (auto& [k, v] : out.items())
      if (v.is_array() && !v.empty())
        while (v.size() < 1100) v.push_back(v.back());
    return out;
  };
  // Texts under these keys are exempt from the length check wherever they are nested, as the check
  // goes by the nearest key alone.
  const std::set<std::string> whole = {"avatar", "banner", "icon", "thumb", "image", "data", "sdp"};
  const std::map<std::string, std::size_t> listed_further = {
      {"members", 5000}, {"channels", 2000}, {"dms", 10'000}, {"relationships", 10'000}, {"unread", 12'000}};
  std::function<void(const json::Value&, const std::string&)> check = [&](const json::Value& v,
                                                                          const std::string& key) {
    // Length is measured in code points, so a text of 8,000 multi-byte characters would still be
    // within the bound.
    if (v.is_string() && !whole.contains(key)) {
      EXPECT_LE(json::count_code_points(v.as_string()), 8000u) << "text of " << key;
    }
    if (v.is_array()) {
      const auto further = listed_further.find(key);
      EXPECT_LE(v.as_array().size(), further == listed_further.end() ? 1000u : further->second) << "list " << key;
      // Elements are checked under their list's own key, so a text inside a list is judged, and
      // reported, by the name of that list.
      for (const auto& e : v.as_array()) check(e, key);
    }
    if (v.is_object())
      for (const auto& m : v.as_object()) check(m.value, m.key);
  };
  for (const auto& frame : kind_frames()) {
    const auto j = nlohmann::json::parse(frame);
    SCOPED_TRACE(j["t"].get<std::string>());
    // Both variants of the frame are built before the loop body runs, and each must still parse; a
    // variant the parser refused would leave the page bounds untested.
    for (const auto& sent : {long_texts(j), long_lists(j)}) {
      auto msg = wire::parse_server_msg(sent.dump());
      ASSERT_TRUE(msg) << msg.error().text();
      // The message is moved in, as it is not needed again. The root has no key, so it starts with
      // an empty one.
      check(server_msg_to_json(std::move(*msg)), "");
    }
  }
}

// A server frame as it arrives and the exact text the page is to get for it, compared character by
// character.
struct KindCase {
  const char* frame;
  const char* page;
};

TEST(ServerMsgToJson, HandWrittenForms) {
  // An error without a code gets code 0, null members stay as null, and an ICE server without a
  // username gets no such key. The message_deleted case carries the smallest and largest int64,
  // which must keep their digits.
  const KindCase cases[] = {
      {R"({"t":"pong"})", R"({"t":"pong"})"},
      {R"({"t":"appeal_filed"})", R"({"t":"appeal_filed"})"},
      {R"({"t":"sfu_renegotiated"})", R"({"t":"sfu_renegotiated"})"},
      {R"({"t":"typing","user_id":2,"channel_id":-1})", R"({"channel_id":-1,"t":"typing","user_id":2})"},
      {R"({"t":"reaction_update","user_id":3,"message_id":2,"emoji":"x","channel_id":1,"add":true})",
       R"({"add":true,"channel_id":1,"emoji":"x","message_id":2,"t":"reaction_update","user_id":3})"},
      {R"({"t":"error","message":""})", R"({"code":0,"message":"","t":"error"})"},
      {R"({"t":"server_updated","server_id":1,"name":"n","icon":null,"boosts":0,"verified":false,"partnered":false})",
       R"({"boosts":0,"icon":null,"name":"n","partnered":false,"server_id":1,"t":"server_updated","verified":false})"},
      {R"({"t":"voice_state","server_id":null,"state":{"channel_id":4,"participants":[]}})",
       R"({"server_id":null,"state":{"channel_id":4,"participants":[]},"t":"voice_state"})"},
      {R"({"t":"sfu_offer","sdp":null,"tracks":[]})", R"({"sdp":null,"t":"sfu_offer","tracks":[]})"},
      {R"({"t":"staff_system_sent","message":{"id":1,"ts":2,"body":"","everyone":false,"kind":"k"},"user_id":null})",
       R"({"message":{"body":"","everyone":false,"id":1,"kind":"k","ts":2},"t":"staff_system_sent","user_id":null})"},
      {R"({"t":"message_deleted","channel_id":-9223372036854775808,"message_id":9223372036854775807})",
       R"({"channel_id":-9223372036854775808,"message_id":9223372036854775807,"t":"message_deleted"})"},
      {R"({"t":"voice_joined","channel_id":1,"peers":[],"sfu":false,"ice_servers":[{"urls":["stun:x"]}]})",
       R"({"channel_id":1,"ice_servers":[{"urls":["stun:x"]}],"peers":[],"sfu":false,"t":"voice_joined"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto msg = wire::parse_server_msg(c.frame);
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(text_of(server_msg_to_json(*msg)), c.page);
  }
}

// Keys are returned in the order they are stored, not sorted here, so comparing the result also
// checks the order. The value must be an object.
std::vector<std::string> top_keys(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  return keys;
}

TEST(ServerMsgToJson, AbsentOptionalsAreNullAndEmptyListsArrays) {
  // Shared by the auth_ok and relationship_update frames. It leaves out banner, badges and
  // commands, which the page form of a user omits when they are absent or empty.
  const std::string me =
      R"({"id":1,"username":"a","display_name":"A","avatar":null,"banner_color":null,"about":"","custom_status":"",)"
      R"("created":0,"sign_pk":"","dh_pk":"","key_sig":"","premium":false,"bot":false})";
  // Boosts, bots, email, http_token, limits, plus_until and system are not in this frame, yet each
  // must appear as a key on the page. Together with the eight sent, that makes the fifteen names
  // expected below.
  auto auth = wire::parse_server_msg(R"({"t":"auth_ok","me":)" + me +
                                     R"(,"status_pref":"online","servers":[],"dms":[],"relationships":[],)"
                                     R"("unread":[],"ice_servers":[]})");
  ASSERT_TRUE(auth) << auth.error().text();
  const json::Value page = server_msg_to_json(*auth);
  EXPECT_EQ(top_keys(page),
            (std::vector<std::string>{"boosts", "bots", "dms", "email", "http_token", "ice_servers", "limits", "me",
                                      "plus_until", "relationships", "servers", "status_pref", "system", "t",
                                      "unread"}));
  EXPECT_EQ(text_of(*page.find("servers")), "[]");
  EXPECT_TRUE(page.find("email")->is_null());
  EXPECT_EQ(text_of(*page.find("me")),
            R"({"about":"","avatar":null,"banner_color":null,"bot":false,"created":0,"custom_status":"",)"
            R"("dh_pk":"","display_name":"A","id":1,"key_sig":"","premium":false,"sign_pk":"","username":"a"})");

  // The relationship's kind is sent as null and must still be found on the page: find() is
  // dereferenced straight away, so the key has to exist.
  auto rel = wire::parse_server_msg(R"({"t":"relationship_update","user":)" + me + R"(,"kind":null,"status":"idle"})");
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_TRUE(server_msg_to_json(*rel).find("kind")->is_null());

  const std::string report =
      R"({"id":1,"created":2,"status":"open","category":"c","details":"","kind":"user","reporter_id":null,)"
      R"("reporter":"","user_id":null,"user":"u","server_id":null,"server":"","channel_id":null,"channel":"",)"
      R"("message_id":null,"evidence":[],"handled_by":"","handled_at":0,"note":"","related":0})";
  auto staff = wire::parse_server_msg(R"({"t":"staff_report","report":)" + report +
                                      R"(,"user":null,"server":null,"history":[]})");
  ASSERT_TRUE(staff) << staff.error().text();
  // Nulls are kept at both levels: the ids inside the report, and the user and server beside it.
  // Empty lists and texts stay as well.
  EXPECT_EQ(text_of(server_msg_to_json(*staff)),
            R"({"history":[],"report":{"category":"c","channel":"","channel_id":null,"created":2,"details":"",)"
            R"("evidence":[],"handled_at":0,"handled_by":"","id":1,"kind":"user","message_id":null,"note":"",)"
            R"("related":0,"reporter":"","reporter_id":null,"server":"","server_id":null,"status":"open",)"
            R"("user":"u","user_id":null},"server":null,"t":"staff_report","user":null})");
}

// Goes the whole way for one record type: parse the text, read it as R, and convert it to its page
// form. A failed read throws with the reader's message, because gtest's ASSERT macros cannot be
// used in a function that returns a value.
template <class R>
std::string page_of(std::string_view wire_text) {
  auto rec = json::read<R>(parse(wire_text));
  if (!rec) throw std::runtime_error(rec.error().text());
  return text_of(record_to_json(*rec));
}

TEST(RecordToJson, OmissionsNullsAndOrder) {
  // The members without their braces, so that each case can append its own and close the object.
  const std::string base =
      R"("id":-3,"username":"b","display_name":"","avatar":null,"banner_color":null,"about":"","custom_status":"",)"
      R"("created":-1,"sign_pk":"s","dh_pk":"d","key_sig":"k","premium":true,"bot":true)";
  // A null banner and empty commands and badges disappear, while a null avatar and banner_color
  // remain. The two kinds of absence are handled per member, not by one general rule.
  EXPECT_EQ(page_of<wire::UserInfo>("{" + base + R"(,"banner":null,"commands":[],"badges":[]})"),
            R"({"about":"","avatar":null,"banner_color":null,"bot":true,"created":-1,"custom_status":"",)"
            R"("dh_pk":"d","display_name":"","id":-3,"key_sig":"k","premium":true,"sign_pk":"s","username":"b"})");
  // Once filled, badges and commands take their sorted places. The empty options list inside a
  // command is kept, although an empty commands list on the user is not.
  EXPECT_EQ(page_of<wire::UserInfo>("{" + base + R"(,"badges":["x"],"commands":[{"name":"n","description":"",)"
                                    R"("options":[]}]})"),
            R"({"about":"","avatar":null,"badges":["x"],"banner_color":null,"bot":true,)"
            R"("commands":[{"description":"","name":"n","options":[]}],"created":-1,"custom_status":"",)"
            R"("dh_pk":"d","display_name":"","id":-3,"key_sig":"k","premium":true,"sign_pk":"s","username":"b"})");

  EXPECT_EQ(page_of<wire::IceServer>(R"({"urls":["a"]})"), R"({"urls":["a"]})");
  EXPECT_EQ(page_of<wire::IceServer>(R"({"urls":[],"username":"u"})"), R"({"urls":[],"username":"u"})");
  EXPECT_EQ(page_of<wire::ChannelInfo>(R"({"id":1,"server_id":null,"name":"x","kind":"dm","position":-2})"),
            R"({"id":1,"kind":"dm","name":"x","position":-2,"server_id":null})");
  EXPECT_EQ(page_of<wire::Boost>(R"({"id":1,"server_id":null})"), R"({"id":1,"server_id":null})");
  EXPECT_EQ(page_of<wire::Envelope>(R"({"v":1,"sender":2,"eph_pk":"e","nonce":"n","ct":"c","keys":[],"sig":"s"})"),
            R"({"ct":"c","eph_pk":"e","keys":[],"nonce":"n","sender":2,"sig":"s","v":1})");
  // The size is the largest unsigned 64-bit value and must come out digit for digit. No thumb was
  // sent, so no key appears; the next case shows it when there is one.
  EXPECT_EQ(page_of<wire::ReportedFile>(R"({"name":"n","mime":"m","size":18446744073709551615})"),
            R"({"mime":"m","name":"n","size":18446744073709551615})");
  EXPECT_EQ(page_of<wire::ReportedFile>(R"({"name":"n","mime":"m","size":1,"thumb":"t"})"),
            R"({"mime":"m","name":"n","size":1,"thumb":"t"})");
  EXPECT_EQ(page_of<wire::ReportedMessage>(R"({"id":1,"sender_id":2,"sender":"s","created":3,"edited":null,)"
                                           R"("text":"","files":[],"verified":false,"reported":true})"),
            R"({"created":3,"edited":null,"files":[],"id":1,"reported":true,"sender":"s","sender_id":2,)"
            R"("text":"","verified":false})");
  EXPECT_EQ(page_of<wire::AuditEntry>(R"({"id":1,"ts":2,"actor":"a","action":"b","target":"c","detail":"d"})"),
            R"({"action":"b","actor":"a","detail":"d","id":1,"target":"c","ts":2})");
  // A default-built record still yields its full set of 16 members, so values that are zero or
  // empty are not dropped here.
  const json::Value stats = record_to_json(wire::StaffStats{});
  EXPECT_EQ(stats.as_object().size(), 16u);
  EXPECT_TRUE(stats.find("version")->is_string());
}

// Fills each part of an opened message that the expected text shows, leaving only `error` and
// `cut` at their defaults. Two tests share it, so a change here alters the long expected text in
// the first of them.
MessageView full_view() {
  MessageView v;
  v.id = 7;
  v.channel_id = -2;
  v.sender_id = 5;
  v.created = 100;
  v.edited = 101;
  v.reactions = {wire::Reaction{"👍", {5, 6}}};
  v.ok = true;
  v.text = "hi";
  wire::FileRef f;
  f.id = 3;
  f.name = "a.txt";
  f.mime = "text/plain";
  f.size = 4;
  // Set to 0 on purpose: a width that is present is shown even when it is zero.
  f.width = 0;
  v.files = {f};
  v.reply = wire::ReplyRef{1, 2};
  wire::Embed e;
  e.url = "https://x";
  e.title = "T";
  e.fields = {wire::EmbedField{"n", "v", true}};
  v.embeds = {e};
  wire::CommandCall c;
  c.bot = 9;
  c.name = "roll";
  c.args.value = parse(R"({"z":1.5,"a":-1})");
  json::normalise(c.args.value);
  v.command = c;
  return v;
}

// An opened and a failed message carry the same thirteen keys, so the page need not test for
// missing ones. On failure the lists are empty, the command and reply are null, and only `error`
// says why.
TEST(MessageViewToJson, ThirteenMembersOpenedAndNot) {
  EXPECT_EQ(text_of(message_view_to_json(full_view())),
            R"({"channel_id":-2,"command":{"args":{"a":-1,"z":1.5},"bot":9,"name":"roll"},"created":100,)"
            R"("edited":101,"embeds":[{"fields":[{"inline":true,"name":"n","value":"v"}],"title":"T",)"
            R"("url":"https://x"}],"error":null,"files":[{"chunks":0,"id":3,"mime":"text/plain","name":"a.txt",)"
            R"("size":4,"width":0}],"id":7,"ok":true,"reactions":[{"emoji":"👍","users":[5,6]}],)"
            R"("reply":{"author":2,"id":1},"sender_id":5,"text":"hi"})");
  MessageView failed;
  failed.id = 1;
  failed.channel_id = 2;
  failed.sender_id = 3;
  failed.created = 4;
  failed.error = "unknown sender";
  EXPECT_EQ(text_of(message_view_to_json(failed)),
            R"({"channel_id":2,"command":null,"created":4,"edited":null,"embeds":[],"error":"unknown sender",)"
            R"("files":[],"id":1,"ok":false,"reactions":[],"reply":null,"sender_id":3,"text":""})");
  // a body that was cut says so, in its place by name; nothing else changes
  MessageView cut = full_view();
  cut.cut = true;
  std::string expected = text_of(message_view_to_json(full_view()));
  // Takes the uncut view's text and puts the new member before "edited", since "cut" sorts between
  // "created" and "edited". If that key were not found, insert would throw rather than give a
  // wrong expectation.
  expected.insert(expected.find(R"("edited")"), R"("cut":true,)");
  EXPECT_EQ(text_of(message_view_to_json(cut)), expected);
}

TEST(EventToJson, EveryCoreKind) {
  EXPECT_EQ(text_of(event_to_json(event::SecurityAlert{-4, "Bob", TrustState::changed})),
            R"({"t":"security_alert","trust":"changed","user_id":-4,"username":"Bob"})");
  // 7 is cast in to stand for a value outside the enumeration's names; it must come out as the
  // word "invalid" instead of failing or showing a number.
  EXPECT_EQ(text_of(event_to_json(event::SecurityAlert{1, "x", static_cast<TrustState>(7)})),
            R"({"t":"security_alert","trust":"invalid","user_id":1,"username":"x"})");
  EXPECT_EQ(text_of(event_to_json(event::History{5, {}, {}, false})),
            R"({"channel_id":5,"has_more":false,"messages":[],"t":"history","users":[]})");
  EXPECT_EQ(text_of(event_to_json(event::Signal{3, json::Value()})), R"({"data":null,"from":3,"t":"signal"})");
  // Keys are sorted at each level, also in an object that sits inside an array, while null data
  // above is kept as null.
  EXPECT_EQ(text_of(event_to_json(event::Signal{3, parse(R"({"z":{"y":1,"b":2},"a":[{"d":0,"c":1}]})")})),
            R"({"data":{"a":[{"c":1,"d":0}],"z":{"b":2,"y":1}},"from":3,"t":"signal"})");
  EXPECT_EQ(text_of(event_to_json(event::Disconnected{"Connection lost"})),
            R"({"reason":"Connection lost","t":"disconnected"})");
  MessageView v;
  v.error = "x";
  // The view's own text is reused as the expected inner part, so these two checks cover only the
  // wrapping: both events differ in nothing but their "t".
  const std::string view = text_of(message_view_to_json(v));
  EXPECT_EQ(text_of(event_to_json(event::Message{v})), R"({"message":)" + view + R"(,"t":"message"})");
  EXPECT_EQ(text_of(event_to_json(event::MessageUpdated{v})), R"({"message":)" + view + R"(,"t":"message_updated"})");
  auto pong = wire::parse_server_msg(R"({"t":"pong"})");
  ASSERT_TRUE(pong);
  // A passed-through server message goes out in its own page form with no wrapper around it, so
  // its "t" is the server's kind.
  EXPECT_EQ(text_of(event_to_json(CoreEvent(event::Passthrough{*pong}))), R"({"t":"pong"})");
}

}  // namespace
}  // namespace tolvane::pipeline
