/*
 * Carries a signal out of its handler into the Qt event loop: the handler writes a byte to one end
 * of a socket pair, and a notifier on the other end does the actual quitting as ordinary code.
 */
#include "quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace tolvane::app {
namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM};

// The handler's end of a socket pair whose other end the event loop watches:
// writing a byte is all a signal handler may safely do here.
int quit_signal_write_fd = -1;

extern "C" void on_quit_signal(int) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  const char byte = 1;
  const ssize_t written = ::write(quit_signal_write_fd, &byte, 1);
  (void)written;
  errno = saved_errno;
}

void restore_default_actions() {
  for (const int sig : kQuitSignals) {
    struct sigaction current {};
    // A signal left ignored does not carry this handler, so it stays ignored.
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == on_quit_signal) {
      ::signal(sig, SIG_DFL);
    }
  }
}

}  // namespace

bool quit_on_signals() {
  static QSocketNotifier* notifier = nullptr;
  if (notifier == nullptr) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    int fds[2];
    // Non-blocking, so the handler cannot stall on a full buffer, and the read loop below ends
    // once the socket is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
    // Set before the handlers are installed below, so none runs with -1.
    quit_signal_write_fd = fds[1];
    notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [read_fd = fds[0]] {
      char bytes[16];
      while (::read(read_fd, bytes, sizeof bytes) > 0) {
      }
      restore_default_actions();
      QCoreApplication::quit();
    });
  }
  for (const int sig : kQuitSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls that can be restarted resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
  return true;
}

}  // namespace tolvane::app
