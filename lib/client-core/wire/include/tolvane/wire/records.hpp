// The wire records: what client and server messages carry (users, servers,
// channels, members, messages, voice, staff and moderation records, keys and
// key derivation). Each record is a plain value declared once here with the
// JSON record framework, which gives its reader (object or array form) and its
// two writers: toward the server (compact, declaration order) and toward the
// page (keys ascending, the record's page omissions).
//
//   json::Result<wire::UserInfo> u = json::read<wire::UserInfo>(std::move(value));
//   json::Result<std::vector<wire::Boost>> b = json::read<std::vector<wire::Boost>>(std::move(value));
//   json::Value page = json::to_value(std::move(*u), json::Target::page);
//
// The enumerations StatusPref, RelationshipKind, ChannelKind and
// CommandOptionKind and the bot command records CommandDef and CommandOption
// come with the JSON engine (tolvane/json/records.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tolvane/crypto/records.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/records.hpp"

namespace tolvane::wire {

// Another user's presence as others see it.
enum class PresenceStatus : std::uint8_t { online, idle, dnd, offline };

// ---------------------------------------------------------------------------
// Users and bots.

// One account's public profile and public keys.
struct UserInfo {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  // None and an empty string are two different values and compare unequal; an absent or null key
  // reads as none. The same holds for banner_color and banner.
  std::optional<std::string> avatar;        // image data URL
  std::optional<std::string> banner_color;  // "#rrggbb"
  std::string about;
  std::string custom_status;
  std::int64_t created = 0;  // Unix milliseconds, 0 when unknown
  std::string sign_pk;       // base64, checked by the pipeline
  std::string dh_pk;
  std::string key_sig;
  bool premium = false;
  bool bot = false;
  std::optional<std::string> banner;
  // An empty list is left out toward the page, as are empty badges and a missing banner, so page
  // code has to take an absent key as "has none".
  std::vector<CommandDef> commands;
  std::vector<std::string> badges;
  // Compares every field, so a new avatar or another order of badges makes two profiles differ
  // even when the id is the same. To ask whether two values are the same account, compare the ids.
  // The defaulted form also depends on CommandDef being comparable.
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// A bot that belongs to the signed-in user.
struct BotInfo {
  UserInfo user;
  // The underscore is there because public is a C++ keyword. The record names the JSON key as a
  // separate string, so the two spellings may differ.
  bool public_ = false;  // key "public"
  bool has_keys = false;
  friend bool operator==(const BotInfo&, const BotInfo&) = default;
};

// ---------------------------------------------------------------------------
// Servers, channels, members.

struct ChannelInfo {
  std::int64_t id = 0;
  std::optional<std::int64_t> server_id;  // none for a direct-message channel
  std::string name;
  // The initializer serves values built in code: the record does not mark kind as defaulted, so
  // text is not a silent fallback for input that lacks the key.
  ChannelKind kind = ChannelKind::text;
  std::int64_t position = 0;
  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// Holds the profile by value, so a user who appears in several member lists has a separate copy in
// each. Changing one copy leaves the others as they were.
struct MemberInfo {
  UserInfo user;
  // Only the starting state of a value built in code. The status key is not marked defaulted, so a
  // member without one is not quietly shown as online.
  PresenceStatus status = PresenceStatus::online;
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

// A member entry plus the kind of relation to that user. It is a type of its own and not an
// extended MemberInfo, so a change to the fields of one has to be repeated in the other where both
// need it.
struct Relationship {
  UserInfo user;
  RelationshipKind kind = RelationshipKind::friend_;
  PresenceStatus status = PresenceStatus::online;
  friend bool operator==(const Relationship&, const Relationship&) = default;
};

// Carries its own channel id, so a list of these has meaning in any order and must be matched by
// channel_id, not by position.
struct UnreadCount {
  std::int64_t channel_id = 0;
  std::int64_t count = 0;
  friend bool operator==(const UnreadCount&, const UnreadCount&) = default;
};

struct Boost {
  std::int64_t id = 0;
  // None for an absent or null key. Test it before using it as a server id; the 0 that a plain
  // integer would default to could be mistaken for one.
  std::optional<std::int64_t> server_id;
  friend bool operator==(const Boost&, const Boost&) = default;
};

// ---------------------------------------------------------------------------
// Voice and the media relay.

struct VoiceParticipant {
  std::int64_t user_id = 0;
  // This flag and the four after it default to false in the record too, so {"user_id": 7} reads as
  // participant 7 with nothing muted, deafened, shared or live.
  bool muted = false;
  bool deafened = false;
  bool video = false;
  bool screen = false;
  bool live = false;
  friend bool operator==(const VoiceParticipant&, const VoiceParticipant&) = default;
};

// The channel_id links an entry of ServerInfo::voice to its ChannelInfo. The two lists have
// separate bounds (500 and 2000), so code that joins them should cope with an id that is not in
// the channel list.
struct VoiceChannelState {
  std::int64_t channel_id = 0;
  std::vector<VoiceParticipant> participants;
  friend bool operator==(const VoiceChannelState&, const VoiceChannelState&) = default;
};

// One of the client's own send tracks, announced to the relay.
struct SfuTrack {
  std::string mid;
  std::string name;
  friend bool operator==(const SfuTrack&, const SfuTrack&) = default;
};

// One track of another participant, offered by the relay.
struct SfuRemoteTrack {
  std::string mid;
  // What sets this record apart from SfuTrack: a remote track has to say whose it is, while an
  // announced track is the client's own.
  std::int64_t user_id = 0;
  std::string name;
  friend bool operator==(const SfuRemoteTrack&, const SfuRemoteTrack&) = default;
};

struct IceServer {
  // One entry may list several URLs, and the single username and credential below apply to all of
  // them.
  std::vector<std::string> urls;
  std::optional<std::string> username;    // left out toward the page when none
  std::optional<std::string> credential;  // likewise
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Stands after the channel, member and voice records because it holds lists of them by value and
// its defaulted equality compares their items.
struct ServerInfo {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  // The owner is given as an id only. The member list is bounded at 5000 items, so a search for
  // the owner's profile there can come back empty on a large server.
  std::int64_t owner_id = 0;
  std::vector<ChannelInfo> channels;
  std::vector<MemberInfo> members;
  std::vector<VoiceChannelState> voice;
  std::uint32_t boosts = 0;
  bool verified = false;
  bool partnered = false;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// ---------------------------------------------------------------------------
// Direct messages and limits.

struct DmInfo {
  // The same record a server channel uses, here with server_id none, so code that handles channels
  // can take both.
  ChannelInfo channel;
  std::vector<MemberInfo> members;
  // A plain participant list and not a VoiceChannelState: the conversation has just the one
  // channel above, so there is no channel id to repeat.
  std::vector<VoiceParticipant> voice;
  // None when the key is absent or null. Keep that apart from 0, which is an ordinary integer here
  // and would compare as an id.
  std::optional<std::int64_t> last_message_id;
  friend bool operator==(const DmInfo&, const DmInfo&) = default;
};

// The service limits that apply on this server.
struct Limits {
  // A value-initialized Limits has tiers off and each limit at 0, which is not the same as
  // kDefaultLimits. Start from that constant when a reply carries no limits.
  bool tiers_enabled = false;
  // File sizes need 64 bits: the default of 2147483648 is one more than a signed 32-bit integer
  // holds, and 10737418240 is past the unsigned maximum of 4294967295. The counts below fit in 32
  // bits.
  std::uint64_t free_file_max = 0;
  std::uint64_t plus_file_max = 0;
  std::uint32_t boosts_per_plus = 0;
  std::uint32_t free_channels = 0;
  std::uint32_t boosted_channels = 0;
  std::uint32_t free_bots = 0;
  std::uint32_t boosted_bots = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// The limits a sign-in reply without "limits" stands for.
inline constexpr Limits kDefaultLimits{
    .tiers_enabled = true,
    .free_file_max = 2147483648ULL,   // 2 GiB
    .plus_file_max = 10737418240ULL,  // 10 GiB
    .boosts_per_plus = 2,
    .free_channels = 50,
    .boosted_channels = 250,
    .free_bots = 5,
    .boosted_bots = 25,
};

// ---------------------------------------------------------------------------
// Envelopes and key derivation. Binary values are base64 text, kept exactly
// as read; the crypto library decodes and checks them. These are the crypto
// library's own record types, so an envelope read from the server goes to the
// opener as it is and one sealed there is written without a conversion.
using WrappedKey = crypto::WrappedKey;
using Envelope = crypto::Envelope;
using KdfParams = crypto::KdfParams;
using KeyBackup = crypto::KeyBackup;

// ---------------------------------------------------------------------------
// Messages.

struct Reaction {
  std::string emoji;
  // Order counts in the equality below: users {1, 2} and {2, 1} make two unequal reactions. The
  // list may also be shorter than the number of users who reacted, so do not take its size as the
  // total.
  std::vector<std::int64_t> users;
  friend bool operator==(const Reaction&, const Reaction&) = default;
};

// A chat message as the server stores and delivers it.
struct StoredMessage {
  std::int64_t id = 0;
  std::int64_t channel_id = 0;
  std::int64_t sender_id = 0;
  std::int64_t created = 0;
  // None for a message without an edit time, which keeps "not edited" apart from a time of 0.
  std::optional<std::int64_t> edited;
  // The text is not readable from this record: it holds the sealed form, which the crypto library
  // opens. Fields outside the envelope, such as edited and reactions, can be read without opening
  // it.
  Envelope envelope;
  std::vector<Reaction> reactions;
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// One notice of the System inbox.
struct SystemMessage {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string body;
  bool everyone = false;
  std::string kind;
  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};

// One message's content key handed over as report evidence.
struct RevealedKey {
  std::int64_t message_id = 0;
  std::string key;
  friend bool operator==(const RevealedKey&, const RevealedKey&) = default;
};

// What creating an account on a server requires.
struct SignupInfo {
  // None when the key is absent or null, which a caller must test before it tries to show a
  // challenge. An empty string would still count as a key being present.
  std::optional<std::string> turnstile_site_key;
  bool email = false;
  friend bool operator==(const SignupInfo&, const SignupInfo&) = default;
};

// ---------------------------------------------------------------------------
// Reported content and moderation.

struct ReportedFile {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  // None and an empty string differ in C++, so test the optional itself and not the text inside
  // it.
  std::optional<std::string> thumb;  // left out toward the page when none
  friend bool operator==(const ReportedFile&, const ReportedFile&) = default;
};

// Unlike StoredMessage, this carries readable text and the sender's name in place of an envelope,
// so staff can read it without opening anything.
struct ReportedMessage {
  std::int64_t id = 0;
  std::int64_t sender_id = 0;
  std::string sender;
  std::int64_t created = 0;
  std::optional<std::int64_t> edited;
  std::string text;
  std::vector<ReportedFile> files;
  bool verified = false;
  bool reported = false;
  friend bool operator==(const ReportedMessage&, const ReportedMessage&) = default;
};

// A filed report as staff see it.
struct Report {
  std::int64_t id = 0;
  std::int64_t created = 0;
  std::string status;
  std::string category;
  std::string details;
  std::string kind;
  // The ids of the people and places in a report are optional and each has a text field beside it.
  // Show the text, and test the id before looking anything up, since either id or text may be
  // missing on its own.
  std::optional<std::int64_t> reporter_id;
  std::string reporter;
  std::optional<std::int64_t> user_id;
  std::string user;
  std::optional<std::int64_t> server_id;
  std::string server;
  std::optional<std::int64_t> channel_id;
  std::string channel;
  std::optional<std::int64_t> message_id;
  std::vector<ReportedMessage> evidence;
  std::string handled_by;
  std::int64_t handled_at = 0;
  std::string note;
  std::uint32_t related = 0;
  friend bool operator==(const Report&, const Report&) = default;
};

// ---------------------------------------------------------------------------
// Staff console.

struct StaffStats {
  // The counters are unsigned, so subtracting a larger one from a smaller one wraps to a huge
  // number. Convert to a signed type before working out a difference.
  std::uint64_t users = 0;
  std::uint64_t bots = 0;
  std::uint64_t servers = 0;
  std::uint64_t messages = 0;
  std::uint64_t files = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t online = 0;
  std::uint64_t signups_7d = 0;
  std::uint64_t plus_active = 0;
  std::uint64_t banned = 0;
  std::uint64_t verified_servers = 0;
  std::uint64_t partnered_servers = 0;
  std::uint64_t open_reports = 0;
  std::uint64_t open_appeals = 0;
  std::string version;
  std::uint64_t uptime_secs = 0;
  friend bool operator==(const StaffStats&, const StaffStats&) = default;
};

// Wraps the public profile and adds what only the staff view needs, so these extra fields stay out
// of UserInfo, which member lists also carry.
struct StaffUser {
  UserInfo user;
  std::int64_t plus_until = 0;
  std::int64_t banned_until = 0;
  std::string ban_reason;
  std::uint32_t servers = 0;
  bool online = false;
  friend bool operator==(const StaffUser&, const StaffUser&) = default;
};

struct StaffServer {
  std::int64_t id = 0;
  std::string name;
  std::int64_t owner_id = 0;
  std::string owner;
  // Members and channels are plain counts here, where ServerInfo has the lists themselves. A count
  // is not affected by the item bounds of those lists.
  std::uint32_t members = 0;
  std::uint32_t channels = 0;
  std::uint32_t boosts = 0;
  std::int64_t created = 0;
  bool verified = false;
  bool partnered = false;
  friend bool operator==(const StaffServer&, const StaffServer&) = default;
};

// Actor and target are text and not ids, so an entry can be shown as it is, without looking up a
// user or server.
struct AuditEntry {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::string detail;
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// Close to AuditEntry, but with kind in place of action and without a target. The two are separate
// types with separate records, so neither can be read in place of the other.
struct ModAction {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string actor;
  std::string kind;
  std::string detail;
  friend bool operator==(const ModAction&, const ModAction&) = default;
};

// One appeal against a suspension, as staff see it.
struct Appeal {
  std::int64_t id = 0;
  std::int64_t created = 0;
  std::int64_t user_id = 0;
  std::string username;
  // The suspension's end and reason are copied into the appeal, so an appeal can be judged without
  // fetching the StaffUser record as well.
  std::int64_t ban_until = 0;
  std::string ban_reason;
  std::string body;
  std::string status;
  std::string handled_by;
  std::int64_t handled_at = 0;
  std::string response;
  // Kept apart from ban_until, so the state does not have to be worked out from a time. It reads
  // as false when the key is absent.
  bool suspended = false;
  friend bool operator==(const Appeal&, const Appeal&) = default;
};

}  // namespace tolvane::wire

// ---------------------------------------------------------------------------
// Declarations.

namespace tolvane::json {

// The names stand in the order of the enumerators: dnd has the value 2 and names[2] is "dnd". A
// new status needs its name at the matching place and a larger array size. Too few names would
// still compile and leave empty ones at the end, while reordering one side alone would change the
// meaning of values on the wire.
template <>
struct Enum<wire::PresenceStatus> {
  static constexpr std::array<std::string_view, 4> names{"online", "idle", "dnd", "offline"};
};

// A specialization like this must be visible before the first use that would instantiate Record
// for the type, so they all stand in the same header as the structs. Including the header is then
// enough to read or write any of the records.
template <>
struct Record<wire::UserInfo> {
  using T = wire::UserInfo;
  static constexpr std::string_view description = "struct UserInfo";
  // The order of the entries is part of the format: it is the order written toward the server and
  // the one the array form goes by. Moving or inserting an entry therefore changes the wire, even
  // though the object form is matched by key. Text that still makes sense when shortened gets
  // bound::text; data URLs, colours and keys get bound::whole because a piece of one is useless.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      // names: twice what the sign-up and profile forms allow
      field<&T::username>("username", bound::text(64)),
      field<&T::display_name>("display_name", bound::text(64)),
      // about twice what our own page sends (a picked GIF is sent up to
      // 389,120 characters, a still is made at 256 px): the page's bound too
      field<&T::avatar>("avatar", nullable_defaulted, bound::whole(800'000)),
      field<&T::banner_color>("banner_color", nullable_defaulted, bound::whole(16)),
      field<&T::about>("about", defaulted, bound::text(400)),
      field<&T::custom_status>("custom_status", defaulted, bound::text(256)),
      field<&T::created>("created", defaulted),
      // keys are checked by the pipeline; one this long is none
      field<&T::sign_pk>("sign_pk", bound::whole(128)),
      field<&T::dh_pk>("dh_pk", bound::whole(128)),
      field<&T::key_sig>("key_sig", bound::whole(256)),
      field<&T::premium>("premium", defaulted),
      field<&T::bot>("bot", defaulted),
      // as the avatar (a banner is made at 960 × 320)
      field<&T::banner>("banner", nullable_defaulted, omit_empty_on_page, bound::whole(800'000)),
      field<&T::commands>("commands", defaulted, omit_empty_on_page, bound::items(100)),
      field<&T::badges>("badges", defaulted, omit_empty_on_page, bound::items(32).each(64)),
  };
};

// The profile is a nested record, so the bounds and page omissions of UserInfo apply inside it
// without being repeated here. Neither flag is marked defaulted.
template <>
struct Record<wire::BotInfo> {
  using T = wire::BotInfo;
  static constexpr std::string_view description = "struct BotInfo";
  static constexpr auto fields = std::tuple{
      field<&T::user>("user"),
      field<&T::public_>("public"),
      field<&T::has_keys>("has_keys"),
  };
};

template <>
struct Record<wire::ChannelInfo> {
  using T = wire::ChannelInfo;
  static constexpr std::string_view description = "struct ChannelInfo";
  // Only server_id may be absent or null. The name bound of 100 is the same one Report uses for
  // its channel text, so a name that fits here fits there.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::server_id>("server_id", nullable_defaulted),
      field<&T::name>("name", bound::text(100)),
      field<&T::kind>("kind"),
      field<&T::position>("position"),
  };
};

template <>
struct Record<wire::MemberInfo> {
  using T = wire::MemberInfo;
  static constexpr std::string_view description = "struct MemberInfo";
  // Neither entry is marked defaulted, so both belong in each member the server sends.
  static constexpr auto fields = std::tuple{
      field<&T::user>("user"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::Relationship> {
  using T = wire::Relationship;
  static constexpr std::string_view description = "struct Relationship";
  // Kind sits between user and status. In the array form that place matters, so a MemberInfo array
  // of user and status does not line up with this record.
  static constexpr auto fields = std::tuple{
      field<&T::user>("user"),
      field<&T::kind>("kind"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<wire::UnreadCount> {
  using T = wire::UnreadCount;
  static constexpr std::string_view description = "struct UnreadCount";
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::count>("count"),
  };
};

template <>
struct Record<wire::Boost> {
  using T = wire::Boost;
  static constexpr std::string_view description = "struct Boost";
  // The nullable_defaulted mark goes with the optional type of the member: both null and an absent
  // key need a value to turn into, and none is that value.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::server_id>("server_id", nullable_defaulted),
  };
};

template <>
struct Record<wire::VoiceParticipant> {
  using T = wire::VoiceParticipant;
  static constexpr std::string_view description = "struct VoiceParticipant";
  // Only user_id lacks the defaulted mark. A flag added later should carry it too, so that input
  // without the new key can still be read.
  static constexpr auto fields = std::tuple{
      field<&T::user_id>("user_id"),
      field<&T::muted>("muted", defaulted),
      field<&T::deafened>("deafened", defaulted),
      field<&T::video>("video", defaulted),
      field<&T::screen>("screen", defaulted),
      field<&T::live>("live", defaulted),
  };
};

template <>
struct Record<wire::VoiceChannelState> {
  using T = wire::VoiceChannelState;
  static constexpr std::string_view description = "struct VoiceChannelState";
  // The same bound of 500 limits the list of voice channels in ServerInfo; here it limits the
  // people in one channel.
  static constexpr auto fields = std::tuple{
      field<&T::channel_id>("channel_id"),
      field<&T::participants>("participants", bound::items(500)),
  };
};

template <>
struct Record<wire::SfuTrack> {
  using T = wire::SfuTrack;
  static constexpr std::string_view description = "struct SfuTrack";
  static constexpr auto fields = std::tuple{
      // session description tokens: part of one is another
      field<&T::mid>("mid", bound::whole(256)),
      field<&T::name>("name", bound::whole(256)),
  };
};

template <>
struct Record<wire::SfuRemoteTrack> {
  using T = wire::SfuRemoteTrack;
  static constexpr std::string_view description = "struct SfuRemoteTrack";
  // The bounds on mid and name equal those in SfuTrack. Keep them in step, because what one client
  // announces as a track is what others are offered.
  static constexpr auto fields = std::tuple{
      field<&T::mid>("mid", bound::whole(256)),
      field<&T::user_id>("user_id"),
      field<&T::name>("name", bound::whole(256)),
  };
};

template <>
struct Record<wire::IceServer> {
  using T = wire::IceServer;
  static constexpr std::string_view description = "struct IceServer";
  // Up to 16 URLs of 1024 each. The credentials are bounded whole, since a shortened one would
  // only fail to log in. Leaving them out toward the page suits WebRTC's RTCIceServer, where both
  // are optional strings and a JavaScript null would turn into the text "null".
  static constexpr auto fields = std::tuple{
      field<&T::urls>("urls", bound::items(16).each(1024)),
      field<&T::username>("username", nullable_defaulted, omit_empty_on_page, bound::whole(1024)),
      field<&T::credential>("credential", nullable_defaulted, omit_empty_on_page, bound::whole(1024)),
  };
};

template <>
struct Record<wire::ServerInfo> {
  using T = wire::ServerInfo;
  static constexpr std::string_view description = "struct ServerInfo";
  // Lists that can outgrow their bound and whose size is shown use with_count: with 6000 members,
  // 5000 are kept and the total of 6000 is still known. The voice list has no count, so its size
  // after reading is all there is. The last three entries are defaulted and read as 0 or false
  // when absent.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::name>("name", bound::text(100)),
      // ours are 256 px, or a GIF under 380 KiB
      field<&T::icon>("icon", nullable_defaulted, bound::whole(786'432)),
      field<&T::owner_id>("owner_id"),
      // the channel list says how many it could not list
      field<&T::channels>("channels", bound::items(2000).with_count()),
      // the member list shows its true count
      field<&T::members>("members", bound::items(5000).with_count()),
      field<&T::voice>("voice", bound::items(500)),
      field<&T::boosts>("boosts", defaulted),
      field<&T::verified>("verified", defaulted),
      field<&T::partnered>("partnered", defaulted),
  };
};

template <>
struct Record<wire::DmInfo> {
  using T = wire::DmInfo;
  static constexpr std::string_view description = "struct DmInfo";
  // The members here are bounded at 100 against 5000 for a server, and without a count, so the
  // size of the list is the only number available.
  static constexpr auto fields = std::tuple{
      field<&T::channel>("channel"),
      field<&T::members>("members", bound::items(100)),
      field<&T::voice>("voice", bound::items(100)),
      field<&T::last_message_id>("last_message_id", nullable_defaulted),
  };
};

template <>
struct Record<wire::Limits> {
  using T = wire::Limits;
  static constexpr std::string_view description = "struct Limits";
  // No entry is defaulted, so a limits object that has only some of the keys is not filled up from
  // kDefaultLimits. That constant stands in for the whole object and not for single fields.
  static constexpr auto fields = std::tuple{
      field<&T::tiers_enabled>("tiers_enabled"),
      field<&T::free_file_max>("free_file_max"),
      field<&T::plus_file_max>("plus_file_max"),
      field<&T::boosts_per_plus>("boosts_per_plus"),
      field<&T::free_channels>("free_channels"),
      field<&T::boosted_channels>("boosted_channels"),
      field<&T::free_bots>("free_bots"),
      field<&T::boosted_bots>("boosted_bots"),
  };
};

// The wire name is an alias, so this specializes Record for crypto::WrappedKey itself. A second
// specialization under the crypto name would be a redefinition. The same goes for the three
// records after it.
template <>
struct Record<wire::WrappedKey> {
  using T = wire::WrappedKey;
  static constexpr std::string_view description = "struct WrappedKey";
  static constexpr auto fields = std::tuple{
      field<&T::recipient>("recipient"),
      field<&T::nonce>("nonce"),
      field<&T::key>("key"),
  };
};

template <>
struct Record<wire::Envelope> {
  using T = wire::Envelope;
  static constexpr std::string_view description = "struct Envelope";
  // No entry has a bound, unlike most text in this header: the values must reach the crypto
  // library exactly as sent, and a shortened ciphertext, nonce or signature could no longer be
  // opened or checked.
  static constexpr auto fields = std::tuple{
      field<&T::v>("v"),
      field<&T::sender>("sender"),
      field<&T::eph_pk>("eph_pk"),
      field<&T::nonce>("nonce"),
      field<&T::ct>("ct"),
      field<&T::keys>("keys"),
      field<&T::sig>("sig"),
  };
};

template <>
struct Record<wire::KdfParams> {
  using T = wire::KdfParams;
  static constexpr std::string_view description = "struct KdfParams";
  // The parameters must come back just as they were stored, since another cost gives another
  // derived key. None is defaulted, so a missing one is not replaced by a guess.
  static constexpr auto fields = std::tuple{
      field<&T::m_cost>("m_cost"),
      field<&T::t_cost>("t_cost"),
      field<&T::p_cost>("p_cost"),
  };
};

template <>
struct Record<wire::KeyBackup> {
  using T = wire::KeyBackup;
  static constexpr std::string_view description = "struct KeyBackup";
  // Both values are needed together to open the backup, so neither is defaulted or bounded.
  static constexpr auto fields = std::tuple{
      field<&T::nonce>("nonce"),
      field<&T::ct>("ct"),
  };
};

template <>
struct Record<wire::Reaction> {
  using T = wire::Reaction;
  static constexpr std::string_view description = "struct Reaction";
  // With 250 users on one emoji, 100 ids are kept and the count still says 250. The signed-in user
  // has to come first before the list is cut, or their own reaction could fall outside the 100.
  static constexpr auto fields = std::tuple{
      // part of an emoji is another one
      field<&T::emoji>("emoji", bound::whole(256)),
      // the page needs how many and whether the user is among them (the pipeline puts the user first)
      field<&T::users>("users", bound::items(100).with_count()),
  };
};

template <>
struct Record<wire::StoredMessage> {
  using T = wire::StoredMessage;
  static constexpr std::string_view description = "struct StoredMessage";
  // Only edited and reactions may be absent, so a message without them reads as unedited with no
  // reactions. Each reaction brings its own bounds, which apply on top of the 20 allowed here.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::channel_id>("channel_id"),
      field<&T::sender_id>("sender_id"),
      field<&T::created>("created"),
      field<&T::edited>("edited", nullable_defaulted),
      field<&T::envelope>("envelope"),
      // distinct reactions on one message
      field<&T::reactions>("reactions", defaulted, bound::items(20)),
  };
};

template <>
struct Record<wire::SystemMessage> {
  using T = wire::SystemMessage;
  static constexpr std::string_view description = "struct SystemMessage";
  // The body may be shortened, as it is meant for reading. An absent kind reads as an empty
  // string, so code that branches on kind needs a case for that.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::ts>("ts"),
      field<&T::body>("body", bound::text(8000)),
      field<&T::everyone>("everyone", defaulted),
      field<&T::kind>("kind", defaulted, bound::text(64)),
  };
};

template <>
struct Record<wire::RevealedKey> {
  using T = wire::RevealedKey;
  static constexpr std::string_view description = "struct RevealedKey";
  // Bounded whole because part of a content key opens nothing, and evidence with a shortened key
  // would look like a key that does not fit its message.
  static constexpr auto fields = std::tuple{
      field<&T::message_id>("message_id"),
      field<&T::key>("key", bound::whole(128)),
  };
};

template <>
struct Record<wire::SignupInfo> {
  using T = wire::SignupInfo;
  static constexpr std::string_view description = "struct SignupInfo";
  // Both entries may be absent, so {} reads as a server that asks for neither a challenge nor an
  // email address.
  static constexpr auto fields = std::tuple{
      field<&T::turnstile_site_key>("turnstile_site_key", nullable_defaulted, bound::whole(256)),
      field<&T::email>("email", defaulted),
  };
};

template <>
struct Record<wire::ReportedFile> {
  using T = wire::ReportedFile;
  static constexpr std::string_view description = "struct ReportedFile";
  // Name and type are for display and may be shortened. The thumbnail is image data, so it is
  // bounded whole, at 131,072, which is 128 × 1024. An absent size reads as 0, the same as an
  // empty file.
  static constexpr auto fields = std::tuple{
      field<&T::name>("name", bound::text(512)),
      field<&T::mime>("mime", bound::text(255)),
      field<&T::size>("size", defaulted),
      field<&T::thumb>("thumb", nullable_defaulted, omit_empty_on_page, bound::whole(131'072)),
  };
};

template <>
struct Record<wire::ReportedMessage> {
  using T = wire::ReportedMessage;
  static constexpr std::string_view description = "struct ReportedMessage";
  // Verified is not defaulted while reported is: whether a message was verified has to be stated
  // by the sender of the record and is not assumed when the key is missing.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::sender_id>("sender_id"),
      field<&T::sender>("sender", bound::text(64)),
      field<&T::created>("created"),
      field<&T::edited>("edited", nullable_defaulted),
      field<&T::text>("text", bound::text(4000)),
      field<&T::files>("files", defaulted, bound::items(10)),
      field<&T::verified>("verified"),
      field<&T::reported>("reported", defaulted),
  };
};

template <>
struct Record<wire::Report> {
  using T = wire::Report;
  static constexpr std::string_view description = "struct Report";
  // What has to be present is the core of the report: id, time, status, category, kind and
  // reporter text. The rest is defaulted, so a report nobody has handled can leave out handled_by,
  // handled_at and note and reads as "", 0 and "". The name bounds match those of the user, server
  // and channel records.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::created>("created"),
      field<&T::status>("status", bound::text(32)),
      field<&T::category>("category", bound::text(64)),
      // the report form allows 1,000 characters
      field<&T::details>("details", defaulted, bound::text(2000)),
      field<&T::kind>("kind", bound::text(32)),
      field<&T::reporter_id>("reporter_id", nullable_defaulted),
      field<&T::reporter>("reporter", bound::text(64)),
      field<&T::user_id>("user_id", nullable_defaulted),
      field<&T::user>("user", defaulted, bound::text(64)),
      field<&T::server_id>("server_id", nullable_defaulted),
      field<&T::server>("server", defaulted, bound::text(100)),
      field<&T::channel_id>("channel_id", nullable_defaulted),
      field<&T::channel>("channel", defaulted, bound::text(100)),
      field<&T::message_id>("message_id", nullable_defaulted),
      field<&T::evidence>("evidence", defaulted, bound::items(100)),
      field<&T::handled_by>("handled_by", defaulted, bound::text(64)),
      field<&T::handled_at>("handled_at", defaulted),
      field<&T::note>("note", defaulted, bound::text(2000)),
      field<&T::related>("related", defaulted),
  };
};

template <>
struct Record<wire::StaffStats> {
  using T = wire::StaffStats;
  static constexpr std::string_view description = "struct StaffStats";
  // Four counters in the middle are defaulted and read as 0 when absent, so a 0 there can mean
  // "none" or "not sent". The other counters have no such mark, and a missing one is not passed
  // off as 0.
  static constexpr auto fields = std::tuple{
      field<&T::users>("users"),
      field<&T::bots>("bots"),
      field<&T::servers>("servers"),
      field<&T::messages>("messages"),
      field<&T::files>("files"),
      field<&T::storage_bytes>("storage_bytes"),
      field<&T::online>("online"),
      field<&T::signups_7d>("signups_7d"),
      field<&T::plus_active>("plus_active"),
      field<&T::banned>("banned"),
      field<&T::verified_servers>("verified_servers", defaulted),
      field<&T::partnered_servers>("partnered_servers", defaulted),
      field<&T::open_reports>("open_reports", defaulted),
      field<&T::open_appeals>("open_appeals", defaulted),
      field<&T::version>("version", bound::text(64)),
      field<&T::uptime_secs>("uptime_secs"),
  };
};

template <>
struct Record<wire::StaffUser> {
  using T = wire::StaffUser;
  static constexpr std::string_view description = "struct StaffUser";
  // The reason is defaulted, so an account without one may leave the key out. In Appeal the same
  // field is not defaulted, as an appeal concerns a suspension that exists.
  static constexpr auto fields = std::tuple{
      field<&T::user>("user"),
      field<&T::plus_until>("plus_until"),
      field<&T::banned_until>("banned_until"),
      field<&T::ban_reason>("ban_reason", defaulted, bound::text(1000)),
      field<&T::servers>("servers"),
      field<&T::online>("online"),
  };
};

template <>
struct Record<wire::StaffServer> {
  using T = wire::StaffServer;
  static constexpr std::string_view description = "struct StaffServer";
  // The text bounds match the other records: 100 for a server name, as in ServerInfo, and 64 for a
  // user name, as in UserInfo. Raise them together, or the console would shorten names that show
  // in full elsewhere.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::name>("name", bound::text(100)),
      field<&T::owner_id>("owner_id"),
      field<&T::owner>("owner", bound::text(64)),
      field<&T::members>("members"),
      field<&T::channels>("channels"),
      field<&T::boosts>("boosts"),
      field<&T::created>("created"),
      field<&T::verified>("verified", defaulted),
      field<&T::partnered>("partnered", defaulted),
  };
};

template <>
struct Record<wire::AuditEntry> {
  using T = wire::AuditEntry;
  static constexpr std::string_view description = "struct AuditEntry";
  // The target has more room than actor or action, 256 against 64. Only detail may be absent, and
  // it then reads as an empty string.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::ts>("ts"),
      field<&T::actor>("actor", bound::text(64)),
      field<&T::action>("action", bound::text(64)),
      field<&T::target>("target", bound::text(256)),
      field<&T::detail>("detail", defaulted, bound::text(2000)),
  };
};

template <>
struct Record<wire::ModAction> {
  using T = wire::ModAction;
  static constexpr std::string_view description = "struct ModAction";
  // The bounds on actor, kind and detail follow those of AuditEntry, so the same text fits both
  // lists.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::ts>("ts"),
      field<&T::actor>("actor", bound::text(64)),
      field<&T::kind>("kind", bound::text(64)),
      field<&T::detail>("detail", defaulted, bound::text(2000)),
  };
};

template <>
struct Record<wire::Appeal> {
  using T = wire::Appeal;
  static constexpr std::string_view description = "struct Appeal";
  // The body and the response share a bound of 3000, twice what the form takes, so text written
  // within the form's limit is not shortened here. The handling fields are defaulted, so an open
  // appeal can be sent without them.
  static constexpr auto fields = std::tuple{
      field<&T::id>("id"),
      field<&T::created>("created"),
      field<&T::user_id>("user_id"),
      field<&T::username>("username", bound::text(64)),
      field<&T::ban_until>("ban_until"),
      field<&T::ban_reason>("ban_reason", bound::text(1000)),
      // the appeal form allows 1,500 characters
      field<&T::body>("body", bound::text(3000)),
      field<&T::status>("status", bound::text(32)),
      field<&T::handled_by>("handled_by", defaulted, bound::text(64)),
      field<&T::handled_at>("handled_at", defaulted),
      field<&T::response>("response", defaulted, bound::text(3000)),
      field<&T::suspended>("suspended", defaulted),
  };
};

}  // namespace tolvane::json
