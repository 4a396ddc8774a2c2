// Connecting to the server and the strict one-request-one-reply turns of the
// account exchanges. Every routine here runs inside a coroutine on a strand
// of the core's io pool and takes no CoreClient lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/result.hpp"
#include "tolvane/conn/websocket.hpp"
#include "tolvane/wire/client_msg.hpp"
#include "tolvane/wire/server_msg.hpp"

namespace tolvane::conn {

inline constexpr std::uint32_t PROTOCOL_VERSION = 3;

// An open connection just after the server's challenge. Releasing it closes
// the connection without a close frame.
struct ServerHandshake {
  std::string url;
  std::shared_ptr<WebSocket> socket;  // both halves: one reader and one writer at a time
  std::string nonce;
  std::string server_name;
  wire::SignupInfo signup;
};

// The address through websocket_url, the connection within the connect limit,
// then the first message, which must be a challenge for protocol 3.
boost::asio::awaitable<Result<ServerHandshake>> connect_server(CoreClient& core, std::string address);

// The next text frame decoded (non-text frames skipped), within one reply
// limit that nothing from the server extends (see StepLimit): "Server did
// not respond", "Connection closed by server", "Bad server message: …" or
// the transport's description.
boost::asio::awaitable<Result<wire::ServerMsg>> read_server_msg(CoreClient& core,
                                                               const std::shared_ptr<WebSocket>& socket);

// Sends one client message as one text frame and returns the next server
// message, the sending and the reply within one reply limit.
boost::asio::awaitable<Result<wire::ServerMsg>> request_reply(CoreClient& core, ServerHandshake& handshake,
                                                             const wire::ClientMsg& msg);

}  // namespace tolvane::conn
