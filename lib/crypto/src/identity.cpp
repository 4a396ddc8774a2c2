/*
 * Holds a user's two secrets, an Ed25519 signing seed and an X25519 key, and derives what others
 * see of them: public keys, signatures and a readable fingerprint. An identity is built from fresh
 * random bytes or from the base64 texts of an IdentityFile, and both paths go through the
 * constructor, which also starts libsodium for the later member calls. Plain copies of the secrets
 * made on the way are wiped by hand.
 */
#include "tolvane/crypto/identity.hpp"

#include <sodium.h>

#include "internal.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/labels.hpp"

namespace tolvane::crypto {

namespace {

// libsodium's 64-byte signing key is the 32-byte secret followed by the public
// key, so it is assembled without any curve arithmetic and wiped after use.
struct ExpandedSigningKey {
  std::uint8_t bytes[crypto_sign_SECRETKEYBYTES];
  ExpandedSigningKey(const Key32& sign_sk, const Key32& sign_pk) {
    std::copy(sign_sk.begin(), sign_sk.end(), bytes);
    std::copy(sign_pk.begin(), sign_pk.end(), bytes + 32);
  }
  ~ExpandedSigningKey() { sodium_memzero(bytes, sizeof bytes); }
};

}  // namespace

Identity::Identity(const Key32& sign_sk, const Key32& dh_sk) : sign_sk_(sign_sk), dh_sk_(dh_sk) {
  detail::ensure_sodium();
  std::uint8_t expanded[crypto_sign_SECRETKEYBYTES];
  // The stored secret is the 32-byte seed. Only the public half of the result is kept, and sign()
  // joins the two again when it needs the 64-byte form.
  crypto_sign_seed_keypair(sign_pk_.data(), expanded, sign_sk_.data());
  sodium_memzero(expanded, sizeof expanded);
}

Identity::~Identity() {
  sodium_memzero(sign_sk_.data(), sign_sk_.size());
  sodium_memzero(dh_sk_.data(), dh_sk_.size());
}

// The public key is not stored but computed from the secret on each call, which costs a curve
// multiplication.
Key32 Identity::dh_pk() const {
  Key32 public_key;
  crypto_scalarmult_base(public_key.data(), dh_sk_.data());
  return public_key;
}

Sig64 Identity::sign(ByteView message) const {
  const ExpandedSigningKey key(sign_sk_, sign_pk_);
  Sig64 signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.bytes);
  return signature;
}

Identity new_identity() {
  detail::ensure_sodium();
  SecretBytes<64> random;
  randombytes_buf(random.data(), random.size());
  Key32 sign_sk;
  Key32 dh_sk;
  // The first 32 random bytes become the signing seed and the last 32 the X25519 secret, so the
  // two keys are independent.
  std::copy(random.data(), random.data() + 32, sign_sk.begin());
  std::copy(random.data() + 32, random.data() + 64, dh_sk.begin());
  Identity identity(sign_sk, dh_sk);
  sodium_memzero(sign_sk.data(), sign_sk.size());
  sodium_memzero(dh_sk.data(), dh_sk.size());
  return identity;
}

Result<Identity> identity_from_secrets(const IdentityFile& file) {
  auto sign_sk = decode_key32(file.sign_sk, "sign_sk");
  if (!sign_sk) return fail(sign_sk.error());
  auto dh_sk = decode_key32(file.dh_sk, "dh_sk");
  if (!dh_sk) {
    // The signing seed has already been decoded when the second field fails, so it must be wiped
    // on this exit too.
    sodium_memzero(sign_sk->data(), sign_sk->size());
    return fail(dh_sk.error());
  }
  Identity identity(*sign_sk, *dh_sk);
  sodium_memzero(sign_sk->data(), sign_sk->size());
  sodium_memzero(dh_sk->data(), dh_sk->size());
  return identity;
}

// The returned texts are the secrets themselves in base64, so the caller has to wipe them, as
// encrypt_key_backup does.
IdentityFile identity_to_file(const Identity& identity) {
  IdentityFile file;
  file.version = 1;
  file.sign_sk = base64_encode(identity.sign_sk());
  file.dh_sk = base64_encode(identity.dh_sk());
  return file;
}

std::string encode_dh_public(const Identity& identity) { return base64_encode(identity.dh_pk()); }

// The order of the keys matters: swapping them gives another fingerprint. Only the first 20 bytes
// of the digest are shown.
std::string fingerprint(const Key32& sign_pk, const Key32& dh_pk) {
  detail::ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  detail::hash_bytes(state, as_bytes(labels::kFingerprint));
  detail::hash_bytes(state, sign_pk);
  detail::hash_bytes(state, dh_pk);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);

  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kGroups = 10;
  std::string text;
  // Ten groups of four digits and nine spaces make 49 characters.
  text.reserve(kGroups * 5 - 1);
  for (std::size_t group = 0; group < kGroups; ++group) {
    if (group != 0) text.push_back(' ');
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint8_t byte = digest[group * 2 + i];
      // The high half of the byte goes first, so the bytes 0x0A and 0xF3 form the group "0AF3".
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0x0f]);
    }
  }
  return text;
}

std::string own_fingerprint(const Identity& identity) {
  return fingerprint(identity.sign_pk(), identity.dh_pk());
}

}  // namespace tolvane::crypto
