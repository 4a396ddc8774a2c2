#pragma once
// Password keys (Argon2id, then HKDF-SHA256 into two independent keys) and
// the password-sealed key backup that the server keeps.

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/crypto/records.hpp"
#include "tolvane/crypto/result.hpp"

namespace tolvane::crypto {

// The accepted range of KdfParams; anything outside it is refused before hashing.
inline constexpr std::uint32_t kKdfMinMemoryKib = 19456;
inline constexpr std::uint32_t kKdfMaxMemoryKib = 1048576;
inline constexpr std::uint32_t kKdfMinPasses = 2;
inline constexpr std::uint32_t kKdfMaxPasses = 16;
inline constexpr std::uint32_t kKdfMinLanes = 1;
inline constexpr std::uint32_t kKdfMaxLanes = 16;
inline constexpr std::size_t kKdfMinSaltBytes = 16;

struct DerivedKeys {
  SecretKey32 auth_key;    // sent (as base64) to prove knowledge of the password
  SecretKey32 backup_key;  // never leaves the device
};

// The cost check that derive_password_keys runs first: floors before
// ceilings, so parameters both too low and too high are "unsafe".
Result<void> check_kdf_params(const KdfParams& params);

// Errors, in checking order: "server requested unsafe password hashing
// parameters", "server requested excessive password hashing parameters",
// "bad salt", "salt too short", "kdf: {hash error}". Takes up to 1 GiB and
// noticeable time: run it on the blocking-work pool.
Result<DerivedKeys> derive_password_keys(std::string_view password, std::string_view salt_base64,
                                         const KdfParams& params);

// The backup label and its zero byte, then the lower-cased user name.
Bytes backup_aad(std::string_view user_name);

// Seals the identity's secrets for user_name; "backup encryption failed".
Result<KeyBackup> encrypt_key_backup(const DerivedKeys& keys, const Identity& identity,
                                     std::string_view user_name);

// Errors, in checking order: "bad backup", "bad backup nonce", "could not
// decrypt your keys (wrong password?)", "corrupt key backup", then the key
// decode errors of identity_from_secrets unchanged.
Result<Identity> decrypt_key_backup(const DerivedKeys& keys, const KeyBackup& backup,
                                    std::string_view user_name);

}  // namespace tolvane::crypto
