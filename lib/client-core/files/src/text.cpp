/*
 * Converts and cleans the text used for file names, paths, form values and MIME types. The
 * functions share no state and return new strings. lossy_utf8 is the base for the name helpers:
 * path_to_text, final_component and clean_file_name pass their bytes through it, so what they
 * return is valid UTF-8 whatever the file system held.
 */
#include "tolvane/files/text.hpp"

#include <cstdint>

namespace tolvane::files {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    // The lead byte sets how many bytes follow. 0xC0 and 0xC1 could only start overlong forms, and
    // nothing above 0xF4 is valid, so these count as errors, as does a stray continuation byte.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // Only the first continuation byte has a narrower range. The limits for E0 and F0 rule out
      // overlong forms, ED rules out surrogates, and F4 rules out values above U+10FFFF.
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      const std::uint8_t c = p[j];
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;  // the maximal subpart read so far is one error
    }
    // The byte that broke a sequence is not consumed: E2 82 41 gives one replacement character,
    // then 41 is read afresh as "A".
    i = j;
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<std::string> final_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    // A trailing "/." names the directory before it, so "a/b/./" shrinks to "a/b" and yields "b".
    // The loop repeats because removing it can expose more slashes.
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "a/.." has no name of its own to offer, so callers get no value, as they do for "/" and ".".
  if (last.empty() || last == "..") return std::nullopt;
  return lossy_utf8(last);
}

std::string clean_file_name(std::string_view name) {
  const std::string text = lossy_utf8(name);
  std::string out;
  out.reserve(text.size());
  bool leading = true;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only the leading run is dropped: "..a/b.c" becomes "a_b.c". A name of nothing but dots and
    // spaces comes out empty.
    if (leading && (c == '.' || c == ' ')) continue;
    leading = false;
    if (c == '/' || u < 0x20 || u == 0x7F)
      out.push_back('_');
    else
      out.push_back(c);
  }
  return out;
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes for one input byte is the worst case, so the string never has to grow. "a
  // b/" becomes "a+b%2F".
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

std::string mime_essence(std::string_view mime) {
  const auto semi = mime.find(';');
  if (semi != std::string_view::npos) mime = mime.substr(0, semi);
  while (!mime.empty() && is_ascii_space(mime.front())) mime.remove_prefix(1);
  while (!mime.empty() && is_ascii_space(mime.back())) mime.remove_suffix(1);
  std::string out(mime);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tolvane::files
