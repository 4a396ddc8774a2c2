// Sealing one message for a channel of 1,000 trusted members through
// encrypt_for_channel (recipient choice under the session lock, sealing,
// conversion to the wire record) beside its floor: seal_envelope alone for
// the same recipients in the same iterations. The counter "ratio" is
// channel time over floor time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "tolvane/conn/sealing.hpp"
#include "tolvane/crypto/envelope.hpp"

namespace {

using namespace tolvane;
// The count includes the sender, so ids run from 1 to 1000.
constexpr int kMembers = 1000;
constexpr std::int64_t kChannel = 77;
constexpr std::int64_t kServer = 7;
constexpr std::int64_t kMe = 1;

void BM_SealForChannelOf1000(benchmark::State& state) {
  auto core = conn::CoreClient::create(std::nullopt);
  const crypto::Identity me = crypto::new_identity();
  core->set_identity(me);
  std::vector<crypto::EnvelopeRecipient> floor_recipients;
  {
    // The lock is held only for this block. It must be released before the loop, since
    // `encrypt_for_channel` takes the session lock itself.
    auto s = core->lock_session();
    s->me = wire::UserInfo{};
    s->me->id = kMe;
    // Recipients are reached in two steps, from channel to server and from server to member set,
    // so both maps need an entry.
    s->channel_servers[kChannel] = kServer;
    conn::MemberSet members;
    for (int i = 0; i < kMembers; ++i) {
      const std::int64_t id = kMe + i;
      // The first member is the sender with its own identity; the others each get new keys.
      const crypto::Identity peer = i == 0 ? me : crypto::new_identity();
      conn::PeerEntry e;
      e.username = "user" + std::to_string(id);
      // Valid keys and the trusted state below are set for every member, so that the channel call
      // keeps all 1,000 as recipients, like the floor.
      e.keys_valid = true;
      e.sign_key = peer.sign_pk();
      e.dh_key = peer.dh_pk();
      e.trust = conn::TrustState::trusted;
      s->peer_directory.list(id);
      s->peer_directory.put(id, e);
      members.insert(id);
    }
    // Has to run before `members` is moved into the session on the next statement.
    for (std::int64_t id : members) floor_recipients.push_back({id, s->peer_directory.at(id).dh_key});
    s->server_members[kServer] = std::move(members);
  }
  const std::string body(600, 'x');
  const auto plaintext = crypto::as_bytes(body);
  // Computed once outside the loop, so building the context is not part of the floor's time.
  const std::string ctx = crypto::message_context(kChannel);

  double channel_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto sealed = conn::encrypt_for_channel(*core, kChannel, plaintext);
    auto t1 = std::chrono::steady_clock::now();
    auto floor = crypto::seal_envelope(me, kMe, ctx, plaintext, floor_recipients);
    auto t2 = std::chrono::steady_clock::now();
    // Runs after t2 and is therefore untimed. Comparing the key count catches a dropped recipient,
    // which would make the channel side look cheaper than it is.
    if (!sealed || !floor || sealed->envelope.keys.size() != kMembers) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(floor);
    channel_seconds += std::chrono::duration<double>(t1 - t0).count();
    floor_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // The millisecond counters are means per iteration; the ratio is taken from the sums.
  const double n = static_cast<double>(state.iterations());
  state.counters["channel_ms"] = channel_seconds / n * 1e3;
  state.counters["floor_ms"] = floor_seconds / n * 1e3;
  state.counters["ratio"] = channel_seconds / floor_seconds;
  core->shutdown();
}
BENCHMARK(BM_SealForChannelOf1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
