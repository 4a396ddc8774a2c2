#pragma once
// File chunks: each chunk of an attachment sealed on its own under the file's
// key, with a nonce of the file's 16-byte prefix and the chunk index, and
// associated data naming the index and whether it is the last chunk.

#include <array>
#include <cstdint>
#include <string_view>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/result.hpp"

namespace tolvane::crypto {

inline constexpr std::size_t kFileNoncePrefixBytes = 16;
inline constexpr std::size_t kFileChunkAadBytes = 21;

struct FileKey {
  SecretKey32 key;
  std::array<std::uint8_t, kFileNoncePrefixBytes> prefix{};
};

// 32 random bytes for the key, then 16 for the prefix.
FileKey new_file_key();

// Errors, in checking order: "file key: bad base64", "file nonce: bad
// base64", "file key: wrong length", "file nonce: wrong length".
Result<FileKey> parse_file_key(std::string_view key_text, std::string_view nonce_text);

// prefix, then the index as a u64 big-endian.
std::array<std::uint8_t, kXNonceBytes> file_chunk_nonce(
    const std::array<std::uint8_t, kFileNoncePrefixBytes>& prefix, std::uint32_t index);
// File label and zero byte, the index as a u32 big-endian, then 1 or 0.
std::array<std::uint8_t, kFileChunkAadBytes> file_chunk_aad(std::uint32_t index, bool last);

// The sealed chunk is 16 bytes longer than the plaintext; "file encryption failed".
Result<Bytes> encrypt_file_chunk(const FileKey& file_key, std::uint32_t index, bool last,
                                 ByteView plaintext);
// The same into a caller's buffer, which is resized to the result and can be
// reused from chunk to chunk without new allocations.
Result<void> encrypt_file_chunk_into(const FileKey& file_key, std::uint32_t index, bool last,
                                     ByteView plaintext, Bytes& sealed);
// "file chunk failed to decrypt (corrupted or tampered)" for a wrong key,
// prefix, index or last flag, and for any altered or truncated chunk.
Result<Bytes> decrypt_file_chunk(const FileKey& file_key, std::uint32_t index, bool last,
                                 ByteView sealed);
Result<void> decrypt_file_chunk_into(const FileKey& file_key, std::uint32_t index, bool last,
                                     ByteView sealed, Bytes& plaintext);

}  // namespace tolvane::crypto
