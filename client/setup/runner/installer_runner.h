// Runs the installer that the setup program carries: writes it into a
// private folder of its own, starts it with "/S" and "/R", waits for it,
// removes it and reports the outcome. Blocking; the window runs it on a
// worker thread of its own for every run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace calvaren_setup {

struct InstallerRunOptions {
  // The installer's bytes, written out unchanged.
  std::span<const unsigned char> payload;
  // Folder in which the private folder is made; empty means $TMPDIR, or
  // "/tmp" when that is unset or empty.
  std::string temp_root;

  // Seams for tests; each defaults to the system call it replaces.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write_some;
  std::function<int(const char* path)> remove_file;
  std::function<void(std::chrono::milliseconds)> pause;
};

struct InstallerReports {
  // The installer file is written and closed; its process is about to start.
  std::function<void()> started;
  // The run is over: 0 for success, the installer's exit code (128 + the
  // signal number when a signal ended it), kSetupCodeWriteFailed or
  // kSetupCodeStartFailed. Exactly one per run, always last.
  std::function<void(std::uint32_t code)> done;
};

// The installer file's name inside the private folder.
std::string installer_file_name(pid_t pid);

inline constexpr int kInstallerRemoveTries = 10;
inline constexpr std::chrono::milliseconds kInstallerRemovePause{200};

void run_installer(const InstallerRunOptions& options, const InstallerReports& reports);

}  // namespace calvaren_setup
