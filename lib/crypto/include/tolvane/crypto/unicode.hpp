#pragma once
// Unicode text rules shared by the whole client: the full default lower-case
// mapping (used for user names wherever they are bound into cryptography,
// compared or pinned) and the White_Space property.

#include <string>
#include <string_view>

namespace tolvane::crypto {

// The full Unicode default lowercase mapping of UTF-8 text, independent of the
// user's locale: multi-character results are expanded (U+0130 becomes
// U+0069 U+0307) and capital sigma follows the Final_Sigma rule. Ill-formed
// UTF-8 sequences are kept as they are.
std::string unicode_lowercase(std::string_view utf8);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// The text without leading and trailing White_Space characters.
std::string_view trim_unicode_white_space(std::string_view utf8);

}  // namespace tolvane::crypto
