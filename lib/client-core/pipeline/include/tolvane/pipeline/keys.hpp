// Peer keys, pins and trust: trust on first use of each user's signing key,
// per server address, pinned under the user's lower-cased name and under
// the user's id, persisted in "pins.json". A user is their id: keys that
// differ from what either pin holds, or from what the session was shown of
// that id, are a change, whatever the user is called now.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/conn/pin_files.hpp"
#include "tolvane/conn/result.hpp"
#include "tolvane/crypto/bytes.hpp"
#include "tolvane/pipeline/front.hpp"
#include "tolvane/wire/records.hpp"

namespace tolvane::pipeline {

// The outcome of decoding and verifying one profile's three key texts.
struct KeyValidity {
  bool valid = false;
  crypto::Key32 sign_pk{};
  crypto::Key32 dh_pk{};
};

// Decodes sign_pk and dh_pk, checks that sign_pk is a curve point and that
// key_sig binds dh_pk to it.
KeyValidity check_key_validity(std::string_view sign_pk, std::string_view dh_pk, std::string_view key_sig);

// Remembers validity results by the (sign_pk, dh_pk, key_sig) texts so
// that a user listed many times is verified once. The result is a pure
// function of the texts, so the cache changes no outcome. The texts are
// known by a keyed 128-bit digest (BLAKE2b, its key this cache's own
// secret), so no one can make two sets of texts meet. Thread-safe; bounded
// (cleared when full); one table made at first use, nothing allocated for
// an entry of its own.
class KeyCheckCache {
 public:
  explicit KeyCheckCache(std::size_t capacity = 16'384);
  KeyValidity check(std::string_view sign_pk, std::string_view dh_pk, std::string_view key_sig);
  std::size_t size() const;

 private:
  using Digest = std::array<std::uint8_t, 16>;
  struct Slot {
    Digest digest{};
    bool used = false;
    bool valid = false;
  };
  Digest digest_of(std::string_view sign_pk, std::string_view dh_pk, std::string_view key_sig) const;

  std::size_t capacity_;
  std::array<std::uint8_t, 32> key_{};
  mutable std::mutex mutex_;
  std::vector<Slot> table_;  // twice the capacity, a power of two; empty until first used
  std::size_t size_ = 0;
};

// "{server address}|{lower-cased user name}"
std::string pin_key(std::string_view server_url, std::string_view username);
// "id:{server address}|{user id}". A name's key begins with the server's
// address ("ws://" or "wss://"), so no name's key reads as an id's.
inline constexpr std::string_view kPinIdKeyPrefix = "id:";
std::string pin_id_key(std::string_view server_url, std::int64_t user_id);

// The file text of a pin map (pins.json's layout).
using conn::pins_text;

// What one server message's key checks share: the locked session, the event
// list the alerts go to, and whether a pin was added (its journal record is
// then written once the message is done, off the session lock).
struct CheckContext {
  conn::CoreClient& core;
  conn::SessionState& session;
  std::vector<CoreEvent>& events;
  KeyCheckCache* cache = nullptr;
  bool pins_changed = false;
};

// Checks one user's keys against the own identity or the pins (by name and
// by id) and the directory, records the result in the session's peer
// directory and appends a security alert when the user is not trusted and
// the alert differs from what the page was last shown for that user (state
// or key texts), also when the directory has let go of the user since.
void check_peer_keys(CheckContext& cx, const wire::UserInfo& user);

// Has the pins' journal written when a check of this message added a pin
// (the write itself runs on the blocking pool).
void flush_pins(CheckContext& cx);

// trust_key: pins the key of the profile held for the user (under its name
// and its id) and marks the user trusted. "Unknown user", "This user's keys are malformed and can't be
// trusted", "Your own key can't be trusted here".
conn::Result<void> trust_peer_key(conn::CoreClient& core, std::int64_t user_id);

}  // namespace tolvane::pipeline
