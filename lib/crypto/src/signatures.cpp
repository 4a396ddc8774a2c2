/*
 * Builds the exact byte strings that an identity signs, and signs or verifies them with Ed25519.
 * One statement answers a login nonce for a user name; the other binds an X25519 public key to the
 * signing key. Each starts with its own label, so a signature for one use does not fit the other.
 */
#include "tolvane/crypto/signatures.hpp"

#include <sodium.h>

#include "internal.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/labels.hpp"
#include "tolvane/crypto/unicode.hpp"

namespace tolvane::crypto {

Bytes auth_transcript(std::string_view nonce, std::string_view user_name) {
  const std::string lowered = unicode_lowercase(user_name);
  Bytes transcript;
  transcript.reserve(labels::kAuth.size() + 8 + nonce.size() + 8 + lowered.size());
  detail::append_bytes(transcript, labels::kAuth);
  // The lengths keep the boundary between nonce and name unambiguous. For "ab" and "Bob" the label
  // is followed by 2, "ab", 3, "bob", each length being eight little-endian bytes.
  detail::append_u64_le(transcript, nonce.size());
  detail::append_bytes(transcript, nonce);
  detail::append_u64_le(transcript, lowered.size());
  detail::append_bytes(transcript, lowered);
  return transcript;
}

std::string sign_auth(const Identity& identity, std::string_view nonce, std::string_view user_name) {
  return base64_encode(identity.sign(auth_transcript(nonce, user_name)));
}

std::array<std::uint8_t, kKeybindMessageBytes> keybind_message(const Key32& dh_pk) {
  // The array starts uninitialised, so the label and the 32-byte key must together fill it
  // exactly.
  std::array<std::uint8_t, kKeybindMessageBytes> message;
  std::copy(labels::kKeybind.begin(), labels::kKeybind.end(), message.begin());
  std::copy(dh_pk.begin(), dh_pk.end(), message.begin() + labels::kKeybind.size());
  return message;
}

std::string sign_keybind(const Identity& identity) {
  return base64_encode(identity.sign(keybind_message(identity.dh_pk())));
}

std::string keybind_error() { return "key binding signature invalid"; }

bool is_ed25519_point(const Key32& public_key) {
  detail::ensure_sodium();
  // The encoding of the base point (y = 4/5, x even).
  static constexpr std::uint8_t kBasePoint[crypto_core_ed25519_BYTES] = {
      0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  std::uint8_t sum[crypto_core_ed25519_BYTES];
  // The addition fails if either input is not a curve point, and the base point is one, so the
  // result speaks for the given key alone. Passing is weaker than being accepted by
  // verify_ed25519, which also refuses non-canonical encodings.
  return crypto_core_ed25519_add(sum, public_key.data(), kBasePoint) == 0;
}

bool verify_ed25519(const Key32& public_key, ByteView message, const Sig64& signature) {
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

// The message is rebuilt from the given key, so a signature made for another X25519 key fails.
Result<void> verify_keybind(const Key32& sign_pk, const Key32& dh_pk, const Sig64& key_sig) {
  if (!verify_ed25519(sign_pk, keybind_message(dh_pk), key_sig)) return fail(keybind_error());
  return {};
}

}  // namespace tolvane::crypto
