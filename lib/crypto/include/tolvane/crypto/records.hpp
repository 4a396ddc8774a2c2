#pragma once
// The plain records that carry cryptographic material between the client,
// the server and the profile files: byte values as base64 text, kept exactly
// as read until this library decodes them. Member order is the JSON order.
// Self-contained (standard library only), so the wire records can use these
// very types.

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::crypto {

// One recipient's copy of an envelope's content key.
struct WrappedKey {
  std::int64_t recipient = 0;
  std::string nonce;  // 24 bytes
  std::string key;    // 48 bytes: the content key sealed for this recipient
  friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};

// A signed payload sealed once for several recipients.
struct Envelope {
  std::uint8_t v = 0;  // 1 in every envelope this library seals or opens
  std::int64_t sender = 0;
  std::string eph_pk;  // 32 bytes
  std::string nonce;   // 24 bytes
  std::string ct;      // plaintext + 16 bytes
  std::vector<WrappedKey> keys;
  std::string sig;     // 64 bytes
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The Argon2id cost chosen by the server.
struct KdfParams {
  std::uint32_t m_cost = 0;  // KiB
  std::uint32_t t_cost = 0;  // passes
  std::uint32_t p_cost = 0;  // lanes
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The password-sealed identity that the server keeps.
struct KeyBackup {
  std::string nonce;  // 24 bytes
  std::string ct;
  friend bool operator==(const KeyBackup&, const KeyBackup&) = default;
};

// The stored form of an identity ("identity.json" and the key backup's
// plaintext): both secrets as base64 text of 32 bytes, version 1.
struct IdentityFile {
  std::uint8_t version = 1;
  std::string sign_sk;
  std::string dh_sk;
};

}  // namespace tolvane::crypto
