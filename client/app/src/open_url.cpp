/*
 * Admits a link by its prefix, then by decoding it to the end and refusing at the first bad
 * character.
 */
#include "open_url.hpp"

#include "utf8.hpp"

namespace tolvane::app {

namespace {

bool refused_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;  // control characters (tab to CR included)
  if (c == U'"' || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_openable_link(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  for (std::size_t i = 0; i < url.size();) {
    // The loop has no step of its own: i moves on only through this call.
    const auto c = next_utf8_char(url, i);
    if (!c || refused_char(*c)) return false;
  }
  return true;
}

}  // namespace tolvane::app
