// bench_json: reading a sign-in reply of about 5 MiB (hundreds of users with
// avatars as data URLs) with the project's reader — the tagged-message
// entry, then the records read out of the buffered members — beside
// nlohmann::json::parse of the same text, in the same iterations.
//
// Counters: MBps (ours, parse and read), floor_MBps (nlohmann parse only) and
// speedup (how many times faster ours is than the floor; the target is >= 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/bench/sign_in_reply.hpp"
#include "tolvane/json/json.hpp"
#include "tolvane/json/records.hpp"

namespace tj = tolvane::json;
namespace tw = tolvane::wire;

namespace {

// Fixture records shaped like the sign-in reply's.
struct User {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  // Carries most of the reply's size. make_user leaves it empty for some users, so the optional is
  // exercised both with and without a value.
  std::optional<std::string> avatar;
  std::optional<std::string> banner_color;
  std::string about;
  std::string custom_status;
  std::int64_t created = 0;
  std::string sign_pk;
  std::string dh_pk;
  std::string key_sig;
  bool premium = false;
  bool bot = false;
  std::optional<std::string> banner;
  // Stays empty except for bots, which make_user gives one command.
  std::vector<tw::CommandDef> commands;
  std::vector<std::string> badges;
};
struct MemberInfo {
  User user;
  std::string status;
};
struct Channel {
  std::int64_t id = 0;
  std::optional<std::int64_t> server_id;
  std::string name;
  tw::ChannelKind kind = tw::ChannelKind::text;
  std::int64_t position = 0;
};
struct Server {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> icon;
  std::int64_t owner_id = 0;
  std::vector<Channel> channels;
  std::vector<MemberInfo> members;
};
struct Relationship {
  User user;
  // The enumerator ends in an underscore because friend is a C++ keyword.
  tw::RelationshipKind kind = tw::RelationshipKind::friend_;
  std::string status;
};
struct AuthOk {
  User me;
  std::vector<Server> servers;
  std::vector<Relationship> relationships;
  std::string session;
  tw::StatusPref status_pref = tw::StatusPref::online;
};

}  // namespace

// Ties each JSON key to a member through a pointer to member given as a template argument. Every
// field therefore has its own type, and the list is a tuple instead of an array. The
// specialization cannot sit inside the unnamed namespace, which is why that namespace is closed
// above and opened again below.
template <>
struct tj::Record<User> {
  // The text names UserInfo, not the C++ type User; the two names are independent.
  static constexpr std::string_view description = "struct UserInfo";
  static constexpr auto fields = std::tuple{
      tj::field<&User::id>("id"),
      tj::field<&User::username>("username"),
      tj::field<&User::display_name>("display_name"),
      tj::field<&User::avatar>("avatar", tj::nullable_defaulted),
      tj::field<&User::banner_color>("banner_color", tj::nullable_defaulted),
      tj::field<&User::about>("about", tj::defaulted),
      tj::field<&User::custom_status>("custom_status", tj::defaulted),
      tj::field<&User::created>("created", tj::defaulted),
      tj::field<&User::sign_pk>("sign_pk"),
      tj::field<&User::dh_pk>("dh_pk"),
      tj::field<&User::key_sig>("key_sig"),
      tj::field<&User::premium>("premium", tj::defaulted),
      tj::field<&User::bot>("bot", tj::defaulted),
      tj::field<&User::banner>("banner", tj::nullable_defaulted),
      tj::field<&User::commands>("commands", tj::defaulted),
      tj::field<&User::badges>("badges", tj::defaulted),
  };
};
// Nests a User, whose own Record stands above. An explicit specialization has to be declared
// before the first use that would instantiate it, so all of them come ahead of the functions that
// read or write a reply.
template <>
struct tj::Record<MemberInfo> {
  static constexpr std::string_view description = "struct MemberInfo";
  static constexpr auto fields = std::tuple{tj::field<&MemberInfo::user>("user"), tj::field<&MemberInfo::status>("status")};
};
template <>
struct tj::Record<Channel> {
  static constexpr std::string_view description = "struct ChannelInfo";
  // server_id is marked nullable but not defaulted, position defaulted but not nullable. The
  // markers are separate from the member's C++ type, so a change of one calls for a look at the
  // other.
  static constexpr auto fields = std::tuple{
      tj::field<&Channel::id>("id"), tj::field<&Channel::server_id>("server_id", tj::nullable),
      tj::field<&Channel::name>("name"), tj::field<&Channel::kind>("kind"),
      tj::field<&Channel::position>("position", tj::defaulted)};
};
template <>
struct tj::Record<Server> {
  static constexpr std::string_view description = "struct ServerInfo";
  static constexpr auto fields = std::tuple{
      tj::field<&Server::id>("id"), tj::field<&Server::name>("name"),
      tj::field<&Server::icon>("icon", tj::nullable_defaulted), tj::field<&Server::owner_id>("owner_id"),
      tj::field<&Server::channels>("channels"), tj::field<&Server::members>("members")};
};
template <>
struct tj::Record<Relationship> {
  static constexpr std::string_view description = "struct Relationship";
  static constexpr auto fields = std::tuple{tj::field<&Relationship::user>("user"),
                                            tj::field<&Relationship::kind>("kind"),
                                            tj::field<&Relationship::status>("status")};
};
// The root of the reply. From here the nesting goes through servers to channels and members, and
// through relationships to users; a field added to one of the structs also needs an entry in its
// Record to take part.
template <>
struct tj::Record<AuthOk> {
  static constexpr std::string_view description = "struct variant ServerMsg::AuthOk";
  static constexpr auto fields = std::tuple{
      tj::field<&AuthOk::me>("me"), tj::field<&AuthOk::servers>("servers"),
      tj::field<&AuthOk::relationships>("relationships"), tj::field<&AuthOk::session>("session"),
      tj::field<&AuthOk::status_pref>("status_pref", tj::defaulted)};
};

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::bench::base64_noise;
using tolvane::bench::next_random;

// Builds one fixture user. The avatar, if wanted, is a data URL of varying length, since its noise
// argument adds a random part below 2000 to 9000.
User make_user(std::int64_t id, bool with_avatar) {
  User u;
  if (with_avatar) u.avatar = "data:image/png;base64," + base64_noise(9000 + next_random() % 2000) + "==";
  tolvane::bench::fill_user(u, id);
  u.custom_status = "busy";
  // bot starts out false and fill_user is the only call that could set it, so this test has to
  // come after that call.
  if (u.bot) u.commands = {{"roll", "Roll dice", {{"sides", "", tw::CommandOptionKind::integer, true}}}};
  return u;
}

// The reply as the server would send it: tag last, so every member is
// buffered before the kind is known.
const std::string& sign_in_reply() {
  // Built on the first call and kept until the program ends, so the benchmarks share one identical
  // text and the random draws for it happen once.
  static const std::string text = [] {
    AuthOk a;
    a.me = make_user(1, true);
    // Id 1 is the signed-in user. The counter then runs on through both loops: the 300 members get
    // 2 to 301 and the 330 relationships 302 to 631.
    std::int64_t id = 2;
    // BM_SignInReplyParseAndRead checks for exactly six servers, so a change of this bound must be
    // made there too.
    for (int s = 0; s < 6; ++s) {
      Server srv;
      srv.id = 1000 + s;
      srv.name = "Server " + std::to_string(s);
      srv.owner_id = 1;
      // Channels 0, 4 and 8 are voice and the other nine text. Ids step by 100 per server, so they
      // stay unique up to 100 channels each.
      for (int c = 0; c < 12; ++c)
        srv.channels.push_back(Channel{5000 + s * 100 + c, srv.id, "channel-" + std::to_string(c),
                                       c % 4 == 0 ? tw::ChannelKind::voice : tw::ChannelKind::text, c});
      // Every fifth member has no avatar: 40 of the 50 have one, 240 over the six servers.
      for (int m = 0; m < 50; ++m) srv.members.push_back(MemberInfo{make_user(id++, m % 5 != 4), "online"});
      a.servers.push_back(std::move(srv));
    }
    // One in four goes without an avatar, which leaves 248 of 330. With the members' 240 and the
    // user's own, the reply holds 489.
    for (int r = 0; r < 330; ++r)
      a.relationships.push_back(Relationship{make_user(id++, r % 4 != 3), tw::RelationshipKind::friend_, "idle"});
    a.session = base64_noise(64);
    return tolvane::bench::frame_with_tag_last(a, "auth_ok");
  }();
  return text;
}

// Has to contain "auth_ok", the tag the reply is framed with. The table is built on the first call
// and then reused, so later iterations pay only for the lookup.
const tj::TagTable& server_tags() {
  static const tj::TagTable table("ServerMsg", {"challenge", "login_params", "key_backup", "auth_ok", "error"});
  return table;
}

void BM_SignInReplyParseAndRead(benchmark::State& state) {
  // Fetched before the loop, so that generating the text is not timed.
  const std::string& text = sign_in_reply();
  double ours_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto tagged = tj::parse_tagged(text, server_tags());
    // Consumes the buffered members by move; tagged->rest must not be used after this.
    auto reply = tj::read_buffered<AuthOk>(std::move(tagged->rest));
    benchmark::DoNotOptimize(reply);
    const auto t1 = Clock::now();
    auto floor = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(floor);
    const auto t2 = Clock::now();
    // Runs after the last clock reading, so the check costs neither side time. ok() is tested
    // first because the servers can only be reached through a reply that was read.
    if (!reply.ok() || reply->servers.size() != 6) state.SkipWithError("the reply did not read");
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    floor_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  // Megabytes of 10^6 bytes, unlike the MiB counter below. A text of 5 MiB is 5.24 MB, so 100
  // iterations in one second read as about 524 MBps.
  const double mb = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["MBps"] = mb / ours_total;
  state.counters["floor_MBps"] = mb / floor_total;
  // Floor over ours, so a larger figure is better: 2 means half of nlohmann's time.
  state.counters["speedup"] = floor_total / ours_total;
}
BENCHMARK(BM_SignInReplyParseAndRead)->UseManualTime()->Unit(benchmark::kMillisecond);

// Parses the text into a generic value on both sides, without tag lookup or records. Set beside
// BM_SignInReplyParseAndRead, it separates the cost of parsing from that of filling the structs.
void BM_SignInReplyParseValue(benchmark::State& state) {
  const std::string& text = sign_in_reply();
  double ours_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto value = tj::parse(text);
    benchmark::DoNotOptimize(value);
    const auto t1 = Clock::now();
    auto floor = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(floor);
    const auto t2 = Clock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    floor_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  const double mb = static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MBps"] = mb / ours_total;
  state.counters["floor_MBps"] = mb / floor_total;
  state.counters["speedup"] = floor_total / ours_total;
}
BENCHMARK(BM_SignInReplyParseValue)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writing the same reply toward the server beside nlohmann's dump of the
// parsed document.
void BM_SignInReplyWrite(benchmark::State& state) {
  // Both inputs come from the same text and are prepared before the loop, so the timed part is
  // writing alone.
  auto tagged = tj::parse_tagged(sign_in_reply(), server_tags());
  const AuthOk reply = *tj::read_buffered<AuthOk>(std::move(tagged->rest));
  const auto doc = nlohmann::json::parse(sign_in_reply());
  double ours_total = 0;
  double floor_total = 0;
  std::size_t bytes = 0;
  // One output buffer reused across iterations, so the figure is the
  // writer's and not the page faults of a fresh 5 MiB allocation.
  std::string out;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Emptying the string keeps its capacity, so after the first iteration the writer finds its
    // space already allocated.
    out.clear();
    tj::write_record(out, reply);
    benchmark::DoNotOptimize(out);
    const auto t1 = Clock::now();
    std::string floor = doc.dump();
    benchmark::DoNotOptimize(floor);
    const auto t2 = Clock::now();
    // The size of our output, which is the same in each iteration. Both throughput figures below
    // are computed from it.
    bytes = out.size();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    floor_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  const double mb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MBps"] = mb / ours_total;
  state.counters["floor_MBps"] = mb / floor_total;
  state.counters["speedup"] = floor_total / ours_total;
}
// Manual time is needed here as in the other two: the loop also runs nlohmann's dump, and only the
// interval passed to SetIterationTime is ours.
BENCHMARK(BM_SignInReplyWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
