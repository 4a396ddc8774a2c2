// The key backup's opener: the only part of the crypto library that reads
// JSON, with the project's record reader.

#include <sodium.h>

#include <optional>

#include "internal.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/password.hpp"
#include "tolvane/json/parse.hpp"
#include "tolvane/json/record.hpp"

namespace tolvane::crypto {
namespace {

// The identity record as the backup holds it: every member required, version
// an integer from 0 to 255; other members are skipped and the array form
// [version, sign_sk, dh_sk] is read too.
struct BackupIdentityRecord {
  std::uint8_t version = 0;
  std::string sign_sk;
  std::string dh_sk;
};

}  // namespace
}  // namespace tolvane::crypto

template <>
struct tolvane::json::Record<tolvane::crypto::BackupIdentityRecord> {
  static constexpr std::string_view description = "struct IdentityFile";
  static constexpr auto fields = std::tuple{
      json::field<&tolvane::crypto::BackupIdentityRecord::version>("version"),
      json::field<&tolvane::crypto::BackupIdentityRecord::sign_sk>("sign_sk"),
      json::field<&tolvane::crypto::BackupIdentityRecord::dh_sk>("dh_sk"),
  };
};

namespace tolvane::crypto {
namespace {

// Reads the backup's plaintext as an IdentityFile record; any reading
// failure gives no record (the reader's own text would only describe the
// secret's container, and the caller reports "corrupt key backup").
std::optional<IdentityFile> read_identity_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto record = json::read<BackupIdentityRecord>(std::move(value).value(), json::Origin::text);
  if (!record) return std::nullopt;
  IdentityFile file;
  file.version = record->version;
  file.sign_sk = std::move(record->sign_sk);
  file.dh_sk = std::move(record->dh_sk);
  return file;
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
