#pragma once
// Standard base64 (RFC 4648 section 4, "=" padding always written) and the
// exact-length decoders for keys and signatures.

#include <string>
#include <string_view>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/result.hpp"

namespace tolvane::crypto {

// Padded standard base64 of the bytes; n bytes give 4 * ceil(n / 3) characters.
std::string base64_encode(ByteView bytes);

// Strict decoding: only the standard alphabet, padding exactly as the encoder
// writes it, zero bits in the unused low bits of the last character, no
// whitespace. Returns false (and leaves `out` unspecified) on any deviation.
bool base64_decode_strict(std::string_view text, Bytes& out);

// 32 bytes, or "{field}: bad base64" / "{field}: wrong length".
Result<Key32> decode_key32(std::string_view text, std::string_view field);
// 64 bytes, or "{field}: bad base64" / "{field}: wrong length".
Result<Sig64> decode_sig64(std::string_view text, std::string_view field);

}  // namespace tolvane::crypto
