#include "tolvane/conn/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tolvane::conn {
namespace {

std::once_flag curl_init_once;

}  // namespace

// The library (and the TLS library under it) is set up with the first
// request, not when the client is made at start-up: a session that never
// fetches over HTTP never pays for it.
HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

CURL* HttpClient::new_handle() const {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (!handle) return nullptr;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  // No byte for the stall time fails the transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options_.stall_seconds);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file->c_str());
  return handle;
}

curl_slist* HttpClient::no_expect_headers(curl_slist* list) { return curl_slist_append(list, "Expect:"); }

}  // namespace tolvane::conn
