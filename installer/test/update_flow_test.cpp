// The whole update path on this machine: check_update reads a manifest from
// a loopback server, install_update downloads the signed installer, verifies
// it and really starts it; the installer installs into a temporary HOME and
// starts the (stand-in) program, and the exit was requested with status 0.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "loopback_server.hpp"
#include "signing.hpp"
#include "tolvane/updater/updater.hpp"

#ifndef TOLVANE_TEST_INSTALLER
#error "TOLVANE_TEST_INSTALLER names the installer of version 0.3.0"
#endif

namespace tolvane::updater {
namespace {

namespace fs = std::filesystem;

bool wait_for(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fs::exists(path);
}

TEST(UpdateFlow, FoundUpdateInstallsAndStartsTheNewVersion) {
  testing::TempDir scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path temp = scratch.path() / "tmp";
  fs::create_directories(home);
  fs::create_directories(temp);
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  ASSERT_EQ(::unsetenv("XDG_DATA_HOME"), 0);

  testing::TestKey key(scratch.path(), "release");
  const std::string installer = testing::read_text(TOLVANE_TEST_INSTALLER);
  ASSERT_FALSE(installer.empty());
  const std::string signature = testing::base64(key.sign(installer, "timestamp:1 version:0.3.0"));

  testing::LoopbackServer server;
  testing::Route installer_route;
  installer_route.body = installer;
  server.set("/tolvane-0.3.0.run", installer_route);
  testing::Route manifest;
  manifest.body = R"({"version":"0.3.0","notes":null,"pub_date":"2025-01-31T09:05:00Z","platforms":{"linux-x86_64":{"url":")" +
                  server.url("/tolvane-0.3.0.run") + R"(","signature":")" + signature + R"("}}})";
  server.set("/download/latest.json", manifest);

  Settings settings;
  settings.endpoint = server.url("/download/latest.json");
  settings.public_key = key.setting();
  settings.current_version = "0.2.2";
  settings.temp_dir = temp.string();
  std::vector<int> exits;
  Seams seams;  // the real start
  seams.request_exit = [&](int status) { exits.push_back(status); };
  ObtainUpdater obtain = [&] { return Updater::create(settings, seams); };
  PendingUpdate pending;

  Result<std::string> info = check_update(obtain, pending);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info.value(), R"({"current":"0.2.2","date":"2025-01-31 9:05:00.0 +00:00:00","notes":null,"version":"0.3.0"})");

  std::vector<std::string> events;
  Result<std::string> installed =
      install_update(obtain, pending, [&](std::string_view, const std::string& payload) { events.push_back(payload); });
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"({"installing":true})");

  // The installer ran with /S /R: the new version is installed and started.
  ASSERT_TRUE(wait_for(home / "started")) << "the installed program was not started";
  const fs::path app = home / ".local/share/app.calvaren.tolvane/app";
  EXPECT_EQ(testing::read_text(app / "version"), "0.3.0\n");
  EXPECT_TRUE(fs::exists(home / ".local/bin/tolvane"));
  // It removed itself and the updater's private folder.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::is_empty(temp) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace tolvane::updater
