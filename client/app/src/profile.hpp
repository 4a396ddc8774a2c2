// Which profile this run of the client uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.hpp"  // is_valid_utf8, for the TOLVANE_PROFILE value

namespace tolvane::app {

inline constexpr std::string_view kDefaultProfile = "default";
inline constexpr std::size_t kProfileNameMaxLength = 32;

// Keeps the ASCII letters, digits, '-' and '_' of `candidate` (at most 32 of
// them, in order); a name left empty is "default". `candidate` is read as
// UTF-8: a multi-byte character is dropped whole.
std::string clean_profile_name(std::string_view candidate);

// The profile chosen by the TOLVANE_PROFILE value (nullopt when unset or not
// valid UTF-8) and the arguments after the program's name: "--profile NAME"
// or "--profile=NAME", the last occurrence winning; a trailing "--profile"
// with nothing after it clears any choice.
std::string select_profile(std::optional<std::string_view> env_value,
                           const std::vector<std::string>& args);

}  // namespace tolvane::app
