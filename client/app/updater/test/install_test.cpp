// install_update against a loopback server: progress events, the signature
// check, the installer written to a private folder and started, and the exit
// requested only once it has started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "loopback_server.hpp"
#include "signing.hpp"
#include "tolvane/updater/updater.hpp"

namespace tolvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::Route;
using testing::TempDir;
using testing::TestKey;

// What the start function saw at the moment it was called. The content is copied then, because the
// file is removed again after a failed start.
struct Started {
  std::string path;
  std::vector<std::string> args;
  std::string content;
  unsigned file_mode = 0;
  unsigned folder_mode = 0;
};

// One decoded progress payload; `total` is empty when the payload says null.
struct Progress {
  std::uint64_t got = 0;
  std::optional<std::uint64_t> total;
};

// Two keys exist so that a test can sign with one the settings do not name. They are made once for
// the suite, while server, folder, slot and recordings are fresh for each test.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_folder_ = std::make_unique<TempDir>();
    release_key_ = std::make_unique<TestKey>(keys_folder_->path(), "release");
    other_key_ = std::make_unique<TestKey>(keys_folder_->path(), "other");
  }
  static void TearDownTestSuite() {
    // Both keys live in the folder and are released before it.
    release_key_.reset();
    other_key_.reset();
    keys_folder_.reset();
  }

  Settings settings() const {
    Settings s;
    s.endpoint = server_.url("/download/latest.json");
    s.public_key = release_key_->setting();
    s.current_version = "0.2.2";
    s.temp_dir = temp_.path().string();
    return s;
  }

  // Seams that start nothing and exit nothing, but note what they were asked to do. The lock is
  // taken because installs may run on several threads.
  Seams recording_seams() {
    Seams seams;
    seams.start_installer = [this](const std::string& path, const std::vector<std::string>& args) -> Result<void> {
      // Read before anything is returned, while the installer is certain to be there.
      Started s{path, args, testing::read_text(path), 0, 0};
      // lstat does not follow links, so a symbolic link in place of the file or folder would show
      // as one.
      struct stat st {};
      ::lstat(path.c_str(), &st);
      s.file_mode = st.st_mode;
      ::lstat(fs::path(path).parent_path().c_str(), &st);
      s.folder_mode = st.st_mode;
      std::lock_guard lock(mutex_);
      started_.push_back(std::move(s));
      // The call is recorded before it fails, so started_ counts attempts, including those that
      // were refused.
      if (!start_error_.empty()) return fail(start_error_);
      return {};
    };
    seams.request_exit = [this](int status) {
      std::lock_guard lock(mutex_);
      exits_.push_back(status);
    };
    return seams;
  }

  // Called without seams, it uses the recording ones. Settings and seams are copied into the
  // returned function, which can therefore be called repeatedly and from several threads.
  ObtainUpdater obtain(std::optional<Seams> seams = std::nullopt) {
    Seams chosen = seams ? *seams : recording_seams();
    Settings s = settings();
    return [s, chosen] { return Updater::create(s, chosen); };
  }

  EmitEvent emit() {
    // The name is copied because a view need not stay valid after the call.
    return [this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), payload);
    };
  }

  // Serves `body` as the installer of `version`, signed over `signed_body`.
  FoundUpdate offer(const std::string& version, const std::string& path, const std::string& signature) {
    // Builds only the description that a check would have put into the slot; the test itself sets
    // the route for `path`. No manifest is involved.
    FoundUpdate f;
    f.version = version;
    f.current_version = "0.2.2";
    f.url = server_.url(path);
    // The signature file is encoded as the manifest would carry it.
    f.signature = testing::base64(signature);
    return f;
  }

  // Progress payloads in order; everything after them must be exactly one
  // {"installing":true} when `installing` says so.
  std::vector<Progress> progress_then(bool installing) {
    std::lock_guard lock(mutex_);
    std::vector<Progress> progress;
    // Matches the payload exactly, without spaces and with "got" first, so a change in its format
    // ends the progress run early and fails the counts below.
    static const std::regex kProgress(R"(\{"got":(\d+),"total":(\d+|null)\})");
    std::size_t i = 0;
    for (; i < events_.size(); ++i) {
      EXPECT_EQ(events_[i].first, "update");
      std::smatch m;
      // The first event that is not progress ends the run, and `i` is then the number of progress
      // events.
      if (!std::regex_match(events_[i].second, m, kProgress)) break;
      Progress p;
      p.got = std::stoull(m[1]);
      if (m[2] != "null") p.total = std::stoull(m[2]);
      progress.push_back(p);
    }
    if (installing) {
      // With three progress events i is 3, and exactly four events must have been recorded. A
      // progress event after the installing one would make the count too large.
      EXPECT_EQ(events_.size(), i + 1) << "events after the download";
      if (i < events_.size()) {
        EXPECT_EQ(events_[i].second, R"({"installing":true})");
      }
    } else {
      EXPECT_EQ(events_.size(), i) << "no {\"installing\":true} before a failure";
    }
    return progress;
  }

  // Counts the entries directly in the temporary folder. A private folder left behind counts as
  // one, whatever it holds.
  std::size_t leftovers() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()));
  }

  static inline std::unique_ptr<TempDir> keys_folder_;
  static inline std::unique_ptr<TestKey> release_key_;
  static inline std::unique_ptr<TestKey> other_key_;

  LoopbackServer server_;
  TempDir temp_;
  PendingUpdate pending_;
  // Guards the recordings below, which seams and event callbacks fill from whichever thread runs
  // the install.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<Started> started_;
  std::vector<int> exits_;
  // Empty means that the recorded start succeeds; otherwise this is the error it returns.
  std::string start_error_;
};

// A small shell script padded to `size` bytes. The script is 17 bytes long, so a smaller size
// still gives all 17. Each padding letter follows from its position, which makes a lost or
// misplaced piece likely to show in the comparison.
std::string installer_body(std::size_t size) {
  std::string body = "#!/bin/sh\nexit 0\n";
  while (body.size() < size) body += static_cast<char>('a' + body.size() % 26);
  return body;
}

TEST_F(InstallTest, DownloadsVerifiesWritesStartsAndRequestsTheExit) {
  const std::string body = installer_body(10000);
  Route route;
  route.body = body;
  // The pieces add up to the 10000 bytes of the body.
  route.pieces = {4000, 4000, 2000};
  server_.set("/tolvane-0.3.0.run", route);
  // The version is the second word of the trusted comment, so this also covers the search past the
  // first.
  pending_.replace(offer("0.3.0", "/tolvane-0.3.0.run", release_key_->sign(body, "timestamp:1 version:0.3.0")));

  Result<std::string> result = install_update(obtain(), pending_, emit());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "null");

  std::vector<Progress> progress = progress_then(true);
  // The network may join neighbouring pieces, so two events are enough where three were sent.
  ASSERT_GE(progress.size(), 2u) << "three pieces sent apart arrive as more than one";
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // The total comes from the announced length and is the same in every event, while `got` has to
    // grow from one to the next.
    EXPECT_EQ(progress[i].total, 10000u);
    if (i > 0) {
      EXPECT_GT(progress[i].got, progress[i - 1].got) << "got is the running total";
    }
  }
  EXPECT_EQ(progress.back().got, 10000u);

  ASSERT_EQ(started_.size(), 1u);
  const Started& s = started_[0];
  EXPECT_EQ(s.args, (std::vector<std::string>{"/S", "/R"}));
  EXPECT_EQ(s.content, body);
  // The file lies in a folder of its own inside the configured one, hence two steps up.
  EXPECT_EQ(fs::path(s.path).parent_path().parent_path(), temp_.path());
  EXPECT_TRUE(S_ISREG(s.file_mode));
  // The mask keeps the permission bits together with set-user-id, set-group-id and sticky, so none
  // of those may be set either.
  EXPECT_EQ(s.file_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(s.folder_mode));
  EXPECT_EQ(s.folder_mode & 07777, 0700u);
  EXPECT_EQ(exits_, std::vector<int>{0});

  // The first install took the update out of the slot, and success does not put it back.
  Result<std::string> again = install_update(obtain(), pending_, emit());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kNoUpdateText);
}

// When the server announces no length the total is unknown and reported as null, while `got` still
// counts up to the 6000 bytes received.
TEST_F(InstallTest, WithoutContentLengthEveryTotalIsNull) {
  const std::string body = installer_body(6000);
  Route route;
  route.body = body;
  route.send_length = false;
  route.pieces = {3000, 3000};
  server_.set("/i.run", route);
  const std::string legacy_signature = release_key_->sign(body, "version:1.0.0", true);
  pending_.replace(offer("1.0.0", "/i.run", legacy_signature));

  Result<std::string> result = install_update(obtain(), pending_, emit());
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<Progress> progress = progress_then(true);
  ASSERT_FALSE(progress.empty());
  for (const Progress& p : progress) EXPECT_FALSE(p.total.has_value());
  EXPECT_EQ(progress.back().got, 6000u);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

// The slot is looked at first: no event is sent and the manifest is not fetched to find an update
// after all.
TEST_F(InstallTest, EmptySlotRefusesBeforeAnyRequest) {
  Result<std::string> result = install_update(obtain(), pending_, emit());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "There's no update to install.");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server_.hits("/download/latest.json"), 0);
}

// Whatever goes wrong, no exit is requested, no file stays behind and the update is used up, so
// another try needs a new check.
TEST_F(InstallTest, FailuresKeepTheProgramRunningAndEmptyTheSlot) {
  const std::string body = installer_body(20000);
  const std::string good = release_key_->sign(body, "timestamp:5 version:0.3.0");
  std::string tampered = body;
  // Flips one bit and leaves the length alone, so the download succeeds and only the signature can
  // tell.
  tampered[10000] ^= 1;

  struct Case {
    const char* name;
    Route route;
    std::string signature;
    std::string start_error;  // the start seam fails with this
    // Left empty where the transport adds its own words; only the prefix is compared then.
    std::string expected;
    // True when the download completes, since the event is sent before the signature is checked
    // and the installer started.
    bool installing_event;
  };
  auto route_of = [](std::string b, int status = 200, const char* reason = "OK") {
    Route r;
    r.body = std::move(b);
    r.status = status;
    r.reason = reason;
    // The pieces make up the 20000 bytes of the usual body, and the pause keeps them apart so that
    // progress is reported before the end.
    r.pieces = {8000, 8000, 4000};
    r.pause = std::chrono::milliseconds(30);
    return r;
  };
  Route cut = route_of(body);
  // The server stops after 12000 of the 20000 bytes it announced, which has to count as a failed
  // download and not as a short installer.
  cut.cut_after = 12000;
  Route huge = route_of(body);
  // Only the announced length is one byte over the limit; the body is the usual one. The refusal
  // therefore rests on the announcement and comes before any progress.
  huge.declared_length = kInstallerByteLimit + 1;
  Route missing;
  missing.status = 404;
  missing.reason = "Not Found";
  missing.body = "<html>missing</html>";

  // The first four cases download completely and fail in verification. For the wrong key the
  // differing key id is reported before any signature is checked. The comments naming other
  // versions are correctly signed, so only the version comparison can refuse them. The 500 case
  // again expects the standard words for the code in place of the server's own.
  const Case cases[] = {
      {"bad signature", route_of(tampered), good, "", "The update signature is not valid", true},
      {"wrong key", route_of(body), other_key_->sign(body, "version:0.3.0"), "",
       "The update was signed with a different key", true},
      {"trusted comment names another version", route_of(body), release_key_->sign(body, "version:0.2.9"), "",
       "The update signature is not for version 0.3.0", true},
      {"version only as part of a word", route_of(body), release_key_->sign(body, "xversion:0.3.0 version:0.3.0.1"),
       "", "The update signature is not for version 0.3.0", true},
      {"truncated download", cut, good, "", "", false},
      {"larger than an installer may be", huge, good, "", "The update is too large", false},
      {"404", missing, good, "", "Download request failed with status: 404 Not Found", false},
      {"500", route_of("oops", 500, "Whatever"), good, "",
       "Download request failed with status: 500 Internal Server Error", false},
      {"installer does not start", route_of(body), good, "Starting the installer failed: Permission denied",
       "Starting the installer failed: Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one fixture, so the recordings are cleared before each. exits_ is left
      // alone because it must stay empty through all of them.
      std::lock_guard lock(mutex_);
      events_.clear();
      started_.clear();
      start_error_ = c.start_error;
    }
    server_.set("/installer.run", c.route);
    // The case before used up the update, so each one fills the slot anew.
    pending_.replace(offer("0.3.0", "/installer.run", c.signature));

    Result<std::string> result = install_update(obtain(), pending_, emit());
    ASSERT_FALSE(result.ok());
    if (c.expected.empty()) {
      // libcurl's own words follow this prefix.
      EXPECT_TRUE(result.error().starts_with("Downloading the update failed: ")) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }

    std::vector<Progress> progress = progress_then(c.installing_event);
    // Progress is expected only from a successful status with a true length. For the cut download
    // that means a last `got` of 12000 with a total of 20000; for the other complete ones both are
    // 20000.
    if (c.route.status == 200 && !c.route.declared_length) {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().got, c.route.cut_after.value_or(c.route.body.size()));
      EXPECT_EQ(progress.back().total, c.route.body.size());
    } else {
      EXPECT_TRUE(progress.empty()) << "an error body is no progress";
    }
    // Only the case with a start error gets as far as the start function; all others must fail
    // before it.
    EXPECT_EQ(started_.size(), c.start_error.empty() ? 0u : 1u);
    EXPECT_TRUE(exits_.empty());
    // Matters most for the start that fails, as the installer has been written by then and has to
    // be removed again.
    EXPECT_EQ(leftovers(), 0u) << "nothing stays in the temporary folder";

    // A failed install does not return the update to the slot.
    Result<std::string> again = install_update(obtain(), pending_, emit());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kNoUpdateText);
  }
}

// Both threads share one slot and one updater function. Exactly one may get the update, and the
// other must be refused at once instead of waiting.
TEST_F(InstallTest, TwoConcurrentInstallsGetOneUpdate) {
  const std::string body = installer_body(30000);
  Route route;
  route.body = body;
  route.pieces = {10000, 10000, 10000};
  // The pauses stretch the download so that the first install is likely still running when the
  // second looks at the slot.
  route.pause = std::chrono::milliseconds(100);
  server_.set("/slow.run", route);
  pending_.replace(offer("0.3.0", "/slow.run", release_key_->sign(body, "version:0.3.0")));

  // Holds each thread until both have arrived, so that they reach the slot close together.
  std::latch ready(2);
  // Both start as errors, so a thread that stored nothing would not count as a success.
  Result<std::string> results[2] = {Error{"unset"}, Error{"unset"}};
  std::thread threads[2];
  ObtainUpdater updater = obtain();
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it. Each thread writes only its own
    // result, which needs no lock.
    threads[i] = std::thread([&, i] {
      ready.arrive_and_wait();
      results[i] = install_update(updater, pending_, emit());
    });
  }
  // Joined before anything is read, so the results and recordings below are complete.
  for (std::thread& t : threads) t.join();
  const int succeeded = results[0].ok() + results[1].ok();
  EXPECT_EQ(succeeded, 1);
  const Result<std::string>& refused = results[0].ok() ? results[1] : results[0];
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNoUpdateText);
  EXPECT_EQ(started_.size(), 1u);
  // One request shows that the refused install never began a download.
  EXPECT_EQ(server_.hits("/slow.run"), 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(InstallTest, TheRealStartRunsTheInstallerWithItsSwitches) {
  const fs::path marker = temp_.path() / "installer-ran";
  // The script writes its arguments to a temporary name and then renames it, so the marker appears
  // only with its full content and the polling below cannot read half of it.
  const std::string body = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".tmp'\nmv '" +
                           marker.string() + ".tmp' '" + marker.string() + "'\n";
  Route route;
  route.body = body;
  server_.set("/real.run", route);
  pending_.replace(offer("0.3.0", "/real.run", release_key_->sign(body, "version:0.3.0")));

  Seams seams = recording_seams();
  // With no start function set, create puts in the one that really starts a process; the exit
  // request is still only recorded.
  seams.start_installer = nullptr;  // the default: posix_spawn
  Result<std::string> result = install_update(obtain(seams), pending_, emit());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(exits_, std::vector<int>{0});

  // The install returns once the process has been started, not when it has finished, so the test
  // polls for the marker for up to ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(marker));
  // printf repeats its format for each argument, giving one line per switch in the order passed.
  // The script's own path is not among them.
  EXPECT_EQ(testing::read_text(marker), "/S\n/R\n");
}

// The installer is started with the environment it is handed (the
// program's own start, not what the program set for itself since), in a
// session of its own, its signals as a new program's.
TEST_F(InstallTest, TheInstallerGetsTheEnvironmentItIsHanded) {
  const fs::path marker = temp_.path() / "installer-saw";
  const fs::path installer = temp_.path() / "installer.run";
  {
    // The block closes the stream before the file is started; a file still open for writing cannot
    // be executed.
    std::ofstream out(installer);
    // The script reports its environment, its session id beside its own process id, and its mask
    // of ignored signals. As above, the rename makes the marker appear complete.
    out << "#!/bin/sh\n{ env; echo \"session $(ps -o sid= -p $$) of $$\"; grep '^SigIgn' /proc/$$/status; } > '"
        << marker.string() << ".tmp'\nmv '" << marker.string() << ".tmp' '" << marker.string() << "'\n";
  }
  // A newly written file is not executable until its owner is given that right.
  fs::permissions(installer, fs::perms::owner_all);
  std::string handed = "TOLVANE_HANDED=as the user started it";
  std::string path = "PATH=/usr/bin:/bin";
  // The list ends with a null pointer, as posix_spawn expects. PATH is included so that the shell
  // finds env, ps and grep.
  char* environment[] = {handed.data(), path.data(), nullptr};
  // (set since the program started, and ignored as the program ignores
  // SIGPIPE)
  ::setenv("TOLVANE_SET_SINCE", "1", 1);
  // An ignored signal stays ignored across exec, so this would reach the installer unless the
  // start resets it. The earlier handler is put back right after the start.
  const auto pipe_was = ::signal(SIGPIPE, SIG_IGN);
  // Called directly, without slot or download, because only here can the environment be handed in.
  Result<void> started = spawn_installer(installer.string(), {"/S"}, environment);
  ::signal(SIGPIPE, pipe_was);
  ::unsetenv("TOLVANE_SET_SINCE");
  ASSERT_TRUE(started.ok()) << started.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(marker));
  const std::string saw = testing::read_text(marker);
  EXPECT_NE(saw.find("TOLVANE_HANDED=as the user started it\n"), std::string::npos) << saw;
  // The variable was in this process's environment at the start but not in the list handed over,
  // so it must not appear.
  EXPECT_EQ(saw.find("TOLVANE_SET_SINCE"), std::string::npos) << saw;
  // The match holds iterators into `saw`, which outlives it here. A failed search leaves it empty,
  // and the size check below catches that; a hit has three entries, the whole match and two
  // groups.
  const std::smatch session = [&] {
    std::smatch m;
    std::regex_search(saw, m, std::regex("session +([0-9]+) of ([0-9]+)"));
    return m;
  }();
  ASSERT_EQ(session.size(), 3u) << saw;
  // A session's id is the process id of its leader, so the two are equal only if the installer
  // began the session itself.
  EXPECT_EQ(session[1].str(), session[2].str()) << "leads a session of its own";
  std::smatch ignored;
  ASSERT_TRUE(std::regex_search(saw, ignored, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << saw;
  // The mask is hexadecimal with signal n at bit n - 1. On Linux SIGPIPE is 13, so bit 12, value
  // 0x1000, has to be clear.
  EXPECT_EQ(std::stoull(ignored[1].str(), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is not ignored";
}

// Calls create directly and expects the text for the one setting that each case spoils, with the
// others left valid.
TEST_F(InstallTest, UnusableSettingsFailToObtainTheUpdater) {
  struct Case {
    const char* name;
    Settings settings;
    std::string_view expected;
  };
  Settings no_endpoint = settings();
  no_endpoint.endpoint.clear();
  Settings no_key = settings();
  no_key.public_key.clear();
  Settings bad_version = settings();
  // Lacks the patch number, so it is not a semantic version.
  bad_version.current_version = "0.2";
  for (const Case& c : {Case{"no endpoint", no_endpoint, kNoEndpointText}, Case{"no key", no_key, kBadPublicKeyText},
                        Case{"bad version", bad_version, kBadCurrentVersionText}}) {
    Result<Updater> updater = Updater::create(c.settings, recording_seams());
    ASSERT_FALSE(updater.ok()) << c.name;
    EXPECT_EQ(updater.error(), c.expected) << c.name;
  }
}

// Each address is refused with the same message before anything is fetched. In the last one the
// loopback number stands before the @ and is only a user name, so a check of how the address
// begins would be misled; the real host comes after it.
TEST_F(InstallTest, OnlyHttpsOrLoopbackAddressesAreFetched) {
  const std::string body = installer_body(100);
  for (const char* url : {"http://example.com/i.run", "file:///etc/passwd", "ftp://127.0.0.1/i.run",
                          "http://127.0.0.1@example.com/i.run"}) {
    // The signature is good, so the refusal can only be due to the address set next.
    FoundUpdate f = offer("0.3.0", "/x", release_key_->sign(body, "version:0.3.0"));
    f.url = url;
    pending_.replace(f);
    Result<std::string> result = install_update(obtain(), pending_, emit());
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error(), "Downloading the update failed: the address is not an https address") << url;
  }
  // Covers all the addresses at once: neither progress nor the installing event was sent for any
  // of them.
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tolvane::updater
