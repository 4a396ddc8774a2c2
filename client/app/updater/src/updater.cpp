/*
 * Downloads an update's installer, checks it, writes it to a private folder and starts it, and
 * holds the slot in which a found update waits. An Updater can only be obtained through create,
 * which parses the key and the current version beforehand. Installing runs strictly in order:
 * download, completion callback, signature and version check, write, start, exit request; the
 * first failure ends it. No byte reaches the disk before it has been verified, and the exit is
 * requested only after a successful start.
 */
#include "tolvane/updater/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "http.hpp"

extern char** environ;

namespace tolvane::updater {
namespace {

constexpr std::string_view kInstallerFileName = "tolvane-installer";
constexpr std::string_view kPrivateFolderTemplate = "/tolvane-update-XXXXXX";
// Twenty tries with 50 ms after each busy one wait about a second at most.
constexpr int kBusyRetries = 20;
constexpr auto kBusyPause = std::chrono::milliseconds(50);

std::string errno_text(int error) { return std::strerror(error); }

// The file goes first, since rmdir removes only an empty folder. The folder is the one
// write_installer made for this file alone.
void remove_installer(const std::string& path) {
  ::unlink(path.c_str());
  std::string::size_type slash = path.rfind('/');
  if (slash != std::string::npos) ::rmdir(path.substr(0, slash).c_str());
}

std::optional<std::string> decode_base64_text(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

// Passing nullopt empties the slot.
void PendingUpdate::replace(std::optional<FoundUpdate> update) {
  std::lock_guard lock(mutex_);
  update_ = std::move(update);
}

std::optional<FoundUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  std::optional<FoundUpdate> taken = std::move(update_);
  // A moved-from optional still counts as holding a value, so without the reset a second take
  // would return an emptied update. Moving and resetting under one lock lets only one of two
  // concurrent callers have it.
  update_.reset();
  return taken;
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kKey = "version:";
  while (!comment.empty()) {
    std::size_t end = comment.find_first_of(" \t");
    std::string_view word = comment.substr(0, end);
    if (word.size() == kKey.size() + version.size() && word.starts_with(kKey) &&
        word.substr(kKey.size()) == version) {
      return true;
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

// Returns as soon as the program has been started and does not wait for it. The path also becomes
// its argv[0], ahead of `args`.
Result<pid_t> spawn_in_own_session(const std::string& path, const std::vector<std::string>& args,
                                   char* const* environment, std::string_view failure) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are collected only after `owned` is complete; a string added later could move the
  // others and leave pointers dangling.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  // The posix_spawn functions return their error code instead of setting errno.
  if (int e = posix_spawnattr_init(&attributes); e != 0) return fail(std::string(failure) + ": " + errno_text(e));
  // As a new program's signals: none blocked, none ignored (this process
  // ignores SIGPIPE, which a program would otherwise inherit).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A session of its own: the program outlives this one and any terminal
  // it was started from.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int error = 0;
  pid_t pid = 0;
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environment);
    // A file just written can still be open in a child that another thread
    // forked before its exec; that copy closes in a moment.
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  // Reached on success and failure alike, so the attributes are released on both.
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(std::string(failure) + ": " + errno_text(error));
  return pid;
}

// Drops the process id: the installer is neither waited for nor tracked, and success means only
// that it was started.
Result<void> spawn_installer(const std::string& path, const std::vector<std::string>& args,
                             char* const* environment) {
  Result<pid_t> started = spawn_in_own_session(path, args, environment, "Starting the installer failed");
  if (!started) return Error{started.error()};
  return {};
}

// Checks endpoint, key and version in that order and reports the first that is unusable, so the
// methods of an Updater need not check them again.
Result<Updater> Updater::create(Settings settings, Seams seams) {
  if (settings.endpoint.empty()) return fail(std::string(kNoEndpointText));
  Result<MinisignPublicKey> key = read_minisign_public_key_setting(settings.public_key);
  if (!key) return Error{key.error()};
  std::optional<SemVer> current = parse_semver(settings.current_version);
  if (!current) return fail(std::string(kBadCurrentVersionText));
  // A caller that supplies no start function gets the real one, which passes on this process's
  // environment as it stands when the installer is started.
  if (!seams.start_installer) {
    seams.start_installer = [](const std::string& path, const std::vector<std::string>& args) {
      return spawn_installer(path, args, environ);
    };
  }
  return Updater(std::move(settings), std::move(seams), key.value(), std::move(*current));
}

Result<void> Updater::verify(std::span<const std::uint8_t> installer, const FoundUpdate& update) const {
  // The manifest carries the whole signature file in base64; the base64 lines inside it are
  // decoded later by verify_minisign.
  std::optional<std::string> signature_file = decode_base64_text(update.signature);
  if (!signature_file) return fail(std::string(kBadSignatureFormatText));
  Result<std::string> trusted_comment = verify_minisign(installer, *signature_file, key_);
  if (!trusted_comment) return Error{trusted_comment.error()};
  // Looked at only once the comment has proved to be signed. A correctly signed installer of
  // another release, say 0.2.9 offered as 0.3.0, is refused here.
  if (!trusted_comment_names_version(trusted_comment.value(), update.version)) {
    return fail("The update signature is not for version " + update.version);
  }
  return {};
}

// On success the caller owns the file and its folder; on failure nothing is left behind by intent,
// and each exit path removes what was made up to that point.
Result<std::string> Updater::write_installer(std::span<const std::uint8_t> installer) const {
  std::string parent = settings_.temp_dir;
  if (parent.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    // A relative or unset TMPDIR is passed over in favour of /tmp.
    parent = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // mkdtemp writes the random name over the six X's in place, so this has to be a mutable string
  // with the X's at its end.
  std::string folder = parent + std::string(kPrivateFolderTemplate);
  // mkdtemp makes the folder 0700 with a fresh random name.
  if (::mkdtemp(folder.data()) == nullptr) return fail("Writing the installer failed: " + errno_text(errno));
  const std::string path = folder + "/" + std::string(kInstallerFileName);
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) {
    // Saved first, because rmdir may overwrite errno.
    int e = errno;
    ::rmdir(folder.c_str());
    return fail("Writing the installer failed: " + errno_text(e));
  }
  // Created relative to the opened folder, so the file lands there even if the path is changed
  // meanwhile. O_EXCL refuses an existing name, and the owner's execute bit is needed to start the
  // file.
  int fd = ::openat(folder_fd, std::string(kInstallerFileName).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
  ::close(folder_fd);
  if (fd < 0) {
    int e = errno;
    ::rmdir(folder.c_str());
    return fail("Writing the installer failed: " + errno_text(e));
  }
  std::size_t written = 0;
  int error = 0;
  // write may take only part of the data, so the loop goes on from what was written. An
  // interrupted call is repeated, and a result of 0 becomes EIO since it would otherwise loop
  // without end.
  while (written < installer.size()) {
    ssize_t n = ::write(fd, installer.data() + written, installer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // close can be the first to report a failed write, but an earlier error takes precedence. The
  // file must be closed before it is started, as Linux refuses to execute one open for writing.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    remove_installer(path);
    return fail("Writing the installer failed: " + errno_text(error));
  }
  return path;
}

Result<void> Updater::download_and_install(const FoundUpdate& update, const PieceCallback& on_piece,
                                           const CompleteCallback& on_complete) const {
  Result<http::Response> response = http::get(update.url, kInstallerByteLimit, kDownloadText, kDownloadTooLargeText,
                                              http::PieceCallback(on_piece));
  if (!response) return Error{response.error()};
  const long status = response.value().status;
  if (status < 200 || status > 299) return fail(std::string(kDownloadStatusPrefix) + http::status_text(status));
  // Called when the download is complete and before the checks, so a listener hears it even for an
  // installer that is then refused.
  if (on_complete) on_complete();

  const std::string& body = response.value().body;
  // Only a view of the response body, which has to live until the file is written.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (Result<void> verified = verify(bytes, update); !verified) return verified;

  Result<std::string> path = write_installer(bytes);
  if (!path) return Error{path.error()};
  std::vector<std::string> args{std::string(kSilentSwitch), std::string(kRestartSwitch)};
  // After a failed start the file is of no use and is removed. After a successful one it stays,
  // since the installer is running from it.
  if (Result<void> started = seams_.start_installer(path.value(), args); !started) {
    remove_installer(path.value());
    return started;
  }
  if (seams_.request_exit) seams_.request_exit(0);
  return {};
}

}  // namespace tolvane::updater
