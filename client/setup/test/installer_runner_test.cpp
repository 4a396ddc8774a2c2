/*
 * Runs run_installer for real, with small shell scripts or plain bytes as the payload, and checks
 * the reported events, the result code and what stays on disk. The fixture gives every test a
 * temporary root, where the private folder is made, and a separate scratch folder, where the
 * script records how it was started. Tests set payload_ first and then call run, which collects
 * the reports in order; write, remove and pause are replaced where a failure has to be forced.
 */
#include "installer_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "status_texts.h"

using namespace calvaren_setup;
namespace fs = std::filesystem;

namespace {

// A scratch temporary root per test, removed afterwards.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string holds the real folder name
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "setup-runner-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The scratch folder lies beside the root, not in it, so the script's records don't count when
    // root_is_empty looks for leftovers.
    scratch_ = root_.string() + "-scratch";
    fs::create_directory(scratch_);
  }
  void TearDown() override {
    // With an error code passed in, remove_all reports a failure there instead of throwing out of
    // the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(scratch_, ignored);
  }

  // A shell-script installer that records how it was started, then runs
  // `ending` (for example "exit 2").
  std::vector<unsigned char> script(const std::string& ending) const {
    // The shell's printf repeats its format for each argument, so the args file gets one line for
    // the program path and one per switch. The folder's mode has to be recorded while the script
    // runs, because run_installer removes the folder afterwards.
    const std::string text = "#!/bin/sh\n"
                             "printf '%s\\n' \"$0\" \"$@\" > '" + (scratch_ / "args").string() + "'\n"
                             "stat -c %a \"$(dirname \"$0\")\" > '" + (scratch_ / "folder-mode").string() + "'\n" +
                             ending + "\n";
    return {text.begin(), text.end()};
  }

  struct Outcome {
    std::vector<std::string> events;  // "started", "done <code>"
    std::uint32_t code = 0;
  };

  // Payload and temporary root are overwritten here, so callers can only choose the replaced
  // calls. The payload is a view of payload_, which must stay unchanged until the run returns.
  Outcome run(InstallerRunOptions options) {
    options.payload = payload_;
    options.temp_root = root_.string();
    Outcome outcome;
    InstallerReports reports;
    reports.started = [&] { outcome.events.push_back("started"); };
    reports.done = [&](std::uint32_t code) {
      outcome.events.push_back("done " + std::to_string(code));
      outcome.code = code;
    };
    run_installer(options, reports);
    return outcome;
  }

  bool root_is_empty() const { return fs::is_empty(root_); }

  std::vector<std::string> recorded_args() const {
    std::ifstream in(scratch_ / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<unsigned char> payload_;
  fs::path root_;
  fs::path scratch_;
};

}  // namespace

TEST_F(RunnerTest, ExitCodesArePassedOnAndTheFolderIsLeftEmpty) {
  struct Case {
    const char* ending;
    std::uint32_t code;
  };
  // In the last two scripts $$ is the shell's own process id, so the started process itself dies
  // from the signal: TERM is 15 and gives 143, KILL is 9 and gives 137.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 2", 2},
      {"exit 1", 1},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + 15},  // ended by a signal: 128 + its number
      {"kill -KILL $$", 128 + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    payload_ = script(c.ending);
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"started", "done " + std::to_string(c.code)}));
    EXPECT_TRUE(root_is_empty());
  }
}

TEST_F(RunnerTest, StartsFromAPrivateFolderWithTheSwitches) {
  payload_ = script("exit 0");
  ASSERT_EQ(run({}).code, 0u);
  const std::vector<std::string> args = recorded_args();
  ASSERT_EQ(args.size(), 3u);
  const fs::path program = args[0];
  EXPECT_EQ(program.filename().string(), installer_file_name(::getpid()));
  EXPECT_EQ(program.parent_path().parent_path(), root_);
  // rfind with position 0 can only match at the start, which makes this a prefix check.
  EXPECT_EQ(program.parent_path().filename().string().rfind("Calvaren-setup-", 0), 0u);
  EXPECT_EQ(args[1], "/S");
  EXPECT_EQ(args[2], "/R");
  std::ifstream mode(scratch_ / "folder-mode");
  std::string folder_mode;
  mode >> folder_mode;
  EXPECT_EQ(folder_mode, "700");
  EXPECT_EQ(installer_file_name(4321), "Calvaren-install-4321");
}

TEST_F(RunnerTest, APayloadThatCannotStartReports9003AfterStarted) {
  // The text has no #! line and is no executable format, so posix_spawn refuses it. The file was
  // written by then, which is why started still comes first.
  const std::string junk = "this is not a program\n";
  payload_.assign(junk.begin(), junk.end());
  const Outcome outcome = run({});
  EXPECT_EQ(outcome.events, (std::vector<std::string>{"started", "done 9003"}));
  EXPECT_TRUE(root_is_empty());
}

TEST_F(RunnerTest, AMissingTemporaryFolderReports9002Only) {
  payload_ = script("exit 0");
  InstallerRunOptions options;
  options.payload = payload_;
  // mkdtemp does not create missing parent folders, so the run ends before anything is written.
  // run_installer is called directly because the fixture's run would replace this root.
  options.temp_root = (root_ / "missing").string();
  std::vector<std::string> events;
  run_installer(options, InstallerReports{[&] { events.push_back("started"); },
                                          [&](std::uint32_t code) { events.push_back(std::to_string(code)); }});
  EXPECT_EQ(events, std::vector<std::string>{"9002"});
}

TEST_F(RunnerTest, AFailedWriteReports9002AndLeavesNothingBehind) {
  payload_ = script("exit 0");
  struct Case {
    const char* name;
    ssize_t second_result;
    int error;
  };
  const Case cases[] = {{"accepts no bytes", 0, 0}, {"disk full", -1, ENOSPC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    InstallerRunOptions options;
    options.write_some = [&](int fd, const void* data, std::size_t size) -> ssize_t {
      // The first call really writes five bytes, so the failure of the second one leaves a partial
      // file that has to be cleaned up.
      if (++calls == 1) return ::write(fd, data, std::min<std::size_t>(size, 5));
      errno = c.error;
      return c.second_result;
    };
    const Outcome outcome = run(options);
    EXPECT_EQ(outcome.events, std::vector<std::string>{"done 9002"});
    EXPECT_TRUE(root_is_empty());
  }
}

TEST_F(RunnerTest, PartialAndInterruptedWritesStillWriteEveryByte) {
  payload_ = script("exit 3");
  int calls = 0;
  InstallerRunOptions options;
  options.write_some = [&](int fd, const void* data, std::size_t size) -> ssize_t {
    // Odd calls write at most 7 bytes and even calls are interrupted. For 20 bytes that is writes
    // of 7, 7 and 6 with two interruptions between them, five calls in all.
    if (++calls % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, data, std::min<std::size_t>(size, 7));
  };
  const Outcome outcome = run(options);
  EXPECT_EQ(outcome.code, 3u);  // the script ran intact
  EXPECT_GT(calls, static_cast<int>(payload_.size() / 7));
  EXPECT_EQ(recorded_args().size(), 3u);
}

TEST_F(RunnerTest, AFileThatCannotBeRemovedIsTriedTenTimesThenLeft) {
  payload_ = script("exit 0");
  int removes = 0;
  std::vector<std::chrono::milliseconds> pauses;
  InstallerRunOptions options;
  // The file is left alone, so lstat still finds it after each refusal and the loop goes on to its
  // pause.
  options.remove_file = [&](const char*) {
    ++removes;
    errno = EBUSY;
    return -1;
  };
  options.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  const Outcome outcome = run(options);
  EXPECT_EQ(outcome.events, (std::vector<std::string>{"started", "done 0"}));
  EXPECT_EQ(removes, kInstallerRemoveTries);
  // A pause follows the tenth try as well, hence ten and not nine. They are recorded rather than
  // slept, which would take two seconds.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(10, kInstallerRemovePause));
  EXPECT_FALSE(root_is_empty());  // the file stayed in its folder
}

TEST_F(RunnerTest, AFileRemovedBySomeoneElseEndsTheTriesWithoutAPause) {
  payload_ = script("exit 0");
  int removes = 0;
  int pauses = 0;
  InstallerRunOptions options;
  options.remove_file = [&](const char* path) {
    ++removes;
    ::unlink(path);
    // The error must come after the unlink, which may set errno itself.
    errno = EACCES;
    return -1;  // refused, yet the file is gone
  };
  options.pause = [&](std::chrono::milliseconds) { ++pauses; };
  EXPECT_EQ(run(options).code, 0u);
  EXPECT_EQ(removes, 1);
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(root_is_empty());
}

// Both runs share a process id and so a file name; the fresh private folder of each run keeps the
// exclusive create from colliding.
TEST_F(RunnerTest, SecondRunOfTheSameProcessWorksAfterAFirst) {
  payload_ = script("exit 2");
  EXPECT_EQ(run({}).code, 2u);
  payload_ = script("exit 0");
  EXPECT_EQ(run({}).code, 0u);
  EXPECT_TRUE(root_is_empty());
}
