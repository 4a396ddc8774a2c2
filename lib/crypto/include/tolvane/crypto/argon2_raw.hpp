#pragma once
// A thin wrapper over libargon2's Argon2id (version 0x13), with every input
// the algorithm defines. It applies no cost policy of its own; the password
// key derivation checks the costs before it calls this.

#include <cstdint>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/result.hpp"

namespace tolvane::crypto {

struct Argon2idInput {
  ByteView password;
  ByteView salt;
  ByteView secret;
  ByteView associated_data;
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t lanes = 0;
};

// Writes the tag into out; on failure returns libargon2's own error text and
// leaves out zeroed.
Result<void> argon2id_raw(const Argon2idInput& input, std::uint8_t* out, std::size_t out_len);

}  // namespace tolvane::crypto
