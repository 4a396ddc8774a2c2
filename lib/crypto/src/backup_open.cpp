#include <sodium.h>

#include <optional>

#include "internal.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/password.hpp"

namespace tolvane::crypto {

namespace {

// Reads the backup's plaintext as an IdentityFile record.
std::optional<IdentityFile> read_identity_record(std::string_view text) {
  (void)text;
  return std::nullopt;  // PENDING: the project's JSON record reader
}

}  // namespace

Result<Identity> decrypt_key_backup(const DerivedKeys& keys, const KeyBackup& backup,
                                    std::string_view user_name) {
  detail::ensure_sodium();
  Bytes nonce;
  if (!base64_decode_strict(backup.nonce, nonce)) return fail("bad backup");
  Bytes ct;
  if (!base64_decode_strict(backup.ct, ct)) return fail("bad backup");
  if (nonce.size() != kXNonceBytes) return fail("bad backup nonce");

  static const std::string kWrongPassword = "could not decrypt your keys (wrong password?)";
  if (ct.size() < kAeadTagBytes) return fail(kWrongPassword);
  const Bytes aad = backup_aad(user_name);
  Bytes plaintext(ct.size());  // never empty; trimmed below
  unsigned long long plaintext_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plaintext_len, nullptr, ct.data(),
                                                 ct.size(), aad.data(), aad.size(), nonce.data(),
                                                 keys.backup_key.data()) != 0) {
    detail::wipe(plaintext);
    return fail(kWrongPassword);
  }
  plaintext.resize(static_cast<std::size_t>(plaintext_len));  // capacity, and so the wipe, unchanged

  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  std::optional<IdentityFile> record = read_identity_record(text);
  detail::wipe(plaintext);
  if (!record) return fail("corrupt key backup");

  auto identity = identity_from_secrets(*record);
  sodium_memzero(record->sign_sk.data(), record->sign_sk.size());
  sodium_memzero(record->dh_sk.data(), record->dh_sk.size());
  return identity;
}

}  // namespace tolvane::crypto
