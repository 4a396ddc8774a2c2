// Images for the page as data URLs, and link previews through the server.
#pragma once

#include <string>
#include <string_view>

#include "tolvane/crypto/result.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/body.hpp"

namespace tolvane::conn {
class CoreClient;
}

namespace tolvane::files {

using crypto::Result;

inline constexpr std::uint64_t kPreviewLimit = 25ull * 1024 * 1024;  // 26,214,400 bytes

// "data:{mime};base64,{content}".
std::string data_url(std::string_view mime, std::string_view base64);

// The type a preview is labelled with: the type's essence (lower-cased,
// without parameters) when it is an image other than SVG, otherwise
// "application/octet-stream".
std::string preview_mime(std::string_view mime);

// file_preview: inline data at once (labelled by preview_mime), otherwise
// every chunk fetched and opened in memory, at most 25 MiB. Blocking; run
// it from a task.
Result<std::string> file_preview(conn::CoreClient& core, const wire::FileRef& file);

// image_data: a local JPEG, PNG, GIF or WebP of at most 25 MiB (by its
// name's type and its metadata) as a data URL. Blocking.
Result<std::string> image_data(std::string_view path);

// unfurl: the server's link preview for `url`, unchanged. Blocking.
Result<json::Value> unfurl(conn::CoreClient& core, std::string_view url);

}  // namespace tolvane::files
