/*
 * Turns a password into an authentication key and a backup key, and uses the backup key to encrypt
 * a user's identity secrets. The cost parameters are checked first, then Argon2id hashes the
 * password with the salt, and HKDF splits the hash under two labels. The encrypted backup is tied
 * to the lowercased user name through its associated data.
 */
#include "tolvane/crypto/password.hpp"

#include <sodium.h>

#include "internal.hpp"
#include "tolvane/crypto/argon2_raw.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/hkdf.hpp"
#include "tolvane/crypto/labels.hpp"
#include "tolvane/crypto/unicode.hpp"

namespace tolvane::crypto {

Result<void> check_kdf_params(const KdfParams& params) {
  // The limits themselves are allowed. One value below its minimum is reported as unsafe even if
  // another is above its maximum.
  if (params.m_cost < kKdfMinMemoryKib || params.t_cost < kKdfMinPasses || params.p_cost < kKdfMinLanes) {
    return fail("server requested unsafe password hashing parameters");
  }
  if (params.m_cost > kKdfMaxMemoryKib || params.t_cost > kKdfMaxPasses || params.p_cost > kKdfMaxLanes) {
    return fail("server requested excessive password hashing parameters");
  }
  return {};
}

// The password is hashed byte for byte, so two Unicode spellings of the same visible text give
// different keys.
Result<DerivedKeys> derive_password_keys(std::string_view password, std::string_view salt_base64,
                                         const KdfParams& params) {
  // The costs before the salt.
  if (auto status = check_kdf_params(params); !status) return fail(status.error());
  Bytes salt;
  if (!base64_decode_strict(salt_base64, salt)) return fail("bad salt");
  if (salt.size() < kKdfMinSaltBytes) return fail("salt too short");

  SecretKey32 hashed;
  Argon2idInput input;
  input.password = as_bytes(password);
  input.salt = salt;
  input.m_cost_kib = params.m_cost;
  input.t_cost = params.t_cost;
  input.lanes = params.p_cost;
  if (auto status = argon2id_raw(input, hashed.data(), hashed.size()); !status) {
    return fail("kdf: " + status.error());
  }

  // One slow hash feeds both keys. The differing labels make them independent, so knowing one does
  // not reveal the other.
  const SecretKey32 prk = hkdf_sha256_extract({}, hashed.view());
  DerivedKeys keys;
  hkdf_sha256_expand(prk, as_bytes(labels::kAuthKey), keys.auth_key.data(), keys.auth_key.size());
  hkdf_sha256_expand(prk, as_bytes(labels::kBackupKey), keys.backup_key.data(), keys.backup_key.size());
  return keys;  // hashed and prk are wiped as they go out of scope
}

// "Alice" and "ALICE" give the same bytes. The name needs no length before it because it is the
// only variable part and comes last.
Bytes backup_aad(std::string_view user_name) {
  const std::string lowered = unicode_lowercase(user_name);
  Bytes aad;
  aad.reserve(labels::kBackup.size() + lowered.size());
  detail::append_bytes(aad, labels::kBackup);
  detail::append_bytes(aad, lowered);
  return aad;
}

Result<KeyBackup> encrypt_key_backup(const DerivedKeys& keys, const Identity& identity,
                                     std::string_view user_name) {
  detail::ensure_sodium();
  // The plaintext is written by hand in its one exact form:
  // {"version":1,"sign_sk":"<44>","dh_sk":"<44>"} (125 bytes).
  constexpr std::string_view kHead = "{\"version\":1,\"sign_sk\":\"";
  constexpr std::string_view kMiddle = "\",\"dh_sk\":\"";
  constexpr std::string_view kTail = "\"}";
  constexpr std::size_t kPlaintextBytes = kHead.size() + 44 + kMiddle.size() + 44 + kTail.size();
  // The sum is 24 + 44 + 11 + 44 + 2; changing any of the fixed pieces stops the build here.
  static_assert(kPlaintextBytes == 125);

  Bytes plaintext;
  // Reserving the full size keeps the vector from growing while it is filled, which would leave
  // copies of the secrets in freed memory.
  plaintext.reserve(kPlaintextBytes);
  {
    IdentityFile secrets = identity_to_file(identity);
    detail::append_bytes(plaintext, kHead);
    detail::append_bytes(plaintext, secrets.sign_sk);
    detail::append_bytes(plaintext, kMiddle);
    detail::append_bytes(plaintext, secrets.dh_sk);
    detail::append_bytes(plaintext, kTail);
    sodium_memzero(secrets.sign_sk.data(), secrets.sign_sk.size());
    sodium_memzero(secrets.dh_sk.data(), secrets.dh_sk.size());
  }

  std::array<std::uint8_t, kXNonceBytes> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  const Bytes aad = backup_aad(user_name);
  // 125 bytes and a 16-byte tag make 141, which is 188 characters in base64.
  Bytes ct(plaintext.size() + kAeadTagBytes);
  unsigned long long ct_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &ct_len, plaintext.data(),
                                                            plaintext.size(), aad.data(), aad.size(),
                                                            nullptr, nonce.data(), keys.backup_key.data());
  // Wiping before the result is checked covers both the success and the failure path.
  detail::wipe(plaintext);
  if (rc != 0) return fail("backup encryption failed");
  return KeyBackup{base64_encode(nonce), base64_encode(ct)};
}

}  // namespace tolvane::crypto
