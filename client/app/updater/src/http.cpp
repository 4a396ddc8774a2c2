/*
 * Performs one blocking GET per call and gathers the body in memory under a size limit. get()
 * checks the address, sets up a libcurl handle and runs it; libcurl then calls on_write for each
 * received piece, and the two share a Transfer on get()'s stack. on_write sorts pieces by the
 * status of their response and records why it stopped a transfer, which get() reads once the
 * request has ended. A status outside 200-299 is still a successful Result, so callers must look
 * at the status themselves.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tolvane::updater::http {
namespace {

constexpr long kReceiveBufferBytes = 128 * 1024;

// State of one request, reached by on_write through its user pointer. It must outlive
// curl_easy_perform, as must the callback that on_piece points to.
struct Transfer {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  const PieceCallback* on_piece = nullptr;
  Response response;
  bool in_success_body = false;
  bool too_large = false;
  std::optional<std::uint64_t> total;
};

// Returning anything other than length makes libcurl abort the transfer, so the oversize branches
// return 0 after setting too_large.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The status of the response this piece belongs to.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // An error body is only kept for diagnosis, and only its beginning.
    std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, t->response.body.size());
    // With 60 KiB kept, a 10 KiB piece adds only 4 KiB. The full length is still returned, so the
    // transfer runs on and the caller gets the status.
    t->response.body.append(data, std::min(room, length));
    return length;
  }
  // On the first 2xx piece, text kept from an earlier response of the same transfer is dropped, so
  // the body holds only the final answer.
  if (!t->in_success_body) {
    t->in_success_body = true;
    t->response.body.clear();
    curl_off_t content_length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
    if (content_length >= 0) t->total = static_cast<std::uint64_t>(content_length);
    // An announced length over the limit stops the request before any of the body is stored.
    if (t->total && *t->total > t->max_body) {
      t->too_large = true;
      return 0;
    }
  }
  // Catches bodies whose length was not announced. A body of exactly max_body bytes still passes.
  if (t->response.body.size() + length > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, length);
  if (t->on_piece && *t->on_piece) (*t->on_piece)(length, t->total);
  return length;
}

// call_once lets requests from several worker threads share a single global initialisation.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

bool url_allowed(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (url.size() > kHttps.size() && url.substr(0, kHttps.size()) == kHttps) return true;
  if (!(url.size() > kHttp.size() && url.substr(0, kHttp.size()) == kHttp)) return false;
  std::string_view authority = url.substr(kHttp.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // With user information, the text before the first colon could be a user name instead of the
  // host, so such addresses are refused.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // An IPv6 host contains colons, so it is cut after its bracket: [::1]:8080 gives [::1].
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return is_loopback_host(host);
}

Result<Response> get(const std::string& url, std::size_t max_body, std::string_view what,
                     std::string_view too_large_text, const PieceCallback& on_piece) {
  if (!url_allowed(url)) return fail(std::string(what) + " failed: the address is not an https address");
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return fail(std::string(what) + " failed: out of memory");
  Transfer t;
  t.handle = handle.get();
  t.max_body = max_body;
  t.on_piece = &on_piece;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed when requests run on worker
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may lead only to https, even when the first address was plain http on loopback.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tolvane-updater");
  // Larger pieces: fewer progress events for the page on a fast link.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode code = curl_easy_perform(h);
  // Tested before the code, because a stop by on_write also surfaces as a libcurl write error and
  // would hide the real reason.
  if (t.too_large) return fail(std::string(too_large_text));
  if (code != CURLE_OK) {
    std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return fail(std::string(what) + " failed: " + reason);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

// A code without an entry keeps its number: 299 gives "299 <unknown status code>".
std::string status_text(long status) {
  struct Reason {
    long code;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const Reason& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + r.text;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace tolvane::updater::http
