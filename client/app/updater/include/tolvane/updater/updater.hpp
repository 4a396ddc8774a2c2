// The application updater: reads the release manifest, compares versions,
// downloads the installer, checks its minisign signature and starts it.
//
// Everything here blocks (libcurl easy requests); callers run it on a worker
// pool. Nothing here ends the process: once an installer has started, the
// updater asks for the exit through Seams::request_exit, which the shell maps
// to a queued quit of its event loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/updater/minisign.hpp"
#include "tolvane/updater/result.hpp"
#include "tolvane/updater/semver.hpp"

namespace tolvane::updater {

// The installer's switches: silent, and start the program once installed.
inline constexpr std::string_view kSilentSwitch = "/S";
inline constexpr std::string_view kRestartSwitch = "/R";

// The platform key this build looks up in the manifest's "platforms".
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// Largest manifest and installer this updater accepts.
inline constexpr std::size_t kManifestByteLimit = 1024 * 1024;
inline constexpr std::size_t kInstallerByteLimit = std::size_t{512} * 1024 * 1024;

// The shell fills these from its build-time configuration.
struct Settings {
  std::string endpoint;         // the manifest's address
  std::string public_key;       // base64 of a minisign public key file
  std::string current_version;  // the running version (semantic version)
  std::string platform = std::string(kPlatformKey);
  std::string temp_dir;  // parent of the installer's private folder; empty: $TMPDIR, else /tmp
};

// Where the updater reaches outside itself; tests replace both.
struct Seams {
  // Starts the written installer with its arguments; the default spawns it
  // as a process of its own session.
  std::function<Result<void>(const std::string& path, const std::vector<std::string>& args)> start_installer;
  // Asks the program to end with this status; called once the installer has
  // started. Must not call exit() itself from a worker thread.
  std::function<void(int status)> request_exit;
};

// Starts `path` with `args` by posix_spawn in a session of its own, with
// its signals as a new program's (none blocked, none ignored) and
// `environment` (a null-terminated array of NAME=value, as environ).
// Answers its process id (the caller reaps it), or `failure`: the reason.
Result<pid_t> spawn_in_own_session(const std::string& path, const std::vector<std::string>& args,
                                   char* const* environment, std::string_view failure);

// Starts the installer at `path` with `args` (spawn_in_own_session) with
// `environment`; the default start_installer hands it this process's own.
Result<void> spawn_installer(const std::string& path, const std::vector<std::string>& args,
                             char* const* environment);

// An update a check has found: what the front-end is told and what the
// download needs.
struct FoundUpdate {
  std::string version;                // offered
  std::string current_version;        // running
  std::optional<std::string> notes;   // release notes
  std::optional<std::string> date;    // "2025-01-31 9:05:00.0 +00:00:00"
  std::string url;                    // the installer's address
  std::string signature;              // base64 of the minisign signature file
};

// The application-wide slot for at most one found update.
class PendingUpdate {
 public:
  void replace(std::optional<FoundUpdate> update);
  std::optional<FoundUpdate> take();

 private:
  std::mutex mutex_;
  std::optional<FoundUpdate> update_;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 as written
  // The entry for this platform, when present.
  std::optional<std::string> url;
  std::optional<std::string> signature;  // base64 of the signature file
};

// Reads the manifest's JSON text, looking up `platform` in "platforms".
Result<Manifest> read_manifest(std::string_view json_text, std::string_view platform);

// The trusted comment names `version` when one of its space- or
// tab-separated words is exactly "version:<version>".
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version);

class Updater {
 public:
  // "Obtain the updater": checks the settings (a readable public key, an
  // endpoint, a semantic running version).
  static Result<Updater> create(Settings settings, Seams seams);

  // Fetches the manifest; an update when it offers a newer version.
  Result<std::optional<FoundUpdate>> check() const;

  using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  using CompleteCallback = std::function<void()>;

  // Downloads, verifies, writes and starts the installer, then requests the
  // exit with status 0. Returns only on failure or after the request.
  Result<void> download_and_install(const FoundUpdate& update, const PieceCallback& on_piece,
                                    const CompleteCallback& on_complete) const;

  // Verifies downloaded bytes against the update's signature: the key, both
  // signatures and the version named in the trusted comment.
  Result<void> verify(std::span<const std::uint8_t> installer, const FoundUpdate& update) const;

  // Writes the installer into a fresh private folder and returns its path.
  Result<std::string> write_installer(std::span<const std::uint8_t> installer) const;

  const Settings& settings() const { return settings_; }

 private:
  Updater(Settings settings, Seams seams, MinisignPublicKey key, SemVer current)
      : settings_(std::move(settings)), seams_(std::move(seams)), key_(key), current_(std::move(current)) {}

  Settings settings_;
  Seams seams_;
  MinisignPublicKey key_;
  SemVer current_;
};

// The two commands' bodies. `obtain` yields the updater (a failure is its
// display text); `emit` sends an event to every page.
using ObtainUpdater = std::function<Result<Updater>()>;
using EmitEvent = std::function<void(std::string_view name, const std::string& payload_json)>;

inline constexpr std::string_view kNoUpdateText = "There's no update to install.";
inline constexpr std::string_view kUpdateEventName = "update";

// The JSON text of the found update's description ({"current","date",
// "notes","version"}), or "null" when nothing newer is offered.
Result<std::string> check_update(const ObtainUpdater& obtain, PendingUpdate& pending);

// Takes the pending update and installs it, emitting "update" progress.
// On success the exit has been requested and the result is "null".
Result<std::string> install_update(const ObtainUpdater& obtain, PendingUpdate& pending, const EmitEvent& emit);

// The JSON description of a found update, as check_update answers it.
std::string update_info_json(const FoundUpdate& update);

// Error texts of this updater (besides the minisign ones).
inline constexpr std::string_view kNoEndpointText = "No update endpoint is configured";
inline constexpr std::string_view kBadCurrentVersionText = "The running version is not a valid version";
inline constexpr std::string_view kManifestFetchText = "Fetching the release manifest";
inline constexpr std::string_view kManifestTooLargeText = "The release manifest is too large";
inline constexpr std::string_view kManifestInvalidText = "The release manifest could not be read";
inline constexpr std::string_view kDownloadText = "Downloading the update";
inline constexpr std::string_view kDownloadTooLargeText = "The update is too large";
inline constexpr std::string_view kDownloadStatusPrefix = "Download request failed with status: ";

}  // namespace tolvane::updater
