// Audience sealing: chat messages sealed for the trusted members of their
// channel plus the own account, signals for exactly one trusted peer, and a
// user's key state and safety number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/result.hpp"
#include "tolvane/crypto/bytes.hpp"
#include "tolvane/json/value.hpp"
#include "tolvane/wire/records.hpp"

namespace tolvane::conn {

struct ChannelSeal {
  wire::Envelope envelope;
  std::vector<std::string> skipped;  // user names left out: key changed or invalid
  std::uint64_t generation = 0;       // the session it was sealed for (queue with it)
};

// Seals the message body for the channel's audience under the session lock:
// "Not logged in", "Not connected", "Unknown channel", or a sealing error.
Result<ChannelSeal> encrypt_for_channel(CoreClient& core, std::int64_t channel_id, crypto::ByteView plaintext);

// Wraps data in {"ts":…,"data":…}, seals it for the one trusted peer and
// queues the signal on the session it was sealed for.
Result<void> send_signal_body(CoreClient& core, std::int64_t peer_id, const json::Value& data);

struct UserSecurity {
  TrustState trust = TrustState::invalid;
  std::optional<std::string> fingerprint;
  bool is_me = false;
};

// "Unknown user" when the session has no entry for the user.
Result<UserSecurity> user_security_of(CoreClient& core, std::int64_t user_id);
// {"fingerprint": text or null, "is_me": bool, "trust": text}
json::Value user_security_to_json(const UserSecurity& security);

wire::Envelope to_wire_envelope(const crypto::Envelope& envelope);

}  // namespace tolvane::conn
