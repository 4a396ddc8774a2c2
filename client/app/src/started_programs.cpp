/*
 * Copies the process environment once, without the launch tokens, and starts the link opener with
 * that copy. open_link makes sure the copy exists, searches its entries for an opener, spawns the
 * opener with the same copy as a pointer block, and leaves a detached thread to wait for the
 * child. The copy is written inside one call_once and only read afterwards, so threads share it
 * without a lock. Whichever call comes first fixes what later starts receive, so it has to come
 * before the environment is changed.
 */
#include "started_programs.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include <tolvane/updater/updater.hpp>

extern char** environ;

namespace tolvane::app {

namespace {

inline constexpr std::string_view kNoLinkOpenerText = "No program could open this link";

// An entry without '=' counts as all name: find gives npos, which substr takes as "to the end".
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool is_launch_token(std::string_view entry) {
  return std::find(kLaunchTokenVariables.begin(), kLaunchTokenVariables.end(), entry_name(entry)) !=
         kLaunchTokenVariables.end();
}

struct KeptEnvironment {
  std::vector<std::string> entries;
  // The pointers hold only while entries is left alone: adding, removing or reassigning a string
  // afterwards could leave them dangling.
  std::vector<char*> block;  // pointers into entries, then a null
};

KeptEnvironment& kept() {
  static KeptEnvironment environment;
  return environment;
}

std::once_flag kept_once;

std::optional<std::string_view> value_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    // The size test keeps the index in range, and the '=' test stops "PATH" from matching
    // "PATHS=x". "PATH=" gives an empty value, not nullopt, so a caller's value_or default does
    // not apply to it.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  // The regular-file test is needed because X_OK on a folder means only that it may be searched.
  // stat follows symbolic links, so a link to a program counts.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `program` found on `path_list` (colon-separated folders; an empty one,
// which would be the folder the program happened to start in, is skipped).
std::optional<std::string> find_on_path(std::string_view program, std::string_view path_list) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    return is_executable_file(path) ? std::optional(path) : std::nullopt;
  }
  while (true) {
    const std::size_t colon = path_list.find(':');
    // Without a colon, substr takes the rest, so the last folder is still tried before the loop
    // ends. "/a::/b" gives "/a", then an empty folder that is skipped, then "/b".
    const std::string_view folder = path_list.substr(0, colon);
    if (!folder.empty()) {
      std::string path = std::string(folder) + "/" + std::string(program);
      if (is_executable_file(path)) return path;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> environment_to_hand_on(const char* const* environment) {
  std::vector<std::string> entries;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    if (!is_launch_token(*entry)) entries.emplace_back(*entry);
  }
  return entries;
}

void keep_environment_for_started_programs() {
  std::call_once(kept_once, [] {
    KeptEnvironment& environment = kept();
    environment.entries = environment_to_hand_on(environ);
    // Taken only once entries has its final size, since growing the vector would move the strings.
    for (std::string& entry : environment.entries) environment.block.push_back(entry.data());
    environment.block.push_back(nullptr);
  });
}

char* const* environment_for_started_programs() {
  keep_environment_for_started_programs();
  return kept().block.data();
}

std::optional<std::string> link_opener(const std::vector<std::string>& environment) {
  // (the shell's own search path where the environment gives none)
  const std::string_view path_list = value_of(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  if (auto found = find_on_path("xdg-open", path_list)) return found;
  for (const std::string_view variable : {"DEFAULT_BROWSER", "BROWSER"}) {
    // A variable that is set but leads to no executable does not end the search; the next one is
    // tried.
    if (const auto named = value_of(environment, variable)) {
      if (auto found = find_on_path(*named, path_list)) return found;
    }
  }
  return std::nullopt;
}

Result<bool> open_link(const std::string& url) {
  // Needed before the next line, which reads kept().entries directly and would find it empty if
  // nothing had made the copy yet.
  keep_environment_for_started_programs();
  const std::optional<std::string> opener = link_opener(kept().entries);
  if (!opener) return Error{std::string(kNoLinkOpenerText)};
  auto started = updater::spawn_in_own_session(*opener, {url}, environment_for_started_programs(),
                                               kNoLinkOpenerText);
  if (!started) return Error{started.error()};
  // The opener may run as long as the browser it starts (xdg-open without
  // a desktop of its own runs the browser and waits for it).
  std::thread([pid = started.value()] {
    // Waiting collects the child's exit status, so it does not stay behind as a zombie. Only an
    // interrupted wait is repeated; other errors end the thread. The caller has its answer by
    // then: true means the opener was started, not that the link was opened.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tolvane::app
