/*
 * Checks what a started program inherits and which program opens links. The first test filters an
 * environment array, and the second builds folders of small scripts and asks link_opener to search
 * them. Both pass the environment in as data, so the results do not depend on the one the test
 * runs in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tolvane/testing/temp_dir.hpp>

#include "started_programs.hpp"

namespace tolvane::app {
namespace {

TEST(StartedPrograms, AreHandedTheEnvironmentLessTheLaunchersTokens) {
  // Laid out like environ, with a null pointer as its end. Entries are dropped by their whole name
  // up to the equals sign, and the rest keep their order, including one with an empty value.
  const char* environment[] = {"PATH=/usr/bin",
                               "DESKTOP_STARTUP_ID=launcher_TIME42",
                               "GLIBC_TUNABLES=glibc.malloc.arena_max=8",
                               "XDG_ACTIVATION_TOKEN=token",
                               // names that only begin like a token's, and a token's text in a value
                               "DESKTOP_STARTUP_ID_OLD=1",
                               "XDG_ACTIVATION_TOKENS=x",
                               "NOTE=DESKTOP_STARTUP_ID=x",
                               "EMPTY=",
                               nullptr};
  EXPECT_EQ(environment_to_hand_on(environment),
            (std::vector<std::string>{"PATH=/usr/bin", "GLIBC_TUNABLES=glibc.malloc.arena_max=8",
                                      "DESKTOP_STARTUP_ID_OLD=1", "XDG_ACTIVATION_TOKENS=x",
                                      "NOTE=DESKTOP_STARTUP_ID=x", "EMPTY="}));
}

TEST(StartedPrograms, TheLinkOpenerIsXdgOpenElseTheBrowserTheEnvironmentNames) {
  const testing::TempDir dir("tolvane-link-opener");
  // Writes a small script, sets its mode explicitly and returns its full path, the form in which
  // link_opener is expected to answer. The folders a and b must exist before it is used.
  const auto program = [&](const std::string& name, mode_t mode) {
    const std::filesystem::path path = dir.write(name, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path.string();
  };
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  // Folder a comes first on the path in the first case, so the search must pass over this file and
  // go on to b.
  program("a/xdg-open", 0644);  // not a program
  const std::string xdg_open = program("b/xdg-open", 0755);
  const std::string firefox = program("a/firefox", 0755);
  const std::string other = program("a/other", 0755);
  // Folders normally carry execute bits, so a check of the mode alone would take this one for a
  // program.
  std::filesystem::create_directories(dir.path() / "a" / "folder");

  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::optional<std::string> opener;
  };
  // A name that is not found does not end the search: with DEFAULT_BROWSER=missing the opener is
  // still firefox from BROWSER. The order of the entries does not matter, as DEFAULT_BROWSER wins
  // even when listed last.
  const std::vector<Case> cases = {
      {"xdg-open on the path, past a file of its name that is no program",
       {"PATH=" + a + ":" + b, "BROWSER=firefox"}, xdg_open},
      {"without xdg-open: BROWSER", {"PATH=" + a, "BROWSER=firefox"}, firefox},
      {"DEFAULT_BROWSER before BROWSER", {"PATH=" + a, "BROWSER=firefox", "DEFAULT_BROWSER=other"}, other},
      {"a DEFAULT_BROWSER not found: BROWSER", {"PATH=" + a, "DEFAULT_BROWSER=missing", "BROWSER=firefox"}, firefox},
      {"a name with a slash is a path", {"PATH=/nonexistent", "BROWSER=" + firefox}, firefox},
      {"a folder of the name is no program", {"PATH=" + a, "BROWSER=folder"}, std::nullopt},
      {"none named", {"PATH=" + a}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_opener(c.environment), c.opener);
  }

  // An empty folder of the path would be the folder the program happened
  // to start in: it is not searched.
  const std::filesystem::path was = std::filesystem::current_path();
  // Folder b holds a runnable xdg-open, so reading the empty entries at either end of
  // ":/nonexistent:" as the current folder would find it and fail the check.
  std::filesystem::current_path(b);
  EXPECT_EQ(link_opener({"PATH=:/nonexistent:"}), std::nullopt);
  // The current folder belongs to the whole process, so it is put back for later tests. The check
  // above is an EXPECT, so this line is reached even when it fails.
  std::filesystem::current_path(was);
}

}  // namespace
}  // namespace tolvane::app
