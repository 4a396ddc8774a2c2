// Blocking HTTP GET on libcurl with the project's limits: a 10 s connect
// limit, and a stall limit (no byte for 120 s fails the request).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/updater/result.hpp"

namespace tolvane::updater::http {

inline constexpr long kConnectTimeoutSeconds = 10;
inline constexpr long kStallSeconds = 120;
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

struct Response {
  long status = 0;
  std::string body;  // for a status outside 200-299: at most kErrorBodyLimit bytes
};

// Called for each received piece of a successful (2xx) body, with the piece's
// length and the Content-Length (nullopt when the server sent none).
using PieceCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// GETs `url`. Only https is accepted, and plain http to a loopback address.
// A 2xx body larger than `max_body` fails the request with `too_large_text`.
// Transport failures come back as "<what> failed: <libcurl's reason>".
Result<Response> get(const std::string& url, std::size_t max_body, std::string_view what,
                     std::string_view too_large_text, const PieceCallback& on_piece = {});

// "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long status);

// True for an address this updater may fetch.
bool url_allowed(std::string_view url);

}  // namespace tolvane::updater::http
