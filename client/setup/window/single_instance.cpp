/*
 * Keeps setup to one instance per session with an advisory file lock and a local socket beside it.
 * acquire() comes first and leaves its descriptor open, because closing it drops the lock;
 * listen() follows, since it removes whatever socket file it finds. A refused start uses
 * signal_running_instance(), where the connection itself is the whole message and no bytes are
 * sent.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <cstdlib>

namespace calvaren_setup {
namespace {

// The temporary folder is shared between users, so names there carry the user id: 1000 gives
// "CalvarenSetup-1000.lock". The condition must stay the same as in setup_instance_folder().
QString name_suffix() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return QString();
  return QStringLiteral("-%1").arg(::getuid());
}

QString lock_path() { return setup_instance_folder() + QStringLiteral("/CalvarenSetup") + name_suffix() + ".lock"; }
QString socket_path() {
  return setup_instance_folder() + QStringLiteral("/CalvarenSetup") + name_suffix() + ".socket";
}

}  // namespace

QString setup_instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return QString::fromLocal8Bit(runtime);
  return QDir::tempPath();
}

SetupInstanceLock::~SetupInstanceLock() {
  if (server_) server_->close();
  if (fd_ >= 0) ::close(fd_);
}

bool SetupInstanceLock::acquire() {
  const QByteArray path = QFile::encodeName(lock_path());
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
  // lock beyond this process.
  fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return true;
  struct stat info;
  if (::fstat(fd_, &info) != 0 || info.st_uid != ::getuid() || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return true;
  }
  // LOCK_NB answers at once instead of waiting for the other setup to exit.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd_);
  fd_ = -1;
  return false;
}

void SetupInstanceLock::listen(std::function<void()> raise) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket file left behind is stale.
  QLocalServer::removeServer(socket_path());
  if (!server_->listen(socket_path())) return;
  QLocalServer* server = server_.get();
  QObject::connect(server, &QLocalServer::newConnection, server, [server, raise = std::move(raise)]() {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      socket->disconnectFromServer();
      socket->deleteLater();
      raise();
    }
  });
}

void SetupInstanceLock::signal_running_instance() {
  QLocalSocket socket;
  socket.connectToServer(socket_path());
  if (socket.waitForConnected(1000)) socket.disconnectFromServer();
}

}  // namespace calvaren_setup
