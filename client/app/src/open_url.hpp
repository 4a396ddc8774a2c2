// Which links the page may hand to the system's browser.
#pragma once

#include <string_view>

namespace tolvane::app {

inline constexpr std::string_view kRefuseLinkText = "Refusing to open this link";

// True for a text that begins with "https://" or "http://" (lower case) and
// holds no control character (U+0000-U+001F, U+007F-U+009F), no quotation
// mark and no white space (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Nothing else about
// the link is checked. A text that is not valid UTF-8 is refused.
bool is_openable_link(std::string_view url);

}  // namespace tolvane::app
