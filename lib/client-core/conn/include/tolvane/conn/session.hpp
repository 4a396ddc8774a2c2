// Sign-in exchanges (login, resume, sign-up, sign-up information and start,
// appeal), session installation and the connection task.
//
// The account bodies run on the core's io pool (each on a strand of its
// own); password hashing and key generation run on its blocking pool. The
// *_command functions below block the calling thread (the shell's task)
// until the body's outcome is known; the outcome is the command's answer:
// a JSON value, or the exact failure text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/exchange.hpp"
#include "tolvane/conn/result.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/server_msg.hpp"

namespace tolvane::conn {

// Applies one server message to the session and gives the front-end events
// it makes, each the JSON object of one "srv" event (tagged by "t"). Runs
// for the session of `generation` only: a replaced session's messages give
// nothing. Takes the session lock itself.
using ProcessServerMsg =
    std::function<std::vector<json::Value>(CoreClient& core, wire::ServerMsg&& msg, std::uint64_t generation)>;

// What sessions need from the shell.
struct SessionHooks {
  // Emits an event to every webview ("srv", payload JSON text); failures are ignored.
  std::function<void(std::string name, std::string payload_json)> emit_event;
  // The message pipeline; empty: default_process_server_msg.
  ProcessServerMsg process_server_msg;
  // Whether the page can take more events now. When it cannot, `on_room` is
  // kept and called once, from any thread, when it can again; until then
  // the connection task takes no more frames from the server (its reader
  // stops at its bound and the network holds the server back). Called on an
  // io thread: it must not block. Empty: always room.
  std::function<bool(std::function<void()> on_room)> event_room = nullptr;
};

// What the sign-in commands need: the shared core, the profile folder and the hooks.
struct AccountEnv {
  std::shared_ptr<CoreClient> core;
  std::filesystem::path profile_folder;
  SessionHooks hooks;
};

// The page object of a server message passed through: "t" with the kind's
// tag and the kind's fields, keys in ascending order.
json::Value server_msg_to_event(const wire::ServerMsg& msg);

// The stand-in for the message pipeline: for the current generation only,
// an auth_ok stores `me` and the HTTP token; every message but a signal is
// passed through as one event.
std::vector<json::Value> default_process_server_msg(CoreClient& core, wire::ServerMsg&& msg,
                                                    std::uint64_t generation);

// The canonical user name: Unicode white space trimmed, then lower-cased.
std::string canonical_username(std::string_view typed);

// "SUSPENDED:" and the compact object {appeal, appeal_response, appeal_status, reason, until},
// each text held to the bound declared beside its field of server::Suspended.
std::string suspended_error(const wire::ServerMsg& msg);
// A server's error as a failure's text, held to the bound declared beside
// server::Error's message.
std::string server_error_text(const wire::server::Error& error);
// The reply when it is auth_ok; else the error's message, the suspension
// text, or "Unexpected reply from server".
Result<wire::server::AuthOk> expect_auth_ok(wire::ServerMsg&& reply);

// Makes the connection the current session (a new generation and queue),
// applies the authentication reply, starts the connection task and emits the
// reply's other events; gives the reply's own event, or "Bad login reply".
// With expected_generation, fails with "Sign-in was superseded" when the
// generation moved since the sign-in began.
boost::asio::awaitable<Result<json::Value>> install_session(const AccountEnv& env, wire::server::AuthOk&& reply,
                                                            ServerHandshake&& handshake,
                                                            std::optional<std::uint64_t> expected_generation);

// The account bodies.
boost::asio::awaitable<Result<json::Value>> login_body(AccountEnv env, std::string url, std::string username,
                                                      std::string password);
boost::asio::awaitable<Result<json::Value>> resume_body(AccountEnv env);

struct SignupArgs {
  std::string url;
  std::string username;
  std::string display_name;
  std::string password;
  std::optional<std::string> email;
  std::optional<std::string> email_code;
  std::optional<std::string> turnstile;
};
boost::asio::awaitable<Result<json::Value>> signup_body(AccountEnv env, SignupArgs args);
boost::asio::awaitable<Result<json::Value>> signup_info_body(std::shared_ptr<CoreClient> core, std::string url);
boost::asio::awaitable<Result<json::Value>> signup_start_body(std::shared_ptr<CoreClient> core, std::string url,
                                                             std::string username, std::string email,
                                                             std::optional<std::string> turnstile);
boost::asio::awaitable<Result<json::Value>> appeal_body(std::shared_ptr<CoreClient> core, std::string url,
                                                       std::string token, std::string body);

// Runs a body on a fresh strand of the core's io pool; `done` is called once
// with its outcome, on an io thread.
void start_account_body(CoreClient& core, boost::asio::awaitable<Result<json::Value>> body,
                        std::function<void(Result<json::Value>)> done);
// The same, waiting on the calling thread (never call from the core's io pool).
Result<json::Value> run_account_body(CoreClient& core, boost::asio::awaitable<Result<json::Value>> body);

// Blocking command forms for the bridge.
Result<json::Value> login_command(AccountEnv env, std::string url, std::string username, std::string password);
Result<json::Value> resume_command(AccountEnv env);
Result<json::Value> signup_command(AccountEnv env, SignupArgs args);
Result<json::Value> signup_info_command(std::shared_ptr<CoreClient> core, std::string url);
Result<json::Value> signup_start_command(std::shared_ptr<CoreClient> core, std::string url, std::string username,
                                         std::string email, std::optional<std::string> turnstile);
Result<json::Value> appeal_command(std::shared_ptr<CoreClient> core, std::string url, std::string token,
                                   std::string body);

// How far a connection task's reader may run ahead of the task: once this
// many frames, or this many bytes of them, wait to be handled, it reads
// nothing more until the task has taken one, so a server that floods a
// client whose own sends are blocked is held back by the network instead of
// filling memory. At most one frame beyond the bound is held: the last read.
inline constexpr std::size_t kReadAheadFrames = 16;
inline constexpr std::size_t kReadAheadBytes = 1024 * 1024;

// The most messages one history page brings to the page: a page of more is
// cut to its newest this many, marked as having more (the rest comes as the
// page asks for older messages).
inline constexpr std::size_t kHistoryPageMessages = 100;

// Whether `generation` is still the session's current one (under the session lock).
bool is_current_generation(CoreClient& core, std::uint64_t generation);

}  // namespace tolvane::conn
