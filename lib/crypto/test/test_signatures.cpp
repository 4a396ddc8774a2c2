#include <gtest/gtest.h>

#include "test_util.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/labels.hpp"
#include "tolvane/crypto/signatures.hpp"

namespace tolvane::crypto {
namespace {

using test::array_from_hex;
using test::from_hex;
using test::to_hex;

// Written out by hand: "tolvane-auth-v1" 00, u64 LE 5, "n0nce", u64 LE 5, "alice".
constexpr const char* kGoldenTranscriptHex =
    "746f6c76616e652d617574682d763100"
    "0500000000000000" "6e306e6365"
    "0500000000000000" "616c696365";
// Ed25519 over that transcript with sign_sk = 32 x 0x11 (Node's crypto module).
constexpr const char* kGoldenAuthSig =
    "+MZHB36LBq22LOlZzOyLQpJwTlZShFFrOaPOdsAuDByVplHLVDSy1F3HOLb6yp3NlF+nJaB8JDp9xySOVI1mAw==";
constexpr const char* kGoldenKeybindSigHex =
    "21440b22f469fb9f29ea32f342be8c50a1c23a5a313e1cee6992bc4d31f2913d"
    "31098608e255fff1af00e895606247e677feddda2ba74f91663b66c1bd479606";

TEST(AuthTranscript, GoldenBytesAndSignature) {
  EXPECT_EQ(to_hex(auth_transcript("n0nce", "alice")), kGoldenTranscriptHex);
  const Identity identity = test::golden_identity();
  // Another mixture of case gives the same transcript and so the same signature.
  for (const char* name : {"alice", "Alice", "ALICE", "aLiCe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_hex(auth_transcript("n0nce", name)), kGoldenTranscriptHex);
    EXPECT_EQ(sign_auth(identity, "n0nce", name), kGoldenAuthSig);
  }
}

TEST(AuthTranscript, NonceIsUsedAsReceivedAndLengthsCountLoweredBytes) {
  // The nonce text is not decoded or case-folded.
  EXPECT_EQ(to_hex(auth_transcript("QUJD", "a")),
            "746f6c76616e652d617574682d763100" "0400000000000000" "51554a44" "0100000000000000" "61");
  // U+0130 (2 bytes) lower-cases to i + U+0307 (3 bytes): the length field says 3.
  EXPECT_EQ(to_hex(auth_transcript("x", "\xC4\xB0")),
            "746f6c76616e652d617574682d763100" "0100000000000000" "78" "0300000000000000" "69cc87");
  // An empty nonce still has its zero length field: 16 + 8 + 8 + name.
  const Bytes empty_nonce = auth_transcript("", "bob");
  EXPECT_EQ(empty_nonce.size(), 16u + 8 + 8 + 3);
  EXPECT_EQ(to_hex(empty_nonce),
            "746f6c76616e652d617574682d763100" "0000000000000000" "0300000000000000" "626f62");
}

TEST(AuthSignature, DeterministicAndVerifiable) {
  const Identity identity = new_identity();
  const std::string first = sign_auth(identity, "c2VydmVyLW5vbmNl", "Carol");
  EXPECT_EQ(first.size(), 88u);
  EXPECT_EQ(sign_auth(identity, "c2VydmVyLW5vbmNl", "Carol"), first);
  EXPECT_NE(sign_auth(identity, "c2VydmVyLW5vbmNm", "Carol"), first);
  const auto sig = decode_sig64(first, "sig");
  ASSERT_TRUE(sig.ok());
  const Bytes transcript = auth_transcript("c2VydmVyLW5vbmNl", "carol");
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), transcript.data(), transcript.size(),
                                        identity.sign_pk().data()),
            0);
}

TEST(KeyBinding, GoldenMessageAndSignature) {
  const Key32 dh_pk = array_from_hex<32>(test::kGoldenDhPkHex);
  EXPECT_EQ(to_hex(keybind_message(dh_pk)),
            std::string("746f6c76616e652d6b657962696e642d763100") + std::string(test::kGoldenDhPkHex));
  const Identity identity = test::golden_identity();
  EXPECT_EQ(sign_keybind(identity), base64_encode(from_hex(kGoldenKeybindSigHex)));
  EXPECT_TRUE(verify_keybind(identity.sign_pk(), dh_pk, array_from_hex<64>(kGoldenKeybindSigHex)).ok());
}

// The signature with the group order L added to its scalar half: the same
// point equation holds, and only a strict verifier refuses it.
Sig64 with_order_added(Sig64 sig) {
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(KeyBinding, RefusedSignatures) {
  const Identity identity = test::golden_identity();
  const Key32 dh_pk = identity.dh_pk();
  const auto good = decode_sig64(sign_keybind(identity), "key_sig");
  ASSERT_TRUE(good.ok());
  Key32 other_dh = dh_pk;
  other_dh[5] ^= 1;
  const Sig64 bare = identity.sign(dh_pk);  // the dh_pk without label and zero byte
  Sig64 flipped = *good;
  flipped[10] ^= 0x40;

  struct Case {
    const char* name;
    Key32 sign_pk;
    Key32 dh_pk;
    Sig64 sig;
  } cases[] = {
      {"over another dh_pk", identity.sign_pk(), other_dh, *good},
      {"over the bare dh_pk", identity.sign_pk(), dh_pk, bare},
      {"scalar half plus the group order", identity.sign_pk(), dh_pk, with_order_added(*good)},
      {"altered point half", identity.sign_pk(), dh_pk, flipped},
      {"under another key", new_identity().sign_pk(), dh_pk, *good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_keybind(c.sign_pk, c.dh_pk, c.sig);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "key binding signature invalid");
  }
  EXPECT_EQ(keybind_error(), "key binding signature invalid");
}

// Candidate encodings y = p + k (k small): non-canonical encodings of y = k.
Key32 non_canonical_y(std::uint8_t k) {
  Key32 key;
  key.fill(0xff);
  key[0] = static_cast<std::uint8_t>(0xed + k);
  key[31] = 0x7f;
  return key;
}

TEST(Ed25519Points, DecodingIsSeparateFromStrictVerification) {
  // The base point and a real key decode.
  EXPECT_TRUE(is_ed25519_point(test::golden_identity().sign_pk()));
  // The neutral element (small order) decodes as a point; the signature check refuses it.
  Key32 neutral{};
  neutral[0] = 1;
  EXPECT_TRUE(is_ed25519_point(neutral));
  const Identity identity = test::golden_identity();
  const auto sig = decode_sig64(sign_keybind(identity), "key_sig");
  EXPECT_FALSE(verify_keybind(neutral, identity.dh_pk(), *sig).ok());

  // Some y values have no x on the curve at all.
  int not_points = 0;
  for (std::uint8_t y = 2; y < 40; ++y) {
    Key32 key{};
    key[0] = y;
    if (!is_ed25519_point(key)) ++not_points;
  }
  EXPECT_GT(not_points, 0);

  // A non-canonical encoding (y >= p) of a real point: it decodes as a point,
  // so the caller does not report "not a key", and strict verification
  // refuses it. libsodium's own validity test would refuse it up front,
  // which is why decoding is tested by addition.
  int non_canonical_points = 0;
  for (std::uint8_t k = 2; k <= 18; ++k) {
    const Key32 key = non_canonical_y(k);
    if (!is_ed25519_point(key)) continue;
    ++non_canonical_points;
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(key.data()), 0);
    EXPECT_FALSE(verify_keybind(key, identity.dh_pk(), *sig).ok());
  }
  EXPECT_GT(non_canonical_points, 0);
}

}  // namespace
}  // namespace tolvane::crypto
