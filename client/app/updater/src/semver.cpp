/*
 * Parses semantic versions strictly and orders them by semantic version precedence. Parsing cuts
 * the text from the right, first the build part, then the prerelease, and what remains must be
 * exactly three numbers. Comparison relies on what parsing refused, namely leading zeros in
 * numeric identifiers, and it ignores the build part. Comparisons give -1, 0 or 1.
 */
#include "tolvane/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tolvane::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> read_number(std::string_view s) {
  // "0" is a number but "01" is not. A value too large for 64 bits is refused by the from_chars
  // check below.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits on '.', requiring every identifier to be non-empty and well-formed.
std::optional<std::vector<std::string>> read_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> parts;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // An empty part catches "", "a..b" and a trailing dot, which brings the loop round once more
    // with nothing left.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    // Applies to prerelease identifiers only: "rc.01" is refused there, while "001" is a valid
    // build identifier.
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_identifier(const std::string& a, const std::string& b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger, as with "9" and "10", and equal
    // lengths compare as text. No conversion means no overflow, however long the identifier.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;  // numeric identifiers sort first
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part goes first because it may hold hyphens: in "1.0.0+a-b" the hyphen starts no
  // prerelease.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (!read_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-x-y" has the single prerelease identifier "x-y".
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::optional<std::vector<std::string>> pre = read_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.prerelease = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::optional<std::uint64_t> n = read_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  const std::uint64_t av[] = {a.major, a.minor, a.patch};
  const std::uint64_t bv[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
  }
  // A release ranks above its own prereleases, so 0.2.2-rc.1 is older than 0.2.2.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = compare_identifier(a.prerelease[i], b.prerelease[i]);
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher: alpha comes before
  // alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace tolvane::updater
