#pragma once
// The account's identity: its Ed25519 signing key and its X25519 secret, and
// the fingerprint (safety number) of a pair of public keys.

#include <cstdint>
#include <string>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/records.hpp"
#include "tolvane/crypto/result.hpp"

namespace tolvane::crypto {

// An immutable key pair. sign_pk is computed when it is built; dh_sk is kept
// exactly as drawn or decoded (X25519 clamps inside every operation). Both
// secrets are overwritten with zeros when the instance is destroyed; holders
// share one instance read-only.
class Identity {
 public:
  Identity(const Key32& sign_sk, const Key32& dh_sk);
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  const Key32& sign_pk() const noexcept { return sign_pk_; }
  const Key32& sign_sk() const noexcept { return sign_sk_; }
  const Key32& dh_sk() const noexcept { return dh_sk_; }
  // X25519(dh_sk, 9), computed on each call.
  Key32 dh_pk() const;

  // The Ed25519 signature of message under this identity's signing key.
  Sig64 sign(ByteView message) const;

 private:
  Key32 sign_pk_{};
  Key32 sign_sk_{};
  Key32 dh_sk_{};
};

// A fresh identity: 64 bytes from the system's random source, the first 32
// becoming sign_sk and the next 32 dh_sk.
Identity new_identity();

// Decodes sign_sk, then dh_sk ("sign_sk: bad base64", "dh_sk: wrong length",
// ...; the first failing field is reported). version is not looked at.
Result<Identity> identity_from_secrets(const IdentityFile& file);

// The stored form of an identity, version 1.
IdentityFile identity_to_file(const Identity& identity);

// Base64 (44 characters) of X25519(dh_sk, 9), as the register message carries it.
std::string encode_dh_public(const Identity& identity);

// 10 groups of 4 upper-case hex digits separated by single spaces: the first
// 20 bytes of SHA-256(fingerprint label, sign_pk, dh_pk).
std::string fingerprint(const Key32& sign_pk, const Key32& dh_pk);
std::string own_fingerprint(const Identity& identity);

}  // namespace tolvane::crypto
