// The embedded front-end: every file of the page, brotli-compressed at build
// time and looked up by its path ("/index.html", "/js/main.js").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::app {

struct EmbeddedAsset {
  const char* key;  // path with a leading "/"
  const unsigned char* data;  // brotli stream
  std::size_t size;
};

// The generated table, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

// The entry for `key` in a table sorted by key, or nullptr.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view key);

// The whole decompressed stream, or nullopt when it is not valid brotli.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

// The MIME type served for a path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

// `html` with <meta http-equiv="Content-Security-Policy" content="POLICY">
// placed as the first child of <head> (a <head> is added when there is none).
std::string with_csp_meta(std::string_view html, std::string_view policy);

struct ServedAsset {
  std::string content_type;
  std::string body;
};

// What the app origin serves for a request path (query and fragment already
// removed): the decompressed file, with the policy placed into every page;
// nullopt when there is no such file ("/" is not a file).
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path,
                                       std::string_view csp_policy);

}  // namespace tolvane::app
