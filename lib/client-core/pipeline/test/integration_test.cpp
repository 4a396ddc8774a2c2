// Two clients on the loopback server: a message reaches the other side
// through the pipeline; a replaced key leaves its owner out of the envelope
// until it is trusted.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tolvane/conn/commands.hpp"
#include "tolvane/conn/session.hpp"
#include "tolvane/pipeline/keys.hpp"
#include "tolvane/pipeline/process.hpp"
#include "tolvane/pipeline/send.hpp"
#include "tolvane/testing/loopback_server.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

namespace fs = std::filesystem;
using tolvane::testing::EventLog;
using tolvane::testing::LoopbackServer;

// One signed-up user with a folder, a core and an event log of its own. The event hook holds
// `this`, so a Client has to stay where it was built while its core runs.
struct Client {
  Client() {
    // Must be a writable array, because mkdtemp replaces the X characters in place with the name
    // it picked.
    char pattern[] = "/tmp/tolvane-pipeline-XXXXXX";
    folder = mkdtemp(pattern);
    core = conn::CoreClient::create(folder / "pins.json");
  }
  ~Client() {
    // The core is shut down before its folder is deleted. The members are destroyed after this
    // body, `events` first as the last declared, and the hook must no longer write to it by then.
    core->shutdown();
    fs::remove_all(folder);
  }
  conn::AccountEnv env() {
    return {core, folder,
            conn::SessionHooks{[this](std::string n, std::string p) { events.add(n, p); }, make_process_hook()}};
  }
  void signup(const std::string& url, const std::string& name) {
    conn::SignupArgs args;
    args.url = url;
    args.username = name;
    args.display_name = name;
    args.password = "correct horse battery";
    auto r = conn::signup_command(env(), args);
    if (!r) throw std::runtime_error("signup " + name + ": " + r.error());
  }
  // Valid only after signup, when the session has its `me`.
  std::int64_t id() { return core->lock_session()->me->id; }
  fs::path folder;
  std::shared_ptr<conn::CoreClient> core;
  EventLog events;
};

// Waits until the condition holds or five seconds pass.
template <class F>
bool eventually(F condition) {
  // 500 rounds of 10 ms make the five seconds, not counting the time the condition itself takes.
  // One last check follows the final sleep.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Asks the server which users the newest stored message of a channel has sealed keys for. The ids
// come back sorted, so callers need not know the envelope's order; a channel with no messages
// gives an empty list.
std::vector<std::int64_t> last_recipients(LoopbackServer& server, std::int64_t channel) {
  json::Value stored = server.control("messages", R"({"channel_id":)" + std::to_string(channel) + "}");
  std::vector<std::int64_t> out;
  if (!stored.is_array() || stored.as_array().empty()) return out;
  const json::Value* keys = stored.as_array().back().find("envelope")->find("keys");
  for (const auto& k : keys->as_array()) out.push_back(static_cast<std::int64_t>(k.find("recipient")->as_uint()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TwoClients, MessageSkippedKeyAndTrust) {
  LoopbackServer server;
  server.control("signup", R"({"turnstile_site_key":null,"email":false,"turnstile_token":null})");
  Client a, b;
  a.signup(server.url(), "alice");
  b.signup(server.url(), "bob");
  const std::int64_t bob = b.id();

  // The command reports only that it was accepted; the channel's id is picked up from the session
  // once it shows there.
  ASSERT_TRUE(conn::send_command(*a.core, test::parse(R"({"t":"open_dm","user_ids":[)" + std::to_string(bob) + "]}")));
  std::int64_t channel = 0;
  ASSERT_TRUE(eventually([&] {
    auto s = a.core->lock_session();
    // Returning ends the lock's scope, so the session is not held while eventually() sleeps.
    // Taking the first entry is enough, as Alice has opened a single conversation.
    if (s->dm_members.empty()) return false;
    channel = s->dm_members.begin()->first;
    return true;
  }));
  // Bob's side must know the channel too before the message is sent, as it arrives through his own
  // session.
  ASSERT_TRUE(eventually([&] { return b.core->lock_session()->dm_members.contains(channel); }));

  auto sent = send_message_body(*a.core, channel, "hello bob", {}, {}, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  // The result lists the names of members who were left out, so an empty list means the message
  // was sealed for both.
  EXPECT_TRUE(sent->empty());
  auto got = b.events.wait_for("hello bob");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("ok":true)"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(R"("t":"message")"), std::string::npos) << got[0];

  // Bob's keys are replaced on the server: Alice is alerted and leaves him out.
  test::Account replacement(bob, "bob");
  // All three values come from one new account, so the signature belongs to the new keys. Only the
  // server is changed; Bob's client is not given them.
  server.control("replace-keys", R"({"username":"bob","sign_pk":")" + replacement.user.sign_pk + R"(","dh_pk":")" +
                                     replacement.user.dh_pk + R"(","key_sig":")" + replacement.user.key_sig + "\"}");
  auto alert = a.events.wait_for(R"("t":"security_alert")");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0], R"({"t":"security_alert","trust":"changed","user_id":)" + std::to_string(bob) +
                          R"(,"username":"bob"})");
  sent = send_message_body(*a.core, channel, "are you there?", {}, {}, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  // Sending succeeds although Bob is left out; his name is returned instead of an error. The
  // stored envelope then holds a key for Alice alone.
  EXPECT_EQ(*sent, (std::vector<std::string>{"bob"}));
  ASSERT_TRUE(eventually([&] { return last_recipients(server, channel) == std::vector<std::int64_t>{a.id()}; }));

  // Trusting the new key lets the next message reach him.
  ASSERT_TRUE(conn::trust_key_command(*a.core, bob, &trust_peer_key));
  sent = send_message_body(*a.core, channel, "welcome back", {}, {}, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->empty());
  // Bob's client does not have the replaced keys, so the check is on the envelope's recipients and
  // not on what he can open.
  std::vector<std::int64_t> both{a.id(), bob};
  std::sort(both.begin(), both.end());
  EXPECT_TRUE(eventually([&] { return last_recipients(server, channel) == both; }));
}

// Runs the scripted peer that sends one sealed command call per entry of
// `args` (the JSON text of its "args", "-" for none) to `user`; its line.
json::Value run_command_peer(const LoopbackServer& server, std::int64_t user, const std::vector<std::string>& args) {
  std::string lines;
  // One entry per line, so an entry must not contain a line break itself.
  for (const auto& a : args) lines += a + "\n";
  return tolvane::testing::run_node_script(TOLVANE_COMMAND_PEER, {server.url(), std::to_string(user)}, lines);
}

TEST(TwoClients, CommandCallsWithAnyArgumentsOpen) {
  LoopbackServer server;
  Client a;
  a.signup(server.url(), "ada");
  // null, missing, and every kind that is not an object: each message opens
  // and shows its arguments as they were sent.
  const std::vector<std::string> args = {"null", "-", "[1,\"two\"]", "\"text\"", "42", "false", R"({"b":1,"a":2})"};
  // Matches `args` by index. A null and a missing value both show as null, and the object's keys
  // are sorted on the page.
  const std::vector<std::string> shown = {"null", "null", R"([1,"two"])", R"("text")", "42", "false", R"({"a":2,"b":1})"};
  run_command_peer(server, a.id(), args);
  auto got = a.events.wait_for(R"("name":"roll")", args.size());
  ASSERT_EQ(got.size(), args.size()) << ::testing::PrintToString(a.events.payloads());
  // Events are matched to entries by position, so the messages must arrive in the order they were
  // sent.
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto event = json::parse(got[i]);
    ASSERT_TRUE(event) << got[i];
    const json::Value* message = event->find("message");
    ASSERT_NE(message, nullptr) << got[i];
    EXPECT_TRUE(message->find("ok")->as_bool()) << got[i];
    EXPECT_EQ(json::to_text(*message->find("command")->find("args")), shown[i]) << got[i];
  }
}

}  // namespace
}  // namespace tolvane::pipeline
