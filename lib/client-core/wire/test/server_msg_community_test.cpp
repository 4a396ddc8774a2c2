// Community, conversation and chat message kinds: servers, channels, members,
// invites, relationships, conversations, the System inbox, messages,
// reactions, history pages and typing.
#include <string>
#include <vector>

#include "server_msg_test_util.hpp"

namespace {

using namespace servermsg_test;
namespace server = wire::server;

// A row gives the tag, the object form and the array form of one message, and both forms have to
// describe the same values. Array elements are matched by position after the tag, so
// server_updated lists id, name, icon, boosts, verified and partnered without keys. DecodedValues
// looks rows up by number, from 0 for relationship_update to 16 for system_message, so append new
// rows or renumber those lookups. The SM_ fixtures must stay macros that expand to string
// literals, because they are joined by literal concatenation. In message_updated the tag comes
// last, which shows it need not lead the object.
const std::vector<KindFrames> kCommunityKinds = {
    {"relationship_update", R"({"t":"relationship_update","user":)" SM_USER2 R"(,"kind":"outgoing","status":"idle"})",
     R"(["relationship_update",)" SM_USER2 R"(,"outgoing","idle"])"},
    {"dm_added", R"({"t":"dm_added","dm":)" SM_DM "}", R"(["dm_added",)" SM_DM "]"},
    {"server_added", R"({"t":"server_added","server":)" SM_SERVER "}", R"(["server_added",)" SM_SERVER "]"},
    {"server_updated", R"({"t":"server_updated","server_id":5,"name":"G2","icon":"i","boosts":4,"verified":true,"partnered":true})",
     R"(["server_updated",5,"G2","i",4,true,true])"},
    {"server_removed", R"({"t":"server_removed","server_id":5})", R"(["server_removed",5])"},
    {"invite", R"({"t":"invite","server_id":5,"code":"abc","url":"https://x.example/i/abc"})",
     R"(["invite",5,"abc","https://x.example/i/abc"])"},
    {"member_joined", R"({"t":"member_joined","server_id":5,"member":)" SM_MEMBER "}",
     R"(["member_joined",5,[)" SM_USER_ARRAY R"(,"idle"]])"},
    {"member_left", R"({"t":"member_left","server_id":5,"user_id":8})", R"(["member_left",5,8])"},
    {"channel_created", R"({"t":"channel_created","channel":)" SM_CHANNEL "}",
     R"(["channel_created",[11,5,"general","text",1]])"},
    {"channel_deleted", R"({"t":"channel_deleted","server_id":5,"channel_id":11})", R"(["channel_deleted",5,11])"},
    {"message", R"({"t":"message","message":)" SM_STORED "}", R"(["message",)" SM_STORED "]"},
    {"message_updated", R"({"message":)" SM_STORED R"(,"t":"message_updated"})", R"(["message_updated",)" SM_STORED "]"},
    {"message_deleted", R"({"t":"message_deleted","channel_id":11,"message_id":100})", R"(["message_deleted",11,100])"},
    {"reaction_update", R"({"t":"reaction_update","channel_id":11,"message_id":100,"emoji":"\u2764","user_id":8,"add":true})",
     R"(["reaction_update",11,100,"\u2764",8,true])"},
    {"history", R"({"t":"history","channel_id":11,"messages":[)" SM_STORED R"(],"users":[)" SM_USER "," SM_USER2 R"(],"has_more":true})",
     R"(["history",11,[)" SM_STORED R"(],[)" SM_USER "," SM_USER2 R"(],true])"},
    {"typing", R"({"t":"typing","channel_id":11,"user_id":8})", R"(["typing",11,8])"},
    {"system_message", R"({"t":"system_message","message":)" SM_SYSTEM "}",
     R"(["system_message",[3,1700000000000,"Welcome",true,"info"]])"},
};

TEST(ServerMsgCommunity, EveryKindInBothForms) {
  // The count has to change together with the table; a row dropped or added by accident stops the
  // test here, before the loop runs.
  ASSERT_EQ(kCommunityKinds.size(), 17u);
  for (const KindFrames& k : kCommunityKinds) expect_both_forms(k);
}

// Reuses the table's frames but looks at the decoded structs, switching between the object and
// array columns so that both decoding paths get value checks. The expected values must follow the
// SM_ fixtures when those change.
TEST(ServerMsgCommunity, DecodedValues) {
  const auto r = decode_as<server::RelationshipUpdate>(kCommunityKinds[0].object);
  EXPECT_EQ(r.user.username, "bo");
  // The kind is optional in the struct, so the expected value is wrapped too;
  // OptionalAndDefaultedFields covers the case where it is absent.
  EXPECT_EQ(r.kind, std::optional(wire::RelationshipKind::outgoing));
  EXPECT_EQ(r.status, wire::PresenceStatus::idle);
  EXPECT_EQ(decode_as<server::DmAdded>(kCommunityKinds[1].object).dm.channel.kind, wire::ChannelKind::dm);
  EXPECT_EQ(decode_as<server::ServerAdded>(kCommunityKinds[2].array).server.icon,
            std::optional<std::string>("data:image/png;base64,AA"));
  // Comparing against a whole struct also fixes the element order: 5, "G2", "i", 4, true, true
  // have to land in the members in just that order.
  EXPECT_EQ(decode_as<server::ServerUpdated>(kCommunityKinds[3].array),
            (server::ServerUpdated{5, "G2", "i", 4, true, true}));
  EXPECT_EQ(decode_as<server::Invite>(kCommunityKinds[5].object), (server::Invite{5, "abc", "https://x.example/i/abc"}));
  // This row nests arrays inside the array: the member is a pair of a user array and "idle", so
  // the record within must be readable by position as well.
  EXPECT_EQ(decode_as<server::MemberJoined>(kCommunityKinds[6].array).member.user.id, 7);
  EXPECT_EQ(decode_as<server::MemberLeft>(kCommunityKinds[7].array), (server::MemberLeft{5, 8}));
  EXPECT_EQ(decode_as<server::ChannelCreated>(kCommunityKinds[8].object).channel.name, "general");
  EXPECT_EQ(decode_as<server::ChannelDeleted>(kCommunityKinds[9].object), (server::ChannelDeleted{5, 11}));
  const auto m = decode_as<server::Message>(kCommunityKinds[10].object).message;
  EXPECT_EQ(m.id, 100);
  // The timestamp is larger than 32 bits can hold, and its last digit of 1 would expose a value
  // that had been rounded on the way.
  EXPECT_EQ(m.created, 1700000000001);
  EXPECT_EQ(m.edited, std::nullopt);
  // The [0] lookups here and on the reactions need SM_STORED to keep at least one key entry and
  // one reaction.
  EXPECT_EQ(m.envelope.keys[0].recipient, 8);
  EXPECT_EQ(m.reactions[0].emoji, "\xf0\x9f\x91\x8d");
  EXPECT_EQ(decode_as<server::MessageDeleted>(kCommunityKinds[12].array), (server::MessageDeleted{11, 100}));
  EXPECT_EQ(decode_as<server::ReactionUpdate>(kCommunityKinds[13].array),
            (server::ReactionUpdate{11, 100, "\xe2\x9d\xa4", 8, true}));
  const auto h = decode_as<server::History>(kCommunityKinds[14].object);
  EXPECT_EQ(h.channel_id, 11);
  // The sizes are asserted, not just expected, because users[1] below would read past the end of a
  // shorter list.
  ASSERT_EQ(h.messages.size(), 1u);
  ASSERT_EQ(h.users.size(), 2u);
  EXPECT_EQ(h.users[1].username, "bo");
  EXPECT_TRUE(h.has_more);
  EXPECT_EQ(decode_as<server::Typing>(kCommunityKinds[15].array), (server::Typing{11, 8}));
  EXPECT_EQ(decode_as<server::SystemMessage>(kCommunityKinds[16].array).message,
            (wire::SystemMessage{3, 1700000000000, "Welcome", true, "info"}));
}

TEST(ServerMsgCommunity, OptionalAndDefaultedFields) {
  const std::string user = SM_USER2;
  // Without a kind member the result is nullopt. The string object is there because + needs a
  // std::string operand to build the frame at run time.
  EXPECT_EQ(decode_as<server::RelationshipUpdate>(R"({"t":"relationship_update","user":)" + user + R"(,"status":"online"})").kind,
            std::nullopt);
  // An explicit null gives the same result as leaving the member out, and it may stand before the
  // user.
  EXPECT_EQ(decode_as<server::RelationshipUpdate>(R"({"t":"relationship_update","kind":null,"user":)" + user +
                                                  R"(,"status":"online"})")
                .kind,
            std::nullopt);
  // In the array form the kind sits between two required elements, so it cannot be skipped: null
  // holds its place and the status stays third. The two-element frame in Errors is refused for
  // this reason.
  EXPECT_EQ(decode_as<server::RelationshipUpdate>(R"(["relationship_update",)" + user + R"(,null,"online"])").kind,
            std::nullopt);
  // Only the id and name are given, so the icon becomes nullopt, boosts 0 and both flags false.
  EXPECT_EQ(decode_as<server::ServerUpdated>(R"({"t":"server_updated","server_id":7,"name":"x"})"),
            (server::ServerUpdated{7, "x", std::nullopt, 0, false, false}));
  EXPECT_EQ(decode_as<server::ServerUpdated>(R"({"t":"server_updated","server_id":7,"name":"x","icon":null})").icon,
            std::nullopt);
  // The shortest array that works still carries a null for the icon, although the object form may
  // omit it. Only the elements after the icon can be cut off; Errors shows that stopping at the
  // name fails with length 2.
  EXPECT_EQ(decode_as<server::ServerUpdated>(R"(["server_updated",7,"x",null])"),
            (server::ServerUpdated{7, "x", std::nullopt, 0, false, false}));
  // An array may stop partway through the defaulted tail. Here the boosts and the first flag are
  // read as 3 and true, while the last flag keeps false.
  EXPECT_EQ(decode_as<server::ServerUpdated>(R"(["server_updated",7,"x",null,3,true])"),
            (server::ServerUpdated{7, "x", std::nullopt, 3, true, false}));
  // This is the largest u32, 2^32 - 1. Errors holds the next value up, 4294967296, which must be
  // refused.
  EXPECT_EQ(decode_as<server::ServerUpdated>(R"({"t":"server_updated","server_id":7,"name":"x","boosts":4294967295})").boosts,
            4294967295u);
  // A missing url becomes an empty string, not nullopt, so the struct cannot tell a missing url
  // from an empty one. Null is no substitute here: Errors expects it to fail, unlike a null icon.
  EXPECT_EQ(decode_as<server::Invite>(R"({"t":"invite","server_id":7,"code":"abc"})"), (server::Invite{7, "abc", ""}));
  EXPECT_EQ(decode_as<server::Invite>(R"(["invite",7,"abc"])"), (server::Invite{7, "abc", ""}));
  // An empty page is valid as long as the lists are sent as []. A null list is a type error, as
  // the rows in Errors show.
  const auto empty = decode_as<server::History>(R"({"t":"history","channel_id":1,"messages":[],"users":[],"has_more":false})");
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_TRUE(empty.users.empty());
  EXPECT_FALSE(empty.has_more);
  // Texts are kept as read: no trimming.
  EXPECT_EQ(decode_as<server::ServerUpdated>(R"({"t":"server_updated","server_id":7,"name":"  x \t"})").name, "  x \t");
}

// The exact error text is part of what is tested, so rewording a decoder message means changing
// these rows too. If several members are missing, the first in declaration order is named: a
// relationship_update without user and status reports `user`. Repeating a known member fails even
// if the first value was null, while an unknown one may appear twice, as the typing row marked ok
// shows.
TEST(ServerMsgCommunity, Errors) {
  const std::string user = SM_USER2;
  const std::string stored = SM_STORED;
  // Array lengths leave out the tag. A server_updated with 7 and "x" has length 2 and the error
  // names the struct variant with its full 6 elements; one with seven elements after the tag gets
  // the other wording, 6 elements in sequence. Values are not converted: 2.0 and "2" are refused
  // as i64, 1 and "true" as booleans. The integer 9223372036854775808 is one past the largest i64.
  expect_cases({
      {R"({"t":"relationship_update","kind":null,"kind":"friend","user":)" SM_USER2 R"(,"status":"online"})",
       "duplicate field `kind`"},
      {R"({"t":"relationship_update","kind":"friend","status":"online"})", "missing field `user`"},
      {R"({"t":"relationship_update","kind":"friend"})", "missing field `user`"},
      {R"(["relationship_update",)" SM_USER2 "]",
       "invalid length 1, expected struct variant ServerMsg::RelationshipUpdate with 3 elements"},
      {R"(["relationship_update",)" SM_USER2 R"(,null])",
       "invalid length 2, expected struct variant ServerMsg::RelationshipUpdate with 3 elements"},
      {R"({"t":"relationship_update","user":)" SM_USER2 R"(,"kind":"enemy","status":"online"})",
       "unknown variant `enemy`, expected one of `friend`, `incoming`, `outgoing`"},
      {R"({"t":"relationship_update","user":)" SM_USER2 R"(,"status":null})",
       "invalid type: null, expected string or map"},
      {R"({"t":"server_updated","server_id":7,"name":"x","boosts":null})", "invalid type: null, expected u32"},
      {R"({"t":"server_updated","server_id":7,"name":"x","verified":null})", "invalid type: null, expected a boolean"},
      {R"({"t":"server_updated","server_id":7,"name":"x","verified":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"server_updated","server_id":7,"name":"x","icon":null,"icon":"i"})", "duplicate field `icon`"},
      {R"({"t":"server_updated","server_id":7,"name":"x","boosts":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"server_updated","server_id":7,"name":"x","boosts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(["server_updated",7,"x"])", "invalid length 2, expected struct variant ServerMsg::ServerUpdated with 6 elements"},
      {R"(["server_updated",7,"x",null,0,false,false,1])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"t":"invite","server_id":7,"code":"abc","url":null})", "invalid type: null, expected a string"},
      {R"(["invite",7])", "invalid length 1, expected struct variant ServerMsg::Invite with 3 elements"},
      {R"({"t":"history","channel_id":1,"messages":[],"users":[]})", "missing field `has_more`"},
      {R"({"t":"history","channel_id":1,"messages":null,"users":[],"has_more":false})",
       "invalid type: null, expected a sequence"},
      {R"({"t":"history","channel_id":1,"messages":{},"users":[],"has_more":false})",
       "invalid type: map, expected a sequence"},
      // One bad element among good ones fails the whole page.
      {R"({"t":"history","channel_id":1,"messages":[)" SM_STORED "," SM_STORED R"(,{"id":1}],"users":[],"has_more":false})",
       "missing field `channel_id`"},
      {R"({"t":"history","channel_id":1,"messages":[],"users":[)" SM_USER R"(,7],"has_more":false})",
       "invalid type: integer `7`, expected struct UserInfo"},
      {R"(["history",1,[],[]])", "invalid length 3, expected struct variant ServerMsg::History with 4 elements"},
      {R"({"t":"reaction_update","channel_id":1,"message_id":2,"emoji":"x","user_id":3,"add":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"(["reaction_update",1,2,"x",3])",
       "invalid length 4, expected struct variant ServerMsg::ReactionUpdate with 5 elements"},
      {R"({"t":"typing","channel_id":1,"user_id":2,"extra":[1,2],"extra":null})", "ok"},
      {R"({"t":"typing","user_id":2})", "missing field `channel_id`"},
      {R"({"t":"member_left","server_id":1,"user_id":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"t":"member_joined","server_id":1})", "missing field `member`"},
      {R"({"t":"member_joined","server_id":1,"member":{"user":)" SM_USER R"(,"status":"gone"}})",
       "unknown variant `gone`, expected one of `online`, `idle`, `dnd`, `offline`"},
      {R"({"t":"message","message":null})", "invalid type: null, expected struct StoredMessage"},
      {R"({"t":"message"})", "missing field `message`"},
      {R"({"t":"message_updated","message":)" SM_STORED R"(,"message":)" SM_STORED "}", "duplicate field `message`"},
      {R"({"t":"message_deleted","channel_id":1,"message_id":"2"})", "invalid type: string \"2\", expected i64"},
      {R"({"t":"channel_created","channel":{"id":1,"name":"c","kind":"video","position":0}})",
       "unknown variant `video`, expected one of `text`, `voice`, `dm`"},
      {R"({"t":"channel_deleted","server_id":1})", "missing field `channel_id`"},
      {R"({"t":"server_removed","server_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"t":"dm_added","dm":{"channel":)" SM_CHANNEL R"(,"members":[]}})", "missing field `voice`"},
      {R"({"t":"server_added","server":[]})", "invalid length 0, expected struct ServerInfo with 10 elements"},
      {R"({"t":"system_message","message":{"id":1,"ts":2}})", "missing field `body`"},
  });
}

}  // namespace
