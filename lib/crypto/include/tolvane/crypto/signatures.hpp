#pragma once
// The sign-in proof over a server challenge, and the key binding that ties an
// account's X25519 public key to its Ed25519 key.

#include <array>
#include <string>
#include <string_view>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/crypto/result.hpp"

namespace tolvane::crypto {

inline constexpr std::size_t kKeybindMessageBytes = 51;

// Auth label and zero byte, then (u64 LE length, bytes) of the nonce text as
// received and of the lower-cased user name.
Bytes auth_transcript(std::string_view nonce, std::string_view user_name);

// Base64 (88 characters) of the signature over auth_transcript.
std::string sign_auth(const Identity& identity, std::string_view nonce, std::string_view user_name);

// Keybind label and zero byte, then dh_pk.
std::array<std::uint8_t, kKeybindMessageBytes> keybind_message(const Key32& dh_pk);

// Base64 (88 characters) of the signature over keybind_message(X25519(dh_sk, 9)).
std::string sign_keybind(const Identity& identity);

// The one error text of a failed key binding: "key binding signature invalid".
std::string keybind_error();

// Whether the 32 bytes decode as a point of the Ed25519 curve (checked by
// adding the base point to it, so that small-order and non-canonical
// encodings still count as points and are refused by the signature check).
bool is_ed25519_point(const Key32& public_key);

// Strict Ed25519 verification (libsodium: canonical S, canonical key, neither
// R nor the key of small order).
bool verify_ed25519(const Key32& public_key, ByteView message, const Sig64& signature);

// Checks key_sig over keybind_message(dh_pk) under sign_pk; the error is
// keybind_error(). Whether sign_pk is a point is the caller's own check.
Result<void> verify_keybind(const Key32& sign_pk, const Key32& dh_pk, const Sig64& key_sig);

}  // namespace tolvane::crypto
