/*
 * Carries out the file requests of a transfer over one reused libcurl handle. Each public request
 * method builds an address and calls perform, which sets the handle up afresh, lets write_body
 * sort the reply into a success sink or an error text, and returns an Exchange. The method then
 * turns that into a value or an error: first whether a status was delivered, then whether it is a
 * 2xx. Only put_chunk repeats a request. The handle and the two header lists are shared by all
 * requests, so calls on one FileApi must not overlap.
 */
#include "tolvane/files/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

#include "tolvane/conn/address.hpp"
#include "tolvane/crypto/unicode.hpp"
#include "tolvane/files/text.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/wire/client_msg.hpp"

namespace tolvane::files {

// The reply to the upload creation.
struct UploadCreated {
  std::int64_t file_id = 0;
};

}  // namespace tolvane::files

// Tells json::read which member fills UploadCreated. It stands outside tolvane::files because a
// specialization must be declared in a namespace that encloses the template's own, and before
// create_upload uses it.
template <>
struct tolvane::json::Record<tolvane::files::UploadCreated> {
  using T = tolvane::files::UploadCreated;
  static constexpr std::string_view description = "struct UploadCreated";
  static constexpr auto fields = std::tuple{json::field<&T::file_id>("file_id")};
};

namespace tolvane::files {
namespace {

// This text is returned bare, while the other four get the address added by for_url.
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kBodyError = "request or response body error";
constexpr std::string_view kDecodeError = "error decoding response body";

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string for_url(std::string_view what, const std::string& url) {
  std::string out(what);
  out += " for url (";
  out += url;
  out += ")";
  return out;
}

}  // namespace

// Dividing first and testing the remainder avoids the overflow that adding a chunk size before
// dividing could cause. 0 bytes gives 1, 8,388,608 gives 1 and 8,388,609 gives 2.
std::uint32_t chunk_count(std::uint64_t size) {
  const std::uint64_t count = size / kChunkPlainBytes + (size % kChunkPlainBytes ? 1 : 0);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(count, 1));
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// http_base_url gives a pair, the base first and the token second; its error is passed on
// unchanged.
Result<Endpoint> session_endpoint(conn::CoreClient& core) {
  auto r = conn::http_base_url(core);
  if (!r) return crypto::fail(r.error());
  return Endpoint{std::move(r->first), std::move(r->second)};
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Trimming only decides whether the body is blank; a body that isn't is returned with its white
// space. A 503 with a blank body gives "Server returned 503 Service Unavailable".
std::string http_error_text(long status, std::string_view body) {
  std::string text = lossy_utf8(body);
  if (!crypto::trim_unicode_white_space(text).empty()) return text;
  const std::string_view phrase = reason_phrase(status);
  return "Server returned " + std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// What one request gave: either a status (delivered, with the body of a
// refusal in `error_body`) or a failure description with the address.
struct FileApi::Exchange {
  // True once the server's status decides the outcome, refusals included, so callers still have to
  // test the status. Test this first: when it is false, status may still be a 2xx whose body could
  // not be read, and only failure describes what happened.
  bool delivered = false;
  long status = 0;
  std::string error_body;   // refused requests, at most kErrorBodyLimit bytes
  std::string failure;      // the client's description, " for url (…)" included
};

namespace {

// Links write_body to one call of perform. It lives on perform's stack and points into that call's
// Exchange and the caller's sink, so it is valid only while that request runs.
struct WriteState {
  CURL* handle = nullptr;
  // When set, success_sink must not be null, because write_body then uses it without a test.
  bool keep_success = false;
  std::size_t success_limit = 0;
  crypto::Bytes* success_sink = nullptr;
  std::string* error_body = nullptr;
  bool success_overflow = false;
  // Marks a read that stopped at the limit, which lets perform tell a deliberate cut from a broken
  // connection.
  bool error_truncated = false;
};

// libcurl calls this for each piece of a reply body and takes any return value other than the
// piece's size as an error that ends the transfer. Returning 0 is therefore how an oversized body
// is stopped. The status line comes before the body, so the response code is already known here.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<WriteState*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &status);
  if (is_success(status)) {
    if (!st->keep_success) return n;  // read and dropped
    // Tested before the insert, so the sink does not grow past the limit; a body of exactly the
    // limit is accepted.
    if (st->success_sink->size() + n > st->success_limit) {
      st->success_overflow = true;
      return 0;
    }
    st->success_sink->insert(st->success_sink->end(), reinterpret_cast<std::uint8_t*>(data),
                             reinterpret_cast<std::uint8_t*>(data) + n);
    return n;
  }
  // The inner min keeps the unsigned subtraction from wrapping. With room for 10 bytes and a piece
  // of 30, the first 10 are kept and the transfer is stopped.
  const std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, st->error_body->size());
  st->error_body->append(data, std::min(room, n));
  if (n > room) {
    st->error_truncated = true;
    return 0;  // enough of a refusal has been read
  }
  return n;
}

}  // namespace

// Sets up what stays the same between requests. A missing handle, a missing header list or an
// unusable token is not reported here; perform checks for them and answers with the builder error.
FileApi::FileApi(const conn::HttpClient& client, Endpoint endpoint, Sleeper sleep)
    : endpoint_(std::move(endpoint)), sleep_(std::move(sleep)) {
  handle_ = client.new_handle();
  if (handle_) {
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx thus comes back as the final status and counts as a refusal, which put_chunk tries
    // again because it is not a 4xx.
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // A token that would break the header line cannot form a request.
  headers_ok_ = endpoint_.token.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  const std::string auth = "Authorization: Bearer " + endpoint_.token;
  curl_slist* plain = curl_slist_append(nullptr, auth.c_str());
  plain = conn::HttpClient::no_expect_headers(plain);
  // A header name with nothing after the colon makes libcurl leave that header out. Otherwise it
  // would label the chunk and the empty POST as form data.
  plain = curl_slist_append(plain, "Content-Type:");
  curl_slist* json = curl_slist_append(nullptr, auth.c_str());
  json = conn::HttpClient::no_expect_headers(json);
  json = curl_slist_append(json, "Content-Type: application/json");
  headers_plain_ = plain;
  headers_json_ = json;
}

// The handle goes first because libcurl does not copy header lists and the handle still refers to
// the last one set.
FileApi::~FileApi() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_plain_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_json_));
}

// Runs one request and sorts its outcome. Options stay on the handle from one request to the next,
// so those that differ between requests are set again each time; a new one needs the same
// treatment. libcurl does not copy the body either, so `body` must stay valid until this returns.
FileApi::Exchange FileApi::perform(Method method, const std::string& url, crypto::ByteView body,
                                   bool keep_success_body, std::size_t success_limit,
                                   crypto::Bytes* success_sink) {
  Exchange ex;
  CURL* h = static_cast<CURL*>(handle_);
  if (!h || !headers_plain_ || !headers_json_ || !headers_ok_) {
    ex.failure = std::string(kBuilderError);
    return ex;
  }
  // Counts each attempt of a repeated chunk, but not a request that could not be formed.
  ++requests_;
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);  // resets upload and post from an earlier request
  // Drops a "PUT" or "DELETE" left by an earlier request, which would otherwise replace this one's
  // method.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER,
                   static_cast<curl_slist*>(method == Method::post_json ? headers_json_ : headers_plain_));
  switch (method) {
    case Method::get:
      break;
    case Method::del:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::post_json:
    case Method::post_empty:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // With the length given, libcurl does not measure the body as a C string, so zero bytes in
      // it are sent like any others.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // An empty view may have a null pointer, and null would make libcurl ask its read callback
      // for the body.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
      break;
    case Method::put:
      // The body goes from memory like a POST's: when a kept-alive
      // connection turns out closed, libcurl repeats the request on a fresh
      // one with the whole body. (Fed by a read callback, this libcurl
      // repeats it without its body, and the request then waits for an
      // answer that never comes.)
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // Changes only the method name sent; the body is still handled as a POST's.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
      break;
  }
  WriteState ws;
  ws.handle = h;
  ws.keep_success = keep_success_body;
  ws.success_limit = success_limit;
  ws.success_sink = success_sink;
  ws.error_body = &ex.error_body;
  // Without this a chunk would be appended to the one before it in a reused buffer.
  if (success_sink) success_sink->clear();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ws);
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  // Stays 0 when no response arrived. A status together with an error code means the exchange
  // broke after the status line.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.status = status;
  if (code == CURLE_OK) {
    ex.delivered = true;
    return ex;
  }
  if (status != 0 && !is_success(status)) {
    // A refusal whose body could not be read whole: its first bytes when the
    // limit cut it, otherwise no body at all.
    ex.delivered = true;
    // Half a message is dropped, so http_error_text falls back to the status phrase.
    if (!ws.error_truncated) ex.error_body.clear();
    return ex;
  }
  switch (code) {
    // These codes are reported as a request that could not be formed, so the text carries no
    // address.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_FAILED_INIT:
      ex.failure = std::string(kBuilderError);
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      ex.failure = for_url(kRedirectError, url);
      break;
    case CURLE_READ_ERROR:
      ex.failure = for_url(kBodyError, url);
      break;
    // A connection lost after a 200 is a body error; a refused connection leaves the status at 0
    // and is a sending error.
    default:
      // Once a status has arrived the failure belongs to the body.
      ex.failure = for_url(status != 0 || ws.success_overflow ? kBodyError : kSendError, url);
      break;
  }
  return ex;
}

// Sent once. If the reply is lost or unreadable, the caller gets no id and so has nothing to pass
// to abort_upload.
Result<std::int64_t> FileApi::create_upload(std::int64_t channel_id, std::uint64_t size, std::uint32_t chunks) {
  std::string body;
  {
    // The enclosing braces end the writer before the body is sent.
    json::ObjectWriter w(body);
    w.entry("channel_id", channel_id);
    wire::write_size_field(w, size);
    w.entry("chunks", chunks);
    w.close();
  }
  const std::string url = endpoint_.base + "/api/files";
  crypto::Bytes reply;
  reply.reserve(256);
  Exchange ex = perform(Method::post_json, url, crypto::as_bytes(body), true, kJsonReplyLimit, &reply);
  if (!ex.delivered) return crypto::fail("Upload failed: " + ex.failure);
  if (!is_success(ex.status)) return crypto::fail(http_error_text(ex.status, ex.error_body));
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  auto parsed = json::parse(text);
  if (!parsed) return crypto::fail(for_url(kDecodeError, url));
  // JSON that parses but does not fit UploadCreated gets the same text as a reply that is not
  // JSON.
  auto created = json::read<UploadCreated>(std::move(*parsed), json::Origin::text);
  if (!created) return crypto::fail(for_url(kDecodeError, url));
  return created->file_id;
}

// Each attempt names the same file and index and sends the same view, so the caller must keep the
// sealed bytes unchanged until this returns. The loop has no end condition of its own; it ends by
// one of the returns inside.
Result<void> FileApi::put_chunk(std::int64_t file_id, std::uint32_t index, crypto::ByteView sealed) {
  const std::string url =
      endpoint_.base + "/api/files/" + std::to_string(file_id) + "/chunks/" + std::to_string(index);
  for (int attempt = 0;; ++attempt) {
    Exchange ex = perform(Method::put, url, sealed, false, 0, nullptr);
    if (ex.delivered && is_success(ex.status)) return {};
    if (ex.delivered && ex.status >= 400 && ex.status <= 499)
      return crypto::fail(http_error_text(ex.status, ex.error_body));
    // On the fourth try attempt is 3 and 3 + 1 reaches the limit, so the last result is reported
    // without another pause.
    if (attempt + 1 >= kChunkPutAttempts) {
      if (ex.delivered) return crypto::fail(http_error_text(ex.status, ex.error_body));
      return crypto::fail("Upload failed: " + ex.failure);
    }
    // Blocks the calling thread for up to 3 s in all (500, 1000 and 1500 ms). sleep_ must hold a
    // function, since calling an empty one throws.
    sleep_(kChunkRetryStep * (attempt + 1));
  }
}

// A lost reply counts as a failure even if the server has already acted on the request.
Result<void> FileApi::complete(std::int64_t file_id) {
  const std::string url = endpoint_.base + "/api/files/" + std::to_string(file_id) + "/complete";
  Exchange ex = perform(Method::post_empty, url, {}, false, 0, nullptr);
  if (!ex.delivered) return crypto::fail("Upload failed: " + ex.failure);
  if (!is_success(ex.status)) return crypto::fail(http_error_text(ex.status, ex.error_body));
  return {};
}

// Uses the same handle as the request that failed, so it has to run after that one has returned.
void FileApi::abort_upload(std::int64_t file_id) {
  const std::string url = endpoint_.base + "/api/files/" + std::to_string(file_id);
  (void)perform(Method::del, url, {}, false, 0, nullptr);
}

// Tried once, unlike put_chunk. Use `sealed` only after success: a refusal leaves it empty and a
// broken transfer may leave part of a chunk. Only the upper size limit is checked here, so a
// shorter body succeeds.
Result<void> FileApi::fetch_chunk(std::int64_t file_id, std::uint32_t index, crypto::Bytes& sealed) {
  const std::string url =
      endpoint_.base + "/api/files/" + std::to_string(file_id) + "/chunks/" + std::to_string(index);
  Exchange ex = perform(Method::get, url, {}, true, kChunkSealedBytes, &sealed);
  if (!ex.delivered) return crypto::fail("Download failed: " + ex.failure);
  if (!is_success(ex.status)) return crypto::fail(http_error_text(ex.status, ex.error_body));
  return {};
}

Result<json::Value> FileApi::unfurl(std::string_view link) {
  // Encoding keeps "&" and "#" in the link from ending the parameter: "a&b" is sent as "a%26b".
  const std::string url = endpoint_.base + "/api/unfurl?url=" + form_urlencode(link);
  crypto::Bytes reply;
  Exchange ex = perform(Method::get, url, {}, true, kJsonReplyLimit, &reply);
  if (!ex.delivered) return crypto::fail(ex.failure);
  // http_error_text is not used here, so a refusal with an empty body gives an empty error text.
  if (!is_success(ex.status)) return crypto::fail(lossy_utf8(ex.error_body));
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  auto parsed = json::parse(text);
  if (!parsed) return crypto::fail(for_url(kDecodeError, url));
  return std::move(*parsed);
}

}  // namespace tolvane::files
