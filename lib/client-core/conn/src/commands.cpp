/*
 * Carries out session, messaging and lookup commands against a CoreClient, answering with JSON or
 * with an error sentence. Connection state is read and changed under the session lock, which each
 * step takes for itself and gives up before the next step that locks again. Outgoing messages are
 * parsed, checked and then queued through the core's outgoing queue.
 */
#include "tolvane/conn/commands.hpp"

#include <mutex>

#include "tolvane/conn/profile_files.hpp"
#include "tolvane/conn/sealing.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/wire/client_msg.hpp"

namespace tolvane::conn {

json::Value get_session_info(std::string_view profile_name, const std::filesystem::path& profile_folder,
                             CoreClient& core) {
  json::Value out = json::Value::object();
  auto last_url = load_last_url(profile_folder);
  out.add("last_url", last_url ? json::Value(std::move(*last_url)) : json::Value(nullptr));
  out.add("profile", std::string(profile_name));
  auto saved = load_saved_session(profile_folder);
  // A saved login is reported only while the core also holds an identity. Otherwise "saved" is
  // present but null, as "last_url" is when none was stored.
  if (saved && core.has_identity()) {
    json::Value s = json::Value::object();
    s.add("url", std::move(saved->url));
    s.add("username", std::move(saved->username));
    out.add("saved", std::move(s));
  } else {
    out.add("saved", nullptr);
  }
  return out;
}

void logout_command(const std::filesystem::path& profile_folder, CoreClient& core) {
  // Held from the drop to the forgetting of the login, so nothing else that takes the account
  // mutex runs between these steps.
  std::lock_guard account(core.account_mutex());
  drop_connection(core);
  {
    // The HTTP token goes with the session, so previews and transfers stop
    // authenticating at once.
    auto session = core.lock_session();
    session->http_token.clear();
    // (and the icons of the account's own servers, up to their total)
    session->own_server_icons.clear();
  }
  // Runs after the session lock is given up, with only the account mutex still held.
  forget_login(profile_folder, core);
}

void disconnect_command(CoreClient& core) { drop_connection(core); }

Result<void> send_command(CoreClient& core, json::Value msg) {
  // What goes out is written again from the parsed message, so the page's own JSON is not passed
  // on as it came.
  auto read = wire::read_client_msg(std::move(msg));
  if (!read) return fail("Invalid command: " + read.error().message());
  if (wire::is_core_only(*read)) return fail("Use the encrypted commands for this");
  auto queued = queue_client_msg(core, *read);
  // A message that was not queued leaves call_channel as it was.
  if (!queued) return queued;
  // The call the page is in from its join on: that call's roster is given to
  // the page whole (the pipeline holds the others to their page bound).
  if (const auto* join = std::get_if<wire::client::JoinVoice>(&*read)) {
    core.lock_session()->call_channel = join->channel_id;
  } else if (std::holds_alternative<wire::client::LeaveVoice>(*read)) {
    core.lock_session()->call_channel.reset();
  }
  return queued;
}

Result<void> send_signal_command(CoreClient& core, std::int64_t to, const json::Value& data) {
  return send_signal_body(core, to, data);
}

Result<void> trust_key_command(CoreClient& core, std::int64_t user_id, Result<void> (*trust)(CoreClient&, std::int64_t)) {
  if (trust) return trust(core, user_id);
  {
    auto session = core.lock_session();
    if (!session->peer_directory.contains(user_id)) return fail("Unknown user");
  }
  return fail("Unknown user");
}

Result<json::Value> user_security_command(CoreClient& core, std::int64_t user_id) {
  auto security = user_security_of(core, user_id);
  if (!security) return fail(security.error());
  return user_security_to_json(*security);
}

Result<json::Value> server_icon_command(CoreClient& core, std::int64_t server_id) {
  // Held until the return: `icon` points into the session's icons, and its text is copied into the
  // JSON value before the lock goes.
  auto session = core.lock_session();
  const OwnServerIcons::Icon* icon = session->own_server_icons.find(server_id);
  if (icon == nullptr) return fail("Unknown server");
  if (!icon->kept) return fail("Icon not kept");
  // Null means the server is known and has no icon; an icon dropped for its size is the error
  // above instead.
  return icon->url ? json::Value(*icon->url) : json::Value(nullptr);
}

Result<json::Value> known_users_command(CoreClient& core, const std::vector<std::int64_t>& ids) {
  if (ids.size() > kKnownUsersAsked) return fail("Ask for at most " + std::to_string(kKnownUsersAsked) + " users at once");
  json::Value out = json::Value::array();
  auto session = core.lock_session();
  for (const std::int64_t id : ids) {
    const PeerEntry* entry = session->peer_directory.find(id);
    // Users without an entry are left out, so the answer can be shorter than `ids` and is matched
    // by "id", not by position. Asking for 5, 9, 5 with only 5 known gives two objects for 5.
    if (entry == nullptr) continue;
    json::Value user = json::Value::object();
    user.add("id", id);
    user.add("username", entry->username);
    user.add("display_name", entry->display_name);
    user.add("bot", entry->bot);
    out.as_array().push_back(std::move(user));
  }
  return out;
}

Result<std::string> my_fingerprint_command(CoreClient& core) {
  auto identity = core.current_identity();
  if (!identity) return fail(identity.error());
  // The first dereference opens the Result, the second the shared pointer, which keeps the
  // identity alive here even if another thread replaces it meanwhile.
  return crypto::own_fingerprint(**identity);
}

}  // namespace tolvane::conn
