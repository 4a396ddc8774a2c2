// Shared by the server message tests: hand-written records in their compact
// object form, and decoding helpers that give "ok" or the full error text
// (with its place, when it has one).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "tolvane/wire/server_msg.hpp"

namespace servermsg_test {

namespace json = tolvane::json;
namespace wire = tolvane::wire;

#define SM_USER R"({"id":7,"username":"ana","display_name":"Ana","sign_pk":"spk","dh_pk":"dpk","key_sig":"sig"})"
#define SM_USER_ARRAY R"([7,"ana","Ana",null,null,"","",0,"spk","dpk","sig"])"
#define SM_USER2 R"({"id":8,"username":"bo","display_name":"Bo","sign_pk":"s2","dh_pk":"d2","key_sig":"k2","bot":true})"
#define SM_CHANNEL R"({"id":11,"server_id":5,"name":"general","kind":"text","position":1})"
#define SM_MEMBER R"({"user":)" SM_USER R"(,"status":"idle"})"
#define SM_PARTICIPANT R"({"user_id":7,"muted":true})"
#define SM_VOICE_STATE R"({"channel_id":12,"participants":[)" SM_PARTICIPANT R"(]})"
#define SM_SERVER                                                                                    \
  R"({"id":5,"name":"Guild","icon":"data:image/png;base64,AA","owner_id":7,"channels":[)" SM_CHANNEL \
  R"(],"members":[)" SM_MEMBER R"(],"voice":[)" SM_VOICE_STATE R"(],"boosts":2})"
#define SM_DM                                                                                 \
  R"({"channel":{"id":20,"name":"","kind":"dm","position":0},"members":[)" SM_MEMBER R"(,{"user":)" \
  SM_USER2 R"(,"status":"offline"}],"voice":[],"last_message_id":99})"
#define SM_RELATIONSHIP R"({"user":)" SM_USER2 R"(,"kind":"incoming","status":"dnd"})"
#define SM_UNREAD R"({"channel_id":11,"count":3})"
#define SM_ICE R"({"urls":["stun:stun.example:3478","turn:turn.example"],"username":"u","credential":"c"})"
#define SM_LIMITS                                                                                         \
  R"({"tiers_enabled":false,"free_file_max":1000,"plus_file_max":2000,"boosts_per_plus":3,"free_channels":4,)" \
  R"("boosted_channels":5,"free_bots":6,"boosted_bots":7})"
#define SM_BOOST R"({"id":31,"server_id":5})"
#define SM_BOT R"({"user":)" SM_USER2 R"(,"public":true,"has_keys":false})"
#define SM_SYSTEM R"({"id":3,"ts":1700000000000,"body":"Welcome","everyone":true,"kind":"info"})"
#define SM_ENVELOPE \
  R"({"v":1,"sender":7,"eph_pk":"eph","nonce":"non","ct":"cipher","keys":[{"recipient":8,"nonce":"kn","key":"kk"}],"sig":"esig"})"
#define SM_STORED                                                                                      \
  R"({"id":100,"channel_id":11,"sender_id":7,"created":1700000000001,"edited":null,"envelope":)" SM_ENVELOPE \
  R"(,"reactions":[{"emoji":"\ud83d\udc4d","users":[8]}]})"
#define SM_TRACK R"({"mid":"0","user_id":8,"name":"mic"})"
#define SM_STATS                                                                                      \
  R"({"users":10,"bots":1,"servers":2,"messages":300,"files":4,"storage_bytes":5000,"online":3,)"    \
  R"("signups_7d":2,"plus_active":1,"banned":0,"open_reports":2,"version":"1.4.0","uptime_secs":86400})"
#define SM_STAFF_USER R"({"user":)" SM_USER R"(,"plus_until":0,"banned_until":5,"ban_reason":"spam","servers":2,"online":true})"
#define SM_STAFF_SERVER \
  R"({"id":5,"name":"Guild","owner_id":7,"owner":"ana","members":3,"channels":2,"boosts":1,"created":9,"verified":true})"
#define SM_AUDIT R"({"id":1,"ts":2,"actor":"mod","action":"ban","target":"bo","detail":"7 days"})"
#define SM_REPORT \
  R"({"id":41,"created":2,"status":"open","category":"spam","kind":"user","reporter_id":7,"reporter":"ana","user_id":8,"user":"bo"})"
#define SM_MOD_ACTION R"({"id":51,"ts":2,"actor":"mod","kind":"warn","detail":"be nice"})"
#define SM_APPEAL \
  R"({"id":61,"created":2,"user_id":8,"username":"bo","ban_until":3,"ban_reason":"spam","body":"sorry","status":"open"})"

// "ok", or the error's full text.
inline std::string decode_text(std::string_view text) {
  auto r = wire::parse_server_msg(text);
  return r.ok() ? std::string("ok") : r.error().text();
}

// The decoded kind, failing the test when the frame does not decode to K.
template <class K>
K decode_as(std::string_view text) {
  auto r = wire::parse_server_msg(text);
  EXPECT_TRUE(r.ok()) << text << "\n  -> " << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return K{};
  const K* kind = std::get_if<K>(&*r);
  EXPECT_NE(kind, nullptr) << text << "\n  -> decoded as " << wire::server_msg_tag(*r);
  return kind ? std::move(*std::get_if<K>(&*r)) : K{};
}

// One frame and the text it must give ("ok" or the full error text).
struct Case {
  std::string_view frame;
  std::string_view want;
};

inline void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.frame), c.want) << c.frame;
}

}  // namespace servermsg_test

namespace servermsg_test {

// One kind written by hand in both forms.
struct KindFrames {
  std::string_view tag;
  std::string object;
  std::string array;
};

// Both forms decode to the kind of `tag` and to equal values (so every field
// stands at its declared position in the array form).
inline void expect_both_forms(const KindFrames& k) {
  SCOPED_TRACE(std::string(k.tag));
  auto o = wire::parse_server_msg(k.object);
  auto a = wire::parse_server_msg(k.array);
  ASSERT_TRUE(o.ok()) << k.object << "\n  -> " << o.error().text();
  ASSERT_TRUE(a.ok()) << k.array << "\n  -> " << a.error().text();
  EXPECT_EQ(wire::server_msg_tag(*o), k.tag);
  EXPECT_EQ(wire::server_msg_tag(*a), k.tag);
  EXPECT_TRUE(*o == *a) << "object and array forms differ";
}

}  // namespace servermsg_test
