// The core's one HTTP client (libcurl). Every request made through a handle
// from here has a 10-second connect limit and fails when no byte moves for
// 120 seconds; the "Expect: 100-continue" header is never sent. Certificates
// and host names are verified.
#pragma once

#include <chrono>
#include <optional>
#include <string>

using CURL = void;
struct curl_slist;

namespace tolvane::conn {

inline constexpr long kHttpConnectTimeoutSeconds = 10;
inline constexpr long kHttpStallSeconds = 120;
inline constexpr std::size_t kHttpErrorBodyLimit = 64 * 1024;

struct HttpClientOptions {
  long connect_timeout_seconds = kHttpConnectTimeoutSeconds;
  long stall_seconds = kHttpStallSeconds;
  std::optional<std::string> ca_file;  // extra trust anchor (tests' loopback CA)
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A fresh easy handle with the client's settings applied; the caller owns
  // it (curl_easy_cleanup). nullptr when libcurl cannot make one.
  CURL* new_handle() const;
  // The header list that clears "Expect:"; the caller frees it
  // (curl_slist_free_all) after the request.
  static ::curl_slist* no_expect_headers(::curl_slist* list);
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace tolvane::conn
