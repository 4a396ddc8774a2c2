/*
 * Derives keys with HKDF over HMAC-SHA256: extract condenses input keying material into a 32-byte
 * key, and expand stretches that key into output bound to an info label.
 */
#include "tolvane/crypto/hkdf.hpp"

#include <cstdlib>

#include <sodium.h>

#include "internal.hpp"

namespace tolvane::crypto {

SecretKey32 hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  detail::ensure_sodium();
  static const std::uint8_t kZeroSalt[crypto_auth_hmacsha256_KEYBYTES] = {};
  // A missing salt becomes 32 zero bytes, the default that HKDF defines.
  if (salt.empty()) salt = ByteView(kZeroSalt, sizeof kZeroSalt);
  SecretKey32 prk;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  sodium_memzero(&state, sizeof state);
  return prk;
}

void hkdf_sha256_expand(const SecretKey32& prk, ByteView info, std::uint8_t* out, std::size_t out_len) {
  detail::ensure_sodium();
  // The block counter is one byte, so HKDF can number at most 255 blocks of 32 bytes.
  if (out_len > kHkdfSha256MaxOutput) std::abort();
  std::uint8_t block[crypto_auth_hmacsha256_BYTES];
  std::size_t produced = 0;
  for (std::uint8_t counter = 1; produced < out_len; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    // The block still holds the previous output here and is overwritten only by the final call
    // below.
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block, sizeof block);
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block);
    sodium_memzero(&state, sizeof state);
    // For 48 bytes the first round takes 32 and the second 16; a length of zero never enters the
    // loop.
    const std::size_t take = std::min(sizeof block, out_len - produced);
    std::copy(block, block + take, out + produced);
    produced += take;
  }
  sodium_memzero(block, sizeof block);
}

}  // namespace tolvane::crypto
