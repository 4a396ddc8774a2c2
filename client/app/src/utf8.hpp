// UTF-8 read one character at a time, for the shell's checks of text that
// comes from outside (the environment, links the page asks to open).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvane::app {

// Decodes the UTF-8 character at `i` and advances `i` past it; nullopt
// (leaving `i`) when the bytes there are not a well-formed character: a
// stray or missing continuation byte, a sequence cut short, an overlong
// form, a surrogate or a value past U+10FFFF.
std::optional<char32_t> next_utf8_char(std::string_view s, std::size_t& i);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace tolvane::app
