// The connection against a server that misbehaves on purpose (the loopback
// server's knobs): every stall is noticed within its limit and named as the
// server's silence, nothing the server sends extends a limit, a slow but
// moving answer is not cut, the page's back-pressure holds the server back
// without losing a frame, and an overlong history page is cut.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tolvane/conn/session.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/testing/loopback_server.hpp"

namespace tolvane::conn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::EventLog;
using tolvane::testing::LoopbackServer;
using tolvane::testing::network_buffer_bytes;
using Clock = std::chrono::steady_clock;

// Short limits: these tests are about running into them. The limits are
// long beside the loopback's round trip, short beside the tests' patience.
Timings hostile_timings() {
  Timings t;
  t.ping_period = 150ms;
  t.reply_limit = 1500ms;
  t.answer_limit = 1500ms;
  return t;
}

// Whether the page can take events; a test closes and opens it.
struct PageRoom {
  std::mutex mutex;
  bool open = true;
  std::vector<std::function<void()>> waiting;
  std::atomic<int> refusals{0};

  bool ask(std::function<void()> on_room) {
    std::lock_guard lock(mutex);
    if (open) return true;
    ++refusals;
    waiting.push_back(std::move(on_room));
    return false;
  }
  void set(bool now_open) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      open = now_open;
      if (open) wake.swap(waiting);
    }
    for (auto& f : wake) f();
  }
};

struct Profile {
  explicit Profile(Timings timings = hostile_timings()) {
    char pattern[] = "/tmp/tolvane-hostile-XXXXXX";
    folder = mkdtemp(pattern);
    CoreOptions options;
    options.timings = timings;
    core = CoreClient::create(folder / "pins.json", options);
  }
  ~Profile() {
    core->shutdown();
    fs::remove_all(folder);
  }
  AccountEnv env() {
    SessionHooks hooks;
    hooks.emit_event = [this](std::string n, std::string p) { events.add(n, p); };
    hooks.event_room = [this](std::function<void()> on_room) { return room.ask(std::move(on_room)); };
    return AccountEnv{core, folder, hooks};
  }
  Result<json::Value> signup(const std::string& url, const std::string& name) {
    SignupArgs args;
    args.url = url;
    args.username = name;
    args.display_name = name;
    args.password = "correct horse battery";
    return signup_command(env(), args);
  }
  fs::path folder;
  std::shared_ptr<CoreClient> core;
  EventLog events;
  PageRoom room;
};

class HostileServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LoopbackServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server().control("reset"); }
  static LoopbackServer& server() { return *server_; }
  static std::string unique_name(std::string_view base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(n.fetch_add(1));
  }
  static std::string target(const std::string& name) { return R"({"target":")" + name + "\""; }

  // Waits until the server holds a connection that has not signed in.
  static void await_anonymous_connection() {
    for (int i = 0; i < 2000; ++i) {
      const json::Value connections = server().control("connections");
      for (const auto& c : connections.as_array())
        if (c.find("user")->is_null()) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the client never connected";
  }

  // What the server does once the client's connection is up; `ended` turns
  // true when the client has its outcome, for a misbehaviour that goes on
  // for as long as the client waits.
  using Misbehaviour = std::function<void(const std::atomic<bool>& ended)>;

  // A sign-up information request that the server answers as `misbehave`
  // makes it, once the connection is up: its outcome and how long it took
  // to be ready (however long the misbehaviour itself runs).
  static std::pair<Result<json::Value>, Clock::duration> first_step_against(Profile& p,
                                                                            const Misbehaviour& misbehave) {
    const auto start = Clock::now();
    std::atomic<bool> ended{false};
    auto pending = std::async(std::launch::async, [&] {
      auto outcome = signup_info_command(p.core, server().url());
      const auto took = Clock::now() - start;
      ended = true;
      return std::pair{std::move(outcome), took};
    });
    await_anonymous_connection();
    misbehave(ended);
    // A hang is a failure, but the test must still end: past a generous
    // wait the server lets the connection go.
    if (pending.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the first step never ended";
      server().control("cut", R"({"target":"anonymous"})");
    }
    return pending.get();
  }

  // The challenge a well-behaved server sends, padded to about `bytes`.
  static std::string padded_challenge(std::size_t bytes) {
    const std::string head =
        R"({"t":"challenge","nonce":"bm9uY2U=","server_name":"Slow","protocol":3,)"
        R"("signup":{"turnstile_site_key":null,"email":false},"pad":")";
    return head + std::string(bytes > head.size() + 2 ? bytes - head.size() - 2 : 0, 'p') + "\"}";
  }

  static json::Value as_json(const std::string& text) { return json::parse(text).value(); }

  static inline LoopbackServer* server_ = nullptr;
};

TEST_F(HostileServer, EachSignInStepHasOneLimitThatTheServerCannotStretch) {
  const auto limit = hostile_timings().reply_limit;
  // The bound below: one limit and the time the machine takes to notice,
  // never a second limit.
  const auto bound = 2 * limit + 1s;
  struct Case {
    std::string what;
    Misbehaviour misbehave;
  };
  const Case cases[] = {
      {"no challenge at all", [](const auto&) {}},
      {"a challenge that never ends, a fragment and a ping at a time",
       [](const auto&) {
         server().control("trickle",
                          R"({"target":"anonymous","fragmented":true,"bytes":16,"everyMs":100,"pingEveryMs":50})");
       }},
      {"a challenge that never ends, in one frame trickled at 16 bytes a second",
       [](const auto&) { server().control("trickle", R"({"target":"anonymous","bytes":16,"everyMs":1000})"); }},
      {"pings and nothing else, until the client gives up",
       [bound](const std::atomic<bool>& ended) {
         // Past the bound, should the client never give up: a client whose
         // limit each ping restarted would still be waiting then.
         const auto stop = Clock::now() + bound + 1s;
         while (!ended && Clock::now() < stop) {
           server().control("ping", R"({"target":"anonymous"})");
           std::this_thread::sleep_for(50ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server().control("knobs", R"({"silent":true})");
    Profile p;
    auto [outcome, took] = first_step_against(p, c.misbehave);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Server did not respond");
    EXPECT_GE(took, limit - 50ms);
    // The server's frames gave it no extra time.
    EXPECT_LT(took, bound);
  }
}

TEST_F(HostileServer, ASlowButMovingAnswerIsNotCut) {
  // A 1 MiB challenge at 256 KiB a second takes about three limits to
  // arrive; it keeps moving, so it is waited for.
  server().control("knobs", R"({"silent":true})");
  Profile p;
  const std::string challenge = padded_challenge(1 << 20);
  auto [outcome, took] = first_step_against(p, [&](const auto&) {
    json::Value body = json::Value::object();
    body.add("target", "anonymous");
    body.add("frame", challenge);
    body.add("bytes", 16 * 1024);
    body.add("everyMs", 62);
    server().control("trickle", json::to_text(body));
  });
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(json::to_text(*outcome), R"({"email":false,"turnstile_site_key":null})");
  EXPECT_GT(took, hostile_timings().reply_limit);
}

TEST_F(HostileServer, ASignedInServerThatStopsAnsweringIsLost) {
  const auto limit = hostile_timings().answer_limit;
  struct Case {
    std::string what;
    std::string op;
    std::string body;  // after the target
  };
  const Case cases[] = {
      {"the server stops reading and sends nothing", "hold-reading", "}"},
      {"a frame that never ends, trickled at 16 bytes a second", "trickle", R"(,"bytes":16,"everyMs":1000})"},
      {"a message that never ends, a fragment and a ping at a time", "trickle",
       R"(,"fragmented":true,"bytes":16,"everyMs":100,"pingEveryMs":50})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server().control("reset");
    const std::string name = unique_name("lost");
    Profile p;
    ASSERT_TRUE(p.signup(server().url(), name));
    const auto start = Clock::now();
    server().control(c.op, target(name) + c.body);
    auto ended = p.events.wait_for("disconnected", 1, 30s);
    const auto took = Clock::now() - start;
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], R"({"reason":"Server did not respond","t":"disconnected"})");
    // Noticed within a ping period and two limits (an ask begun just before
    // the fault may be judged a limit later), with room for a busy machine.
    EXPECT_LT(took, hostile_timings().ping_period + 2 * limit + 3s);
    // A fresh connection works again.
    server().control("reset");
    auto back = resume_command(p.env());
    EXPECT_TRUE(back) << back.error();
  }
}

TEST_F(HostileServer, AServerThatFloodsButReadsNothingIsLost) {
  // The flood keeps the client's reader at its bound, which excuses an
  // unanswered ping (the pong may wait behind it); what gives the server
  // away is the client's own send, which the network has stopped taking.
  const std::string name = unique_name("deaf");
  Profile p;
  ASSERT_TRUE(p.signup(server().url(), name));
  const std::string padded_ping = R"({"t":"ping","pad":")" + std::string(4 << 20, 'p') + "\"}";
  const auto start = Clock::now();
  server().control("hold-reading", target(name) + "}");
  for (std::size_t i = 0; i < network_buffer_bytes() / padded_ping.size() + 4; ++i)
    ASSERT_TRUE(queue_client_text(*p.core, padded_ping));
  server().control("flood", target(name) + R"(,"count":64,"bytes":65536})");
  auto ended = p.events.wait_for("disconnected", 1, 60s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], R"({"reason":"Server did not respond","t":"disconnected"})");
  EXPECT_LT(Clock::now() - start, 4 * hostile_timings().answer_limit + 5s);
}

TEST_F(HostileServer, ASlowBigFrameThatKeepsMovingArrivesWithoutALoss) {
  const std::string name = unique_name("big");
  Profile p;
  ASSERT_TRUE(p.signup(server().url(), name));
  // 2 MiB at 256 KiB a second: over five answer limits in one frame, during
  // which the client's pings cannot be answered.
  const std::string head = R"({"t":"presence","user_id":77,"status":"online","pad":")";
  const std::string frame = head + std::string((2u << 20) - head.size() - 2, 'q') + "\"}";
  json::Value body = json::Value::object();
  body.add("target", name);
  body.add("frame", frame);
  body.add("bytes", 16 * 1024);
  body.add("everyMs", 62);
  const auto start = Clock::now();
  server().control("trickle", json::to_text(body));
  auto arrived = p.events.wait_for(R"("user_id":77)", 1, 60s);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_GT(Clock::now() - start, 3 * hostile_timings().answer_limit);
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 0ms).empty());
  // The pings that waited behind the frame are answered after it, and the
  // session carries on.
  const auto pings = server().control("pings", target(name) + "}").as_uint();
  for (int i = 0; i < 1000 && server().control("pings", target(name) + "}").as_uint() < pings + 5; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 0ms).empty());
}

TEST_F(HostileServer, APageThatTakesNoEventsHoldsTheServerBackAndLosesNothing) {
  const std::string name = unique_name("slowpage");
  Profile p;
  ASSERT_TRUE(p.signup(server().url(), name));
  ReadAheadStats& stats = p.core->read_ahead_stats();
  const auto pauses = stats.pauses.load();
  constexpr int kFrames = 200;
  p.room.set(false);
  server().control("flood", target(name) + R"(,"count":)" + std::to_string(kFrames) + R"(,"bytes":16384})");
  for (int i = 0; i < 2000 && stats.pauses.load() == pauses; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(stats.pauses.load(), pauses) << "the reader never stopped at its bound";
  // The page stays shut for several answer limits, counted in the client's
  // pings that the server received meanwhile: the pongs wait unread behind
  // the flood, and the connection is not taken for lost.
  const auto pings_then = server().control("pings", target(name) + "}").as_uint();
  const auto pings_needed = 3 * hostile_timings().answer_limit / hostile_timings().ping_period;
  for (int i = 0; i < 3000 && server().control("pings", target(name) + "}").as_uint() < pings_then + pings_needed;
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(p.room.refusals.load(), 0);
  EXPECT_TRUE(p.events.wait_for(R"("t":"presence")", 1, 0ms).empty()) << "a frame was taken while the page was full";
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 0ms).empty());
  EXPECT_LE(stats.peak_frames.load(), kReadAheadFrames);

  // The page has room again: every frame arrives, in order.
  p.room.set(true);
  auto presence = p.events.wait_for(R"("t":"presence")", kFrames, 60s);
  ASSERT_EQ(presence.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i)
    EXPECT_NE(presence[i].find(R"("user_id":)" + std::to_string(i + 1) + "}"), std::string::npos) << presence[i];
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 0ms).empty());
}

TEST_F(HostileServer, AHistoryPageOfMoreMessagesThanAPageHoldsIsCut) {
  const std::string name = unique_name("hist");
  Profile p;
  ASSERT_TRUE(p.signup(server().url(), name));
  ASSERT_TRUE(queue_client_text(*p.core, R"({"t":"create_server","name":"Deep"})"));
  auto added = p.events.wait_for(R"("t":"server_added")");
  ASSERT_EQ(added.size(), 1u);
  std::int64_t channel = 0;
  const json::Value server_added = as_json(added[0]);
  for (const auto& c : server_added.find("server")->find("channels")->as_array())
    if (c.find("kind")->as_string() == "text") channel = static_cast<std::int64_t>(c.find("id")->as_uint());
  ASSERT_NE(channel, 0);

  // The server answers with 5,000 messages where a page holds 100.
  server().control("knobs", R"({"historyPage":{"messages":5000}})");
  ASSERT_TRUE(queue_client_text(
      *p.core, R"({"t":"fetch_history","channel_id":)" + std::to_string(channel) + R"(,"before":null})"));
  auto pages = p.events.wait_for(R"("t":"history")", 1, 30s);
  ASSERT_EQ(pages.size(), 1u);
  const json::Value page = as_json(pages[0]);
  const auto& messages = page.find("messages")->as_array();
  ASSERT_EQ(messages.size(), kHistoryPageMessages);
  // The newest of them, oldest first, and more to ask for.
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(static_cast<std::int64_t>(messages[i].find("id")->as_uint()), static_cast<std::int64_t>(5000 - kHistoryPageMessages + 1 + i));
  EXPECT_TRUE(page.find("has_more")->as_bool());

  // A page within the bound passes untouched.
  server().control("knobs", R"({"historyPage":{"messages":40}})");
  ASSERT_TRUE(queue_client_text(
      *p.core, R"({"t":"fetch_history","channel_id":)" + std::to_string(channel) + R"(,"before":null})"));
  pages = p.events.wait_for(R"("t":"history")", 2, 30s);
  ASSERT_EQ(pages.size(), 2u);
  const json::Value small = as_json(pages[1]);
  EXPECT_EQ(small.find("messages")->as_array().size(), 40u);
  EXPECT_FALSE(small.find("has_more")->as_bool());
}

}  // namespace
}  // namespace tolvane::conn
