// The words the setup window uses for its status line and its title.
#pragma once

#include <cstdint>
#include <string>

#include "setup_types.h"

namespace calvaren_setup {

// Result codes of an installation run besides the installer's own exit code.
inline constexpr std::uint32_t kSetupCodeIncomplete = 9001;
inline constexpr std::uint32_t kSetupCodeWriteFailed = 9002;
inline constexpr std::uint32_t kSetupCodeStartFailed = 9003;

// The web domain that ends the "download it again" texts (build setting).
const char* setup_web_domain();

// Status line: "Installing… {n}%" (n = floor(progress) limited to 0..99, 0
// for a value that is not a number), "Done. Opening Calvaren…", or a copy of
// the failure text.
std::string setup_status_text(const SetupStatus& status, float progress);

// Failure text for a result code (never called with 0).
std::string setup_error_text(std::uint32_t code);

// Window title: "Calvaren Setup – {status line}", "Calvaren Setup – Done" or
// "Calvaren Setup – {failure text}".
std::string setup_window_title(const SetupStatus& status, float progress);

inline constexpr const char* kSetupInitialTitle = "Calvaren Setup";

}  // namespace calvaren_setup
