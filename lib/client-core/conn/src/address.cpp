/*
 * Turns the server address a user types into the WebSocket URL to connect to, and a WebSocket URL
 * back into the HTTP base of the same host. An explicit scheme decides between ws and wss; without
 * one, the host text is classified by its form alone, with no name lookup. Loopback, private and
 * dotless hosts get ws, others wss. The session's stored URL and token are read together under the
 * session lock.
 */
#include "tolvane/conn/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/crypto/unicode.hpp"

namespace tolvane::conn {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Four parts of one to three digits, 0..255, no leading zero, at most 15 characters.
bool parse_dotted_quad(std::string_view l, std::array<int, 4>& octets) {
  if (l.size() > 15) return false;
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < l.size() && l[i] >= '0' && l[i] <= '9') {
      value = value * 10 + (l[i] - '0');
      ++i;
      // Stops at a fourth digit, so value stays below 10000 and cannot overflow.
      if (i - start > 3) return false;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && l[start] == '0')) return false;
    octets[part++] = value;
    // Returning at the fourth part keeps the index within octets and rejects trailing text such as
    // "1.2.3.4.".
    if (part == 4) return i == l.size();
    if (i >= l.size() || l[i] != '.') return false;
    ++i;
  }
}

bool is_private_ipv4(std::string_view l) {
  std::array<int, 4> o{};
  if (!parse_dotted_quad(l, o)) return false;
  return o[0] == 10 || o[0] == 127 || (o[0] == 169 && o[1] == 254) || (o[0] == 192 && o[1] == 168) ||
         (o[0] == 172 && o[1] >= 16 && o[1] <= 31);
}

// Loopback (::1), link-local (fe80::/10) or unique-local (fc00::/7).
bool is_local_ipv6(std::string_view literal) {
  // Drops a zone before parsing: "fe80::1%eth0" is read as "fe80::1".
  std::string text(literal.substr(0, literal.find('%')));
  std::array<unsigned char, 16> a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return false;
  bool loopback = a[15] == 1;
  for (std::size_t i = 0; i < 15 && loopback; ++i) loopback = a[i] == 0;
  // A /10 fixes only the top two bits of the second byte, so fe80 to febf match.
  const bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  const bool unique_local = (a[0] & 0xfe) == 0xfc;
  return loopback || link_local || unique_local;
}

// Whether a host typed without a scheme stays on plain ws.
bool is_local_host(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  std::string_view port;
  bool bracketed = false;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    bracketed = true;
    // Without a closing bracket, the rest of the text is taken as the name.
    name = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
      port = host.substr(close + 2);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // Port 443 outranks a local name: "localhost:443" gets wss.
  if (port == "443") return false;
  if (bracketed) return is_local_ipv6(name);
  const std::string l = ascii_lower(name);
  return l == "localhost" || ends_with(l, ".local") || ends_with(l, ".localhost") ||
         l.find('.') == std::string::npos || is_private_ipv4(l);
}

}  // namespace

Result<std::string> websocket_url(std::string_view typed) {
  const std::string_view a = crypto::trim_unicode_white_space(typed);
  if (a.empty()) return fail(std::string(kEnterServerAddress));
  std::string url;
  if (starts_with(a, "http://")) {
    url = "ws://" + std::string(a.substr(7));
  } else if (starts_with(a, "https://")) {
    url = "wss://" + std::string(a.substr(8));
  } else if (starts_with(a, "ws://") || starts_with(a, "wss://")) {
    url = std::string(a);
  } else {
    const std::string_view host = a.substr(0, a.find('/'));
    url = std::string(is_local_host(host) ? "ws" : "wss") + "://" + std::string(a);
  }
  const std::size_t sep = url.find("://");
  if (url.find('/', sep + 3) == std::string::npos) url += "/ws";
  return url;
}

std::string http_base_of(std::string_view server_url) {
  std::string base;
  if (starts_with(server_url, "wss://"))
    base = "https://" + std::string(server_url.substr(6));
  else if (starts_with(server_url, "ws://"))
    base = "http://" + std::string(server_url.substr(5));
  else
    base = std::string(server_url);
  const std::size_t sep = base.find("://");
  if (sep != std::string::npos) {
    const std::size_t slash = base.find('/', sep + 3);
    if (slash != std::string::npos) base.resize(slash);
  }
  return base;
}

Result<std::pair<std::string, std::string>> http_base_url(CoreClient& core) {
  // Held until the return, so the address and token belong to the same session.
  auto session = core.lock_session();
  if (session->http_token.empty()) return fail("Not connected");
  return std::pair{http_base_of(session->server_url), session->http_token};
}

}  // namespace tolvane::conn
