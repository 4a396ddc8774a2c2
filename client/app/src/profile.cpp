#include "profile.hpp"

namespace tolvane::app {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string clean_profile_name(std::string_view candidate) {
  std::string name;
  for (const char ch : candidate) {
    if (name.size() == kProfileNameMaxLength) break;
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    // Bytes of a multi-byte character are all >= 0x80 and never kept, so a
    // character outside ASCII disappears whole.
    if (keep) name.push_back(ch);
  }
  if (name.empty()) return std::string(kDefaultProfile);
  return name;
}

std::string select_profile(std::optional<std::string_view> env_value,
                           const std::vector<std::string>& args) {
  std::optional<std::string> candidate;
  if (env_value) candidate = std::string(*env_value);
  constexpr std::string_view kOption = "--profile";
  constexpr std::string_view kOptionEq = "--profile=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == kOption) {
      if (i + 1 < args.size()) {
        candidate = args[i + 1];
        ++i;
      } else {
        candidate.reset();
      }
    } else if (arg.starts_with(kOptionEq)) {
      candidate = std::string(arg.substr(kOptionEq.size()));
    }
  }
  return clean_profile_name(candidate ? std::string_view(*candidate) : kDefaultProfile);
}

}  // namespace tolvane::app
