/*
 * Turns a profile's identity, saved session and last server address into JSON text and back, and
 * keeps each in its own file of the profile folder. Reading goes from read_whole_file through
 * read_record_text, which lets the json::Record specialisations map members to fields; writing
 * goes from a record through json::to_value to safe_write_file. persist_login, restore_identity
 * and forget_login sit on top and keep the CoreClient's identity in step with the folder. Secret
 * keys pass through several plain strings on the way, so the functions wipe their own copies once
 * done with them.
 */
#include "tolvane/conn/profile_files.hpp"

#include <fcntl.h>
#include <sodium/utils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::conn {
namespace {

struct IdentityRecord {
  std::uint8_t version = 1;
  std::string sign_sk;
  std::string dh_sk;
  // The declared destructor stops the compiler from generating moves. Without these defaults,
  // moving a record out of read_record_text would copy both secrets instead.
  IdentityRecord() = default;
  IdentityRecord(const IdentityRecord&) = default;
  IdentityRecord(IdentityRecord&&) = default;
  IdentityRecord& operator=(const IdentityRecord&) = default;
  IdentityRecord& operator=(IdentityRecord&&) = default;
  ~IdentityRecord() {
    sodium_memzero(sign_sk.data(), sign_sk.size());
    sodium_memzero(dh_sk.data(), dh_sk.size());
  }
};

struct SettingsRecord {
  std::optional<std::string> last_url;
};

}  // namespace
}  // namespace tolvane::conn

namespace tolvane::json {

// A specialisation has to stand in the template's own namespace and before its first use, so the
// conn namespace is closed above and opened again below, ahead of read_record_text.
template <>
struct Record<conn::IdentityRecord> {
  using T = conn::IdentityRecord;
  static constexpr std::string_view description = "struct IdentityFile";
  static constexpr auto fields = std::tuple{
      field<&T::version>("version"),
      field<&T::sign_sk>("sign_sk"),
      field<&T::dh_sk>("dh_sk"),
  };
};

template <>
struct Record<conn::SavedSession> {
  using T = conn::SavedSession;
  static constexpr std::string_view description = "struct SavedSession";
  static constexpr auto fields = std::tuple{
      field<&T::url>("url"),
      field<&T::username>("username"),
  };
};

template <>
struct Record<conn::SettingsRecord> {
  using T = conn::SettingsRecord;
  static constexpr std::string_view description = "struct Settings";
  static constexpr auto fields = std::tuple{
      field<&T::last_url>("last_url", nullable_defaulted),
  };
};

}  // namespace tolvane::json

namespace tolvane::conn {
namespace {

template <class T>
std::optional<T> read_record_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto record = json::read<T>(std::move(*value), json::Origin::text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A write may take fewer bytes than asked: of 10 bytes it may take 4, and the loop goes on with
// the other 6. Empty text succeeds without a call.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Opened at the end so that tellg gives the size; the seekg below has to go back to the start,
  // or nothing would be read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // (made at the file's size: a text of megabytes is not grown by doubling)
  std::string text;
  // tellg gives -1 on failure, which the cast would turn into a huge reservation.
  if (const auto size = in.tellg(); size > 0) text.reserve(static_cast<std::size_t>(size));
  in.seekg(0);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<crypto::Identity> read_identity_text(std::string_view text) {
  auto record = read_record_text<IdentityRecord>(text);
  if (!record) return std::nullopt;
  crypto::IdentityFile file{record->version, record->sign_sk, record->dh_sk};
  auto identity = crypto::identity_from_secrets(file);
  // Wiped before the result is looked at, so the failing path is covered too.
  sodium_memzero(file.sign_sk.data(), file.sign_sk.size());
  sodium_memzero(file.dh_sk.data(), file.dh_sk.size());
  if (!identity) return std::nullopt;
  return std::move(identity).value();
}

std::optional<SavedSession> read_saved_session_text(std::string_view text) {
  return read_record_text<SavedSession>(text);
}

// Gives nothing both for text that does not parse and for a record without an address; the caller
// cannot tell the two apart.
std::optional<std::string> read_last_url_text(std::string_view text) {
  auto record = read_record_text<SettingsRecord>(text);
  if (!record) return std::nullopt;
  return std::move(record->last_url);
}

// The text returned holds the secret keys readably, so the caller has to wipe it after use, as
// persist_login does.
std::string identity_file_text(const crypto::Identity& identity) {
  crypto::IdentityFile file = crypto::identity_to_file(identity);
  IdentityRecord record;
  record.version = 1;
  record.sign_sk = file.sign_sk;
  record.dh_sk = file.dh_sk;
  sodium_memzero(file.sign_sk.data(), file.sign_sk.size());
  sodium_memzero(file.dh_sk.data(), file.dh_sk.size());
  json::Value value = json::to_value(record, json::Target::wire);
  std::string text = json::to_pretty_text(value);
  // The value's copies of the secrets go with it; wipe them first.
  for (auto& member : value.as_object())
    if (member.value.is_string()) sodium_memzero(member.value.as_string().data(), member.value.as_string().size());
  return text;
}

std::string saved_session_text(const SavedSession& session) {
  return json::to_pretty_text(json::to_value(session, json::Target::wire));
}

std::string settings_text(std::string_view last_url) {
  return json::to_pretty_text(json::to_value(SettingsRecord{std::string(last_url)}, json::Target::wire));
}

// Readers of the target see the old text or the new one, never a part, because the rename replaces
// it in one step within the same folder. The temporary swaps the extension, "a/x.json" giving
// "a/x.tmp", so targets that differ only in extension would share it. On failure the target stays
// as it was.
bool safe_write_file(const std::filesystem::path& target, std::string_view text, unsigned mode) {
  std::filesystem::path tmp = target;
  tmp.replace_extension(".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // A sibling left by an earlier run may carry a wider mode.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text);
  // close stands first in the expression so that the descriptor is released even after a failed
  // write; an error from it counts as a failure as well.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return false;
  return ::rename(tmp.c_str(), target.c_str()) == 0;
}

void restore_identity(const std::filesystem::path& profile_folder, CoreClient& core) {
  std::optional<crypto::Identity> identity;
  if (auto text = read_whole_file(profile_folder / kIdentityFileName)) {
    identity = read_identity_text(*text);
    sodium_memzero(text->data(), text->size());
  }
  // Called even when the file is missing or unreadable: the core then gets an empty identity
  // rather than keeping the one it had.
  core.set_identity(std::move(identity));
}

void persist_login(const std::filesystem::path& profile_folder, CoreClient& core, crypto::Identity identity,
                   std::string_view server_url, std::string_view username) {
  {
    // Made before the identity is moved into the core at the end; after that move it could no
    // longer be written out.
    std::string text = identity_file_text(identity);
    safe_write_file(profile_folder / kIdentityFileName, text, 0600);
    sodium_memzero(text.data(), text.size());
  }
  safe_write_file(profile_folder / kSessionFileName,
                  saved_session_text(SavedSession{std::string(server_url), std::string(username)}), 0644);
  safe_write_file(profile_folder / kSettingsFileName, settings_text(server_url), 0644);
  core.set_identity(std::move(identity));
}

std::optional<SavedSession> load_saved_session(const std::filesystem::path& profile_folder) {
  auto text = read_whole_file(profile_folder / kSessionFileName);
  if (!text) return std::nullopt;
  return read_saved_session_text(*text);
}

std::optional<std::string> load_last_url(const std::filesystem::path& profile_folder) {
  auto text = read_whole_file(profile_folder / kSettingsFileName);
  if (!text) return std::nullopt;
  return read_last_url_text(*text);
}

// The settings file is left in place, so load_last_url still finds the server address after a
// logout.
void forget_login(const std::filesystem::path& profile_folder, CoreClient& core) {
  // With an error code the removals do not throw, so one that fails stops neither the others nor
  // the reset of the core's identity.
  std::error_code ec;
  std::filesystem::remove(profile_folder / kIdentityFileName, ec);
  // A write that ended before its rename can leave the secret keys in this temporary.
  std::filesystem::remove(profile_folder / "identity.tmp", ec);
  std::filesystem::remove(profile_folder / kSessionFileName, ec);
  core.set_identity(std::nullopt);
}

}  // namespace tolvane::conn
