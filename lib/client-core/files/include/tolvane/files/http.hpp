// The server's HTTP file interface as transfers use it: the chunk layout,
// the five file requests with their success tests and error texts, the
// retry of chunk uploads, and the link-preview request. Every request goes
// through the core's libcurl settings (connect and stall limits) and carries
// the session's bearer token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane/conn/http_client.hpp"
#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/result.hpp"
#include "tolvane/json/value.hpp"

namespace tolvane::conn {
class CoreClient;
}

namespace tolvane::files {

using crypto::Result;

inline constexpr std::size_t kChunkPlainBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kChunkSealedBytes = kChunkPlainBytes + crypto::kAeadTagBytes;
// Bodies of refused requests are read up to this many bytes.
inline constexpr std::size_t kErrorBodyLimit = conn::kHttpErrorBodyLimit;
// Success bodies of JSON replies (upload creation, link previews).
inline constexpr std::size_t kJsonReplyLimit = 1024 * 1024;
// A chunk upload is tried this many times at most, pausing 0.5 s × attempt.
inline constexpr int kChunkPutAttempts = 4;
inline constexpr std::chrono::milliseconds kChunkRetryStep{500};

// Chunks of a file of `size` bytes: size / 8 MiB rounded up, at least 1.
std::uint32_t chunk_count(std::uint64_t size);

// Waits between attempts; tests replace it.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper real_sleeper();

// The session's HTTP base (no path) and bearer token.
struct Endpoint {
  std::string base;
  std::string token;
};
// "Not connected" when the session has no HTTP token.
Result<Endpoint> session_endpoint(conn::CoreClient& core);

// The text for a refused request: the body as UTF-8 (invalid sequences
// replaced) when it holds more than white space, else "Server returned
// {code} {reason}" ("<unknown status code>" for a code without a phrase).
std::string http_error_text(long status, std::string_view body);
// The standard reason phrase, or empty for a code without one.
std::string_view reason_phrase(long status);

// One transfer's connection to the file interface: one libcurl handle,
// reused from request to request (so the connection stays open), used by
// one thread at a time.
class FileApi {
 public:
  FileApi(const conn::HttpClient& client, Endpoint endpoint, Sleeper sleep = real_sleeper());
  ~FileApi();
  FileApi(const FileApi&) = delete;
  FileApi& operator=(const FileApi&) = delete;

  const Endpoint& endpoint() const { return endpoint_; }

  // POST {base}/api/files {channel_id, size, chunks} → file_id.
  // "Upload failed: {}", http_error_text, or the client's text alone for an
  // unreadable reply.
  Result<std::int64_t> create_upload(std::int64_t channel_id, std::uint64_t size, std::uint32_t chunks);
  // PUT one sealed chunk, tried up to 4 times: a 2xx stores it, a 4xx fails
  // at once, anything else (or a delivery failure) is tried again after
  // 0.5 s, 1 s, 1.5 s. The bytes are sent from `sealed` on every attempt.
  Result<void> put_chunk(std::int64_t file_id, std::uint32_t index, crypto::ByteView sealed);
  // POST {base}/api/files/{id}/complete without a body, not retried.
  Result<void> complete(std::int64_t file_id);
  // DELETE {base}/api/files/{id}; the outcome is ignored.
  void abort_upload(std::int64_t file_id);
  // GET one sealed chunk into `sealed` (resized; its capacity is reused).
  // "Download failed: {}" or http_error_text. A body larger than one sealed
  // chunk is a body error.
  Result<void> fetch_chunk(std::int64_t file_id, std::uint32_t index, crypto::Bytes& sealed);
  // GET {base}/api/unfurl?url=… → the parsed JSON answer; a refused request
  // fails with its body unchanged, a failure with the client's text.
  Result<json::Value> unfurl(std::string_view link);

  // Requests sent so far (tests and the benchmark).
  std::uint64_t requests_sent() const { return requests_; }

 private:
  struct Exchange;
  enum class Method { get, put, post_json, post_empty, del };
  Exchange perform(Method method, const std::string& url, crypto::ByteView body, bool keep_success_body,
                   std::size_t success_limit, crypto::Bytes* success_sink);

  Endpoint endpoint_;
  Sleeper sleep_;
  void* handle_ = nullptr;          // CURL*
  void* headers_plain_ = nullptr;   // curl_slist*
  void* headers_json_ = nullptr;    // curl_slist*
  bool headers_ok_ = true;
  std::uint64_t requests_ = 0;
};

}  // namespace tolvane::files
