// The profile's sign-in files: "identity.json" (the two secret keys),
// "session.json" (address and user name to resume with) and "settings.json"
// (the last address, for the sign-in form). Each is written as an indented
// JSON object through a ".tmp" sibling that is then renamed over it;
// "identity.json" and "identity.tmp" are created with mode 0600.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/crypto/identity.hpp"

namespace tolvane::conn {

class CoreClient;

inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kPinsFileName = "pins.json";

struct SavedSession {
  std::string url;
  std::string username;
  friend bool operator==(const SavedSession&, const SavedSession&) = default;
};

// Readers of the three records (object or array form; unknown members
// skipped; a repeated or missing member, or anything after the value, fails).
std::optional<crypto::Identity> read_identity_text(std::string_view text);
std::optional<SavedSession> read_saved_session_text(std::string_view text);
// last_url of a settings text: none for any failure, a null or absent member.
std::optional<std::string> read_last_url_text(std::string_view text);

// The written forms (indented by two spaces, no final line break).
std::string identity_file_text(const crypto::Identity& identity);
std::string saved_session_text(const SavedSession& session);
std::string settings_text(std::string_view last_url);

// Loads "identity.json" into the identity slot; any failure leaves it empty.
void restore_identity(const std::filesystem::path& profile_folder, CoreClient& core);

// Writes "identity.json", "session.json" and "settings.json" in this order
// (file errors ignored), then stores the identity in the slot.
void persist_login(const std::filesystem::path& profile_folder, CoreClient& core, crypto::Identity identity,
                   std::string_view server_url, std::string_view username);

// "session.json", or none when missing or unreadable.
std::optional<SavedSession> load_saved_session(const std::filesystem::path& profile_folder);

// last_url of "settings.json", or none.
std::optional<std::string> load_last_url(const std::filesystem::path& profile_folder);

// Deletes "identity.json", a stale "identity.tmp" and "session.json"
// (failures ignored), then empties the identity slot.
void forget_login(const std::filesystem::path& profile_folder, CoreClient& core);

// Writes text to `target` through its ".tmp" sibling (created with `mode`),
// then renames it over the target. False when any step failed.
bool safe_write_file(const std::filesystem::path& target, std::string_view text, unsigned mode);

// The whole text of the file at `path`, or none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tolvane::conn
