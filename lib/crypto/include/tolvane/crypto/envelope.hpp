#pragma once
// Message envelopes: one plaintext sealed once under a random content key,
// the key wrapped for each recipient through an ephemeral X25519 agreement,
// and everything signed by the sender's Ed25519 key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/crypto/bytes.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/crypto/records.hpp"
#include "tolvane/crypto/result.hpp"

namespace tolvane::crypto {

inline constexpr std::uint8_t kEnvelopeVersion = 1;

struct EnvelopeRecipient {
  std::int64_t user_id = 0;
  Key32 dh_pk{};
};

struct OpenedEnvelope {
  Bytes plaintext;
  SecretKey32 content_key;
};

// Seals plaintext for the recipients, in their order. Errors: "no recipients",
// "encryption failed", "recipient key is invalid" (a recipient key whose
// agreement is all zeros fails the whole seal), "key wrap failed".
Result<Envelope> seal_envelope(const Identity& identity, std::int64_t sender, std::string_view ctx,
                               ByteView plaintext, const std::vector<EnvelopeRecipient>& recipients);

// Checks the envelope fully (signature before any decryption) and opens the
// own entry. The first failing check is the result, e.g. "signature check
// failed" or "not encrypted for you".
Result<OpenedEnvelope> open_envelope(const Identity& identity, std::int64_t own_user_id,
                                     std::string_view ctx, const Envelope& envelope,
                                     const Key32& sender_sign_pk);

// As open_envelope; the content key is wiped instead of returned.
Result<Bytes> open_envelope_plaintext(const Identity& identity, std::int64_t own_user_id,
                                      std::string_view ctx, const Envelope& envelope,
                                      const Key32& sender_sign_pk);

// The context texts both sides build: "msg:{channel}" for channel messages,
// "sig:{sender}:{recipient}" for signals.
std::string message_context(std::int64_t channel_id);
std::string signal_context(std::int64_t sender_user_id, std::int64_t recipient_user_id);

}  // namespace tolvane::crypto
