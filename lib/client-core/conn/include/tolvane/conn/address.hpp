// Server addresses: what the user types becomes the WebSocket endpoint, and
// the session's WebSocket address gives the base of the HTTP interface.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tolvane/conn/result.hpp"

namespace tolvane::conn {

class CoreClient;

inline constexpr std::string_view kEnterServerAddress = "Enter a server address";

// The WebSocket URL for a typed address (always "ws://…" or "wss://…"), or
// "Enter a server address" when nothing but white space was typed.
//
// An explicit scheme is kept (http/https become ws/wss). Without one the
// address gets plain "ws" only when its host is local: empty, "localhost",
// a ".local"/".localhost" name, a single label, a loopback/private/link-local
// IPv4 literal, or a loopback/link-local/unique-local IPv6 literal; a port
// never selects "ws" on its own (the password-derived key and the HTTP token
// must not cross the network in the clear), and port 443 always means "wss".
// No "/" after the scheme appends "/ws".
Result<std::string> websocket_url(std::string_view typed);

// The HTTP base of a WebSocket address: the scheme mapped (wss→https,
// ws→http) and everything from the first "/" after "://" removed.
std::string http_base_of(std::string_view server_url);

// (HTTP base, HTTP token) of the current session, copied under the session
// lock; "Not connected" when the session holds no HTTP token.
Result<std::pair<std::string, std::string>> http_base_url(CoreClient& core);

}  // namespace tolvane::conn
