// One setup window per user session: a lock held for the life of the
// process, and a local socket through which a second start asks the first
// window to come forward.
#pragma once

#include <QLocalServer>
#include <QString>
#include <functional>
#include <memory>

namespace calvaren_setup {

// Folder for the lock and the socket: $XDG_RUNTIME_DIR when it is set to an
// absolute path, else the system's temporary folder (the names then carry
// the user id).
QString setup_instance_folder();

class SetupInstanceLock {
 public:
  SetupInstanceLock() = default;
  ~SetupInstanceLock();
  SetupInstanceLock(const SetupInstanceLock&) = delete;
  SetupInstanceLock& operator=(const SetupInstanceLock&) = delete;

  // Takes the session's lock. False when another setup holds it. A lock
  // file that cannot be opened or is not this user's counts as free (the
  // setup then runs as the only instance).
  bool acquire();

  // Answers later starts: each connection calls `raise`.
  void listen(std::function<void()> raise);

  // From a second start: asks the first instance's window to come forward.
  static void signal_running_instance();

 private:
  int fd_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace calvaren_setup
