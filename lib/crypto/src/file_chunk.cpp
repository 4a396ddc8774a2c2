/*
 * Seals and opens a file chunk by chunk with XChaCha20-Poly1305 under one key per file. A chunk's
 * nonce comes from the file's random prefix and the chunk index, and its associated data from a
 * label, the index and a last-chunk flag, so a chunk opens only at its own position and with the
 * flag it was sealed with. The _into functions work in a caller's buffer that can be reused
 * between chunks; the other two wrap them and return a new one. Under one file key an index must
 * not serve two different plaintexts, because that repeats a nonce.
 */
#include "tolvane/crypto/file_chunk.hpp"

#include <algorithm>

#include <sodium.h>

#include "internal.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/labels.hpp"

namespace tolvane::crypto {

FileKey new_file_key() {
  detail::ensure_sodium();
  FileKey file_key;
  randombytes_buf(file_key.key.data(), file_key.key.size());
  randombytes_buf(file_key.prefix.data(), file_key.prefix.size());
  return file_key;
}

// The first failing check decides the error: key base64, nonce base64, key length, nonce length.
// Once the key has decoded, every exit wipes the temporary copy.
Result<FileKey> parse_file_key(std::string_view key_text, std::string_view nonce_text) {
  // Both texts are decoded before either length is looked at.
  Bytes key;
  if (!base64_decode_strict(key_text, key)) return fail("file key: bad base64");
  Bytes prefix;
  if (!base64_decode_strict(nonce_text, prefix)) {
    detail::wipe(key);
    return fail("file nonce: bad base64");
  }
  if (key.size() != kKeyBytes) {
    detail::wipe(key);
    return fail("file key: wrong length");
  }
  if (prefix.size() != kFileNoncePrefixBytes) {
    detail::wipe(key);
    return fail("file nonce: wrong length");
  }
  FileKey file_key;
  std::copy(key.begin(), key.end(), file_key.key.data());
  std::copy(prefix.begin(), prefix.end(), file_key.prefix.begin());
  detail::wipe(key);
  return file_key;
}

// Distinct indexes give distinct nonces under one prefix. Index 258 is 0x00000102, so bytes 20 to
// 23 become 00 00 01 02.
std::array<std::uint8_t, kXNonceBytes> file_chunk_nonce(
    const std::array<std::uint8_t, kFileNoncePrefixBytes>& prefix, std::uint32_t index) {
  std::array<std::uint8_t, kXNonceBytes> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  // u64 big-endian: four zero bytes, then the 32-bit index.
  for (int i = 0; i < 4; ++i) nonce[20 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  return nonce;
}

std::array<std::uint8_t, kFileChunkAadBytes> file_chunk_aad(std::uint32_t index, bool last) {
  std::array<std::uint8_t, kFileChunkAadBytes> aad{};
  std::copy(labels::kFile.begin(), labels::kFile.end(), aad.begin());
  // The index sits at bytes 16 to 19, so the label must fit in the 16 bytes before it; a shorter
  // label is followed by zeros.
  for (int i = 0; i < 4; ++i) aad[16 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
  aad[20] = last ? 1 : 0;
  return aad;
}

Result<void> encrypt_file_chunk_into(const FileKey& file_key, std::uint32_t index, bool last,
                                     ByteView plaintext, Bytes& sealed) {
  detail::ensure_sodium();
  const auto nonce = file_chunk_nonce(file_key.prefix, index);
  const auto aad = file_chunk_aad(index, last);
  // The ciphertext is as long as the plaintext and the tag follows it, so the size is known
  // beforehand and no output length is asked for.
  sealed.resize(plaintext.size() + kAeadTagBytes);
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plaintext.data(), plaintext.size(),
                                                 aad.data(), aad.size(), nullptr, nonce.data(),
                                                 file_key.key.data()) != 0) {
    sealed.clear();
    return fail("file encryption failed");
  }
  return {};
}

Result<Bytes> encrypt_file_chunk(const FileKey& file_key, std::uint32_t index, bool last,
                                 ByteView plaintext) {
  Bytes sealed;
  if (auto status = encrypt_file_chunk_into(file_key, index, last, plaintext, sealed); !status) {
    return fail(status.error());
  }
  return sealed;
}

Result<void> decrypt_file_chunk_into(const FileKey& file_key, std::uint32_t index, bool last,
                                     ByteView sealed, Bytes& plaintext) {
  detail::ensure_sodium();
  static const std::string kFailed = "file chunk failed to decrypt (corrupted or tampered)";
  // Without this check the subtraction below would wrap around for an input shorter than a tag.
  // The error text is the same as for a failed tag.
  if (sealed.size() < kAeadTagBytes) {
    plaintext.clear();
    return fail(kFailed);
  }
  const auto nonce = file_chunk_nonce(file_key.prefix, index);
  const auto aad = file_chunk_aad(index, last);
  // At least one byte, so that the output pointer is never null. A buffer
  // reused for chunks of one size is not touched before the cipher writes it.
  plaintext.resize(std::max<std::size_t>(sealed.size() - kAeadTagBytes, 1));
  unsigned long long plaintext_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plaintext_len, nullptr, sealed.data(),
                                                 sealed.size(), aad.data(), aad.size(), nonce.data(),
                                                 file_key.key.data()) != 0) {
    // Emptying the buffer keeps a caller who reuses it from taking old or partial bytes for this
    // chunk's content.
    plaintext.clear();
    return fail(kFailed);
  }
  // For a sealed empty chunk, which is the tag alone, this shrinks the one-byte buffer back to
  // zero.
  plaintext.resize(static_cast<std::size_t>(plaintext_len));
  return {};
}

Result<Bytes> decrypt_file_chunk(const FileKey& file_key, std::uint32_t index, bool last,
                                 ByteView sealed) {
  Bytes plaintext;
  if (auto status = decrypt_file_chunk_into(file_key, index, last, sealed, plaintext); !status) {
    return fail(status.error());
  }
  return plaintext;
}

}  // namespace tolvane::crypto
