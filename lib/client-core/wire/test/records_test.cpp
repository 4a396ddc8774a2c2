// The records that server messages carry: defaults, required fields, the
// array form's lengths, types and ranges, and the page's form.
#include <gtest/gtest.h>

#include <string>

#include "tolvane/json/parse.hpp"
#include "tolvane/json/write.hpp"
#include "tolvane/wire/records.hpp"
#include "wire_test_util.hpp"

namespace json = tolvane::json;
namespace wire = tolvane::wire;
using wire_test::frame_value;

namespace {

// "ok" or the error text of reading `text` as a T taken from a server frame.
template <class T>
std::string frame(std::string_view text) {
  // As a function template, frame<wire::Boost> names a plain function whose signature doesn't
  // mention the record type, which is what lets the table below store it as a pointer. frame_value
  // parses the text, then read_error reads the parsed value as T.
  return wire_test::read_error<T>(frame_value(text));
}

// A minimal accepted user: nothing beyond these six members is required, and the other ten of the
// record's sixteen take defaults. Rows that need a valid user inside another record splice this
// text in through with_user, so a new required member of UserInfo has to be added here as well.
constexpr std::string_view kUser =
    R"({"id":1,"username":"ann","display_name":"Ann","sign_pk":"s","dh_pk":"d","key_sig":"k"})";

// Puts the kUser object between two pieces of JSON. The pieces must complete it to one valid text
// themselves, commas and brackets included. For example, with_user("[", ",true]") gives an array
// of two elements, the user and true, which BotInfo refuses with "invalid length 2" because its
// third element has no default.
std::string with_user(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kUser) + std::string(after);
}

}  // namespace

// A bad value is reported before missing members, so {"free_file_max":-1} names the range and not
// the members that are absent. A repeated known key is an error in a server frame, whereas in text
// from the page the last value wins. A null counts as a first occurrence too:
// {"icon":null,"icon":"x"} is a duplicate. Unknown members are skipped even when repeated, as x is
// in one accepted envelope.
TEST(Records, ErrorTextsAndAcceptedForms) {
  // In a short array, members with a default are passed over, and the reported length is the
  // position of the first required one. UserInfo given five elements fills positions 5 to 7 with
  // defaults and stops at sign_pk, hence "invalid length 8". StaffStats given ten passes over 10
  // to 13 and stops at version, hence 14. ServerInfo given [1,"n"] passes over icon and stops at
  // owner_id, hence 3.
  const struct {
    // Points to an instance of frame. The record type is hidden behind the common signature, so
    // rows for different records fit into one array.
    std::string (*read)(std::string_view);
    // An owning string, because with_user builds some of the inputs at run time. The large numbers
    // among the inputs test where integers end: 18446744073709551615 is the u64 maximum and is
    // accepted for free_file_max. One more no longer fits in 64 bits and is reported as floating
    // point, while 9223372036854775808 is still an integer and fails only on the range of i64.
    std::string input;
    // Several rows separate "may be absent" from "may be null". In UserInfo, avatar accepts null,
    // but about and commands, which may be left out, fail on null with the type they expect. The
    // same holds for boosts in ServerInfo and live in VoiceParticipant, so a default alone doesn't
    // make a member nullable.
    std::string expected;
  } cases[] = {
      // Users and bots.
      {frame<wire::UserInfo>, std::string(kUser), "ok"},
      {frame<wire::UserInfo>, R"({"id":1,"username":"a","display_name":"A","sign_pk":"s","dh_pk":"d","key_sig":"k","avatar":null,"banner_color":null,"banner":null})", "ok"},
      {frame<wire::UserInfo>, R"({"id":1,"username":"a","display_name":"A","sign_pk":"s","dh_pk":"d","key_sig":"k","about":null})", "invalid type: null, expected a string"},
      {frame<wire::UserInfo>, R"({"id":1,"username":"a","display_name":"A","sign_pk":"s","dh_pk":"d","key_sig":"k","commands":null})", "invalid type: null, expected a sequence"},
      {frame<wire::UserInfo>, R"({"id":1,"username":"a","display_name":"A","sign_pk":"s","dh_pk":"d"})", "missing field `key_sig`"},
      {frame<wire::UserInfo>, R"({"id":1,"display_name":"A","sign_pk":"s","dh_pk":"d"})", "missing field `username`"},
      {frame<wire::UserInfo>, R"({"id":1,"username":"a","display_name":"A","sign_pk":"s","dh_pk":"d","key_sig":"k","created":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {frame<wire::UserInfo>, R"({"id":1,"username":"a","display_name":"A","sign_pk":"s","dh_pk":"d","key_sig":"k","badges":["new_thing"],"commands":[{"name":"roll"}]})", "ok"},
      {frame<wire::UserInfo>, R"({"id":1,"username":"a","display_name":"A","sign_pk":"s","dh_pk":"d","key_sig":"k","commands":[{"description":"x"}]})", "missing field `name`"},
      {frame<wire::UserInfo>, R"({"id":1,"id":1,"username":"a"})", "duplicate field `id`"},
      {frame<wire::UserInfo>, R"([1,"a","A",null,null,"","",0,"s","d","k"])", "ok"},
      {frame<wire::UserInfo>, R"([1,"a","A",null,null])", "invalid length 8, expected struct UserInfo with 16 elements"},
      {frame<wire::UserInfo>, R"([1,"a"])", "invalid length 2, expected struct UserInfo with 16 elements"},
      {frame<wire::UserInfo>, R"([1,"a","A",null,null,"","",0,"s","d","k",false,false,null,[],[],0])", "invalid length 17, expected 16 elements in sequence"},
      {frame<wire::UserInfo>, R"("ann")", R"(invalid type: string "ann", expected struct UserInfo)"},
      {frame<wire::BotInfo>, with_user(R"({"user":)", R"(,"public":true,"has_keys":false})"), "ok"},
      {frame<wire::BotInfo>, with_user(R"({"user":)", R"(,"public":true})"), "missing field `has_keys`"},
      {frame<wire::BotInfo>, R"({"user":{"username":"a"},"public":true,"has_keys":true})", "missing field `id`"},
      {frame<wire::BotInfo>, with_user("[", R"(,true])"), "invalid length 2, expected struct BotInfo with 3 elements"},
      {frame<wire::PresenceStatus>, R"("Online")", "unknown variant `Online`, expected one of `online`, `idle`, `dnd`, `offline`"},
      {frame<wire::PresenceStatus>, R"("invisible")", "unknown variant `invisible`, expected one of `online`, `idle`, `dnd`, `offline`"},
      {frame<wire::PresenceStatus>, R"({"idle":null})", "ok"},
      {frame<wire::PresenceStatus>, R"({"idle":1})", "invalid type: integer `1`, expected unit"},
      {frame<wire::PresenceStatus>, R"({})", "invalid value: map, expected map with a single key"},
      {frame<wire::PresenceStatus>, "2", "invalid type: integer `2`, expected string or map"},
      // Direct messages and limits.
      {frame<wire::DmInfo>, R"({"channel":[5,null,"","dm",0],"members":[],"voice":[]})", "ok"},
      {frame<wire::DmInfo>, R"({"channel":[5,null,"","dm",0],"members":[],"voice":[],"last_message_id":null})", "ok"},
      {frame<wire::DmInfo>, R"({"channel":[5,null,"","dm",0],"members":[]})", "missing field `voice`"},
      {frame<wire::DmInfo>, R"({"voice":[]})", "missing field `channel`"},
      {frame<wire::DmInfo>, R"([[5,null,"","dm",0],[],[]])", "ok"},
      {frame<wire::DmInfo>, R"([[5,null,"","dm",0],[]])", "invalid length 2, expected struct DmInfo with 4 elements"},
      {frame<wire::DmInfo>, R"([[5,null,"","dm",0],[],[],null,1])", "invalid length 5, expected 4 elements in sequence"},
      {frame<wire::DmInfo>, R"({"channel":[5,null,"","dm",0],"members":[{"user":{"id":1,"username":"a","display_name":"A","dh_pk":"d","key_sig":"k"},"status":"online"}],"voice":[]})", "missing field `sign_pk`"},
      {frame<wire::DmInfo>, with_user(R"({"channel":[5,null,"","dm",0],"members":[{"user":)", R"(,"status":"away"}],"voice":[]})"), "unknown variant `away`, expected one of `online`, `idle`, `dnd`, `offline`"},
      {frame<wire::Limits>, R"({"tiers_enabled":true,"free_file_max":18446744073709551615,"plus_file_max":0,"boosts_per_plus":2,"free_channels":50,"boosted_channels":250,"free_bots":5,"boosted_bots":25})", "ok"},
      {frame<wire::Limits>, R"({"tiers_enabled":true,"free_file_max":1,"plus_file_max":0,"boosts_per_plus":2,"free_channels":50,"boosted_channels":250,"free_bots":5})", "missing field `boosted_bots`"},
      {frame<wire::Limits>, R"({"free_file_max":-1})", "invalid value: integer `-1`, expected u64"},
      {frame<wire::Limits>, R"({"free_file_max":1.0e9})", "invalid type: floating point `1000000000.0`, expected u64"},
      {frame<wire::Limits>, R"({"free_channels":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {frame<wire::Limits>, R"({"tiers_enabled":0})", "invalid type: integer `0`, expected a boolean"},
      {frame<wire::Limits>, R"({"tiers_enabled":"false"})", R"(invalid type: string "false", expected a boolean)"},
      {frame<wire::Limits>, R"([true,1,2,3,4,5,6])", "invalid length 7, expected struct Limits with 8 elements"},
      // Envelopes and key derivation.
      {frame<wire::Envelope>, R"({"v":255,"sender":1,"eph_pk":"e","nonce":"not base64!","ct":"c","keys":[],"sig":"s"})", "ok"},
      {frame<wire::Envelope>, R"({"v":256})", "invalid value: integer `256`, expected u8"},
      {frame<wire::Envelope>, R"({"v":-1})", "invalid value: integer `-1`, expected u8"},
      {frame<wire::Envelope>, R"({"v":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {frame<wire::Envelope>, R"({"v":1,"eph_pk":"e","nonce":"n","ct":"c","keys":[]})", "missing field `sender`"},
      {frame<wire::Envelope>, R"({"v":1,"sig":"a","sig":"b"})", "duplicate field `sig`"},
      {frame<wire::Envelope>, R"({"x":{"y":[null]},"v":1,"sender":1,"eph_pk":"e","nonce":"n","ct":"c","keys":[],"sig":"s","x":null})", "ok"},
      {frame<wire::Envelope>, R"([1,2,"e","n","c",[],"s"])", "ok"},
      {frame<wire::Envelope>, R"([1,2,"e","n","c",[]])", "invalid length 6, expected struct Envelope with 7 elements"},
      {frame<wire::Envelope>, R"([1,2,"e","n","c",[],"s",0])", "invalid length 8, expected 7 elements in sequence"},
      {frame<wire::Envelope>, R"({"v":1,"sender":"7"})", R"(invalid type: string "7", expected i64)"},
      {frame<wire::Envelope>, R"({"keys":{}})", "invalid type: map, expected a sequence"},
      {frame<wire::Envelope>, R"({"keys":[[1,"n"]]})", "invalid length 2, expected struct WrappedKey with 3 elements"},
      {frame<wire::Envelope>, R"({"keys":[{"recipient":1,"key":"k"}]})", "missing field `nonce`"},
      {frame<wire::KdfParams>, R"({"m_cost":4294967296,"t_cost":3,"p_cost":1})", "invalid value: integer `4294967296`, expected u32"},
      {frame<wire::KdfParams>, R"({"m_cost":0,"t_cost":0,"p_cost":0})", "ok"},
      {frame<wire::KdfParams>, R"([1,2,3,4])", "invalid length 4, expected 3 elements in sequence"},
      {frame<wire::KeyBackup>, R"(["n"])", "invalid length 1, expected struct KeyBackup with 2 elements"},
      {frame<wire::KeyBackup>, R"(null)", "invalid type: null, expected struct KeyBackup"},
      // Moderation report.
      {frame<wire::Report>, R"({"id":1,"created":2,"status":"open","category":"spam","kind":"user","reporter":"ann"})", "ok"},
      {frame<wire::Report>, R"({"id":1,"created":2,"status":"open","category":"spam","kind":"user"})", "missing field `reporter`"},
      {frame<wire::Report>, R"({"id":1,"created":2,"category":"spam","reporter":"ann"})", "missing field `status`"},
      {frame<wire::Report>, R"({"reporter_id":null,"handled_at":null})", "invalid type: null, expected i64"},
      {frame<wire::Report>, R"({"evidence":null})", "invalid type: null, expected a sequence"},
      {frame<wire::Report>, R"({"related":-1})", "invalid value: integer `-1`, expected u32"},
      {frame<wire::Report>, R"({"related":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {frame<wire::Report>, R"({"note":"a","note":"b"})", "duplicate field `note`"},
      {frame<wire::Report>, R"({"reporter":"ann","kind":"user","category":"spam","status":"open","created":2,"id":1,"x":[]})", "ok"},
      {frame<wire::Report>, R"([1,2,"open","spam","","user",null,"ann"])", "ok"},
      {frame<wire::Report>, R"([1,2,"open","spam","","user",null,"ann",3,"bob",4,"srv",5,"ch",6,[],"mod",7,"note",8])", "ok"},
      {frame<wire::Report>, R"([1,2,"open"])", "invalid length 3, expected struct Report with 20 elements"},
      {frame<wire::Report>, R"([1,2,"open","spam"])", "invalid length 5, expected struct Report with 20 elements"},
      {frame<wire::Report>, R"([1,2,"open","spam","","user"])", "invalid length 7, expected struct Report with 20 elements"},
      {frame<wire::Report>, R"({"evidence":[{"id":1,"sender_id":2,"sender":"a","created":3,"text":"t"}]})", "missing field `verified`"},
      // Servers, channels and members.
      {frame<wire::ServerInfo>, R"({"id":1,"name":"n","owner_id":2,"channels":[],"members":[],"voice":[]})", "ok"},
      {frame<wire::ServerInfo>, R"({"id":1,"name":"n","owner_id":2,"channels":[],"members":[],"voice":[],"boosts":null})", "invalid type: null, expected u32"},
      {frame<wire::ServerInfo>, R"({"id":1,"name":"n","owner_id":2,"channels":[],"members":[]})", "missing field `voice`"},
      {frame<wire::ServerInfo>, R"([1,"n"])", "invalid length 3, expected struct ServerInfo with 10 elements"},
      {frame<wire::ServerInfo>, R"([1,"n",null,2,[],[],[]])", "ok"},
      {frame<wire::ServerInfo>, R"({"icon":null,"icon":"x"})", "duplicate field `icon`"},
      {frame<wire::ServerInfo>, R"({"id":1,"channels":[],"members":[],"voice":[]})", "missing field `name`"},
      {frame<wire::ServerInfo>, R"({"id":1,"name":"n","owner_id":2,"channels":[],"members":[],"voice":[{"channel_id":3,"participants":[[4,true]]}],"boosts":4294967295})", "ok"},
      {frame<wire::ChannelInfo>, R"([1])", "invalid length 2, expected struct ChannelInfo with 5 elements"},
      {frame<wire::ChannelInfo>, R"({"id":1,"name":"a","kind":"text","position":0})", "ok"},
      {frame<wire::ChannelInfo>, R"({"id":1,"server_id":null,"name":"a","kind":"voice","position":-3})", "ok"},
      {frame<wire::ChannelInfo>, R"({"id":1,"name":"a","kind":"forum","position":0})", "unknown variant `forum`, expected one of `text`, `voice`, `dm`"},
      {frame<wire::Relationship>, with_user(R"({"user":)", R"(,"kind":null,"status":"online"})"), "invalid type: null, expected string or map"},
      {frame<wire::Relationship>, with_user(R"({"user":)", R"(,"kind":"incoming","status":"dnd"})"), "ok"},
      {frame<wire::UnreadCount>, R"({"channel_id":1})", "missing field `count`"},
      {frame<wire::UnreadCount>, R"({"channel_id":1,"count":-4})", "ok"},
      {frame<wire::Boost>, R"({"id":1})", "ok"},
      {frame<wire::Boost>, R"({"id":1,"id":1})", "duplicate field `id`"},
      // Reported content.
      {frame<wire::ReportedMessage>, R"({"id":1,"sender_id":2,"sender":"a","created":3,"text":"t","verified":true})", "ok"},
      {frame<wire::ReportedMessage>, R"({"id":1,"sender_id":2,"sender":"a","created":3,"text":"t"})", "missing field `verified`"},
      {frame<wire::ReportedMessage>, R"({"files":null})", "invalid type: null, expected a sequence"},
      {frame<wire::ReportedMessage>, R"([1,2,"a",3,null,"t"])", "invalid length 7, expected struct ReportedMessage with 9 elements"},
      {frame<wire::ReportedMessage>, R"([1,2,"a",3])", "invalid length 5, expected struct ReportedMessage with 9 elements"},
      {frame<wire::ReportedMessage>, R"([1,2,"a",3,null,"t",[["f","image/png"]],true])", "ok"},
      {frame<wire::ReportedMessage>, R"({"edited":null,"edited":5})", "duplicate field `edited`"},
      {frame<wire::ReportedFile>, R"({"name":"f","mime":"m","size":-1})", "invalid value: integer `-1`, expected u64"},
      {frame<wire::ReportedFile>, R"(["f","m"])", "ok"},
      // Message records.
      {frame<wire::StoredMessage>, R"({"id":1,"channel_id":2,"sender_id":3,"created":4,"envelope":[1,3,"e","n","c",[],"s"]})", "ok"},
      {frame<wire::StoredMessage>, R"({"id":1,"channel_id":2,"sender_id":3,"created":4,"edited":null,"envelope":[1,3,"e","n","c",[],"s"],"reactions":null})", "invalid type: null, expected a sequence"},
      {frame<wire::StoredMessage>, R"([1,2,3,4])", "invalid length 5, expected struct StoredMessage with 7 elements"},
      {frame<wire::StoredMessage>, R"([1,2,3,4,null,[1,3,"e","n","c",[],"s"]])", "ok"},
      {frame<wire::StoredMessage>, R"({"created":"4"})", R"(invalid type: string "4", expected i64)"},
      {frame<wire::StoredMessage>, R"({"id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {frame<wire::StoredMessage>, R"({"id":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {frame<wire::SystemMessage>, R"({"id":1,"ts":2,"body":"b"})", "ok"},
      {frame<wire::SystemMessage>, R"({"id":1,"ts":2,"body":"b","kind":null})", "invalid type: null, expected a string"},
      {frame<wire::SystemMessage>, R"({"id":1,"ts":2,"body":"b","everyone":null})", "invalid type: null, expected a boolean"},
      {frame<wire::SystemMessage>, R"({"id":1,"ts":2})", "missing field `body`"},
      {frame<wire::Reaction>, R"({"emoji":"x"})", "missing field `users`"},
      {frame<wire::Reaction>, R"({"emoji":"x","users":[]})", "ok"},
      {frame<wire::WrappedKey>, R"({"recipient":1,"nonce":"n"})", "missing field `key`"},
      {frame<wire::RevealedKey>, R"({"key":"k"})", "missing field `message_id`"},
      {frame<wire::SignupInfo>, R"({})", "ok"},
      {frame<wire::SignupInfo>, R"([])", "ok"},
      {frame<wire::SignupInfo>, R"({"email":null})", "invalid type: null, expected a boolean"},
      // Voice and the media relay.
      {frame<wire::VoiceParticipant>, R"({"user_id":1})", "ok"},
      {frame<wire::VoiceParticipant>, R"({"user_id":1,"live":null})", "invalid type: null, expected a boolean"},
      {frame<wire::VoiceParticipant>, R"([])", "invalid length 0, expected struct VoiceParticipant with 6 elements"},
      {frame<wire::VoiceChannelState>, R"({"channel_id":1,"participants":[]})", "ok"},
      {frame<wire::VoiceChannelState>, R"({"channel_id":1})", "missing field `participants`"},
      {frame<wire::IceServer>, R"({"urls":"stun:x"})", R"(invalid type: string "stun:x", expected a sequence)"},
      {frame<wire::IceServer>, R"([["stun:x"]])", "ok"},
      {frame<wire::SfuRemoteTrack>, R"({"mid":"0","name":"mic"})", "missing field `user_id`"},
      {frame<wire::SfuRemoteTrack>, R"({"mid":"0","user_id":3,"name":"whatever"})", "ok"},
      // Staff console and appeals.
      {frame<wire::StaffStats>, R"([1,2,3,4,5,6,7,8,9,10])", "invalid length 14, expected struct StaffStats with 16 elements"},
      {frame<wire::StaffStats>, R"({"bots":1})", "missing field `users`"},
      {frame<wire::StaffStats>, R"({"users":1,"bots":1,"servers":1,"messages":1,"files":1,"storage_bytes":1,"online":1,"signups_7d":1,"plus_active":1,"banned":1,"uptime_secs":1})", "missing field `version`"},
      {frame<wire::StaffStats>, R"({"users":1,"bots":1,"servers":1,"messages":1,"files":1,"storage_bytes":1,"online":1,"signups_7d":1,"plus_active":1,"banned":1,"version":"v","uptime_secs":1})", "ok"},
      {frame<wire::StaffUser>, with_user("[", R"(,0,0])"), "invalid length 4, expected struct StaffUser with 6 elements"},
      {frame<wire::StaffUser>, with_user(R"({"user":)", R"(,"plus_until":0,"banned_until":0,"ban_reason":null,"servers":1,"online":true})"), "invalid type: null, expected a string"},
      {frame<wire::StaffUser>, with_user(R"({"user":)", R"(,"plus_until":0,"banned_until":0,"servers":4294967296,"online":true})"), "invalid value: integer `4294967296`, expected u32"},
      {frame<wire::StaffServer>, R"([1,"n",2,"o",3,4,5,6])", "ok"},
      {frame<wire::StaffServer>, R"([1,"n",2,"o",3,4,5])", "invalid length 7, expected struct StaffServer with 10 elements"},
      {frame<wire::StaffServer>, R"({"members":-1})", "invalid value: integer `-1`, expected u32"},
      {frame<wire::AuditEntry>, R"([1,2,"a","b","c"])", "ok"},
      {frame<wire::AuditEntry>, R"([1,2,"a","b"])", "invalid length 4, expected struct AuditEntry with 6 elements"},
      {frame<wire::ModAction>, R"([1,2,"a","b"])", "ok"},
      {frame<wire::ModAction>, R"([1,2,"a"])", "invalid length 3, expected struct ModAction with 5 elements"},
      {frame<wire::Appeal>, R"({"id":1,"created":2,"user_id":3,"username":"u","ban_until":4,"ban_reason":"r","body":"b","status":"weird"})", "ok"},
      {frame<wire::Appeal>, R"({"created":2,"user_id":3,"username":"u","ban_until":4,"ban_reason":"r","body":"b"})", "missing field `id`"},
      {frame<wire::Appeal>, R"({"id":1,"created":2,"user_id":3,"username":"u","ban_until":4,"ban_reason":"r","body":"b"})", "missing field `status`"},
      {frame<wire::Appeal>, R"({"handled_at":null})", "invalid type: null, expected i64"},
      {frame<wire::Appeal>, R"({"response":null})", "invalid type: null, expected a string"},
      {frame<wire::Appeal>, R"({"suspended":1})", "invalid type: integer `1`, expected a boolean"},
      {frame<wire::Appeal>, R"({"handled_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {frame<wire::Appeal>, R"([1,2,3,"u",4,"r","b"])", "invalid length 7, expected struct Appeal with 12 elements"},
      {frame<wire::Appeal>, R"([1,2,3,"u",4,"r","b","open"])", "ok"},
      {frame<wire::Appeal>, R"([1,2,3,"u",4,"r","b","open","m",5,"resp"])", "ok"},
  };
  // The rows also tell fixed sets of names from free text. PresenceStatus refuses "Online" because
  // names are matched exactly, and "invisible" because it isn't in this set, although a client may
  // send it in set_status. The status "weird" of an appeal and the badge "new_thing" are plain
  // strings and are accepted as they are.
  for (const auto& c : cases) {
    // read gets a view of c.input and returns an owning string, so the result doesn't point into
    // the table. The input is printed because many rows share the same expected text, "ok" above
    // all.
    EXPECT_EQ(c.read(c.input), c.expected) << c.input;
  }
}

// Checks the values that the table above can't show, since it reports only "ok" for an accepted
// text. Where a whole record is compared, a changed default or two swapped fields show up even if
// no check names them.
TEST(Records, AbsentMembersTakeTheirDefaults) {
  const auto user = wire_test::read_ok<wire::UserInfo>(frame_value(kUser));
  // The braces fill the record by position, so the list must follow the declaration order of
  // UserInfo: id and two names, two absent optionals, two empty texts, created as 0, then the
  // three key texts and the remaining defaults. A member added in the middle shifts every value
  // after it.
  EXPECT_EQ(user, (wire::UserInfo{1, "ann", "Ann", std::nullopt, std::nullopt, "", "", 0, "s", "d", "k", false, false,
                                  std::nullopt, {}, {}}));

  const auto server = wire_test::read_ok<wire::ServerInfo>(
      frame_value(R"({"id":1,"name":"n","owner_id":2,"channels":[],"members":[],"voice":[]})"));
  // The absent icon in third place and the last three values, 0, false and false, don't come from
  // the input; they are what the reader fills in.
  EXPECT_EQ(server, (wire::ServerInfo{1, "n", std::nullopt, 2, {}, {}, {}, 0, false, false}));

  const auto report = wire_test::read_ok<wire::Report>(
      frame_value(R"({"id":1,"created":2,"status":"open","category":"spam","kind":"user","reporter":"ann"})"));
  // Starts as a default-built Report and gets only the six members that the input has. The
  // comparison therefore shows that the reader's defaults agree with those of the struct itself.
  // Setting the members by name also avoids a positional list of 20 values.
  wire::Report expected_report;
  expected_report.id = 1;
  expected_report.created = 2;
  expected_report.status = "open";
  expected_report.category = "spam";
  expected_report.kind = "user";
  expected_report.reporter = "ann";
  EXPECT_EQ(report, expected_report);

  // All sixteen elements are given, with version in fifteenth place and uptime_secs in sixteenth.
  // The others are numbers, so a member added or removed before version would put "v" or 15 and 16
  // in the wrong places and the read or the checks below would fail.
  const auto stats = wire_test::read_ok<wire::StaffStats>(frame_value(R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,"v",16])"));
  EXPECT_EQ(stats.version, "v");
  EXPECT_EQ(stats.uptime_secs, 16u);

  // Eight of the twelve elements are given, and status, the eighth, is the last required one. The
  // members after it take their defaults, three of which are checked below.
  const auto appeal = wire_test::read_ok<wire::Appeal>(frame_value(R"([1,2,3,"u",4,"r","b","open"])"));
  EXPECT_EQ(appeal.handled_by, "");
  EXPECT_EQ(appeal.handled_at, 0);
  EXPECT_FALSE(appeal.suspended);

  // Nested records may use the array form as well. The channel has all its five elements, while
  // the participant [9] gives only its user_id, so its five flags become false. The outer array
  // ends after three of four elements, which leaves last_message_id absent.
  const auto dm = wire_test::read_ok<wire::DmInfo>(frame_value(R"([[5,7,"g","dm",1],[],[[9]]])"));
  EXPECT_EQ(dm.channel, (wire::ChannelInfo{5, 7, "g", wire::ChannelKind::dm, 1}));
  EXPECT_EQ(dm.voice, (std::vector<wire::VoiceParticipant>{{9, false, false, false, false, false}}));
  // The check asks whether there is a value at all, because an absent id must stay different from
  // an id of 0.
  EXPECT_FALSE(dm.last_message_id.has_value());

  // The default limits of a sign-in reply without "limits".
  EXPECT_EQ(wire::kDefaultLimits, (wire::Limits{true, 2147483648ULL, 10737418240ULL, 2, 50, 250, 5, 25}));
}

// Whole strings are compared, except in the last check, so a key out of order, a member too many
// or one too few makes a check fail. In the user, sorting puts about first and username last,
// whereas the wire text follows declaration order, as the envelope test at the end shows.
TEST(Records, PageFormSortsKeysAndLeavesOutOnlyWhatTheRecordSays) {
  // UserInfo: commands and badges when empty, banner when null; the other
  // optional members stay as null.
  EXPECT_EQ(wire_test::page_text(wire_test::read_ok<wire::UserInfo>(frame_value(kUser))),
            R"({"about":"","avatar":null,"banner_color":null,"bot":false,"created":0,"custom_status":"","dh_pk":"d","display_name":"Ann","id":1,"key_sig":"k","premium":false,"sign_pk":"s","username":"ann"})");
  // Both absent optionals are left out here. The next check sets only the first of them, which
  // shows that each is judged on its own.
  EXPECT_EQ(wire_test::page_text(wire::IceServer{{"stun:a"}, std::nullopt, std::nullopt}), R"({"urls":["stun:a"]})");
  EXPECT_EQ(wire_test::page_text(wire::IceServer{{"turn:a"}, "u", std::nullopt}), R"({"urls":["turn:a"],"username":"u"})");
  // The absent optional at the end is left out, but a size of 0 is a value and stays. Omission
  // depends on absence here, not on a value being zero.
  EXPECT_EQ(wire_test::page_text(wire::ReportedFile{"f", "m", 0, std::nullopt}), R"({"mime":"m","name":"f","size":0})");
  // Boost treats its absent optional the other way: server_id stays in the text as null, so code
  // on the page finds the key in both cases.
  EXPECT_EQ(wire_test::page_text(wire::Boost{3, std::nullopt}), R"({"id":3,"server_id":null})");
  // Only the beginning is compared. rfind with a start position of 0 can match nowhere but at 0,
  // so a result of 0 means that the text starts with this prefix, and any other text gives npos.
  // Sorting puts user last, so the prefix covers the record's own members and stops where the
  // nested user opens.
  EXPECT_EQ(wire_test::page_text(wire::StaffUser{}).rfind(R"({"ban_reason":"","banned_until":0,"online":false,"plus_until":0,"servers":0,"user":{)", 0), 0u);
}

// Every record, filled at random, is read back equal from its wire text and
// from its page value (where the page form leaves nothing out for good).
template <class T>
void round_trip(wire_test::Gen& gen) {
  // Sends fifty random values of one type through both forms. gen is taken by reference and keeps
  // its state, so each pass draws new values, and so does the next type.
  for (int i = 0; i < 50; ++i) {
    const T rec = gen.make<T>();
    const std::string text = json::to_wire_text(rec);
    // The wire text is parsed as a server frame, where a repeated key is an error, so this also
    // fails if the writer puts out a member twice. The text is printed because the value is
    // random.
    EXPECT_EQ(wire_test::read_ok<T>(frame_value(text)), rec) << text;
    // T(rec) makes a copy for to_value, since rec is still needed for the comparison in the next
    // line. Target::page selects the page form, which to_text then prints.
    const std::string page = json::to_text(json::to_value(T(rec), json::Target::page));
    // Members that the page form leaves out have to come back through the reader's defaults. A
    // UserInfo without a banner loses that key on the way out and must be read with the banner
    // absent again. Origin::argument goes with text parsed by page_value; the frame read above
    // does without it.
    EXPECT_EQ(wire_test::read_ok<T>(wire_test::page_value(page), json::Origin::argument), rec) << page;
  }
}

// All types draw from one generator, so the values a type gets depend on the calls before it.
// Inserting a type in the middle or changing the order gives the later ones other values, which
// matters when a failure has to be repeated. A new type at the end leaves the others as they were.
TEST(Records, RoundTripOfEveryRecord) {
  wire_test::Gen gen(3104);
  round_trip<wire::UserInfo>(gen);
  round_trip<wire::BotInfo>(gen);
  round_trip<wire::ServerInfo>(gen);
  round_trip<wire::DmInfo>(gen);
  round_trip<wire::Relationship>(gen);
  round_trip<wire::UnreadCount>(gen);
  round_trip<wire::Boost>(gen);
  round_trip<wire::Limits>(gen);
  // An Envelope holds a list of WrappedKey records, so nested records go through both forms along
  // with it whenever the list isn't empty.
  round_trip<wire::Envelope>(gen);
  round_trip<wire::KdfParams>(gen);
  round_trip<wire::KeyBackup>(gen);
  round_trip<wire::StoredMessage>(gen);
  round_trip<wire::SystemMessage>(gen);
  round_trip<wire::RevealedKey>(gen);
  round_trip<wire::SignupInfo>(gen);
  round_trip<wire::VoiceChannelState>(gen);
  round_trip<wire::SfuTrack>(gen);
  round_trip<wire::SfuRemoteTrack>(gen);
  // IceServer leaves absent members out of its page form, so its second comparison depends on the
  // reader taking a missing key as absent.
  round_trip<wire::IceServer>(gen);
  round_trip<wire::Report>(gen);
  round_trip<wire::StaffStats>(gen);
  round_trip<wire::StaffUser>(gen);
  round_trip<wire::StaffServer>(gen);
  round_trip<wire::AuditEntry>(gen);
  round_trip<wire::ModAction>(gen);
  round_trip<wire::Appeal>(gen);
}

// Fixes the wire text byte for byte. A round trip alone wouldn't notice a change made to writer
// and reader together, such as a key renamed in both; the literals here do.
TEST(Records, EnvelopeWrittenExactly) {
  // Two wrapped keys are needed to show the comma between them and that the list keeps its order.
  // The negative sender shows that the sign is written.
  const wire::Envelope e{1, -2, "e", "n", "c", {{7, "n7", "k7"}, {8, "n8", "k8"}}, "s"};
  // v comes first and sig last, in declaration order. With the sorted keys of the page form, ct
  // would be first.
  EXPECT_EQ(json::to_wire_text(e),
            R"({"v":1,"sender":-2,"eph_pk":"e","nonce":"n","ct":"c","keys":[{"recipient":7,"nonce":"n7","key":"k7"},{"recipient":8,"nonce":"n8","key":"k8"}],"sig":"s"})");
  // These three short records also tell the two forms apart. Sorted keys would put p_cost before
  // t_cost, ct before nonce and key before message_id, so a wire writer that sorted its keys would
  // fail in each of them.
  EXPECT_EQ(json::to_wire_text(wire::KdfParams{65536, 3, 1}), R"({"m_cost":65536,"t_cost":3,"p_cost":1})");
  EXPECT_EQ(json::to_wire_text(wire::KeyBackup{"n", "c"}), R"({"nonce":"n","ct":"c"})");
  EXPECT_EQ(json::to_wire_text(wire::RevealedKey{9, "k"}), R"({"message_id":9,"key":"k"})");
}
