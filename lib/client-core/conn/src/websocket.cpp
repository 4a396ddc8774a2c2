// The only translation unit that compiles the WebSocket and TLS templates.
#include "tolvane/conn/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <limits>
#include <mutex>

namespace tolvane::conn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// With this token a co_await yields a tuple that starts with the error code, where plain
// use_awaitable would throw. Failures thus stay ordinary values that describe() can turn into
// text.
constexpr auto kNoThrow = asio::as_tuple(use_awaitable);

// The order of the tests matters: single codes come before the category checks. `closed` belongs
// to the WebSocket category, stream_truncated to the TLS stream category and end_of_stream to the
// HTTP one, so a category test placed first would swallow their own texts.
std::string describe(const error_code& ec) {
  if (ec == websocket::error::closed) return "Connection closed normally";
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream)
    return "WebSocket protocol error: Connection reset without closing handshake";
  // Closing the socket under a pending operation ends it with operation_aborted; starting one on a
  // socket already closed gives bad_descriptor.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return "Trying to work with closed connection";
  if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big)
    return "Space limit exceeded: Message too long";
  if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error";
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    return "TLS error: " + ec.message();
  // The category is reached through one of its codes, here `closed`; which code is used makes no
  // difference.
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return "WebSocket protocol error: " + ec.message();
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
    return "HTTP format error: " + ec.message();
  return "IO error: " + ec.message();
}

struct ParsedUrl {
  bool secure = false;
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // Host header: the authority without user information
  std::string target;     // path and query
};

// The scheme must be in lower case and comes first, since the rest is cut by its length. Failures
// return an error text and never a half-filled result.
Result<ParsedUrl> parse_ws_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.substr(0, 6) == "wss://") {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.substr(0, 5) == "ws://") {
    rest = url.substr(5);
  } else {
    return fail("URL error: URL scheme not supported");
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last '@' ends the user information, so an '@' inside that part does not end up in the
  // host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (tail.find('#') != std::string_view::npos) tail = tail.substr(0, tail.find('#'));
  // The request target has to begin with '/': an empty tail becomes "/", and "?x=1" becomes
  // "/?x=1".
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled before the search for a colon, because an IPv6 address has colons of its
  // own. After the ']' there may be nothing or a port with its colon.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("URL error: invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("URL error: invalid port number");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("URL error: No host name in the URL");
  // The cast to unsigned keeps bytes of 0x80 and above from comparing as negative and being
  // rejected as control characters.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '%' || c == '<' || c == '>' || c == '"')
      return fail("URL error: invalid domain character");
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("URL error: invalid port number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Testing after each digit also keeps the sum small: it cannot exceed 65535 * 10 + 9 before
      // the return, however long the digit string is.
      if (value > 65535) return fail("URL error: invalid port number");
    }
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  out.authority = std::string(authority);
  return out;
}

// The client's TLS settings: the system's trusted roots, peer verification.
ssl::context& tls_context() {
  // The first caller builds the context and concurrent callers wait for it; later ones share it.
  // If the setup throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  static std::unique_ptr<ssl::context> context;
  std::call_once(once, [] {
    context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
  });
  return *context;
}

}  // namespace

// Hides whether the stream below is plain TCP or TLS, which are two different template types.
// WebSocket forwards its calls to this interface.
struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual awaitable<WsFrame> read() = 0;
  virtual awaitable<Result<void>> write_text(std::string text) = 0;
  virtual awaitable<Result<void>> ping() = 0;
  virtual awaitable<void> close() = 0;
  virtual void abort() = 0;
  virtual asio::any_io_executor executor() const = 0;
  virtual WsProgress progress() const = 0;
};

namespace {

// Counts the bytes the network takes from this side, and limits nothing.
class CountingRatePolicy {
 public:
  std::uint64_t written() const noexcept { return written_; }

 private:
  // Beast calls the private hooks below through this friend class.
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = (std::numeric_limits<std::size_t>::max)();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  // The policy sits in the TCP layer, so on a TLS connection this counts encrypted bytes,
  // including those of both handshakes. The total only grows, which lets two snapshots be
  // subtracted.
  void transfer_write_bytes(std::size_t n) noexcept { written_ += n; }
  void on_timer() const noexcept {}
  std::uint64_t written_ = 0;
};

using TcpLayer = beast::basic_stream<tcp, asio::any_io_executor, CountingRatePolicy>;

// How much of a message one read step takes at most, so that a large
// message shows its progress as it arrives.
constexpr std::size_t kReadStepBytes = 64 * 1024;

// `Next` is TcpLayer for ws and an ssl_stream over it for wss. Objects must be held by a
// shared_ptr, since the coroutines below call shared_from_this() to stay alive while suspended.
template <class Next>
struct StreamImpl final : WebSocket::Impl, std::enable_shared_from_this<StreamImpl<Next>> {
  template <class... Args>
  explicit StreamImpl(asio::any_io_executor ex, Args&&... args) : executor_(ex), ws(std::forward<Args>(args)...) {}

  asio::any_io_executor executor_;
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  // The serials tell one message or write from the next, so that byte counts from two snapshots
  // are compared only when they belong to the same one.
  WsProgress moved;

  void setup_options() {
    // A longer message makes the read fail, and describe() reports it as "Space limit exceeded".
    ws.read_message_max(kMaxServerMessageBytes);
    ws.auto_fragment(false);
    // Only the answers to this side's own pings count; the server's pings
    // are answered by the stream and change nothing here.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++moved.pongs;
    });
  }

  // Ends the connection without a WebSocket or TLS goodbye; pending operations then complete with
  // an error. Errors are ignored, so calling it again on a closed socket does nothing.
  void lowest_close() {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  WsProgress progress() const override {
    WsProgress now = moved;
    now.written = beast::get_lowest_layer(ws).rate_policy().written();
    return now;
  }

  // Marks a frame of ours on its way out for the length of a write.
  struct Writing {
    explicit Writing(StreamImpl& s) : self(s) {
      ++self.moved.write_serial;
      self.moved.writing = true;
      // Kept so that a write begun between two looks can be measured from its own start and not
      // from the older snapshot.
      self.moved.write_started_at = beast::get_lowest_layer(self.ws).rate_policy().written();
    }
    ~Writing() { self.moved.writing = false; }
    StreamImpl& self;
  };

  // Returns one whole message, or a frame of kind closed or error. The local `keep` holds the
  // stream while the coroutine is suspended, even if the WebSocket that started it is destroyed
  // meanwhile.
  awaitable<WsFrame> read() override {
    auto keep = this->shared_from_this();
    buffer.clear();
    // The message comes in steps, so that its progress shows while it is
    // still arriving.
    for (;;) {
      // A message of 150 KiB takes at least three steps, and the counters in `moved` are updated
      // after each of them.
      auto [ec, n] = co_await ws.async_read_some(buffer, kReadStepBytes, kNoThrow);
      if (ec) {
        // The part already received is dropped, and with message_open false the limits stop
        // counting it as a message in progress.
        moved.message_open = false;
        buffer.clear();
        if (ec == websocket::error::closed) co_return WsFrame{WsFrame::Kind::closed, {}};
        co_return WsFrame{WsFrame::Kind::error, describe(ec)};
      }
      if (!moved.message_open) {
        moved.message_open = true;
        ++moved.message_serial;
        moved.open_message_bytes = 0;
      }
      moved.open_message_bytes += n;
      if (ws.is_message_done()) break;
    }
    moved.message_open = false;
    std::string text = beast::buffers_to_string(buffer.data());
    // Clearing keeps the storage. It has to come before the shrinking, which keeps room for
    // whatever the buffer still holds.
    buffer.clear();
    // A large message's room goes with it; small ones reuse the buffer.
    if (buffer.capacity() > kReadStepBytes * 4) buffer.shrink_to_fit();
    co_return WsFrame{ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary, std::move(text)};
  }

  // The text is taken by value and so lives in the coroutine's frame, which keeps the buffer
  // passed to async_write valid until the write completes.
  awaitable<Result<void>> write_text(std::string text) override {
    auto keep = this->shared_from_this();
    Writing writing(*this);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kNoThrow);
    (void)n;
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
  }

  awaitable<Result<void>> ping() override {
    auto keep = this->shared_from_this();
    Writing writing(*this);
    const websocket::ping_data empty_payload;
    auto [ec] = co_await ws.async_ping(empty_payload, kNoThrow);
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
  }

  // async_close sends the close frame and then waits for the peer's, so `writing` stays set during
  // that wait too. The outcome is dropped because the connection is over either way.
  awaitable<void> close() override {
    auto keep = this->shared_from_this();
    Writing writing(*this);
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kNoThrow);
    (void)ec;
  }

  void abort() override { lowest_close(); }
  asio::any_io_executor executor() const override { return executor_; }
};

// Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key: nothing else.
void decorate_upgrade(websocket::request_type& req) {
  // Both values are copied first because clear() destroys the fields they are read from. The key
  // must be the one the stream generated, since it checks the server's answer against it.
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  req.clear();
  req.set(http::field::host, host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
}

std::string upgrade_failure(const error_code& ec, const websocket::response_type& res) {
  // A server that answers with an ordinary status gets a text such as "HTTP error: 404 Not Found";
  // the standard phrase fills in when the response has none.
  if (ec == websocket::error::upgrade_declined && res.result_int() != 101) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    return "HTTP error: " + std::to_string(res.result_int()) + " " + reason;
  }
  return describe(ec);
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closing the socket ends a read or write still suspended. The Impl itself goes away when the last
// of those coroutines releases its `keep`.
WebSocket::~WebSocket() {
  if (impl_) impl_->abort();
}

// An awaitable does not start until it is awaited, and only then does the Impl take its own
// reference. The WebSocket must therefore live at least until that point.
awaitable<WsFrame> WebSocket::read() { return impl_->read(); }
awaitable<Result<void>> WebSocket::write_text(std::string text) { return impl_->write_text(std::move(text)); }
awaitable<Result<void>> WebSocket::ping() { return impl_->ping(); }
awaitable<void> WebSocket::close() { return impl_->close(); }
void WebSocket::abort() { impl_->abort(); }
asio::any_io_executor WebSocket::executor() const { return impl_->executor(); }
WsProgress WebSocket::progress() const { return impl_->progress(); }

awaitable<WebSocket::OpenOutcome> WebSocket::open(asio::io_context& io, std::string url,
                                                    std::chrono::milliseconds limit) {
  (void)io;
  // The resolver, timer and stream all use the caller's executor. When that is a strand, the
  // timer's handler cannot run at the same time as a step of this coroutine.
  auto ex = co_await asio::this_coro::executor;
  OpenOutcome outcome;
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    outcome.error = parsed.error();
    co_return outcome;
  }

  // One limit over resolution, TCP, TLS and the upgrade: when it passes,
  // the resolver is cancelled and the socket closed, which ends whatever
  // step is running.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // The timer's state is shared because cancel() only queues the handler, which may run after this
  // coroutine has returned.
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  auto expired = std::make_shared<bool>(false);
  auto socket_closer = std::make_shared<std::function<void()>>();
  timer->async_wait([resolver, expired, socket_closer](error_code ec) {
    if (ec) return;
    *expired = true;
    resolver->cancel();
    if (*socket_closer) (*socket_closer)();
  });
  // Has to run on each way out once the timer is started. Emptying the closer matters when the
  // timer has fired but its handler is still queued: cancel() cannot stop it, and it would
  // otherwise close the socket just handed to the caller.
  auto finish_timeout = [&]() {
    timer->cancel();
    *socket_closer = nullptr;
  };

  // Named, not a structured binding: the connect step below is a lambda
  // that reads the endpoints, and clang 14 cannot capture a binding.
  auto resolved = co_await resolver->async_resolve(parsed->host, parsed->port, kNoThrow);
  const error_code rec = std::get<0>(resolved);
  const tcp::resolver::results_type endpoints = std::move(std::get<1>(resolved));
  // Tested before the resolver's error, because cancelling makes the resolve fail as well and the
  // caller would get that text in place of a timeout.
  if (*expired) {
    outcome.timed_out = true;
    finish_timeout();
    co_return outcome;
  }
  if (rec) {
    finish_timeout();
    outcome.error = describe(rec);
    co_return outcome;
  }
  if (endpoints.empty()) {
    finish_timeout();
    outcome.error = "IO error: could not resolve to any address";
    co_return outcome;
  }

  // The steps shared by both schemes; `tls_step` is the one that differs. Capturing by reference
  // works because open() awaits this coroutine while its locals are alive.
  auto run = [&](auto impl, auto& tcp_layer, auto& tls_step) -> awaitable<void> {
    *socket_closer = [weak = std::weak_ptr(impl)] {
      if (auto self = weak.lock()) self->lowest_close();
    };
    error_code ec;
    for (const auto& entry : endpoints) {
      error_code ignored;
      // Closing before each attempt lets async_connect open a fresh socket of the endpoint's own
      // family, so an IPv4 address can follow a failed IPv6 one. `ec` keeps the result of the last
      // attempt.
      tcp_layer.socket().close(ignored);
      auto [cec] = co_await tcp_layer.socket().async_connect(entry.endpoint(), kNoThrow);
      ec = cec;
      if (!ec || *expired) break;
    }
    if (!ec && !*expired) ec = co_await tls_step();
    websocket::response_type res;
    if (!ec && !*expired) {
      impl->setup_options();
      impl->ws.set_option(websocket::stream_base::decorator(&decorate_upgrade));
      auto [hec] = co_await impl->ws.async_handshake(res, parsed->authority, parsed->target, kNoThrow);
      ec = hec;
    }
    // The time limit wins over any other result, even a handshake that succeeded just as it
    // passed.
    if (*expired) {
      outcome.timed_out = true;
    } else if (ec) {
      outcome.error = upgrade_failure(ec, res);
    } else {
      outcome.socket = std::make_shared<WebSocket>(impl);
    }
    if (!outcome.socket) impl->lowest_close();
    finish_timeout();
  };

  if (parsed->secure) {
    using Next = beast::ssl_stream<TcpLayer>;
    // The first `ex` is kept as executor_, the second is forwarded to the stream's constructor.
    auto impl = std::make_shared<StreamImpl<Next>>(ex, ex, tls_context());
    auto& tls = impl->ws.next_layer();
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    const bool is_ip = [&] {
      error_code aec;
      asio::ip::make_address(parsed->host, aec);
      return !aec;
    }();
    // The server name extension carries host names and not IP addresses, so it is left out for a
    // literal address. The certificate check below applies to both.
    if (!is_ip) SSL_set_tlsext_host_name(tls.native_handle(), parsed->host.c_str());
    tls.set_verify_callback(ssl::host_name_verification(parsed->host));
    auto tls_step = [&]() -> awaitable<error_code> {
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kNoThrow);
      co_return tec;
    };
    co_await run(impl, tcp_layer, tls_step);
  } else {
    using Next = TcpLayer;
    auto impl = std::make_shared<StreamImpl<Next>>(ex, ex);
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    auto no_tls = [&]() -> awaitable<error_code> { co_return error_code{}; };
    co_await run(impl, tcp_layer, no_tls);
  }
  co_return outcome;
}

// ---------------------------------------------------------------------------
// Limits on waiting for the server

namespace {

// The number of bytes a window must move: 2000 ms asks for twice the per-second minimum. The
// floors of 1 ms and 1 byte keep a tiny window from accepting no bytes at all as progress.
std::uint64_t least_progress(std::chrono::milliseconds window) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(window.count(), 1));
  return std::max<std::uint64_t>(1, kMinProgressBytesPerSecond * ms / 1000);
}

}  // namespace

// Enough bytes in one direction suffice. If the open message went from 100 to 5100 bytes, 5000
// count; if its serial changed, its bytes count from zero. With no message open and no write
// running the answer is false, so plain waiting uses up the window.
bool kept_moving(const WsProgress& before, const WsProgress& now, std::chrono::milliseconds window) {
  const std::uint64_t least = least_progress(window);
  if (now.message_open) {
    const bool same = before.message_open && before.message_serial == now.message_serial;
    const std::uint64_t in = same ? now.open_message_bytes - before.open_message_bytes : now.open_message_bytes;
    if (in >= least) return true;
  }
  if (now.writing) {
    const bool same = before.writing && before.write_serial == now.write_serial;
    const std::uint64_t out = now.written - (same ? before.written : now.write_started_at);
    if (out >= least) return true;
  }
  return false;
}

// True only for one write seen in both snapshots; a write begun in between is not judged until a
// later look.
bool write_stalled(const WsProgress& before, const WsProgress& now, std::chrono::milliseconds window) {
  return now.writing && before.writing && before.write_serial == now.write_serial &&
         now.written - before.written < least_progress(window);
}

// The serial is compared before the subtraction: the count restarts with each message, and
// subtracting across two messages could wrap around.
bool read_stalled(const WsProgress& before, const WsProgress& now, std::chrono::milliseconds window) {
  return now.message_open && before.message_open && before.message_serial == now.message_serial &&
         now.open_message_bytes - before.open_message_bytes < least_progress(window);
}

// Shared between StepLimit and the timer's handler, so the handler finds it intact after the
// StepLimit is gone. The weak pointer keeps a running limit from holding the socket open.
struct StepLimit::State : std::enable_shared_from_this<State> {
  State(const std::shared_ptr<WebSocket>& s, std::chrono::milliseconds w)
      : socket(s), window(w), timer(s->executor()), look(s->progress()) {}
  std::weak_ptr<WebSocket> socket;
  std::chrono::milliseconds window;
  asio::steady_timer timer;
  WsProgress look;
  bool armed = true;
  bool passed = false;

  void arm() {
    timer.expires_after(window);
    // Needs an owning shared_ptr, which does not exist yet inside State's constructor; that is why
    // StepLimit calls arm() afterwards.
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->armed) return;
      auto s = self->socket.lock();
      if (!s) return;
      const WsProgress now = s->progress();
      // Progress buys another full window, measured from this new snapshot. A slow but moving
      // message can so outlast the window many times over.
      if (kept_moving(self->look, now, self->window)) {
        self->look = now;
        self->arm();
        return;
      }
      // Set before the abort, so that the code resumed by the closed socket can tell a passed
      // limit from a lost connection.
      self->passed = true;
      s->abort();
    });
  }
};

StepLimit::StepLimit(const std::shared_ptr<WebSocket>& socket, std::chrono::milliseconds window)
    : state_(std::make_shared<State>(socket, window)) {
  state_->arm();
}

StepLimit::~StepLimit() {
  // Runs on the connection's strand, as the timer's handler does: once
  // disarmed, a handler already queued does nothing.
  state_->armed = false;
  state_->timer.cancel();
}

bool StepLimit::passed() const { return state_->passed; }

}  // namespace tolvane::conn
