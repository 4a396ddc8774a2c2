/*
 * Checks a release date written as date, time and UTC offset, and rewrites it for display. The
 * fixed-width part is read by position, then a cursor walks over the optional fraction and the
 * required offset and must end exactly at the end of the text. Anything malformed or out of range
 * gives nullopt. The time is shown in its own offset, not converted.
 */
#include "tolvane/updater/release_date.hpp"

#include <cstdio>

namespace tolvane::updater {
namespace {

constexpr int kMaxFractionDigits = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  // Callers read at fixed positions without checking the length themselves, so short text has to
  // end here.
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[pos + i])) return std::nullopt;
    value = value * 10 + (s[pos + i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::string> display_release_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A successful read of the seconds means at least 19 characters, so these indexes are in range.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  // The month is checked before days_in_month uses it as an index. 2024-02-29 passes, 2023-02-29
  // does not, and neither does a leap second of 60.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::string_view fraction;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t first = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    fraction = s.substr(first, pos - first);
    if (fraction.empty() || fraction.size() > kMaxFractionDigits) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
  // Trimming leaves at least one digit: "500" becomes "5", "000" becomes "0", and a missing
  // fraction is shown as "0" too.
  if (fraction.empty()) fraction = "0";

  char sign = '+';
  int offset_hours = 0, offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // Reading the offset minutes proved that the position of the colon exists.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    sign = s[pos];
    offset_hours = *oh;
    offset_minutes = *om;
    pos += 6;
    // An offset of -00:00 is shown as +00:00.
    if (offset_hours == 0 && offset_minutes == 0) sign = '+';
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  char shown[96];
  // The hour is not padded: 2025-01-31T09:05:00Z becomes "2025-01-31 9:05:00.0 +00:00:00". The
  // fraction is a view without a terminating null, so its length is passed along.
  std::snprintf(shown, sizeof shown, "%04d-%02d-%02d %d:%02d:%02d.%.*s %c%02d:%02d:00", *year, *month, *day, *hour,
                *minute, *second, static_cast<int>(fraction.size()), fraction.data(), sign, offset_hours,
                offset_minutes);
  return std::string(shown);
}

}  // namespace tolvane::updater
