/*
 * Drives command calls through invoke_handler with JSON argument text and compares the ok flag and
 * the answer text exactly. The table rows go through call(), which builds a fresh AppState with a
 * core attached, runs the queued tasks on the test's own thread, waits for the answer and then
 * shuts the core down. An answer can come during the dispatch, from a task or from a core thread,
 * so call() gathers it in a promise instead of reading a plain variable. The tests after the table
 * look at side effects: the links handed to the platform, the platform's error text, and the
 * cancel flags of registered transfers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands.hpp"

namespace tolvane::app {
namespace {

// One row of the table. With ok false, answer is the plain error text; with ok true it is the JSON
// text of the result, so a command without a result gives "null". The args are a std::string so
// that a row can compute its payload, as the one with 5000 nested brackets does.
struct DecodeCase {
  const char* command;
  std::string args;
  bool ok;
  std::string answer;
};

// An empty profile folder of its own for each call, removed when the tests end.
std::filesystem::path fresh_profile_folder() {
  // Remembers the folders handed out. Its destructor does the cleanup, so a test that fails
  // halfway needs no teardown of its own.
  struct Folders {
    std::vector<std::filesystem::path> made;
    ~Folders() {
      std::error_code ec;
      // The error_code overload reports a failed removal through ec. The throwing one could let an
      // exception leave a destructor, which would end the process.
      for (const auto& f : made) std::filesystem::remove_all(f, ec);
    }
  };
  // A function-local static is built on the first call and destroyed at normal program exit, so
  // the folders stay in place for as long as tests run.
  static Folders folders;
  // The process id keeps test binaries running side by side apart, and the count keeps calls
  // within one process apart. In process 4242 the first call gives tolvane-args-4242-1 and the
  // second tolvane-args-4242-2.
  auto folder = std::filesystem::path(::testing::TempDir()) /
                ("tolvane-args-" + std::to_string(::getpid()) + "-" + std::to_string(folders.made.size() + 1));
  // Process ids are reused, so a folder of the same name may be left from a run that ended without
  // cleanup. It is removed first, because create_directories accepts an existing folder along with
  // its contents.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The entry does two jobs: it marks the folder for removal and moves the number on for the next
  // call.
  folders.made.push_back(folder);
  return folder;
}

// The fixture holds no state. Each row gets its own AppState and profile folder inside call(), so
// rows can run in any order.
class ArgumentDecoding : public ::testing::TestWithParam<DecodeCase> {};

// Runs one call to its answer, running its task if it has one.
std::pair<bool, std::string> call(const std::string& name, const std::string& args,
                                  std::vector<std::string>* opened = nullptr) {
  // Tasks are kept here instead of being run inside spawn_task, so a task starts only after
  // invoke_handler has returned, as it would with a real runtime.
  std::vector<std::function<void()>> tasks;
  CommandContext ctx;
  ctx.st = std::make_shared<AppState>();
  ctx.st->profile_name = "work";
  ctx.st->profile_folder = fresh_profile_folder();
  // Events are dropped, since the rows compare nothing but the answer.
  attach_core(*ctx.st, [](std::string, std::string) {});
  ctx.pending = std::make_shared<PendingUpdate>();
  ctx.platform.spawn_task = [&](std::function<void()> t) { tasks.push_back(std::move(t)); };
  // Reports success whether or not the caller wants the links recorded. An accepted link therefore
  // answers "null", and a refusal in the table comes from the command and not from the platform.
  ctx.platform.open_url = [&](const std::string& url) -> Result<bool> {
    if (opened != nullptr) opened->push_back(url);
    return true;
  };
  // Each request for an updater fails with a fixed text, so no call made here can reach an update
  // server.
  ctx.platform.obtain_updater = []() -> tolvane::updater::Result<tolvane::updater::Updater> {
    return tolvane::updater::Error{"no updater"};
  };
  // Sign-ins answer from the core's own threads, after their task has ended.
  std::promise<std::pair<bool, std::string>> promise;
  // The future is taken before the dispatch, because a synchronous command fulfils the promise
  // before invoke_handler returns.
  auto future = promise.get_future();
  // Atomic because the callback may run on a core thread while this thread waits.
  std::atomic<int> answers{0};
  EXPECT_TRUE(invoke_handler(ctx, CommandCall{name, args, [&](bool ok, std::string text) {
                                                // Only the first answer goes into the promise, as a
                                                // second set_value would throw. Later ones still
                                                // raise the count, so a command that answers twice
                                                // fails the check for exactly one answer below.
                                                if (answers.fetch_add(1) == 0) promise.set_value({ok, std::move(text)});
                                              }}));
  for (auto& t : tasks) t();
  // The limit turns a command that never answers into a failed expectation instead of a test run
  // that hangs.
  const bool answered = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The core is shut down before the count is read and before promise and answers, which the
  // callback holds by reference, go out of scope.
  shut_down_core(*ctx.st);
  EXPECT_TRUE(answered) << name;
  EXPECT_EQ(answers.load(), 1) << name;
  // get() would block without end if no answer had come, so that case returns a placeholder text,
  // which equals no expected answer in the table.
  return answered ? future.get() : std::pair<bool, std::string>{false, "<no answer>"};
}

// The rows carry no names and gtest only numbers them, so the failure messages print the command
// and its payload to show which row failed.
TEST_P(ArgumentDecoding, GivesTheExactAnswer) {
  const auto& c = GetParam();
  const auto [ok, text] = call(c.command, c.args);
  EXPECT_EQ(ok, c.ok) << c.command << " " << c.args;
  EXPECT_EQ(text, c.answer) << c.command << " " << c.args;
}


// An argument error names the key and the command, then the reason. A wrong JSON kind is an
// "invalid type", a number of the right kind outside the range an "invalid value". The limits are
// probed at the edge: 9223372036854775808 is 2^63, one above the largest i64; 4294967296 is 2^32,
// one above the largest u32; 18446744073709551615 is 2^64-1, the largest u64, and is accepted. A
// row that expects "Unknown user", "Not logged in" or "Not connected" shows that decoding
// succeeded and the command itself refused. Unknown keys are ignored, as get_session with "extra"
// shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecoding,
    ::testing::Values(
        DecodeCase{"trust_key", R"({"userId":"5"})", false,
                   "invalid args `userId` for command `trust_key`: invalid type: string \"5\", expected i64"},
        DecodeCase{"trust_key", R"({"userId":5.0})", false,
                   "invalid args `userId` for command `trust_key`: invalid type: floating point `5.0`, expected i64"},
        DecodeCase{"trust_key", R"({"userId":9223372036854775808})", false,
                   "invalid args `userId` for command `trust_key`: invalid value: integer `9223372036854775808`, "
                   "expected i64"},
        DecodeCase{"trust_key", R"({"userId":null})", false,
                   "invalid args `userId` for command `trust_key`: invalid type: null, expected i64"},
        DecodeCase{"trust_key", R"({"userId":-5})", false, "Unknown user"},
        // A repeated key keeps its later value.
        DecodeCase{"trust_key", R"({"userId":"x","userId":5})", false, "Unknown user"},
        // Payloads that are not objects: every argument is missing.
        DecodeCase{"trust_key", "[5]", false,
                   "invalid args `userId` for command `trust_key`: command trust_key missing required key userId"},
        DecodeCase{"trust_key", "null", false,
                   "invalid args `userId` for command `trust_key`: command trust_key missing required key userId"},
        DecodeCase{"trust_key", "{\"userId\":", false,
                   "invalid args `userId` for command `trust_key`: command trust_key missing required key userId"},
        DecodeCase{"trust_key", std::string(5000, '[') + std::string(5000, ']'), false,
                   "invalid args `userId` for command `trust_key`: command trust_key missing required key userId"},
        DecodeCase{"cancel_transfer", R"({"id":-1})", false,
                   "invalid args `id` for command `cancel_transfer`: invalid value: integer `-1`, expected u64"},
        DecodeCase{"cancel_transfer", R"({"id":1.5})", false,
                   "invalid args `id` for command `cancel_transfer`: invalid type: floating point `1.5`, expected u64"},
        DecodeCase{"cancel_transfer", R"({"id":18446744073709551615})", true, "null"},
        DecodeCase{"set_ptt_key", R"({"vk":4294967296})", false,
                   "invalid args `vk` for command `set_ptt_key`: invalid value: integer `4294967296`, expected u32"},
        // The first failing argument is reported; later ones are not looked at.
        DecodeCase{"upload_file", "{}", false,
                   "invalid args `channelId` for command `upload_file`: command upload_file missing required key "
                   "channelId"},
        DecodeCase{"upload_data", R"({"channelId":1,"name":"a","mime":true})", false,
                   "invalid args `mime` for command `upload_data`: invalid type: boolean `true`, expected a string"},
        DecodeCase{"signup", R"({"url":"u","username":"n"})", false,
                   "invalid args `displayName` for command `signup`: command signup missing required key "
                   "displayName"},
        DecodeCase{"signup", R"({"url":"u","username":"n","displayName":"d","password":"p"})", false,
                   "Password must be at least 8 characters"},
        DecodeCase{"signup", R"({"url":"u","username":"n","displayName":"d","password":"p","email":null})", false,
                   "Password must be at least 8 characters"},
        DecodeCase{"signup", R"({"url":"u","username":"n","displayName":"d","password":"p","turnstile":1})", false,
                   "invalid args `turnstile` for command `signup`: invalid type: integer `1`, expected a string"},
        DecodeCase{"login", R"({"url":"u","username":"n"})", false,
                   "invalid args `password` for command `login`: command login missing required key password"},
        DecodeCase{"send_signal", R"({"to":1,"data":null})", false, "Not logged in"},
        DecodeCase{"send_signal", R"({"to":1})", false,
                   "invalid args `data` for command `send_signal`: command send_signal missing required key data"},
        // The message itself is read by the raw send; without a session nothing is queued.
        DecodeCase{"send", R"({"msg":{"t":"typing"}})", false, "Invalid command: missing field `channel_id`"},
        DecodeCase{"send", R"({"msg":{"t":"ping"}})", false, "Not connected"},
        DecodeCase{"report", R"({"target":"user","category":"spam"})", false,
                   "invalid args `target` for command `report`: invalid type: string \"user\", expected internally "
                   "tagged enum ReportTarget"},
        DecodeCase{"report", R"({"target":{"kind":"user","user_id":1},"category":"spam","context":"yes"})", false,
                   "invalid args `context` for command `report`: invalid type: string \"yes\", expected a boolean"},
        DecodeCase{"save_file", R"({"file":null})", false,
                   "invalid args `file` for command `save_file`: invalid type: null, expected struct FileRef"},
        DecodeCase{"send_message", R"({"channelId":1,"text":"hi","files":{}})", false,
                   "invalid args `files` for command `send_message`: invalid type: map, expected a sequence"},
        DecodeCase{"send_message", R"({"channelId":1,"text":"hi","files":[],"reply":5})", false,
                   "invalid args `reply` for command `send_message`: invalid type: integer `5`, expected struct "
                   "ReplyRef"},
        // Record arguments go through the records' own readers.
        DecodeCase{"send_message", R"({"channelId":1,"text":"hi","files":[{}],"reply":null})", false,
                   "invalid args `files` for command `send_message`: missing field `name`"},
        DecodeCase{"send_message",
                   R"({"channelId":1,"text":"hi","files":[],"reply":null,"command":{"bot":7,"name":"roll","args":[1]}})",
                   false,
                   "invalid args `command` for command `send_message`: invalid type: sequence, expected a map"},
        DecodeCase{"send_message", R"({"channelId":1,"text":"hi","files":[],"reply":null,"embeds":null})", false,
                   "Not logged in"},
        DecodeCase{"send_message", R"({"channelId":1,"text":" ","files":[]})", false, "Message is empty"},
        DecodeCase{"edit_message", R"({"channelId":1,"messageId":2,"text":"hi","files":[]})", false, "Not logged in"},
        DecodeCase{"report", R"({"target":{"kind":"user","user_id":1},"category":"spam"})", false, "Not connected"},
        DecodeCase{"set_ptt_key", R"({"vk":0})", true, "true"},
        DecodeCase{"my_fingerprint", "{}", false, "Not logged in"},
        DecodeCase{"describe_files", R"({"paths":[]})", true, "[]"},
        DecodeCase{"upload_data", R"({"channelId":1,"name":"a","mime":"text/plain","data":"YQ="})", false,
                   "Invalid file data"},
        DecodeCase{"image_data", R"({"path":"/nonexistent/tolvane.png"})", false, "No such file or directory"},
        DecodeCase{"describe_files", R"({"paths":["a",1]})", false,
                   "invalid args `paths` for command `describe_files`: invalid type: integer `1`, expected a string"},
        DecodeCase{"list_servers", R"({"ids":[5,-2]})", true, "null"},
        DecodeCase{"list_servers", R"({"ids":[5,"6"]})", false,
                   "invalid args `ids` for command `list_servers`: invalid type: string \"6\", expected i64"},
        DecodeCase{"list_servers", R"({"ids":null})", false,
                   "invalid args `ids` for command `list_servers`: invalid type: null, expected a sequence"},
        DecodeCase{"get_session", R"({"extra":[1,2,{"x":null}]})", true,
                   R"({"last_url":null,"profile":"work","saved":null})"},
        DecodeCase{"open_url", R"({"url":5})", false,
                   "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
        DecodeCase{"open_url", R"({"url":"ftp://example.com"})", false, "Refusing to open this link"},
        DecodeCase{"open_url", R"({"url":"https://a\u00a0b"})", false, "Refusing to open this link"},
        DecodeCase{"open_url", R"({"url":"https://example.com/?a=<b>|c^d&e"})", true, "null"}));

// Accepted links must reach the platform as decoded from the JSON and otherwise unchanged, and
// refused ones must not reach it at all.
TEST(OpenUrl, HandsTheExactTextToTheSystem) {
  std::vector<std::string> opened;
  const auto answer = call("open_url", R"({"url":"https://ex.com/a%20b?q=\u00e9&x=<y>|^"})", &opened);
  EXPECT_EQ(answer, std::make_pair(true, std::string("null")));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://ex.com/a%20b?q=\xC3\xA9&x=<y>|^"}));

  // call() appends to the list, so the accepted link from above has to go before the list can be
  // checked for being empty.
  opened.clear();
  // The scheme is compared with its case, so an upper-case HTTPS is refused.
  call("open_url", R"({"url":"HTTPS://ex.com"})", &opened);
  // In the raw string \n is a JSON escape, so the decoded link ends in a real line feed, and that
  // is enough for a refusal.
  call("open_url", R"({"url":"https://ex.com\n"})", &opened);
  EXPECT_TRUE(opened.empty()) << "a refused link must start nothing";
}

// open_url answers inside invoke_handler and starts no task, so this context needs neither
// spawn_task nor a core, and the answer can be read straight after the call.
TEST(OpenUrl, ReportsTheSystemsFailure) {
  CommandContext ctx;
  ctx.st = std::make_shared<AppState>();
  ctx.platform.open_url = [](const std::string&) -> Result<bool> { return Error{"no browser"}; };
  std::pair<bool, std::string> answer;
  invoke_handler(ctx, CommandCall{"open_url", R"({"url":"http://x"})",
                                  [&](bool ok, std::string text) { answer = {ok, std::move(text)}; }});
  // The platform's error text becomes the answer as it is, without a prefix.
  EXPECT_EQ(answer, std::make_pair(false, std::string("no browser")));
}

// Cancelling answers null in each case here: without a core, for an id nobody holds and for a
// running transfer. The page cannot tell them apart by the answer, so the flags are what shows the
// effect.
TEST(CancelTransfer, SetsTheFlagOfARunningTransferOnly) {
  CommandContext ctx;
  ctx.st = std::make_shared<AppState>();
  std::pair<bool, std::string> answer;
  // Overwrites the one answer variable on each call, so every expectation has to follow its own
  // dispatch directly.
  auto respond = [&](bool ok, std::string text) { answer = {ok, std::move(text)}; };
  // Without a core nothing can be running: the command still answers null.
  invoke_handler(ctx, CommandCall{"cancel_transfer", R"({"id":1})", respond});
  EXPECT_EQ(answer, std::make_pair(true, std::string("null")));

  auto core = conn::CoreClient::create(std::filesystem::temp_directory_path() / "tolvane-args-test-pins.json");
  // Setting transfers by hand gives the command a registry to look in without signing in. The
  // callback ignores its events.
  ctx.st->transfers = std::make_shared<files::Transfers>(core, [](std::string_view, std::string) {});
  // Registering yields an id and the cancel flag of that transfer. No file is moved; the test only
  // holds the flags and watches them.
  auto [id, flag] = ctx.st->transfers->registry().register_transfer();
  // The second transfer is there to show that a cancel reaches the named id and not everything
  // that runs.
  auto [other, other_flag] = ctx.st->transfers->registry().register_transfer();
  invoke_handler(ctx, CommandCall{"cancel_transfer", R"({"id":99})", respond});
  EXPECT_EQ(answer, std::make_pair(true, std::string("null")));
  EXPECT_FALSE(flag->load());
  // The id is written as a JSON number, because the argument is decoded as u64 and a quoted one
  // would be refused. For id 1 the payload is {"id":1}.
  invoke_handler(ctx, CommandCall{"cancel_transfer", "{\"id\":" + std::to_string(id) + "}", respond});
  EXPECT_EQ(answer, std::make_pair(true, std::string("null")));
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(other_flag->load());
}

}  // namespace
}  // namespace tolvane::app
