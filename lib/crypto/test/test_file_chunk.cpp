/*
 * Checks that an encrypted file chunk is bound to its file key, its index and whether it ends the
 * file. Hand-written hex pins the nonce and associated data, then raw libsodium opens a chunk
 * sealed by encrypt_file_chunk, so the layout is tested apart from the library's own decryption. A
 * table of misplaced and altered chunks follows, then size edges and a whole file passed through
 * reused buffers. The closing tests cover the base64 form of a file key and the order in which
 * parse_file_key reports errors.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/file_chunk.hpp"

namespace tolvane::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// One message covers each decryption failure tested here, be it a wrong key, index, last flag or
// length, so a caller can't tell them apart by the text.
constexpr const char* kFailed = "file chunk failed to decrypt (corrupted or tampered)";

// Repeatable, so that golden hex can be written down: key bytes run from 0x80 to 0x9f and prefix
// bytes from 0xa0 to 0xaf, which makes a misplaced byte easy to spot.
FileKey fixed_key() {
  FileKey key;
  for (std::size_t i = 0; i < 32; ++i) key.key.data()[i] = static_cast<std::uint8_t>(0x80 + i);
  for (std::size_t i = 0; i < 16; ++i) key.prefix[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}

TEST(FileChunk, GoldenNonceAndAssociatedData) {
  const FileKey key = fixed_key();
  // Written out by hand: the prefix, then index 258 as u64 big-endian.
  EXPECT_EQ(to_hex(file_chunk_nonce(key.prefix, 258)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" "0000000000000102");
  // An index near the 32-bit maximum must leave the upper four counter bytes zero, with no sign
  // extension.
  EXPECT_EQ(to_hex(file_chunk_nonce(key.prefix, 0xfffffffe)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" "00000000fffffffe");
  // "tolvane-file-v1" 00, index as u32 big-endian, last flag.
  EXPECT_EQ(to_hex(file_chunk_aad(258, false)), "746f6c76616e652d66696c652d763100" "00000102" "00");
  EXPECT_EQ(to_hex(file_chunk_aad(258, true)), "746f6c76616e652d66696c652d763100" "00000102" "01");
  EXPECT_EQ(to_hex(file_chunk_aad(0, true)), "746f6c76616e652d66696c652d763100" "00000000" "01");
}

// A sealed chunk opens with raw XChaCha20-Poly1305 under the hand-written
// nonce and associated data.
TEST(FileChunk, SealedChunkMatchesTheDocumentedLayout) {
  const FileKey key = fixed_key();
  const std::string text = "chunk two hundred fifty-eight";
  auto sealed = encrypt_file_chunk(key, 258, true, as_bytes(text));
  ASSERT_TRUE(sealed.ok());
  // The 16-byte Poly1305 tag follows the ciphertext, which is as long as the text: 29 characters
  // seal to 45 bytes.
  ASSERT_EQ(sealed->size(), text.size() + 16);
  const Bytes nonce = from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0000000000000102");
  const Bytes aad = from_hex("746f6c76616e652d66696c652d76310000000102" "01");
  // Sized for the sealed length, 16 bytes more than the text needs; len receives the real length
  // and the resize below drops the rest.
  Bytes plain(sealed->size());
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed->data(), sealed->size(),
                                                       aad.data(), aad.size(), nonce.data(), key.key.data()),
            0);
  plain.resize(len);
  EXPECT_EQ(test::as_text(plain), text);
}

// A three-chunk file and every way of misplacing its chunks.
TEST(FileChunk, ChunksOpenOnlyAtTheirOwnIndexFileAndLastFlag) {
  const FileKey key = new_file_key();
  const std::string parts[] = {"first", "second", "third"};
  std::vector<Bytes> sealed;
  // i + 1 == 3 holds for i = 2 alone, so just the third chunk carries the last flag, both here and
  // when opening.
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto s = encrypt_file_chunk(key, i, i + 1 == 3, as_bytes(parts[i]));
    ASSERT_TRUE(s.ok());
    sealed.push_back(*s);
  }
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto opened = decrypt_file_chunk(key, i, i + 1 == 3, sealed[i]);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(test::as_text(*opened), parts[i]);
  }

  // Each variant differs from a good input by one bit or one byte, so its row can fail for one
  // reason only. sealed[1] is 6 bytes of ciphertext ("second") and then the tag: index 2 falls in
  // the ciphertext, back() in the tag.
  FileKey other_prefix = key;
  other_prefix.prefix[15] ^= 1;
  FileKey other_key = key;
  other_key.key.data()[0] ^= 1;
  Bytes flipped = sealed[1];
  flipped[2] ^= 0x10;
  Bytes tag_flipped = sealed[1];
  tag_flipped.back() ^= 1;
  Bytes truncated = sealed[1];
  truncated.pop_back();
  Bytes appended = sealed[1];
  appended.push_back(0);

  // Rows point at the keys, which must outlive the table, but own copies of their chunks.
  struct Case {
    const char* name;
    const FileKey* key;
    std::uint32_t index;
    bool last;
    Bytes chunk;
  } cases[] = {
      {"last chunk opened as not last", &key, 2, false, sealed[2]},
      {"middle chunk opened as last (file truncated)", &key, 1, true, sealed[1]},
      {"first chunk opened as last", &key, 0, true, sealed[0]},
      {"chunks reordered", &key, 2, true, sealed[1]},
      {"chunk 1 opened as chunk 0", &key, 0, false, sealed[1]},
      {"same key, other prefix", &other_prefix, 1, false, sealed[1]},
      {"other key", &other_key, 1, false, sealed[1]},
      {"ciphertext altered", &key, 1, false, flipped},
      {"tag altered", &key, 1, false, tag_flipped},
      {"chunk truncated", &key, 1, false, truncated},
      {"chunk extended", &key, 1, false, appended},
      {"shorter than a tag", &key, 1, false, Bytes(15, 0)},
      {"empty", &key, 1, false, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of(decrypt_file_chunk(*c.key, c.index, c.last, c.chunk)), kFailed);
  }
}

TEST(FileChunk, SingleAndEmptyChunks) {
  const FileKey key = new_file_key();
  auto only = encrypt_file_chunk(key, 0, true, as_bytes("whole file"));
  ASSERT_TRUE(only.ok());
  EXPECT_TRUE(decrypt_file_chunk(key, 0, true, *only).ok());
  // The only chunk of a file is also its last, so opening it as "more to come" must fail.
  EXPECT_EQ(test::error_of(decrypt_file_chunk(key, 0, false, *only)), kFailed);

  // Empty text seals to the tag alone, which still authenticates the index and the last flag.
  auto empty = encrypt_file_chunk(key, 0, true, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 16u);
  auto opened = decrypt_file_chunk(key, 0, true, *empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

// A whole file through reused buffers, as transfers use them.
TEST(FileChunk, ReusedBuffers) {
  const FileKey key = new_file_key();
  // 3017 bytes make three chunks of 1000 and a short one of 17, hence the count of 4 below.
  const Bytes file(3 * 1000 + 17, 0x61);
  const std::size_t chunk = 1000;
  const std::uint32_t count = 4;
  Bytes sealed, opened, joined;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t begin = i * chunk;
    const std::size_t len = std::min(chunk, file.size() - begin);
    const ByteView part(file.data() + begin, len);
    ASSERT_TRUE(encrypt_file_chunk_into(key, i, i + 1 == count, part, sealed).ok());
    // Both output buffers must take the exact size on each call: sealed shrinks from 1016 bytes to
    // 33 for the last chunk.
    ASSERT_EQ(sealed.size(), len + 16);
    ASSERT_TRUE(decrypt_file_chunk_into(key, i, i + 1 == count, sealed, opened).ok());
    ASSERT_EQ(opened.size(), len);
    joined.insert(joined.end(), opened.begin(), opened.end());
  }
  EXPECT_EQ(joined, file);
  // A chunk that fails leaves no plaintext of an earlier chunk behind.
  ASSERT_FALSE(opened.empty());
  // sealed still holds chunk 3, so opening it as chunk 0 fails, and the 17 bytes left in opened by
  // the loop must be gone.
  EXPECT_EQ(test::error_of(decrypt_file_chunk_into(key, 0, true, sealed, opened)), kFailed);
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(encrypt_file_chunk_into(key, 0, true, {}, sealed).ok());
  ASSERT_TRUE(decrypt_file_chunk_into(key, 0, true, sealed, opened).ok());
  EXPECT_TRUE(opened.empty());
}

TEST(FileKey, FreshKeysAndTextForm) {
  const FileKey a = new_file_key();
  const FileKey b = new_file_key();
  EXPECT_NE(to_hex(a.key.view()), to_hex(b.key.view()));
  EXPECT_NE(a.prefix, b.prefix);
  const std::string key_text = base64_encode(a.key.view());
  const std::string nonce_text = base64_encode(a.prefix);
  // Padded base64 writes 4 characters per started group of 3 bytes: 32 bytes make 11 groups, so 44
  // characters, and 16 bytes make 6 groups, so 24.
  EXPECT_EQ(key_text.size(), 44u);
  EXPECT_EQ(nonce_text.size(), 24u);
  auto parsed = parse_file_key(key_text, nonce_text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(to_hex(parsed->key.view()), to_hex(a.key.view()));
  EXPECT_EQ(parsed->prefix, a.prefix);
}

TEST(FileKey, ParseErrorsInOrder) {
  const std::string key32 = base64_encode(Bytes(32, 1));
  const std::string key31 = base64_encode(Bytes(31, 1));
  const std::string prefix16 = base64_encode(Bytes(16, 2));
  const std::string prefix24 = base64_encode(Bytes(24, 2));
  // The order is key base64, nonce base64, key length, nonce length. An empty string decodes to
  // zero bytes, so it counts as a wrong length and not as bad base64. An empty error marks a row
  // that must parse.
  struct Case {
    std::string key, nonce;
    const char* error;
  } cases[] = {
      {key32, prefix16, ""},
      {"not base64", prefix16, "file key: bad base64"},
      {"not base64", "neither", "file key: bad base64"},
      {key31, "not base64", "file nonce: bad base64"},  // both decoded before any length
      {key32, prefix16 + "\n", "file nonce: bad base64"},
      {key31, prefix16, "file key: wrong length"},
      {key31, prefix24, "file key: wrong length"},
      {key32, prefix24, "file nonce: wrong length"},
      {key32, "", "file nonce: wrong length"},
      {"", prefix16, "file key: wrong length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.nonce);
    EXPECT_EQ(test::error_of(parse_file_key(c.key, c.nonce)), c.error);
  }
}

}  // namespace
}  // namespace tolvane::crypto
