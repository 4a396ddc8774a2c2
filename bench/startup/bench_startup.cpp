// Start-up benchmark: runs the real program and a bare web view (the floor)
// alternately, several times each, and prints the medians and their ratios:
//   - time from exec to the page's first get_session call (for the floor:
//     to its empty page having loaded);
//   - proportional set size of the whole process tree 2 s after that.
// Needs an X display; without DISPLAY it starts its own Xvfb. Options:
// --runs=N (default 5); other arguments are ignored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kReadyTimeout = std::chrono::seconds(60);

struct Child {
  pid_t pid = -1;
  int err_fd = -1;  // the child's standard error
};

std::vector<std::string> base_environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           int extra_fd_target = -1, int* extra_read_fd = nullptr) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  int extra_pipe[2] = {-1, -1};
  if (extra_fd_target >= 0 && ::pipe2(extra_pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (extra_fd_target >= 0) posix_spawn_file_actions_adddup2(&actions, extra_pipe[1], extra_fd_target);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (extra_fd_target >= 0) ::close(extra_pipe[1]);
  if (rc != 0) {
    std::fprintf(stderr, "bench_startup: cannot start %s: %s\n", args[0], std::strerror(rc));
    ::close(err_pipe[0]);
    return std::nullopt;
  }
  if (extra_read_fd != nullptr) *extra_read_fd = extra_pipe[0];
  return Child{pid, err_pipe[0]};
}

// Reads from `fd` until `marker` shows up or the deadline passes; false on
// timeout or end of file.
bool wait_for(int fd, const std::string& marker, Clock::time_point deadline, std::string& seen) {
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Keeps the pipe drained (so the child never blocks on a full pipe) until `until`.
void drain_until(int fd, Clock::time_point until) {
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) > 0 && ::read(fd, buf, sizeof buf) <= 0) {
      std::this_thread::sleep_until(until);
      return;
    }
  }
}

std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [lo, hi] = children.equal_range(tree[i]);
    for (auto it = lo; it != hi; ++it) tree.push_back(it->second);
  }
  return tree;
}

double pss_mib(const std::vector<pid_t>& pids) {
  long long kib = 0;
  for (const pid_t pid : pids) {
    // The first line names the range; then one "Key: value kB" per line.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) {
        kib += std::atoll(line.c_str() + 4);
        break;
      }
    }
  }
  return static_cast<double>(kib) / 1024.0;
}

void stop_tree(pid_t root) {
  const auto tree = process_tree(root);
  ::kill(root, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(root, &status, WNOHANG) == root) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const pid_t pid : tree) ::kill(pid, SIGKILL);
  ::waitpid(root, &status, WNOHANG);
}

struct Sample {
  double ready_ms;
  double pss_mib;
};

std::optional<Sample> run_once(const std::string& program, const std::vector<std::string>& args,
                               const std::string& marker, const std::string& display) {
  std::string pattern = (fs::temp_directory_path() / "tolvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const fs::path data = pattern;
  std::map<std::string, std::string> overrides = {
      {"DISPLAY", display},
      {"XDG_DATA_HOME", data.string()},
      {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
      {"TOLVANE_TEST_HOOKS", "1"},
  };
  if (::geteuid() == 0) overrides.emplace("QTWEBENGINE_DISABLE_SANDBOX", std::string(1, '1'));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto env = base_environment(overrides);

  const auto start = Clock::now();
  const auto child = spawn(argv, env);
  if (!child) return std::nullopt;
  std::string seen;
  const bool ready = wait_for(child->err_fd, marker, start + kReadyTimeout, seen);
  const auto ready_at = Clock::now();
  std::optional<Sample> sample;
  if (ready) {
    drain_until(child->err_fd, ready_at + kSettle);
    sample = Sample{std::chrono::duration<double, std::milli>(ready_at - start).count(),
                    pss_mib(process_tree(child->pid))};
  } else {
    std::fprintf(stderr, "bench_startup: %s never reported ready; its output:\n%s\n", program.c_str(), seen.c_str());
  }
  stop_tree(child->pid);
  ::close(child->err_fd);
  fs::remove_all(data);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string display;
  std::optional<Child> xvfb;
  if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') {
    display = d;
  } else {
    int display_fd = -1;
    xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                 base_environment({}), 3, &display_fd);
    std::string number;
    if (!xvfb || !wait_for(display_fd, "\n", Clock::now() + std::chrono::seconds(15), number)) {
      std::fprintf(stderr, "bench_startup: no DISPLAY and Xvfb did not start\n");
      return 1;
    }
    ::close(display_fd);
    display = std::string(1, ':');
    display += number.substr(0, number.find('\n'));
  }

  std::vector<double> app_ms, app_pss, floor_ms, floor_pss;
  bool failed = false;
  for (int i = 0; i < runs && !failed; ++i) {
    const auto a = run_once(TOLVANE_PROGRAM, {"--profile", "bench"}, "tolvane-test: get_session", display);
    const auto f = run_once(TOLVANE_FLOOR_PROGRAM, {}, "tolvane-test: loaded", display);
    if (!a || !f) {
      failed = true;
      break;
    }
    app_ms.push_back(a->ready_ms);
    app_pss.push_back(a->pss_mib);
    floor_ms.push_back(f->ready_ms);
    floor_pss.push_back(f->pss_mib);
  }
  if (xvfb) stop_tree(xvfb->pid);
  if (failed) return 1;

  const double ms = median(app_ms), fms = median(floor_ms);
  const double pss = median(app_pss), fpss = median(floor_pss);
  std::printf("start-up, median of %d runs            tolvane      floor   ratio\n", runs);
  std::printf("exec to first get_session (ms)      %10.1f %10.1f   %5.2f\n", ms, fms, ms / fms);
  std::printf("process tree PSS 2 s later (MiB)    %10.1f %10.1f   %5.2f\n", pss, fpss, pss / fpss);
  return 0;
}
