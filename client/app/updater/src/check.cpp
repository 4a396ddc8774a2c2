// Checking for an update: the manifest is read with the project's JSON engine.
#include "http.hpp"
#include "tolvane/updater/release_date.hpp"
#include "tolvane/updater/updater.hpp"

namespace tolvane::updater {

// Any 2xx status goes on to parsing; http::get hands back other statuses as ordinary responses, so
// they are turned into errors here. An empty optional is a success that means nothing newer is
// offered.
Result<std::optional<FoundUpdate>> Updater::check() const {
  Result<http::Response> response =
      http::get(settings_.endpoint, kManifestByteLimit, kManifestFetchText, kManifestTooLargeText);
  if (!response) return Error{response.error()};
  if (response.value().status < 200 || response.value().status > 299) {
    return fail(std::string(kManifestFetchText) + " failed with status: " + http::status_text(response.value().status));
  }
  Result<Manifest> manifest = read_manifest(response.value().body, settings_.platform);
  if (!manifest) return Error{manifest.error()};
  Manifest& m = manifest.value();
  std::optional<SemVer> offered = parse_semver(m.version);
  if (!offered) return fail(std::string(kManifestInvalidText) + ": `" + m.version + "` is not a valid version");
  // Equal counts as not newer: running 1.4.0, an offered 1.4.0 or 1.4.0-rc.1 ends here. This comes
  // before the installer check, so a manifest without an entry for this platform fails only when
  // its version is newer.
  if (compare_semver(*offered, current_) <= 0) return std::optional<FoundUpdate>();
  if (!m.url || !m.signature) {
    return fail(std::string(kManifestInvalidText) + ": it offers no installer for " + settings_.platform);
  }
  FoundUpdate found;
  found.version = m.version;
  found.current_version = settings_.current_version;
  found.notes = m.notes;
  // A missing date is accepted, but one that is present and malformed fails the whole check.
  if (m.pub_date) {
    found.date = display_release_date(*m.pub_date);
    if (!found.date) return fail(std::string(kManifestInvalidText) + ": `" + *m.pub_date + "` is not a valid date");
  }
  found.url = *m.url;
  found.signature = *m.signature;
  return std::optional<FoundUpdate>(std::move(found));
}

Result<std::string> check_update(const ObtainUpdater& obtain, PendingUpdate& pending) {
  Result<Updater> updater = obtain();
  if (!updater) return Error{updater.error()};
  Result<std::optional<FoundUpdate>> found = updater.value().check();
  // A failed check leaves the slot as it was.
  if (!found) return Error{found.error()};
  // The answer is built first because the next statement moves the found update out. An empty
  // result is passed to the slot as well, so an earlier find does not outlive a check that found
  // nothing.
  std::string answer = found.value() ? update_info_json(*found.value()) : std::string("null");
  pending.replace(std::move(found.value()));
  return answer;
}

}  // namespace tolvane::updater
