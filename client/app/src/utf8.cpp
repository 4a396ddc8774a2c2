/*
 * Decodes UTF-8 strictly: the lead byte fixes the length, each continuation byte adds six bits,
 * and the index moves only once the value has passed the range checks. Empty text is valid.
 */
#include "utf8.hpp"

namespace tolvane::app {

std::optional<char32_t> next_utf8_char(std::string_view s, std::size_t& i) {
  // The caller must keep i below s.size(); it is not checked here.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  }
  // C0 and C1 could only begin overlong forms, so two-byte values need no check below.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    // E2 82 AC: 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!next_utf8_char(text, i)) return false;
  }
  return true;
}

}  // namespace tolvane::app
