/*
 * Checks whom a channel message is sealed for, who is skipped, and which error comes first when
 * something is lacking. Each test builds the state by hand: the core gets an identity, sign_in
 * gives the session its user, add_peer fills the peer directory, and the member sets are written
 * straight into the locked session. The commands are then called on the core and read that state,
 * with no server involved. Blocks around the session lock give it up before the call under test,
 * which needs the session itself.
 */
#include "tolvane/conn/sealing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tolvane/conn/commands.hpp"
#include "tolvane/crypto/envelope.hpp"
#include "tolvane/json/write.hpp"

namespace tolvane::conn {
namespace {

// Ids that differ from each other, so that a user, server or channel taken for another shows up in
// a result.
constexpr std::int64_t kMe = 10;
constexpr std::int64_t kServer = 500;
constexpr std::int64_t kServerChannel = 501;
constexpr std::int64_t kDmChannel = 700;

// The core has no pins file, and both identities are new for each test. me_ is set as the core's
// identity at once, but the session has no user until a test calls sign_in.
class Sealing : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = CoreClient::create(std::nullopt);
    core_->set_identity(me_);
  }
  void TearDown() override { core_->shutdown(); }

  void sign_in() {
    auto s = core_->lock_session();
    s->me = wire::UserInfo{};
    s->me->id = kMe;
    s->me->username = "me";
  }
  // Null keys make an entry whose keys are not valid. Trust is set apart from that, so a test can
  // also build a trusted peer without keys.
  void add_peer(std::int64_t id, TrustState trust, const crypto::Identity* keys) {
    PeerEntry e;
    e.username = "u" + std::to_string(id);
    e.keys_valid = keys != nullptr;
    if (keys) {
      e.sign_key = keys->sign_pk();
      e.dh_key = keys->dh_pk();
    }
    e.trust = trust;
    core_->lock_session()->peer_directory.put(id, e);
  }
  // Kept in the envelope's own order, since one test checks that the sender comes last.
  static std::vector<std::int64_t> recipients(const wire::Envelope& e) {
    std::vector<std::int64_t> out;
    for (const auto& k : e.keys) out.push_back(k.recipient);
    return out;
  }
  static crypto::Envelope to_crypto(const wire::Envelope& e) {
    // The empty braces stand for the keys, which are of another type in the two envelopes and are
    // copied one by one below. The other fields are given by position and must follow the order of
    // crypto::Envelope.
    crypto::Envelope c{e.v, e.sender, e.eph_pk, e.nonce, e.ct, {}, e.sig};
    for (const auto& k : e.keys) c.keys.push_back({k.recipient, k.nonce, k.key});
    return c;
  }

  crypto::Identity me_ = crypto::new_identity();
  crypto::Identity friend_ = crypto::new_identity();
  std::shared_ptr<CoreClient> core_;
};

// Each step supplies what the last error lacked: the identity is asked for first, then the
// signed-in user, then the channel.
TEST_F(Sealing, FailuresInTheirOrder) {
  const auto body = crypto::as_bytes("{}");
  core_->set_identity(std::nullopt);
  EXPECT_EQ(encrypt_for_channel(*core_, kDmChannel, body).error(), "Not logged in");
  core_->set_identity(me_);
  EXPECT_EQ(encrypt_for_channel(*core_, kDmChannel, body).error(), "Not connected");
  sign_in();
  EXPECT_EQ(encrypt_for_channel(*core_, kDmChannel, body).error(), "Unknown channel");
  {
    auto s = core_->lock_session();
    // The channel belongs to a server whose members are not held. The error shows that the
    // conversation of the same id is not used in its place.
    s->channel_servers[kServerChannel] = kServer;  // a server without a member set
    s->dm_members[kServerChannel] = {kMe};         // the same id as a conversation
  }
  EXPECT_EQ(encrypt_for_channel(*core_, kServerChannel, body).error(), "Unknown channel");
}

TEST_F(Sealing, TrustedMembersPlusSelfAndSkippedNames) {
  sign_in();
  const crypto::Identity changed = crypto::new_identity();
  add_peer(kMe, TrustState::trusted, &me_);
  add_peer(11, TrustState::trusted, &friend_);
  add_peer(12, TrustState::changed, &changed);
  add_peer(13, TrustState::invalid, nullptr);
  {
    auto s = core_->lock_session();
    // One member of each kind: oneself, a trusted peer, one whose keys changed, one with invalid
    // keys, and one unknown. Only the first two get a key; 12 and 13 are skipped by name, and 14,
    // which has no name to give, is in neither list.
    s->server_members[kServer] = {kMe, 11, 12, 13, 14};  // 14 has no entry
    s->channel_servers[kServerChannel] = kServer;
  }
  auto sealed = encrypt_for_channel(*core_, kServerChannel, crypto::as_bytes(R"({"text":"hi"})"));
  ASSERT_TRUE(sealed) << sealed.error();
  auto ids = recipients(sealed->envelope);
  // Sorted because the order in which a server's members are gone through is not part of what is
  // checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{kMe, 11}));
  auto skipped = sealed->skipped;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"u12", "u13"}));
  const auto env = to_crypto(sealed->envelope);
  const std::string ctx = crypto::message_context(kServerChannel);
  // Opening needs the same context, the recipient's id and the sender's signing key. Both
  // recipients succeed, while 12 fails because no key was sealed for it.
  EXPECT_TRUE(crypto::open_envelope_plaintext(friend_, 11, ctx, env, me_.sign_pk()));
  EXPECT_TRUE(crypto::open_envelope_plaintext(me_, kMe, ctx, env, me_.sign_pk()));
  EXPECT_FALSE(crypto::open_envelope_plaintext(changed, 12, ctx, env, me_.sign_pk()));
}

TEST_F(Sealing, SelfAddedLastAndSealedWithTheIdentitysKeyEvenWhenItsEntryIsInvalid) {
  sign_in();
  add_peer(11, TrustState::trusted, &friend_);
  {
    auto s = core_->lock_session();
    // The conversation does not list oneself, yet the sender must be able to read the message
    // later: 10 is added after 11.
    s->dm_members[kDmChannel] = {11};
  }
  auto sealed = encrypt_for_channel(*core_, kDmChannel, crypto::as_bytes("{}"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(recipients(sealed->envelope), (std::vector<std::int64_t>{11, kMe}));

  // An invalid entry for oneself is named as skipped like any other, but the message is still
  // sealed for 10, with the keys of the identity and not those of the entry.
  add_peer(kMe, TrustState::invalid, nullptr);
  core_->lock_session()->dm_members[kDmChannel] = {kMe};
  auto own_only = encrypt_for_channel(*core_, kDmChannel, crypto::as_bytes("{}"));
  ASSERT_TRUE(own_only);
  EXPECT_EQ(recipients(own_only->envelope), (std::vector<std::int64_t>{kMe}));
  EXPECT_EQ(own_only->skipped, (std::vector<std::string>{"u10"}));
  EXPECT_TRUE(crypto::open_envelope_plaintext(me_, kMe, crypto::message_context(kDmChannel),
                                              to_crypto(own_only->envelope), me_.sign_pk()));
}

// A changed peer still shows the fingerprint of the keys held for it, an invalid one shows null,
// and an id without an entry is an error.
TEST_F(Sealing, UserSecurity) {
  sign_in();
  add_peer(kMe, TrustState::trusted, &me_);
  add_peer(11, TrustState::changed, &friend_);
  add_peer(13, TrustState::invalid, nullptr);
  auto own = user_security_command(*core_, kMe);
  ASSERT_TRUE(own);
  EXPECT_EQ(json::to_text(*own), "{\"fingerprint\":\"" + crypto::own_fingerprint(me_) +
                                     "\",\"is_me\":true,\"trust\":\"trusted\"}");
  auto changed = user_security_command(*core_, 11);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::to_text(*changed), "{\"fingerprint\":\"" + crypto::fingerprint(friend_.sign_pk(), friend_.dh_pk()) +
                                         "\",\"is_me\":false,\"trust\":\"changed\"}");
  auto invalid = user_security_command(*core_, 13);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(json::to_text(*invalid), R"({"fingerprint":null,"is_me":false,"trust":"invalid"})");
  EXPECT_EQ(user_security_command(*core_, 99).error(), "Unknown user");
}

// What the session knows of users the page does not hold: the names and
// bot flag of those its directory holds, in the order asked, the others
// left out; more than 500 ids at once are refused.
TEST_F(Sealing, KnownUsers) {
  sign_in();
  add_peer(11, TrustState::trusted, &friend_);
  add_peer(12, TrustState::changed, nullptr);
  {
    auto s = core_->lock_session();
    s->peer_directory.at(11).display_name = "Eleven \"the\" friend";
    s->peer_directory.at(12).bot = true;
  }
  // Result and error both become text, so one comparison covers either.
  const auto ask = [&](const std::vector<std::int64_t>& ids) -> std::string {
    auto out = known_users_command(*core_, ids);
    return out ? json::to_text(*out) : "error: " + out.error();
  };
  // 12 comes first as asked, and is listed although it has no keys; 99 is left out without an
  // error.
  EXPECT_EQ(ask({12, 99, 11}), R"([{"id":12,"username":"u12","display_name":"","bot":true},)"
                               R"({"id":11,"username":"u11","display_name":"Eleven \"the\" friend","bot":false}])");
  EXPECT_EQ(ask({}), "[]");
  EXPECT_EQ(ask({-5, INT64_MAX}), "[]");
  // The limit counts the ids asked for, not the users found: 500 times the same unknown id passes,
  // and one more is refused although 11 is known.
  std::vector<std::int64_t> many(kKnownUsersAsked, 99);
  EXPECT_EQ(ask(many), "[]");
  many.push_back(11);
  EXPECT_EQ(ask(many), "error: Ask for at most 500 users at once");
}

TEST_F(Sealing, SignalRulesBeforeQueueing) {
  sign_in();
  add_peer(11, TrustState::trusted, nullptr);
  core_->lock_session()->peer_directory.at(11).trust = TrustState::trusted;  // trusted without keys: refused
  // No queue is installed for this call either, so the error about keys shows that they are
  // checked before the connection.
  EXPECT_EQ(send_signal_body(*core_, 11, json::Value(1)).error(), "Peer keys invalid");
  add_peer(12, TrustState::trusted, &friend_);
  EXPECT_EQ(send_signal_body(*core_, 12, json::Value(1)).error(), "Not connected");  // no queue installed
}

}  // namespace
}  // namespace tolvane::conn
