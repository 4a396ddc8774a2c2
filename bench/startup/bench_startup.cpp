// Start-up benchmark: runs the real program and a bare web view (the floor)
// in pairs, alternating which of the two goes first, and measures each at the
// same point: its first screen is up (the program's page has asked
// get_session, the floor's page has loaded) and then its whole process tree
// has gone quiet (together under 5 ms of CPU time in half a second). For each
// run it records
//   - the time from exec to the start of that quiet stretch;
//   - the time from exec to the page's first contentful paint (the first
//     frame that shows text or a picture: the program's start-up screen, the
//     floor's line of text), read from the page over the DevTools protocol
//     once the run is measured (through bench/startup/devtools-probe.mjs
//     --paint; needs node): the page's paint entry and its reading of the
//     system clock put it on the clock read at exec. Both sides run with the
//     DevTools server on for it;
//   - the proportional set size (PSS) of the process tree at that point,
//     in total and by kind of process (browser, renderer, GPU, utility...).
// The PSS divides a page shared by n processes of the tree by n, whatever
// other programs on the machine map it too (so other engines running beside
// the benchmark do not move it); the kernel's own PSS is printed as well.
// It prints every pair, then the median of the pair ratios with their spread
// (lowest to highest pair ratio), and the median PSS by kind of process.
// bench/startup/README.md says what each figure stands for.
//
// With --devtools it also asks each run's page, over the DevTools protocol,
// for its JS heap, DOM counters and a heap snapshot's sizes by kind (compiled
// code among them), through bench/startup/devtools-probe.mjs (needs node).
//
// Needs an X display; without DISPLAY it starts its own Xvfb. Options:
// --pairs=N (default 7, or TOLVANE_BENCH_PAIRS; --runs=N is the same), --devtools;
// other arguments are ignored.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::seconds(60);
// The tree counts as quiet once it used less than kQuietCpu of CPU time in
// the last kQuietWindow; after kQuietTimeout past ready it is measured anyway.
constexpr auto kQuietWindow = std::chrono::milliseconds(500);
constexpr auto kQuietCpu = std::chrono::milliseconds(5);
constexpr auto kQuietTimeout = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(25);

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
                           int extra_fd_target = -1, int* extra_read_fd = nullptr, bool keep_stdout = false) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  int extra_pipe[2] = {-1, -1};
  if (extra_fd_target >= 0 && ::pipe2(extra_pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (keep_stdout) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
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

// Reads whatever `fd` has ready within `wait_ms` into `seen`; false at end of file.
bool read_some(int fd, int wait_ms, std::string& seen) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  seen.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads from `fd` until `marker` shows up or the deadline passes; false on
// timeout or end of file.
bool wait_for(int fd, const std::string& marker, Clock::time_point deadline, std::string& seen) {
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!read_some(fd, static_cast<int>(std::max<long long>(left, 1)), seen)) return false;
    if (seen.find(marker) != std::string::npos) return true;
  }
  return false;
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

// CPU time of every thread of the tree, by thread id, in nanoseconds.
std::map<pid_t, long long> thread_cpu(const std::vector<pid_t>& pids) {
  std::map<pid_t, long long> out;
  for (const pid_t pid : pids) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream schedstat(task.path() / "schedstat");
      long long ns = 0;
      if (schedstat >> ns) out[static_cast<pid_t>(std::stol(task.path().filename()))] = ns;
    }
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all, arg;
  while (std::getline(in, arg, '\0')) all += arg + ' ';
  return all;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The kind of a process of the tree: "browser" for the root (this engine runs
// its GPU thread and network service inside it); the engine's --type for a
// process the browser started; a process forked by a zygote keeps the
// zygote's command line, so it is named by its zygote: the sandboxed one
// forks renderers, the unsandboxed one GPU and utility processes.
std::string process_kind(pid_t pid, pid_t root) {
  if (pid == root) return "browser";
  const auto type_of = [](const std::string& cmd) {
    const auto at = cmd.find("--type=");
    if (at == std::string::npos) return std::string();
    return cmd.substr(at + 7, cmd.find(' ', at) - at - 7);
  };
  const std::string cmd = command_line(pid);
  const std::string type = type_of(cmd);
  if (type.empty()) return "other";
  const pid_t parent = parent_of(pid);
  if (type == "zygote" && parent != root) {
    return command_line(parent).find("--no-zygote-sandbox") != std::string::npos ? "gpu/utility" : "renderer";
  }
  if (type == "zygote") return cmd.find("--no-zygote-sandbox") != std::string::npos ? "zygote (unsandboxed)" : "zygote";
  if (type == "gpu-process") return "gpu";
  return type;
}

double pss_mib(pid_t pid) {
  // The first line names the range; then one "Key: value kB" per line.
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return static_cast<double>(std::atoll(line.c_str() + 4)) / 1024.0;
  }
  return 0.0;
}

// Resident pages of a process, by physical frame number (one entry per
// mapping of a page), read from its page map (needs root; empty otherwise).
std::vector<std::uint64_t> resident_frames(pid_t pid) {
  std::vector<std::uint64_t> frames;
  const std::string dir = "/proc/" + std::to_string(pid);
  const int map = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (map < 0) return frames;
  std::ifstream smaps(dir + "/smaps");
  std::string line;
  std::uint64_t lo = 0, hi = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<std::uint64_t> entries;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      lo = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
      hi = std::stoull(line.substr(line.find('-') + 1, line.find(' ') - line.find('-') - 1), nullptr, 16);
      continue;
    }
    // Only ranges with something resident are read: the engine reserves far
    // more address space than it touches.
    if (line.rfind("Rss:", 0) != 0 || std::atoll(line.c_str() + 4) == 0) continue;
    for (std::uint64_t at = lo; at < hi;) {
      const std::uint64_t count = std::min<std::uint64_t>((hi - at) / page, 65536);
      entries.resize(count);
      const auto want = static_cast<ssize_t>(count * sizeof(std::uint64_t));
      if (::pread(map, entries.data(), want, static_cast<off_t>(at / page * sizeof(std::uint64_t))) != want) break;
      for (const std::uint64_t e : entries) {
        if ((e >> 63) & 1) frames.push_back(e & ((1ULL << 55) - 1));
      }
      at += count * page;
    }
  }
  ::close(map);
  return frames;
}

// The PSS of each process of `pids` counting only the sharing among them: a
// page mapped by n processes of the tree counts 1/n to each, whoever else on
// the machine maps it (the kernel's PSS also divides by processes outside the
// tree, other programs using the same libraries, which makes it wander with
// what else runs). MiB by pid; empty when the page maps cannot be read.
std::map<pid_t, double> tree_pss_mib(const std::vector<pid_t>& pids) {
  std::map<pid_t, std::vector<std::uint64_t>> frames;
  std::unordered_map<std::uint64_t, int> mappers;
  for (const pid_t pid : pids) {
    auto f = resident_frames(pid);
    for (const auto pfn : f) ++mappers[pfn];
    frames[pid] = std::move(f);
  }
  std::map<pid_t, double> out;
  const double page_mib = static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  for (const auto& [pid, f] : frames) {
    double mib = 0;
    for (const auto pfn : f) mib += page_mib / mappers[pfn];
    out[pid] = mib;
  }
  // A process whose frames all read as zero (no root) gives nothing usable.
  bool any = false;
  for (const auto& [pid, mib] : out) any = any || mib > 0;
  if (!any) out.clear();
  return out;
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

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

struct Sample {
  double ready_ms = 0;  // exec to the start of the quiet stretch
  double paint_ms = std::nan("");  // exec to the first contentful paint (NaN: not read)
  double pss_mib = 0;         // the tree's PSS, sharing counted within the tree
  double system_pss_mib = 0;  // the kernel's PSS of the tree's processes
  bool quiet = true;  // false: measured after kQuietTimeout without going quiet
  std::map<std::string, double> pss_by_kind;
  std::string devtools;  // the probe's lines, with --devtools
};

std::map<std::string, double> probe_values(const std::string& text);

// Runs the DevTools probe against `port` (with `mode`, e.g. "--paint");
// answers its output.
std::string probe_devtools(int port, const std::string& display, const std::string& mode = "") {
  std::vector<std::string> argv{"node", TOLVANE_DEVTOOLS_PROBE, std::to_string(port)};
  if (!mode.empty()) argv.push_back(mode);
  const auto child = spawn(argv, base_environment({{"DISPLAY", display}}), -1, nullptr, true);
  if (!child) return "probe: node could not be started\n";
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && read_some(child->err_fd, 200, out)) {
  }
  int status = 0;
  if (::waitpid(child->pid, &status, WNOHANG) == 0) {
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, &status, 0);
  }
  ::close(child->err_fd);
  return out;
}

std::optional<Sample> run_once(const std::string& program, const std::vector<std::string>& args,
                               const std::string& marker, const std::string& display, bool devtools) {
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
  // the page's first paint is read over the DevTools protocol in every run
  const int port = free_port();
  overrides.emplace("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(port));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto env = base_environment(overrides);

  const auto start = Clock::now();
  const auto wall_start = std::chrono::system_clock::now();
  const auto child = spawn(argv, env);
  if (!child) return std::nullopt;
  std::string seen;
  std::optional<Sample> sample;
  if (wait_for(child->err_fd, marker, start + kReadyTimeout, seen)) {
    // Watch the tree's CPU time until it stays under kQuietCpu for a whole
    // kQuietWindow; the stretch's start is the measured point.
    std::map<pid_t, long long> last = thread_cpu(process_tree(child->pid));
    long long used = 0;  // CPU time since ready
    std::deque<std::pair<Clock::time_point, long long>> history{{Clock::now(), 0}};
    const auto give_up = Clock::now() + kQuietTimeout;
    Sample s;
    s.quiet = false;
    Clock::time_point quiet_from = Clock::now();
    while (Clock::now() < give_up) {
      read_some(child->err_fd, static_cast<int>(kPoll.count()), seen);  // keeps the pipe drained
      const auto now_cpu = thread_cpu(process_tree(child->pid));
      for (const auto& [tid, ns] : now_cpu) {
        const auto it = last.find(tid);
        used += it == last.end() ? ns : std::max(0LL, ns - it->second);
      }
      last = now_cpu;
      const auto now = Clock::now();
      history.emplace_back(now, used);
      while (history.size() > 1 && history[1].first <= now - kQuietWindow) history.pop_front();
      if (history.front().first <= now - kQuietWindow &&
          used - history.front().second < std::chrono::nanoseconds(kQuietCpu).count()) {
        s.quiet = true;
        quiet_from = history.front().first;
        break;
      }
      quiet_from = now;
    }
    s.ready_ms = std::chrono::duration<double, std::milli>(quiet_from - start).count();
    const auto tree = process_tree(child->pid);
    const auto local = tree_pss_mib(tree);
    for (const pid_t pid : tree) {
      const double system = pss_mib(pid);
      const auto it = local.find(pid);
      const double mib = local.empty() ? system : (it == local.end() ? 0.0 : it->second);
      s.system_pss_mib += system;
      s.pss_mib += mib;
      s.pss_by_kind[process_kind(pid, child->pid)] += mib;
    }
    const std::string paint = probe_devtools(port, display, "--paint");
    const auto values = probe_values(paint);
    if (const auto it = values.find("paint.first-contentful-paint.epoch.ms"); it != values.end()) {
      s.paint_ms = it->second - std::chrono::duration<double, std::milli>(wall_start.time_since_epoch()).count();
    } else {
      std::fprintf(stderr, "bench_startup: no first contentful paint read from %s's page: %s\n", program.c_str(),
                   paint.c_str());
    }
    if (devtools) s.devtools = probe_devtools(port, display);
    sample = std::move(s);
  } else {
    std::fprintf(stderr, "bench_startup: %s never reported ready; its output:\n%s\n", program.c_str(), seen.c_str());
  }
  stop_tree(child->pid);
  ::close(child->err_fd);
  fs::remove_all(data);
  return sample;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// "key value" lines of the probe's output; the rest is ignored.
std::map<std::string, double> probe_values(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    double value = 0;
    if (words >> key >> value) out[key] = value;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 7;
  if (const char* env = std::getenv("TOLVANE_BENCH_PAIRS"); env != nullptr && std::atoi(env) > 0) {
    pairs = std::atoi(env);
  }
  bool devtools = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--pairs=", 0) == 0) pairs = std::max(1, std::atoi(a.c_str() + 8));
    if (a.rfind("--runs=", 0) == 0) pairs = std::max(1, std::atoi(a.c_str() + 7));
    if (a == "--devtools") devtools = true;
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

  const std::string load_before = load_average();
  std::printf("start-up: %d pairs, each program measured once its first screen is up and its process tree\n"
              "has used under %lld ms of CPU in %lld ms (load average before: %s)\n",
              pairs, static_cast<long long>(kQuietCpu.count()), static_cast<long long>(kQuietWindow.count()),
              load_before.c_str());
  std::printf("pair  tolvane ms   floor ms  ratio   tolvane MiB  floor MiB  ratio   paint: tolvane ms   floor ms  ratio\n");
  std::fflush(stdout);

  std::vector<Sample> apps, floors;
  std::vector<double> time_ratios, pss_ratios, paint_ratios;
  bool failed = false;
  for (int i = 0; i < pairs && !failed; ++i) {
    const auto run_app = [&] {
      return run_once(TOLVANE_PROGRAM, {"--profile", "bench"}, "tolvane-test: get_session", display, devtools);
    };
    const auto run_floor = [&] {
      return run_once(TOLVANE_FLOOR_PROGRAM, {}, "tolvane-test: loaded", display, devtools);
    };
    // Alternate the order so that neither side always runs on the heels of the other.
    std::optional<Sample> a, f;
    if (i % 2 == 0) {
      a = run_app();
      f = run_floor();
    } else {
      f = run_floor();
      a = run_app();
    }
    if (!a || !f) {
      failed = true;
      break;
    }
    time_ratios.push_back(a->ready_ms / f->ready_ms);
    pss_ratios.push_back(a->pss_mib / f->pss_mib);
    const double paint_ratio = a->paint_ms / f->paint_ms;  // NaN where a paint was not read
    if (std::isfinite(paint_ratio)) paint_ratios.push_back(paint_ratio);
    std::printf("%4d %10.0f%s %9.0f%s %6.2f %12.1f %10.1f %6.2f %17.0f %10.0f %6.2f\n", i + 1, a->ready_ms,
                a->quiet ? " " : "*", f->ready_ms, f->quiet ? " " : "*", time_ratios.back(), a->pss_mib, f->pss_mib,
                pss_ratios.back(), a->paint_ms, f->paint_ms, paint_ratio);
    std::fflush(stdout);
    apps.push_back(std::move(*a));
    floors.push_back(std::move(*f));
  }
  if (xvfb) stop_tree(xvfb->pid);
  if (failed) return 1;

  const auto field = [](const std::vector<Sample>& v, auto get) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(get(s));
    return out;
  };
  const auto ms = [](const Sample& s) { return s.ready_ms; };
  // the runs whose first paint was read
  const auto painted = [](const std::vector<Sample>& v) {
    std::vector<double> out;
    for (const auto& s : v) if (std::isfinite(s.paint_ms)) out.push_back(s.paint_ms);
    return out;
  };
  const auto pss = [](const Sample& s) { return s.pss_mib; };
  const auto system_pss = [](const Sample& s) { return s.system_pss_mib; };
  std::printf("(* never went quiet within %lld s; measured then)\n", static_cast<long long>(kQuietTimeout.count()));
  std::printf("\nmedian of %d pairs                  tolvane      floor   ratio (median of pair ratios, spread)\n",
              pairs);
  std::printf("exec to first screen, quiet (ms)  %10.0f %10.0f   %5.2f  (%.2f-%.2f)\n", median(field(apps, ms)),
              median(field(floors, ms)), median(time_ratios),
              *std::min_element(time_ratios.begin(), time_ratios.end()),
              *std::max_element(time_ratios.begin(), time_ratios.end()));
  if (paint_ratios.empty()) {
    std::printf("exec to first paint (ms)          not read (see the messages above)\n");
  } else {
    std::printf("exec to first paint (ms)          %10.0f %10.0f   %5.2f  (%.2f-%.2f)\n", median(painted(apps)),
                median(painted(floors)), median(paint_ratios),
                *std::min_element(paint_ratios.begin(), paint_ratios.end()),
                *std::max_element(paint_ratios.begin(), paint_ratios.end()));
  }
  std::printf("process tree PSS then (MiB)       %10.1f %10.1f   %5.2f  (%.2f-%.2f)\n", median(field(apps, pss)),
              median(field(floors, pss)), median(pss_ratios), *std::min_element(pss_ratios.begin(), pss_ratios.end()),
              *std::max_element(pss_ratios.begin(), pss_ratios.end()));
  std::vector<double> system_ratios;
  for (std::size_t i = 0; i < apps.size(); ++i) system_ratios.push_back(apps[i].system_pss_mib / floors[i].system_pss_mib);
  std::printf("  the kernel's PSS (shared with     %10.1f %10.1f   %5.2f  (%.2f-%.2f)\n", median(field(apps, system_pss)),
              median(field(floors, system_pss)), median(system_ratios),
              *std::min_element(system_ratios.begin(), system_ratios.end()),
              *std::max_element(system_ratios.begin(), system_ratios.end()));
  std::printf("  every process on the machine)\n");

  // PSS by kind of process, median over the runs (a kind missing from a run counts 0).
  std::set<std::string> kinds;
  for (const auto& s : apps) for (const auto& [k, v] : s.pss_by_kind) kinds.insert(k);
  for (const auto& s : floors) for (const auto& [k, v] : s.pss_by_kind) kinds.insert(k);
  std::printf("\nPSS by process (MiB, median)      tolvane      floor    diff\n");
  for (const auto& k : kinds) {
    const auto of = [&k](const Sample& s) {
      const auto it = s.pss_by_kind.find(k);
      return it == s.pss_by_kind.end() ? 0.0 : it->second;
    };
    const double a = median(field(apps, of)), f = median(field(floors, of));
    std::printf("  %-30s %10.1f %10.1f %7.1f\n", k.c_str(), a, f, a - f);
  }

  if (devtools) {
    std::set<std::string> keys;
    std::vector<std::map<std::string, double>> av, fv;
    for (const auto& s : apps) av.push_back(probe_values(s.devtools));
    for (const auto& s : floors) fv.push_back(probe_values(s.devtools));
    for (const auto& m : av) for (const auto& [k, v] : m) keys.insert(k);
    std::printf("\nrenderer, from DevTools (median)          tolvane        floor\n");
    for (const auto& k : keys) {
      std::vector<double> a, f;
      for (const auto& m : av) if (auto it = m.find(k); it != m.end()) a.push_back(it->second);
      for (const auto& m : fv) if (auto it = m.find(k); it != m.end()) f.push_back(it->second);
      std::printf("  %-36s %12.1f %12.1f\n", k.c_str(), median(a), median(f));
    }
    if (!apps.empty() && av.front().empty()) std::printf("probe output: %s\n", apps.front().devtools.c_str());
  }
  std::printf("\nload average after: %s\n", load_average().c_str());
  return 0;
}
