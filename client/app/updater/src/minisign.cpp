/*
 * Reads minisign public keys and checks a minisign signature file against data held in memory.
 * Text is split into lines, the base64 lines are decoded, and their lengths are checked before key
 * id, key or signature are cut out at fixed offsets. Verification then takes two steps under the
 * same key: the first signature covers the data, the second covers the first signature together
 * with the trusted comment. The comment is handed back only when both hold, so a caller can rely
 * on its words as signed.
 */
#include "tolvane/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tolvane::updater {
namespace {

constexpr std::size_t kAlgorithmBytes = 2;
// Decoded layout: algorithm tag, key id, key. In the minisign format that is 2 + 8 + 32 = 42
// bytes, and a signature line is 2 + 8 + 64 = 74.
constexpr std::size_t kPublicKeyLineBytes = kAlgorithmBytes + kMinisignKeyIdBytes + kMinisignPublicKeyBytes;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kMinisignKeyIdBytes + kSignatureBytes;
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Four characters give at most three bytes, and the extra 3 cover a remainder: 100 characters
  // for a 74-byte signature line get a 78-byte buffer, trimmed below to the real length.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // With no ignore set and no end pointer, the whole text has to be base64; a stray space or line
  // break makes the decoding fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits a file's text into lines; "\r\n" endings are accepted, and a
// final line without its newline counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Text ending in a newline leaves nothing after it and adds no empty line, but a further blank
    // line does count: "a\nb\n" gives two lines, "a\nb\n\n" three. The callers require exact
    // counts.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Result<MinisignPublicKey> read_minisign_public_key_file(std::string_view file_text) {
  std::vector<std::string_view> lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(std::string(kBadPublicKeyText));
  std::optional<std::vector<std::uint8_t>> raw = decode_base64(lines[1]);
  // The length is tested first, which keeps the two index reads and the copies below in range.
  if (!raw || raw->size() != kPublicKeyLineBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(std::string(kBadPublicKeyText));
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + kAlgorithmBytes, kMinisignKeyIdBytes, key.key_id.begin());
  std::copy_n(raw->begin() + kAlgorithmBytes + kMinisignKeyIdBytes, kMinisignPublicKeyBytes, key.key.begin());
  return key;
}

// The setting is a whole public key file encoded in base64 once more, so its key line is decoded
// twice in all.
Result<MinisignPublicKey> read_minisign_public_key_setting(std::string_view base64_text) {
  std::optional<std::vector<std::uint8_t>> file = decode_base64(base64_text);
  if (!file) return fail(std::string(kBadPublicKeyText));
  return read_minisign_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_file_text,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail(std::string(kSignatureInvalidText));
  std::vector<std::string_view> lines = split_lines(signature_file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string(kBadSignatureFormatText));
  }
  std::optional<std::vector<std::uint8_t>> signature_line = decode_base64(lines[1]);
  std::optional<std::vector<std::uint8_t>> global_signature = decode_base64(lines[3]);
  // Both lengths must match exactly, because the pointers below are taken at fixed offsets without
  // further checks.
  if (!signature_line || signature_line->size() != kSignatureLineBytes || !global_signature ||
      global_signature->size() != kSignatureBytes) {
    return fail(std::string(kBadSignatureFormatText));
  }
  const std::uint8_t* algorithm = signature_line->data();
  const std::uint8_t* key_id = algorithm + kAlgorithmBytes;
  const std::uint8_t* signature = key_id + kMinisignKeyIdBytes;
  bool prehashed;
  // 'Ed' means the data itself was signed, 'ED' that its BLAKE2b-512 hash was. The tag decides
  // which bytes are verified below.
  if (algorithm[0] == 'E' && algorithm[1] == 'd') {
    prehashed = false;
  } else if (algorithm[0] == 'E' && algorithm[1] == 'D') {
    prehashed = true;
  } else {
    return fail(std::string(kBadSignatureFormatText));
  }
  // The key id only gives a clearer message for a different key; the proof is the signature check
  // that follows.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), key_id)) return fail(std::string(kWrongKeyText));

  int verified;
  if (prehashed) {
    std::array<std::uint8_t, kPrehashBytes> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return fail(std::string(kSignatureInvalidText));

  std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  // The second signature covers the 64 raw signature bytes, without tag or key id, followed by the
  // comment without its prefix. This ties the comment to this one signature, so it cannot be moved
  // to another.
  std::vector<std::uint8_t> global_message(signature, signature + kSignatureBytes);
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_verify_detached(global_signature->data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return fail(std::string(kTrustedCommentInvalidText));
  }
  return std::string(trusted_comment);
}

}  // namespace tolvane::updater
