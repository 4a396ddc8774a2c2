// send_message, edit_message and report bodies, read back from the queue.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/conn/outgoing_queue.hpp"
#include "tolvane/pipeline/body.hpp"
#include "tolvane/pipeline/keys.hpp"
#include "tolvane/pipeline/open.hpp"
#include "tolvane/pipeline/send.hpp"
#include "tolvane/wire/client_msg.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

using test::Account;

// Checks what sending, editing and reporting put on the outgoing queue by popping each item,
// parsing it and, for sent and edited bodies, opening the envelope as bob. SetUp gives each test a
// signed-in client whose session maps channel 100 to server 10 with three members. Carol's pin
// comes from another key pair than the one she presents, so sealing leaves her out. popped()
// consumes one item, so a queued message has to be taken before an emptiness check means anything.
struct Send : ::testing::Test {
  Account me{1, "me"}, bob{2, "bob"}, carol{3, "carol"};
  // Members initialise in declaration order, so me has to stay above core, which is built from it.
  std::shared_ptr<conn::CoreClient> core = test::signed_in(me);
  conn::OutgoingReceiver queue;

  void SetUp() override {
    Account carol_old(3, "carol");
    // The pin's name is the server URL, a bar and the username. The URL has to equal test::kUrl,
    // which signed_in puts in the session, for the pin to apply to carol.
    core->lock_pins()->set("wss://chat.example|carol", carol_old.user.sign_pk);
    auto [sender, receiver] = conn::make_outgoing_queue();
    queue = std::move(receiver);
    std::vector<CoreEvent> events;
    auto s = core->lock_session();
    s->outgoing_sender.emplace(std::move(sender));
    CheckContext cx{*core, *s, events};
    for (const auto* a : {&me, &bob, &carol}) check_peer_keys(cx, a->user);
    s->server_members[10] = {1, 2, 3};
    s->channel_servers[100] = 10;
  }
  std::optional<std::string> popped() {
    auto item = queue.try_pop();
    if (item.status != conn::OutgoingReceiver::Status::text) return std::nullopt;
    return item.text;
  }
  wire::ClientMsg popped_msg() {
    auto text = popped();
    if (!text) throw std::runtime_error("nothing queued");
    auto msg = wire::read_client_msg(test::parse(*text));
    if (!msg) throw std::runtime_error(msg.error().text());
    return std::move(msg).value();
  }
  // The context is fixed to channel 100 and the signer to me, so this suits only envelopes that me
  // sealed for that channel.
  MessageBody opened_by(const Account& reader, const wire::Envelope& env) {
    auto plain = crypto::open_envelope_plaintext(reader.identity, reader.user.id, crypto::message_context(100), env,
                                                 me.identity.sign_pk());
    if (!plain) throw std::runtime_error(plain.error());
    return *read_message_body(*plain);
  }
};

wire::FileRef file(std::optional<std::int64_t> id) {
  wire::FileRef f;
  f.id = id;
  f.name = "f";
  f.mime = "text/plain";
  return f;
}

TEST_F(Send, SealsForTrustedMembersAndListsTheRest) {
  std::vector<wire::Embed> embeds(3);
  embeds[0].title = "first";
  embeds[1].title = "second";
  const std::int64_t before = unix_millis_now();
  // The second file has no id, so it travels in the body but not in the attachments list. Of the
  // three embeds only the first reaches the body.
  auto skipped = send_message_body(*core, 100, "  hello ", {file(7), file(std::nullopt)}, wire::ReplyRef{4, 2},
                                   wire::CommandCall{9, "roll", {}}, embeds);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, (std::vector<std::string>{"carol"}));
  EXPECT_EQ(test::text_of(send_outcome_to_json(*skipped)), R"({"skipped":["carol"]})");

  auto msg = std::get<wire::client::SendMessage>(popped_msg());
  EXPECT_EQ(msg.channel_id, 100);
  EXPECT_EQ(msg.attachments, (std::vector<std::int64_t>{7}));
  std::vector<std::int64_t> recipients;
  for (const auto& k : msg.envelope.keys) recipients.push_back(k.recipient);
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::int64_t>{1, 2}));
  const MessageBody body = opened_by(bob, msg.envelope);
  EXPECT_EQ(body.text, "  hello ");
  EXPECT_GE(body.ts, before);
  ASSERT_EQ(body.embeds.size(), 1u);
  EXPECT_EQ(body.embeds[0].title, "first");
  EXPECT_EQ(body.files.size(), 2u);
  EXPECT_EQ(body.reply, (wire::ReplyRef{4, 2}));
  ASSERT_TRUE(body.command);
  EXPECT_EQ(body.command->name, "roll");

  // Nobody left out, no attachments: an empty list and no "attachments" key.
  ASSERT_TRUE(trust_peer_key(*core, 3));
  skipped = send_message_body(*core, 100, "x", {}, {}, {}, {});
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  // The parsed attachments member is a plain vector, so the raw text is searched to tell an absent
  // key from an empty list.
  auto text = popped();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("attachments"), std::string::npos);
}

TEST_F(Send, FailuresQueueNothing) {
  // Exactly 4000 characters still pass; the table below holds 4001. The item is popped at once, or
  // the first case would find it and fail.
  auto ok = send_message_body(*core, 100, std::string(4000, 'a'), {}, {}, {}, {});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(popped());
  // The cases run in order; each keeps what the earlier ones broke.
  struct Case {
    const char* what;
    std::string text;
    std::int64_t channel;
    std::function<void()> prepare;
    std::string error;
  };
  // Order matters: the last two cases damage the client for good. By the "no identity" case the
  // session's me is gone too, yet "Not logged in" is expected, which pins down that a missing
  // identity is reported ahead of a missing session.
  const Case cases[] = {
      {"blank", " \n ", 100, [] {}, "Message is empty"},
      {"4001 characters", std::string(4001, 'a'), 100, [] {}, "Messages are limited to 4000 characters"},
      {"unknown channel", "x", 555, [] {}, "Unknown channel"},
      {"no session", "x", 100, [&] { core->lock_session()->me.reset(); }, "Not connected"},
      {"no identity", "x", 100, [&] { core->set_identity(std::nullopt); }, "Not logged in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    auto sent = send_message_body(*core, c.channel, c.text, {}, {}, {}, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
    auto edited = edit_message_body(*core, c.channel, 5, c.text, {}, {});
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error(), c.error);
    EXPECT_FALSE(popped());
  }
}

TEST_F(Send, EditCarriesNoEmbedOrCommand) {
  ASSERT_TRUE(edit_message_body(*core, 100, 42, "fixed", {file(3)}, std::nullopt));
  auto msg = std::get<wire::client::EditMessage>(popped_msg());
  EXPECT_EQ(msg.message_id, 42);
  const MessageBody body = opened_by(bob, msg.envelope);
  EXPECT_EQ(body.text, "fixed");
  EXPECT_TRUE(body.embeds.empty());
  EXPECT_FALSE(body.command);
  EXPECT_EQ(body.files.size(), 1u);
}

// Puts the low 16 bits of the id in the first two bytes, so ids below 65536 get distinct keys:
// 12000 is 0x2EE0 and gives 0xE0, 0x2E.
crypto::SecretKey32 key_of(std::int64_t id) {
  crypto::Key32 k{};
  k[0] = static_cast<std::uint8_t>(id);
  k[1] = static_cast<std::uint8_t>(id >> 8);
  return crypto::SecretKey32(k);
}

TEST_F(Send, ReportEvidence) {
  {
    auto store = core->lock_content_keys();
    for (std::int64_t id = 1; id <= 16; ++id) store_content_key(*store, id, 100, key_of(id));
    store_content_key(*store, 30, 100, key_of(30));   // later
    store_content_key(*store, 12'000, 200, key_of(12'000));  // other channel, earlier id than nothing
    store_content_key(*store, 0, 200, key_of(0));
  }
  // Pops one report per call, so it has to run once after each successful report_target. It also
  // checks that each key belongs to the message id beside it.
  auto evidence_ids = [&] {
    auto msg = std::get<wire::client::Report>(popped_msg());
    std::vector<std::int64_t> ids;
    for (const auto& e : msg.evidence) {
      ids.push_back(e.message_id);
      EXPECT_EQ(e.key, crypto::base64_encode(key_of(e.message_id).view()));
    }
    return ids;
  };
  using Ids = std::vector<std::int64_t>;
  // The target comes first, then at most ten earlier messages, newest first: 16 down to 6. Ids 5
  // to 1 fall past the limit, and 30 is later than the target.
  ASSERT_TRUE(report_target(*core, wire::report_target::Message{100, 16}, "spam", "", true));
  EXPECT_EQ(evidence_ids(), (Ids{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6}));
  ASSERT_TRUE(report_target(*core, wire::report_target::Message{100, 4}, "spam", "", true));
  EXPECT_EQ(evidence_ids(), (Ids{4, 3, 2, 1}));
  ASSERT_TRUE(report_target(*core, wire::report_target::Message{100, 16}, "spam", "", false));
  EXPECT_EQ(evidence_ids(), (Ids{16}));
  // Id 0 is a valid target. The other key in channel 200 belongs to 12000, a later message, so the
  // target stands alone.
  ASSERT_TRUE(report_target(*core, wire::report_target::Message{200, 0}, "x", "d", true));
  EXPECT_EQ(evidence_ids(), (Ids{0}));
  // A report on a user carries no evidence even with the flag set.
  ASSERT_TRUE(report_target(*core, wire::report_target::User{2}, "other", "", true));
  EXPECT_EQ(evidence_ids(), Ids{});

  EXPECT_EQ(report_target(*core, wire::report_target::Message{100, 99}, "spam", "", true).error(),
            "This message couldn't be decrypted on this device, so it can't be reported");
  // Key 16 exists but was stored for channel 100, so asking for it through channel 200 has to
  // fail.
  EXPECT_EQ(report_target(*core, wire::report_target::Message{200, 16}, "spam", "", true).error(),
            "Message not found");
  EXPECT_FALSE(popped());
  // The same report succeeded above, so the missing sender is the only cause of this error.
  core->lock_session()->outgoing_sender.reset();
  EXPECT_EQ(report_target(*core, wire::report_target::Message{100, 16}, "spam", "", true).error(), "Not connected");
}

}  // namespace
}  // namespace tolvane::pipeline
