// Session and account messages: the first message of a connection, the
// replies of the account exchanges, account and presence updates, pong.
#include <string>
#include <vector>

#include "server_msg_test_util.hpp"

namespace {

using namespace servermsg_test;
namespace server = wire::server;

// The seven members an auth_ok cannot do without, in declaration order.
#define SM_AUTH_REQUIRED                                                                                 \
  R"("me":)" SM_USER R"(,"status_pref":"dnd","servers":[)" SM_SERVER R"(],"dms":[)" SM_DM               \
  R"(],"relationships":[)" SM_RELATIONSHIP R"(],"unread":[)" SM_UNREAD R"(],"ice_servers":[)" SM_ICE R"(])"
// Holds the same seven values as SM_AUTH_REQUIRED, but by position and without keys, with the user
// as an array as well. Keep the two macros in step and in the same order, because
// AuthOkDefaultsAndErrors compares the structs decoded from both. Neither macro includes the outer
// brackets or the tag, so a test can add further members or elements around it.
#define SM_AUTH_REQUIRED_ARRAY                                                                             \
  SM_USER_ARRAY R"(,"dnd",[)" SM_SERVER R"(],[)" SM_DM R"(],[)" SM_RELATIONSHIP R"(],[)" SM_UNREAD R"(],[)" \
  SM_ICE R"(])"

// DecodedValues picks these rows by number, with challenge at 0 and pong at 13, so a row inserted
// in the middle shifts the lookups after it. The auth_ok row fills in the optional members as
// well, and its array lists them in the order limits, plus_until, boosts, bots, http_token,
// system, email. Messages without content, appeal_filed and pong, are an array holding just the
// tag.
const std::vector<KindFrames> kSessionKinds = {
    {"challenge", R"({"t":"challenge","nonce":"n0","server_name":"Home","protocol":3,"signup":{"turnstile_site_key":"site","email":true}})",
     R"(["challenge","n0","Home",3,["site",true]])"},
    {"login_params", R"({"t":"login_params","salt":"c2FsdA==","kdf":{"m_cost":65536,"t_cost":3,"p_cost":1}})",
     R"(["login_params","c2FsdA==",[65536,3,1]])"},
    {"key_backup", R"({"t":"key_backup","backup":{"nonce":"bn","ct":"bc"}})", R"(["key_backup",["bn","bc"]])"},
    {"auth_ok",
     R"({"t":"auth_ok",)" SM_AUTH_REQUIRED R"(,"limits":)" SM_LIMITS R"(,"plus_until":1800000000000,"boosts":[)" SM_BOOST
     R"(],"bots":[)" SM_BOT R"(],"http_token":"tok","system":[)" SM_SYSTEM R"(],"email":"ana@example.org"})",
     R"(["auth_ok",)" SM_AUTH_REQUIRED_ARRAY R"(,)" SM_LIMITS R"(,1800000000000,[)" SM_BOOST R"(],[)" SM_BOT
     R"(],"tok",[)" SM_SYSTEM R"(],"ana@example.org"])"},
    {"email_code_sent", R"({"t":"email_code_sent","email":"a@b.c"})", R"(["email_code_sent","a@b.c"])"},
    {"email_updated", R"({"email":"new@b.c","t":"email_updated"})", R"(["email_updated","new@b.c"])"},
    {"error", R"({"t":"error","message":"No such user","code":12})", R"(["error","No such user",12])"},
    {"suspended",
     R"({"t":"suspended","until":9223372036854775807,"reason":"spam","appeal":"apt","appeal_status":"denied","appeal_response":"no"})",
     R"(["suspended",9223372036854775807,"spam","apt","denied","no"])"},
    {"appeal_filed", R"({"t":"appeal_filed"})", R"(["appeal_filed"])"},
    {"report_filed", R"({"t":"report_filed","id":77})", R"(["report_filed",77])"},
    {"user_updated", R"({"t":"user_updated","user":)" SM_USER "}", R"(["user_updated",)" SM_USER_ARRAY "]"},
    {"presence", R"({"t":"presence","user_id":8,"status":"dnd"})", R"(["presence",8,"dnd"])"},
    {"self_status", R"({"t":"self_status","status":"invisible"})", R"(["self_status","invisible"])"},
    {"pong", R"({"t":"pong"})", R"(["pong"])"},
};

TEST(ServerMsgSession, EveryKindInBothForms) {
  // Asserted before the loop so that a changed table is noticed even when the remaining rows all
  // pass; adjust the number along with the rows.
  ASSERT_EQ(kSessionKinds.size(), 14u);
  for (const KindFrames& k : kSessionKinds) expect_both_forms(k);
}

TEST(ServerMsgSession, DecodedValues) {
  const auto c = decode_as<server::Challenge>(kSessionKinds[0].object);
  EXPECT_EQ(c.nonce, "n0");
  EXPECT_EQ(c.server_name, "Home");
  EXPECT_EQ(c.protocol, 3u);
  EXPECT_EQ(c.signup.turnstile_site_key, std::optional<std::string>("site"));
  EXPECT_TRUE(c.signup.email);

  const auto lp = decode_as<server::LoginParams>(kSessionKinds[1].array);
  EXPECT_EQ(lp.salt, "c2FsdA==");
  // The kdf arrives as [65536,3,1] and is matched by position, in the order m_cost, t_cost, p_cost
  // used by the object form.
  EXPECT_EQ(lp.kdf, (wire::KdfParams{65536, 3, 1}));
  EXPECT_EQ(decode_as<server::KeyBackup>(kSessionKinds[2].object).backup, (wire::KeyBackup{"bn", "bc"}));

  // Uses the row with the optional members filled in, so the checks below show they are really
  // read; the defaults have their own test.
  const auto a = decode_as<server::AuthOk>(kSessionKinds[3].object);
  EXPECT_EQ(a.me.id, 7);
  EXPECT_EQ(a.me.username, "ana");
  EXPECT_EQ(a.me.key_sig, "sig");
  EXPECT_EQ(a.status_pref, wire::StatusPref::dnd);
  // Asserting the size ends the test before servers[0] could index an empty list. The same guard
  // comes before the members, dms, bots and system lookups.
  ASSERT_EQ(a.servers.size(), 1u);
  EXPECT_EQ(a.servers[0].id, 5);
  ASSERT_EQ(a.servers[0].members.size(), 1u);
  EXPECT_EQ(a.servers[0].members[0].status, wire::PresenceStatus::idle);
  // The channel repeats the id of the server that holds it, 5, and stores it as an optional, hence
  // the wrapped expected value.
  EXPECT_EQ(a.servers[0].channels[0].server_id, std::optional<std::int64_t>(5));
  EXPECT_EQ(a.servers[0].voice[0].participants[0].muted, true);
  ASSERT_EQ(a.dms.size(), 1u);
  EXPECT_EQ(a.dms[0].members[1].user.bot, true);
  EXPECT_EQ(a.dms[0].last_message_id, std::optional<std::int64_t>(99));
  EXPECT_EQ(a.relationships[0].kind, wire::RelationshipKind::incoming);
  EXPECT_EQ(a.unread[0].count, 3);
  EXPECT_EQ(a.ice_servers[0].urls, (std::vector<std::string>{"stun:stun.example:3478", "turn:turn.example"}));
  // All eight values differ from wire::kDefaultLimits, so a decoder that ignored the member and
  // kept the defaults would fail here. The seven numbers also differ from one another, which
  // exposes swapped fields.
  EXPECT_EQ(a.limits, (wire::Limits{false, 1000, 2000, 3, 4, 5, 6, 7}));
  EXPECT_EQ(a.plus_until, 1800000000000);
  // The inner braces build one Boost from 31 and 5 and the outer ones the list, so this also
  // checks that there is a single entry.
  EXPECT_EQ(a.boosts, (std::vector<wire::Boost>{{31, 5}}));
  ASSERT_EQ(a.bots.size(), 1u);
  // The trailing underscore is needed because public is a C++ keyword and cannot name a member.
  EXPECT_TRUE(a.bots[0].public_);
  EXPECT_EQ(a.http_token, "tok");
  ASSERT_EQ(a.system.size(), 1u);
  EXPECT_EQ(a.system[0].body, "Welcome");
  EXPECT_EQ(a.email, std::optional<std::string>("ana@example.org"));

  EXPECT_EQ(decode_as<server::Error>(kSessionKinds[6].array), (server::Error{"No such user", 12}));
  // The until value is the largest i64, 2^63 - 1. It has to survive exactly; going through a
  // double would round it up to 2^63, which no longer fits.
  EXPECT_EQ(decode_as<server::Suspended>(kSessionKinds[7].array),
            (server::Suspended{9223372036854775807, "spam", "apt", "denied", "no"}));
  EXPECT_EQ(decode_as<server::ReportFiled>(kSessionKinds[9].array).id, 77);
  EXPECT_EQ(decode_as<server::UserUpdated>(kSessionKinds[10].array).user.dh_pk, "dpk");
  EXPECT_EQ(decode_as<server::Presence>(kSessionKinds[11].object).status, wire::PresenceStatus::dnd);
  // A status preference and a presence status are separate enums: the preference knows invisible
  // but not offline, and the presence the reverse. OtherKinds checks that each refuses the other's
  // word.
  EXPECT_EQ(decode_as<server::SelfStatus>(kSessionKinds[12].array).status, wire::StatusPref::invisible);
}

TEST(ServerMsgSession, ChallengeDefaultsAndErrors) {
  // The signup member is left out and must come back as no site key and email false.
  const auto c = decode_as<server::Challenge>(R"({"t":"challenge","nonce":"n","server_name":"s","protocol":3})");
  EXPECT_EQ(c.signup, (wire::SignupInfo{std::nullopt, false}));
  // The array form may drop the signup because it is the last element; dropping the protocol as
  // well gives the length 2 error below.
  EXPECT_EQ(decode_as<server::Challenge>(R"(["challenge","n","s",3])").signup, (wire::SignupInfo{std::nullopt, false}));
  // Leaving out the signup is fine but sending null for it is not, since a default stands in only
  // for an absent member. The protocol must be written as an integer, so 3.0 is refused although
  // its value is whole, and -3 is out of range for u32.
  expect_cases({
      {R"({"t":"challenge","nonce":"n","server_name":"s","protocol":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"t":"challenge","nonce":"n","server_name":"s","protocol":-3})", "invalid value: integer `-3`, expected u32"},
      {R"({"t":"challenge","nonce":"n","protocol":3})", "missing field `server_name`"},
      {R"(["challenge","n","s"])", "invalid length 2, expected struct variant ServerMsg::Challenge with 4 elements"},
      {R"(["challenge","n","s",3,{},1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"t":"challenge","nonce":"n","server_name":"s","protocol":3,"signup":null})",
       "invalid type: null, expected struct SignupInfo"},
      {R"({"t":"challenge","nonce":"n","server_name":"s","protocol":3,"signup":{"email":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
  });
}

TEST(ServerMsgSession, AuthOkDefaultsAndErrors) {
  const auto a = decode_as<server::AuthOk>(R"({"t":"auth_ok",)" SM_AUTH_REQUIRED "}");
  EXPECT_EQ(a.limits, wire::kDefaultLimits);
  // Spells out the numbers behind kDefaultLimits, so changing the constant fails here even though
  // the line above still passes. The second value, 10737418240, does not fit in 32 bits, so these
  // fields need 64.
  EXPECT_EQ(a.limits, (wire::Limits{true, 2147483648ULL, 10737418240ULL, 2, 50, 250, 5, 25}));
  EXPECT_EQ(a.plus_until, 0);
  EXPECT_TRUE(a.boosts.empty());
  EXPECT_TRUE(a.bots.empty());
  EXPECT_TRUE(a.system.empty());
  // A missing token reads as an empty string, while a missing email is nullopt, so only the email
  // keeps absent and empty apart.
  EXPECT_EQ(a.http_token, "");
  EXPECT_EQ(a.email, std::nullopt);
  // For the email null means the same as absent. It also stands ahead of the required members
  // here, since order does not matter in the object form.
  EXPECT_EQ(decode_as<server::AuthOk>(R"({"t":"auth_ok","email":null,)" SM_AUTH_REQUIRED "}").email, std::nullopt);
  // Seven elements are enough in the array form; the rest take their defaults.
  const auto short_array = decode_as<server::AuthOk>(R"(["auth_ok",)" SM_AUTH_REQUIRED_ARRAY "]");
  // Compares the whole struct, so the required values and the defaults must come out alike from
  // both forms.
  EXPECT_EQ(short_array, a);
  // Lists all 14 elements, 7 required and 7 optional, with null for the email in the last place.
  EXPECT_EQ(decode_as<server::AuthOk>(R"(["auth_ok",)" SM_AUTH_REQUIRED_ARRAY R"(,)" SM_LIMITS R"(,0,[],[],"",[],null])").email,
            std::nullopt);

  // Null is refused for these defaulted members; of the optional ones, the email is the exception
  // tested above. Limits cannot be given in part: with only tiers_enabled set, the error names
  // free_file_max instead of filling in defaults. In [true,-1] the bad second value is reported,
  // not the short length. Where both servers and dms are missing, servers is named because it is
  // declared first.
  expect_cases({
      {R"({"t":"auth_ok","plus_until":null,)" SM_AUTH_REQUIRED "}", "invalid type: null, expected i64"},
      {R"({"t":"auth_ok","http_token":null,)" SM_AUTH_REQUIRED "}", "invalid type: null, expected a string"},
      {R"({"t":"auth_ok","limits":null,)" SM_AUTH_REQUIRED "}", "invalid type: null, expected struct Limits"},
      {R"({"t":"auth_ok","boosts":null,)" SM_AUTH_REQUIRED "}", "invalid type: null, expected a sequence"},
      {R"({"t":"auth_ok","email":5,)" SM_AUTH_REQUIRED "}", "invalid type: integer `5`, expected a string"},
      {R"({"t":"auth_ok","limits":{"tiers_enabled":true},)" SM_AUTH_REQUIRED "}", "missing field `free_file_max`"},
      {R"({"t":"auth_ok","limits":[true,-1],)" SM_AUTH_REQUIRED "}", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"auth_ok","me":)" SM_USER R"(,"status_pref":"dnd","relationships":[],"unread":[],"ice_servers":[]})",
       "missing field `servers`"},
      {R"({"t":"auth_ok","me":)" SM_USER R"(,"status_pref":"dnd","servers":[],"dms":[],"relationships":[],"unread":[]})",
       "missing field `ice_servers`"},
      {R"(["auth_ok",)" SM_USER_ARRAY R"(,"dnd",[],[],[],[]])",
       "invalid length 6, expected struct variant ServerMsg::AuthOk with 14 elements"},
      {R"(["auth_ok",)" SM_USER_ARRAY R"(,"dnd",[],[],[],[],[],)" SM_LIMITS R"(,0,[],[],"",[],null,1])",
       "invalid length 15, expected 14 elements in sequence"},
      // Errors of the records inside pass through unchanged and fail the whole message.
      {R"({"t":"auth_ok","me":{"id":7},"status_pref":"dnd","servers":[],"dms":[],"relationships":[],"unread":[],"ice_servers":[]})",
       "missing field `username`"},
      {R"({"t":"auth_ok","me":)" SM_USER R"(,"status_pref":"offline","servers":[],"dms":[],"relationships":[],"unread":[],"ice_servers":[]})",
       "unknown variant `offline`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"({"t":"auth_ok","me":)" SM_USER R"(,"status_pref":"dnd","servers":[)" SM_SERVER R"(,{"id":6}],"dms":[],"relationships":[],"unread":[],"ice_servers":[]})",
       "missing field `name`"},
      {R"({"t":"auth_ok","me":)" SM_USER R"(,"status_pref":"dnd","servers":null,"dms":[],"relationships":[],"unread":[],"ice_servers":[]})",
       "invalid type: null, expected a sequence"},
  });
}

TEST(ServerMsgSession, OtherKinds) {
  // An empty reason is accepted as text, and the three appeal members fall back to empty strings.
  const auto s = decode_as<server::Suspended>(R"({"t":"suspended","until":9223372036854775807,"reason":""})");
  EXPECT_EQ(s, (server::Suspended{9223372036854775807, "", "", "", ""}));
  // Two elements are the minimum for the array form; the frame below with only the until value
  // fails with length 1.
  EXPECT_EQ(decode_as<server::Suspended>(R"(["suspended",1,"r"])"), (server::Suspended{1, "r", "", "", ""}));
  EXPECT_EQ(decode_as<server::Error>(R"({"t":"error","message":"x","code":4294967295})").code, 4294967295u);
  // The decoder keeps the kdf numbers as read: a t_cost of 0 and a p_cost of 99 pass, so this
  // layer checks their type and not whether they are sensible.
  EXPECT_EQ(decode_as<server::LoginParams>(R"({"t":"login_params","salt":"s","kdf":{"m_cost":1,"t_cost":0,"p_cost":99}})").kdf,
            (wire::KdfParams{1, 0, 99}));
  // The two forms treat extras differently. An appeal_filed object may carry an unknown member,
  // but its array must hold nothing after the tag, so a single {} there is an error of length 1.
  // The expected count is worded in the singular for key_backup, which has one element. A repeated
  // id is refused instead of letting the later value win.
  expect_cases({
      {R"({"t":"suspended","until":1,"reason":"r","appeal":null})", "invalid type: null, expected a string"},
      {R"({"t":"suspended","reason":"r"})", "missing field `until`"},
      {R"(["suspended",1])", "invalid length 1, expected struct variant ServerMsg::Suspended with 5 elements"},
      {R"({"t":"appeal_filed","extra":1})", "ok"},
      {R"(["appeal_filed",{}])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"presence","user_id":8,"status":"away"})",
       "unknown variant `away`, expected one of `online`, `idle`, `dnd`, `offline`"},
      {R"({"t":"presence","user_id":8,"status":"invisible"})",
       "unknown variant `invisible`, expected one of `online`, `idle`, `dnd`, `offline`"},
      {R"({"t":"self_status","status":"offline"})",
       "unknown variant `offline`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"(["key_backup"])", "invalid length 0, expected struct variant ServerMsg::KeyBackup with 1 element"},
      {R"(["key_backup",{"nonce":"n","ct":"c"},2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"t":"key_backup","backup":{"nonce":"n"}})", "missing field `ct`"},
      {R"({"t":"email_code_sent"})", "missing field `email`"},
      {R"({"t":"email_updated","email":null})", "invalid type: null, expected a string"},
      {R"({"t":"user_updated","user":{"id":"7"}})", "invalid type: string \"7\", expected i64"},
      {R"({"t":"report_filed","id":1,"id":2})", "duplicate field `id`"},
  });
}

}  // namespace
