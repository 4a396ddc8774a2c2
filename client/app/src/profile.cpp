/*
 * Picks the profile's name in two steps: the arguments override the environment's value, then the
 * winner is filtered, so whatever the source, the result is a non-empty name of plain characters.
 */
#include "profile.hpp"

namespace tolvane::app {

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
        // The value is skipped even when it looks like an option: "--profile --profile=x" gives
        // the name "--profilex", the "=" being filtered out.
        ++i;
      } else {
        // Drops the environment's value as well, which leaves the default.
        candidate.reset();
      }
    } else if (arg.starts_with(kOptionEq)) {
      candidate = std::string(arg.substr(kOptionEq.size()));
    }
  }
  return clean_profile_name(candidate ? std::string_view(*candidate) : kDefaultProfile);
}

}  // namespace tolvane::app
