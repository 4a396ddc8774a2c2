#pragma once
// HKDF with HMAC-SHA256 (RFC 5869).

#include "tolvane/crypto/bytes.hpp"

namespace tolvane::crypto {

inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// PRK = HMAC-SHA256(salt, ikm); an empty salt stands for 32 zero bytes.
SecretKey32 hkdf_sha256_extract(ByteView salt, ByteView ikm);

// Fills out[0..out_len) with the expansion of prk under info. out_len must not
// exceed kHkdfSha256MaxOutput (it is a programming error otherwise).
void hkdf_sha256_expand(const SecretKey32& prk, ByteView info, std::uint8_t* out, std::size_t out_len);

}  // namespace tolvane::crypto
