#include "tolvane/pipeline/process.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "tolvane/crypto/envelope.hpp"
#include "tolvane/pipeline/body.hpp"
#include "tolvane/pipeline/open.hpp"

namespace tolvane::pipeline {

namespace {

namespace s = wire::server;

// The ids of a server's or conversation's members.
conn::MemberSet member_ids(const std::vector<wire::MemberInfo>& list) {
  conn::MemberSet members;
  members.reserve(list.size());
  for (const auto& m : list) members.insert(m.user.id);
  return members;
}

// (Members are listed before their keys are checked: the directory keeps
// those listed, where a community of more new members than its cache
// would otherwise lose its first ones.)
void observe_server(CheckContext& cx, const wire::ServerInfo& server) {
  conn::list_server_members(cx.session, server.id, member_ids(server.members));
  for (const auto& m : server.members) check_peer_keys(cx, m.user);
  for (const auto& c : server.channels) cx.session.channel_servers.insert_or_assign(c.id, server.id);
  // (the icons of one's own servers, which their settings send back)
  if (cx.session.me && server.owner_id == cx.session.me->id) cx.session.own_server_icons.keep(server.id, server.icon);
  else cx.session.own_server_icons.forget(server.id);
}

void observe_dm(CheckContext& cx, const wire::DmInfo& dm) {
  conn::list_dm_members(cx.session, dm.channel.id, member_ids(dm.members));
  for (const auto& m : dm.members) check_peer_keys(cx, m.user);
}

// A community with this many members or more that goes lets go of enough
// at once for the allocator's freed memory to be handed back.
constexpr std::size_t kLargeRelease = 1000;

std::optional<event::Signal> open_signal(conn::CoreClient& core, const conn::SessionState& session,
                                         const s::Signal& signal, const ProcessOptions& options) {
  if (!session.me) return std::nullopt;
  if (signal.from != signal.envelope.sender) return std::nullopt;
  const conn::PeerEntry* peer = session.peer_directory.find(signal.from);
  if (peer == nullptr || peer->trust != TrustState::trusted || !peer->keys_valid) return std::nullopt;
  auto identity = core.current_identity();
  if (!identity) return std::nullopt;
  auto plaintext = crypto::open_envelope_plaintext(**identity, session.me->id,
                                                   crypto::signal_context(signal.from, session.me->id),
                                                   signal.envelope, peer->sign_key);
  if (!plaintext) return std::nullopt;
  auto body = read_signal_body(*plaintext);
  if (!body) return std::nullopt;
  const std::int64_t now = options.clock ? options.clock() : unix_millis_now();
  // Distance in either direction, computed without overflow.
  const bool fresh = body->ts <= now ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(body->ts) <=
                                           static_cast<std::uint64_t>(kSignalFreshnessMs)
                                     : static_cast<std::uint64_t>(body->ts) - static_cast<std::uint64_t>(now) <=
                                           static_cast<std::uint64_t>(kSignalFreshnessMs);
  if (!fresh) return std::nullopt;
  return event::Signal{signal.from, std::move(body->data)};
}

// A community that arrives with many members reaches the page as its head
// (the community with its first kArrivalPart members and the true count of
// its members) followed by the rest of the members it lists, kArrivalPart
// to an event ("server_members"): as one event, 5,000 members with their
// pictures (tens of MB) held the page for a second while it was read, where
// the page reads a part, and takes it, within a frame. A sign-in's
// communities arrive the same way: the sign-in reply lists each with its
// head, and the parts of all of them follow it, community by community.
// The reply and its parts carry the sign-in's number (`"sign_in"`, the
// session's generation): the sign-in commands hand the events of a reply to
// the page ahead of their answer, and the page holds such parts until it
// has taken the reply with that number.
constexpr std::size_t kArrivalPart = 100;

// A community's voice rosters arrive the same way: the head keeps its first
// rosters while they hold at most kRosterPart participants together, and
// the rest follow in parts ("server_voice"), each of whole rosters holding
// at most kRosterPart participants together (a longer roster is a part of
// its own): as one event, 499 rosters of 500 (some 24 MB) held the page
// for a second while it was read. The page takes the parts' rosters a slice
// a frame, as it takes members. A part of 1,000 participants (some 95 KB)
// is past the 64 KB from which the shell hands an event over as a parcel
// the page fetches on its own, one after the other (event_parcels.hpp), each
// read in a task of its own; parts of 500, which came within the channel's
// messages, queued behind the parcel ahead of them and were read in a run,
// in one task of some 200 ms.
constexpr std::size_t kRosterPart = 1000;

json::Value part_of(std::string_view kind, const json::Value& id, std::optional<std::uint64_t> sign_in) {
  json::Value part = json::Value::object();
  part.add("t", json::Value(std::string(kind)));
  part.add("server_id", id);
  if (sign_in) part.add("sign_in", json::Value(*sign_in));
  return part;
}

// The members of `server` past its first kArrivalPart, as parts.
void split_members(json::Value& server, const json::Value& id, std::optional<std::uint64_t> sign_in,
                   std::vector<json::Value>& parts) {
  json::Value* members = server.find("members");
  if (members == nullptr || !members->is_array() || members->as_array().size() <= kArrivalPart) return;
  json::Array& list = members->as_array();
  const std::uint64_t listed = list.size();
  for (std::size_t at = kArrivalPart; at < list.size(); at += kArrivalPart) {
    const auto from = list.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + kArrivalPart));
    json::Value part = part_of("server_members", id, sign_in);
    part.add("members", json::Value(json::Array(std::make_move_iterator(from), std::make_move_iterator(to))));
    parts.push_back(std::move(part));
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kArrivalPart), list.end());
  list.shrink_to_fit();
  // (a list the page bounds cut already counts what it left out)
  if (server.find("members_count") == nullptr) server.add("members_count", json::Value(listed));
}

// The participants of roster `roster` (a VoiceChannelState's page object).
std::size_t participants_of(const json::Value& roster) {
  const json::Value* list = roster.is_object() ? roster.find("participants") : nullptr;
  return list != nullptr && list->is_array() ? list->as_array().size() : 0;
}

// The end of the run of `rosters` from `at` on that holds up to kRosterPart
// participants together. A part takes its first roster whatever its size
// (`one_at_least`: a roster is never split, and each part holds one); the
// head may keep none.
std::size_t rosters_end(const json::Array& rosters, std::size_t at, bool one_at_least) {
  std::size_t held = 0;
  std::size_t end = at;
  while (end < rosters.size() &&
         ((one_at_least && end == at) || held + participants_of(rosters[end]) <= kRosterPart))
    held += participants_of(rosters[end++]);
  return end;
}

// The rosters of `server` past those its head keeps, as parts.
void split_rosters(json::Value& server, const json::Value& id, std::optional<std::uint64_t> sign_in,
                   std::vector<json::Value>& parts) {
  json::Value* voice = server.find("voice");
  if (voice == nullptr || !voice->is_array()) return;
  json::Array& rosters = voice->as_array();
  const std::size_t head = rosters_end(rosters, 0, false);
  if (head == rosters.size()) return;
  for (std::size_t at = head; at < rosters.size();) {
    const std::size_t end = rosters_end(rosters, at, true);
    json::Value part = part_of("server_voice", id, sign_in);
    part.add("voice", json::Value(json::Array(std::make_move_iterator(rosters.begin() + static_cast<std::ptrdiff_t>(at)),
                                              std::make_move_iterator(rosters.begin() + static_cast<std::ptrdiff_t>(end)))));
    parts.push_back(std::move(part));
    at = end;
  }
  rosters.erase(rosters.begin() + static_cast<std::ptrdiff_t>(head), rosters.end());
  rosters.shrink_to_fit();
}

// Cuts `server` (a community's page object) to its head and appends its
// parts (its members', then its rosters'), those of sign-in `sign_in` where
// given.
void split_server(json::Value& server, std::optional<std::uint64_t> sign_in, std::vector<json::Value>& parts) {
  if (!server.is_object()) return;
  const json::Value* id = server.find("id");
  if (id == nullptr) return;
  const json::Value server_id = *id;
  split_members(server, server_id, sign_in, parts);
  split_rosters(server, server_id, sign_in, parts);
}

void split_arrival(std::vector<json::Value>& out, std::uint64_t generation) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    json::Value& e = out[i];
    if (!e.is_object()) continue;
    const json::Value* t = e.find("t");
    if (t == nullptr || !t->is_string()) continue;
    std::vector<json::Value> parts;
    if (t->as_string() == "server_added") {
      if (json::Value* server = e.find("server")) split_server(*server, std::nullopt, parts);
    } else if (t->as_string() == "auth_ok") {
      e.add("sign_in", json::Value(generation));
      json::Value* servers = e.find("servers");
      if (servers != nullptr && servers->is_array())
        for (json::Value& server : servers->as_array()) split_server(server, generation, parts);
    }
    if (parts.empty()) continue;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i + 1), std::make_move_iterator(parts.begin()),
               std::make_move_iterator(parts.end()));
    i += parts.size();
  }
}

}  // namespace

json::Value choose_listed_servers(std::vector<wire::ServerInfo>& servers, const std::vector<std::int64_t>& listed) {
  constexpr std::size_t kListBound = json::page_bound<&s::AuthOk::servers>().limit;
  json::Value unlisted = json::Value::array();
  if (servers.size() <= kListBound) return unlisted;
  const std::unordered_set<std::int64_t> wanted(listed.begin(), listed.end());
  std::vector<char> chosen(servers.size(), 0);
  std::size_t count = 0;
  for (std::size_t i = 0; i < servers.size() && count < kListBound; ++i) {
    if (wanted.contains(servers[i].id)) {
      chosen[i] = 1;
      ++count;
    }
  }
  for (std::size_t i = 0; i < servers.size() && count < kListBound; ++i) {
    if (!chosen[i]) {
      chosen[i] = 1;
      ++count;
    }
  }
  std::vector<wire::ServerInfo> ordered;
  ordered.reserve(servers.size());
  for (const bool listed_part : {true, false})
    for (std::size_t i = 0; i < servers.size(); ++i)
      if ((chosen[i] != 0) == listed_part) ordered.push_back(std::move(servers[i]));
  servers.swap(ordered);
  for (std::size_t i = kListBound; i < servers.size() && unlisted.as_array().size() < wire::kUnlistedServerNames; ++i) {
    json::Value entry = json::Value::object();
    entry.add("id", json::Value(servers[i].id));
    entry.add("name", json::Value(servers[i].name));
    unlisted.push_back(std::move(entry));
  }
  return unlisted;
}

std::vector<CoreEvent> process_server_msg(conn::CoreClient& core, wire::ServerMsg&& msg,
                                          const ProcessOptions& options) {
  std::vector<CoreEvent> events;
  // Bodies of the messages opened, read once the session lock is let go: a
  // body is up to megabytes of JSON, and the page's own requests to the
  // server wait for that lock.
  struct Pending {
    std::size_t event;
    std::size_t message;
    OpenedBody body;
  };
  std::vector<Pending> pending;
  // The view of `stored`, the `message`-th of the next event, its body
  // left for later.
  auto open = [&](const conn::SessionState& st, const wire::StoredMessage& stored, std::size_t message) {
    std::optional<OpenedBody> body;
    MessageView view = open_stored_envelope(core, st, stored, body);
    if (body) pending.push_back(Pending{events.size(), message, std::move(*body)});
    return view;
  };
  // What the message carries for the page is held to its page bounds before
  // anything of it is stored or handed on (and before the session lock);
  // the roster of the user's own call to the bound of a call's.
  std::optional<std::int64_t> call_channel;
  if (std::holds_alternative<s::VoiceState>(msg)) call_channel = core.lock_session()->call_channel;
  wire::hold_to_page_bounds(msg, call_channel);
  // (a sign-in's servers, ordered so that the page lists those it chose)
  json::Object more;
  if (auto* ok = std::get_if<s::AuthOk>(&msg)) {
    json::Value unlisted = choose_listed_servers(ok->servers, core.listed_servers());
    if (!unlisted.as_array().empty()) more.push_back(json::Member{"servers_unlisted", std::move(unlisted)});
  }
  auto session = core.lock_session();
  if (options.generation && session->session_generation != *options.generation) return events;
  CheckContext cx{core, *session, events, options.cache};
  bool pass = true;
  bool released = false;

  std::visit(
      [&](auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        auto& st = *session;
        if constexpr (std::is_same_v<K, s::AuthOk>) {
          conn::list_me(st, kind.me.id);
          st.me = kind.me;
          st.http_token = kind.http_token;
          st.own_server_icons.clear();
          check_peer_keys(cx, kind.me);
          for (const auto& server : kind.servers) observe_server(cx, server);
          for (const auto& dm : kind.dms) observe_dm(cx, dm);
          for (const auto& rel : kind.relationships) {
            conn::list_relationship(st, rel.user.id, true);
            check_peer_keys(cx, rel.user);
          }
        } else if constexpr (std::is_same_v<K, s::UserUpdated>) {
          check_peer_keys(cx, kind.user);
        } else if constexpr (std::is_same_v<K, s::RelationshipUpdate>) {
          // (listed first, so that its check keeps it; one ended goes to the cache)
          if (kind.kind) conn::list_relationship(st, kind.user.id, true);
          check_peer_keys(cx, kind.user);
          if (!kind.kind) conn::list_relationship(st, kind.user.id, false);
        } else if constexpr (std::is_same_v<K, s::DmAdded>) {
          observe_dm(cx, kind.dm);
        } else if constexpr (std::is_same_v<K, s::ServerAdded>) {
          observe_server(cx, kind.server);
        } else if constexpr (std::is_same_v<K, s::ServerUpdated>) {
          st.own_server_icons.update(kind.server_id, kind.icon);
        } else if constexpr (std::is_same_v<K, s::ServerRemoved>) {
          const auto held = st.server_members.find(kind.server_id);
          released = held != st.server_members.end() && held->second.size() >= kLargeRelease;
          conn::unlist_server(st, kind.server_id);
          st.own_server_icons.forget(kind.server_id);
        } else if constexpr (std::is_same_v<K, s::MemberJoined>) {
          conn::list_server_member(st, kind.server_id, kind.member.user.id);
          check_peer_keys(cx, kind.member.user);
        } else if constexpr (std::is_same_v<K, s::MemberLeft>) {
          conn::unlist_server_member(st, kind.server_id, kind.user_id);
        } else if constexpr (std::is_same_v<K, s::ChannelCreated>) {
          if (kind.channel.server_id) st.channel_servers.insert_or_assign(kind.channel.id, *kind.channel.server_id);
        } else if constexpr (std::is_same_v<K, s::ChannelDeleted>) {
          st.channel_servers.erase(kind.channel_id);
        } else if constexpr (std::is_same_v<K, s::VoiceJoined>) {
          st.call_channel = kind.channel_id;
        } else if constexpr (std::is_same_v<K, s::VoiceLeft>) {
          if (st.call_channel == kind.channel_id) st.call_channel.reset();
        } else if constexpr (std::is_same_v<K, s::Message>) {
          pass = false;
          MessageView view = open(st, kind.message, 0);
          events.emplace_back(event::Message{std::move(view)});
        } else if constexpr (std::is_same_v<K, s::MessageUpdated>) {
          pass = false;
          MessageView view = open(st, kind.message, 0);
          events.emplace_back(event::MessageUpdated{std::move(view)});
        } else if constexpr (std::is_same_v<K, s::History>) {
          pass = false;
          // A page longer than the page is given keeps its newest messages
          // (a page runs oldest first) and says there is more before them;
          // only the senders the page is given are checked.
          constexpr std::size_t kMaxMessages = json::page_bound<&s::History::messages>().limit;
          constexpr std::size_t kMaxUsers = json::page_bound<&s::History::users>().limit;
          const bool longer = kind.messages.size() > kMaxMessages;
          const auto first = kind.messages.begin() +
                             static_cast<std::ptrdiff_t>(longer ? kind.messages.size() - kMaxMessages : 0);
          if (kind.users.size() > kMaxUsers) kind.users.resize(kMaxUsers);
          for (const auto& user : kind.users)
            if (!st.peer_directory.seen(user.id)) check_peer_keys(cx, user);
          event::History h;
          h.channel_id = kind.channel_id;
          h.messages.reserve(static_cast<std::size_t>(kind.messages.end() - first));
          for (auto m = first; m != kind.messages.end(); ++m) h.messages.push_back(open(st, *m, h.messages.size()));
          h.users = std::move(kind.users);
          h.has_more = kind.has_more || longer;
          events.emplace_back(std::move(h));
        } else if constexpr (std::is_same_v<K, s::Signal>) {
          pass = false;
          if (auto sig = open_signal(core, st, kind, options)) events.emplace_back(std::move(*sig));
        }
      },
      msg);

  session.unlock();
  // The new pins of this message go to the journal off the session lock.
  flush_pins(cx);
  if (released) conn::give_back_freed_memory();
  for (auto& p : pending) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, event::Message> || std::is_same_v<E, event::MessageUpdated>) {
            read_opened_body(e.message, std::move(p.body));
          } else if constexpr (std::is_same_v<E, event::History>) {
            read_opened_body(e.messages[p.message], std::move(p.body));
          }
        },
        events[p.event]);
  }
  if (pass) events.emplace_back(event::Passthrough{std::move(msg), std::move(more)});
  return events;
}

conn::ProcessServerMsg make_process_hook() {
  auto cache = std::make_shared<KeyCheckCache>();
  return [cache](conn::CoreClient& core, wire::ServerMsg&& msg, std::uint64_t generation) {
    ProcessOptions options;
    options.generation = generation;
    options.cache = cache.get();
    std::vector<CoreEvent> events = process_server_msg(core, std::move(msg), options);
    std::vector<json::Value> out;
    out.reserve(events.size());
    for (auto& e : events) out.push_back(event_to_json(std::move(e)));
    split_arrival(out, generation);
    return out;
  };
}

}  // namespace tolvane::pipeline
