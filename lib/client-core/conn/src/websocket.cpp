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

constexpr auto kNoThrow = asio::as_tuple(use_awaitable);

std::string describe(const error_code& ec) {
  if (ec == websocket::error::closed) return "Connection closed normally";
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream)
    return "WebSocket protocol error: Connection reset without closing handshake";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return "Trying to work with closed connection";
  if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big)
    return "Space limit exceeded: Message too long";
  if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error";
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    return "TLS error: " + ec.message();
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
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (tail.find('#') != std::string_view::npos) tail = tail.substr(0, tail.find('#'));
  out.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  std::string_view host = authority;
  std::string_view port;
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
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '%' || c == '<' || c == '>' || c == '"')
      return fail("URL error: invalid domain character");
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("URL error: invalid port number");
      value = value * 10 + static_cast<unsigned long>(c - '0');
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

struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual awaitable<WsFrame> read(std::optional<std::chrono::milliseconds> idle_limit) = 0;
  virtual awaitable<Result<void>> write_text(std::string text) = 0;
  virtual awaitable<Result<void>> ping() = 0;
  virtual awaitable<void> close() = 0;
  virtual void abort() = 0;
  virtual asio::any_io_executor executor() const = 0;
};

namespace {

template <class Next>
struct StreamImpl final : WebSocket::Impl, std::enable_shared_from_this<StreamImpl<Next>> {
  template <class... Args>
  explicit StreamImpl(asio::any_io_executor ex, Args&&... args)
      : executor_(ex), ws(std::forward<Args>(args)...), idle_timer(ex) {}

  asio::any_io_executor executor_;
  websocket::stream<Next> ws;
  asio::steady_timer idle_timer;
  beast::flat_buffer buffer;
  std::chrono::milliseconds idle_limit{0};
  Clock::time_point deadline{};
  bool watching = false;
  bool timed_out = false;

  void setup_options() {
    ws.read_message_max(kMaxServerMessageBytes);
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type, beast::string_view) {
      if (watching) deadline = Clock::now() + idle_limit;
    });
  }

  void lowest_close() {
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void arm_idle_timer() {
    idle_timer.expires_at(deadline);
    idle_timer.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->watching) return;
      if (Clock::now() >= self->deadline) {
        self->timed_out = true;
        self->lowest_close();
      } else {
        self->arm_idle_timer();
      }
    });
  }

  awaitable<WsFrame> read(std::optional<std::chrono::milliseconds> limit) override {
    auto keep = this->shared_from_this();
    if (limit) {
      idle_limit = *limit;
      deadline = Clock::now() + *limit;
      watching = true;
      timed_out = false;
      arm_idle_timer();
    }
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
    (void)n;
    if (limit) {
      watching = false;
      idle_timer.cancel();
      if (timed_out) co_return WsFrame{WsFrame::Kind::timeout, {}};
    }
    if (ec == websocket::error::closed) co_return WsFrame{WsFrame::Kind::closed, {}};
    if (ec) co_return WsFrame{WsFrame::Kind::error, describe(ec)};
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.clear();
    co_return WsFrame{ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary, std::move(text)};
  }

  awaitable<Result<void>> write_text(std::string text) override {
    auto keep = this->shared_from_this();
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kNoThrow);
    (void)n;
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
  }

  awaitable<Result<void>> ping() override {
    auto keep = this->shared_from_this();
    const websocket::ping_data empty_payload;
    auto [ec] = co_await ws.async_ping(empty_payload, kNoThrow);
    if (ec) co_return fail(describe(ec));
    co_return Result<void>{};
  }

  awaitable<void> close() override {
    auto keep = this->shared_from_this();
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kNoThrow);
    (void)ec;
  }

  void abort() override { lowest_close(); }
  asio::any_io_executor executor() const override { return executor_; }
};

// Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key: nothing else.
void decorate_upgrade(websocket::request_type& req) {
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
  if (ec == websocket::error::upgrade_declined && res.result_int() != 101) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    return "HTTP error: " + std::to_string(res.result_int()) + " " + reason;
  }
  return describe(ec);
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_) impl_->abort();
}

awaitable<WsFrame> WebSocket::read(std::optional<std::chrono::milliseconds> idle_limit) {
  return impl_->read(idle_limit);
}
awaitable<Result<void>> WebSocket::write_text(std::string text) { return impl_->write_text(std::move(text)); }
awaitable<Result<void>> WebSocket::ping() { return impl_->ping(); }
awaitable<void> WebSocket::close() { return impl_->close(); }
void WebSocket::abort() { impl_->abort(); }
asio::any_io_executor WebSocket::executor() const { return impl_->executor(); }

awaitable<WebSocket::OpenOutcome> WebSocket::open(asio::io_context& io, std::string url,
                                                    std::chrono::milliseconds limit) {
  (void)io;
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
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  auto expired = std::make_shared<bool>(false);
  auto socket_closer = std::make_shared<std::function<void()>>();
  timer->async_wait([resolver, expired, socket_closer](error_code ec) {
    if (ec) return;
    *expired = true;
    resolver->cancel();
    if (*socket_closer) (*socket_closer)();
  });
  auto finish_timeout = [&]() {
    timer->cancel();
    *socket_closer = nullptr;
  };

  // Named, not a structured binding: the connect step below is a lambda
  // that reads the endpoints, and clang 14 cannot capture a binding.
  auto resolved = co_await resolver->async_resolve(parsed->host, parsed->port, kNoThrow);
  const error_code rec = std::get<0>(resolved);
  const tcp::resolver::results_type endpoints = std::move(std::get<1>(resolved));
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

  auto run = [&](auto impl, auto& tcp_layer, auto& tls_step) -> awaitable<void> {
    *socket_closer = [weak = std::weak_ptr(impl)] {
      if (auto self = weak.lock()) self->lowest_close();
    };
    error_code ec;
    for (const auto& entry : endpoints) {
      error_code ignored;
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
    using Next = beast::ssl_stream<beast::tcp_stream>;
    auto impl = std::make_shared<StreamImpl<Next>>(ex, ex, tls_context());
    auto& tls = impl->ws.next_layer();
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    const bool is_ip = [&] {
      error_code aec;
      asio::ip::make_address(parsed->host, aec);
      return !aec;
    }();
    if (!is_ip) SSL_set_tlsext_host_name(tls.native_handle(), parsed->host.c_str());
    tls.set_verify_callback(ssl::host_name_verification(parsed->host));
    auto tls_step = [&]() -> awaitable<error_code> {
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kNoThrow);
      co_return tec;
    };
    co_await run(impl, tcp_layer, tls_step);
  } else {
    using Next = beast::tcp_stream;
    auto impl = std::make_shared<StreamImpl<Next>>(ex, ex);
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);
    auto no_tls = [&]() -> awaitable<error_code> { co_return error_code{}; };
    co_await run(impl, tcp_layer, no_tls);
  }
  co_return outcome;
}

}  // namespace tolvane::conn
