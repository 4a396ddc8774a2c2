#include "profile_claim.hpp"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace tolvane::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRaiseRequest = "raise\n";
constexpr std::string_view kRaiseAnswer = "raised\n";
// A request longer than this is not one of ours.
constexpr qint64 kRequestMaxBytes = 64;
// Between two looks at a lock that is held by a program not yet answering.
constexpr std::chrono::milliseconds kClaimRetryPause{50};

std::string error_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The socket's address. A folder deep enough that the path does not fit a
// local socket's address is reached through this process's own handle on it.
QString socket_address(const std::filesystem::path& folder, int folder_fd) {
  const std::string direct = (folder / kProgramSocketFileName).string();
  if (direct.size() < sizeof(sockaddr_un{}.sun_path)) return QString::fromStdString(direct);
  return QStringLiteral("/proc/self/fd/%1/%2").arg(folder_fd).arg(QLatin1String(kProgramSocketFileName));
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Asks the program listening at `address` to bring its window forward;
// true once it has said it did.
bool ask_to_raise(const QString& address, Clock::time_point deadline) {
  QLocalSocket socket;
  socket.connectToServer(address);
  if (!socket.waitForConnected(remaining_ms(deadline))) return false;
  socket.write(kRaiseRequest.data(), static_cast<qint64>(kRaiseRequest.size()));
  if (!socket.waitForBytesWritten(remaining_ms(deadline))) return false;
  QByteArray answer;
  while (!answer.contains('\n') && answer.size() < kRequestMaxBytes) {
    if (!socket.waitForReadyRead(remaining_ms(deadline))) return false;
    answer += socket.readAll();
  }
  return answer == QByteArray(kRaiseAnswer.data(), static_cast<qsizetype>(kRaiseAnswer.size()));
}

}  // namespace

ProfileClaim::Attempt ProfileClaim::claim(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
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
  const auto deadline = Clock::now() + patience;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      out.claim.reset(new ProfileClaim(folder_fd, lock_fd));
      out.claim->listen(folder);
      out.outcome = Outcome::claimed;
      return out;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      out.error = error_text("could not lock " + (folder / kProgramLockFileName).string(), err);
      break;
    }
    // Held: the program that holds it answers once its event loop runs; one
    // that is ending answers no more and soon lets the lock go.
    if (ask_to_raise(socket_address(folder, folder_fd), deadline)) {
      out.outcome = Outcome::handed_over;
      break;
    }
    if (Clock::now() >= deadline) {
      out.error = "the profile is in use by another program of this profile that does not answer";
      break;
    }
    std::this_thread::sleep_for(kClaimRetryPause);
  }
  ::close(lock_fd);
  ::close(folder_fd);
  return out;
}

ProfileClaim::ProfileClaim(int folder_fd, int lock_fd) : folder_fd_(folder_fd), lock_fd_(lock_fd) {}

ProfileClaim::~ProfileClaim() {
  stop_answering();
  ::close(lock_fd_);  // lets the lock go
  ::close(folder_fd_);
}

void ProfileClaim::listen(const std::filesystem::path& folder) {
  const QString address = socket_address(folder, folder_fd_);
  // A socket file left by a program that ended abruptly: with the lock held,
  // no running program owns it.
  QLocalServer::removeServer(address);
  server_ = std::make_unique<QLocalServer>();
  if (!server_->listen(address)) {
    std::fprintf(stderr, "tolvane: a second start of this profile cannot reach this program: %s\n",
                 server_->errorString().toLocal8Bit().constData());
    server_.reset();
    return;
  }
  QLocalServer* server = server_.get();
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > kRequestMaxBytes) socket->abort();
          return;
        }
        const QByteArray line = socket->readLine(kRequestMaxBytes);
        if (line != QByteArray(kRaiseRequest.data(), static_cast<qsizetype>(kRaiseRequest.size()))) {
          socket->abort();
          return;
        }
        if (raise_) raise_();
        socket->write(kRaiseAnswer.data(), static_cast<qint64>(kRaiseAnswer.size()));
        socket->disconnectFromServer();
      });
    }
  });
}

bool ProfileClaim::answering() const { return server_ != nullptr; }

void ProfileClaim::stop_answering() { server_.reset(); }

}  // namespace tolvane::app
