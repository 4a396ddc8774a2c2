// Key validity, trust on first use, alerts, pins.json and trust_key.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/pipeline/keys.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

using test::Account;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the checks of one server message and gives its alerts.
std::vector<event::SecurityAlert> check(conn::CoreClient& core, const std::vector<wire::UserInfo>& users,
                                        KeyCheckCache* cache = nullptr) {
  std::vector<CoreEvent> events;
  {
    auto session = core.lock_session();
    CheckContext cx{core, *session, events, cache};
    for (const auto& u : users) check_peer_keys(cx, u);
    flush_pins(cx);
  }
  std::vector<event::SecurityAlert> alerts;
  for (auto& e : events) alerts.push_back(std::get<event::SecurityAlert>(e));
  return alerts;
}

TrustState trust_of(conn::CoreClient& core, std::int64_t id) {
  auto s = core.lock_session();
  return s->peer_directory.at(id).trust;
}

TEST(KeyValidity, BadKeysAreInvalidAndTouchNoPin) {
  Account me(1, "me"), other(2, "other");
  const wire::UserInfo good = Account(3, "carol").user;
  struct Case {
    const char* what;
    wire::UserInfo user;
  };
  auto with = [&](auto change) {
    wire::UserInfo u = good;
    change(u);
    return u;
  };
  const Case cases[] = {
      {"sign_pk not base64", with([](auto& u) { u.sign_pk = "not base64!"; })},
      {"sign_pk of 31 bytes", with([](auto& u) { u.sign_pk = crypto::base64_encode(crypto::Bytes(31, 7)); })},
      {"sign_pk of 33 bytes", with([](auto& u) { u.sign_pk = crypto::base64_encode(crypto::Bytes(33, 7)); })},
      {"dh_pk missing", with([](auto& u) { u.dh_pk = ""; })},
      {"key_sig of another account", with([&](auto& u) { u.key_sig = other.user.key_sig; })},
      {"dh_pk of another account", with([&](auto& u) { u.dh_pk = other.user.dh_pk; })},
      {"sign_pk not a curve point",
       with([](auto& u) {
         crypto::Bytes b(32, 0);
         b[0] = 2;  // y = 2 has no x on the curve
         u.sign_pk = crypto::base64_encode(b);
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(check_key_validity(c.user.sign_pk, c.user.dh_pk, c.user.key_sig).valid);
    auto core = test::signed_in(me);
    auto alerts = check(*core, {c.user, c.user});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].trust, TrustState::invalid);
    EXPECT_EQ(alerts[0].username, "carol");
    EXPECT_TRUE(core->lock_pins()->empty());
    auto s = core->lock_session();
    EXPECT_FALSE(s->peer_directory.at(3).keys_valid);
  }
  const KeyValidity ok = check_key_validity(good.sign_pk, good.dh_pk, good.key_sig);
  EXPECT_TRUE(ok.valid);
}

TEST(KeyCheckCache, SameOutcomeAsDirectCheck) {
  Account a(1, "a"), b(2, "b");
  KeyCheckCache cache(2);
  const wire::UserInfo bad = [&] {
    auto u = a.user;
    u.key_sig = b.user.key_sig;
    return u;
  }();
  for (int round = 0; round < 3; ++round) {
    for (const auto& u : {a.user, bad, b.user}) {
      const KeyValidity direct = check_key_validity(u.sign_pk, u.dh_pk, u.key_sig);
      const KeyValidity cached = cache.check(u.sign_pk, u.dh_pk, u.key_sig);
      EXPECT_EQ(cached.valid, direct.valid);
      EXPECT_EQ(cached.sign_pk, direct.sign_pk);
      EXPECT_EQ(cached.dh_pk, direct.dh_pk);
    }
    EXPECT_LE(cache.size(), 2u);
  }
}

TEST(Trust, FirstUseChangeAndTrustKey) {
  Account me(1, "me"), alice(2, "Alice"), alice2(2, "ALICE"), mallory(2, "alice");
  auto core = test::signed_in(me);
  KeyCheckCache cache;

  EXPECT_TRUE(check(*core, {alice.user}, &cache).empty());
  EXPECT_EQ(trust_of(*core, 2), TrustState::trusted);
  EXPECT_EQ(*core->lock_pins(), (conn::PinMap{{"wss://chat.example|alice", alice.user.sign_pk}}));

  // Same key under another spelling of the name: still trusted.
  wire::UserInfo upper = alice.user;
  upper.username = "ALICE";
  EXPECT_TRUE(check(*core, {upper}, &cache).empty());

  // Another key: changed, one alert, then silence while it stays the same.
  auto alerts = check(*core, {mallory.user, mallory.user}, &cache);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].trust, TrustState::changed);
  EXPECT_EQ(alerts[0].user_id, 2);
  EXPECT_TRUE(check(*core, {mallory.user}, &cache).empty());
  EXPECT_EQ(core->lock_pins()->at("wss://chat.example|alice"), alice.user.sign_pk);

  // Yet another key while not trusted: shown again before it can be trusted.
  alerts = check(*core, {alice2.user}, &cache);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].trust, TrustState::changed);
  EXPECT_EQ(alerts[0].username, "ALICE");

  ASSERT_TRUE(trust_peer_key(*core, 2));
  EXPECT_EQ(trust_of(*core, 2), TrustState::trusted);
  EXPECT_EQ(core->lock_pins()->at("wss://chat.example|alice"), alice2.user.sign_pk);
  EXPECT_TRUE(check(*core, {alice2.user}, &cache).empty());
  EXPECT_EQ(trust_of(*core, 2), TrustState::trusted);

  // Back to the first key: changed again, alert again.
  EXPECT_EQ(check(*core, {alice.user}, &cache).size(), 1u);
}

TEST(Trust, PinsArePerServerAddress) {
  Account me(1, "me"), a(2, "bob"), b(2, "bob");
  auto core = test::signed_in(me);
  EXPECT_TRUE(check(*core, {a.user}).empty());
  core->lock_session()->server_url = "wss://other.example";
  EXPECT_TRUE(check(*core, {b.user}).empty());
  EXPECT_EQ(core->lock_pins()->size(), 2u);
  EXPECT_EQ(pin_key("wss://x", "ÅSA"), "wss://x|åsa");
}

TEST(Trust, OwnAccountJudgedByIdentity) {
  Account me(1, "me"), impostor(1, "me");
  auto core = test::signed_in(me);
  EXPECT_TRUE(check(*core, {me.user}).empty());
  EXPECT_EQ(trust_of(*core, 1), TrustState::trusted);
  EXPECT_TRUE(core->lock_pins()->empty());

  auto alerts = check(*core, {impostor.user, impostor.user});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].trust, TrustState::invalid);
  EXPECT_EQ(trust_peer_key(*core, 1).error(), "Your own key can't be trusted here");

  core->set_identity(std::nullopt);
  auto fresh = test::signed_in(me);
  fresh->set_identity(std::nullopt);
  alerts = check(*fresh, {me.user});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].trust, TrustState::invalid);
}

TEST(Trust, TrustKeyRefusals) {
  Account me(1, "me"), bad(2, "bad");
  bad.user.key_sig = me.user.key_sig;
  auto core = test::signed_in(me);
  EXPECT_EQ(trust_peer_key(*core, 99).error(), "Unknown user");
  (void)check(*core, {bad.user});
  EXPECT_EQ(trust_peer_key(*core, 2).error(), "This user's keys are malformed and can't be trusted");
  EXPECT_EQ(trust_of(*core, 2), TrustState::invalid);
}

TEST(PinsFile, ExactLayout) {
  EXPECT_EQ(pins_text({}), "{}");
  EXPECT_EQ(pins_text({{"wss://a|bob", "S0="}}), "{\n  \"wss://a|bob\": \"S0=\"\n}");
  EXPECT_EQ(pins_text({{"z", "1"}, {"a\"\\\n\x1f\t", "é"}, {"m", ""}}),
            "{\n  \"a\\\"\\\\\\n\\u001f\\t\": \"é\",\n  \"m\": \"\",\n  \"z\": \"1\"\n}");
}

TEST(PinsFile, WrittenOnceAtTheEndOfAMessageWithPrivateMode) {
  const auto dir = test::temp_dir("pins");
  const auto path = dir / "pins.json";
  {
    std::ofstream(dir / "pins.tmp") << "old";
    ::chmod((dir / "pins.tmp").c_str(), 0644);
  }
  Account me(1, "me"), b(2, "Bob"), c(3, "carol");
  auto core = test::signed_in(me, path);
  std::vector<CoreEvent> events;
  {
    auto session = core->lock_session();
    CheckContext cx{*core, *session, events};
    check_peer_keys(cx, b.user);
    check_peer_keys(cx, c.user);
    EXPECT_FALSE(std::filesystem::exists(path)) << "no write per pin";
    flush_pins(cx);
  }
  EXPECT_EQ(read_file(path), "{\n  \"wss://chat.example|bob\": \"" + b.user.sign_pk +
                                 "\",\n  \"wss://chat.example|carol\": \"" + c.user.sign_pk + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "pins.tmp"));

  // A new client reads them back.
  auto again = conn::CoreClient::create(path);
  EXPECT_EQ(again->lock_pins()->size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(PinsFile, NoPathOrUnwritableFolderKeepsPinsInMemory) {
  Account me(1, "me"), b(2, "bob");
  auto core = test::signed_in(me);
  EXPECT_TRUE(check(*core, {b.user}).empty());
  EXPECT_EQ(core->lock_pins()->size(), 1u);

  const auto dir = test::temp_dir("pins-missing");
  auto gone = test::signed_in(me, dir / "no-such-folder" / "pins.json");
  EXPECT_TRUE(check(*gone, {b.user}).empty());
  EXPECT_EQ(gone->lock_pins()->size(), 1u);
  EXPECT_EQ(trust_of(*gone, 2), TrustState::trusted);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::pipeline
