/*
 * Tests a user's identity, a signing secret and a Diffie-Hellman secret, from its public keys and
 * fingerprint to its stored form and destruction. Fixed secrets give golden values, while fresh
 * identities are written with identity_to_file and read back with identity_from_secrets. Further
 * tests look for leftover secrets in raw storage after destruction and use one identity from
 * several threads at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>

#include "test_util.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/crypto/signatures.hpp"

namespace tolvane::crypto {
namespace {

using test::array_from_hex;
using test::to_hex;

// Gives 32 consecutive byte values, so sequence(0x00) and sequence(0x20) share no byte and a swap
// of the two keys shows in the digest.
Key32 sequence(std::uint8_t first) {
  Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Golden values: SHA-256 over the fingerprint label with its zero byte, then
// the two keys, worked out with Node's crypto module.
TEST(Fingerprint, GoldenText) {
  const Key32 sign_pk = sequence(0x00);
  const Key32 dh_pk = sequence(0x20);
  // digest 9bccef681592903201107bb28f0fe9530c317dd3 3f3cb25a...
  EXPECT_EQ(fingerprint(sign_pk, dh_pk), "9BCC EF68 1592 9032 0110 7BB2 8F0F E953 0C31 7DD3");
  // Signing key first: exchanging the keys changes the text.
  EXPECT_EQ(fingerprint(dh_pk, sign_pk), "BB32 760D BC0D 7035 9733 E134 BBCE 58B1 72D1 111E");
}

// The text shows the first 20 digest bytes: 40 hex digits in ten groups plus 9 spaces make 49
// characters. Spaces sit at positions 4, 9, 14 and so on, where j % 5 is 4.
TEST(Fingerprint, ShapeIsTenGroupsOfFourUpperHex) {
  for (int i = 0; i < 50; ++i) {
    Key32 a, b;
    randombytes_buf(a.data(), a.size());
    randombytes_buf(b.data(), b.size());
    const std::string text = fingerprint(a, b);
    ASSERT_EQ(text.size(), 49u);
    for (std::size_t j = 0; j < text.size(); ++j) {
      if (j % 5 == 4) {
        ASSERT_EQ(text[j], ' ');
      } else {
        ASSERT_TRUE((text[j] >= '0' && text[j] <= '9') || (text[j] >= 'A' && text[j] <= 'F')) << text;
      }
    }
  }
}

TEST(Identity, PublicKeysOfKnownSecrets) {
  const Identity identity = test::golden_identity();
  EXPECT_EQ(to_hex(identity.sign_pk()), test::kGoldenSignPkHex);
  EXPECT_EQ(to_hex(identity.dh_pk()), test::kGoldenDhPkHex);
  EXPECT_EQ(encode_dh_public(identity), "D6poTtKIZ7l/Smot7l34zpdOdrcBjj8iocTPJnhXDyA=");
  // SHA-256(label, sign_pk, dh_pk) = 930b15e98ed7fc5127ab21bf30bb9b903e876d42...
  EXPECT_EQ(own_fingerprint(identity), "930B 15E9 8ED7 FC51 27AB 21BF 30BB 9B90 3E87 6D42");
  // What a peer computes from the published keys is the same text.
  const auto published_dh = decode_key32(encode_dh_public(identity), "dh_pk");
  // Needed before the dereference below, since a failed decode holds no key.
  ASSERT_TRUE(published_dh.ok());
  EXPECT_EQ(fingerprint(identity.sign_pk(), *published_dh), own_fingerprint(identity));
}

// X25519 clamping would turn the first byte from 0xff to 0xf8 and the last from 0xff to 0x7f. The
// secret must come back as given, or the stored form would no longer match its source.
TEST(Identity, DhSecretIsKeptUnclamped) {
  Key32 dh_sk;
  dh_sk.fill(0xff);  // clamping would change the first and last bytes
  const Identity identity(test::filled(1), dh_sk);
  EXPECT_EQ(identity.dh_sk(), dh_sk);
  EXPECT_EQ(identity_to_file(identity).dh_sk, base64_encode(dh_sk));
}

// The file holds only the two secrets and a version, so equal sign_pk values show that the public
// key is derived again on restore.
TEST(Identity, FromSecretsRoundTripsTheStoredForm) {
  const Identity fresh = new_identity();
  const IdentityFile file = identity_to_file(fresh);
  EXPECT_EQ(file.version, 1);
  EXPECT_EQ(file.sign_sk.size(), 44u);
  EXPECT_EQ(file.dh_sk.size(), 44u);
  auto restored = identity_from_secrets(file);
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->sign_pk(), fresh.sign_pk());
  EXPECT_EQ(restored->sign_sk(), fresh.sign_sk());
  EXPECT_EQ(restored->dh_sk(), fresh.dh_sk());
}

TEST(Identity, NewIdentitiesAreIndependent) {
  const Identity a = new_identity();
  const Identity b = new_identity();
  EXPECT_NE(a.sign_sk(), b.sign_sk());
  EXPECT_NE(a.dh_sk(), b.dh_sk());
  EXPECT_NE(a.sign_sk(), a.dh_sk());
}

TEST(Identity, FromSecretsReportsTheFirstBadField) {
  const std::string good = base64_encode(test::filled(5));
  const std::string short_key = base64_encode(Bytes(31, 5));
  // sign_sk is decoded and measured before dh_sk is looked at, unlike parse_file_key, which
  // decodes both fields first. A 31-byte key also encodes to 44 characters, so only the decoded
  // length gives it away; cutting a good key to 43 drops its "=" padding.
  struct Case {
    std::string sign_sk, dh_sk;
    const char* error;
  } cases[] = {
      {good, good, ""},
      {"not base64!", good, "sign_sk: bad base64"},
      {short_key, good, "sign_sk: wrong length"},
      {good, good.substr(0, 43), "dh_sk: bad base64"},
      {good, short_key, "dh_sk: wrong length"},
      {"", "also bad", "sign_sk: wrong length"},  // both bad: only sign_sk is reported
      {"###", "###", "sign_sk: bad base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign_sk + " / " + c.dh_sk);
    IdentityFile file;
    file.version = 200;  // not looked at
    file.sign_sk = c.sign_sk;
    file.dh_sk = c.dh_sk;
    EXPECT_EQ(test::error_of(identity_from_secrets(file)), c.error);
  }
}

// The storage an identity occupied holds no secret once it is destroyed;
// the public signing key may stay.
TEST(Identity, SecretsAreWipedWhenDestroyed) {
  // Placement new puts the object in a local byte array, so its bytes can still be inspected after
  // the explicit destructor call. alignas is required for constructing an Identity there.
  alignas(Identity) unsigned char storage[sizeof(Identity)];
  auto* identity = new (storage) Identity(test::filled(0x11), test::filled(0x22));
  identity->~Identity();
  const Key32 secret_a = test::filled(0x11);
  const Key32 secret_b = test::filled(0x22);
  // Slides a 32-byte window over every offset, so the search doesn't depend on where the members
  // lie; the bound keeps the last window inside the array.
  for (std::size_t i = 0; i + 32 <= sizeof storage; ++i) {
    EXPECT_NE(std::memcmp(storage + i, secret_a.data(), 32), 0) << "sign_sk left at offset " << i;
    EXPECT_NE(std::memcmp(storage + i, secret_b.data(), 32), 0) << "dh_sk left at offset " << i;
  }

  alignas(SecretKey32) unsigned char key_storage[sizeof(SecretKey32)];
  auto* key = new (key_storage) SecretKey32(test::filled(0x33));
  key->~SecretKey32();
  EXPECT_NE(std::memcmp(key_storage, test::filled(0x33).data(), 32), 0);
}

// One identity shared read-only by several threads, as the client's holders
// share it.
TEST(Identity, SharedAcrossThreads) {
  const Identity shared = new_identity();
  const std::string expected = own_fingerprint(shared);
  // This name and the one used in the threads differ only in the case of their first three
  // letters. Equal results therefore need sign_auth to fold case beyond ASCII and to sign
  // repeatably.
  const std::string expected_auth = sign_auth(shared, "nonce", "\xC3\x85SA \xCE\xA3");
  std::vector<std::thread> threads;
  // One counter per thread, allocated before any thread starts, so the threads write to separate
  // elements without a lock. t is captured by value because the loop goes on changing it.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (own_fingerprint(shared) != expected) ++failures[t];
        if (sign_auth(shared, "nonce", "\xC3\xA5sa \xCE\xA3") != expected_auth) ++failures[t];
        const IdentityFile file = identity_to_file(shared);
        auto copy = identity_from_secrets(file);
        if (!copy.ok() || copy->sign_pk() != shared.sign_pk()) ++failures[t];
      }
    });
  }
  // Joining comes first: the counters may be read only when no thread can still write them.
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace tolvane::crypto
