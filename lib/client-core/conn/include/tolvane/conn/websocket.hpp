// The WebSocket connection to the chat server (ws and wss), behind a plain
// interface so that only one translation unit compiles the WebSocket and TLS
// templates. All operations of one connection run on its own strand; at most
// one read and one write may be in progress at a time.
//
// Failures are described in the forms the user sees: "IO error: …", "TLS
// error: …", "HTTP error: 404 Not Found", "WebSocket protocol error: …",
// "URL error: …", "Space limit exceeded: …", "UTF-8 encoding error", …
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "tolvane/conn/result.hpp"

namespace tolvane::conn {

// Largest message accepted (a big sign-in reply fits with room).
inline constexpr std::size_t kMaxServerMessageBytes = 64 * 1024 * 1024;

struct WsFrame {
  enum class Kind {
    text,      // a text message, in `text`
    binary,    // a binary message (dropped by every reader)
    closed,    // the server's close frame was received (and answered)
    timeout,   // no frame within the read's idle limit
    error,     // the transport failed; `text` describes it
  };
  Kind kind = Kind::error;
  std::string text;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  struct OpenOutcome {
    std::shared_ptr<WebSocket> socket;  // set on success
    bool timed_out = false;
    std::string error;                 // the client's description otherwise
  };

  // Resolves, connects (TCP, TLS for wss with the system's roots and the
  // host name verified) and upgrades, all within `limit`. The upgrade sends
  // only Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key.
  static boost::asio::awaitable<OpenOutcome> open(boost::asio::io_context& io, std::string url,
                                                  std::chrono::milliseconds limit);

  // The next message. With an idle limit, the wait fails with `timeout`
  // when no frame at all (control frames count) arrives for that long; the
  // connection is then unusable.
  boost::asio::awaitable<WsFrame> read(std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);
  // Sends one text frame; the client's description on failure.
  boost::asio::awaitable<Result<void>> write_text(std::string text);
  // Sends a ping with an empty payload.
  boost::asio::awaitable<Result<void>> ping();
  // Sends a close frame (normal closure); the outcome is not reported.
  boost::asio::awaitable<void> close();
  // Drops the TCP connection without a close frame; pending operations end.
  void abort();

  // The connection's strand; every operation above runs on it.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::conn
