// The release date of a manifest: read from RFC 3339, written in the form
// the front-end receives ("2025-01-31 9:05:00.0 +00:00:00").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::updater {

// Reads an RFC 3339 date-time ("2025-01-31T09:05:00Z",
// "2025-01-31T09:05:00.250+01:30") and writes it as
// "YYYY-MM-DD H:MM:SS.F +HH:MM:SS": the hour without a leading zero, the
// fraction without trailing zeros but at least one digit, the offset as a
// sign and hours, minutes and seconds. nullopt when the text is not a valid
// date-time (fractions beyond nanoseconds are refused).
std::optional<std::string> display_release_date(std::string_view rfc3339);

}  // namespace tolvane::updater
