// Moderation (staff) kinds: the overview, paged searches and logs, single
// records after a staff action, one report in full, moderation history.
#include <string>
#include <vector>

#include "server_msg_test_util.hpp"

namespace {

using namespace servermsg_test;
namespace server = wire::server;

// Each entry gives a tag, then one message in the object form and again in the array form. The
// array form drops the outer field names and relies on a fixed order: "users", "total":41,
// "offset":40 become a list, then 41, then 40. The SM_ macros are joined in as adjacent string
// literals, so each must expand to a literal. DecodedValues picks entries by index, so a new entry
// put anywhere but the end shifts the frames it reads.
const std::vector<KindFrames> kStaffKinds = {
    {"staff_overview", R"({"t":"staff_overview","stats":)" SM_STATS "}", R"(["staff_overview",)" SM_STATS "]"},
    {"staff_users", R"({"t":"staff_users","users":[)" SM_STAFF_USER R"(],"total":41,"offset":40})",
     R"(["staff_users",[)" SM_STAFF_USER R"(],41,40])"},
    {"staff_servers", R"({"t":"staff_servers","servers":[)" SM_STAFF_SERVER R"(],"total":1,"offset":0})",
     R"(["staff_servers",[[5,"Guild",7,"ana",3,2,1,9,true]],1,0])"},
    {"staff_audit", R"({"t":"staff_audit","entries":[)" SM_AUDIT R"(],"total":9,"offset":8})",
     R"(["staff_audit",[[1,2,"mod","ban","bo","7 days"]],9,8])"},
    {"staff_user_updated", R"({"t":"staff_user_updated","user":)" SM_STAFF_USER "}",
     R"(["staff_user_updated",)" SM_STAFF_USER "]"},
    {"staff_server_deleted", R"({"t":"staff_server_deleted","server_id":5})", R"(["staff_server_deleted",5])"},
    {"staff_server_flags", R"({"t":"staff_server_flags","server_id":5,"verified":true,"partnered":false})",
     R"(["staff_server_flags",5,true,false])"},
    {"staff_system_sent", R"({"t":"staff_system_sent","message":)" SM_SYSTEM R"(,"user_id":8})",
     R"(["staff_system_sent",)" SM_SYSTEM R"(,8])"},
    {"staff_reports", R"({"t":"staff_reports","reports":[)" SM_REPORT R"(],"total":1,"offset":0,"status":"open"})",
     R"(["staff_reports",[)" SM_REPORT R"(],1,0,"open"])"},
    {"staff_report",
     R"({"t":"staff_report","report":)" SM_REPORT R"(,"user":)" SM_STAFF_USER R"(,"server":)" SM_STAFF_SERVER
     R"(,"history":[)" SM_MOD_ACTION "]}",
     R"(["staff_report",)" SM_REPORT "," SM_STAFF_USER "," SM_STAFF_SERVER R"(,[[51,2,"mod","warn","be nice"]]])"},
    {"staff_reports_resolved", R"({"t":"staff_reports_resolved","ids":[41,42],"status":"resolved"})",
     R"(["staff_reports_resolved",[41,42],"resolved"])"},
    {"staff_history", R"({"t":"staff_history","user_id":8,"entries":[)" SM_MOD_ACTION R"(],"reports":3})",
     R"(["staff_history",8,[)" SM_MOD_ACTION R"(],3])"},
    {"staff_appeals", R"({"t":"staff_appeals","appeals":[)" SM_APPEAL R"(],"total":1,"offset":0,"status":"open"})",
     R"(["staff_appeals",[)" SM_APPEAL R"(],1,0,"open"])"},
    {"staff_appeal_decided", R"({"t":"staff_appeal_decided","appeal":)" SM_APPEAL "}",
     R"(["staff_appeal_decided",[61,2,8,"bo",3,"spam","sorry","open"]])"},
};

TEST(ServerMsgStaff, EveryKindInBothForms) {
  // The count guards the table itself: an entry lost by mistake would otherwise just make the loop
  // shorter and still pass.
  ASSERT_EQ(kStaffKinds.size(), 14u);
  for (const KindFrames& k : kStaffKinds) expect_both_forms(k);
}

// Reads fields out of the table's frames, some through the object form and some through the array
// form. The type given to decode_as must match the entry at that index, for example 6 for the
// server flags and 9 for the single report.
TEST(ServerMsgStaff, DecodedValues) {
  const auto o = decode_as<server::StaffOverview>(kStaffKinds[0].object);
  EXPECT_EQ(o.stats.messages, 300u);
  EXPECT_EQ(o.stats.version, "1.4.0");
  EXPECT_EQ(o.stats.open_reports, 2u);
  const auto users = decode_as<server::StaffUsers>(kStaffKinds[1].array);
  // An ASSERT, because the next check reads element 0 and must not run on an empty list.
  ASSERT_EQ(users.users.size(), 1u);
  EXPECT_EQ(users.users[0].ban_reason, "spam");
  // Total and offset differ in the sample (41 and 40), so a decoder that swapped the two array
  // places would fail here.
  EXPECT_EQ(users.total, 41u);
  EXPECT_EQ(users.offset, 40u);
  EXPECT_TRUE(decode_as<server::StaffServers>(kStaffKinds[2].object).servers[0].verified);
  EXPECT_EQ(decode_as<server::StaffAudit>(kStaffKinds[3].object).entries[0].detail, "7 days");
  // The flags are true then false for the same reason: with equal values, an exchange of the two
  // positions would go unnoticed.
  EXPECT_EQ(decode_as<server::StaffServerFlags>(kStaffKinds[6].array), (server::StaffServerFlags{5, true, false}));
  EXPECT_EQ(decode_as<server::StaffSystemSent>(kStaffKinds[7].object).user_id, std::optional<std::int64_t>(8));
  EXPECT_EQ(decode_as<server::StaffReports>(kStaffKinds[8].array).reports[0].reporter_id,
            std::optional<std::int64_t>(7));
  const auto r = decode_as<server::StaffReport>(kStaffKinds[9].object);
  EXPECT_EQ(r.report.id, 41);
  // The user and the server of a report are optional, so presence is asserted before each is
  // dereferenced below.
  ASSERT_TRUE(r.user);
  EXPECT_EQ(r.user->user.username, "ana");
  ASSERT_TRUE(r.server);
  EXPECT_EQ(r.server->owner, "ana");
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0].kind, "warn");
  EXPECT_EQ(decode_as<server::StaffReportsResolved>(kStaffKinds[10].object),
            (server::StaffReportsResolved{{41, 42}, "resolved"}));
  EXPECT_EQ(decode_as<server::StaffHistory>(kStaffKinds[11].array).reports, 3u);
  EXPECT_EQ(decode_as<server::StaffAppeals>(kStaffKinds[12].object).status, "open");
  EXPECT_EQ(decode_as<server::StaffAppealDecided>(kStaffKinds[13].array).appeal.body, "sorry");
}

// Shows which fields may be absent and what they then hold. An absent optional and an explicit
// null both decode to nullopt, and an absent history decodes to an empty list.
TEST(ServerMsgStaff, OptionalAndDefaultedFields) {
  const std::string report = SM_REPORT;
  const auto only_report = decode_as<server::StaffReport>(R"({"t":"staff_report","report":)" + report + "}");
  EXPECT_EQ(only_report.user, std::nullopt);
  EXPECT_EQ(only_report.server, std::nullopt);
  EXPECT_TRUE(only_report.history.empty());
  // In the array form, fields with a default may be cut off from the end, so a report alone is
  // enough. The next two frames fill the user place, then also the server place, with null, and
  // must equal the same value.
  EXPECT_EQ(decode_as<server::StaffReport>(R"(["staff_report",)" + report + "]"), only_report);
  EXPECT_EQ(decode_as<server::StaffReport>(R"(["staff_report",)" + report + ",null]"), only_report);
  EXPECT_EQ(decode_as<server::StaffReport>(R"(["staff_report",)" + report + ",null,null]"), only_report);
  // Here the nulls come before the required report, so this also shows that member order does not
  // matter in the object form.
  EXPECT_EQ(decode_as<server::StaffReport>(R"({"t":"staff_report","user":null,"server":null,"report":)" + report + "}"),
            only_report);
  const std::string message = SM_SYSTEM;
  // The object form may leave user_id out. The array form may not: the Errors test expects a
  // length failure for the same message without its second element.
  EXPECT_EQ(decode_as<server::StaffSystemSent>(R"({"t":"staff_system_sent","message":)" + message + "}").user_id,
            std::nullopt);
  EXPECT_EQ(decode_as<server::StaffSystemSent>(R"({"t":"staff_system_sent","user_id":null,"message":)" + message + "}")
                .user_id,
            std::nullopt);
  // The extra "page" member is skipped, not refused, and an empty user list is a valid result.
  EXPECT_EQ(decode_as<server::StaffUsers>(R"({"t":"staff_users","users":[],"total":0,"offset":0,"page":2})"),
            (server::StaffUsers{{}, 0, 0}));
  // An empty id list is accepted, and so is the status "x": decoding takes the status as plain
  // text and does not compare it with a list of known values.
  EXPECT_TRUE(decode_as<server::StaffReportsResolved>(R"({"t":"staff_reports_resolved","ids":[],"status":"x"})").ids.empty());
  EXPECT_FALSE(decode_as<server::StaffServerFlags>(R"({"t":"staff_server_flags","server_id":1,"verified":false,"partnered":false})")
                   .verified);
}

TEST(ServerMsgStaff, Errors) {
  // Each pair is a frame and the error expected for it. Lengths leave out the tag, so
  // ["staff_users"] has length 0. A short array names the struct variant and its size, while an
  // overlong one, such as five elements for staff_report, says "expected 4 elements in sequence".
  // With several fields absent, the first in field order is named: total before offset. A null
  // counts as a first occurrence, so "user":null followed by another user is a duplicate. History
  // may be absent but not null. Counts are u32, so 4294967296, one past the maximum, is refused.
  expect_cases({
      {R"({"t":"staff_users","users":[],"total":0})", "missing field `offset`"},
      {R"({"t":"staff_users","users":[]})", "missing field `total`"},
      {R"({"t":"staff_users","users":[],"users":[],"total":0,"offset":0})", "duplicate field `users`"},
      {R"(["staff_users"])", "invalid length 0, expected struct variant ServerMsg::StaffUsers with 3 elements"},
      {R"({"t":"staff_users","users":[],"total":0,"offset":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"staff_servers","servers":[{"id":1}],"total":0,"offset":0})", "missing field `name`"},
      {R"({"t":"staff_audit","entries":null,"total":0,"offset":0})", "invalid type: null, expected a sequence"},
      {R"(["staff_system_sent",)" SM_SYSTEM "]",
       "invalid length 1, expected struct variant ServerMsg::StaffSystemSent with 2 elements"},
      {R"({"t":"staff_system_sent","user_id":8})", "missing field `message`"},
      {R"({"t":"staff_report","report":)" SM_REPORT R"(,"history":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"staff_report","user":null,"user":)" SM_STAFF_USER R"(,"report":)" SM_REPORT "}", "duplicate field `user`"},
      {R"({"t":"staff_report","user":)" SM_STAFF_USER R"(,"history":[]})", "missing field `report`"},
      {R"(["staff_report"])", "invalid length 0, expected struct variant ServerMsg::StaffReport with 4 elements"},
      {R"(["staff_report",)" SM_REPORT R"(,null,null,[],1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"t":"staff_report","report":{"id":1,"created":2,"status":"open","category":"c","kind":"user"}})",
       "missing field `reporter`"},
      {R"({"t":"staff_server_flags","server_id":1,"verified":null,"partnered":false})",
       "invalid type: null, expected a boolean"},
      {R"({"t":"staff_server_flags","server_id":1,"verified":true})", "missing field `partnered`"},
      {R"({"t":"staff_history","user_id":1,"entries":[],"reports":[]})", "invalid type: sequence, expected u32"},
      {R"({"t":"staff_history","user_id":1,"entries":[],"reports":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"staff_history","user_id":1,"entries":[],"reports":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"staff_reports_resolved","ids":null,"status":"x"})", "invalid type: null, expected a sequence"},
      {R"({"t":"staff_reports_resolved","ids":[1,1.5],"status":"x"})", "invalid type: floating point `1.5`, expected i64"},
      {R"(["staff_reports",[],0,0])", "invalid length 3, expected struct variant ServerMsg::StaffReports with 4 elements"},
      {R"(["staff_appeals",[],0,0])", "invalid length 3, expected struct variant ServerMsg::StaffAppeals with 4 elements"},
      {R"({"t":"staff_appeals","appeals":[],"total":0,"offset":0,"status":null})", "invalid type: null, expected a string"},
      {R"({"t":"staff_appeal_decided","appeal":{"id":1}})", "missing field `created`"},
      {R"({"t":"staff_overview","stats":{"users":1}})", "missing field `bots`"},
      {R"({"t":"staff_user_updated","user":)" SM_STAFF_USER R"(,"user":null})", "duplicate field `user`"},
      {R"({"t":"staff_server_deleted","server_id":"5"})", "invalid type: string \"5\", expected i64"},
  });
}

}  // namespace
