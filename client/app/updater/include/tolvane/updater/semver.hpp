// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> prerelease;
  // Build metadata; kept for display, ignored by precedence.
  std::string build;
};

// Parses a version in strict semantic-version syntax: no leading "v", no
// leading zeros in numeric parts, no missing parts. nullopt when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, zero when equal, positive when a > b.
// A pre-release sorts before its release; build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tolvane::updater
