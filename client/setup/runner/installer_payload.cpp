#include "installer_payload.h"

#include <cstddef>

// Both symbols come from installer_payload.S, which includes the installer's
// bytes unchanged with .incbin.
extern "C" const unsigned char calvaren_installer_payload_begin[];
extern "C" const unsigned char calvaren_installer_payload_end[];

namespace calvaren_setup {

std::span<const unsigned char> installer_payload() {
  return {calvaren_installer_payload_begin,
          static_cast<std::size_t>(calvaren_installer_payload_end - calvaren_installer_payload_begin)};
}

}  // namespace calvaren_setup
