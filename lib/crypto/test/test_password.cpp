/*
 * Tests the path from a password to an encrypted key backup and back. Cost limits and salt checks
 * come first, then derive_password_keys is compared with Argon2id and HKDF worked out by hand. The
 * backup tests use random keys in place of derived ones, which avoids the slow hash, and check
 * sizes, name binding and the order of errors. seal_plaintext encrypts arbitrary text with raw
 * libsodium, so that the record parser behind decrypt_key_backup can be given input that
 * encrypt_key_backup would not produce.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include "test_util.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/password.hpp"

namespace tolvane::crypto {
namespace {

using test::as_text;
using test::to_hex;

// Reported when a cost is below its floor; kExcessive is the counterpart for a cost above its
// ceiling.
constexpr const char* kUnsafe = "server requested unsafe password hashing parameters";
constexpr const char* kExcessive = "server requested excessive password hashing parameters";
// Shared by a wrong key, a wrong name and altered ciphertext, since authenticated decryption can't
// tell which of them was at fault.
constexpr const char* kWrongPassword = "could not decrypt your keys (wrong password?)";

// The cheapest accepted cost, so that tests that really hash stay quick.
constexpr KdfParams kCheap{19456, 2, 1};

// Encodes n equal bytes, so a test picks the decoded salt length directly; 16 bytes become 24
// characters ending in "==".
std::string salt_of(std::size_t n, std::uint8_t byte = 0x5a) { return base64_encode(Bytes(n, byte)); }

// Fields are memory, passes and lanes. Rows sit on both sides of each limit: memory 19456 to
// 1048576, passes 2 to 16, lanes 1 to 16, all inclusive. The row with maximum memory but 1 pass
// shows that all floors come before any ceiling.
TEST(KdfParams, AcceptedRange) {
  struct Case {
    KdfParams params;
    const char* error;
  } cases[] = {
      {{19455, 3, 1}, kUnsafe},
      {{19456, 3, 1}, ""},
      {{65536, 3, 1}, ""},  // the sign-up cost
      {{1048576, 3, 1}, ""},
      {{1048577, 3, 1}, kExcessive},
      {{65536, 1, 1}, kUnsafe},
      {{65536, 2, 1}, ""},
      {{65536, 16, 1}, ""},
      {{65536, 17, 1}, kExcessive},
      {{65536, 3, 0}, kUnsafe},
      {{65536, 3, 16}, ""},
      {{65536, 3, 17}, kExcessive},
      {{0, 100, 1}, kUnsafe},  // floors are checked before ceilings
      {{4294967295u, 1, 1}, kUnsafe},
      {{4294967295u, 4294967295u, 4294967295u}, kExcessive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.params.m_cost) + "/" + std::to_string(c.params.t_cost) + "/" +
                 std::to_string(c.params.p_cost));
    EXPECT_EQ(test::error_of(check_kdf_params(c.params)), c.error);
  }
}

TEST(DerivePasswordKeys, ErrorsInCheckingOrder) {
  // Costs are checked first, then the base64, then the decoded length, where 15 bytes are too few
  // and 16 are enough. An empty salt is valid base64 of zero bytes, so it is too short and not
  // bad.
  struct Case {
    KdfParams params;
    std::string salt;
    const char* error;
  } cases[] = {
      {{0, 100, 1}, "not base64", kUnsafe},
      {{19456, 17, 1}, "not base64", kExcessive},  // costs before the salt
      {kCheap, "not base64", "bad salt"},
      {kCheap, salt_of(16) + " ", "bad salt"},
      {kCheap, salt_of(16).substr(0, 22), "bad salt"},  // padding left off
      {kCheap, salt_of(15), "salt too short"},
      {kCheap, "", "salt too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.salt);
    EXPECT_EQ(test::error_of(derive_password_keys("pw", c.salt, c.params)), c.error);
  }
}

// Argon2id through libargon2 directly, then HKDF by hand with raw HMAC:
// PRK = HMAC(32 zero bytes, tag); key = HMAC(PRK, info | 1).
std::pair<std::string, std::string> hand_derive(std::string_view password, const Bytes& salt, const KdfParams& p) {
  std::uint8_t tag[32];
  // libargon2 takes passes before memory, the reverse of the field order in KdfParams.
  EXPECT_EQ(argon2id_hash_raw(p.t_cost, p.m_cost, p.p_cost, password.data(), password.size(), salt.data(),
                              salt.size(), tag, sizeof tag),
            ARGON2_OK);
  // HKDF without a salt uses a block of zeros as long as the hash, 32 bytes for SHA-256, as the
  // HMAC key of the extract step.
  const std::uint8_t zero[32] = {};
  std::uint8_t prk[32];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, zero, sizeof zero);
  crypto_auth_hmacsha256_update(&st, tag, sizeof tag);
  crypto_auth_hmacsha256_final(&st, prk);
  // A 32-byte key is exactly one HMAC-SHA256 output, so expansion stops after its first block,
  // whose counter byte is 1. The state is initialised again with prk on each call, which lets both
  // labels share st.
  auto expand = [&](std::string_view info) {
    std::uint8_t out[32];
    const std::uint8_t one = 1;
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&st, &one, 1);
    crypto_auth_hmacsha256_final(&st, out);
    return to_hex(ByteView(out, sizeof out));
  };
  // Different labels over the same PRK give two unrelated keys, so Argon2id runs once for both.
  return {expand("tolvane-auth-key-v1"), expand("tolvane-backup-key-v1")};
}

TEST(DerivePasswordKeys, MatchesArgon2idThenHkdfByHand) {
  const Bytes salt(16, 0x5a);
  const std::string password = "correct horse \xC3\xA9 ";  // used as given, trailing space included
  auto keys = derive_password_keys(password, base64_encode(salt), kCheap);
  ASSERT_TRUE(keys.ok()) << keys.error();
  const auto [auth_hex, backup_hex] = hand_derive(password, salt, kCheap);
  EXPECT_EQ(to_hex(keys->auth_key.view()), auth_hex);
  EXPECT_EQ(to_hex(keys->backup_key.view()), backup_hex);
  EXPECT_NE(auth_hex, backup_hex);

  // The same input must give the same keys, or a user could not log in again or open an old
  // backup.
  auto again = derive_password_keys(password, base64_encode(salt), kCheap);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(to_hex(again->auth_key.view()), auth_hex);
  // Dropping only the trailing space must change the key, which shows that the password is not
  // trimmed.
  auto trimmed = derive_password_keys("correct horse \xC3\xA9", base64_encode(salt), kCheap);
  ASSERT_TRUE(trimmed.ok());
  EXPECT_NE(to_hex(trimmed->auth_key.view()), auth_hex);
}

// Takes lanes to their ceiling at the lowest memory, 19456 KiB over 16 lanes or 1216 KiB each,
// with a salt four times the minimum length.
TEST(DerivePasswordKeys, ManyLanesAndLongSalts) {
  const Bytes salt(64, 0x33);
  const KdfParams lanes{19456, 2, 16};
  auto keys = derive_password_keys("pw", base64_encode(salt), lanes);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(to_hex(keys->backup_key.view()), hand_derive("pw", salt, lanes).second);
}

// ---- Key backup ----

DerivedKeys random_keys() {
  DerivedKeys keys;
  randombytes_buf(keys.auth_key.data(), 32);
  randombytes_buf(keys.backup_key.data(), 32);
  return keys;
}

// Expects a name that is already lower case, so the expected bytes don't rely on the folding under
// test.
Bytes hand_backup_aad(std::string_view lowered_name) {
  // The explicit length of 18 keeps the zero byte after the 17-character label; without it the
  // string would end before that byte.
  std::string text("tolvane-backup-v1\0", 18);
  text += lowered_name;
  return Bytes(text.begin(), text.end());
}

// The sizes follow from one another: 125 bytes of JSON plus a 16-byte tag make 141, which base64
// turns into 47 groups or 188 characters. The 24-byte nonce becomes 32 characters.
TEST(KeyBackup, PlaintextAndSizesAreExact) {
  const DerivedKeys keys = random_keys();
  const Identity identity = test::golden_identity();
  auto backup = encrypt_key_backup(keys, identity, "Alice");
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup->nonce.size(), 32u);
  EXPECT_EQ(backup->ct.size(), 188u);

  Bytes nonce, ct;
  ASSERT_TRUE(base64_decode_strict(backup->nonce, nonce));
  ASSERT_TRUE(base64_decode_strict(backup->ct, ct));
  ASSERT_EQ(ct.size(), 141u);
  // The backup was sealed for "Alice" but is opened with the lower-case name, so the raw
  // decryption passes only if the name was folded before sealing.
  const Bytes aad = hand_backup_aad("alice");
  EXPECT_EQ(backup_aad("ALICE"), aad);
  Bytes plain(ct.size());
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ct.data(), ct.size(),
                                                       aad.data(), aad.size(), nonce.data(),
                                                       keys.backup_key.data()),
            0);
  plain.resize(len);
  // sign_sk = 32 x 0x11, dh_sk = 32 x 0x22.
  EXPECT_EQ(as_text(plain),
            "{\"version\":1,\"sign_sk\":\"ERERERERERERERERERERERERERERERERERERERERERE=\","
            "\"dh_sk\":\"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=\"}");
  EXPECT_EQ(len, 125u);
}

TEST(KeyBackup, BackupAadLowerCasesFully) {
  Bytes expected = hand_backup_aad("i\xCC\x87\xCE\xBF\xCF\x82");
  EXPECT_EQ(backup_aad("\xC4\xB0\xCE\x9F\xCE\xA3"), expected);  // İΟΣ
}

TEST(KeyBackup, RoundTripAndNames) {
  const DerivedKeys keys = random_keys();
  const Identity identity = new_identity();
  auto first = encrypt_key_backup(keys, identity, "MiXeD");
  auto second = encrypt_key_backup(keys, identity, "MiXeD");
  ASSERT_TRUE(first.ok() && second.ok());
  // A fresh nonce per call makes two backups of the same identity differ, yet each must open under
  // any casing of the name.
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ct, second->ct);
  for (const char* name : {"MiXeD", "mixed", "MIXED"}) {
    SCOPED_TRACE(name);
    for (const KeyBackup* b : {&*first, &*second}) {
      auto opened = decrypt_key_backup(keys, *b, name);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(opened->sign_pk(), identity.sign_pk());
      EXPECT_EQ(opened->dh_sk(), identity.dh_sk());
    }
  }
  EXPECT_EQ(test::error_of(decrypt_key_backup(keys, *first, "mixed2")), kWrongPassword);
  EXPECT_EQ(test::error_of(decrypt_key_backup(random_keys(), *first, "mixed")), kWrongPassword);
  // Puts the authentication key where the backup key belongs: knowing auth_key alone must not open
  // a backup.
  DerivedKeys swapped;
  swapped.backup_key = keys.auth_key;
  EXPECT_EQ(test::error_of(decrypt_key_backup(swapped, *first, "mixed")), kWrongPassword);
}

TEST(KeyBackup, EnvelopeErrorsInCheckingOrder) {
  const DerivedKeys keys = random_keys();
  auto good = encrypt_key_backup(keys, new_identity(), "bob");
  ASSERT_TRUE(good.ok());
  const std::string nonce23 = base64_encode(Bytes(23, 1));
  Bytes ct;
  ASSERT_TRUE(base64_decode_strict(good->ct, ct));
  Bytes flipped = ct;
  // Byte 60 lies within the encrypted text, as the tag starts at byte 125 of the 141.
  flipped[60] ^= 4;
  Bytes truncated = ct;
  truncated.pop_back();
  // Both fields are decoded before the nonce length is checked, and decryption comes last. That is
  // why a 23-byte nonce with undecodable ct gives "bad backup" and not "bad backup nonce". A ct of
  // zero bytes passes the decoding and fails only as a wrong password.
  struct Case {
    const char* name;
    std::string nonce, ct;
    const char* error;
  } cases[] = {
      {"nonce not base64", "@@", good->ct, "bad backup"},
      {"nonce not base64, ct bad too", "@@", "@@", "bad backup"},
      {"ct not base64", good->nonce, good->ct + "=", "bad backup"},
      {"nonce of 23 bytes, ct not base64", nonce23, "!", "bad backup"},
      {"nonce of 23 bytes", nonce23, good->ct, "bad backup nonce"},
      {"nonce empty", "", good->ct, "bad backup nonce"},
      {"ct altered", good->nonce, base64_encode(flipped), kWrongPassword},
      {"ct truncated", good->nonce, base64_encode(truncated), kWrongPassword},
      {"ct empty", good->nonce, "", kWrongPassword},
      {"other nonce", base64_encode(Bytes(24, 9)), good->ct, kWrongPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::error_of(decrypt_key_backup(keys, KeyBackup{c.nonce, c.ct}, "bob")), c.error);
  }
}

// A backup whose plaintext is the given text, sealed with raw libsodium.
KeyBackup seal_plaintext(const DerivedKeys& keys, std::string_view plaintext, std::string_view lowered_name) {
  Bytes nonce(24);
  randombytes_buf(nonce.data(), nonce.size());
  const Bytes aad = hand_backup_aad(lowered_name);
  // Leaves room for the 16-byte tag that libsodium appends to the ciphertext.
  Bytes ct(plaintext.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &len, as_bytes(plaintext).data(), plaintext.size(),
                                             aad.data(), aad.size(), nullptr, nonce.data(), keys.backup_key.data());
  return {base64_encode(nonce), base64_encode(ct)};
}

TEST(KeyBackup, PlaintextIsReadAsAnIdentityRecord) {
  const DerivedKeys keys = random_keys();
  const std::string sk = base64_encode(test::filled(0x11));
  const std::string dk = base64_encode(test::filled(0x22));
  const std::string sign = "\"sign_sk\":\"" + sk + "\"";
  const std::string dh = "\"dh_sk\":\"" + dk + "\"";
  // The version must be an integer from 0 to 255, so 256, -1 and 1.0 are refused. Unknown members
  // are skipped but a repeated known one is an error. The array form needs exactly three elements:
  // version, sign_sk, dh_sk. "AAAA" is valid base64 for 3 bytes, so it passes the parser and is
  // caught by the key length check.
  struct Case {
    std::string plaintext;
    const char* error;
  } cases[] = {
      {"{\"version\":1," + sign + "," + dh + "}", ""},
      {"{\"version\":2," + sign + "," + dh + "}", ""},  // version is not compared
      {"{\"version\":0," + sign + "," + dh + "}", ""},
      {"{\"version\":255," + sign + "," + dh + "}", ""},
      {"{" + dh + "," + sign + ",\"version\":1}", ""},  // any member order
      {" {\"version\":1, " + sign + " , " + dh + ", \"extra\":{\"x\":[null]}}\n ", ""},
      {"[1,\"" + sk + "\",\"" + dk + "\"]", ""},  // array form
      {"{\"version\":256," + sign + "," + dh + "}", "corrupt key backup"},
      {"{\"version\":-1," + sign + "," + dh + "}", "corrupt key backup"},
      {"{\"version\":1.0," + sign + "," + dh + "}", "corrupt key backup"},
      {"{\"version\":\"1\"," + sign + "," + dh + "}", "corrupt key backup"},
      {"{\"version\":null," + sign + "," + dh + "}", "corrupt key backup"},
      {"{\"version\":1," + sign + "}", "corrupt key backup"},  // dh_sk missing
      {"{\"version\":1," + sign + "," + dh + "," + dh + "}", "corrupt key backup"},  // repeated
      {"{\"version\":1," + sign + ",\"dh_sk\":7}", "corrupt key backup"},
      {"{\"version\":1," + sign + "," + dh + "}x", "corrupt key backup"},  // trailing characters
      {"{\"version\":1," + sign + "," + dh, "corrupt key backup"},
      {"[1,\"" + sk + "\"]", "corrupt key backup"},
      {"[1,\"" + sk + "\",\"" + dk + "\",4]", "corrupt key backup"},
      {"\"text\"", "corrupt key backup"},
      {"", "corrupt key backup"},
      {"not json", "corrupt key backup"},
      // Keys that read but do not decode report their own error.
      {"{\"version\":1," + sign + ",\"dh_sk\":\"" + dk.substr(0, 43) + "\"}", "dh_sk: bad base64"},
      {"{\"version\":1,\"sign_sk\":\"AAAA\"," + dh + "}", "sign_sk: wrong length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    auto opened = decrypt_key_backup(keys, seal_plaintext(keys, c.plaintext, "zoe"), "Zoe");
    EXPECT_EQ(test::error_of(opened), c.error);
    // Rows that must fail hold no identity to read. For the others, member order, spacing and
    // array form must all lead to the same two secrets.
    if (opened.ok()) {
      EXPECT_EQ(opened->sign_sk(), test::filled(0x11));
      EXPECT_EQ(opened->dh_sk(), test::filled(0x22));
    }
  }
}

}  // namespace
}  // namespace tolvane::crypto
