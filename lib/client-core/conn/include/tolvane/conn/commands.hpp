// The bodies of the session, security and link commands that run on the
// main thread. Each returns the command's answer (a JSON value) or its exact
// failure text; decoding the page's arguments is the bridge's part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/result.hpp"
#include "tolvane/json/value.hpp"

namespace tolvane::conn {

// {"last_url": text or null, "profile": name, "saved": {url, username} or null};
// saved only while an identity is loaded.
json::Value get_session_info(std::string_view profile_name, const std::filesystem::path& profile_folder,
                             CoreClient& core);

// Ends the connection, then forgets the saved sign-in and the identity.
void logout_command(const std::filesystem::path& profile_folder, CoreClient& core);
void disconnect_command(CoreClient& core);

// The raw send: `msg` is the page's parsed value. "Invalid command: …",
// "Use the encrypted commands for this", "Not connected", "Connection closed".
Result<void> send_command(CoreClient& core, json::Value msg);

// Seals `data` for the peer and queues it.
Result<void> send_signal_command(CoreClient& core, std::int64_t to, const json::Value& data);

// The command side of trust_key: the peer must be known to the session
// ("Unknown user"); pinning the key belongs to the message pipeline, which
// passes its operation as `trust`.
Result<void> trust_key_command(CoreClient& core, std::int64_t user_id,
                               Result<void> (*trust)(CoreClient&, std::int64_t) = nullptr);

// {"fingerprint", "is_me", "trust"} or "Unknown user".
Result<json::Value> user_security_command(CoreClient& core, std::int64_t user_id);

// The icon of server `server_id`, one the signed-in user owns, as the server
// last sent it: its data URL, or null for none. "Unknown server" for a
// server that is not the user's own; "Icon not kept" for one past the
// total the core keeps them within (OwnServerIcons).
Result<json::Value> server_icon_command(CoreClient& core, std::int64_t server_id);

// What the session knows of users the page does not hold (members past the
// bound of a community's list it keeps, say): for each of `ids` that the
// session's directory holds, {"id", "username", "display_name", "bot"}, in
// the order asked; the others are left out. At most kKnownUsersAsked ids
// ("Ask for at most 500 users at once").
inline constexpr std::size_t kKnownUsersAsked = 500;
Result<json::Value> known_users_command(CoreClient& core, const std::vector<std::int64_t>& ids);

// The own safety number, or "Not logged in".
Result<std::string> my_fingerprint_command(CoreClient& core);

}  // namespace tolvane::conn
