#pragma once

#include <string>
#include <string_view>

namespace tolvane::app {

// The web engine's flags as the environment gives them to it
// (QTWEBENGINE_CHROMIUM_FLAGS: arguments separated by spaces, a double-quoted
// run keeping its spaces, the quotes left out) with `script_flag` among the
// flags of its script engine: added to the value of the last --js-flags
// given (the one the engine takes), or as a --js-flags of its own where none
// is given. Flags that already hold it come back as they were.
std::string with_script_flag(std::string_view flags, std::string_view script_flag);

}  // namespace tolvane::app
