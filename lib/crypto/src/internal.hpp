#pragma once
// Helpers shared by the library's sources; not part of the public interface.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <sodium.h>

#include "tolvane/crypto/bytes.hpp"

namespace tolvane::crypto::detail {

// libsodium must be initialised once before its random source is used. A
// process whose crypto library cannot start must not go on with any key.
inline void ensure_sodium() {
  static const bool initialised = sodium_init() >= 0;
  if (!initialised) std::abort();
}

inline void append_u64_le(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void append_bytes(Bytes& out, std::string_view text) { append_bytes(out, as_bytes(text)); }

// Streaming SHA-256 input in the same little-endian framing.
inline void hash_u64_le(crypto_hash_sha256_state& state, std::uint64_t value) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  crypto_hash_sha256_update(&state, le, sizeof le);
}

inline void hash_bytes(crypto_hash_sha256_state& state, ByteView bytes) {
  crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
}

// Wipes a byte vector over its whole allocation, then empties it.
inline void wipe(Bytes& bytes) {
  if (bytes.capacity() != 0) sodium_memzero(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace tolvane::crypto::detail

namespace tolvane::crypto::detail {

// Strict base64 decoding into caller memory of at least text.size() / 4 * 3
// bytes; the same rules as base64_decode_strict.
bool base64_decode_strict_into(std::string_view text, std::uint8_t* out, std::size_t& out_len);

}  // namespace tolvane::crypto::detail
