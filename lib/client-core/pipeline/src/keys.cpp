#include "tolvane/pipeline/keys.hpp"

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

KeyValidity KeyCheckCache::check(std::string_view sign_pk, std::string_view dh_pk, std::string_view key_sig) {
  // The three texts joined by a byte that base64 never holds.
  std::string key;
  key.reserve(sign_pk.size() + dh_pk.size() + key_sig.size() + 2);
  key.append(sign_pk).push_back('\n');
  key.append(dh_pk).push_back('\n');
  key.append(key_sig);
  {
    std::lock_guard lock(mutex_);
    if (auto it = results_.find(key); it != results_.end()) return it->second;
  }
  KeyValidity result = check_key_validity(sign_pk, dh_pk, key_sig);
  std::lock_guard lock(mutex_);
  if (results_.size() >= capacity_) results_.clear();
  results_.emplace(std::move(key), result);
  return result;
}

std::size_t KeyCheckCache::size() const {
  std::lock_guard lock(mutex_);
  return results_.size();
}

std::string pin_key(std::string_view server_url, std::string_view username) {
  std::string out(server_url);
  out.push_back('|');
  out += crypto::unicode_lowercase(username);
  return out;
}

namespace {

// What the directory keeps of a user: who it is and its keys, all that the
// key checks, sealing and opening read. The profile (pictures, about, a
// bot's commands) is the page's to hold, so a directory of many users costs
// a few hundred bytes each whatever their profiles.
wire::UserInfo directory_record(const wire::UserInfo& user) {
  wire::UserInfo kept;
  kept.id = user.id;
  kept.username = user.username;
  kept.sign_pk = user.sign_pk;
  kept.dh_pk = user.dh_pk;
  kept.key_sig = user.key_sig;
  kept.bot = user.bot;
  return kept;
}

TrustState own_account_trust(conn::CoreClient& core, const KeyValidity& keys) {
  auto identity = core.current_identity();
  if (!identity) return TrustState::invalid;
  const crypto::Identity& id = **identity;
  return keys.sign_pk == id.sign_pk() && keys.dh_pk == id.dh_pk() ? TrustState::trusted : TrustState::invalid;
}

}  // namespace

void check_peer_keys(CheckContext& cx, const wire::UserInfo& user) {
  const KeyValidity keys = cx.cache ? cx.cache->check(user.sign_pk, user.dh_pk, user.key_sig)
                                    : check_key_validity(user.sign_pk, user.dh_pk, user.key_sig);
  TrustState trust = TrustState::invalid;
  if (!keys.valid) {
    trust = TrustState::invalid;
  } else if (cx.session.me && cx.session.me->id == user.id) {
    trust = own_account_trust(cx.core, keys);
  } else {
    std::string key = pin_key(cx.session.server_url, user.username);
    auto pins = cx.core.lock_pins();
    if (auto it = pins->find(key); it != pins->end()) {
      trust = it->second == user.sign_pk ? TrustState::trusted : TrustState::changed;
    } else {
      cx.core.set_pin(pins, std::move(key), user.sign_pk);
      cx.pins_changed = true;
      trust = TrustState::trusted;
    }
  }

  auto& directory = cx.session.peer_directory;
  auto it = directory.find(user.id);
  if (trust != TrustState::trusted) {
    // A new alert for a new state, and for every new key text of a user who
    // is still not trusted: the page must show each key before it can be trusted.
    const bool shown = it != directory.end() && it->second.trust == trust &&
                       it->second.user.sign_pk == user.sign_pk && it->second.user.dh_pk == user.dh_pk &&
                       it->second.user.key_sig == user.key_sig;
    if (!shown) cx.events.emplace_back(event::SecurityAlert{user.id, user.username, trust});
  }

  conn::PeerEntry entry;
  entry.user = directory_record(user);
  entry.keys_valid = keys.valid;
  entry.sign_key = keys.sign_pk;
  entry.dh_key = keys.dh_pk;
  entry.trust = trust;
  if (it != directory.end())
    it->second = std::move(entry);
  else
    directory.emplace(user.id, std::move(entry));
}

void flush_pins(CheckContext& cx) {
  if (!cx.pins_changed) return;
  cx.core.schedule_pin_write();
  cx.pins_changed = false;
}

conn::Result<void> trust_peer_key(conn::CoreClient& core, std::int64_t user_id) {
  auto session = core.lock_session();
  auto it = session->peer_directory.find(user_id);
  if (it == session->peer_directory.end()) return conn::fail("Unknown user");
  conn::PeerEntry& peer = it->second;
  if (!peer.keys_valid) return conn::fail("This user's keys are malformed and can't be trusted");
  // The own account is judged against the loaded identity, never by a pin.
  if (session->me && session->me->id == user_id) return conn::fail("Your own key can't be trusted here");
  {
    auto pins = core.lock_pins();
    core.set_pin(pins, pin_key(session->server_url, peer.user.username), peer.user.sign_pk);
  }
  peer.trust = TrustState::trusted;
  session.unlock();
  core.schedule_pin_write();
  return {};
}

}  // namespace tolvane::pipeline
