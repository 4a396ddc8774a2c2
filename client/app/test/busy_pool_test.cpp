// The dispatcher on the smallest runtime, signed in to the loopback server:
// commands that wait (file dialogs for the user, account requests for the
// server) hold no worker, so a link preview and a history fetch are served
// while they wait.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "runtime.hpp"
#include "tolvane/testing/loopback_server.hpp"

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;
using Answer = std::pair<bool, std::string>;

struct SignedInShell {
  tolvane::testing::LoopbackServer server;
  tolvane::testing::EventLog events;
  Runtime runtime{kMinRuntimeThreads};
  CommandContext ctx;
  std::filesystem::path folder;
  // Dialogs the user has not answered yet.
  std::mutex dialogs_mutex;
  std::vector<std::function<void(std::optional<std::string>)>> open_saves;
  std::vector<std::function<void(Platform::PickedPaths)>> open_picks;

  SignedInShell() {
    char pattern[] = "/tmp/tolvane-busy-pool-XXXXXX";
    folder = mkdtemp(pattern);
    ctx.st = std::make_shared<AppState>();
    ctx.st->profile_name = "default";
    ctx.st->profile_folder = folder;
    ctx.pending = std::make_shared<PendingUpdate>();
    ctx.platform.spawn_task = [this](std::function<void()> t) { runtime.spawn(std::move(t)); };
    ctx.platform.emit_event = [this](std::string name, std::string payload) { events.add(name, std::move(payload)); };
    ctx.platform.save_file = [this](const std::string&, std::function<void(std::optional<std::string>)> done) {
      std::lock_guard lock(dialogs_mutex);
      open_saves.push_back(std::move(done));
    };
    ctx.platform.pick_files = [this](std::function<void(Platform::PickedPaths)> done) {
      std::lock_guard lock(dialogs_mutex);
      open_picks.push_back(std::move(done));
    };
    attach_core(*ctx.st, ctx.platform.emit_event);
  }
  ~SignedInShell() {
    shut_down_core(*ctx.st);
    runtime.join();
    std::filesystem::remove_all(folder);
  }

  // Starts a call; its answer, from whichever thread gives it.
  std::shared_future<Answer> call(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::shared_future<Answer> answer = promise->get_future().share();
    const bool known = invoke_handler(ctx, CommandCall{name, args, [promise](bool ok, std::string text) {
                                                         promise->set_value({ok, std::move(text)});
                                                       }});
    EXPECT_TRUE(known) << name;
    return answer;
  }
  std::size_t dialogs_open() {
    std::lock_guard lock(dialogs_mutex);
    return open_saves.size() + open_picks.size();
  }
};

// The answer, or a failure once 20 s have passed without one.
Answer wait(const std::shared_future<Answer>& answer) {
  if (answer.wait_for(20s) != std::future_status::ready) return {false, "no answer within 20 s"};
  return answer.get();
}

std::string rule_hits(tolvane::testing::LoopbackServer& server, const json::Value& rule) {
  return json::to_text(*server.control("rule", R"({"id":)" + std::to_string(rule.find("id")->as_uint()) + "}")
                            .find("hits"));
}

TEST(BusyPool, OpenDialogsAndAHeldAccountRequestLeaveTheWorkersFree) {
  SignedInShell shell;
  ASSERT_EQ(wait(shell.call("signup", R"({"url":")" + shell.server.url() +
                                          R"(","username":"pia","displayName":"Pia","password":"correct horse battery"})"))
                .first,
            true);
  ASSERT_TRUE(wait(shell.call("send", R"({"msg":{"t":"create_server","name":"Busy"}})")).first);
  auto added = shell.events.wait_for(R"("t":"server_added")");
  ASSERT_EQ(added.size(), 1u);
  auto event = json::parse(added[0]);
  std::int64_t channel = 0;
  for (const auto& c : event->find("server")->find("channels")->as_array())
    if (c.find("kind")->as_string() == "text") channel = static_cast<std::int64_t>(c.find("id")->as_uint());
  ASSERT_NE(channel, 0);

  // More waiting commands than the runtime has workers: two save dialogs and
  // an open dialog that the user leaves open, and an account request (an
  // appeal, which leaves the session up) that the server does not answer.
  const auto held = shell.server.control("fault-request", R"({"kind":"appeal","action":{"drop":true}})");
  const std::string file = R"({"file":{"id":1,"name":"a.txt","mime":"text/plain","size":1,"chunks":1}})";
  auto save_one = shell.call("save_file", file);
  auto save_two = shell.call("save_file", file);
  auto pick = shell.call("pick_files", "{}");
  auto appeal = shell.call("appeal", R"({"url":")" + shell.server.url() + R"(","token":"t","body":"b"})");
  for (int i = 0; i < 2000 && (shell.dialogs_open() < 3 || rule_hits(shell.server, held) != "1"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shell.dialogs_open(), 3u);
  ASSERT_EQ(rule_hits(shell.server, held), "1");

  // A link preview and a history fetch are served meanwhile.
  shell.server.control("unfurl", R"({"url":"https://example.com/p","answer":{"title":"Served"}})");
  EXPECT_EQ(wait(shell.call("unfurl", R"({"url":"https://example.com/p"})")), Answer(true, R"({"title":"Served"})"));
  ASSERT_TRUE(wait(shell.call("send", R"({"msg":{"t":"fetch_history","channel_id":)" + std::to_string(channel) +
                                          R"(,"before":null}})"))
                  .first);
  EXPECT_EQ(shell.events.wait_for(R"("t":"history")").size(), 1u);

  // The user answers the dialogs and the server the appeal; each command
  // answers only now.
  EXPECT_EQ(save_one.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(appeal.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(shell.dialogs_mutex);
    for (auto& done : shell.open_saves) done(std::nullopt);
    for (auto& done : shell.open_picks) done(std::nullopt);
  }
  shell.server.control("inject", R"({"target":"anonymous","frame":{"t":"error","message":"later","code":0}})");
  EXPECT_EQ(wait(save_one), Answer(true, "null"));
  EXPECT_EQ(wait(save_two), Answer(true, "null"));
  EXPECT_EQ(wait(pick), Answer(true, "[]"));
  EXPECT_EQ(wait(appeal), Answer(false, "later"));
}

}  // namespace
}  // namespace tolvane::app
