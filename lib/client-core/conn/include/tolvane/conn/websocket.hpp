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
#include <cstdint>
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
    text,    // a text message, in `text`
    binary,  // a binary message (dropped by every reader)
    closed,  // the server's close frame was received (and answered)
    error,   // the transport failed; `text` describes it
  };
  Kind kind = Kind::error;
  std::string text;
};

// What has moved on a connection since it opened. The limits on waiting for
// the server look at it twice, a limit apart, to tell a server that is slow
// but busy answering (a large message still arriving, a large frame of ours
// still being taken) from one that has stopped.
struct WsProgress {
  std::uint64_t pongs = 0;               // pong frames received
  std::uint64_t message_serial = 0;      // messages begun
  bool message_open = false;             // a message has begun to arrive and has not ended
  std::uint64_t open_message_bytes = 0;  // what has arrived of it (payload bytes)
  std::uint64_t write_serial = 0;        // frames of ours begun (text, ping, close)
  bool writing = false;                  // one of them is on its way out
  std::uint64_t written = 0;             // bytes the network has taken from this side
  std::uint64_t write_started_at = 0;    // `written` when the frame on its way out began
};

// The least a message on its way in, or a frame of ours on its way out,
// must move in a limit's time to count as moving: 2 KiB a second, slower
// than any working link. A frame trickled at a few bytes a second is a
// stalled connection, however long the frame claims to be.
inline constexpr std::uint64_t kMinProgressBytesPerSecond = 2048;

// Whether, between two looks `window` apart, a message partway in moved at
// least the least progress, or a frame of ours partway out did: the answer
// the server owes may be queued behind either.
bool kept_moving(const WsProgress& before, const WsProgress& now, std::chrono::milliseconds window);
// Whether the same frame of ours was on its way out at both looks and the
// network took less than the least progress of it: the server has stopped
// reading.
bool write_stalled(const WsProgress& before, const WsProgress& now, std::chrono::milliseconds window);
// Whether the same message was partway in at both looks and less than the
// least progress of it arrived: a message that will not end, however the
// server answers pings meanwhile.
bool read_stalled(const WsProgress& before, const WsProgress& now, std::chrono::milliseconds window);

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

  // The next message. Pings are answered and pongs counted on the way; no
  // frame from the server sets or extends a limit (see StepLimit and the
  // connection task for those).
  boost::asio::awaitable<WsFrame> read();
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
  // What has moved so far. On the strand only.
  WsProgress progress() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A limit on one step of a strict request-and-reply exchange, armed for as
// long as it lives (on the connection's strand): the reply must have come
// `window` after the step began. Pings and other frames from the server
// never extend it; the only grace is for an answer visibly on its way (a
// message, or the request itself, still moving at the least progress; see
// kept_moving), which earns another window. When it passes, the connection
// is dropped, so that the read or write in progress ends, and passed() says
// why.
class StepLimit {
 public:
  StepLimit(const std::shared_ptr<WebSocket>& socket, std::chrono::milliseconds window);
  ~StepLimit();
  StepLimit(const StepLimit&) = delete;
  StepLimit& operator=(const StepLimit&) = delete;
  bool passed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::conn
