// check_update against a loopback manifest, and the slot it fills for
// install_update.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "loopback_server.hpp"
#include "signing.hpp"
#include "tolvane/updater/updater.hpp"

namespace tolvane::updater {
namespace {

using testing::LoopbackServer;
using testing::Route;
using testing::TempDir;
using testing::TestKey;

// The signing key is made once for the suite; server, temporary folder and slot are fresh for each
// test.
class CheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_folder_ = std::make_unique<TempDir>();
    release_key_ = std::make_unique<TestKey>(keys_folder_->path(), "release");
  }
  static void TearDownTestSuite() {
    // The key was made in the folder, so it is released before the folder is.
    release_key_.reset();
    keys_folder_.reset();
  }

  // Without an argument the updater reads the manifest from this test's server. The returned
  // function copies the settings and seams, but the seams point back to the fixture and must not
  // outlive it.
  ObtainUpdater obtain(std::string endpoint = "") {
    Settings s;
    s.endpoint = endpoint.empty() ? server_.url("/download/latest.json") : endpoint;
    s.public_key = release_key_->setting();
    s.current_version = "0.2.2";
    s.temp_dir = temp_.path().string();
    Seams seams;
    // Records the switches and reports success, so no process is started in these tests.
    seams.start_installer = [this](const std::string&, const std::vector<std::string>& args) -> Result<void> {
      std::lock_guard lock(mutex_);
      started_args_ = args;
      return {};
    };
    seams.request_exit = [this](int status) {
      std::lock_guard lock(mutex_);
      exits_.push_back(status);
    };
    return [s, seams] { return Updater::create(s, seams); };
  }

  void serve_manifest(const std::string& json, int status = 200, const char* reason = "OK") {
    Route r;
    r.status = status;
    r.reason = reason;
    r.body = json;
    // The address stays the same, so a later call replaces the manifest that the next check reads.
    server_.set("/download/latest.json", r);
  }

  // A manifest offering `version` with a signed installer served at /installer-<version>.run.
  std::string offering(const std::string& version, const std::string& extra = "") {
    const std::string body = "#!/bin/sh\n# installer " + version + "\n";
    Route r;
    r.body = body;
    server_.set("/installer-" + version + ".run", r);
    // The comment has to name the version as a word of its own, or the updater refuses the
    // installer.
    const std::string signature = testing::base64(release_key_->sign(body, "version:" + version));
    // `extra` is spliced in after the version and must begin with a comma. The Windows entry comes
    // first with values that could not be installed, so a successful install shows that the Linux
    // entry was chosen.
    return R"({"version":")" + version + "\"" + extra + R"(,"platforms":{"windows-x86_64":{"url":"https://x/y.exe","signature":"AA=="},"linux-x86_64":{"url":")" +
           server_.url("/installer-" + version + ".run") + R"(","signature":")" + signature + R"("}}})";
  }

  static inline std::unique_ptr<TempDir> keys_folder_;
  static inline std::unique_ptr<TestKey> release_key_;
  LoopbackServer server_;
  TempDir temp_;
  // The slot shared by check_update, which fills or clears it, and install_update, which empties
  // it.
  PendingUpdate pending_;
  std::mutex mutex_;
  std::vector<std::string> started_args_;
  std::vector<int> exits_;
};

// The same version, a lower patch, a prerelease of the current one, a lower minor number and a
// differing build part all count as not newer. The answer is the JSON text null, not an error, and
// no installer needs to be offered.
TEST_F(CheckTest, NothingNewerMeansNull) {
  for (const char* version : {"0.2.2", "0.2.1", "0.2.2-rc.1", "0.1.9", "0.2.2+rebuild"}) {
    serve_manifest(R"({"version":")" + std::string(version) + R"(","platforms":{}})");
    Result<std::string> result = check_update(obtain(), pending_);
    ASSERT_TRUE(result.ok()) << version << ": " << result.error();
    EXPECT_EQ(result.value(), "null") << version;
  }
  // None of the checks filled the slot, so there is nothing to install.
  Result<std::string> install = install_update(obtain(), pending_, {});
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error(), kNoUpdateText);
}

// Runs the whole way from manifest to start. The unknown "extra" member must not disturb the
// reading, and the quotes and line break in the notes must come back escaped.
TEST_F(CheckTest, AFoundUpdateIsDescribedAndInstalls) {
  serve_manifest(offering("0.3.0", R"(,"notes":"Faster \"search\"\n","pub_date":"2025-01-31T09:05:00Z","extra":[1,2])"));
  Result<std::string> result = check_update(obtain(), pending_);
  ASSERT_TRUE(result.ok()) << result.error();
  // The text is compared whole, so the order of the keys matters. The date is the display form: 09
  // loses its zero, a fraction of 0 is added, and Z becomes +00:00:00.
  EXPECT_EQ(result.value(),
            R"({"current":"0.2.2","date":"2025-01-31 9:05:00.0 +00:00:00","notes":"Faster \"search\"\n","version":"0.3.0"})");

  std::vector<std::string> events;
  Result<std::string> install = install_update(obtain(), pending_, [&](std::string_view name, const std::string& p) {
    EXPECT_EQ(name, "update");
    events.push_back(p);
  });
  ASSERT_TRUE(install.ok()) << install.error();
  ASSERT_FALSE(events.empty());
  // Only the last event is checked here, since the number of progress events before it depends on
  // how the data arrives.
  EXPECT_EQ(events.back(), R"({"installing":true})");
  EXPECT_EQ(started_args_, (std::vector<std::string>{"/S", "/R"}));
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(CheckTest, WithoutNotesAndDateBothAreNull) {
  for (const std::string& extra : {std::string(), std::string(R"(,"notes":null,"pub_date":null)")}) {
    serve_manifest(offering("1.0.0-beta.1", extra));
    Result<std::string> result = check_update(obtain(), pending_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), R"({"current":"0.2.2","date":null,"notes":null,"version":"1.0.0-beta.1"})");
  }
}

// A check that succeeds and finds nothing newer withdraws the update found before it, unlike a
// check that fails.
TEST_F(CheckTest, ACheckFindingNothingClearsTheSlot) {
  serve_manifest(offering("0.3.0"));
  ASSERT_TRUE(check_update(obtain(), pending_).ok());
  serve_manifest(R"({"version":"0.2.2"})");
  Result<std::string> result = check_update(obtain(), pending_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "null");
  Result<std::string> install = install_update(obtain(), pending_, {});
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error(), "There's no update to install.");
}

TEST_F(CheckTest, AFailedCheckKeepsTheSlot) {
  serve_manifest(offering("0.3.0"));
  ASSERT_TRUE(check_update(obtain(), pending_).ok());
  const std::string installer_manifest = offering("0.3.0");

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* reason;
    std::string expected;  // prefix of the error text
  };
  // Building the table also serves an installer for 0.3.1, which leaves that of 0.3.0 in place for
  // the install at the end. In the 503 case the server says "Busy" but the error must say "Service
  // Unavailable": the words come from the status code, not from the server.
  const Case cases[] = {
      {"404", "gone", 404, "Not Found", "Fetching the release manifest failed with status: 404 Not Found"},
      {"503", "", 503, "Busy", "Fetching the release manifest failed with status: 503 Service Unavailable"},
      {"not JSON", "<html>", 200, "OK", "The release manifest could not be read: "},
      {"no version", R"({"platforms":{}})", 200, "OK", "The release manifest could not be read: "},
      {"version not a string", R"({"version":3})", 200, "OK", "The release manifest could not be read: "},
      {"not semantic", R"({"version":"v0.3"})", 200, "OK",
       "The release manifest could not be read: `v0.3` is not a valid version"},
      {"bad date", offering("0.3.1", R"(,"pub_date":"yesterday")"), 200, "OK",
       "The release manifest could not be read: `yesterday` is not a valid date"},
      {"no entry for this platform", R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       200, "OK", "The release manifest could not be read: it offers no installer for linux-x86_64"},
      {"notes not a string", R"({"version":"0.4.0","notes":5})", 200, "OK",
       "The release manifest could not be read: "},
  };
  // The slot is never refilled in this loop, so one failing check that cleared it would make the
  // final install fail.
  for (const Case& c : cases) {
    serve_manifest(c.body, c.status, c.reason);
    Result<std::string> result = check_update(obtain(), pending_);
    ASSERT_FALSE(result.ok()) << c.name;
    // Only the start is compared, because for some cases the JSON engine's own words follow it.
    EXPECT_TRUE(result.error().starts_with(c.expected)) << c.name << ": " << result.error();
  }
  // No server at all.
  Result<std::string> offline = check_update(obtain("http://127.0.0.1:1/download/latest.json"), pending_);
  // With no HTTP answer the message has no status, and the transport's own words follow the colon.
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(offline.error().starts_with("Fetching the release manifest failed: ")) << offline.error();

  // The update found first is still there.
  Result<std::string> install = install_update(obtain(), pending_, {});
  // The last manifest served was unreadable, so this can only succeed from what the slot still
  // holds. A single exit code shows that one install took place.
  ASSERT_TRUE(install.ok()) << install.error();
  EXPECT_EQ(exits_, std::vector<int>{0});
}

// Takes the update straight from the slot to see which of the two it holds, without installing it.
TEST_F(CheckTest, ANewerCheckReplacesTheUpdate) {
  serve_manifest(offering("0.3.0"));
  ASSERT_TRUE(check_update(obtain(), pending_).ok());
  serve_manifest(offering("0.4.0"));
  ASSERT_TRUE(check_update(obtain(), pending_).ok());
  std::optional<FoundUpdate> taken = pending_.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->version, "0.4.0");
}

}  // namespace
}  // namespace tolvane::updater
