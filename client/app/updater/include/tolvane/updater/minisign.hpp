// minisign signatures, checked with libsodium.
//
// A public key file has two lines: an untrusted comment and the base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 key. A signature file has four:
// an untrusted comment, the base64 of algorithm ("Ed": the file itself is
// signed, "ED": its BLAKE2b-512 hash is signed) + key id + 64-byte signature,
// "trusted comment: <text>", and the base64 of the global signature over the
// file signature followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tolvane/updater/result.hpp"

namespace tolvane::updater {

inline constexpr std::size_t kMinisignKeyIdBytes = 8;
inline constexpr std::size_t kMinisignPublicKeyBytes = 32;

struct MinisignPublicKey {
  std::array<std::uint8_t, kMinisignKeyIdBytes> key_id{};
  std::array<std::uint8_t, kMinisignPublicKeyBytes> key{};
};

// Reads the text of a public key file (its two lines).
Result<MinisignPublicKey> read_minisign_public_key_file(std::string_view file_text);

// Reads a public key given as the base64 of a public key file, the form the
// build settings carry (152 characters for a standard file).
Result<MinisignPublicKey> read_minisign_public_key_setting(std::string_view base64_text);

// Verifies `data` against a signature file's text and returns the trusted
// comment once both the file signature and the global signature hold.
Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_file_text,
                                    const MinisignPublicKey& key);

// The error texts, for callers and tests that compare them.
inline constexpr std::string_view kBadPublicKeyText = "The update public key is not a valid minisign public key";
inline constexpr std::string_view kBadSignatureFormatText = "The update signature could not be read";
inline constexpr std::string_view kWrongKeyText = "The update was signed with a different key";
inline constexpr std::string_view kSignatureInvalidText = "The update signature is not valid";
inline constexpr std::string_view kTrustedCommentInvalidText = "The update signature's trusted comment is not valid";

}  // namespace tolvane::updater
