/*
 * Serves the files of the embedded page from a table of brotli streams. serve_asset is the way in:
 * it finds the entry by path, decompresses it afresh on each request, picks the content type from
 * the extension and, for HTML, has with_csp_meta insert the content security policy. An unknown
 * path and a stream that does not decode both give nullopt. The functions share no state, but the
 * lookup relies on the table being sorted by key.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace tolvane::app {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view key) {
  // lower_bound gives the first key that is not less than the wanted one, which may be a different
  // key: "/b.js" in a table of "/a.js" and "/index.html" lands on "/index.html". Hence the
  // equality check after it.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) {
                                     return std::string_view(a.key) < k;
                                   });
  if (it == table.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  constexpr std::size_t kChunk = 64 * 1024;
  // Each round adds up to 64 KiB, then trims out to what was really written. An output of 100000
  // bytes takes 65536 in the first round and 34464 in the second. All input is offered at once, so
  // a request for more input ends the loop and counts as a failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    std::size_t available_out = kChunk;
    // Computed anew each round, because resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                           nullptr);
    out.resize(used + (kChunk - available_out));
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early (NEEDS_MORE_INPUT) or has bytes after its end is refused.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  // The folder part is cut off first so that a dot in it is not taken for an extension:
  // "/v1.2/readme" has none. The comparison is case-sensitive, so "A.PNG" gets the fallback type.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = name.substr(dot + 1);
  if (ext == "html") return "text/html;charset=utf-8";
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

namespace {

// Works on one input character at a time, so the "&" of an inserted entity is not escaped again.
// Single quotes, as in 'self', can stay because the attribute is written in double quotes.
std::string escape_attribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i];
    auto y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Position just after the start tag `<name ...>` (the name followed by white
// space, '/' or '>'), or npos.
std::size_t end_of_start_tag(std::string_view html, std::string_view name) {
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    // Later "<" characters lie even nearer the end, so the search can stop here.
    if (i + 1 + name.size() > html.size()) return std::string_view::npos;
    if (!ascii_iequal(html.substr(i + 1, name.size()), name)) continue;
    const auto after = i + 1 + name.size();
    if (after >= html.size()) return std::string_view::npos;
    const char c = html[after];
    // Without this check a search for "head" would match "<header>", where the next character is
    // "e".
    if (c != '>' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '/') continue;
    const auto close = html.find('>', after);
    if (close == std::string_view::npos) return std::string_view::npos;
    return close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string with_csp_meta(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(policy) + "\">";
  std::string out;
  // A policy in a meta element governs only what follows it, so it goes directly after the opening
  // tag, before any script or style in the head.
  if (const auto pos = end_of_start_tag(html, "head"); pos != std::string_view::npos) {
    out.append(html.substr(0, pos)).append(meta).append(html.substr(pos));
    return out;
  }
  // No <head>: open one right after <html ...>, or at the very start.
  const auto pos = end_of_start_tag(html, "html");
  const auto at = pos == std::string_view::npos ? 0 : pos;
  // "<html><body>" becomes "<html><head>", the meta element, "</head><body>"; with no html tag
  // either, at is 0 and the new head comes first.
  out.append(html.substr(0, at)).append("<head>").append(meta).append("</head>").append(html.substr(at));
  return out;
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path,
                                       std::string_view csp_policy) {
  const EmbeddedAsset* asset = find_asset(table, path);
  if (asset == nullptr) return std::nullopt;
  auto body = brotli_decompress(asset->data, asset->size);
  if (!body) return std::nullopt;
  ServedAsset served{std::string(content_type_for(path)), std::move(*body)};
  // Every page carries the policy; the front-end has one, "/index.html".
  if (served.content_type.starts_with("text/html")) served.body = with_csp_meta(served.body, csp_policy);
  return served;
}

}  // namespace tolvane::app
