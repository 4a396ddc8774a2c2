// The installer that the setup program carries, linked in from its own
// object file at build time.
#pragma once

#include <span>

namespace calvaren_setup {

std::span<const unsigned char> installer_payload();

}  // namespace calvaren_setup
