/*
 * Seals outgoing content for other accounts and reports how far a user's keys are trusted. Both
 * sealing paths take the current identity, then read the own id, peer keys and session generation
 * under the session lock, and turn the sealed result into its wire form. Channel sealing hands the
 * envelope back with its generation and the names it left out, while signal sealing queues the
 * message itself. The trust lookup reads the same peer directory, and its result has a JSON form.
 */
#include "tolvane/conn/sealing.hpp"

#include <chrono>

#include "tolvane/crypto/envelope.hpp"
#include "tolvane/crypto/identity.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::conn {

// Copies every field, so the caller's envelope stays usable; the overload below takes temporaries.
wire::Envelope to_wire_envelope(const crypto::Envelope& e) {
  wire::Envelope out;
  out.v = e.v;
  out.sender = e.sender;
  out.eph_pk = e.eph_pk;
  out.nonce = e.nonce;
  out.ct = e.ct;
  out.keys.reserve(e.keys.size());
  for (const auto& k : e.keys) out.keys.push_back(wire::WrappedKey{k.recipient, k.nonce, k.key});
  out.sig = e.sig;
  return out;
}

namespace {

// Chosen for an rvalue envelope: the ciphertext, nonces and wrapped keys are moved out, so the
// source must not be read afterwards.
wire::Envelope to_wire_envelope(crypto::Envelope&& e) {
  wire::Envelope out;
  out.v = e.v;
  out.sender = e.sender;
  out.eph_pk = std::move(e.eph_pk);
  out.nonce = std::move(e.nonce);
  out.ct = std::move(e.ct);
  out.keys.reserve(e.keys.size());
  for (auto& k : e.keys) out.keys.push_back(wire::WrappedKey{k.recipient, std::move(k.nonce), std::move(k.key)});
  out.sig = std::move(e.sig);
  return out;
}

}  // namespace

Result<ChannelSeal> encrypt_for_channel(CoreClient& core, std::int64_t channel_id, crypto::ByteView plaintext) {
  auto identity = core.current_identity();
  if (!identity) return fail(identity.error());
  // Refers to the object reached through `identity`, which therefore has to stay in scope until
  // the seal is made.
  const crypto::Identity& me_identity = **identity;
  const crypto::Key32 own_dh = me_identity.dh_pk();

  auto session = core.lock_session();
  if (!session->me) return fail("Not connected");
  const std::int64_t own_id = session->me->id;

  const MemberSet* members = channel_members(*session, channel_id);
  if (!members) return fail("Unknown channel");

  ChannelSeal out;
  std::vector<crypto::EnvelopeRecipient> recipients;
  // One extra place for the own account, which may be absent from the member set.
  recipients.reserve(members->size() + 1);
  bool own_included = false;
  for (const std::int64_t member : *members) {
    const PeerEntry* entry = session->peer_directory.find(member);
    // A member without a directory entry has no username to report, so it is left out without
    // appearing in `skipped`.
    if (entry == nullptr) continue;
    const PeerEntry& peer = *entry;
    if (peer.trust != TrustState::trusted || !peer.keys_valid) {
      out.skipped.push_back(peer.username);
      continue;
    }
    // The own account is always sealed for with the identity's own key.
    if (member == own_id) {
      own_included = true;
      recipients.push_back({member, own_dh});
    } else {
      recipients.push_back({member, peer.dh_key});
    }
  }
  // Reached when the own id was not in the set, had no directory entry or failed the trust test
  // above. The flag prevents a second entry for it.
  if (!own_included) recipients.push_back({own_id, own_dh});

  auto sealed = crypto::seal_envelope(me_identity, own_id, crypto::message_context(channel_id), plaintext, recipients);
  // Read under the same lock as the members and keys, so it identifies the session they came from.
  out.generation = session->session_generation;
  session.unlock();
  if (!sealed) return fail(sealed.error());
  out.envelope = to_wire_envelope(std::move(sealed).value());
  return out;
}

// Has a single recipient, so an untrusted or invalid key fails the whole call, where channel
// sealing skips that member and goes on.
Result<void> send_signal_body(CoreClient& core, std::int64_t peer_id, const json::Value& data) {
  auto identity = core.current_identity();
  if (!identity) return fail(identity.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0. Otherwise the time is cut to whole milliseconds: 1.5009
  // s becomes 1500, and null data then yields {"ts":1500,"data":null}.
  const std::int64_t ts = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::string body = "{\"ts\":" + std::to_string(ts) + ",\"data\":";
  json::write(body, data);
  body.push_back('}');

  // What the seal needs is read under the session's lock; the seal itself
  // (an ephemeral key agreement and a signature) is made after it, so a
  // call handing its key to thousands does not hold up the connection's
  // reading of the server meanwhile.
  auto session = core.lock_session();
  if (!session->me) return fail("Not connected");
  const PeerEntry* entry = session->peer_directory.find(peer_id);
  if (entry == nullptr) return fail("Unknown peer");
  // Refers into the session's directory, so its fields are read before the unlock below.
  const PeerEntry& peer = *entry;
  if (peer.trust != TrustState::trusted) return fail(peer.username + "'s security key is not trusted");
  if (!peer.keys_valid) return fail("Peer keys invalid");
  const std::int64_t own_id = session->me->id;
  const crypto::EnvelopeRecipient recipient{peer_id, peer.dh_key};
  const std::uint64_t generation = session->session_generation;
  session.unlock();
  auto sealed = crypto::seal_envelope(**identity, own_id, crypto::signal_context(own_id, peer_id),
                                      crypto::as_bytes(body), {recipient});
  if (!sealed) return fail(sealed.error());
  // Queued only on the session it was sealed for.
  return queue_client_msg(core, wire::client::Signal{peer_id, to_wire_envelope(std::move(sealed).value())},
                          generation);
}

Result<UserSecurity> user_security_of(CoreClient& core, std::int64_t user_id) {
  auto session = core.lock_session();
  const PeerEntry* entry = session->peer_directory.find(user_id);
  if (entry == nullptr) return fail("Unknown user");
  UserSecurity out;
  out.trust = entry->trust;
  // Invalid keys leave the fingerprint unset, which the JSON form writes as null; the trust state
  // is still reported.
  if (entry->keys_valid) out.fingerprint = crypto::fingerprint(entry->sign_key, entry->dh_key);
  out.is_me = session->me && session->me->id == user_id;
  return out;
}

json::Value user_security_to_json(const UserSecurity& security) {
  json::Value out = json::Value::object();
  out.add("fingerprint", security.fingerprint ? json::Value(*security.fingerprint) : json::Value(nullptr));
  out.add("is_me", security.is_me);
  out.add("trust", std::string(trust_state_name(security.trust)));
  return out;
}

}  // namespace tolvane::conn
