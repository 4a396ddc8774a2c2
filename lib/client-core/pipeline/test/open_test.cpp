// Opening stored messages: every notice, the body fields, the content keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/pipeline/body.hpp"
#include "tolvane/pipeline/keys.hpp"
#include "tolvane/pipeline/open.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

using test::Account;

void know(conn::CoreClient& core, const std::vector<wire::UserInfo>& users) {
  std::vector<CoreEvent> events;
  auto session = core.lock_session();
  CheckContext cx{core, *session, events};
  for (const auto& u : users) check_peer_keys(cx, u);
}

MessageView open(conn::CoreClient& core, const wire::StoredMessage& m) {
  auto session = core.lock_session();
  return open_stored_message(core, *session, m);
}

struct Fixture : ::testing::Test {
  Account me{1, "me"}, bob{2, "bob"}, carol{3, "carol"}, robot{4, "robot"};
  std::shared_ptr<conn::CoreClient> core = test::signed_in(me);
  std::string body = R"({"text":"hello","ts":5,"command":{"bot":4,"name":"roll","args":{"n":2}}})";
  void SetUp() override {
    robot.user.bot = true;
    know(*core, {me.user, bob.user, robot.user});
  }
  wire::StoredMessage from(const Account& a, std::string_view text, std::int64_t id = 10) {
    auto m = test::stored(id, 50, a, text, {me.recipient(), a.recipient()});
    m.reactions = {wire::Reaction{"👍", {1}}};
    return m;
  }
};

TEST_F(Fixture, OpensBodyAndKeepsContentKey) {
  auto m = from(bob, body);
  const MessageView v = open(*core, m);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.error, std::nullopt);
  EXPECT_EQ(v.text, "hello");
  EXPECT_EQ(v.id, 10);
  EXPECT_EQ(v.channel_id, 50);
  EXPECT_EQ(v.sender_id, 2);
  EXPECT_EQ(v.created, m.created);
  EXPECT_EQ(v.edited, std::nullopt);
  EXPECT_EQ(v.reactions, m.reactions);
  ASSERT_TRUE(v.command);
  EXPECT_EQ(v.command->name, "roll");
  auto store = core->lock_content_keys();
  ASSERT_EQ(store->size(), 1u);
  EXPECT_EQ(store->at(10).channel_id, 50);
}

TEST_F(Fixture, BotCommandsAreNotShown) {
  const MessageView v = open(*core, from(robot, body));
  EXPECT_TRUE(v.ok);
  EXPECT_FALSE(v.command);
}

TEST_F(Fixture, EveryNotice) {
  struct Case {
    const char* what;
    wire::StoredMessage message;
    std::function<void()> prepare;
    std::string error;
  };
  auto mismatch = from(bob, body);
  mismatch.sender_id = 1;
  auto not_for_me = test::stored(11, 50, bob, body, {bob.recipient()});
  auto tampered = from(bob, body);
  tampered.envelope.ct[5] = tampered.envelope.ct[5] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"no identity", from(bob, body), [&] { core->set_identity(std::nullopt); }, "Not logged in"},
      {"no own account", from(bob, body), [&] { core->lock_session()->me.reset(); }, "not logged in"},
      {"sender mismatch", mismatch, [] {}, "sender mismatch"},
      {"unknown sender", from(carol, body), [] {}, "unknown sender"},
      {"changed key", from(bob, body),
       [&] { core->lock_session()->peer_directory.at(2).trust = TrustState::changed; },
       "this person's security key changed. Verify it in their profile."},
      {"invalid keys", from(bob, body),
       [&] { core->lock_session()->peer_directory.at(2).trust = TrustState::invalid; },
       "this person's security keys are invalid"},
      {"trusted but unusable", from(bob, body),
       [&] { core->lock_session()->peer_directory.at(2).keys_valid = false; }, "sender keys invalid"},
      {"not among the recipients", not_for_me, [] {}, "sent before you joined"},
      {"tampered envelope", tampered, [] {}, "signature check failed"},
      {"not a body", from(bob, R"({"text":"no ts"})"), [] {}, "malformed message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core = test::signed_in(me);
    know(*core, {me.user, bob.user});
    c.prepare();
    wire::StoredMessage m = c.message;
    m.edited = 77;
    const MessageView v = open(*core, m);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.text, "");
    EXPECT_FALSE(v.command);
    EXPECT_EQ(v.edited, 77);
    EXPECT_EQ(v.reactions, m.reactions);
    // Only a message that was decrypted leaves its key behind.
    EXPECT_EQ(core->lock_content_keys()->size(), c.error == "malformed message" ? 1u : 0u);
  }
  EXPECT_EQ(decrypt_error_text("unsupported envelope version"), "unsupported envelope version");
}

TEST_F(Fixture, ChangedSenderOpensAfterTrustKey) {
  Account bob2(2, "bob");
  know(*core, {bob2.user});
  const auto m = from(bob2, body);
  EXPECT_EQ(open(*core, m).error, "this person's security key changed. Verify it in their profile.");
  EXPECT_TRUE(core->lock_content_keys()->empty());
  ASSERT_TRUE(trust_peer_key(*core, 2));
  EXPECT_TRUE(open(*core, m).ok);
}

TEST(ContentKeyStore, EvictsTheSmallerHalf) {
  conn::ContentKeyStore store;
  const crypto::SecretKey32 key;
  for (std::int64_t id = -10'000; id < 10'000; ++id) store_content_key(store, id, 1, key);
  ASSERT_EQ(store.size(), 20'000u);
  store_content_key(store, -10'000, 2, key);  // replaces nothing: eviction comes first
  EXPECT_EQ(store.size(), 10'001u);
  EXPECT_TRUE(store.contains(0));
  EXPECT_FALSE(store.contains(-1));
  EXPECT_EQ(store.at(-10'000).channel_id, 2);
  store_content_key(store, 5, 3, key);
  EXPECT_EQ(store.size(), 10'001u);
  EXPECT_EQ(store.at(5).channel_id, 3);
}

}  // namespace
}  // namespace tolvane::pipeline
