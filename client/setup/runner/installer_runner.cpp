#include "installer_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "status_texts.h"

extern char** environ;

namespace calvaren_setup {
namespace {

std::string temp_root_of(const InstallerRunOptions& options) {
  if (!options.temp_root.empty()) return options.temp_root;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') return tmpdir;
  return "/tmp";
}

// Writes every byte; a partial write continues with the rest, an interrupted
// one is repeated, and a write that accepts nothing is a failure.
bool write_all(const InstallerRunOptions& options, int fd, std::span<const unsigned char> bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    const ssize_t n = options.write_some ? options.write_some(fd, bytes.data() + offset, left)
                                         : ::write(fd, bytes.data() + offset, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

int remove_path(const InstallerRunOptions& options, const std::string& path) {
  return options.remove_file ? options.remove_file(path.c_str()) : ::unlink(path.c_str());
}

void pause_for(const InstallerRunOptions& options, std::chrono::milliseconds duration) {
  if (options.pause) {
    options.pause(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// Starts the installer and waits for it; returns its exit code, 128 + the
// signal that ended it, or kSetupCodeStartFailed.
std::uint32_t start_and_wait(const std::string& path) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return kSetupCodeStartFailed;
  // The installer starts with every signal unblocked and at its default
  // action, whatever this thread had.
  sigset_t empty_set, default_set;
  sigemptyset(&empty_set);
  sigfillset(&default_set);
  sigdelset(&default_set, SIGKILL);
  sigdelset(&default_set, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &empty_set);
  posix_spawnattr_setsigdefault(&attributes, &default_set);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = path, silent = "/S", restart = "/R";
  char* argv[] = {arg0.data(), silent.data(), restart.data(), nullptr};
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) return kSetupCodeStartFailed;

  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return kSetupCodeStartFailed;
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return kSetupCodeStartFailed;
}

}  // namespace

std::string installer_file_name(pid_t pid) { return "Calvaren-install-" + std::to_string(pid); }

void run_installer(const InstallerRunOptions& options, const InstallerReports& reports) {
  const auto report_done = [&](std::uint32_t code) {
    if (reports.done) reports.done(code);
  };

  // A private folder (mode 0700) that only this run uses, so nobody else can
  // place or swap the file that is about to be started.
  std::string folder = temp_root_of(options) + "/Calvaren-setup-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    report_done(kSetupCodeWriteFailed);
    return;
  }
  const std::string path = folder + "/" + installer_file_name(::getpid());

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  bool written = fd >= 0 && write_all(options, fd, options.payload);
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    // Nothing of a failed write is kept: the next run uses a folder of its own.
    if (fd >= 0) ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    report_done(kSetupCodeWriteFailed);
    return;
  }

  if (reports.started) reports.started();
  const std::uint32_t code = start_and_wait(path);

  for (int attempt = 0; attempt < kInstallerRemoveTries; ++attempt) {
    if (remove_path(options, path) == 0) break;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) break;  // gone already
    pause_for(options, kInstallerRemovePause);
  }
  ::rmdir(folder.c_str());  // fails, harmlessly, when the file stayed
  report_done(code);
}

}  // namespace calvaren_setup
