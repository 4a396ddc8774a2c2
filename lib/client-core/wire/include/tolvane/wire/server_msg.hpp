// ServerMsg: every message the server sends, one tagged union of 58 kinds in
// their fixed order (the order of the tags in the unknown-kind error, and the
// position each kind's decoder is found at).
//
//   json::Result<wire::ServerMsg> m = wire::parse_server_msg(frame_text);
//   if (!m) std::cerr << "bad server message: " << m.error().text() << '\n';
//   else if (auto* err = std::get_if<wire::server::Error>(&*m)) ...
//
// A frame is one JSON value: an object with the tag in its member "t"
// (anywhere among the others), or an array whose first element is the tag and
// whose other elements are the kind's fields in declaration order. Members a
// kind does not know are skipped; a repeated known member, an absent required
// one, a value of the wrong type or an integer out of range fails the frame
// with one exact text. Errors found while the text is read (syntax, the tag,
// trailing characters) carry a line and column; errors of a kind's fields do
// not. The decoded message owns its strings, moved out of the frame's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tolvane/json/parse.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/records.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/wire/records.hpp"
#include "tolvane/wire/variant_checks.hpp"

namespace tolvane::wire {

// The kinds, one record each. A field's presence rule (required, nullable,
// defaulted) is in its declaration below; a defaulted field's default is the
// member's initial value here. The struct's name is the kind's name in the
// reading errors ("struct variant ServerMsg::Error with 2 elements").
namespace server {

// The server's first message on every connection.
struct Challenge {
  // As the first alternative of ServerMsg, this is also the kind a default-constructed ServerMsg
  // holds, with an empty nonce and protocol 0. Such a value says nothing about what a server sent,
  // so take messages from a successful parse_server_msg.
  std::string nonce;
  std::string server_name;
  std::uint32_t protocol = 0;
  wire::SignupInfo signup;  // absent: no captcha, no e-mail step
  // The defaulted comparison goes through the members in declaration order, so a field added to a
  // kind takes part without an edit here, provided its type can be compared. Two ServerMsg values
  // are equal when they hold the same kind and that kind's members are equal.
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// Salt and KDF settings travel together because a key derived from a password depends on both: the
// same password with another salt, or with other settings, gives a different key. Both are
// required, so a frame with one of them missing fails instead of leaving an empty salt.
struct LoginParams {
  std::string salt;
  wire::KdfParams kdf;
  friend bool operator==(const LoginParams&, const LoginParams&) = default;
};

// The wire:: qualifier on the member is needed: inside this struct a bare KeyBackup names the
// struct itself, which is incomplete there and could not be its own member. SystemMessage at the
// end of this namespace has the same need.
struct KeyBackup {
  wire::KeyBackup backup;
  friend bool operator==(const KeyBackup&, const KeyBackup&) = default;
};

// The server accepted a sign-in; the starting state of the session.
struct AuthOk {
  wire::UserInfo me;
  // This initial value is not a default on the wire. The field is declared without "defaulted"
  // below, so a frame that leaves status_pref out fails rather than reading as online.
  wire::StatusPref status_pref = wire::StatusPref::online;
  std::vector<wire::ServerInfo> servers;
  std::vector<wire::DmInfo> dms;
  std::vector<wire::Relationship> relationships;
  std::vector<wire::UnreadCount> unread;
  // Required here but defaulted in voice_joined: an auth_ok must bring the member, though an empty
  // array satisfies it, while a voice_joined without it reads as an empty list.
  std::vector<wire::IceServer> ice_servers;
  // Taken as a whole when "limits" is absent, so a sign-in without that member still leaves the
  // session with usable limits and no separate "not sent" state to test for.
  wire::Limits limits = kDefaultLimits;
  // Since 0 lies before any present time, a plain "plus_until > now" in Unix milliseconds answers
  // false for an account without the tier as well as for one whose time has run out.
  std::int64_t plus_until = 0;  // Unix ms; 0: no paid tier
  std::vector<wire::Boost> boosts;
  std::vector<wire::BotInfo> bots;
  std::string http_token;  // bearer token of the HTTP interface; empty: none
  std::vector<wire::SystemMessage> system;
  // Null and an absent member both read as no value, which stays distinct from an empty string
  // that was actually sent.
  std::optional<std::string> email;
  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};

// Has the same shape as EmailUpdated but is a separate type, so that the variant keeps apart an
// address a code went to and an address now in effect. Code that handles both should branch on the
// kind before it takes the string.
struct EmailCodeSent {
  std::string email;
  friend bool operator==(const EmailCodeSent&, const EmailCodeSent&) = default;
};

struct EmailUpdated {
  std::string email;
  friend bool operator==(const EmailUpdated&, const EmailUpdated&) = default;
};

// {"t":"error","message":"No such channel"} reads with code 0, because code is defaulted; the
// message is required. A code of 0 therefore cannot be told from one that was not sent. A negative
// code, or one above 4,294,967,295, does not fit the member and fails the frame.
struct Error {
  std::string message;
  std::uint32_t code = 0;
  friend bool operator==(const Error&, const Error&) = default;
};

struct Suspended {
  // Test for the "no end date" value before doing arithmetic on it: adding even 1 to the largest
  // signed 64-bit integer overflows, which is undefined behaviour. A plain comparison with the
  // present time needs no special case, as that value lies after it.
  std::int64_t until = 0;  // Unix ms; the largest i64 for no end date
  std::string reason;
  // The three appeal members are defaulted, so a suspension without an appeal leaves them empty.
  // An absent member and one sent as "" look the same after reading.
  std::string appeal;
  std::string appeal_status;
  std::string appeal_response;
  friend bool operator==(const Suspended&, const Suspended&) = default;
};

// A unit kind: the tag is the whole message, {"t":"appeal_filed"} or ["appeal_filed"]. Having no
// members, two values of it always compare equal. If it gains a field, its Record must change from
// "unit variant" to "struct variant" too, or the checks at the end stop the build.
struct AppealFiled {
  friend bool operator==(const AppealFiled&, const AppealFiled&) = default;
};

// Acknowledges with the id alone and does not repeat what was reported, so the target has to be
// remembered by whoever needs it when this arrives.
struct ReportFiled {
  std::int64_t id = 0;
  friend bool operator==(const ReportFiled&, const ReportFiled&) = default;
};

// Carries a complete user record rather than a set of changes, so nothing marks which part is new;
// finding that out takes a comparison with the record held before.
struct UserUpdated {
  wire::UserInfo user;
  friend bool operator==(const UserUpdated&, const UserUpdated&) = default;
};

struct Presence {
  std::int64_t user_id = 0;
  // A starting value for the C++ object alone. The status is required on the wire, so a decoded
  // presence holds what was sent and does not fall back to online.
  wire::PresenceStatus status = wire::PresenceStatus::online;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// Uses StatusPref, the type of auth_ok's status_pref, where Presence uses PresenceStatus. They are
// separate types although both have an "online", so a chosen preference and a status shown for
// some user do not mix by accident.
struct SelfStatus {
  wire::StatusPref status = wire::StatusPref::online;
  friend bool operator==(const SelfStatus&, const SelfStatus&) = default;
};

// The kind is a nullable member: null reads as no value, which is how the frame says that no
// relationship is stated for this user. Check it before dereferencing; the user and the status are
// present either way.
struct RelationshipUpdate {
  wire::UserInfo user;
  std::optional<wire::RelationshipKind> kind;
  wire::PresenceStatus status = wire::PresenceStatus::online;
  friend bool operator==(const RelationshipUpdate&, const RelationshipUpdate&) = default;
};

struct DmAdded {
  wire::DmInfo dm;
  friend bool operator==(const DmAdded&, const DmAdded&) = default;
};

struct ServerAdded {
  wire::ServerInfo server;
  friend bool operator==(const ServerAdded&, const ServerAdded&) = default;
};

// Holds the values as they now stand, not a set of changes. An update that leaves out boosts,
// verified or partnered reads as 0, false and false, and after reading nothing tells that from
// values sent as such. A null icon likewise reads as no icon. Here boosts is a number, while the
// member of that name in auth_ok and boosts_updated is a list.
struct ServerUpdated {
  std::int64_t server_id = 0;
  std::string name;
  std::optional<std::string> icon;
  std::uint32_t boosts = 0;
  bool verified = false;
  bool partnered = false;
  friend bool operator==(const ServerUpdated&, const ServerUpdated&) = default;
};

struct ServerRemoved {
  std::int64_t server_id = 0;
  friend bool operator==(const ServerRemoved&, const ServerRemoved&) = default;
};

// Only the url may be left out, and it then reads as an empty string, so look for that before
// offering it as a link. The code is required.
struct Invite {
  std::int64_t server_id = 0;
  std::string code;
  std::string url;
  friend bool operator==(const Invite&, const Invite&) = default;
};

// Brings the full member record beside the server's id, whereas member_left names the same pair by
// two ids. Whoever needs details of a member who left must still hold them from earlier.
struct MemberJoined {
  std::int64_t server_id = 0;
  wire::MemberInfo member;
  friend bool operator==(const MemberJoined&, const MemberJoined&) = default;
};

struct MemberLeft {
  std::int64_t server_id = 0;
  std::int64_t user_id = 0;
  friend bool operator==(const MemberLeft&, const MemberLeft&) = default;
};

// Has no server_id next to the record, unlike channel_deleted, which gives the two ids and no
// record.
struct ChannelCreated {
  wire::ChannelInfo channel;
  friend bool operator==(const ChannelCreated&, const ChannelCreated&) = default;
};

struct ChannelDeleted {
  std::int64_t server_id = 0;
  std::int64_t channel_id = 0;
  friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
};

// The word "message" serves twice on the wire, as the tag and as the member holding the record:
// {"t":"message","message":{...}}. This type is also distinct from report_target::Message, which
// is a pair of ids.
struct Message {
  wire::StoredMessage message;
  friend bool operator==(const Message&, const Message&) = default;
};

// The payload type is that of Message, so the kind alone tells a changed message from a new one.
// Code that pulls out the StoredMessage and drops the kind loses that difference.
struct MessageUpdated {
  wire::StoredMessage message;
  friend bool operator==(const MessageUpdated&, const MessageUpdated&) = default;
};

// Names the message by channel and message id and carries no content, so a receiver that does not
// hold this message has nothing to remove.
struct MessageDeleted {
  std::int64_t channel_id = 0;
  std::int64_t message_id = 0;
  friend bool operator==(const MessageDeleted&, const MessageDeleted&) = default;
};

// One user, one emoji and one direction in each update: add true puts the reaction on, false takes
// it off. The flag is required, so its initial false is not taken for a removal when a frame
// leaves it out.
struct ReactionUpdate {
  std::int64_t channel_id = 0;
  std::int64_t message_id = 0;
  std::string emoji;
  std::int64_t user_id = 0;
  bool add = false;
  friend bool operator==(const ReactionUpdate&, const ReactionUpdate&) = default;
};

// The users come beside the messages as a list of their own, not nested in each message. The
// has_more flag is required, so a frame without it fails rather than reading as the end of the
// history.
struct History {
  std::int64_t channel_id = 0;
  std::vector<wire::StoredMessage> messages;
  std::vector<wire::UserInfo> users;
  bool has_more = false;
  friend bool operator==(const History&, const History&) = default;
};

// There is no stop flag and no time in it, so a receiver that shows a typing sign has to decide
// for itself when to take it away.
struct Typing {
  std::int64_t channel_id = 0;
  std::int64_t user_id = 0;
  friend bool operator==(const Typing&, const Typing&) = default;
};

struct VoiceState {
  std::optional<std::int64_t> server_id;  // none: a call in a conversation
  wire::VoiceChannelState state;
  friend bool operator==(const VoiceState&, const VoiceState&) = default;
};

// Without "sfu" the member keeps its initial false, and without "ice_servers" the list stays
// empty. The peers are required, but an empty array is enough to satisfy that.
struct VoiceJoined {
  std::int64_t channel_id = 0;
  std::vector<std::int64_t> peers;
  bool sfu = false;
  std::vector<wire::IceServer> ice_servers;
  friend bool operator==(const VoiceJoined&, const VoiceJoined&) = default;
};

// Names a channel and no user, so it cannot say who left; who is in a channel is a matter for
// voice_state.
struct VoiceLeft {
  std::int64_t channel_id = 0;
  friend bool operator==(const VoiceLeft&, const VoiceLeft&) = default;
};

// The two members are the sender's id and the envelope. It has no channel id, so the frame itself
// does not say which call a signal belongs to.
struct Signal {
  std::int64_t from = 0;
  wire::Envelope envelope;
  friend bool operator==(const Signal&, const Signal&) = default;
};

struct SfuAnswer {
  std::string sdp;
  friend bool operator==(const SfuAnswer&, const SfuAnswer&) = default;
};

// Unlike SfuAnswer, whose sdp is a plain required string, this one may be null while tracks are
// still listed. Handle the two apart: a missing description is not a reason to ignore the tracks.
struct SfuOffer {
  std::optional<std::string> sdp;
  std::vector<wire::SfuRemoteTrack> tracks;
  friend bool operator==(const SfuOffer&, const SfuOffer&) = default;
};

// Carries nothing that says which exchange it completes, so a receiver has to match it to its own
// state.
struct SfuRenegotiated {
  friend bool operator==(const SfuRenegotiated&, const SfuRenegotiated&) = default;
};

// The op is plain text, not an enumeration, so a name this client has not met still reads and
// arrives as sent. The "message" member is a string here, while in the kinds message and
// message_updated the same key holds a record.
struct SfuFailed {
  std::string op;
  std::string message;
  friend bool operator==(const SfuFailed&, const SfuFailed&) = default;
};

// Echoes nothing back, neither a number nor a time, so one pong cannot be tied to a particular
// request by its content.
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};

// A list with no mark for what was added or removed; its element type is that of auth_ok's boosts.
struct BoostsUpdated {
  std::vector<wire::Boost> boosts;
  friend bool operator==(const BoostsUpdated&, const BoostsUpdated&) = default;
};

// The token stands beside the bot's record and not within it. bot_token also delivers a token, but
// with the bot's id in place of the record, so code handling that kind has to find the bot by id.
struct BotCreated {
  wire::BotInfo bot;
  std::string token;
  friend bool operator==(const BotCreated&, const BotCreated&) = default;
};

struct BotToken {
  std::int64_t bot_id = 0;
  std::string token;
  friend bool operator==(const BotToken&, const BotToken&) = default;
};

struct BotUpdated {
  wire::BotInfo bot;
  friend bool operator==(const BotUpdated&, const BotUpdated&) = default;
};

// The id is the whole content; for the bot's name or other details, look at the record held from
// an earlier message before dropping it.
struct BotDeleted {
  std::int64_t bot_id = 0;
  friend bool operator==(const BotDeleted&, const BotDeleted&) = default;
};

// Wraps its figures in one record under "stats", so a new figure belongs in wire::StaffStats and
// leaves this kind alone.
struct StaffOverview {
  wire::StaffStats stats;
  friend bool operator==(const StaffOverview&, const StaffOverview&) = default;
};

// A slice of a longer list with its place in it. Nothing declared here ties total or offset to
// users.size(): {"t":"staff_users","users":[],"total":120,"offset":500} is well formed. Code that
// pages through the list should therefore expect an empty slice, and should not use total as an
// index bound for users.
struct StaffUsers {
  std::vector<wire::StaffUser> users;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const StaffUsers&, const StaffUsers&) = default;
};

struct StaffServers {
  std::vector<wire::StaffServer> servers;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const StaffServers&, const StaffServers&) = default;
};

// Has the paging shape of StaffUsers and StaffServers, but its list is called entries, so code
// shared between the three must be told which member to take.
struct StaffAudit {
  std::vector<wire::AuditEntry> entries;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const StaffAudit&, const StaffAudit&) = default;
};

// Replaces one row by a whole wire::StaffUser, the element type of StaffUsers; the member of the
// same name in user_updated is a wire::UserInfo.
struct StaffUserUpdated {
  wire::StaffUser user;
  friend bool operator==(const StaffUserUpdated&, const StaffUserUpdated&) = default;
};

struct StaffServerDeleted {
  std::int64_t server_id = 0;
  friend bool operator==(const StaffServerDeleted&, const StaffServerDeleted&) = default;
};

// Both flags come together and, unlike the same two in server_updated, neither is defaulted: a
// frame that leaves one out fails instead of reading as false.
struct StaffServerFlags {
  std::int64_t server_id = 0;
  bool verified = false;
  bool partnered = false;
  friend bool operator==(const StaffServerFlags&, const StaffServerFlags&) = default;
};

// Pairs the system message with an optional user id; null means the frame names no single user.
// Test the optional and not the number, since 0 would be an ordinary value of it.
struct StaffSystemSent {
  wire::SystemMessage message;
  std::optional<std::int64_t> user_id;
  friend bool operator==(const StaffSystemSent&, const StaffSystemSent&) = default;
};

// A page like StaffUsers with one status for the whole of it. That status is plain text, so an
// unknown word does not fail the frame.
struct StaffReports {
  std::vector<wire::Report> reports;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::string status;
  friend bool operator==(const StaffReports&, const StaffReports&) = default;
};

// The report with its surroundings. The user and the server are independent optionals: the type
// allows both, one or neither, so test each on its own. The history is empty when it was not sent,
// which looks the same as an account without past actions.
struct StaffReport {
  wire::Report report;
  std::optional<wire::StaffUser> user;
  std::optional<wire::StaffServer> server;
  std::vector<wire::ModAction> history;
  friend bool operator==(const StaffReport&, const StaffReport&) = default;
};

// One status covers the whole list of ids, so reports that end with different statuses cannot
// share a frame.
struct StaffReportsResolved {
  std::vector<std::int64_t> ids;
  std::string status;
  friend bool operator==(const StaffReportsResolved&, const StaffReportsResolved&) = default;
};

// The key "reports" is a number here and an array in staff_reports. The entries have the element
// type of StaffReport's history, so both can go through the same code.
struct StaffHistory {
  std::int64_t user_id = 0;
  std::vector<wire::ModAction> entries;
  std::uint32_t reports = 0;  // a count of reports about the account
  friend bool operator==(const StaffHistory&, const StaffHistory&) = default;
};

// Appeals in the shape of StaffReports: a page, its total and offset, and one status text for the
// page.
struct StaffAppeals {
  std::vector<wire::Appeal> appeals;
  std::uint32_t total = 0;
  std::uint32_t offset = 0;
  std::string status;
  friend bool operator==(const StaffAppeals&, const StaffAppeals&) = default;
};

struct StaffAppealDecided {
  wire::Appeal appeal;
  friend bool operator==(const StaffAppealDecided&, const StaffAppealDecided&) = default;
};

// As in KeyBackup, the qualifier picks the record from the enclosing namespace; without it the
// member would name this struct. auth_ok brings the same records as a list under "system", so both
// roads can feed one handler.
struct SystemMessage {
  wire::SystemMessage message;
  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};

}  // namespace server

using ServerMsg = std::variant<
    server::Challenge,
    server::LoginParams,
    server::KeyBackup,
    server::AuthOk,
    server::EmailCodeSent,
    server::EmailUpdated,
    server::Error,
    server::Suspended,
    server::AppealFiled,
    server::ReportFiled,
    server::UserUpdated,
    server::Presence,
    server::SelfStatus,
    server::RelationshipUpdate,
    server::DmAdded,
    server::ServerAdded,
    server::ServerUpdated,
    server::ServerRemoved,
    server::Invite,
    server::MemberJoined,
    server::MemberLeft,
    server::ChannelCreated,
    server::ChannelDeleted,
    server::Message,
    server::MessageUpdated,
    server::MessageDeleted,
    server::ReactionUpdate,
    server::History,
    server::Typing,
    server::VoiceState,
    server::VoiceJoined,
    server::VoiceLeft,
    server::Signal,
    server::SfuAnswer,
    server::SfuOffer,
    server::SfuRenegotiated,
    server::SfuFailed,
    server::Pong,
    server::BoostsUpdated,
    server::BotCreated,
    server::BotToken,
    server::BotUpdated,
    server::BotDeleted,
    server::StaffOverview,
    server::StaffUsers,
    server::StaffServers,
    server::StaffAudit,
    server::StaffUserUpdated,
    server::StaffServerDeleted,
    server::StaffServerFlags,
    server::StaffSystemSent,
    server::StaffReports,
    server::StaffReport,
    server::StaffReportsResolved,
    server::StaffHistory,
    server::StaffAppeals,
    server::StaffAppealDecided,
    server::SystemMessage>;

// Follows the union by itself and sizes the tag array, so adding a kind moves it at once; the
// check at the end of this header then fails until the expected number is changed on purpose.
inline constexpr std::size_t kServerMsgKindCount = std::variant_size_v<ServerMsg>;

// Decodes the whole text of one frame: the message, or the first problem met
// in reading order as one error (see the top of this header).
json::Result<ServerMsg> parse_server_msg(std::string_view text);

// The tag of the message's kind ("auth_ok").
std::string_view server_msg_tag(const ServerMsg& msg) noexcept;

// Holds what the message carries for the page to its page bounds where it is
// (json::hold_to_page_bounds): users, members, bots, servers, channels and
// every other record and list, so that what the core keeps of it, and hands
// on, follows the bounds and never what was sent. What the core itself reads
// is kept whole: the sealed kinds (message, message_updated, the messages of
// a history page, signal), which the message pipeline opens and holds, and
// auth_ok's http_token. Called on each message as it arrives, before any of
// it is stored.
//
// The roster of the call the user is in (a voice_state of channel
// `call_channel`) is held to kCallRosterBound instead of a roster's bound:
// the page hands its media key to exactly those in its call, so a call's
// roster cut at a roster's bound would leave those past it without the key.
inline constexpr std::size_t kCallRosterBound = 5'000;
// Changes the message in place, so what was cut cannot be had back from it. With call_channel 5, a
// voice_state of channel 5 keeps 3,000 people on its roster, while 6,000 are held to 5,000; the
// same roster for channel 6 gets the ordinary bound. Leaving the argument out means no call, and
// no roster is given the larger bound.
void hold_to_page_bounds(ServerMsg& msg, std::optional<std::int64_t> call_channel = std::nullopt);

// A sign-in's servers past the page's list of them (auth_ok's "servers"
// bound) reach the page by id and name alone, up to this many (auth_ok's
// "servers_unlisted", which the pipeline makes): some 120 bytes each at
// most, so that every server the user is in can be found and opened without
// the page holding more than its list of servers in full. Past it they are
// counted only ("servers_count").
inline constexpr std::size_t kUnlistedServerNames = 10'000;

// The table of the 58 tags in declaration order, as the tagged reader uses it.
const json::TagTable& server_msg_tag_table();

}  // namespace tolvane::wire

namespace tolvane::json {

// A specialisation has to be declared before anything uses Record for its kind, as C++ does not
// allow one to follow an implicit instantiation. That is why the compile-time checks, which need
// the tags of the whole union, stand after the last of these.
template <>
struct Record<wire::server::Challenge> {
  using T = wire::server::Challenge;
  // The text looked for in the frame's "t". Changing it changes the protocol; the struct and the
  // description must then be renamed to the same words.
  static constexpr std::string_view tag = "challenge";
  static constexpr std::string_view description = "struct variant ServerMsg::Challenge";
  // The order of this tuple is the order of the elements in the array form, so swapping two lines
  // changes how arrays are read while objects still read as before. The key is separate from the
  // C++ member: renaming nonce in the struct leaves the wire text as it is. A shortened nonce
  // would be a different value, hence "whole", while a server's name may be shortened for display.
  static constexpr auto fields = std::tuple{
      field<&T::nonce>("nonce", bound::whole(256)),
      field<&T::server_name>("server_name", bound::text(100)),
      field<&T::protocol>("protocol"),
      field<&T::signup>("signup", defaulted),
  };
};

template <>
struct Record<wire::server::LoginParams> {
  using T = wire::server::LoginParams;
  static constexpr std::string_view tag = "login_params";
  static constexpr std::string_view description = "struct variant ServerMsg::LoginParams";
  // The salt is held whole because a shortened one would still look usable but lead to a different
  // key, and the sign-in would fail with no sign of the cause.
  static constexpr auto fields = std::tuple{
      field<&T::salt>("salt", bound::whole(256)),
      field<&T::kdf>("kdf"),
  };
};

// Describes the message kind, not the wire::KeyBackup inside it; how that record is read is
// settled by its own description, reached through the "backup" field.
template <>
struct Record<wire::server::KeyBackup> {
  using T = wire::server::KeyBackup;
  static constexpr std::string_view tag = "key_backup";
  static constexpr std::string_view description = "struct variant ServerMsg::KeyBackup";
  static constexpr auto fields = std::tuple{
      field<&T::backup>("backup"),
  };
};

template <>
struct Record<wire::server::AuthOk> {
  using T = wire::server::AuthOk;
  static constexpr std::string_view tag = "auth_ok";
  static constexpr std::string_view description = "struct variant ServerMsg::AuthOk";
  // In the array form the tag is element 0 and plus_until element 9, so a field put in before it
  // would shift it and what follows; append new ones. For 12,000 servers, the first list holds
  // 1,000 in full, kUnlistedServerNames lets another 10,000 through by id and name, and the last
  // 1,000 show up in the count alone.
  static constexpr auto fields = std::tuple{
      field<&T::me>("me"),
      field<&T::status_pref>("status_pref"),
      // one's own lists, well above any account, each with its true count
      // when cut (the page says so); unread counts follow the conversations
      // and a few servers' channels
      field<&T::servers>("servers", bound::items(1000).with_count()),
      field<&T::dms>("dms", bound::items(10'000).with_count()),
      field<&T::relationships>("relationships", bound::items(10'000).with_count()),
      field<&T::unread>("unread", bound::items(12'000).with_count()),
      field<&T::ice_servers>("ice_servers"),
      field<&T::limits>("limits", defaulted),
      field<&T::plus_until>("plus_until", defaulted),
      field<&T::boosts>("boosts", defaulted, bound::items(1000).with_count()),
      field<&T::bots>("bots", defaulted, bound::items(1000).with_count()),
      // a token is used whole or not at all
      field<&T::http_token>("http_token", defaulted, bound::whole(4096)),
      field<&T::system>("system", defaulted),
      field<&T::email>("email", nullable_defaulted, bound::whole(512)),
  };
};

template <>
struct Record<wire::server::EmailCodeSent> {
  using T = wire::server::EmailCodeSent;
  static constexpr std::string_view tag = "email_code_sent";
  static constexpr std::string_view description = "struct variant ServerMsg::EmailCodeSent";
  // Whole, because an address with its end cut off is another address, or none.
  static constexpr auto fields = std::tuple{
      field<&T::email>("email", bound::whole(512)),
  };
};

template <>
struct Record<wire::server::EmailUpdated> {
  using T = wire::server::EmailUpdated;
  static constexpr std::string_view tag = "email_updated";
  static constexpr std::string_view description = "struct variant ServerMsg::EmailUpdated";
  static constexpr auto fields = std::tuple{
      field<&T::email>("email", bound::whole(512)),
  };
};

template <>
struct Record<wire::server::Error> {
  using T = wire::server::Error;
  static constexpr std::string_view tag = "error";
  static constexpr std::string_view description = "struct variant ServerMsg::Error";
  // In the array form this is ["error", message, code], the text before the number.
  static constexpr auto fields = std::tuple{
      // a sentence; the sign-in roads give it to the page as their failure
      field<&T::message>("message", bound::text(1000)),
      field<&T::code>("code", defaulted),
  };
};

template <>
struct Record<wire::server::Suspended> {
  using T = wire::server::Suspended;
  static constexpr std::string_view tag = "suspended";
  static constexpr std::string_view description = "struct variant ServerMsg::Suspended";
  // The end and the reason are required while the appeal's three fields are defaulted, so a
  // suspension that was not appealed needs no empty placeholders.
  static constexpr auto fields = std::tuple{
      field<&T::until>("until"),
      field<&T::reason>("reason", bound::text(1000)),
      // the appeal form allows 1,500 characters
      field<&T::appeal>("appeal", defaulted, bound::text(3000)),
      field<&T::appeal_status>("appeal_status", defaulted, bound::text(32)),
      field<&T::appeal_response>("appeal_response", defaulted, bound::text(3000)),
  };
};

// There is no alias T because there are no fields to point at. The empty tuple and the words "unit
// variant" belong together and change together.
template <>
struct Record<wire::server::AppealFiled> {
  static constexpr std::string_view tag = "appeal_filed";
  static constexpr std::string_view description = "unit variant ServerMsg::AppealFiled";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<wire::server::ReportFiled> {
  using T = wire::server::ReportFiled;
  static constexpr std::string_view tag = "report_filed";
  static constexpr std::string_view description = "struct variant ServerMsg::ReportFiled";
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
  };
};

template <>
struct Record<wire::server::UserUpdated> {
  using T = wire::server::UserUpdated;
  static constexpr std::string_view tag = "user_updated";
  static constexpr std::string_view description = "struct variant ServerMsg::UserUpdated";
  static constexpr auto fields = std::tuple{
      field<&T::user>("user"),
  };
};

template <>
struct Record<wire::server::Presence> {
  using T = wire::server::Presence;
  static constexpr std::string_view tag = "presence";
  static constexpr std::string_view description = "struct variant ServerMsg::Presence";
  // Both are required. The key "status" is used by several kinds with different types: a
  // PresenceStatus here, a StatusPref in self_status and plain text in the staff kinds, so what a
  // value may be depends on the tag.
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::server::SelfStatus> {
  using T = wire::server::SelfStatus;
  static constexpr std::string_view tag = "self_status";
  static constexpr std::string_view description = "struct variant ServerMsg::SelfStatus";
  static constexpr auto fields = std::tuple{
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::server::RelationshipUpdate> {
  using T = wire::server::RelationshipUpdate;
  static constexpr std::string_view tag = "relationship_update";
  static constexpr std::string_view description = "struct variant ServerMsg::RelationshipUpdate";
  // Nullable without a default: null is a valid kind, but there is no fallback declared for
  // leaving the key out. Adding a default would turn a frame that lost the key into one that
  // states no relationship.
  static constexpr auto fields = std::tuple{
      field<&T::user>("user"),
      field<&T::kind>("kind", nullable),
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::server::DmAdded> {
  using T = wire::server::DmAdded;
  static constexpr std::string_view tag = "dm_added";
  static constexpr std::string_view description = "struct variant ServerMsg::DmAdded";
  static constexpr auto fields = std::tuple{
      field<&T::dm>("dm"),
  };
};

template <>
struct Record<wire::server::ServerAdded> {
  using T = wire::server::ServerAdded;
  static constexpr std::string_view tag = "server_added";
  static constexpr std::string_view description = "struct variant ServerMsg::ServerAdded";
  static constexpr auto fields = std::tuple{
      field<&T::server>("server"),
  };
};

template <>
struct Record<wire::server::ServerUpdated> {
  using T = wire::server::ServerUpdated;
  static constexpr std::string_view tag = "server_updated";
  static constexpr std::string_view description = "struct variant ServerMsg::ServerUpdated";
  // The icon is nullable but not defaulted, while the three fields after it fall back to 0 and
  // false. The icon is also held whole, since encoded image data cut at some point no longer gives
  // the image.
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::name>("name", bound::text(100)),
      // as a server's icon in ServerInfo
      field<&T::icon>("icon", nullable, bound::whole(786'432)),
      field<&T::boosts>("boosts", defaulted),
      field<&T::verified>("verified", defaulted),
      field<&T::partnered>("partnered", defaulted),
  };
};

template <>
struct Record<wire::server::ServerRemoved> {
  using T = wire::server::ServerRemoved;
  static constexpr std::string_view tag = "server_removed";
  static constexpr std::string_view description = "struct variant ServerMsg::ServerRemoved";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
  };
};

template <>
struct Record<wire::server::Invite> {
  using T = wire::server::Invite;
  static constexpr std::string_view tag = "invite";
  static constexpr std::string_view description = "struct variant ServerMsg::Invite";
  // Code and url are held whole, as a shortened one would point to another invite or to nothing;
  // the url has the larger bound of the two.
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::code>("code", bound::whole(256)),
      field<&T::url>("url", defaulted, bound::whole(4096)),
  };
};

template <>
struct Record<wire::server::MemberJoined> {
  using T = wire::server::MemberJoined;
  static constexpr std::string_view tag = "member_joined";
  static constexpr std::string_view description = "struct variant ServerMsg::MemberJoined";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::member>("member"),
  };
};

template <>
struct Record<wire::server::MemberLeft> {
  using T = wire::server::MemberLeft;
  static constexpr std::string_view tag = "member_left";
  static constexpr std::string_view description = "struct variant ServerMsg::MemberLeft";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::user_id>("user_id"),
  };
};

template <>
struct Record<wire::server::ChannelCreated> {
  using T = wire::server::ChannelCreated;
  static constexpr std::string_view tag = "channel_created";
  static constexpr std::string_view description = "struct variant ServerMsg::ChannelCreated";
  static constexpr auto fields = std::tuple{
      field<&T::channel>("channel"),
  };
};

template <>
struct Record<wire::server::ChannelDeleted> {
  using T = wire::server::ChannelDeleted;
  static constexpr std::string_view tag = "channel_deleted";
  static constexpr std::string_view description = "struct variant ServerMsg::ChannelDeleted";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::channel_id>("channel_id"),
  };
};

template <>
struct Record<wire::server::Message> {
  using T = wire::server::Message;
  static constexpr std::string_view tag = "message";
  static constexpr std::string_view description = "struct variant ServerMsg::Message";
  // No bound is set on this field, in line with the rule that sealed messages stay whole: a
  // ciphertext with its end missing could not be opened.
  static constexpr auto fields = std::tuple{
      field<&T::message>("message"),
  };
};

template <>
struct Record<wire::server::MessageUpdated> {
  using T = wire::server::MessageUpdated;
  static constexpr std::string_view tag = "message_updated";
  static constexpr std::string_view description = "struct variant ServerMsg::MessageUpdated";
  static constexpr auto fields = std::tuple{
      field<&T::message>("message"),
  };
};

template <>
struct Record<wire::server::MessageDeleted> {
  using T = wire::server::MessageDeleted;
  static constexpr std::string_view tag = "message_deleted";
  static constexpr std::string_view description = "struct variant ServerMsg::MessageDeleted";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::message_id>("message_id"),
  };
};

template <>
struct Record<wire::server::ReactionUpdate> {
  using T = wire::server::ReactionUpdate;
  static constexpr std::string_view tag = "reaction_update";
  static constexpr std::string_view description = "struct variant ServerMsg::ReactionUpdate";
  // The emoji is held whole because one visible emoji can be a sequence of several code points;
  // cut within it, the text would show as a different emoji or as broken characters.
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::message_id>("message_id"),
      field<&T::emoji>("emoji", bound::whole(256)),
      field<&T::user_id>("user_id"),
      field<&T::add>("add"),
  };
};

template <>
struct Record<wire::server::History> {
  using T = wire::server::History;
  static constexpr std::string_view tag = "history";
  static constexpr std::string_view description = "struct variant ServerMsg::History";
  // Neither list asks for a count when it is cut, unlike the lists of auth_ok, so its length after
  // the bounds is not proof of how many were sent.
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      // far above a page of history
      field<&T::messages>("messages", bound::items(200)),
      field<&T::users>("users", bound::items(1000)),
      field<&T::has_more>("has_more"),
  };
};

template <>
struct Record<wire::server::Typing> {
  using T = wire::server::Typing;
  static constexpr std::string_view tag = "typing";
  static constexpr std::string_view description = "struct variant ServerMsg::Typing";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::user_id>("user_id"),
  };
};

template <>
struct Record<wire::server::VoiceState> {
  using T = wire::server::VoiceState;
  static constexpr std::string_view tag = "voice_state";
  static constexpr std::string_view description = "struct variant ServerMsg::VoiceState";
  // With nullable_defaulted, leaving server_id out and sending null come to the same: a call
  // outside a server. The state is required in both cases.
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id", nullable_defaulted),
      field<&T::state>("state"),
  };
};

template <>
struct Record<wire::server::VoiceJoined> {
  using T = wire::server::VoiceJoined;
  static constexpr std::string_view tag = "voice_joined";
  static constexpr std::string_view description = "struct variant ServerMsg::VoiceJoined";
  // Peers are bare ids, so the bound of 500 counts numbers and not records.
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::peers>("peers", bound::items(500)),
      field<&T::sfu>("sfu", defaulted),
      field<&T::ice_servers>("ice_servers", defaulted),
  };
};

template <>
struct Record<wire::server::VoiceLeft> {
  using T = wire::server::VoiceLeft;
  static constexpr std::string_view tag = "voice_left";
  static constexpr std::string_view description = "struct variant ServerMsg::VoiceLeft";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
  };
};

template <>
struct Record<wire::server::Signal> {
  using T = wire::server::Signal;
  static constexpr std::string_view tag = "signal";
  static constexpr std::string_view description = "struct variant ServerMsg::Signal";
  // The envelope has no bound here because the message pipeline opens it and needs it complete.
  static constexpr auto fields = std::tuple{
      field<&T::from>("from"),
      field<&T::envelope>("envelope"),
  };
};

template <>
struct Record<wire::server::SfuAnswer> {
  using T = wire::server::SfuAnswer;
  static constexpr std::string_view tag = "sfu_answer";
  static constexpr std::string_view description = "struct variant ServerMsg::SfuAnswer";
  static constexpr auto fields = std::tuple{
      // a session description is used whole or not at all
      field<&T::sdp>("sdp", bound::whole(1'048'576)),
  };
};

template <>
struct Record<wire::server::SfuOffer> {
  using T = wire::server::SfuOffer;
  static constexpr std::string_view tag = "sfu_offer";
  static constexpr std::string_view description = "struct variant ServerMsg::SfuOffer";
  // The description has the same bound as in sfu_answer, and the tracks are limited by number.
  // Null for the description is accepted, but the tracks must be an array.
  static constexpr auto fields = std::tuple{
      field<&T::sdp>("sdp", nullable, bound::whole(1'048'576)),
      field<&T::tracks>("tracks", bound::items(1000)),
  };
};

// Also a unit kind, with the tag as its whole content; see AppealFiled for what must change if it
// gains a field.
template <>
struct Record<wire::server::SfuRenegotiated> {
  static constexpr std::string_view tag = "sfu_renegotiated";
  static constexpr std::string_view description = "unit variant ServerMsg::SfuRenegotiated";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<wire::server::SfuFailed> {
  using T = wire::server::SfuFailed;
  static constexpr std::string_view tag = "sfu_failed";
  static constexpr std::string_view description = "struct variant ServerMsg::SfuFailed";
  // Both texts are required, so a failure reaches the client with the operation it belongs to or
  // not at all.
  static constexpr auto fields = std::tuple{
      field<&T::op>("op"),
      field<&T::message>("message"),
  };
};

template <>
struct Record<wire::server::Pong> {
  static constexpr std::string_view tag = "pong";
  static constexpr std::string_view description = "unit variant ServerMsg::Pong";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<wire::server::BoostsUpdated> {
  using T = wire::server::BoostsUpdated;
  static constexpr std::string_view tag = "boosts_updated";
  static constexpr std::string_view description = "struct variant ServerMsg::BoostsUpdated";
  // Keeping the bound and the count equal to those in auth_ok matters: if one changed alone, the
  // same set of boosts would be shown in a different length after an update than after a sign-in.
  static constexpr auto fields = std::tuple{
      // as one's boosts at sign-in
      field<&T::boosts>("boosts", bound::items(1000).with_count()),
  };
};

template <>
struct Record<wire::server::BotCreated> {
  using T = wire::server::BotCreated;
  static constexpr std::string_view tag = "bot_created";
  static constexpr std::string_view description = "struct variant ServerMsg::BotCreated";
  // A token works only as a complete string, so it is held whole; bot_token uses the same bound
  // and the two should change together.
  static constexpr auto fields = std::tuple{
      field<&T::bot>("bot"),
      field<&T::token>("token", bound::whole(1024)),
  };
};

template <>
struct Record<wire::server::BotToken> {
  using T = wire::server::BotToken;
  static constexpr std::string_view tag = "bot_token";
  static constexpr std::string_view description = "struct variant ServerMsg::BotToken";
  static constexpr auto fields = std::tuple{
      field<&T::bot_id>("bot_id"),
      field<&T::token>("token", bound::whole(1024)),
  };
};

template <>
struct Record<wire::server::BotUpdated> {
  using T = wire::server::BotUpdated;
  static constexpr std::string_view tag = "bot_updated";
  static constexpr std::string_view description = "struct variant ServerMsg::BotUpdated";
  static constexpr auto fields = std::tuple{
      field<&T::bot>("bot"),
  };
};

template <>
struct Record<wire::server::BotDeleted> {
  using T = wire::server::BotDeleted;
  static constexpr std::string_view tag = "bot_deleted";
  static constexpr std::string_view description = "struct variant ServerMsg::BotDeleted";
  static constexpr auto fields = std::tuple{
      field<&T::bot_id>("bot_id"),
  };
};

template <>
struct Record<wire::server::StaffOverview> {
  using T = wire::server::StaffOverview;
  static constexpr std::string_view tag = "staff_overview";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffOverview";
  static constexpr auto fields = std::tuple{
      field<&T::stats>("stats"),
  };
};

template <>
struct Record<wire::server::StaffUsers> {
  using T = wire::server::StaffUsers;
  static constexpr std::string_view tag = "staff_users";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffUsers";
  // In the array form this is ["staff_users", users, total, offset]. Total and offset are both
  // unsigned 32-bit numbers, so swapping their two lines would still compile and still read, with
  // the values exchanged.
  static constexpr auto fields = std::tuple{
      field<&T::users>("users"),
      field<&T::total>("total"),
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::server::StaffServers> {
  using T = wire::server::StaffServers;
  static constexpr std::string_view tag = "staff_servers";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffServers";
  static constexpr auto fields = std::tuple{
      field<&T::servers>("servers"),
      field<&T::total>("total"),
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::server::StaffAudit> {
  using T = wire::server::StaffAudit;
  static constexpr std::string_view tag = "staff_audit";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffAudit";
  static constexpr auto fields = std::tuple{
      field<&T::entries>("entries"),
      field<&T::total>("total"),
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::server::StaffUserUpdated> {
  using T = wire::server::StaffUserUpdated;
  static constexpr std::string_view tag = "staff_user_updated";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffUserUpdated";
  static constexpr auto fields = std::tuple{
      field<&T::user>("user"),
  };
};

template <>
struct Record<wire::server::StaffServerDeleted> {
  using T = wire::server::StaffServerDeleted;
  static constexpr std::string_view tag = "staff_server_deleted";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffServerDeleted";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
  };
};

template <>
struct Record<wire::server::StaffServerFlags> {
  using T = wire::server::StaffServerFlags;
  static constexpr std::string_view tag = "staff_server_flags";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffServerFlags";
  // Two required booleans next to each other: in the array form their order alone tells them
  // apart, verified first.
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::verified>("verified"),
      field<&T::partnered>("partnered"),
  };
};

template <>
struct Record<wire::server::StaffSystemSent> {
  using T = wire::server::StaffSystemSent;
  static constexpr std::string_view tag = "staff_system_sent";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffSystemSent";
  // Null is how a frame states that there is no single user; the key is not given a default,
  // unlike the optional fields of staff_report.
  static constexpr auto fields = std::tuple{
      field<&T::message>("message"),
      field<&T::user_id>("user_id", nullable),
  };
};

template <>
struct Record<wire::server::StaffReports> {
  using T = wire::server::StaffReports;
  static constexpr std::string_view tag = "staff_reports";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffReports";
  // The status comes last, after the three paging fields that staff_users also has in this order,
  // and is required like them.
  static constexpr auto fields = std::tuple{
      field<&T::reports>("reports"),
      field<&T::total>("total"),
      field<&T::offset>("offset"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::server::StaffReport> {
  using T = wire::server::StaffReport;
  static constexpr std::string_view tag = "staff_report";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffReport";
  // Only the report itself must be there. The optional records accept null or absence, and the
  // history falls back to an empty list, so a bare {"t":"staff_report","report":{...}} reads.
  static constexpr auto fields = std::tuple{
      field<&T::report>("report"),
      field<&T::user>("user", nullable_defaulted),
      field<&T::server>("server", nullable_defaulted),
      field<&T::history>("history", defaulted),
  };
};

template <>
struct Record<wire::server::StaffReportsResolved> {
  using T = wire::server::StaffReportsResolved;
  static constexpr std::string_view tag = "staff_reports_resolved";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffReportsResolved";
  static constexpr auto fields = std::tuple{
      field<&T::ids>("ids"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::server::StaffHistory> {
  using T = wire::server::StaffHistory;
  static constexpr std::string_view tag = "staff_history";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffHistory";
  // The count in "reports" must be an integer that fits 32 unsigned bits; sending the list of
  // reports under this key fails the frame as a wrong type.
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::entries>("entries"),
      field<&T::reports>("reports"),
  };
};

template <>
struct Record<wire::server::StaffAppeals> {
  using T = wire::server::StaffAppeals;
  static constexpr std::string_view tag = "staff_appeals";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffAppeals";
  // The field order matches staff_reports, list, total, offset, status, with the list under its
  // own key.
  static constexpr auto fields = std::tuple{
      field<&T::appeals>("appeals"),
      field<&T::total>("total"),
      field<&T::offset>("offset"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::server::StaffAppealDecided> {
  using T = wire::server::StaffAppealDecided;
  static constexpr std::string_view tag = "staff_appeal_decided";
  static constexpr std::string_view description = "struct variant ServerMsg::StaffAppealDecided";
  static constexpr auto fields = std::tuple{
      field<&T::appeal>("appeal"),
  };
};

template <>
struct Record<wire::server::SystemMessage> {
  using T = wire::server::SystemMessage;
  static constexpr std::string_view tag = "system_message";
  static constexpr std::string_view description = "struct variant ServerMsg::SystemMessage";
  static constexpr auto fields = std::tuple{
      field<&T::message>("message"),
  };
};
}  // namespace tolvane::json

// ---------------------------------------------------------------------------
// Compile-time checks of the union (tolvane/wire/variant_checks.hpp): 58
// kinds, every tag 3 to 22 characters of lowercase letters and "_", no tag
// twice, and each kind's type name, reading name and tag spelling the same
// words (AuthOk, "struct variant ServerMsg::AuthOk", "auth_ok"), unit kinds
// exactly the ones without fields.

namespace tolvane::wire {

// The 58 tags in declaration order.
inline constexpr std::array<std::string_view, kServerMsgKindCount> kServerMsgTags =
    variant_checks::kind_tags<ServerMsg>();

// Derived from the union and compared with a number written by hand, so adding or removing a kind
// stops the build until this line is changed as well. The comments that speak of 58 kinds need the
// same edit.
static_assert(kServerMsgKindCount == 58, "ServerMsg has 58 kinds");
// A kind is chosen by its tag text alone, so two kinds with one tag could not be told apart in a
// frame. A Record copied for a new kind with its tag left unchanged is stopped here.
static_assert(variant_checks::all_distinct(kServerMsgTags), "every ServerMsg tag is distinct");
// The 22 is the length of the longest tag, "staff_reports_resolved": 5 + 1 + 7 + 1 + 8. A longer
// one needs this number raised. The first argument is the union's name as it appears in the
// descriptions, the part before "::" in "struct variant ServerMsg::Error".
static_assert(variant_checks::all_kinds_consistent<ServerMsg>("ServerMsg", 22),
              "every kind's tag is well formed and its type and reading names match the tag");
// The count alone would accept a reordering, so five positions are pinned: the first, the last and
// those of the three unit kinds. Moving typing from position 28 to just before system_message, for
// example, keeps 58 kinds but pulls sfu_renegotiated to 34 and pong to 36, and the build stops.
static_assert(kServerMsgTags.front() == "challenge" && kServerMsgTags[8] == "appeal_filed" &&
                  kServerMsgTags[35] == "sfu_renegotiated" && kServerMsgTags[37] == "pong" &&
                  kServerMsgTags.back() == "system_message",
              "kinds stand in their fixed order");

}  // namespace tolvane::wire
