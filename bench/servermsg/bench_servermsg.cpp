// bench_servermsg: decoding whole server frames with parse_server_msg (read,
// buffered, every field decoded into the kind's records) beside
// nlohmann::json::parse of the same text, in the same iterations.
//
// Frames: a sign-in reply (auth_ok) of about 5 MiB and one of about 1 MiB
// (hundreds of servers, thousands of members, tag last so every member is
// buffered before the kind is known), and a history page of 100 messages.
//
// Counters: MBps (ours), floor_MBps (nlohmann's parse only), speedup (floor
// time over ours; the target is >= 2), ms (ours, per frame).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/bench/sign_in_reply.hpp"
#include "tolvane/wire/server_msg.hpp"

namespace tj = tolvane::json;
namespace tw = tolvane::wire;

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::bench::base64_noise;
using tolvane::bench::next_random;

// Every fourth id gets an empty custom status and the others "busy", so both forms occur in the
// frames.
tw::UserInfo make_user(std::int64_t id) {
  tw::UserInfo u;
  tolvane::bench::fill_user(u, id);
  u.custom_status = id % 4 ? "busy" : "";
  return u;
}

// Takes 30 user ids from `next_user` and advances it for the caller, so no user is repeated
// between servers. With `next_user` at 32, the members are 32 to 61 and the owner is 32, the first
// of them.
tw::ServerInfo make_server(std::int64_t id, std::int64_t& next_user) {
  tw::ServerInfo s;
  s.id = id;
  s.name = "Server " + std::to_string(id);
  s.owner_id = next_user;
  // Channels 0, 4 and 8 are voice and the other seven are text. Ids are the server id times 100
  // plus the position, so ten channels never run into the next server's range.
  for (int c = 0; c < 10; ++c)
    s.channels.push_back(tw::ChannelInfo{id * 100 + c, id, "channel-" + std::to_string(c),
                                         c % 4 == 0 ? tw::ChannelKind::voice : tw::ChannelKind::text, c});
  for (int m = 0; m < 30; ++m)
    s.members.push_back(tw::MemberInfo{make_user(next_user++), static_cast<tw::PresenceStatus>(m % 4)});
  // The voice state names channel position 0, which is a voice channel, and its participant is the
  // owner, who is also a member.
  s.voice.push_back(tw::VoiceChannelState{id * 100, {tw::VoiceParticipant{s.owner_id, true, false, false, false, false}}});
  s.boosts = static_cast<std::uint32_t>(id % 3);
  return s;
}

template <class K>
std::string frame_with_tag_last(const K& kind) {
  // The tag comes from the record type itself, so it cannot disagree with the kind being encoded.
  return tolvane::bench::frame_with_tag_last(kind, tj::Record<K>::tag);
}

// A sign-in reply of at least `target` bytes.
std::string make_auth_ok(std::size_t target) {
  tw::server::AuthOk a;
  std::int64_t next_user = 1;
  a.me = make_user(next_user++);
  a.status_pref = tw::StatusPref::online;
  // A running estimate: 4096 to begin with, then each server's encoded size plus one for the
  // separator. Relationships and unread counts are left out of it and only add to the frame.
  std::size_t size = 4096;
  for (std::int64_t s = 1; size < target; ++s) {
    a.servers.push_back(make_server(s, next_user));
    size += tj::to_wire_text(a.servers.back()).size() + 1;
    // Every fourth server brings one relationship with a user of its own and one unread entry. For
    // server 4 the entry names channel 401, a text channel.
    if (s % 4 == 0) {
      a.relationships.push_back(tw::Relationship{make_user(next_user++), tw::RelationshipKind::friend_,
                                                 tw::PresenceStatus::idle});
      a.unread.push_back(tw::UnreadCount{s * 100 + 1, s});
    }
  }
  a.ice_servers.push_back(tw::IceServer{{"stun:stun.example.org:3478", "turn:turn.example.org"}, "u", "c"});
  a.limits = tw::kDefaultLimits;
  a.http_token = base64_noise(64);
  a.system.push_back(tw::SystemMessage{1, 1700000000000, "Welcome to the service", true, "info"});
  a.email = "user1@example.org";
  return frame_with_tag_last(a);
}

std::string make_history_page() {
  tw::server::History h;
  h.channel_id = 4242;
  for (int i = 0; i < 100; ++i) {
    tw::StoredMessage m;
    m.id = 900000 + i;
    m.channel_id = h.channel_id;
    m.sender_id = 1 + i % 10;
    m.created = 1700000000000 + i * 1000;
    // Twelve of the 100 messages (0, 9, 18 up to 99) carry an edit time, half a second after
    // creation and before the next message.
    if (i % 9 == 0) m.edited = m.created + 500;
    m.envelope.v = 1;
    m.envelope.sender = m.sender_id;
    // The padding brings 43 characters to 44, a multiple of four as base64 requires; the signature
    // below goes from 86 to 88 in the same way.
    m.envelope.eph_pk = base64_noise(43) + "=";
    m.envelope.nonce = base64_noise(32);
    // Ciphertext lengths vary from 200 to 799: a random 1234 leaves 34 after the modulo and gives
    // 234.
    m.envelope.ct = base64_noise(200 + next_random() % 600);
    for (int k = 0; k < 4; ++k)
      m.envelope.keys.push_back(tw::WrappedKey{1 + k, base64_noise(32), base64_noise(64)});
    m.envelope.sig = base64_noise(86) + "==";
    if (i % 5 == 0) m.reactions.push_back(tw::Reaction{"\xf0\x9f\x91\x8d", {1, 2, 3}});
    h.messages.push_back(std::move(m));
  }
  // Users 1 to 10 are exactly the senders that the messages cycle through.
  for (int u = 1; u <= 10; ++u) h.users.push_back(make_user(u));
  h.has_more = true;
  return frame_with_tag_last(h);
}

// Built on first use and then kept. The text is an argument of `run_frame`, so it is complete
// before the timed loop starts.
const std::string& auth_ok_5mib() {
  static const std::string text = make_auth_ok(5u << 20);
  return text;
}
const std::string& auth_ok_1mib() {
  static const std::string text = make_auth_ok(1u << 20);
  return text;
}
const std::string& history_page() {
  static const std::string text = make_history_page();
  return text;
}

// Times both parsers on the same text in each iteration. `want_kind` is the expected variant
// index, so a frame decoded as another kind is an error and not a result.
void run_frame(benchmark::State& state, const std::string& text, std::size_t want_kind) {
  double ours_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto msg = tw::parse_server_msg(text);
    benchmark::DoNotOptimize(msg);
    const auto t1 = Clock::now();
    auto floor = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(floor);
    const auto t2 = Clock::now();
    // Checked after the last clock reading, so it costs neither side. The `break` is needed
    // because `SkipWithError` does not leave the loop by itself.
    if (!msg.ok() || msg->index() != want_kind) {
      state.SkipWithError("the frame did not decode");
      break;
    }
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    floor_total += std::chrono::duration<double>(t2 - t1).count();
    // With manual timing the library sees only our time, so the floor's parse does not count
    // towards the reported time or the choice of iteration count.
    state.SetIterationTime(ours);
  }
  const double iterations = static_cast<double>(state.iterations());
  // Decimal megabytes over all iterations, while the KiB counter is binary. A 1,000,000-byte text
  // parsed 10 times is 10 MB; in 0.02 s that makes 500 MBps.
  const double mb = static_cast<double>(text.size()) * iterations / 1e6;
  state.counters["KiB"] = static_cast<double>(text.size()) / 1024.0;
  state.counters["MBps"] = mb / ours_total;
  state.counters["floor_MBps"] = mb / floor_total;
  state.counters["speedup"] = floor_total / ours_total;
  state.counters["ms"] = ours_total * 1000.0 / iterations;
}

constexpr std::size_t kAuthOk = 3;
constexpr std::size_t kHistory = 27;
// These positions are also compared with the parsed message's index, so reordering the kinds stops
// the build here.
static_assert(tw::kServerMsgTags[kAuthOk] == "auth_ok" && tw::kServerMsgTags[kHistory] == "history");

void BM_AuthOk5MiB(benchmark::State& state) { run_frame(state, auth_ok_5mib(), kAuthOk); }
BENCHMARK(BM_AuthOk5MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AuthOk1MiB(benchmark::State& state) { run_frame(state, auth_ok_1mib(), kAuthOk); }
BENCHMARK(BM_AuthOk1MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HistoryPage100(benchmark::State& state) { run_frame(state, history_page(), kHistory); }
BENCHMARK(BM_HistoryPage100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
