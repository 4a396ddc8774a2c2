// The cost of the two largest server messages, each beside its floor
// measured in the same run:
//   - a sign-in reply with 5,000 users in 20,000 memberships, beside 5,000
//     key checks (decode, point check, binding signature);
//   - a history page of 100 messages, beside the 100 envelope openings.
// Counter "ratio" = message time / floor time.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/envelope.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/crypto/signatures.hpp"
#include "tolvane/pipeline/body.hpp"
#include "tolvane/pipeline/keys.hpp"
#include "tolvane/pipeline/process.hpp"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

// One synthetic user with its private identity and the public record the server would send.
// `identity` is declared before `user` and is initialised before the constructor body runs, so the
// encoded keys and the binding signature all come from the same identity.
struct Account {
  crypto::Identity identity = crypto::new_identity();
  wire::UserInfo user;
  explicit Account(std::int64_t id) {
    user.id = id;
    user.username = "user" + std::to_string(id);
    user.display_name = "User " + std::to_string(id);
    user.sign_pk = crypto::base64_encode(identity.sign_pk());
    user.dh_pk = crypto::encode_dh_public(identity);
    user.key_sig = crypto::sign_keybind(identity);
  }
};

// Built on the first call and shared by both benchmarks, so key generation happens once and
// outside their timed loops. Ids run from 1 to 5000 in order, so the account with id n sits at
// index n - 1; the history floor relies on this to find a sender.
const std::vector<Account>& accounts() {
  static const std::vector<Account> all = [] {
    std::vector<Account> v;
    v.reserve(5000);
    for (std::int64_t i = 1; i <= 5000; ++i) v.emplace_back(i);
    return v;
  }();
  return all;
}

// Empties what an earlier message left in the session and the pins, so the next sign-in reply
// starts from nothing. The identity set on `core` is not touched. The session lock is taken first
// and is still held while the pins are locked.
void reset_session(conn::CoreClient& core, const Account& me) {
  auto s = core.lock_session();
  s->peer_directory = conn::PeerDirectory();
  s->server_members.clear();
  s->channel_servers.clear();
  s->dm_members.clear();
  s->relationships.clear();
  s->server_url = "wss://bench.example";
  s->me.reset();
  core.lock_pins()->clear();
  (void)me;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The time of the floor's work and of the messages through the pipeline,
// summed over the iterations.
struct Totals {
  double floor_s = 0;
  double process_s = 0;
};

// One iteration: `floor`, then the message through the pipeline, each timed.
template <class Floor>
void timed_round(Totals& totals, Floor&& floor, conn::CoreClient& core, wire::ServerMsg&& msg,
                 const pipeline::ProcessOptions& options) {
  // One clock reading ends the floor and starts the pipeline, so no work falls between the two
  // spans.
  const auto t0 = Clock::now();
  floor();
  const auto t1 = Clock::now();
  // The message is moved in, so the caller must hand over a fresh copy each round.
  auto events = pipeline::process_server_msg(core, std::move(msg), options);
  const auto t2 = Clock::now();
  // `events` stays alive past t2, so destroying the result is not charged to the pipeline.
  benchmark::DoNotOptimize(events);
  totals.floor_s += seconds(t1 - t0);
  totals.process_s += seconds(t2 - t1);
}

// Counters floor_ms, <message>_ms and ratio (message time / floor time).
void report(benchmark::State& state, const Totals& totals, const std::string& message_counter) {
  // The two millisecond counters are means per iteration, while the ratio divides the sums, where
  // the iteration count cancels. With 5 iterations, a floor sum of 2 s gives 400 ms, and a process
  // sum of 3 s gives 600 ms and a ratio of 1.5.
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = totals.floor_s / n * 1e3;
  state.counters[message_counter] = totals.process_s / n * 1e3;
  state.counters["ratio"] = totals.process_s / totals.floor_s;
}

void BM_AuthOk5000Users(benchmark::State& state) {
  const auto& users = accounts();
  // 40 servers of 500 members: every user in four servers.
  wire::server::AuthOk ok;
  ok.me = users[0].user;
  for (int s = 0; s < 40; ++s) {
    wire::ServerInfo server;
    server.id = 1000 + s;
    // Channel ids are the server id times ten plus 0 to 2: server 1000 gets 10000 to 10002 and
    // server 1001 starts at 10010, so no two servers share one.
    for (int c = 0; c < 3; ++c)
      server.channels.push_back(wire::ChannelInfo{server.id * 10 + c, server.id, "c", wire::ChannelKind::text, c});
    // The member block repeats every ten servers. Server 13 takes indexes 3 * 500 = 1500 to 1999,
    // the same users as servers 3, 23 and 33, so 40 * 500 gives 20,000 memberships over 5,000
    // users.
    for (int m = 0; m < 500; ++m)
      server.members.push_back(wire::MemberInfo{users[static_cast<std::size_t>((s % 10) * 500 + m)].user,
                                                wire::PresenceStatus::online});
    ok.servers.push_back(std::move(server));
  }
  auto core = conn::CoreClient::create(std::nullopt);
  core->set_identity(users[0].identity);

  Totals totals;
  for (auto _ : state) {
    state.PauseTiming();
    reset_session(*core, users[0]);
    // Copied while the timer is paused, because the pipeline consumes its message and `ok` must
    // serve the next iteration.
    wire::ServerMsg msg = ok;
    pipeline::KeyCheckCache cache;  // cold: a first sign-in
    pipeline::ProcessOptions options;
    // Only a pointer is stored, so `cache` has to outlive the call that uses these options.
    options.cache = &cache;
    state.ResumeTiming();

    timed_round(
        totals,
        [&] {
          // Each account is checked once here although it appears in four servers, so repeated
          // checks in the pipeline would show up as a higher ratio.
          for (const auto& a : users)
            benchmark::DoNotOptimize(pipeline::check_key_validity(a.user.sign_pk, a.user.dh_pk, a.user.key_sig));
        },
        *core, std::move(msg), options);
  }
  report(state, totals, "auth_ok_ms");
}
BENCHMARK(BM_AuthOk5000Users)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_History100Messages(benchmark::State& state) {
  const auto& users = accounts();
  const Account& me = users[0];
  const std::int64_t channel = 77;
  std::vector<crypto::EnvelopeRecipient> audience;
  // The audience includes index 0, the reading user, without which the envelopes could not be
  // opened below.
  for (std::size_t i = 0; i < 50; ++i) audience.push_back({users[i].user.id, users[i].identity.dh_pk()});
  wire::server::History page;
  page.channel_id = channel;
  for (std::int64_t i = 0; i < 100; ++i) {
    // Senders cycle through indexes 1 to 10, so the reader never sends: message 13 comes from
    // index 4, which is id 5.
    const Account& from = users[static_cast<std::size_t>(1 + i % 10)];
    pipeline::MessageBody body;
    body.text = "message number " + std::to_string(i) + " with a little text in it";
    body.ts = 1'700'000'000'000 + i;
    const std::string text = pipeline::write_message_body(body);
    wire::StoredMessage m;
    m.id = 5000 + i;
    m.channel_id = channel;
    m.sender_id = from.user.id;
    m.created = body.ts;
    // The context is derived from the channel id, and opening must use the same one, as the floor
    // does.
    m.envelope = *crypto::seal_envelope(from.identity, from.user.id, crypto::message_context(channel),
                                        crypto::as_bytes(text), audience);
    page.messages.push_back(std::move(m));
  }
  for (std::size_t i = 1; i <= 10; ++i) page.users.push_back(users[i].user);

  auto core = conn::CoreClient::create(std::nullopt);
  core->set_identity(me.identity);
  {
    // Signed in, with the senders already known (as after a sign-in reply).
    reset_session(*core, me);
    wire::server::AuthOk ok;
    ok.me = me.user;
    wire::ServerInfo server;
    server.id = 1;
    server.channels.push_back(wire::ChannelInfo{channel, 1, "c", wire::ChannelKind::text, 0});
    // Indexes 0 to 10 are the reader and the ten senders, so the directory holds every sender
    // before the page arrives.
    for (std::size_t i = 0; i <= 10; ++i) server.members.push_back({users[i].user, wire::PresenceStatus::online});
    ok.servers.push_back(server);
    (void)pipeline::process_server_msg(*core, std::move(ok));
  }

  Totals totals;
  for (auto _ : state) {
    // Only the page copy is excluded here. The session is not reset, so each round processes the
    // same page against the state the previous one left.
    state.PauseTiming();
    wire::ServerMsg msg = page;
    state.ResumeTiming();

    timed_round(
        totals,
        [&] {
          for (const auto& m : page.messages) {
            // Ids start at 1 and indexes at 0, so sender id 5 is found at index 4.
            const auto& sender = users[static_cast<std::size_t>(m.sender_id - 1)];
            benchmark::DoNotOptimize(crypto::open_envelope(me.identity, me.user.id,
                                                           crypto::message_context(channel), m.envelope,
                                                           sender.identity.sign_pk()));
          }
        },
        *core, std::move(msg), pipeline::ProcessOptions{});
  }
  report(state, totals, "history_ms");
}
BENCHMARK(BM_History100Messages)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
