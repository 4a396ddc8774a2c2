/*
 * Runs the opening exchange with a server as coroutines: connect, read its challenge, then send
 * requests and read one reply to each. Failures come back as sentences in a Result. Each wait for
 * a message is bound by a step limit, and a request shares one limit with its reply.
 */
#include "tolvane/conn/exchange.hpp"

#include "tolvane/conn/address.hpp"

namespace tolvane::conn {

using boost::asio::awaitable;

namespace {

// The next text frame, under a step limit the caller armed.
awaitable<Result<wire::ServerMsg>> next_server_msg(WebSocket& socket, const StepLimit& limit) {
  for (;;) {
    WsFrame frame = co_await socket.read();
    // Looked at before the frame's kind, so a read that ends after the limit is reported as
    // silence, whatever it brought.
    if (limit.passed()) co_return fail("Server did not respond");
    switch (frame.kind) {
      case WsFrame::Kind::closed: co_return fail("Connection closed by server");
      case WsFrame::Kind::error:
        // These two error texts mean an ordinary close and get the same wording as a closed frame.
        if (frame.text == "Connection closed normally" || frame.text == "Trying to work with closed connection")
          co_return fail("Connection closed by server");
        co_return fail(std::move(frame.text));
      // The limit is not renewed, so a run of binary frames cannot prolong the wait.
      case WsFrame::Kind::binary: continue;
      case WsFrame::Kind::text: {
        auto msg = wire::parse_server_msg(frame.text);
        if (!msg) co_return fail("Bad server message: " + msg.error().text());
        co_return std::move(*msg);
      }
    }
  }
}

}  // namespace

awaitable<Result<wire::ServerMsg>> read_server_msg(CoreClient& core, const std::shared_ptr<WebSocket>& socket) {
  const StepLimit limit(socket, core.timings().reply_limit);
  // Awaited here instead of handing the awaitable back, since `limit` must live in this coroutine
  // until the read is over.
  co_return co_await next_server_msg(*socket, limit);
}

awaitable<Result<wire::ServerMsg>> request_reply(CoreClient& core, ServerHandshake& handshake,
                                                const wire::ClientMsg& msg) {
  std::string text;
  text.reserve(128);
  if (auto written = wire::write_client_msg(msg, text); !written) co_return fail(written.error().text());
  // One limit over the request and its reply: a server that stops reading
  // is as silent as one that never answers.
  const StepLimit limit(handshake.socket, core.timings().reply_limit);
  auto sent = co_await handshake.socket->write_text(std::move(text));
  // Asked before the write's own error, so a write that fails after the limit is also reported as
  // no response.
  if (limit.passed()) co_return fail("Server did not respond");
  if (!sent) co_return fail(sent.error());
  co_return co_await next_server_msg(*handshake.socket, limit);
}

awaitable<Result<ServerHandshake>> connect_server(CoreClient& core, std::string address) {
  auto url = websocket_url(address);
  if (!url) co_return fail(url.error());
  auto opened = co_await WebSocket::open(core.runtime().io(), *url, core.timings().connect_limit);
  if (opened.timed_out) co_return fail("Couldn't reach the server (timed out)");
  if (!opened.socket) co_return fail("Couldn't reach the server: " + opened.error);
  // The challenge has its own reply limit, counted from here and not from the start of connecting.
  auto first = co_await read_server_msg(core, opened.socket);
  if (!first) co_return fail(first.error());
  auto* challenge = std::get_if<wire::server::Challenge>(&*first);
  if (!challenge) co_return fail("Unexpected handshake from server");
  // Only an equal version will do: a newer server is refused just as an older one is.
  if (challenge->protocol != PROTOCOL_VERSION)
    co_return fail("Server speaks protocol v" + std::to_string(challenge->protocol) + ", this client needs v" +
                   std::to_string(PROTOCOL_VERSION) + ". Update Calvaren.");
  ServerHandshake handshake;
  handshake.url = std::move(*url);
  handshake.socket = std::move(opened.socket);
  // `challenge` points into `first`, so its fields are moved out while `first` is still alive.
  handshake.nonce = std::move(challenge->nonce);
  handshake.server_name = std::move(challenge->server_name);
  handshake.signup = std::move(challenge->signup);
  co_return handshake;
}

}  // namespace tolvane::conn
