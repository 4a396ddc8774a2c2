/*
 * Checks the command dispatcher: which names it knows, which commands answer at once and which
 * start a task, and what several of them answer. Harness plays the platform, queuing tasks instead
 * of running them, so a test sees the state between the dispatch and the task's run. Answers and
 * events can also come from the core's or a transfer's threads, so they are written under mutexes
 * and some tests have to wait for them. A command's answer is kept apart from its events, which is
 * how a transfer can start with success and still end in an error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"

namespace tolvane::app {
namespace {

// Written out here independently of command_table(), so adding, removing or renaming a command
// fails the tests until this list follows. The order does not matter, as the names are compared as
// a set.
const std::vector<std::string> kAllNames = {
    "send",        "login",         "signup",       "signup_start",  "signup_info",    "resume",
    "logout",      "disconnect",    "get_session",  "report",        "appeal",         "unfurl",
    "open_url",    "trust_key",     "save_file",    "pick_files",    "image_data",     "send_signal",
    "upload_file", "upload_data",   "set_ptt_key",  "send_message",  "edit_message",   "file_preview",
    "check_update", "user_security", "my_fingerprint", "describe_files", "install_update", "cancel_transfer",
    "server_icon",  "known_users",  "list_servers"};

// The commands that must run as a task. The other twenty have to answer before invoke_handler
// returns, so moving a command from one kind to the other means changing this set.
const std::set<std::string> kTaskNames = {"login",      "signup",     "signup_start", "signup_info", "resume",
                                          "appeal",     "unfurl",     "save_file",    "pick_files",  "image_data",
                                          "file_preview", "check_update", "install_update"};

TEST(CommandTable, HoldsTheThirtyThreeNamesAndWhereEachRuns) {
  const auto table = command_table();
  // The count matters beside the set comparison below, because a set would swallow a duplicate: 33
  // entries and 33 distinct names together mean that no name occurs twice.
  ASSERT_EQ(table.size(), 33u);
  std::set<std::string> names;
  for (const auto& spec : table) {
    names.insert(std::string(spec.name));
    EXPECT_EQ(spec.runs == RunsOn::task, kTaskNames.count(std::string(spec.name)) == 1) << spec.name;
  }
  EXPECT_EQ(names, std::set<std::string>(kAllNames.begin(), kAllNames.end()));
  for (const auto& name : kAllNames) {
    const auto* spec = find_command(name);
    // Fatal for this test, because the next line reads through the pointer.
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->name, name);
  }
}

TEST(CommandTable, NearMissesAndSevenByteNamesAreUnknown) {
  for (const char* name : {"Send", "sendd", "send ", "sen", "", "GET_SESSION", "get_session ", " send",
                           "get-session", "cancel_transfers"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  // The view is 5 bytes long including the zero byte. A lookup that stopped at the zero would take
  // it for "send".
  EXPECT_EQ(find_command(std::string_view("send\0", 5)), nullptr);
  // No command name has 7 bytes, so every 7-byte name is unknown.
  for (const auto& name : kAllNames) EXPECT_NE(name.size(), 7u) << name;
  for (const char* name : {"sendmsg", "getsess", "open_ur", "unfurl_", "resume_", "logouts"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  // The name is repeated exactly as it came, so the trailing blank of "send " shows up as two
  // blanks before "not found".
  EXPECT_EQ(command_not_found_text("Send"), "Command Send not found");
  EXPECT_EQ(command_not_found_text("send "), "Command send  not found");
}

// A dispatcher with a fresh profile folder and a platform that records what it is asked to do. Its
// callbacks hold the harness by pointer, so it must stay where it was built. The answer field
// keeps only the latest answer, while answers counts them until a test sets it back to 0.
struct Harness {
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> opened;
  std::optional<std::pair<bool, std::string>> answer;
  int answers = 0;
  CommandContext ctx;

  Harness() {
    // Shared by all harnesses of the process. Together with the process id it gives each one its
    // own folder, so files written by one test are not seen by another.
    static int counter = 0;
    folder = std::filesystem::path(::testing::TempDir()) /
             ("tolvane-commands-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ctx.st = std::make_shared<AppState>();
    ctx.st->profile_name = "work";
    ctx.st->profile_folder = folder;
    ctx.pending = std::make_shared<PendingUpdate>();
    // Nothing runs here. A test calls the stored task itself, which lets it check first that no
    // answer came before.
    ctx.platform.spawn_task = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    ctx.platform.open_url = [this](const std::string& url) -> Result<bool> {
      opened.push_back(url);
      return true;
    };
    // Locked because a transfer may emit from another thread while the test reads the list.
    ctx.platform.emit_event = [this](std::string name, std::string payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::move(name), std::move(payload));
    };
    // Comes after emit_event is set, because the function is passed on here; before that it would
    // still be empty.
    attach_core(*ctx.st, ctx.platform.emit_event);
    // This error is what check_update answers with, so no test contacts an update server.
    ctx.platform.obtain_updater = []() -> tolvane::updater::Result<tolvane::updater::Updater> {
      return tolvane::updater::Error{"No update endpoint is configured"};
    };
  }
  // The destructor's body runs before any member is destroyed, so a callback that fires during the
  // shutdown still finds the mutexes and lists in place.
  ~Harness() { shut_down_core(*ctx.st); }
  std::filesystem::path folder;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, std::string>> events;

  // Returns whether the name is known, not whether the command succeeded; success is the first
  // half of answer. The arguments default to an empty object.
  bool call(const std::string& name, const std::string& args = "{}") {
    return invoke_handler(ctx, CommandCall{name, args, [this](bool ok, std::string text) {
                                             std::lock_guard lock(answer_mutex);
                                             ++answers;
                                             answer = std::make_pair(ok, std::move(text));
                                             answered.notify_all();
                                           }});
  }
  // Sign-ins answer from the core's threads: waits until `n` answers came.
  void wait_answers(int n) {
    std::unique_lock lock(answer_mutex);
    // The predicate is checked before sleeping, so an answer that came earlier is not missed.
    // Running out of time is not reported here: the caller notices by its own check of the count.
    answered.wait_for(lock, std::chrono::seconds(20), [&] { return answers >= n; });
  }
  std::mutex answer_mutex;
  std::condition_variable answered;
};

// An unknown name gives false and the callback is never called, so telling the page about it is
// left to the caller of invoke_handler.
TEST(Dispatcher, UnknownNameIsNotHandledAndNotAnswered) {
  Harness h;
  EXPECT_FALSE(h.call("Send"));
  EXPECT_FALSE(h.call("sendd"));
  EXPECT_EQ(h.answers, 0);
  EXPECT_TRUE(h.tasks.empty());
}

TEST(Dispatcher, GetSessionAnswersAtOnceWithSortedKeys) {
  Harness h;
  ASSERT_TRUE(h.call("get_session", R"({"extra":1})"));
  ASSERT_EQ(h.answers, 1);
  EXPECT_TRUE(h.answer->first);
  // Both values are null because the profile folder is empty; the key the command does not know is
  // ignored.
  EXPECT_EQ(h.answer->second, R"({"last_url":null,"profile":"work","saved":null})");
}

TEST(Dispatcher, AsynchronousCommandsAnswerOnlyFromTheirTask) {
  Harness h;
  for (const auto& name : kTaskNames) {
    // One harness serves all names, so the count and the queue are cleared before each. Otherwise
    // front() would be the previous command's task.
    h.answers = 0;
    h.tasks.clear();
    // Text that is not JSON does not fail the dispatch. Even that error has to come from the task,
    // so the count is still 0 afterwards.
    ASSERT_TRUE(h.call(name, "not even json"));
    EXPECT_EQ(h.answers, 0) << name << " answered before its task ran";
    ASSERT_EQ(h.tasks.size(), 1u) << name;
    h.tasks.front()();
    h.wait_answers(1);
    // Held while the answer is read, since a sign-in's callback runs on another thread.
    std::lock_guard lock(h.answer_mutex);
    EXPECT_EQ(h.answers, 1) << name;
    // pick_files without a dialog answer is a cancelled dialog: no files.
    if (name == "pick_files") EXPECT_EQ(*h.answer, std::make_pair(true, std::string("[]")));
    else EXPECT_FALSE(h.answer->first) << name;
  }
}

TEST(Dispatcher, SynchronousCommandsNeverStartATask) {
  Harness h;
  for (const auto& name : kAllNames) {
    if (kTaskNames.count(name)) continue;
    h.answers = 0;
    // With an empty object many of these fail for a missing argument. That is enough here, since
    // only the number of answers and the empty queue are checked.
    ASSERT_TRUE(h.call(name));
    EXPECT_EQ(h.answers, 1) << name;
  }
  EXPECT_TRUE(h.tasks.empty());
}

TEST(Dispatcher, UpdateCommandsAnswerWithTheUpdatersTexts) {
  Harness h;
  ASSERT_TRUE(h.call("check_update"));
  ASSERT_EQ(h.tasks.size(), 1u);
  h.tasks.front()();
  EXPECT_EQ(*h.answer, std::make_pair(false, std::string("No update endpoint is configured")));

  // Nothing pending: install_update refuses and emits nothing.
  h.tasks.clear();
  // The harness starts with a new PendingUpdate and the failed check above has put nothing into
  // it, so there is nothing to install.
  ASSERT_TRUE(h.call("install_update"));
  h.tasks.front()();
  EXPECT_EQ(*h.answer, std::make_pair(false, std::string("There's no update to install.")));
  EXPECT_TRUE(h.events.empty());
}

// A key that cannot be bound is not an error: the command succeeds and its result says false. The
// value 0 means no binding, which needs no watch and gives true.
TEST(Dispatcher, PushToTalkWithoutAWatchAcceptsOnlyNoBinding) {
  Harness h;
  ASSERT_TRUE(h.call("set_ptt_key", R"({"vk":65})"));
  EXPECT_EQ(*h.answer, std::make_pair(true, std::string("false")));
  ASSERT_TRUE(h.call("set_ptt_key", R"({"vk":0})"));
  EXPECT_EQ(*h.answer, std::make_pair(true, std::string("true")));
}

// Binary mode writes the bytes as given, without newline translation. The stream closes on return,
// so a command called next reads the whole file.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(SessionCommands, GetSessionReadsTheProfileFilesAndLogoutForgetsTheSignIn) {
  Harness h;
  write_file(h.folder / "settings.json", R"({"last_url":"wss://chat.example"})");
  write_file(h.folder / "session.json", R"({"url":"wss://chat.example","username":"ada"})");
  // A saved session without a loaded identity is not offered.
  ASSERT_TRUE(h.call("get_session"));
  EXPECT_EQ(*h.answer,
            std::make_pair(true, std::string(R"({"last_url":"wss://chat.example","profile":"work","saved":null})")));

  // Logging out removes the saved session but leaves the settings, so the last server address
  // survives for the next sign-in.
  ASSERT_TRUE(h.call("logout"));
  EXPECT_EQ(*h.answer, std::make_pair(true, std::string("null")));
  EXPECT_FALSE(std::filesystem::exists(h.folder / "session.json"));
  EXPECT_TRUE(std::filesystem::exists(h.folder / "settings.json"));
  ASSERT_TRUE(h.call("disconnect"));
  EXPECT_EQ(*h.answer, std::make_pair(true, std::string("null")));
  ASSERT_TRUE(h.call("my_fingerprint"));
  EXPECT_EQ(*h.answer, std::make_pair(false, std::string("Not logged in")));
}

// The servers the page lists reach the core, which keeps them (at most the
// page's bound of them) for every sign-in after, whatever else happens.
TEST(SessionCommands, ListServersKeepsThePagesListAcrossSignIns) {
  Harness h;
  ASSERT_TRUE(h.call("list_servers", R"({"ids":[7,3,9]})"));
  EXPECT_EQ(*h.answer, std::make_pair(true, std::string("null")));
  // The ids are kept in the order the page gave them and are not sorted.
  EXPECT_EQ(h.ctx.st->core->listed_servers(), (std::vector<std::int64_t>{7, 3, 9}));
  ASSERT_TRUE(h.call("disconnect"));
  EXPECT_EQ(h.ctx.st->core->listed_servers(), (std::vector<std::int64_t>{7, 3, 9}));
  std::string many = R"({"ids":[)";
  // Builds {"ids":[1,2,...,1001]}, one id over the bound; the closing brackets are added in the
  // call below.
  for (int i = 1; i <= 1001; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  ASSERT_TRUE(h.call("list_servers", many + "]}"));
  const auto kept = h.ctx.st->core->listed_servers();
  ASSERT_EQ(kept.size(), 1000u);
  // The list is cut at the end: ids 1 to 1000 stay and 1001 is dropped. The call is not refused
  // for its length.
  EXPECT_EQ(kept.back(), 1000);
  // a refused list leaves the one before
  ASSERT_TRUE(h.call("list_servers", R"({"ids":"7"})"));
  EXPECT_FALSE(h.answer->first);
  EXPECT_EQ(h.ctx.st->core->listed_servers().size(), 1000u);
}

TEST(FileDialogs, PickedFilesAreDescribedAndACancelledSaveCostsNoId) {
  Harness h;
  write_file(h.folder / "notes.txt", "hello");
  std::vector<std::string> proposed;
  std::optional<std::string> save_answer;
  h.ctx.platform.pick_files = [&](std::function<void(Platform::PickedPaths)> done) {
    // A regular file, a folder and a path that does not exist. The answer has to describe the
    // first and leave out the missing one without failing.
    done(std::vector<std::string>{(h.folder / "notes.txt").string(), h.folder.string(),
                                  (h.folder / "missing").string()});
  };
  // Reads save_answer by reference at the time of the call. It starts empty, which is a cancelled
  // dialog, and gets a path later for the second save.
  h.ctx.platform.save_file = [&](const std::string& name, std::function<void(std::optional<std::string>)> done) {
    proposed.push_back(name);
    done(save_answer);
  };

  ASSERT_TRUE(h.call("pick_files"));
  // This task only opens the dialog. The dialog answers at once, and that answer queues the second
  // task, which does the describing.
  h.tasks.back()();
  // The chosen paths are described by a task of their own.
  EXPECT_EQ(h.answers, 0);
  ASSERT_EQ(h.tasks.size(), 2u);
  h.tasks.back()();
  ASSERT_EQ(h.answers, 1);
  ASSERT_TRUE(h.answer->first);
  EXPECT_NE(h.answer->second.find("\"notes.txt\""), std::string::npos) << h.answer->second;
  EXPECT_EQ(h.answer->second.find("missing"), std::string::npos) << h.answer->second;

  // The name comes with a parent folder, a leading dot and a control character, as another user
  // could send it.
  const std::string file = R"({"file":{"id":7,"name":"../.evil\u0001.pdf","size":3,"mime":"application/pdf",)"
                           R"("key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})";
  ASSERT_TRUE(h.call("save_file", file));
  h.tasks.back()();
  ASSERT_TRUE(h.answer->first) << h.answer->second;
  // A cancelled dialog is a success without a transfer, so the result is null instead of an id.
  EXPECT_EQ(h.answer->second, "null");
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(proposed[0].find('/'), std::string::npos) << "the other side's name reaches the dialog cleaned";

  // The first transfer after a cancelled dialog still gets id 1.
  save_answer = (h.folder / "saved.pdf").string();
  ASSERT_TRUE(h.call("save_file", file));
  // The queue is not cleared in this test, so the task just added is the last one.
  h.tasks.back()();
  // The answer is the transfer's id and says only that it has started. How it ends is told by the
  // events.
  EXPECT_EQ(*h.answer, std::make_pair(true, std::string("1")));
  // The transfer runs on after the answer, so its last event is certain to be there only once it
  // has ended.
  h.ctx.st->transfers->wait_idle();
  std::lock_guard lock(h.events_mutex);
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back().first, "transfer");
  EXPECT_NE(h.events.back().second.find(R"("id":1,"t":"error")"), std::string::npos) << h.events.back().second;
}

}  // namespace
}  // namespace tolvane::app
