// ClientMsg: every message the client sends to the server, one tagged union
// of 69 kinds in their fixed order (the order fixes nothing on the wire but
// the list of tags in the unknown-tag error).
//
// Writing (both roads a message leaves by use it):
//   std::string out; out.reserve(128);
//   wire::write_client_msg(wire::client::Ack{5, 9}, out);   // {"t":"ack","channel_id":5,"message_id":9}
// Compact text: the tag entry "t" first, then every field in declaration
// order; an absent optional value is written as null; the one entry ever left
// out is `attachments` of send_message when its list is empty.
//
// Reading what the page composes (the raw send command):
//   json::Result<wire::ClientMsg> m = wire::read_client_msg(std::move(msg_value));
//   if (!m) return "Invalid command: " + m.error().message();
//   if (wire::is_core_only(*m)) return "Use the encrypted commands for this";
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

#include "tolvane/json/record.hpp"
#include "tolvane/json/records.hpp"
#include "tolvane/json/result.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/records.hpp"
#include "tolvane/wire/report_target.hpp"
#include "tolvane/wire/variant_checks.hpp"

namespace tolvane::wire {

// The kinds, one record each. Their fields are declared below with the
// framework; the struct's name is the kind's name in reading errors
// ("struct variant ClientMsg::Ack with 2 elements").
namespace client {

// PreLogin is the first alternative of ClientMsg, so it is also what a default-constructed
// ClientMsg holds: an empty username, written as {"t":"pre_login","username":""}. Code that
// declares a ClientMsg and fills it later must assign the real kind before sending. It is one of
// the core-only kinds.
struct PreLogin {
  std::string username;
  // The defaulted comparison goes member by member in declaration order and also gives !=.
  // std::variant needs == on each alternative before two ClientMsg values can be compared; it
  // looks at the kind first and at the members only when the kinds agree. A kind without this line
  // would break that comparison for the whole union.
  friend bool operator==(const PreLogin&, const PreLogin&) = default;
};

// The members are two plain strings, and positional initialisation as in Login{name, key} depends
// on their order. Swapping the declarations still compiles and puts each value under the other's
// key.
struct Login {
  std::string username;
  std::string auth_key;
  friend bool operator==(const Login&, const Login&) = default;
};

// Unlike pre_login, login and register, this kind is not on the is_core_only list, so the raw send
// command does not refuse it on that ground.
struct SignupStart {
  std::string username;
  std::string email;
  std::string turnstile;
  friend bool operator==(const SignupStart&, const SignupStart&) = default;
};

// The largest kind, with thirteen members, eleven of them strings. Designated initialisers
// (.username = ...) are less error-prone than a positional list here, because the compiler cannot
// tell one string from the next. They must follow the declaration order, which is also the order
// on the wire.
struct Register {
  std::string email;
  std::string email_code;
  std::string turnstile;
  std::string username;
  std::string display_name;
  std::string auth_key;
  std::string salt;
  // kdf and key_backup are records of their own, so each is written as a nested value under its
  // key, not flattened among the strings around it.
  KdfParams kdf;
  KeyBackup key_backup;
  std::string sign_pk;
  std::string dh_pk;
  std::string key_sig;
  std::string sig;
  // The defaulted == also relies on KdfParams and KeyBackup having one. If a member type loses its
  // ==, this operator becomes deleted without an error here, and the build fails only where two
  // messages are compared.
  friend bool operator==(const Register&, const Register&) = default;
};

// Names its sender by username, where BotAuth uses a token and also carries dh_pk and key_sig.
// Both are core-only, so the raw send command refuses a page that composes either one by hand.
struct Auth {
  std::string username;
  std::string sign_pk;
  std::string sig;
  friend bool operator==(const Auth&, const Auth&) = default;
};

// All five members are strings in wire order. sign_pk and sig also occur in Auth, but at other
// positions, so a positional initialiser cannot be copied from one kind to the other.
struct BotAuth {
  std::string token;
  std::string sign_pk;
  std::string dh_pk;
  std::string key_sig;
  std::string sig;
  friend bool operator==(const BotAuth&, const BotAuth&) = default;
};

struct Appeal {
  std::string token;
  std::string body;
  friend bool operator==(const Appeal&, const Appeal&) = default;
};

// Three members are optional and three are plain strings. An empty optional goes out as an
// explicit null and an empty string as "", so the two stay distinct on the wire. No member is
// dropped when unset, which means each update carries all six entries, not just the changed ones.
struct UpdateProfile {
  std::string display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> banner_color;
  std::string about;
  std::string custom_status;
  // banner comes last in both the struct and the field list, apart from the other two optionals,
  // so it is also the last entry in the written text.
  std::optional<std::string> banner;
  friend bool operator==(const UpdateProfile&, const UpdateProfile&) = default;
};

struct SetStatus {
  // The initialiser matters because an enum member without one would be indeterminate in a
  // default-initialised SetStatus. A caller who forgets to set it sends the online preference, not
  // a random value.
  StatusPref status = StatusPref::online;
  friend bool operator==(const SetStatus&, const SetStatus&) = default;
};

// A false flag is still written: SetIdle{} gives {"t":"set_idle","idle":false}. Leaving the idle
// state therefore uses the same kind as entering it, and no separate message exists for it.
struct SetIdle {
  bool idle = false;
  friend bool operator==(const SetIdle&, const SetIdle&) = default;
};

struct FriendRequest {
  std::string username;
  friend bool operator==(const FriendRequest&, const FriendRequest&) = default;
};

struct AcceptFriend {
  std::int64_t user_id = 0;
  friend bool operator==(const AcceptFriend&, const AcceptFriend&) = default;
};

// Has the same shape as AcceptFriend, a single user_id. Only the C++ type, and through it the tag,
// tells the two apart, so the number itself gives no hint of a mix-up.
struct RemoveRelationship {
  std::int64_t user_id = 0;
  friend bool operator==(const RemoveRelationship&, const RemoveRelationship&) = default;
};

// Nothing in the type sorts the ids, removes repeats or refuses an empty list. {3, 3} is written
// as [3,3], an empty list as [], and == treats {1, 2} and {2, 1} as different messages.
struct OpenDm {
  std::vector<std::int64_t> user_ids;
  friend bool operator==(const OpenDm&, const OpenDm&) = default;
};

struct CreateServer {
  std::string name;
  friend bool operator==(const CreateServer&, const CreateServer&) = default;
};

// With no icon set, UpdateServer{3, "Den"} is written as
// {"t":"update_server","server_id":3,"name":"Den","icon":null}. The name goes along even when only
// the icon changes, so the caller must fill it in; otherwise it is sent as "".
struct UpdateServer {
  std::int64_t server_id = 0;
  std::string name;
  std::optional<std::string> icon;
  friend bool operator==(const UpdateServer&, const UpdateServer&) = default;
};

struct CreateInvite {
  std::int64_t server_id = 0;
  friend bool operator==(const CreateInvite&, const CreateInvite&) = default;
};

struct JoinServer {
  std::string code;
  friend bool operator==(const JoinServer&, const JoinServer&) = default;
};

struct LeaveServer {
  std::int64_t server_id = 0;
  friend bool operator==(const LeaveServer&, const LeaveServer&) = default;
};

// Both ids are std::int64_t, so the compiler accepts them in either order. Server first, then
// user: KickMember{3, 8} gives "server_id":3,"user_id":8.
struct KickMember {
  std::int64_t server_id = 0;
  std::int64_t user_id = 0;
  friend bool operator==(const KickMember&, const KickMember&) = default;
};

struct CreateChannel {
  std::int64_t server_id = 0;
  std::string name;
  // As an enum, kind can hold only what ChannelKind offers, unlike the free-text status of
  // StaffReports. Its default is text, so CreateChannel{3, "general"} asks for a text channel.
  ChannelKind kind = ChannelKind::text;
  friend bool operator==(const CreateChannel&, const CreateChannel&) = default;
};

struct DeleteChannel {
  std::int64_t channel_id = 0;
  friend bool operator==(const DeleteChannel&, const DeleteChannel&) = default;
};

struct FetchHistory {
  std::int64_t channel_id = 0;
  // nullopt and 0 are different requests on the wire: FetchHistory{7} writes "before":null, while
  // FetchHistory{7, 0} writes "before":0. Use nullopt, not a zero id, to mean that no bound is
  // given.
  std::optional<std::int64_t> before;
  friend bool operator==(const FetchHistory&, const FetchHistory&) = default;
};

// SendMessage, EditMessage and Signal are the three kinds that hold an Envelope, and all three are
// core-only. The raw send command turns them away with its hint to use the encrypted commands.
struct SendMessage {
  std::int64_t channel_id = 0;
  Envelope envelope;
  // The one member whose empty value changes the shape of the text. An empty list leaves the key
  // out altogether, while {4, 9} adds "attachments":[4,9] after the envelope. Code that inspects
  // the written text must not expect the key to be there.
  std::vector<std::int64_t> attachments;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

// Addresses the message by its own id with no channel, as do DeleteMessage and React. Unlike
// SendMessage it has no attachments member, so an edit cannot carry a new list.
struct EditMessage {
  std::int64_t message_id = 0;
  Envelope envelope;
  friend bool operator==(const EditMessage&, const EditMessage&) = default;
};

struct DeleteMessage {
  std::int64_t message_id = 0;
  friend bool operator==(const DeleteMessage&, const DeleteMessage&) = default;
};

struct React {
  std::int64_t message_id = 0;
  std::string emoji;
  // One kind covers both directions: true adds and false removes, and false is also the default.
  // React{5, "+1"} therefore goes out with "add":false, so a caller who means to add must say so.
  bool add = false;
  friend bool operator==(const React&, const React&) = default;
};

// Two ids of the same type, channel first. Reversing them compiles and yields a well-formed
// message about the wrong channel, so keep to the order Ack{channel, message}.
struct Ack {
  std::int64_t channel_id = 0;
  std::int64_t message_id = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Typing {
  std::int64_t channel_id = 0;
  friend bool operator==(const Typing&, const Typing&) = default;
};

struct JoinVoice {
  std::int64_t channel_id = 0;
  friend bool operator==(const JoinVoice&, const JoinVoice&) = default;
};

// An empty struct: the kind itself is the whole message, written as {"t":"leave_voice"}. Two
// values are always equal because == has no members to compare. Unlike JoinVoice it names no
// channel.
struct LeaveVoice {
  friend bool operator==(const LeaveVoice&, const LeaveVoice&) = default;
};

// Carries the full set of four flags rather than a change to one of them. UpdateVoice{.muted =
// true} also states false for deafened, video and screen, so a caller must fill in the present
// value of each flag it does not mean to change.
struct UpdateVoice {
  bool muted = false;
  bool deafened = false;
  bool video = false;
  bool screen = false;
  friend bool operator==(const UpdateVoice&, const UpdateVoice&) = default;
};

struct Signal {
  // A bare number under the key "to"; the neighbouring kinds name such ids user_id or channel_id,
  // so look this key up by its exact spelling.
  std::int64_t to = 0;
  Envelope envelope;
  friend bool operator==(const Signal&, const Signal&) = default;
};

// tracks is a list of SfuTrack records and is written even when empty, as "tracks":[]. The rule
// that drops an empty list applies to attachments alone.
struct SfuPublish {
  std::string sdp;
  std::vector<SfuTrack> tracks;
  friend bool operator==(const SfuPublish&, const SfuPublish&) = default;
};

// Holds numeric user ids, while SfuUnsubscribe holds strings in mids. The two lists are not
// interchangeable, so undoing a subscription needs the matching mids, not the user_ids that were
// sent here.
struct SfuSubscribe {
  std::vector<std::int64_t> user_ids;
  friend bool operator==(const SfuSubscribe&, const SfuSubscribe&) = default;
};

struct SfuRenegotiate {
  std::string sdp;
  friend bool operator==(const SfuRenegotiate&, const SfuRenegotiate&) = default;
};

// Keeps its entries as strings even where they look like numbers: {"0", "1"} is written as
// ["0","1"], not [0,1].
struct SfuUnsubscribe {
  std::vector<std::string> mids;
  friend bool operator==(const SfuUnsubscribe&, const SfuUnsubscribe&) = default;
};

// Has no members, so each ping is the same text, {"t":"ping"}. Nothing in it could link a reply to
// one particular ping.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct BoostServer {
  std::int64_t server_id = 0;
  friend bool operator==(const BoostServer&, const BoostServer&) = default;
};

// Takes a boost_id where BoostServer takes a server_id. Both are std::int64_t, so passing the
// server's id here would compile and name the wrong thing.
struct RemoveBoost {
  std::int64_t boost_id = 0;
  friend bool operator==(const RemoveBoost&, const RemoveBoost&) = default;
};

struct CreateBot {
  std::string username;
  std::string display_name;
  friend bool operator==(const CreateBot&, const CreateBot&) = default;
};

// Like UpdateProfile it sends the whole set of values, not a difference. An UpdateBot built with
// only bot_id and a new name also sends an empty about, a null avatar and "public":false.
struct UpdateBot {
  std::int64_t bot_id = 0;
  std::string display_name;
  std::optional<std::string> avatar;
  std::string about;
  // The trailing underscore is there because public is a C++ keyword. The underscore stays out of
  // the wire, since the field entry in the Record below names the key "public".
  bool public_ = false;
  friend bool operator==(const UpdateBot&, const UpdateBot&) = default;
};

struct ResetBotToken {
  std::int64_t bot_id = 0;
  friend bool operator==(const ResetBotToken&, const ResetBotToken&) = default;
};

struct ResetBotKeys {
  std::int64_t bot_id = 0;
  friend bool operator==(const ResetBotKeys&, const ResetBotKeys&) = default;
};

struct DeleteBot {
  std::int64_t bot_id = 0;
  friend bool operator==(const DeleteBot&, const DeleteBot&) = default;
};

// Refers to the bot by username, whereas the other kinds that act on an existing bot use bot_id.
// The id from an UpdateBot or DeleteBot cannot be used here.
struct AddBot {
  std::int64_t server_id = 0;
  std::string username;
  friend bool operator==(const AddBot&, const AddBot&) = default;
};

// Holds one list of CommandDef and no bot id, so the message itself does not say whose commands
// they are. An empty list is still written, as "commands":[].
struct SetCommands {
  std::vector<CommandDef> commands;
  friend bool operator==(const SetCommands&, const SetCommands&) = default;
};

// The list stands for the whole set that is sent; there is no add flag as in React. An empty
// badges is written as [] and is distinct from leaving the key out.
struct SetBadges {
  std::int64_t user_id = 0;
  std::vector<std::string> badges;
  friend bool operator==(const SetBadges&, const SetBadges&) = default;
};

struct StaffOverview {
  friend bool operator==(const StaffOverview&, const StaffOverview&) = default;
};

// offset is unsigned, so it starts at 0 and cannot go below it. Computing a previous page as
// offset - 50 wraps to a huge number when offset is less than 50; compare before subtracting.
struct StaffUsers {
  std::string query;
  std::uint32_t offset = 0;
  friend bool operator==(const StaffUsers&, const StaffUsers&) = default;
};

struct StaffServers {
  std::string query;
  std::uint32_t offset = 0;
  friend bool operator==(const StaffServers&, const StaffServers&) = default;
};

struct StaffAudit {
  std::uint32_t offset = 0;
  friend bool operator==(const StaffAudit&, const StaffAudit&) = default;
};

// With days unset, StaffBan{8, std::nullopt, "spam"} is written as
// {"t":"staff_ban","user_id":8,"days":null,"reason":"spam"}. The optional stands in the middle, so
// a positional initialiser must spell out nullopt to reach reason.
struct StaffBan {
  std::int64_t user_id = 0;
  // Absent and zero differ: nullopt is written as null and 0 as 0. Test has_value() and not the
  // number when the question is whether a length was given at all.
  std::optional<std::uint32_t> days;
  std::string reason;
  friend bool operator==(const StaffBan&, const StaffBan&) = default;
};

struct StaffUnban {
  std::int64_t user_id = 0;
  friend bool operator==(const StaffUnban&, const StaffUnban&) = default;
};

struct StaffSetPlus {
  std::int64_t user_id = 0;
  // A plain number, unlike the optional days of StaffBan, so this kind cannot express null. Left
  // unset it sends "days":0.
  std::uint32_t days = 0;
  friend bool operator==(const StaffSetPlus&, const StaffSetPlus&) = default;
};

struct StaffDeleteServer {
  std::int64_t server_id = 0;
  std::string reason;
  friend bool operator==(const StaffDeleteServer&, const StaffDeleteServer&) = default;
};

// user_id is optional and comes first. A message without a recipient id is
// StaffSystemMessage{std::nullopt, "text"}, written with "user_id":null; an id of 0 would be sent
// as the number 0 instead.
struct StaffSystemMessage {
  std::optional<std::int64_t> user_id;
  std::string body;
  friend bool operator==(const StaffSystemMessage&, const StaffSystemMessage&) = default;
};

// Each flag has three states: null, false and true. With only verified set to false, the text is
// {"t":"staff_server_flags","server_id":3,"verified":false,"partnered":null}. Note that if
// (msg.verified) asks whether a value is present, not whether it is true; use *msg.verified for
// the value.
struct StaffServerFlags {
  std::int64_t server_id = 0;
  std::optional<bool> verified;
  std::optional<bool> partnered;
  friend bool operator==(const StaffServerFlags&, const StaffServerFlags&) = default;
};

struct StaffReports {
  // Free text, not an enum, so the type accepts any string, the empty one included. The same holds
  // for status in StaffAppeals and outcome in StaffResolveReport.
  std::string status;
  std::uint32_t offset = 0;
  friend bool operator==(const StaffReports&, const StaffReports&) = default;
};

// One letter apart from StaffReports, which takes a status and an offset; this one takes a single
// id. The client::Report kind further down is a third, separate message with the tag "report".
struct StaffReport {
  std::int64_t id = 0;
  friend bool operator==(const StaffReport&, const StaffReport&) = default;
};

struct StaffResolveReport {
  std::int64_t id = 0;
  std::string outcome;
  std::string note;
  friend bool operator==(const StaffResolveReport&, const StaffResolveReport&) = default;
};

struct StaffWarn {
  std::int64_t user_id = 0;
  std::string reason;
  friend bool operator==(const StaffWarn&, const StaffWarn&) = default;
};

struct StaffNote {
  std::int64_t user_id = 0;
  std::string body;
  friend bool operator==(const StaffNote&, const StaffNote&) = default;
};

struct StaffHistory {
  std::int64_t user_id = 0;
  friend bool operator==(const StaffHistory&, const StaffHistory&) = default;
};

struct StaffAppeals {
  std::string status;
  std::uint32_t offset = 0;
  friend bool operator==(const StaffAppeals&, const StaffAppeals&) = default;
};

// grant defaults to false, so a decision built without setting it goes out as a refusal. The
// response follows it in order: StaffDecideAppeal{4, true, "ok"}.
struct StaffDecideAppeal {
  std::int64_t id = 0;
  bool grant = false;
  std::string response;
  friend bool operator==(const StaffDecideAppeal&, const StaffDecideAppeal&) = default;
};

// The only kind with a ReportTarget. Its value sits as a nested entry under "target", followed by
// the category, the details and the list of RevealedKey records.
struct Report {
  ReportTarget target;
  std::string category;
  std::string details;
  std::vector<RevealedKey> evidence;
  friend bool operator==(const Report&, const Report&) = default;
};

struct EmailStart {
  std::string email;
  friend bool operator==(const EmailStart&, const EmailStart&) = default;
};

// Repeats the email next to the code, so the message is complete in itself and does not lean on an
// earlier EmailStart for the address. Both are strings, email first.
struct EmailConfirm {
  std::string email;
  std::string code;
  friend bool operator==(const EmailConfirm&, const EmailConfirm&) = default;
};

}  // namespace client

using ClientMsg = std::variant<
    client::PreLogin,
    client::Login,
    client::SignupStart,
    client::Register,
    client::Auth,
    client::BotAuth,
    client::Appeal,
    client::UpdateProfile,
    client::SetStatus,
    client::SetIdle,
    client::FriendRequest,
    client::AcceptFriend,
    client::RemoveRelationship,
    client::OpenDm,
    client::CreateServer,
    client::UpdateServer,
    client::CreateInvite,
    client::JoinServer,
    client::LeaveServer,
    client::KickMember,
    client::CreateChannel,
    client::DeleteChannel,
    client::FetchHistory,
    client::SendMessage,
    client::EditMessage,
    client::DeleteMessage,
    client::React,
    client::Ack,
    client::Typing,
    client::JoinVoice,
    client::LeaveVoice,
    client::UpdateVoice,
    client::Signal,
    client::SfuPublish,
    client::SfuSubscribe,
    client::SfuRenegotiate,
    client::SfuUnsubscribe,
    client::Ping,
    client::BoostServer,
    client::RemoveBoost,
    client::CreateBot,
    client::UpdateBot,
    client::ResetBotToken,
    client::ResetBotKeys,
    client::DeleteBot,
    client::AddBot,
    client::SetCommands,
    client::SetBadges,
    client::StaffOverview,
    client::StaffUsers,
    client::StaffServers,
    client::StaffAudit,
    client::StaffBan,
    client::StaffUnban,
    client::StaffSetPlus,
    client::StaffDeleteServer,
    client::StaffSystemMessage,
    client::StaffServerFlags,
    client::StaffReports,
    client::StaffReport,
    client::StaffResolveReport,
    client::StaffWarn,
    client::StaffNote,
    client::StaffHistory,
    client::StaffAppeals,
    client::StaffDecideAppeal,
    client::Report,
    client::EmailStart,
    client::EmailConfirm>;

// Taken from the variant itself, so it follows when a kind is added or removed. It sizes
// kClientMsgTags below, which keeps the array and the union at the same length.
inline constexpr std::size_t kClientMsgKindCount = std::variant_size_v<ClientMsg>;

// The tag of the message's kind ("send_message").
std::string_view client_msg_tag(const ClientMsg& msg) noexcept;

// Appends the compact JSON text of the message to `out` and nothing else.
// Never fails for these kinds; callers still send only after success.
json::Status write_client_msg(const ClientMsg& msg, std::string& out);

// Writes the entry "size" with a decimal value (upload requests, picked files).
void write_size_field(json::ObjectWriter& object, std::uint64_t size);

// Reads one message from the page's parsed value (its objects normalised:
// each key once, ascending order). Errors are the exact texts the raw send
// command shows after "Invalid command: ".
json::Result<ClientMsg> read_client_msg(json::Value&& value);

// The kinds only the core builds, refused by the raw send command:
// pre_login, login, register, auth, bot_auth, send_message, edit_message, signal.
bool is_core_only(const ClientMsg& msg) noexcept;

}  // namespace tolvane::wire

namespace tolvane::json {

// These specialisations tie each struct to its wire form and stand in tolvane::json, the namespace
// of Record. They must come before kClientMsgTags at the end of the header: the tags are gathered
// there at compile time, and a specialisation declared after its first use is an error. A new kind
// therefore needs a struct, a place in ClientMsg and a Record here.
template <>
struct Record<wire::client::PreLogin> {
  using T = wire::client::PreLogin;
  // A view of a string literal, which lives for the whole run, so the tag can be kept or passed on
  // without copying. The text is the wire value of "t"; changing it changes the protocol, while
  // renaming the C++ struct alone would fail the name check at the end.
  static constexpr std::string_view tag = "pre_login";
  // Used in reading errors and not on the wire. It must repeat the struct's name after
  // "ClientMsg::", because the checks at the end hold it against the type name and the tag.
  static constexpr std::string_view description = "struct variant ClientMsg::PreLogin";
  // Each entry pairs a member pointer with its JSON key, so the compiler catches a misspelt member
  // but not a misspelt key. The order of the entries is the order in the text, and their number is
  // the one shown in errors of the form "with 2 elements".
  static constexpr auto fields = std::tuple{
      field<&T::username>("username"),
  };
};

template <>
struct Record<wire::client::Login> {
  using T = wire::client::Login;
  static constexpr std::string_view tag = "login";
  static constexpr std::string_view description = "struct variant ClientMsg::Login";
  static constexpr auto fields = std::tuple{
      field<&T::username>("username"),
      field<&T::auth_key>("auth_key"),
  };
};

template <>
struct Record<wire::client::SignupStart> {
  using T = wire::client::SignupStart;
  static constexpr std::string_view tag = "signup_start";
  static constexpr std::string_view description = "struct variant ClientMsg::SignupStart";
  // turnstile is marked defaulted, while username and email are not. The mark does not shorten the
  // output: an empty turnstile is still written as "turnstile":"".
  static constexpr auto fields = std::tuple{
      field<&T::username>("username"),
      field<&T::email>("email"),
      field<&T::turnstile>("turnstile", defaulted),
  };
};

template <>
struct Record<wire::client::Register> {
  using T = wire::client::Register;
  static constexpr std::string_view tag = "register";
  static constexpr std::string_view description = "struct variant ClientMsg::Register";
  // The first three entries carry the defaulted mark and the other ten do not. All thirteen are
  // written regardless, so the text has fourteen entries including "t", starting with email and
  // not with username.
  static constexpr auto fields = std::tuple{
      field<&T::email>("email", defaulted),
      field<&T::email_code>("email_code", defaulted),
      field<&T::turnstile>("turnstile", defaulted),
      field<&T::username>("username"),
      field<&T::display_name>("display_name"),
      field<&T::auth_key>("auth_key"),
      field<&T::salt>("salt"),
      field<&T::kdf>("kdf"),
      field<&T::key_backup>("key_backup"),
      field<&T::sign_pk>("sign_pk"),
      field<&T::dh_pk>("dh_pk"),
      field<&T::key_sig>("key_sig"),
      field<&T::sig>("sig"),
  };
};

template <>
struct Record<wire::client::Auth> {
  using T = wire::client::Auth;
  static constexpr std::string_view tag = "auth";
  static constexpr std::string_view description = "struct variant ClientMsg::Auth";
  static constexpr auto fields = std::tuple{
      field<&T::username>("username"),
      field<&T::sign_pk>("sign_pk"),
      field<&T::sig>("sig"),
  };
};

template <>
struct Record<wire::client::BotAuth> {
  using T = wire::client::BotAuth;
  static constexpr std::string_view tag = "bot_auth";
  static constexpr std::string_view description = "struct variant ClientMsg::BotAuth";
  static constexpr auto fields = std::tuple{
      field<&T::token>("token"),
      field<&T::sign_pk>("sign_pk"),
      field<&T::dh_pk>("dh_pk"),
      field<&T::key_sig>("key_sig"),
      field<&T::sig>("sig"),
  };
};

template <>
struct Record<wire::client::Appeal> {
  using T = wire::client::Appeal;
  static constexpr std::string_view tag = "appeal";
  static constexpr std::string_view description = "struct variant ClientMsg::Appeal";
  static constexpr auto fields = std::tuple{
      field<&T::token>("token"),
      field<&T::body>("body"),
  };
};

template <>
struct Record<wire::client::UpdateProfile> {
  using T = wire::client::UpdateProfile;
  static constexpr std::string_view tag = "update_profile";
  static constexpr std::string_view description = "struct variant ClientMsg::UpdateProfile";
  // avatar and banner_color are nullable, while banner is nullable_defaulted. All three write null
  // when unset, so the difference does not show in the output; keep the marks apart when editing,
  // since they are distinct rules for the field.
  static constexpr auto fields = std::tuple{
      field<&T::display_name>("display_name"),
      field<&T::avatar>("avatar", nullable),
      field<&T::banner_color>("banner_color", nullable),
      field<&T::about>("about"),
      field<&T::custom_status>("custom_status"),
      field<&T::banner>("banner", nullable_defaulted),
  };
};

template <>
struct Record<wire::client::SetStatus> {
  using T = wire::client::SetStatus;
  static constexpr std::string_view tag = "set_status";
  static constexpr std::string_view description = "struct variant ClientMsg::SetStatus";
  static constexpr auto fields = std::tuple{
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::client::SetIdle> {
  using T = wire::client::SetIdle;
  static constexpr std::string_view tag = "set_idle";
  static constexpr std::string_view description = "struct variant ClientMsg::SetIdle";
  static constexpr auto fields = std::tuple{
      field<&T::idle>("idle"),
  };
};

template <>
struct Record<wire::client::FriendRequest> {
  using T = wire::client::FriendRequest;
  static constexpr std::string_view tag = "friend_request";
  static constexpr std::string_view description = "struct variant ClientMsg::FriendRequest";
  static constexpr auto fields = std::tuple{
      field<&T::username>("username"),
  };
};

template <>
struct Record<wire::client::AcceptFriend> {
  using T = wire::client::AcceptFriend;
  static constexpr std::string_view tag = "accept_friend";
  static constexpr std::string_view description = "struct variant ClientMsg::AcceptFriend";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
  };
};

template <>
struct Record<wire::client::RemoveRelationship> {
  using T = wire::client::RemoveRelationship;
  static constexpr std::string_view tag = "remove_relationship";
  static constexpr std::string_view description = "struct variant ClientMsg::RemoveRelationship";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
  };
};

template <>
struct Record<wire::client::OpenDm> {
  using T = wire::client::OpenDm;
  static constexpr std::string_view tag = "open_dm";
  static constexpr std::string_view description = "struct variant ClientMsg::OpenDm";
  static constexpr auto fields = std::tuple{
      field<&T::user_ids>("user_ids"),
  };
};

template <>
struct Record<wire::client::CreateServer> {
  using T = wire::client::CreateServer;
  static constexpr std::string_view tag = "create_server";
  static constexpr std::string_view description = "struct variant ClientMsg::CreateServer";
  static constexpr auto fields = std::tuple{
      field<&T::name>("name"),
  };
};

template <>
struct Record<wire::client::UpdateServer> {
  using T = wire::client::UpdateServer;
  static constexpr std::string_view tag = "update_server";
  static constexpr std::string_view description = "struct variant ClientMsg::UpdateServer";
  // The optional icon needs its nullable mark, as do the other optional members in this header;
  // the plain id and name have none. A new std::optional member should get one of the two nullable
  // marks in the same way.
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::name>("name"),
      field<&T::icon>("icon", nullable),
  };
};

template <>
struct Record<wire::client::CreateInvite> {
  using T = wire::client::CreateInvite;
  static constexpr std::string_view tag = "create_invite";
  static constexpr std::string_view description = "struct variant ClientMsg::CreateInvite";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
  };
};

template <>
struct Record<wire::client::JoinServer> {
  using T = wire::client::JoinServer;
  static constexpr std::string_view tag = "join_server";
  static constexpr std::string_view description = "struct variant ClientMsg::JoinServer";
  static constexpr auto fields = std::tuple{
      field<&T::code>("code"),
  };
};

template <>
struct Record<wire::client::LeaveServer> {
  using T = wire::client::LeaveServer;
  static constexpr std::string_view tag = "leave_server";
  static constexpr std::string_view description = "struct variant ClientMsg::LeaveServer";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
  };
};

template <>
struct Record<wire::client::KickMember> {
  using T = wire::client::KickMember;
  static constexpr std::string_view tag = "kick_member";
  static constexpr std::string_view description = "struct variant ClientMsg::KickMember";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::user_id>("user_id"),
  };
};

template <>
struct Record<wire::client::CreateChannel> {
  using T = wire::client::CreateChannel;
  static constexpr std::string_view tag = "create_channel";
  static constexpr std::string_view description = "struct variant ClientMsg::CreateChannel";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::name>("name"),
      field<&T::kind>("kind"),
  };
};

template <>
struct Record<wire::client::DeleteChannel> {
  using T = wire::client::DeleteChannel;
  static constexpr std::string_view tag = "delete_channel";
  static constexpr std::string_view description = "struct variant ClientMsg::DeleteChannel";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
  };
};

template <>
struct Record<wire::client::FetchHistory> {
  using T = wire::client::FetchHistory;
  static constexpr std::string_view tag = "fetch_history";
  static constexpr std::string_view description = "struct variant ClientMsg::FetchHistory";
  // before is nullable_defaulted, the same mark as banner in update_profile, whereas days of
  // staff_ban and icon of update_server are only nullable. Writing gives "before":null in the
  // unset case all the same.
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::before>("before", nullable_defaulted),
  };
};

template <>
struct Record<wire::client::SendMessage> {
  using T = wire::client::SendMessage;
  static constexpr std::string_view tag = "send_message";
  static constexpr std::string_view description = "struct variant ClientMsg::SendMessage";
  // The only field with omit_empty_on_wire. The mark is what removes the key for an empty list;
  // defaulted alone does not, as details and evidence of report show, which are written even when
  // empty. Adding the mark to another field would change what the server receives.
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::envelope>("envelope"),
      field<&T::attachments>("attachments", defaulted, omit_empty_on_wire),
  };
};

template <>
struct Record<wire::client::EditMessage> {
  using T = wire::client::EditMessage;
  static constexpr std::string_view tag = "edit_message";
  static constexpr std::string_view description = "struct variant ClientMsg::EditMessage";
  static constexpr auto fields = std::tuple{
      field<&T::message_id>("message_id"),
      field<&T::envelope>("envelope"),
  };
};

template <>
struct Record<wire::client::DeleteMessage> {
  using T = wire::client::DeleteMessage;
  static constexpr std::string_view tag = "delete_message";
  static constexpr std::string_view description = "struct variant ClientMsg::DeleteMessage";
  static constexpr auto fields = std::tuple{
      field<&T::message_id>("message_id"),
  };
};

template <>
struct Record<wire::client::React> {
  using T = wire::client::React;
  static constexpr std::string_view tag = "react";
  static constexpr std::string_view description = "struct variant ClientMsg::React";
  static constexpr auto fields = std::tuple{
      field<&T::message_id>("message_id"),
      field<&T::emoji>("emoji"),
      field<&T::add>("add"),
  };
};

template <>
struct Record<wire::client::Ack> {
  using T = wire::client::Ack;
  static constexpr std::string_view tag = "ack";
  static constexpr std::string_view description = "struct variant ClientMsg::Ack";
  // Traced for Ack{5, 9}: the tag comes first, then channel_id with 5, then message_id with 9.
  // Swapping these two entries would change the order in the text but not which value goes with
  // which key, since each entry holds its own member pointer.
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::message_id>("message_id"),
  };
};

template <>
struct Record<wire::client::Typing> {
  using T = wire::client::Typing;
  static constexpr std::string_view tag = "typing";
  static constexpr std::string_view description = "struct variant ClientMsg::Typing";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
  };
};

template <>
struct Record<wire::client::JoinVoice> {
  using T = wire::client::JoinVoice;
  static constexpr std::string_view tag = "join_voice";
  static constexpr std::string_view description = "struct variant ClientMsg::JoinVoice";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
  };
};

template <>
struct Record<wire::client::LeaveVoice> {
  using T = wire::client::LeaveVoice;
  static constexpr std::string_view tag = "leave_voice";
  // Kinds without fields say "unit variant" where the others say "struct variant". LeaveVoice,
  // Ping and StaffOverview are the three of this sort; if one gains a field, both this wording and
  // the empty tuple below have to change.
  static constexpr std::string_view description = "unit variant ClientMsg::LeaveVoice";
  // With no entries, only the tag is left to write. The member is still needed, so that code
  // walking the fields of a kind finds an empty list and not a missing name.
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<wire::client::UpdateVoice> {
  using T = wire::client::UpdateVoice;
  static constexpr std::string_view tag = "update_voice";
  static constexpr std::string_view description = "struct variant ClientMsg::UpdateVoice";
  // The keys equal the member names, and the four bools are told apart only by their member
  // pointers. Pairing &T::video with "screen" would compile, so check both halves of an entry when
  // copying one.
  static constexpr auto fields = std::tuple{
      field<&T::muted>("muted"),
      field<&T::deafened>("deafened"),
      field<&T::video>("video"),
      field<&T::screen>("screen"),
  };
};

template <>
struct Record<wire::client::Signal> {
  using T = wire::client::Signal;
  static constexpr std::string_view tag = "signal";
  static constexpr std::string_view description = "struct variant ClientMsg::Signal";
  static constexpr auto fields = std::tuple{
      field<&T::to>("to"),
      field<&T::envelope>("envelope"),
  };
};

template <>
struct Record<wire::client::SfuPublish> {
  using T = wire::client::SfuPublish;
  static constexpr std::string_view tag = "sfu_publish";
  static constexpr std::string_view description = "struct variant ClientMsg::SfuPublish";
  static constexpr auto fields = std::tuple{
      field<&T::sdp>("sdp"),
      field<&T::tracks>("tracks"),
  };
};

template <>
struct Record<wire::client::SfuSubscribe> {
  using T = wire::client::SfuSubscribe;
  static constexpr std::string_view tag = "sfu_subscribe";
  static constexpr std::string_view description = "struct variant ClientMsg::SfuSubscribe";
  static constexpr auto fields = std::tuple{
      field<&T::user_ids>("user_ids"),
  };
};

template <>
struct Record<wire::client::SfuRenegotiate> {
  using T = wire::client::SfuRenegotiate;
  static constexpr std::string_view tag = "sfu_renegotiate";
  static constexpr std::string_view description = "struct variant ClientMsg::SfuRenegotiate";
  static constexpr auto fields = std::tuple{
      field<&T::sdp>("sdp"),
  };
};

template <>
struct Record<wire::client::SfuUnsubscribe> {
  using T = wire::client::SfuUnsubscribe;
  static constexpr std::string_view tag = "sfu_unsubscribe";
  static constexpr std::string_view description = "struct variant ClientMsg::SfuUnsubscribe";
  static constexpr auto fields = std::tuple{
      field<&T::mids>("mids"),
  };
};

template <>
struct Record<wire::client::Ping> {
  using T = wire::client::Ping;
  static constexpr std::string_view tag = "ping";
  static constexpr std::string_view description = "unit variant ClientMsg::Ping";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<wire::client::BoostServer> {
  using T = wire::client::BoostServer;
  static constexpr std::string_view tag = "boost_server";
  static constexpr std::string_view description = "struct variant ClientMsg::BoostServer";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
  };
};

template <>
struct Record<wire::client::RemoveBoost> {
  using T = wire::client::RemoveBoost;
  static constexpr std::string_view tag = "remove_boost";
  static constexpr std::string_view description = "struct variant ClientMsg::RemoveBoost";
  static constexpr auto fields = std::tuple{
      field<&T::boost_id>("boost_id"),
  };
};

template <>
struct Record<wire::client::CreateBot> {
  using T = wire::client::CreateBot;
  static constexpr std::string_view tag = "create_bot";
  static constexpr std::string_view description = "struct variant ClientMsg::CreateBot";
  static constexpr auto fields = std::tuple{
      field<&T::username>("username"),
      field<&T::display_name>("display_name"),
  };
};

template <>
struct Record<wire::client::UpdateBot> {
  using T = wire::client::UpdateBot;
  static constexpr std::string_view tag = "update_bot";
  static constexpr std::string_view description = "struct variant ClientMsg::UpdateBot";
  // The one place in this header where key and member differ: public_ is sent as "public". avatar
  // is the only optional and the only marked entry.
  static constexpr auto fields = std::tuple{
      field<&T::bot_id>("bot_id"),
      field<&T::display_name>("display_name"),
      field<&T::avatar>("avatar", nullable),
      field<&T::about>("about"),
      field<&T::public_>("public"),
  };
};

template <>
struct Record<wire::client::ResetBotToken> {
  using T = wire::client::ResetBotToken;
  static constexpr std::string_view tag = "reset_bot_token";
  static constexpr std::string_view description = "struct variant ClientMsg::ResetBotToken";
  static constexpr auto fields = std::tuple{
      field<&T::bot_id>("bot_id"),
  };
};

template <>
struct Record<wire::client::ResetBotKeys> {
  using T = wire::client::ResetBotKeys;
  static constexpr std::string_view tag = "reset_bot_keys";
  static constexpr std::string_view description = "struct variant ClientMsg::ResetBotKeys";
  static constexpr auto fields = std::tuple{
      field<&T::bot_id>("bot_id"),
  };
};

template <>
struct Record<wire::client::DeleteBot> {
  using T = wire::client::DeleteBot;
  static constexpr std::string_view tag = "delete_bot";
  static constexpr std::string_view description = "struct variant ClientMsg::DeleteBot";
  static constexpr auto fields = std::tuple{
      field<&T::bot_id>("bot_id"),
  };
};

template <>
struct Record<wire::client::AddBot> {
  using T = wire::client::AddBot;
  static constexpr std::string_view tag = "add_bot";
  static constexpr std::string_view description = "struct variant ClientMsg::AddBot";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::username>("username"),
  };
};

template <>
struct Record<wire::client::SetCommands> {
  using T = wire::client::SetCommands;
  static constexpr std::string_view tag = "set_commands";
  static constexpr std::string_view description = "struct variant ClientMsg::SetCommands";
  static constexpr auto fields = std::tuple{
      field<&T::commands>("commands"),
  };
};

template <>
struct Record<wire::client::SetBadges> {
  using T = wire::client::SetBadges;
  static constexpr std::string_view tag = "set_badges";
  static constexpr std::string_view description = "struct variant ClientMsg::SetBadges";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::badges>("badges"),
  };
};

template <>
struct Record<wire::client::StaffOverview> {
  using T = wire::client::StaffOverview;
  static constexpr std::string_view tag = "staff_overview";
  static constexpr std::string_view description = "unit variant ClientMsg::StaffOverview";
  static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<wire::client::StaffUsers> {
  using T = wire::client::StaffUsers;
  static constexpr std::string_view tag = "staff_users";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffUsers";
  static constexpr auto fields = std::tuple{
      field<&T::query>("query"),
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::client::StaffServers> {
  using T = wire::client::StaffServers;
  static constexpr std::string_view tag = "staff_servers";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffServers";
  static constexpr auto fields = std::tuple{
      field<&T::query>("query"),
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::client::StaffAudit> {
  using T = wire::client::StaffAudit;
  static constexpr std::string_view tag = "staff_audit";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffAudit";
  static constexpr auto fields = std::tuple{
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::client::StaffBan> {
  using T = wire::client::StaffBan;
  static constexpr std::string_view tag = "staff_ban";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffBan";
  // Only days carries a mark; user_id and reason are plain. The null therefore stands between them
  // in the text and is not moved to the end or dropped.
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::days>("days", nullable),
      field<&T::reason>("reason"),
  };
};

template <>
struct Record<wire::client::StaffUnban> {
  using T = wire::client::StaffUnban;
  static constexpr std::string_view tag = "staff_unban";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffUnban";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
  };
};

template <>
struct Record<wire::client::StaffSetPlus> {
  using T = wire::client::StaffSetPlus;
  static constexpr std::string_view tag = "staff_set_plus";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffSetPlus";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::days>("days"),
  };
};

template <>
struct Record<wire::client::StaffDeleteServer> {
  using T = wire::client::StaffDeleteServer;
  static constexpr std::string_view tag = "staff_delete_server";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffDeleteServer";
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::reason>("reason"),
  };
};

template <>
struct Record<wire::client::StaffSystemMessage> {
  using T = wire::client::StaffSystemMessage;
  static constexpr std::string_view tag = "staff_system_message";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffSystemMessage";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id", nullable),
      field<&T::body>("body"),
  };
};

template <>
struct Record<wire::client::StaffServerFlags> {
  using T = wire::client::StaffServerFlags;
  static constexpr std::string_view tag = "staff_server_flags";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffServerFlags";
  // Both flags are nullable, so a request that touches one of them still names the other with
  // null. The text has the same three keys after "t" in all nine combinations of the two flags.
  static constexpr auto fields = std::tuple{
      field<&T::server_id>("server_id"),
      field<&T::verified>("verified", nullable),
      field<&T::partnered>("partnered", nullable),
  };
};

template <>
struct Record<wire::client::StaffReports> {
  using T = wire::client::StaffReports;
  static constexpr std::string_view tag = "staff_reports";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffReports";
  static constexpr auto fields = std::tuple{
      field<&T::status>("status"),
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::client::StaffReport> {
  using T = wire::client::StaffReport;
  static constexpr std::string_view tag = "staff_report";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffReport";
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
  };
};

template <>
struct Record<wire::client::StaffResolveReport> {
  using T = wire::client::StaffResolveReport;
  // At 20 characters this tag and "staff_system_message" are the longest, exactly the limit passed
  // to the consistency check below. A longer tag would need that limit raised too.
  static constexpr std::string_view tag = "staff_resolve_report";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffResolveReport";
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::outcome>("outcome"),
      field<&T::note>("note"),
  };
};

template <>
struct Record<wire::client::StaffWarn> {
  using T = wire::client::StaffWarn;
  static constexpr std::string_view tag = "staff_warn";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffWarn";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::reason>("reason"),
  };
};

template <>
struct Record<wire::client::StaffNote> {
  using T = wire::client::StaffNote;
  static constexpr std::string_view tag = "staff_note";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffNote";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::body>("body"),
  };
};

template <>
struct Record<wire::client::StaffHistory> {
  using T = wire::client::StaffHistory;
  static constexpr std::string_view tag = "staff_history";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffHistory";
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
  };
};

template <>
struct Record<wire::client::StaffAppeals> {
  using T = wire::client::StaffAppeals;
  static constexpr std::string_view tag = "staff_appeals";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffAppeals";
  static constexpr auto fields = std::tuple{
      field<&T::status>("status"),
      field<&T::offset>("offset"),
  };
};

template <>
struct Record<wire::client::StaffDecideAppeal> {
  using T = wire::client::StaffDecideAppeal;
  static constexpr std::string_view tag = "staff_decide_appeal";
  static constexpr std::string_view description = "struct variant ClientMsg::StaffDecideAppeal";
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::grant>("grant"),
      field<&T::response>("response"),
  };
};

template <>
struct Record<wire::client::Report> {
  using T = wire::client::Report;
  static constexpr std::string_view tag = "report";
  static constexpr std::string_view description = "struct variant ClientMsg::Report";
  // details and evidence are defaulted but lack omit_empty_on_wire, so a report without them still
  // ends in "details":"","evidence":[]. target and category have no mark.
  static constexpr auto fields = std::tuple{
      field<&T::target>("target"),
      field<&T::category>("category"),
      field<&T::details>("details", defaulted),
      field<&T::evidence>("evidence", defaulted),
  };
};

template <>
struct Record<wire::client::EmailStart> {
  using T = wire::client::EmailStart;
  static constexpr std::string_view tag = "email_start";
  static constexpr std::string_view description = "struct variant ClientMsg::EmailStart";
  static constexpr auto fields = std::tuple{
      field<&T::email>("email"),
  };
};

template <>
struct Record<wire::client::EmailConfirm> {
  using T = wire::client::EmailConfirm;
  static constexpr std::string_view tag = "email_confirm";
  static constexpr std::string_view description = "struct variant ClientMsg::EmailConfirm";
  static constexpr auto fields = std::tuple{
      field<&T::email>("email"),
      field<&T::code>("code"),
  };
};

}  // namespace tolvane::json

// ---------------------------------------------------------------------------
// Compile-time checks of the union (tolvane/wire/variant_checks.hpp): 69
// kinds, every tag 3 to 20 characters of lowercase letters and "_", no tag
// twice, and each kind's type name, reading name and tag spelling the same
// words (SfuPublish, "struct variant ClientMsg::SfuPublish", "sfu_publish").

namespace tolvane::wire {

// The 69 tags in declaration order.
inline constexpr std::array<std::string_view, kClientMsgKindCount> kClientMsgTags =
    variant_checks::kind_tags<ClientMsg>();

// A deliberate second copy of the number, written by hand. Adding a kind makes the count 70 and
// stops the build here, a reminder to bring the Record, the order and the lists elsewhere in line
// before changing the literal.
static_assert(kClientMsgKindCount == 69, "ClientMsg has 69 kinds");
// The tag is what tells the kinds apart in the text, and several share the same fields:
// accept_friend and remove_relationship both hold just user_id. With a repeated tag, nothing else
// could settle which kind was meant.
static_assert(variant_checks::all_distinct(kClientMsgTags), "every ClientMsg tag is distinct");
// The arguments are the union's name as it stands in each description and the greatest tag length.
// The shortest tag, "ack", sits right at the lower bound of 3. Renaming a struct without also
// changing its description and tag fails here.
static_assert(variant_checks::all_kinds_consistent<ClientMsg>("ClientMsg", 20),
              "every kind's tag is well formed and its type and reading names match the tag");
// Pins four positions, counted from zero: 0, 37, 66 and the last, 68. A kind inserted before Ping
// moves "ping" to index 38 and fails the check, as does one appended after EmailConfirm, because
// back() then gives another tag. Update the indexes only when the new order is intended.
static_assert(kClientMsgTags.front() == "pre_login" && kClientMsgTags[37] == "ping" &&
                  kClientMsgTags[66] == "report" && kClientMsgTags.back() == "email_confirm",
              "kinds stand in their fixed order");

}  // namespace tolvane::wire
