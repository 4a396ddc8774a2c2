#include "tolvane/pipeline/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/signatures.hpp"
#include "tolvane/crypto/unicode.hpp"

namespace tolvane::pipeline {

KeyValidity check_key_validity(std::string_view sign_pk, std::string_view dh_pk, std::string_view key_sig) {
  KeyValidity out;
  auto sign = crypto::decode_key32(sign_pk, "sign_pk");
  if (!sign) return out;
  auto dh = crypto::decode_key32(dh_pk, "dh_pk");
  if (!dh) return out;
  auto sig = crypto::decode_sig64(key_sig, "key_sig");
  if (!sig) return out;
  if (!crypto::is_ed25519_point(*sign)) return out;
  if (!crypto::verify_keybind(*sign, *dh, *sig)) return out;
  out.valid = true;
  out.sign_pk = *sign;
  out.dh_pk = *dh;
  return out;
}

KeyCheckCache::KeyCheckCache(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  randombytes_buf(key_.data(), key_.size());
}

KeyCheckCache::Digest KeyCheckCache::digest_of(std::string_view sign_pk, std::string_view dh_pk,
                                               std::string_view key_sig) const {
  crypto_generichash_state state;
  crypto_generichash_init(&state, key_.data(), key_.size(), sizeof(Digest));
  // Each text after its length, so that no two sets of texts read alike.
  for (std::string_view text : {sign_pk, dh_pk, key_sig}) {
    const std::uint64_t length = text.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  Digest out;
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

KeyValidity KeyCheckCache::check(std::string_view sign_pk, std::string_view dh_pk, std::string_view key_sig) {
  const Digest digest = digest_of(sign_pk, dh_pk, key_sig);
  std::uint64_t place = 0;
  std::memcpy(&place, digest.data(), sizeof place);
  const auto slot_of = [&]() -> Slot& {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = static_cast<std::size_t>(place) & mask;
    while (table_[i].used && table_[i].digest != digest) i = (i + 1) & mask;
    return table_[i];
  };
  std::optional<bool> known;
  {
    std::lock_guard lock(mutex_);
    if (!table_.empty()) {
      const Slot& s = slot_of();
      if (s.used) known = s.valid;
    }
  }
  if (known && !*known) return KeyValidity{};
  if (known) {
    // (the texts of valid keys decode as they did when checked)
    KeyValidity out;
    auto sign = crypto::decode_key32(sign_pk, "sign_pk");
    auto dh = crypto::decode_key32(dh_pk, "dh_pk");
    if (sign && dh) {
      out.valid = true;
      out.sign_pk = *sign;
      out.dh_pk = *dh;
      return out;
    }
  }
  const KeyValidity result = check_key_validity(sign_pk, dh_pk, key_sig);
  std::lock_guard lock(mutex_);
  if (table_.empty()) table_.resize(std::bit_ceil(capacity_ * 2));
  if (size_ >= capacity_) {
    std::fill(table_.begin(), table_.end(), Slot{});
    size_ = 0;
  }
  Slot& s = slot_of();
  if (!s.used) ++size_;
  s.used = true;
  s.digest = digest;
  s.valid = result.valid;
  return result;
}

std::size_t KeyCheckCache::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::string pin_key(std::string_view server_url, std::string_view username) {
  std::string out(server_url);
  out.push_back('|');
  out += crypto::unicode_lowercase(username);
  return out;
}

std::string pin_id_key(std::string_view server_url, std::int64_t user_id) {
  std::string out(kPinIdKeyPrefix);
  out.append(server_url);
  out.push_back('|');
  out += std::to_string(user_id);
  return out;
}

namespace {

TrustState own_account_trust(conn::CoreClient& core, const KeyValidity& keys) {
  auto identity = core.current_identity();
  if (!identity) return TrustState::invalid;
  const crypto::Identity& id = **identity;
  return keys.sign_pk == id.sign_pk() && keys.dh_pk == id.dh_pk() ? TrustState::trusted : TrustState::invalid;
}


// The digest of an alert: the state and the three key texts, each after its
// length, so that no two alerts read alike.
conn::AlertDigest alert_digest(TrustState trust, const wire::UserInfo& user) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof(conn::AlertDigest));
  const auto byte = static_cast<unsigned char>(trust);
  crypto_generichash_update(&state, &byte, 1);
  for (std::string_view text : {std::string_view(user.sign_pk), std::string_view(user.dh_pk),
                                std::string_view(user.key_sig)}) {
    const std::uint64_t length = text.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  conn::AlertDigest out;
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// A peer's valid keys judged against what was pinned for its name and for
// its id, and against what this session was shown of its id (`held`): a pin
// that holds other keys is a change, whatever the user is called now; so
// are keys that no pin vouches for where the session was shown other keys
// of the id, or holds the id as changed (a profile whose pins were written
// before ids were pinned knows only names). Keys that a pin vouches for, or
// a user's first keys, are pinned where a pin is missing (a first sight, a
// rename, the id of a user pinned by name before) and trusted.
TrustState peer_trust(CheckContext& cx, const wire::UserInfo& user, const KeyValidity& keys,
                      const conn::PeerEntry* held) {
  const std::string name_key = pin_key(cx.session.server_url, user.username);
  const std::string id_key = pin_id_key(cx.session.server_url, user.id);
  auto pins = cx.core.lock_pins();
  using Match = conn::PinStore::Match;
  const Match by_name = pins->match(name_key, user.sign_pk);
  const Match by_id = pins->match(id_key, user.sign_pk);
  if (by_name == Match::other || by_id == Match::other) return TrustState::changed;
  const bool vouched = by_name == Match::same || by_id == Match::same;
  if (!vouched && held != nullptr) {
    if (held->trust == TrustState::changed) return TrustState::changed;
    if (held->keys_valid && (held->sign_key != keys.sign_pk || held->dh_key != keys.dh_pk)) return TrustState::changed;
  }
  for (const auto& [match, key] : {std::pair{by_name, &name_key}, std::pair{by_id, &id_key}}) {
    if (match != Match::none) continue;
    cx.core.set_pin(pins, *key, user.sign_pk);
    cx.pins_changed = true;
  }
  return TrustState::trusted;
}

}  // namespace

void check_peer_keys(CheckContext& cx, const wire::UserInfo& user) {
  const KeyValidity keys = cx.cache ? cx.cache->check(user.sign_pk, user.dh_pk, user.key_sig)
                                    : check_key_validity(user.sign_pk, user.dh_pk, user.key_sig);
  const conn::PeerEntry* held = cx.session.peer_directory.find(user.id);
  TrustState trust = TrustState::invalid;
  if (!keys.valid) {
    trust = TrustState::invalid;
  } else if (cx.session.me && cx.session.me->id == user.id) {
    trust = own_account_trust(cx.core, keys);
  } else {
    trust = peer_trust(cx, user, keys, held);
  }

  conn::PeerEntry entry;
  entry.username = user.username;
  entry.display_name = user.display_name;
  entry.bot = user.bot;
  entry.keys_valid = keys.valid;
  entry.sign_key = keys.sign_pk;
  entry.dh_key = keys.dh_pk;
  entry.trust = trust;
  if (trust != TrustState::trusted) {
    // A new alert for a new state, and for every new key text of a user who
    // is still not trusted: the page must show each key before it can be
    // trusted. What was told is told once, also of a user the directory
    // let go of and a server names again.
    entry.alerted = alert_digest(trust, user);
    const std::optional<conn::AlertDigest> told =
        held != nullptr ? held->alerted : cx.session.peer_directory.told(user.id);
    if (told != entry.alerted) cx.events.emplace_back(event::SecurityAlert{user.id, user.username, trust});
  }
  cx.session.peer_directory.put(user.id, std::move(entry));
}

void flush_pins(CheckContext& cx) {
  if (!cx.pins_changed) return;
  cx.core.schedule_pin_write();
  cx.pins_changed = false;
}

conn::Result<void> trust_peer_key(conn::CoreClient& core, std::int64_t user_id) {
  auto session = core.lock_session();
  conn::PeerEntry* found = session->peer_directory.find(user_id);
  if (found == nullptr) return conn::fail("Unknown user");
  conn::PeerEntry& peer = *found;
  if (!peer.keys_valid) return conn::fail("This user's keys are malformed and can't be trusted");
  // The own account is judged against the loaded identity, never by a pin.
  if (session->me && session->me->id == user_id) return conn::fail("Your own key can't be trusted here");
  {
    auto pins = core.lock_pins();
    // (valid keys' texts are their canonical base64)
    const std::string sign_pk = crypto::base64_encode(peer.sign_key);
    core.set_pin(pins, pin_key(session->server_url, peer.username), sign_pk);
    core.set_pin(pins, pin_id_key(session->server_url, user_id), sign_pk);
  }
  peer.trust = TrustState::trusted;
  peer.alerted.reset();
  session.unlock();
  core.schedule_pin_write();
  return {};
}

}  // namespace tolvane::pipeline
