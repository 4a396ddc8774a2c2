#include "profile_claim.hpp"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRaiseWord = "raise";
constexpr std::string_view kXdgTokenField = "xdg-activation-token=";
constexpr std::string_view kStartupIdField = "desktop-startup-id=";
constexpr std::string_view kRaiseAnswer = "raised\n";
// A request longer than this is not one of ours (the word and two tokens).
constexpr std::size_t kRequestMaxBytes = 64 + 2 * kActivationTokenMaxBytes;
// Between two looks at a lock that is held by a program not yet answering.
constexpr std::chrono::milliseconds kClaimRetryPause{50};
// Connections taken per turn of the event loop: a flood of them is taken a
// slice at a time, between the window's own events.
constexpr int kAcceptsPerTurn = 32;
// How long the listener rests when the program has no descriptor (or no
// memory) to take a connection with; the connection waits in the socket's
// queue meanwhile.
constexpr std::chrono::milliseconds kAcceptRest{250};
constexpr int kListenBacklog = 16;

std::string error_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A token is passed on as a plain word of printable ASCII.
bool plain_token(std::string_view token) {
  if (token.empty() || token.size() > kActivationTokenMaxBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string token_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !plain_token(value)) return {};
  return value;
}

// The socket's address. A folder deep enough that the path does not fit a
// local socket's address is reached through this process's own handle on it.
bool socket_address(const std::filesystem::path& folder, int folder_fd, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  std::string path = (folder / kProgramSocketFileName).string();
  if (path.size() >= sizeof(address.sun_path)) {
    path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + kProgramSocketFileName;
  }
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events`, or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// What asking the program at the socket came to.
enum class Asked {
  raised,      // it said it brought its window forward
  nobody,      // nothing listens there (no socket file, or nothing behind it)
  unanswered,  // a program listens, but this connection was not answered in
               // time (its queue stayed full, or it closed the connection)
};

// Asks the program listening at `address` to bring its window forward,
// waiting for it until `deadline`. The connection waits for room in a full
// queue (the system wakes it as soon as the program takes a connection)
// rather than knocking again later, and the request goes out at once, so
// that the program finds it whole as it takes the connection.
Asked ask_to_raise(const sockaddr_un& address, const std::string& request, Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Asked::nobody;
  const FdCloser closer{fd};
  const int wait_ms = std::max(remaining_ms(deadline), 1);
  const timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EINTR && Clock::now() < deadline) continue;
    // (a local socket connects at once, or waits for room in the queue of a
    // program that listens; ENOENT and ECONNREFUSED say nobody listens)
    return errno == EAGAIN || errno == EINTR ? Asked::unanswered : Asked::nobody;
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return Asked::unanswered;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return Asked::unanswered;
    } else {
      return Asked::unanswered;
    }
  }
  std::string answer;
  char buffer[64];
  while (answer.find('\n') == std::string::npos && answer.size() < kRaiseAnswer.size()) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN, deadline)) return Asked::unanswered;
    } else {
      return Asked::unanswered;
    }
  }
  return answer == kRaiseAnswer ? Asked::raised : Asked::unanswered;
}

// Whether a program listens on the socket at `address` (its queue full counts).
bool someone_listens(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const FdCloser closer{fd};
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

}  // namespace

ActivationTokens activation_tokens_from_environment() {
  return {token_from_environment("XDG_ACTIVATION_TOKEN"), token_from_environment("DESKTOP_STARTUP_ID")};
}

std::string raise_request(const ActivationTokens& tokens) {
  std::string line(kRaiseWord);
  if (plain_token(tokens.xdg_activation_token)) {
    line.append(" ").append(kXdgTokenField).append(tokens.xdg_activation_token);
  }
  if (plain_token(tokens.desktop_startup_id)) {
    line.append(" ").append(kStartupIdField).append(tokens.desktop_startup_id);
  }
  return line + "\n";
}

bool read_raise_request(std::string_view line, ActivationTokens& tokens) {
  tokens = {};
  if (line.empty() || line.back() != '\n') return false;
  line.remove_suffix(1);
  if (line.substr(0, kRaiseWord.size()) != kRaiseWord) return false;
  line.remove_prefix(kRaiseWord.size());
  while (!line.empty()) {
    if (line.front() != ' ') return false;
    line.remove_prefix(1);
    const std::string_view field = line.substr(0, line.find(' '));
    line.remove_prefix(field.size());
    std::string* into = nullptr;
    std::string_view value;
    if (field.substr(0, kXdgTokenField.size()) == kXdgTokenField) {
      into = &tokens.xdg_activation_token;
      value = field.substr(kXdgTokenField.size());
    } else if (field.substr(0, kStartupIdField.size()) == kStartupIdField) {
      into = &tokens.desktop_startup_id;
      value = field.substr(kStartupIdField.size());
    }
    if (into == nullptr || !into->empty() || !plain_token(value)) return false;
    into->assign(value);
  }
  return true;
}

// The program's end of the socket: a listening socket watched by the event
// loop, and the connections it holds, each until its request came or its
// time ran out.
class ProfileClaimListener {
 public:
  ProfileClaimListener(int listen_fd, int folder_fd, ino_t socket_inode, std::chrono::milliseconds request_deadline,
                       std::function<void(const ActivationTokens&)>& raise)
      : listen_fd_(listen_fd),
        folder_fd_(folder_fd),
        socket_inode_(socket_inode),
        request_deadline_(request_deadline),
        raise_(raise),
        acceptable_(listen_fd, QSocketNotifier::Read) {
    QObject::connect(&acceptable_, &QSocketNotifier::activated, &acceptable_, [this] { take_connections(); });
    rest_.setSingleShot(true);
    QObject::connect(&rest_, &QTimer::timeout, &rest_, [this] { acceptable_.setEnabled(true); });
    raise_later_.setSingleShot(true);
    // (a coarse timer may fire a little early: the interval is a bound)
    raise_later_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&raise_later_, &QTimer::timeout, &raise_later_, [this] { raise_now(due_tokens_); });
  }

  ~ProfileClaimListener() {
    acceptable_.setEnabled(false);
    for (Connection* c : connections_) c->end();
    connections_.clear();
    ::close(listen_fd_);
    // The socket file goes with the listener: a start from now on finds the
    // lock alone and waits for it. One that another program put in its
    // place (where the folder locks nothing) stays.
    struct stat st {};
    if (::fstatat(folder_fd_, kProgramSocketFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == socket_inode_) {
      ::unlinkat(folder_fd_, kProgramSocketFileName, 0);
    }
  }

  int held() const { return static_cast<int>(connections_.size()); }

 private:
  // One connection: read until its request line, answered and closed then,
  // or closed when it sends anything else, too much, or nothing in time.
  class Connection : public QObject {
   public:
    Connection(ProfileClaimListener& owner, int fd)
        : owner_(owner), fd_(fd), readable_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
      QObject::connect(readable_, &QSocketNotifier::activated, this, [this] { read(); });
      deadline_->setSingleShot(true);
      QObject::connect(deadline_, &QTimer::timeout, this, [this] { close(); });
      deadline_->start(owner_.request_deadline_);
    }

    // Lets the descriptor go now; the object itself goes once the event
    // loop is out of its handlers.
    void end() {
      if (fd_ < 0) return;
      readable_->setEnabled(false);
      deadline_->stop();
      ::close(fd_);
      fd_ = -1;
      deleteLater();
    }

    // Reads what has come; answers a whole request, or closes the
    // connection when what came is not one.
    void read() {
      char buffer[512];
      for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return close();
        received_.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = received_.find('\n');
        if (end != std::string::npos) {
          ActivationTokens tokens;
          if (end + 1 == received_.size() && read_raise_request(received_, tokens)) {
            owner_.raise_requested(tokens);
            (void)::send(fd_, kRaiseAnswer.data(), kRaiseAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          return close();
        }
        if (received_.size() > kRequestMaxBytes) return close();
      }
    }

   private:
    void close() { owner_.forget(this); }

    ProfileClaimListener& owner_;
    int fd_;
    QSocketNotifier* readable_;
    QTimer* deadline_ = new QTimer(this);
    std::string received_;
  };

  void take_connections() {
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        // No descriptor or memory to take it with (the program is at its
        // limits for another reason): the socket keeps listening, and the
        // connection waits in its queue until the listener has rested.
        if (!told_of_accept_failure_) {
          std::fprintf(stderr, "tolvane: a start of this profile waits: %s\n", std::strerror(err));
          told_of_accept_failure_ = true;
        }
        acceptable_.setEnabled(false);
        rest_.start(kAcceptRest);
        return;
      }
      told_of_accept_failure_ = false;
      // A start sends its request as it connects: it is answered here, and
      // takes none of the places held. One that has not sent a whole
      // request yet is held, in the place of the oldest held when they are
      // all taken, so that however fast others come, each is read once.
      auto* connection = new Connection(*this, fd);
      connections_.push_back(connection);
      connection->read();
      if (held() > kClaimConnectionsHeld) forget(connections_.front());
    }
  }

  void forget(Connection* connection) {
    const auto it = std::find(connections_.begin(), connections_.end(), connection);
    if (it != connections_.end()) connections_.erase(it);
    connection->end();
  }

  // The window comes forward at once, unless it did within the last
  // interval: then once when the interval is over, with the last tokens.
  void raise_requested(const ActivationTokens& tokens) {
    due_tokens_ = tokens;
    if (raise_later_.isActive()) return;
    const auto since = Clock::now() - last_raise_;
    if (raised_once_ && since < kClaimRaiseInterval) {
      raise_later_.start(std::chrono::duration_cast<std::chrono::milliseconds>(kClaimRaiseInterval - since) +
                         std::chrono::milliseconds(1));
      return;
    }
    raise_now(tokens);
  }

  void raise_now(const ActivationTokens& tokens) {
    raised_once_ = true;
    last_raise_ = Clock::now();
    if (raise_) raise_(tokens);
  }

  int listen_fd_;
  int folder_fd_;
  ino_t socket_inode_;
  std::chrono::milliseconds request_deadline_;
  std::function<void(const ActivationTokens&)>& raise_;
  QSocketNotifier acceptable_;
  QTimer rest_;
  QTimer raise_later_;
  ActivationTokens due_tokens_;
  bool raised_once_ = false;
  Clock::time_point last_raise_{};
  bool told_of_accept_failure_ = false;
  std::vector<Connection*> connections_;  // oldest first
};

ProfileClaim::Attempt ProfileClaim::claim(const std::filesystem::path& folder, const ActivationTokens& tokens,
                                          const Options& options) {
  const auto lock = options.lock != nullptr ? options.lock : &::flock;
  Attempt out;
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    out.error = error_text("could not open the profile folder " + folder.string(), errno);
    return out;
  }
  const int lock_fd = ::openat(folder_fd, kProgramLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    out.error = error_text("could not open " + (folder / kProgramLockFileName).string(), errno);
    ::close(folder_fd);
    return out;
  }
  // One left by an earlier run may carry a wider mode.
  (void)::fchmod(lock_fd, 0600);
  const std::string request = raise_request(tokens);
  sockaddr_un address{};
  const bool reachable = socket_address(folder, folder_fd, address);
  const auto deadline = Clock::now() + options.patience;
  // While a program is known to listen: until when it has to answer.
  constexpr auto kNotListening = Clock::time_point::max();
  Clock::time_point answer_by = kNotListening;
  bool lockable = true;
  for (;;) {
    if (lockable) {
      if (lock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        if (options.hand_over_only) {
          out.outcome = Outcome::free;
          break;
        }
        out.claim.reset(new ProfileClaim(folder, folder_fd, lock_fd));
        out.outcome = Outcome::claimed;
        return out;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
        // Some network and user-space file systems lock nothing: the socket
        // is all that tells whether a program has the profile.
        lockable = false;
        out.error = error_text("the profile folder " + folder.string() + " cannot be locked", err);
      } else if (err != EWOULDBLOCK) {
        out.error = error_text("could not lock " + (folder / kProgramLockFileName).string(), err);
        break;
      }
    }
    // Held (or not lockable): a program that has the profile answers once
    // its event loop runs; one that is ending answers no more and soon lets
    // the lock go.
    const auto now = Clock::now();
    const auto ask_until = answer_by != kNotListening ? answer_by : now + options.answer_patience;
    const Asked asked = reachable ? ask_to_raise(address, request, ask_until) : Asked::nobody;
    if (asked == Asked::raised) {
      out.outcome = Outcome::handed_over;
      out.error.clear();
      break;
    }
    if (asked == Asked::unanswered) {
      if (answer_by == kNotListening) answer_by = now + options.answer_patience;
      if (Clock::now() < answer_by) continue;
      out.outcome = Outcome::failed;
      out.error = "the profile is open in a running program that did not answer within " +
                  seconds_text(options.answer_patience) +
                  " (another process may be keeping its socket busy); its window was not brought forward";
      break;
    }
    // Nobody listens: a program that holds the lock is starting or ending.
    answer_by = kNotListening;
    if (!lockable) {
      if (options.hand_over_only) {
        out.outcome = Outcome::free;
        out.error.clear();
        break;
      }
      ::close(lock_fd);
      out.claim.reset(new ProfileClaim(folder, folder_fd, -1));
      out.outcome = Outcome::unguarded;
      return out;
    }
    if (Clock::now() >= deadline) {
      out.error = "the profile is in use by another program of this profile that does not answer";
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kClaimRetryPause, deadline - Clock::now()));
  }
  ::close(lock_fd);
  ::close(folder_fd);
  return out;
}

ProfileClaim::ProfileClaim(std::filesystem::path folder, int folder_fd, int lock_fd)
    : folder_(std::move(folder)), folder_fd_(folder_fd), lock_fd_(lock_fd) {}

ProfileClaim::~ProfileClaim() {
  stop_answering();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // lets the lock go
  ::close(folder_fd_);
}

bool ProfileClaim::listen(std::chrono::milliseconds request_deadline) {
  if (listener_) return true;
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "tolvane: a second start of this profile cannot reach this program: %s\n", why.c_str());
    return false;
  };
  sockaddr_un address{};
  if (!socket_address(folder_, folder_fd_, address)) return fail("the profile folder's path is too long");
  // A socket file left by a program that ended abruptly: with the lock held,
  // no running program owns it. Without the lock, one that a program
  // answers on is that program's.
  if (!guarded() && someone_listens(address)) return fail("another program of this profile listens there");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  (void)::unlinkat(folder_fd_, kProgramSocketFileName, 0);
  struct stat st {};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, kListenBacklog) != 0 ||
      ::fstatat(folder_fd_, kProgramSocketFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  listener_ = std::make_unique<ProfileClaimListener>(fd, folder_fd_, st.st_ino, request_deadline, raise_);
  return true;
}

void ProfileClaim::on_raise(std::function<void(const ActivationTokens&)> raise) { raise_ = std::move(raise); }

bool ProfileClaim::answering() const { return listener_ != nullptr; }

void ProfileClaim::stop_answering() { listener_.reset(); }

int ProfileClaim::connections_held() const { return listener_ ? listener_->held() : 0; }

}  // namespace tolvane::app
