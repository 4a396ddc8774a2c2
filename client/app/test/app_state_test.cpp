/*
 * Checks how the program sets up its state at start: the profile folder and its modes, the choice
 * of data folder, the error texts, the parsing of test timings and the window title. Tests that
 * write to disk work in a fresh folder which the fixture makes before each test and removes after
 * it, so they do not depend on each other. The paths under /home/u are only compared, as resolving
 * a folder is tested by its result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app_state.hpp"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvane-app-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and pattern is the
    // folder's name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  static unsigned mode_of(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0);
    // Drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700
    // also fails if one of those is set.
    return info.st_mode & 07777;
  }
  fs::path root_;
};

TEST_F(TempDir, SetupCreatesThePrivateProfileFolderAndItsParents) {
  const auto data_home = root_ / "data";
  // The home folder does not exist, so the test also shows that an absolute data folder is used
  // ahead of it.
  auto st = setup_app_state(data_home.c_str(), "/nonexistent-home", "app.test.id", "work");
  ASSERT_TRUE(st) << st.error();
  const auto folder = data_home / "app.test.id" / "profiles" / "work";
  EXPECT_EQ(st.value()->profile_folder, folder);
  EXPECT_EQ(st.value()->profile_name, "work");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  // The parent named after the id must be private too, not just the innermost folder.
  EXPECT_EQ(mode_of(data_home / "app.test.id"), 0700u);
  EXPECT_EQ(st.value()->core, nullptr);
  EXPECT_EQ(st.value()->transfers, nullptr);

  // A second start reuses the folder and its files.
  std::ofstream(folder / "settings.json") << "{}";
  auto again = setup_app_state(data_home.c_str(), nullptr, "app.test.id", "work");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::exists(folder / "settings.json"));
}

TEST_F(TempDir, DataFolderFallsBackToHome) {
  auto a = resolve_app_data_folder(nullptr, "/home/u", "id");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.value(), fs::path("/home/u/.local/share/id"));
  // A relative data folder is treated like an unset one; so is an empty one below.
  auto relative = resolve_app_data_folder("relative/dir", "/home/u", "id");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative.value(), fs::path("/home/u/.local/share/id"));
  auto empty = resolve_app_data_folder("", "/home/u", "id");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), fs::path("/home/u/.local/share/id"));
  EXPECT_FALSE(resolve_app_data_folder(nullptr, nullptr, "id"));
  // An empty home counts as none, so nothing is left to build a path from.
  EXPECT_FALSE(resolve_app_data_folder("", "", "id"));
}

TEST_F(TempDir, SetupFailsWithTheFolderAndTheReason) {
  // A file where a parent folder should be; running as root, a mode bit
  // would not stop the creation.
  std::ofstream(root_ / "blocker") << "x";
  auto st = setup_app_state((root_ / "blocker").c_str(), nullptr, "id", "work");
  ASSERT_FALSE(st);
  // The message names the blocking file itself, not the deeper profile folder that was wanted. The
  // reason is the system's text for ENOTDIR, compared in English.
  EXPECT_EQ(st.error(), "could not create the folder " + (root_ / "blocker").string() + ": Not a directory");

  auto no_home = setup_app_state(nullptr, nullptr, "id", "work");
  ASSERT_FALSE(no_home);
  EXPECT_NE(no_home.error().find("application data folder"), std::string::npos);
}

// The test hook's limits: only whole positive millisecond counts of the four
// known names count; anything else leaves the usual value.
TEST(TestTimings, KnownNamesWithPositiveWholeMilliseconds) {
  using std::chrono::milliseconds;
  const conn::Timings usual;
  const conn::Timings t = parse_timings("connect=1500,reply=800,ping=150,answer=4000");
  EXPECT_EQ(t.connect_limit, milliseconds(1500));
  EXPECT_EQ(t.reply_limit, milliseconds(800));
  EXPECT_EQ(t.ping_period, milliseconds(150));
  EXPECT_EQ(t.answer_limit, milliseconds(4000));
  // Each text breaks one rule, such as a missing value, zero, a sign, a space or a unit. The
  // ten-digit number is refused although it would fit in 32 bits.
  for (const char* text : {"", "reply", "reply=", "reply=0", "reply=-5", "reply=+5", "reply= 5", "reply=5ms",
                           "reply=1e3", "reply=1234567890", "other=5", ",,="}) {
    const conn::Timings kept = parse_timings(text);
    EXPECT_EQ(kept.reply_limit, usual.reply_limit) << text;
    EXPECT_EQ(kept.connect_limit, usual.connect_limit) << text;
  }
  // A bad item is skipped without ending the parse, and a later malformed "reply" does not undo
  // the 7 already read.
  EXPECT_EQ(parse_timings("bad,reply=7,reply=x").reply_limit, milliseconds(7));
}

TEST(WindowTitle, OnlyForOtherProfiles) {
  EXPECT_FALSE(title_for_profile("Calvaren", "default"));
  EXPECT_EQ(title_for_profile("Calvaren", "work"), "Calvaren (work)");
  // The comparison is case-sensitive: only the exact name "default" goes without a title of its
  // own.
  EXPECT_EQ(title_for_profile("Calvaren", "Default"), "Calvaren (Default)");
}

}  // namespace
}  // namespace tolvane::app
