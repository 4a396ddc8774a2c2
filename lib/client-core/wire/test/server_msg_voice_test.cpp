// Voice, signalling, media relay, boost and bot kinds.
#include <string>
#include <vector>

#include "server_msg_test_util.hpp"

namespace {

using namespace servermsg_test;
namespace server = wire::server;

// One row per kind, with the same message in both forms, built by joining adjacent string
// literals. Row order matters: DecodedValues picks rows by index, so a row inserted in the middle
// shifts the frames it reads. In the array form the fields follow the tag in declared order. A
// nested record may take either form there, so voice_state nests arrays while voice_joined carries
// an ICE object. The boosts row also pairs an explicit null with a left-out trailing element:
// `{"id":32,"server_id":null}` and `[32]` must decode equal.
const std::vector<KindFrames> kVoiceKinds = {
    {"voice_state", R"({"t":"voice_state","server_id":5,"state":)" SM_VOICE_STATE "}",
     R"(["voice_state",5,[12,[[7,true]]]])"},
    {"voice_joined", R"({"t":"voice_joined","channel_id":12,"peers":[7,8],"sfu":true,"ice_servers":[)" SM_ICE "]}",
     R"(["voice_joined",12,[7,8],true,[)" SM_ICE "]]"},
    {"voice_left", R"({"t":"voice_left","channel_id":12})", R"(["voice_left",12])"},
    {"signal", R"({"t":"signal","from":8,"envelope":)" SM_ENVELOPE "}", R"(["signal",8,)" SM_ENVELOPE "]"},
    {"sfu_answer", R"({"t":"sfu_answer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"})",
     R"(["sfu_answer","v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"])"},
    {"sfu_offer", R"({"t":"sfu_offer","sdp":"v=0","tracks":[)" SM_TRACK "]}", R"(["sfu_offer","v=0",[["0",8,"mic"]]])"},
    {"sfu_renegotiated", R"({"t":"sfu_renegotiated"})", R"(["sfu_renegotiated"])"},
    {"sfu_failed", R"({"t":"sfu_failed","op":"publish","message":"no room"})", R"(["sfu_failed","publish","no room"])"},
    {"boosts_updated", R"({"t":"boosts_updated","boosts":[)" SM_BOOST R"(,{"id":32,"server_id":null}]})",
     R"(["boosts_updated",[[31,5],[32]]])"},
    {"bot_created", R"({"t":"bot_created","bot":)" SM_BOT R"(,"token":"bot.tok-1"})", R"(["bot_created",)" SM_BOT R"(,"bot.tok-1"])"},
    {"bot_token", R"({"t":"bot_token","bot_id":8,"token":"bot.tok-2"})", R"(["bot_token",8,"bot.tok-2"])"},
    {"bot_updated", R"({"t":"bot_updated","bot":)" SM_BOT "}", R"(["bot_updated",[)" SM_USER2 R"(,true,false]])"},
    {"bot_deleted", R"({"t":"bot_deleted","bot_id":8})", R"(["bot_deleted",8])"},
};

TEST(ServerMsgVoice, EveryKindInBothForms) {
  // Pins the table size, so adding or dropping a row must be matched here.
  ASSERT_EQ(kVoiceKinds.size(), 13u);
  // The ASSERTs inside expect_both_forms return from that helper call, not from this test, so one
  // failing kind does not keep the later rows from running.
  for (const KindFrames& k : kVoiceKinds) expect_both_forms(k);
}

// Checks concrete values, which the comparison of the two forms cannot do: it would also pass if
// both forms were decoded wrongly in the same way. The rows are taken partly in object and partly
// in array form.
TEST(ServerMsgVoice, DecodedValues) {
  const auto vs = decode_as<server::VoiceState>(kVoiceKinds[0].array);
  EXPECT_EQ(vs.server_id, std::optional<std::int64_t>(5));
  EXPECT_EQ(vs.state.channel_id, 12);
  // Must stop the test on a mismatch, because the next line indexes the vector. A failed decode_as
  // does not end the test; it records the failure and returns a default value.
  ASSERT_EQ(vs.state.participants.size(), 1u);
  EXPECT_TRUE(vs.state.participants[0].muted);
  const auto vj = decode_as<server::VoiceJoined>(kVoiceKinds[1].object);
  EXPECT_EQ(vj.channel_id, 12);
  EXPECT_EQ(vj.peers, (std::vector<std::int64_t>{7, 8}));
  EXPECT_TRUE(vj.sfu);
  ASSERT_EQ(vj.ice_servers.size(), 1u);
  EXPECT_EQ(vj.ice_servers[0].credential, std::optional<std::string>("c"));
  EXPECT_EQ(decode_as<server::VoiceLeft>(kVoiceKinds[2].array).channel_id, 12);
  const auto sig = decode_as<server::Signal>(kVoiceKinds[3].object);
  // The outer `from` is 8 while the envelope's own sender is 7, so mixing up the two fields would
  // show.
  EXPECT_EQ(sig.from, 8);
  EXPECT_EQ(sig.envelope.sender, 7);
  EXPECT_EQ(sig.envelope.ct, "cipher");
  // The frame is a raw string, so its `\r\n` are JSON escapes; here they are real CR and LF
  // characters, which proves the decoder unescaped them.
  EXPECT_EQ(decode_as<server::SfuAnswer>(kVoiceKinds[4].object).sdp, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n");
  const auto offer = decode_as<server::SfuOffer>(kVoiceKinds[5].array);
  EXPECT_EQ(offer.sdp, std::optional<std::string>("v=0"));
  EXPECT_EQ(offer.tracks, (std::vector<wire::SfuRemoteTrack>{{"0", 8, "mic"}}));
  EXPECT_EQ(decode_as<server::SfuFailed>(kVoiceKinds[7].array), (server::SfuFailed{"publish", "no room"}));
  EXPECT_EQ(decode_as<server::BoostsUpdated>(kVoiceKinds[8].object).boosts,
            (std::vector<wire::Boost>{{31, 5}, {32, std::nullopt}}));
  const auto created = decode_as<server::BotCreated>(kVoiceKinds[9].array);
  EXPECT_EQ(created.bot.user.username, "bo");
  EXPECT_EQ(created.token, "bot.tok-1");
  EXPECT_EQ(decode_as<server::BotToken>(kVoiceKinds[10].array), (server::BotToken{8, "bot.tok-2"}));
  EXPECT_EQ(decode_as<server::BotDeleted>(kVoiceKinds[12].object).bot_id, 8);
}

// Covers which fields may be absent, and what they become, in each form. Comparing whole records
// also shows that the remaining fields are untouched.
TEST(ServerMsgVoice, OptionalAndDefaultedFields) {
  const std::string state = SM_VOICE_STATE;
  EXPECT_EQ(decode_as<server::VoiceState>(R"({"t":"voice_state","state":)" + state + "}").server_id, std::nullopt);
  EXPECT_EQ(decode_as<server::VoiceState>(R"({"t":"voice_state","server_id":null,"state":)" + state + "}").server_id,
            std::nullopt);
  // `state` follows the optional server_id, so in the array form a null has to hold its place;
  // without it the state would stand in the first position.
  EXPECT_EQ(decode_as<server::VoiceState>(R"(["voice_state",null,)" + state + "]").server_id, std::nullopt);
  const auto joined = decode_as<server::VoiceJoined>(R"({"t":"voice_joined","channel_id":9,"peers":[]})");
  EXPECT_EQ(joined, (server::VoiceJoined{9, {}, false, {}}));
  // Trailing defaulted fields may be cut off the array: two elements leave sfu false and
  // ice_servers empty, and a third sets sfu alone.
  EXPECT_EQ(decode_as<server::VoiceJoined>(R"(["voice_joined",9,[1,2]])"), (server::VoiceJoined{9, {1, 2}, false, {}}));
  EXPECT_EQ(decode_as<server::VoiceJoined>(R"(["voice_joined",9,[1,2],true])"), (server::VoiceJoined{9, {1, 2}, true, {}}));
  EXPECT_EQ(decode_as<server::SfuOffer>(R"({"t":"sfu_offer","tracks":[]})"), (server::SfuOffer{std::nullopt, {}}));
  EXPECT_EQ(decode_as<server::SfuOffer>(R"(["sfu_offer",null,[]])"), (server::SfuOffer{std::nullopt, {}}));
  EXPECT_TRUE(decode_as<server::BoostsUpdated>(R"({"t":"boosts_updated","boosts":[]})").boosts.empty());
  // A signal whose sender differs from its envelope's still decodes; the pipeline judges it.
  EXPECT_EQ(decode_as<server::Signal>(R"({"t":"signal","from":99,"envelope":)" SM_ENVELOPE "}").from, 99);
  // Tokens and SDP texts are opaque and kept exactly.
  EXPECT_EQ(decode_as<server::BotToken>(R"({"t":"bot_token","bot_id":4,"token":" a b "})").token, " a b ");
}

// Each row's full error text must match, and a failing row does not stop the rest. When several
// fields are missing, the first declared one is named: sfu_failed without `op` and `message`
// reports `op`.
TEST(ServerMsgVoice, Errors) {
  // In "expected struct variant" errors the length is the position, counted from 0 after the tag,
  // of the first element that could not be filled. `["voice_state"]` gives 1, since server_id
  // falls back to its default and `state` is what is missing, whereas `["sfu_offer"]` gives 0
  // because sdp needs at least a null there. With surplus elements it is the count received, 3 for
  // voice_state. A defaulted field may be absent but not null, as sfu and ice_servers show. A
  // known key counts as repeated even if its first value was null; unknown keys may repeat.
  expect_cases({
      {R"({"t":"voice_state","server_id":null,"server_id":5,"state":)" SM_VOICE_STATE "}", "duplicate field `server_id`"},
      {R"({"t":"voice_state","server_id":5})", "missing field `state`"},
      {R"(["voice_state"])", "invalid length 1, expected struct variant ServerMsg::VoiceState with 2 elements"},
      {R"(["voice_state",5])", "invalid length 1, expected struct variant ServerMsg::VoiceState with 2 elements"},
      {R"(["voice_state",5,)" SM_VOICE_STATE ",1]", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"voice_state","state":{"channel_id":1}})", "missing field `participants`"},
      {R"({"t":"voice_joined","channel_id":9,"peers":[],"sfu":null})", "invalid type: null, expected a boolean"},
      {R"({"t":"voice_joined","channel_id":9,"peers":[],"sfu":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"voice_joined","channel_id":9,"peers":[],"ice_servers":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"voice_joined","sfu":true})", "missing field `channel_id`"},
      {R"(["voice_joined",9])", "invalid length 1, expected struct variant ServerMsg::VoiceJoined with 4 elements"},
      {R"({"t":"voice_joined","channel_id":9,"peers":[1,2.5]})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"t":"voice_joined","channel_id":9,"peers":[1,"2"]})", "invalid type: string \"2\", expected i64"},
      {R"({"t":"voice_joined","channel_id":9,"peers":[],"ice_servers":[{"username":"u"}]})", "missing field `urls`"},
      {R"({"t":"sfu_offer","sdp":"v=0"})", "missing field `tracks`"},
      {R"(["sfu_offer"])", "invalid length 0, expected struct variant ServerMsg::SfuOffer with 2 elements"},
      {R"(["sfu_offer",null])", "invalid length 1, expected struct variant ServerMsg::SfuOffer with 2 elements"},
      {R"({"t":"sfu_offer","sdp":5,"tracks":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"sfu_offer","tracks":[{"mid":"0","user_id":8}]})", "missing field `name`"},
      {R"({"t":"sfu_answer","sdp":null})", "invalid type: null, expected a string"},
      {R"({"t":"sfu_answer"})", "missing field `sdp`"},
      {R"({"t":"sfu_failed","message":"x"})", "missing field `op`"},
      {R"({"t":"sfu_failed"})", "missing field `op`"},
      {R"({"t":"signal","envelope":)" SM_ENVELOPE "}", "missing field `from`"},
      {R"({"t":"signal","from":8})", "missing field `envelope`"},
      {R"({"t":"signal","from":8,"envelope":{"v":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"boosts_updated","boosts":[{"id":1},{"server_id":2}]})", "missing field `id`"},
      {R"({"t":"boosts_updated","boosts":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"bot_created","bot":)" SM_BOT R"(,"token":"a","token":"a"})", "duplicate field `token`"},
      {R"({"t":"bot_created","token":"a"})", "missing field `bot`"},
      {R"({"t":"bot_token","token":"a"})", "missing field `bot_id`"},
      {R"({"t":"bot_token","bot_id":"4","token":"a"})", "invalid type: string \"4\", expected i64"},
      {R"({"t":"bot_updated","bot":{"user":)" SM_USER2 R"(,"public":true}})", "missing field `has_keys`"},
      {R"({"t":"bot_deleted","bot_id":4,"note":[1,2],"note":{}})", "ok"},
      {R"(["sfu_renegotiated",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"sfu_renegotiated","x":{"y":[]}})", "ok"},
  });
}

}  // namespace
