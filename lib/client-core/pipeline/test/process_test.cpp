// process_server_msg: model updates, event order, signals and their freshness.
#include <algorithm>
#include <atomic>
#include <optional>
#include <type_traits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/conn/commands.hpp"
#include "tolvane/pipeline/body.hpp"
#include "tolvane/pipeline/open.hpp"
#include "tolvane/pipeline/process.hpp"
#include "util.hpp"

namespace tolvane::pipeline {
namespace {

using test::Account;

// One word per event: "alert:{id}:{trust}", "pass:{tag}", "message", ...
std::vector<std::string> summary(const std::vector<CoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* a = std::get_if<event::SecurityAlert>(&e))
      out.push_back("alert:" + std::to_string(a->user_id) + ":" + std::string(trust_text(a->trust)));
    else if (auto* p = std::get_if<event::Passthrough>(&e))
      out.push_back("pass:" + std::string(wire::server_msg_tag(p->msg)));
    else if (std::holds_alternative<event::Message>(e))
      out.push_back("message");
    else if (std::holds_alternative<event::MessageUpdated>(e))
      out.push_back("message_updated");
    else if (std::holds_alternative<event::History>(e))
      out.push_back("history");
    else if (std::holds_alternative<event::Signal>(e))
      out.push_back("signal");
  }
  return out;
}

using Words = std::vector<std::string>;

wire::MemberInfo member(const Account& a) { return wire::MemberInfo{a.user, wire::PresenceStatus::online}; }

wire::ServerInfo server(std::int64_t id, std::vector<wire::MemberInfo> members, std::vector<std::int64_t> channels) {
  wire::ServerInfo s;
  s.id = id;
  s.members = std::move(members);
  for (auto c : channels) s.channels.push_back(wire::ChannelInfo{c, id, "c", wire::ChannelKind::text, 0});
  return s;
}

struct Process : ::testing::Test {
  Account me{1, "me"}, bob{2, "bob"}, carol{3, "carol"}, dave{4, "dave"}, eve{5, "eve"};
  std::shared_ptr<conn::CoreClient> core = conn::CoreClient::create(std::nullopt);
  std::int64_t now = 1'800'000'000'000;
  ProcessOptions options;

  void SetUp() override {
    core->set_identity(me.identity);
    core->lock_session()->server_url = test::kUrl;
    options.clock = [this] { return now; };
  }
  std::vector<CoreEvent> run(wire::ServerMsg msg) { return process_server_msg(*core, std::move(msg), options); }
  // The page objects of one message from bob in channel 100 on every road it
  // takes to the page: live, edited, and twice in a history page.
  std::vector<json::Value> views_on_every_road(const std::string& plaintext) {
    auto hook = make_process_hook();
    const auto gen = core->lock_session()->session_generation;
    const auto message = [&] { return test::stored(next_id++, 100, bob, plaintext, {me.recipient(), bob.recipient()}); };
    auto edited = message();
    edited.edited = 5;
    wire::server::History page;
    page.channel_id = 100;
    page.messages = {message(), message()};
    std::vector<json::Value> views;
    for (wire::ServerMsg msg : {wire::ServerMsg(wire::server::Message{message()}),
                                wire::ServerMsg(wire::server::MessageUpdated{edited}), wire::ServerMsg(page)}) {
      auto out = hook(*core, std::move(msg), gen);
      EXPECT_EQ(out.size(), 1u);
      for (const auto& e : out) {
        if (const json::Value* one = e.find("message")) views.push_back(*one);
        if (const json::Value* many = e.find("messages"))
          for (const auto& v : many->as_array()) views.push_back(v);
      }
    }
    return views;
  }
  std::int64_t next_id = 1;
  void sign_in(std::vector<wire::ServerInfo> servers = {}, std::vector<wire::DmInfo> dms = {}) {
    wire::server::AuthOk ok;
    ok.me = me.user;
    ok.http_token = "token-1";
    ok.servers = std::move(servers);
    ok.dms = std::move(dms);
    (void)run(std::move(ok));
  }
};

TEST_F(Process, AuthOkAlertsOncePerPeerThenPassesThrough) {
  Account bob_new(2, "bob");
  core->lock_pins()->set("wss://chat.example|bob", bob.user.sign_pk);
  dave.user.key_sig = "bad";
  wire::DmInfo dm;
  dm.channel = wire::ChannelInfo{70, std::nullopt, "", wire::ChannelKind::dm, 0};
  dm.members = {member(me), member(dave)};
  wire::server::AuthOk ok;
  ok.me = me.user;
  ok.http_token = "token-1";
  ok.servers = {server(10, {member(me), member(bob_new), member(carol)}, {100, 101}),
                server(11, {member(bob_new)}, {110})};
  ok.dms = {dm};
  ok.relationships = {wire::Relationship{eve.user, wire::RelationshipKind::friend_, wire::PresenceStatus::idle}};
  EXPECT_EQ(summary(run(ok)), (Words{"alert:2:changed", "alert:4:invalid", "pass:auth_ok"}));

  auto s = core->lock_session();
  ASSERT_TRUE(s->me);
  EXPECT_EQ(s->me->id, 1);
  EXPECT_EQ(s->http_token, "token-1");
  EXPECT_EQ(s->server_members.at(10), (conn::MemberSet{1, 2, 3}));
  EXPECT_EQ(s->server_members.at(11), (conn::MemberSet{2}));
  EXPECT_EQ(s->channel_servers, (std::unordered_map<std::int64_t, std::int64_t>{{100, 10}, {101, 10}, {110, 11}}));
  EXPECT_EQ(s->dm_members.at(70), (conn::MemberSet{1, 4}));
  EXPECT_EQ(s->peer_directory.at(1).trust, TrustState::trusted);
  EXPECT_EQ(s->peer_directory.at(5).trust, TrustState::trusted);
  EXPECT_EQ(s->peer_directory.size(), 5u);
}

TEST_F(Process, MembershipUpdates) {
  sign_in({server(10, {member(me), member(bob)}, {100, 101})});
  Account carol_new(3, "carol");
  core->lock_pins()->set("wss://chat.example|carol", carol.user.sign_pk);

  EXPECT_EQ(summary(run(wire::server::MemberJoined{10, member(carol_new)})), (Words{"alert:3:changed", "pass:member_joined"}));
  EXPECT_EQ(summary(run(wire::server::MemberJoined{12, member(dave)})), (Words{"pass:member_joined"}));
  EXPECT_EQ(summary(run(wire::server::MemberLeft{10, 2})), (Words{"pass:member_left"}));
  EXPECT_EQ(summary(run(wire::server::MemberLeft{99, 2})), (Words{"pass:member_left"}));
  (void)run(wire::server::ChannelCreated{wire::ChannelInfo{102, 10, "n", wire::ChannelKind::voice, 0}});
  (void)run(wire::server::ChannelCreated{wire::ChannelInfo{103, std::nullopt, "n", wire::ChannelKind::dm, 0}});
  (void)run(wire::server::ChannelDeleted{10, 101});
  {
    auto s = core->lock_session();
    EXPECT_EQ(s->server_members.at(10), (conn::MemberSet{1, 3}));
    // (a server the session does not hold lists no one: a server cannot
    // make the session keep users by naming members of made-up servers)
    EXPECT_FALSE(s->server_members.contains(12));
    EXPECT_EQ(s->channel_servers, (std::unordered_map<std::int64_t, std::int64_t>{{100, 10}, {102, 10}}));
    EXPECT_TRUE(s->peer_directory.contains(2)) << "leaving keeps the directory entry";
    s->channel_servers[200] = 20;  // a server known only by its channels
  }
  (void)run(wire::server::ServerRemoved{10});
  (void)run(wire::server::ServerRemoved{20});
  {
    auto s = core->lock_session();
    EXPECT_FALSE(s->server_members.contains(10));
    EXPECT_TRUE(s->channel_servers.empty());
  }
  // A server added again replaces its member set.
  (void)run(wire::server::ServerAdded{server(12, {member(eve)}, {})});
  EXPECT_EQ(core->lock_session()->server_members.at(12), (conn::MemberSet{5}));

  // A new profile of the own account: only its directory entry changes (the
  // directory keeps no profile, only who a user is and its keys).
  wire::UserInfo renamed = me.user;
  renamed.username = "renamed";
  renamed.display_name = "New";
  EXPECT_EQ(summary(run(wire::server::UserUpdated{renamed})), (Words{"pass:user_updated"}));
  auto s = core->lock_session();
  EXPECT_EQ(s->me->username, "me");
  EXPECT_EQ(s->peer_directory.at(1).username, "renamed");
  EXPECT_EQ(s->peer_directory.at(1).trust, TrustState::trusted);
}

// The core never hands freed memory back itself: it asks the program's
// handler, once after reading the pins at its start and once when a
// community of 1,000 members or more goes.
TEST_F(Process, ALargeReleaseAsksTheProgramToHandBackFreedMemory) {
  static std::atomic<int> asked{0};
  struct Handler {
    Handler() { conn::set_freed_memory_handler([]() noexcept { asked.fetch_add(1); }); }
    ~Handler() { conn::set_freed_memory_handler(nullptr); }
  } handler;
  asked = 0;
  auto started = conn::CoreClient::create(std::nullopt);
  EXPECT_EQ(asked.exchange(0), 1) << "a start";

  const auto community = [&](std::int64_t id, std::size_t size) {
    std::vector<wire::MemberInfo> members;
    for (std::size_t i = 0; i < size; ++i) {
      wire::MemberInfo m = member(bob);
      m.user.id = static_cast<std::int64_t>(100'000 + i);
      members.push_back(std::move(m));
    }
    (void)run(wire::server::ServerAdded{server(id, std::move(members), {})});
  };
  struct Case {
    std::size_t members;
    int asks;
  };
  for (const Case c : {Case{999, 0}, Case{1000, 1}, Case{5'000, 1}}) {
    SCOPED_TRACE(c.members);
    community(10, c.members);
    EXPECT_EQ(asked.load(), 0) << "its arrival";
    (void)run(wire::server::ServerRemoved{10});
    EXPECT_EQ(asked.exchange(0), c.asks);
    (void)run(wire::server::ServerRemoved{10});
    EXPECT_EQ(asked.exchange(0), 0) << "a community not held";
  }
}

TEST_F(Process, MessagesAndHistory) {
  sign_in({server(10, {member(me), member(bob)}, {100})});
  const std::string body = R"({"text":"hi","ts":1})";
  auto m = test::stored(1, 100, bob, body, {me.recipient(), bob.recipient()});
  auto events = run(wire::server::Message{m});
  ASSERT_EQ(summary(events), (Words{"message"}));
  EXPECT_EQ(std::get<event::Message>(events[0]).message.text, "hi");

  auto unopenable = test::stored(2, 100, carol, body, {me.recipient()});
  events = run(wire::server::MessageUpdated{unopenable});
  ASSERT_EQ(summary(events), (Words{"message_updated"}));
  EXPECT_FALSE(std::get<event::MessageUpdated>(events[0]).message.ok);

  // History: carol is new (invalid keys: alert); bob is known and not checked again.
  Account bob_new(2, "bob");
  carol.user.key_sig = "x";
  wire::server::History h;
  h.channel_id = 100;
  h.users = {bob_new.user, carol.user};
  h.messages = {m, unopenable};
  h.has_more = true;
  events = run(h);
  ASSERT_EQ(summary(events), (Words{"alert:3:invalid", "history"}));
  const auto& hist = std::get<event::History>(events[1]);
  EXPECT_EQ(hist.channel_id, 100);
  EXPECT_TRUE(hist.has_more);
  ASSERT_EQ(hist.messages.size(), 2u);
  EXPECT_TRUE(hist.messages[0].ok);
  EXPECT_EQ(hist.messages[1].error, "this person's security keys are invalid");
  EXPECT_EQ(hist.users, h.users);
  EXPECT_EQ(crypto::base64_encode(core->lock_session()->peer_directory.at(2).sign_key), bob.user.sign_pk);
}

// What the page is handed for a body longer than any sender may send: the
// text cut to its first 4,000 characters, at most 10 embeds and 10 files,
// and "cut": true; a body within the bounds reaches it whole, without the
// mark. The same on every road a message takes to the page.
TEST_F(Process, BodiesBeyondWhatASenderMaySendReachThePageCut) {
  sign_in({server(10, {member(me), member(bob)}, {100})});
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  auto embeds = [](std::size_t n) {
    std::vector<wire::Embed> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].title = "card " + std::to_string(i);
    return out;
  };
  auto files = [](std::size_t n) {
    std::vector<wire::FileRef> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].name = "f" + std::to_string(i);
      out[i].mime = "text/plain";
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    std::size_t embeds = 0;
    std::size_t files = 0;
    std::string shown;  // the text the page gets
    std::size_t embeds_shown = 0;
    std::size_t files_shown = 0;
    bool cut = false;
  };
  const std::string at_bound = repeat("a", 4000);
  // 3,998 one-byte characters, then a two-byte and a four-byte one (4,000
  // characters, 4,004 bytes), then a three-byte one: the cut falls before it
  const std::string mixed = repeat("a", 3998) + "é😀";
  const Case cases[] = {
      {"4,000 characters", at_bound, 0, 0, at_bound, 0, 0, false},
      {"4,001 characters", at_bound + "b", 0, 0, at_bound, 0, 0, true},
      {"400,000 characters", repeat("a", 400'000), 0, 0, at_bound, 0, 0, true},
      {"4,000 four-byte characters", repeat("😀", 4000), 0, 0, repeat("😀", 4000), 0, 0, false},
      {"4,001 four-byte characters", repeat("😀", 4001), 0, 0, repeat("😀", 4000), 0, 0, true},
      {"100,000 three-byte characters", repeat("€", 100'000), 0, 0, repeat("€", 4000), 0, 0, true},
      {"mixed widths, cut after a four-byte character", mixed + "€€", 0, 0, mixed, 0, 0, true},
      {"10 embeds", "hi", 10, 0, "hi", 10, 0, false},
      {"11 embeds", "hi", 11, 0, "hi", 10, 0, true},
      {"300 embeds", "", 300, 0, "", 10, 0, true},
      {"10 files", "hi", 0, 10, "hi", 0, 10, false},
      {"11 files", "hi", 0, 11, "hi", 0, 10, true},
      {"too long, 11 embeds and 11 files", at_bound + "b", 11, 11, at_bound, 10, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageBody body;
    body.text = c.text;
    body.ts = 1;
    body.embeds = embeds(c.embeds);
    body.files = files(c.files);
    const auto views = views_on_every_road(write_message_body(body));
    ASSERT_EQ(views.size(), 4u);
    for (const auto& v : views) {
      EXPECT_EQ(v.find("ok")->as_bool(), true);
      // (compared by length and then whole: a failure prints no 400 KB text)
      const std::string& text = v.find("text")->as_string();
      EXPECT_EQ(text.size(), c.shown.size());
      EXPECT_TRUE(text == c.shown) << "the text differs from the first " << c.shown.size() << " bytes expected";
      const auto& shown = v.find("embeds")->as_array();
      ASSERT_EQ(shown.size(), c.embeds_shown);
      for (std::size_t i = 0; i < shown.size(); ++i)
        EXPECT_EQ(shown[i].find("title")->as_string(), "card " + std::to_string(i));
      const auto& attached = v.find("files")->as_array();
      ASSERT_EQ(attached.size(), c.files_shown);
      for (std::size_t i = 0; i < attached.size(); ++i)
        EXPECT_EQ(attached[i].find("name")->as_string(), "f" + std::to_string(i));
      const json::Value* cut = v.find("cut");
      if (c.cut) {
        EXPECT_TRUE(cut && cut->is_bool() && cut->as_bool()) << "no \"cut\": true";
      } else {
        EXPECT_EQ(cut, nullptr);
        EXPECT_EQ(v.as_object().size(), 13u);
      }
    }
  }
}

// Every part of an opened body is held to its bound on every road to the
// page: texts are cut to their bound in characters, pictures, inline
// content, addresses and colours over theirs are left out whole and named in
// the part's "left_out", and the view says "cut"; a part at its bound
// reaches the page whole, without the mark.
TEST_F(Process, EveryPartOfABodyIsHeldToItsBound) {
  sign_in({server(10, {member(me), member(bob)}, {100})});
  auto chars = [](std::size_t n, std::string_view unit = "a") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  using Edit = std::function<void(MessageBody&)>;
  auto embed = [](std::function<void(wire::Embed&)> set) {
    return Edit([set](MessageBody& b) {
      if (b.embeds.empty()) b.embeds.emplace_back().title = "card";
      set(b.embeds[0]);
    });
  };
  auto file = [](std::function<void(wire::FileRef&)> set) {
    return Edit([set](MessageBody& b) {
      if (b.files.empty()) {
        auto& f = b.files.emplace_back();
        f.name = "photo.png";
        f.mime = "image/png";
        f.id = 7;
        f.key = std::string(43, 'k') + "=";
        f.nonce = std::string(22, 'n') + "==";
      }
      set(b.files[0]);
    });
  };
  auto command = [](std::string name, std::string args_json) {
    return Edit([name, args_json](MessageBody& b) {
      b.command = wire::CommandCall{9, name, {test::parse(args_json)}};
    });
  };
  auto numbers = [](std::size_t n) {
    std::string out = R"({"n":[)";
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",1" : "1");
    return out + "]}";
  };
  auto fields = [](std::size_t n) {
    return [n](wire::Embed& e) { e.fields.assign(n, wire::EmbedField{"name", "value", true}); };
  };
  const std::string picture = "data:image/png;base64,";
  struct Case {
    const char* what;
    Edit sent;               // the body the peer sends
    Edit shown;              // what the page is shown of it (nothing: all of it)
    const char* left_out;    // the left_out members of the first file or embed, as JSON
  };
  const Case cases[] = {
      {"title of 256", embed([&](auto& e) { e.title = chars(256, "é"); }), {}, nullptr},
      {"title of 257", embed([&](auto& e) { e.title = chars(257, "é"); }), embed([&](auto& e) { e.title = chars(256, "é"); }), nullptr},
      {"title of 400,000", embed([&](auto& e) { e.title = chars(400'000); }), embed([&](auto& e) { e.title = chars(256); }), nullptr},
      {"description of 4,096", embed([&](auto& e) { e.description = chars(4096, "😀"); }), {}, nullptr},
      {"description of 400,000", embed([&](auto& e) { e.description = chars(400'000); }),
       embed([&](auto& e) { e.description = chars(4096); }), nullptr},
      {"25 fields", embed(fields(25)), {}, nullptr},
      {"26 fields", embed(fields(26)), embed(fields(25)), nullptr},
      {"field name of 257, value of 1,025", embed([&](auto& e) { e.fields = {{chars(257), chars(1025), false}}; }),
       embed([&](auto& e) { e.fields = {{chars(256), chars(1024), false}}; }), nullptr},
      {"field of 256 and 1,024", embed([&](auto& e) { e.fields = {{chars(256), chars(1024), false}}; }), {}, nullptr},
      {"footer of 2,049, site of 257", embed([&](auto& e) { e.footer = chars(2049); e.site = chars(257); }),
       embed([&](auto& e) { e.footer = chars(2048); e.site = chars(256); }), nullptr},
      {"address of 4,096, colour of 16", embed([&](auto& e) { e.url = "https://" + chars(4088); e.color = chars(16); }), {}, nullptr},
      {"address of 4,097 and colour of 17 go whole",
       embed([&](auto& e) { e.url = "https://" + chars(4089); e.color = "#a1b2c3" + chars(10); }),
       embed([&](auto& e) { e.url.clear(); e.color.clear(); }), nullptr},
      {"picture of 262,144", embed([&](auto& e) { e.image = picture + chars(262'144 - picture.size()); }), {}, nullptr},
      {"picture of 262,145", embed([&](auto& e) { e.image = picture + chars(262'145 - picture.size()); }),
       embed([&](auto& e) { e.image.clear(); }), R"(["image"])"},
      {"file name of 513, type of 256", file([&](auto& f) { f.name = chars(513); f.mime = chars(256); }),
       file([&](auto& f) { f.name = chars(512); f.mime = chars(255); }), nullptr},
      {"thumbnail of 131,072", file([&](auto& f) { f.thumb = picture + chars(131'072 - picture.size()); }), {}, nullptr},
      {"thumbnail of 131,073", file([&](auto& f) { f.thumb = picture + chars(131'073 - picture.size()); }),
       file([&](auto& f) { f.thumb.reset(); }), R"(["thumb"])"},
      {"inline content of 262,144", file([&](auto& f) { f.id.reset(); f.data = chars(262'144); }), {}, nullptr},
      {"inline content and thumbnail of 400,000",
       file([&](auto& f) { f.id.reset(); f.data = chars(400'000); f.thumb = picture + chars(400'000); }),
       file([&](auto& f) { f.data.reset(); f.thumb.reset(); }), R"(["data","thumb"])"},
      {"command name of 64", command(chars(64), "{}"), {}, nullptr},
      {"command name of 65", command(chars(65), "{}"), command(chars(64), "{}"), nullptr},
      // the object, the name "a" and its 8,190 characters
      {"arguments of 8,192", command("roll", R"({"a":")" + chars(8190) + R"("})"), {}, nullptr},
      {"arguments of 8,193", command("roll", R"({"a":")" + chars(8191) + R"("})"),
       command("roll", R"({"a":")" + chars(8190) + R"("})"), nullptr},
      {"arguments of 400,000 characters", command("roll", R"({"a":")" + chars(400'000) + R"(","b":1})"),
       command("roll", R"({"a":")" + chars(8190) + R"("})"), nullptr},
      // the object, "n", the array and its first 8,189 numbers
      {"arguments of 100,000 numbers", command("roll", numbers(100'000)), command("roll", numbers(8189)), nullptr},
      {"arguments that are one long string", command("roll", "\"" + chars(9000) + "\""),
       command("roll", "\"" + chars(8192) + "\""), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageBody sent;
    sent.text = "hi";
    sent.ts = 1;
    c.sent(sent);
    MessageView expected;
    MessageBody shown = sent;
    if (c.shown) c.shown(shown);
    expected.files = shown.files;
    expected.embeds = shown.embeds;
    expected.command = shown.command;
    const json::Value want = message_view_to_json(expected);
    const auto views = views_on_every_road(write_message_body(sent));
    ASSERT_EQ(views.size(), 4u);
    for (const auto& v : views) {
      EXPECT_EQ(v.find("ok")->as_bool(), true);
      for (const char* member : {"embeds", "files", "command"}) {
        json::Value got = *v.find(member);
        // "left_out" is compared below
        if (got.is_array()) {
          for (auto& part : got.as_array())
            std::erase_if(part.as_object(), [](const json::Member& x) { return x.key == "left_out"; });
        }
        // (compared whole, but a failure does not print 400 KB)
        EXPECT_TRUE(got == *want.find(member)) << member << " differs from what the page should be shown";
      }
      const json::Value* part = nullptr;
      if (!v.find("files")->as_array().empty()) part = &v.find("files")->as_array()[0];
      if (!v.find("embeds")->as_array().empty()) part = &v.find("embeds")->as_array()[0];
      const json::Value* left_out = part ? part->find("left_out") : nullptr;
      if (c.left_out) {
        ASSERT_NE(left_out, nullptr) << "no left_out";
        EXPECT_EQ(*left_out, test::parse(c.left_out));
      } else {
        EXPECT_EQ(left_out, nullptr);
      }
      const json::Value* cut = v.find("cut");
      EXPECT_EQ(cut != nullptr, static_cast<bool>(c.shown)) << "\"cut\" is there only when anything was cut";
      if (cut) {
        EXPECT_TRUE(cut->is_bool() && cut->as_bool());
      }
    }
  }
}

// Reactions reach the page within bounds: the first 20 of a message, and of
// a reaction with more users than the page is given, the first of them with
// the signed-in user among them and the true count.
TEST_F(Process, ReactionsAreHeldToTheirBounds) {
  sign_in({server(10, {member(me), member(bob)}, {100})});
  auto hook = make_process_hook();
  const auto gen = core->lock_session()->session_generation;
  auto m = test::stored(1, 100, bob, R"({"text":"hi","ts":1})", {me.recipient(), bob.recipient()});
  for (int i = 0; i < 2000; ++i) {
    wire::Reaction r{"e" + std::to_string(i), {}};
    // the signed-in user reacted last of 3,000 to the first emoji
    const int users = i == 0 ? 3000 : 3;
    for (int u = 0; u < users; ++u) r.users.push_back(1000 + u);
    if (i == 0) r.users.back() = me.user.id;
    m.reactions.push_back(std::move(r));
  }
  // an emoji longer than any is not one the page shows, and takes no place
  m.reactions.insert(m.reactions.begin(), wire::Reaction{std::string(300, 'x'), {2}});
  wire::server::History page;
  page.channel_id = 100;
  page.messages = {m};
  for (wire::ServerMsg msg : {wire::ServerMsg(wire::server::Message{m}), wire::ServerMsg(page)}) {
    auto out = hook(*core, std::move(msg), gen);
    ASSERT_EQ(out.size(), 1u);
    const json::Value* view = out[0].find("message");
    if (!view) view = &out[0].find("messages")->as_array()[0];
    const auto& reactions = view->find("reactions")->as_array();
    ASSERT_EQ(reactions.size(), 20u);
    EXPECT_EQ(*reactions[0].find("emoji"), json::Value("e0"));
    EXPECT_EQ(*reactions[19].find("emoji"), json::Value("e19"));
    const auto& users = reactions[0].find("users")->as_array();
    ASSERT_EQ(users.size(), 100u);
    EXPECT_EQ(users[0], json::Value(me.user.id));
    EXPECT_EQ(users[1], json::Value(std::int64_t{1000}));
    EXPECT_EQ(*reactions[0].find("users_count"), json::Value(std::uint64_t{3000}));
    // a reaction within its bound keeps its users in their order, and no count
    EXPECT_EQ(reactions[1].find("users")->as_array().size(), 3u);
    EXPECT_EQ(reactions[1].find("users_count"), nullptr);
  }
}

// A history page longer than the page is given keeps its newest messages and
// says there are more before them; only the senders it is given are checked.
TEST_F(Process, HistoryPageIsHeldToItsBound) {
  sign_in({server(10, {member(me), member(bob)}, {100})});
  wire::server::History page;
  page.channel_id = 100;
  for (int i = 1; i <= 250; ++i)
    page.messages.push_back(test::stored(i, 100, bob, R"({"text":"hi","ts":1})", {me.recipient(), bob.recipient()}));
  for (int i = 0; i < 1500; ++i) {
    Account someone(5000 + i, "u");
    someone.user.key_sig = "bad";
    page.users.push_back(someone.user);
    if (i == 2) break;  // keys are made for three; the rest copy the last
  }
  while (page.users.size() < 1500) {
    page.users.push_back(page.users.back());
    page.users.back().id += 1;
  }
  page.has_more = false;
  auto events = run(page);
  std::size_t alerts = 0;
  for (const auto& e : events) alerts += std::holds_alternative<event::SecurityAlert>(e);
  EXPECT_EQ(alerts, 1000u);
  const auto& h = std::get<event::History>(events.back());
  ASSERT_EQ(h.messages.size(), 200u);
  EXPECT_EQ(h.messages.front().id, 51);
  EXPECT_EQ(h.messages.back().id, 250);
  EXPECT_TRUE(h.has_more);
  EXPECT_EQ(h.users.size(), 1000u);
}

// Message bodies are read once the session lock is let go: a body may be
// megabytes of JSON, and the page's own requests (an acknowledgement as each
// message is drawn) wait for that lock on the window's thread. The body
// reader counts each read done on a thread holding a session lock; on every
// road a message takes to the page (live, edited, a page of history) none is.
TEST_F(Process, BodiesAreReadWithoutTheSessionLock) {
  sign_in({server(10, {member(me), member(bob)}, {100})});
  auto& counts = body_read_counts();
  const auto read_before = counts.read.load();
  const auto locked_before = counts.under_session_lock.load();
  const auto views = views_on_every_road(R"({"text":"hello","ts":1})");
  ASSERT_EQ(views.size(), 4u);
  for (const auto& v : views) EXPECT_EQ(test::text_of(*v.find("text")), R"("hello")");
  EXPECT_EQ(counts.read.load() - read_before, 4u) << "every message's body is read once";
  EXPECT_EQ(counts.under_session_lock.load() - locked_before, 0u)
      << "a message body was read while the session lock was held";

  // The count sees a read under the lock: opening a message in one step
  // while holding the session reads its body there.
  const auto stored = test::stored(next_id++, 100, bob, R"({"text":"x","ts":1})", {me.recipient(), bob.recipient()});
  {
    auto session = core->lock_session();
    EXPECT_TRUE(open_stored_message(*core, *session, stored).ok);
  }
  EXPECT_EQ(counts.under_session_lock.load() - locked_before, 1u);
  // and the lock's mark goes when it is let go.
  EXPECT_FALSE(conn::session_lock_held_on_this_thread());
}

// Bytes a value holds on the heap: strings past their inner buffer, the
// arrays of lists and what their elements hold, field by field of a record.
std::size_t held_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
std::size_t held_bytes(const T&) {
  return 0;
}
template <class T>
std::size_t held_bytes(const std::optional<T>& o);
template <class T>
std::size_t held_bytes(const std::vector<T>& v);
template <json::DeclaredRecord T>
std::size_t held_bytes(const T& rec) {
  return std::apply([&](auto... f) { return (std::size_t{0} + ... + held_bytes(rec.*(decltype(f)::pointer))); },
                    json::Record<T>::fields);
}
template <class T>
std::size_t held_bytes(const std::optional<T>& o) {
  return o ? held_bytes(*o) : 0;
}
template <class T>
std::size_t held_bytes(const std::vector<T>& v) {
  std::size_t n = v.capacity() * sizeof(T);
  for (const auto& e : v) n += held_bytes(e);
  return n;
}

// The core keeps what the page may see, and the session only what it reads:
// 200 bots join, each of 1,000 commands × 40 options and pictures over their
// bound (about 5 MB a record; the options' texts are short, so that making
// the records costs little). What the session holds of them is a few
// hundred bytes a user, and each one's event gives the page its bounds.
TEST_F(Process, WhatIsKeptOfUsersFollowsBoundsNotWhatWasSent) {
  sign_in({server(10, {member(me)}, {100})});
  auto hook = make_process_hook();
  const auto gen = core->lock_session()->session_generation;
  const std::size_t picture = json::page_bound<&wire::UserInfo::avatar>().limit + 1;
  const wire::CommandOption option{"o", "", wire::CommandOptionKind::string, false};
  const wire::CommandDef command{std::string(70, 'c'), std::string(300, 'd'), std::vector<wire::CommandOption>(40, option)};
  const Account bot(1000, "bot");
  std::size_t sent = 0;
  std::size_t largest_event = 0;
  constexpr int kBots = 200;
  for (int i = 0; i < kBots; ++i) {
    wire::UserInfo user = bot.user;
    user.id = 1000 + i;
    user.username = "bot" + std::to_string(i);
    user.bot = true;
    user.avatar = std::string(picture, 'a');
    user.banner = std::string(picture, 'b');
    user.commands.assign(1000, command);
    if (i == 0) sent = held_bytes(user);
    auto out = hook(*core, wire::server::MemberJoined{10, wire::MemberInfo{std::move(user), wire::PresenceStatus::online}},
                    gen);
    ASSERT_EQ(out.size(), 1u) << "no alert: the bots' keys are good";
    const json::Value& shown = *out[0].find("member")->find("user");
    ASSERT_EQ(shown.find("commands")->as_array().size(), 100u);
    EXPECT_EQ(shown.find("commands")->as_array()[0].find("options")->as_array().size(), 25u);
    EXPECT_TRUE(shown.find("avatar")->is_null());
    largest_event = std::max(largest_event, json::to_text(out[0]).size());
  }
  auto s = core->lock_session();
  std::size_t held = 0;
  s->peer_directory.for_each([&](std::int64_t, const conn::PeerEntry& entry) {
    held += sizeof entry + entry.username.capacity() + entry.display_name.capacity();
  });
  ASSERT_EQ(s->peer_directory.size(), kBots + 1u);
  for (int i = 0; i < kBots; ++i) {
    const auto& entry = s->peer_directory.at(1000 + i);
    EXPECT_TRUE(entry.keys_valid && entry.trust == TrustState::trusted && entry.bot);
  }
  EXPECT_GT(sent, 4'000'000u);
  EXPECT_LE(held, (kBots + 1u) * 1024) << "the session holds " << held << " bytes of users for " << kBots
                                       << " bots of " << sent << " bytes each";
  // a user record on the page: 100 commands of 64 + 256 characters, of 25
  // options each, about 190 KB with their keys (what was sent: 5 MB)
  EXPECT_LE(largest_event, 250'000u);
}

// One's own lists reach the page within bounds well above any account, and
// one that is cut gives the page its true count: servers, conversations,
// relationships, unread counts, a server's channels (held on arrival
// whole, so the count survives to the page), one's boosts and bots.
TEST_F(Process, OwnListsAreCutWithTheirTrueCount) {
  auto hook = make_process_hook();
  struct Case {
    const char* what;
    std::size_t servers, dms, relationships, unread, channels, boosts, bots;
  };
  const Case cases[] = {
      {"at their bounds", 1000, 10'000, 10'000, 12'000, 2000, 1000, 1000},
      {"over them", 1003, 10'001, 10'002, 12'004, 2005, 1001, 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wire::server::AuthOk ok;
    ok.me = me.user;
    for (std::size_t i = 0; i < c.servers; ++i) ok.servers.push_back(server(static_cast<std::int64_t>(10 + i), {}, {}));
    for (std::size_t i = 0; i < c.channels; ++i)
      ok.servers[0].channels.push_back(wire::ChannelInfo{static_cast<std::int64_t>(100'000 + i), 10, "c", wire::ChannelKind::text, 0});
    for (std::size_t i = 0; i < c.dms; ++i) {
      wire::DmInfo dm;
      dm.channel = wire::ChannelInfo{static_cast<std::int64_t>(200'000 + i), std::nullopt, "", wire::ChannelKind::dm, 0};
      ok.dms.push_back(std::move(dm));
    }
    for (std::size_t i = 0; i < c.relationships; ++i) {
      wire::UserInfo friend_ = bob.user;  // one key for all: checked once
      friend_.id = static_cast<std::int64_t>(300'000 + i);
      friend_.username = "f" + std::to_string(i);
      ok.relationships.push_back(wire::Relationship{std::move(friend_), wire::RelationshipKind::friend_, wire::PresenceStatus::online});
    }
    for (std::size_t i = 0; i < c.unread; ++i) ok.unread.push_back(wire::UnreadCount{static_cast<std::int64_t>(i), 1});
    for (std::size_t i = 0; i < c.boosts; ++i) ok.boosts.push_back(wire::Boost{static_cast<std::int64_t>(i + 1), 10});
    for (std::size_t i = 0; i < c.bots; ++i) {
      wire::BotInfo bot;
      bot.user = bob.user;
      bot.user.id = static_cast<std::int64_t>(400'000 + i);
      bot.user.username = "b" + std::to_string(i);
      bot.user.bot = true;
      ok.bots.push_back(std::move(bot));
    }
    const auto gen = core->lock_session()->session_generation;
    auto out = hook(*core, std::move(ok), gen);
    ASSERT_FALSE(out.empty());
    const json::Value& page = out.back();
    ASSERT_EQ(test::text_of(*page.find("t")), R"("auth_ok")");
    const auto expect_list = [](const json::Value& v, const char* key, std::size_t sent, std::size_t bound) {
      SCOPED_TRACE(key);
      ASSERT_NE(v.find(key), nullptr);
      EXPECT_EQ(v.find(key)->as_array().size(), std::min(sent, bound));
      const json::Value* count = v.find(std::string(key) + "_count");
      if (sent <= bound) {
        EXPECT_EQ(count, nullptr) << "only a list that was cut gives its count";
      } else {
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(count->as_uint(), sent);
      }
    };
    expect_list(page, "servers", c.servers, 1000);
    expect_list(page, "dms", c.dms, 10'000);
    expect_list(page, "relationships", c.relationships, 10'000);
    expect_list(page, "unread", c.unread, 12'000);
    expect_list(page.find("servers")->as_array()[0], "channels", c.channels, 2000);
    expect_list(page, "boosts", c.boosts, 1000);
    expect_list(page, "bots", c.bots, 1000);
    // one's boosts as the server sends them again, as at sign-in
    wire::server::BoostsUpdated update;
    for (std::size_t i = 0; i < c.boosts; ++i) update.boosts.push_back(wire::Boost{static_cast<std::int64_t>(i + 1), std::nullopt});
    auto again = hook(*core, std::move(update), gen);
    ASSERT_FALSE(again.empty());
    expect_list(again.back(), "boosts", c.boosts, 1000);
    // the core itself knows every conversation and server, listed or not
    auto s = core->lock_session();
    EXPECT_EQ(s->dm_members.size(), c.dms);
    EXPECT_EQ(s->server_members.size(), c.servers);
  }
}

// Which of a sign-in's servers the page lists is the page's choice: those
// it told the core it lists come first (a server it opened or was added
// to, the route's), the rest fill the list in the server's order, and the
// list keeps the server's order. Those past it reach the page by id and
// name (their names held as the list's are), up to their own bound, and
// the count tells them all.
TEST_F(Process, ASignInListsTheServersThePageListsAndNamesTheRest) {
  auto hook = make_process_hook();
  using Ids = std::vector<std::int64_t>;
  const auto range = [](std::int64_t from, std::int64_t to, Ids skip = {}) {
    Ids out;
    for (auto id = from; id <= to; ++id)
      if (std::find(skip.begin(), skip.end(), id) == skip.end()) out.push_back(id);
    return out;
  };
  struct Case {
    const char* what;
    std::size_t servers;  // ids 10, 11, ... in the server's order
    Ids told;             // what the page told the core it lists
    Ids listed;           // what the page is given, in order
    Ids unlisted;         // the first of those named past the list
    std::size_t named;    // how many are named past it
  };
  const auto concat = [](Ids a, const Ids& b) { a.insert(a.end(), b.begin(), b.end()); return a; };
  const Case cases[] = {
      {"all fit", 1000, {5, 12}, range(10, 1009), {}, 0},
      {"nothing told: the server's first", 1003, {}, range(10, 1009), {1010, 1011, 1012}, 3},
      {"the page's first, in the server's order, then the others", 1003, {1012, 5, 500, 1011},
       concat(range(10, 1007), {1011, 1012}), {1008, 1009, 1010}, 3},
      {"more named than their bound", 1000 + wire::kUnlistedServerNames + 1, {10 + 1000 + 7},
       concat(range(10, 1008), {1017}), {1009, 1010, 1011}, wire::kUnlistedServerNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core->set_listed_servers(c.told);
    wire::server::AuthOk ok;
    ok.me = me.user;
    for (std::size_t i = 0; i < c.servers; ++i) {
      ok.servers.push_back(server(static_cast<std::int64_t>(10 + i), {}, {}));
      ok.servers.back().name = "s" + std::to_string(10 + i);
    }
    // (the server's 1,001st: a name past the bound of names, held to it)
    const std::string held(100, 'n');
    if (c.servers > 1000) ok.servers[1000].name = std::string(150, 'n');
    const auto gen = core->lock_session()->session_generation;
    auto out = hook(*core, std::move(ok), gen);
    ASSERT_FALSE(out.empty());
    const json::Value& page = out.front();
    ASSERT_EQ(test::text_of(*page.find("t")), R"("auth_ok")");
    Ids listed;
    for (const auto& v : page.find("servers")->as_array()) listed.push_back(static_cast<std::int64_t>(v.find("id")->as_uint()));
    EXPECT_EQ(listed, c.listed);
    const json::Value* named = page.find("servers_unlisted");
    const json::Value* count = page.find("servers_count");
    if (c.named == 0) {
      EXPECT_EQ(named, nullptr);
      EXPECT_EQ(count, nullptr);
    } else {
      ASSERT_NE(named, nullptr);
      ASSERT_NE(count, nullptr);
      EXPECT_EQ(count->as_uint(), c.servers);
      const auto& list = named->as_array();
      ASSERT_EQ(list.size(), c.named);
      for (std::size_t i = 0; i < c.unlisted.size(); ++i) {
        const auto id = c.unlisted[i];
        EXPECT_EQ(test::text_of(list[i]),
                  R"({"id":)" + std::to_string(id) + R"(,"name":")" + (id == 1010 ? held : "s" + std::to_string(id)) + R"("})");
      }
    }
    // the core itself knows every server, listed or not
    EXPECT_EQ(core->lock_session()->server_members.size(), c.servers);
  }
  core->set_listed_servers({});
}

TEST_F(Process, SignalsOnlyFreshTrustedAndOpenable) {
  sign_in({server(10, {member(me), member(bob), member(carol)}, {100})});
  Account bob_new(2, "bob");
  auto signal = [&](const Account& from, std::int64_t ts, std::string_view body = {}) {
    std::string text = body.empty() ? write_signal_body({ts, test::parse(R"({"sdp":"x","a":[1]})")}) : std::string(body);
    return wire::server::Signal{from.user.id,
                                test::seal(from, crypto::signal_context(from.user.id, 1), text, {me.recipient()})};
  };
  struct Case {
    const char* what;
    wire::server::Signal msg;
    bool accepted;
  };
  auto mismatch = signal(bob, now);
  mismatch.from = 3;
  auto wrong_context = signal(bob, now);
  wrong_context.envelope = test::seal(bob, crypto::signal_context(2, 9), write_signal_body({now, {}}), {me.recipient()});
  const Case cases[] = {
      {"now", signal(bob, now), true},
      {"120000 ms old", signal(bob, now - 120'000), true},
      {"120000 ms ahead", signal(bob, now + 120'000), true},
      {"120001 ms old", signal(bob, now - 120'001), false},
      {"120001 ms ahead", signal(bob, now + 120'001), false},
      {"oldest timestamp", signal(bob, INT64_MIN), false},
      {"from differs from the sender", mismatch, false},
      {"unknown peer", signal(dave, now), false},
      {"does not open", wrong_context, false},
      {"not a signal body", signal(bob, now, R"({"ts":5})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = run(c.msg);
    if (!c.accepted) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(summary(events), (Words{"signal"}));
    EXPECT_EQ(test::text_of(event_to_json(events[0])), R"({"data":{"a":[1],"sdp":"x"},"from":2,"t":"signal"})");
  }
  // A changed peer's signals are dropped.
  (void)run(wire::server::UserUpdated{bob_new.user});
  EXPECT_TRUE(run(signal(bob_new, now)).empty());
}

TEST_F(Process, StaleGenerationChangesNothing) {
  options.generation = core->lock_session()->session_generation + 1;
  wire::server::AuthOk ok;
  ok.me = me.user;
  EXPECT_TRUE(run(ok).empty());
  EXPECT_FALSE(core->lock_session()->me);
}

TEST_F(Process, HookGivesPageObjectsInOrder) {
  auto hook = make_process_hook();
  dave.user.sign_pk = "";
  wire::server::AuthOk ok;
  ok.me = me.user;
  ok.relationships = {wire::Relationship{dave.user, wire::RelationshipKind::friend_, wire::PresenceStatus::idle}};
  const auto gen = core->lock_session()->session_generation;
  auto out = hook(*core, std::move(ok), gen);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(test::text_of(out[0]), R"({"t":"security_alert","trust":"invalid","user_id":4,"username":"dave"})");
  EXPECT_EQ(test::text_of(*out[1].find("t")), R"("auth_ok")");
  EXPECT_TRUE(hook(*core, wire::server::Pong{}, gen + 1).empty());
}

// A community arriving with many members reaches the page as its head, with
// its first 100 members and the true count, then the members it lists in
// parts of 100, in order; one of 100 or fewer arrives whole.
TEST_F(Process, ABigCommunityArrivesAsItsHeadThenItsMembersInParts) {
  auto hook = make_process_hook();
  struct Case {
    std::size_t members;
    std::vector<std::size_t> parts;  // the members of each part after the head
    std::size_t count;               // the count the head gives, 0: none
  };
  const Case cases[] = {
      {100, {}, 0},
      {101, {1}, 101},
      {250, {100, 50}, 250},
      // past the list's bound of 5,000: the parts end there; the count is true
      {5'003, std::vector<std::size_t>(49, 100), 5'003},
  };
  std::int64_t next_server = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    std::vector<wire::MemberInfo> members;
    for (std::size_t i = 0; i < c.members; ++i) {
      wire::MemberInfo m = member(bob);  // one key for all: checked once
      m.user.id = static_cast<std::int64_t>(10'000 + i);
      m.user.username = "m" + std::to_string(i);
      members.push_back(std::move(m));
    }
    const std::int64_t id = next_server++;
    const auto gen = core->lock_session()->session_generation;
    auto out = hook(*core, wire::server::ServerAdded{server(id, std::move(members), {id * 100})}, gen);
    ASSERT_EQ(out.size(), 1 + c.parts.size());
    const json::Value& head = out[0];
    ASSERT_EQ(test::text_of(*head.find("t")), R"("server_added")");
    const json::Value& s = *head.find("server");
    EXPECT_EQ(s.find("members")->as_array().size(), std::min<std::size_t>(c.members, 100));
    if (c.count == 0) {
      EXPECT_EQ(s.find("members_count"), nullptr);
    } else {
      ASSERT_NE(s.find("members_count"), nullptr);
      EXPECT_EQ(s.find("members_count")->as_uint(), c.count);
    }
    std::int64_t expected = 10'000 + static_cast<std::int64_t>(s.find("members")->as_array().size());
    for (std::size_t k = 0; k < c.parts.size(); ++k) {
      const json::Value& part = out[1 + k];
      ASSERT_EQ(test::text_of(*part.find("t")), R"("server_members")");
      EXPECT_EQ(part.find("server_id")->as_uint(), static_cast<std::uint64_t>(id));
      EXPECT_EQ(part.find("sign_in"), nullptr) << "a live arrival's part is no sign-in's";
      const auto& list = part.find("members")->as_array();
      ASSERT_EQ(list.size(), c.parts[k]);
      for (const auto& m : list) EXPECT_EQ(m.find("user")->find("id")->as_uint(), static_cast<std::uint64_t>(expected++));
    }
    // the core itself holds every member it was sent
    EXPECT_EQ(core->lock_session()->server_members.at(id).size(), c.members);
  }
}

// A sign-in's communities arrive as live ones do: the reply lists each with
// its head (its first 100 members, and the true count of a longer list), and
// the rest of the members of all of them follow the reply in parts of 100,
// community by community in the reply's order; the reply and its parts carry
// the sign-in's number (the page holds parts for the reply they belong to);
// one of 100 or fewer is listed whole.
TEST_F(Process, ASignInsCommunitiesArriveAsHeadsThenTheirMembersInParts) {
  auto hook = make_process_hook();
  const std::size_t sizes[] = {250, 100, 1, 101, 5'003};
  wire::server::AuthOk ok;
  ok.me = me.user;
  std::int64_t next_user = 10'000;
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    std::vector<wire::MemberInfo> members;
    for (std::size_t i = 0; i < sizes[k]; ++i) {
      wire::MemberInfo m = member(bob);  // one key for all: checked once
      m.user.id = next_user++;
      m.user.username = "m" + std::to_string(m.user.id);
      members.push_back(std::move(m));
    }
    const auto id = static_cast<std::int64_t>(10 + k);
    ok.servers.push_back(server(id, std::move(members), {id * 100}));
  }
  const auto gen = core->lock_session()->session_generation;
  auto out = hook(*core, std::move(ok), gen);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(test::text_of(*out[0].find("t")), R"("auth_ok")");
  ASSERT_NE(out[0].find("sign_in"), nullptr);
  EXPECT_EQ(out[0].find("sign_in")->as_uint(), gen);
  const auto& heads = out[0].find("servers")->as_array();
  ASSERT_EQ(heads.size(), std::size(sizes));
  // every member the reply lists, then every part's, in order, server by server
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (server, user)
  for (std::size_t k = 0; k < heads.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    const auto& listed = heads[k].find("members")->as_array();
    EXPECT_EQ(listed.size(), std::min<std::size_t>(sizes[k], 100));
    const json::Value* count = heads[k].find("members_count");
    if (sizes[k] <= 100) {
      EXPECT_EQ(count, nullptr);
    } else {
      ASSERT_NE(count, nullptr);
      // (the list's bound is 5,000: the count is true past it)
      EXPECT_EQ(count->as_uint(), sizes[k]);
    }
    for (const auto& m : listed) seen.emplace_back(heads[k].find("id")->as_uint(), m.find("user")->find("id")->as_uint());
  }
  std::size_t parts = 0;
  for (std::size_t i = 1; i < out.size(); ++i, ++parts) {
    const json::Value& part = out[i];
    ASSERT_EQ(test::text_of(*part.find("t")), R"("server_members")");
    ASSERT_NE(part.find("sign_in"), nullptr);
    EXPECT_EQ(part.find("sign_in")->as_uint(), gen);
    const auto& list = part.find("members")->as_array();
    EXPECT_GE(list.size(), 1u);
    EXPECT_LE(list.size(), 100u);
    for (const auto& m : list) seen.emplace_back(part.find("server_id")->as_uint(), m.find("user")->find("id")->as_uint());
  }
  EXPECT_EQ(parts, 2 + 0 + 0 + 1 + 49u);
  // each community's members, head and parts together, once each and in
  // the order the server listed them (up to the list's bound)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  std::uint64_t user = 10'000;
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    for (std::size_t i = 0; i < std::min<std::size_t>(sizes[k], 5'000); ++i) want.emplace_back(10 + k, user + i);
    user += sizes[k];
  }
  std::stable_sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(seen, want);
  // the core itself holds every member it was sent
  EXPECT_EQ(core->lock_session()->server_members.at(14).size(), 5'003u);
}

// The icons of one's own servers are kept as the server last sent them (a
// settings page sends them back); nobody else's are, and an own server's
// icon past the total is known to be there but not kept.
TEST_F(Process, OwnServersIconsAreKeptAsLastSent) {
  const auto owned = [&](std::int64_t id, std::int64_t owner, std::optional<std::string> icon) {
    wire::ServerInfo s = server(id, {member(me)}, {});
    s.owner_id = owner;
    s.icon = std::move(icon);
    return s;
  };
  const auto icon_of = [&](std::int64_t id) -> std::string {
    auto r = conn::server_icon_command(*core, id);
    return r ? test::text_of(*r) : "error: " + r.error();
  };
  const std::string a = "data:image/png;base64,AAAA", b = "data:image/png;base64,BBBB";
  sign_in({owned(10, me.user.id, a), owned(11, bob.user.id, b), owned(12, me.user.id, std::nullopt)});
  (void)run(wire::server::ServerAdded{owned(13, me.user.id, b)});
  (void)run(wire::server::ServerUpdated{12, "n", b, 0, false, false});
  (void)run(wire::server::ServerUpdated{11, "n", a, 0, false, false});
  (void)run(wire::server::ServerUpdated{13, "n", std::nullopt, 0, false, false});
  const std::vector<std::pair<std::int64_t, std::string>> want = {
      {10, '"' + a + '"'}, {11, "error: Unknown server"}, {12, '"' + b + '"'}, {13, "null"}, {99, "error: Unknown server"}};
  for (const auto& [id, text] : want) EXPECT_EQ(icon_of(id), text) << id;
  (void)run(wire::server::ServerRemoved{10});
  EXPECT_EQ(icon_of(10), "error: Unknown server");
  EXPECT_EQ(core->lock_session()->own_server_icons.chars(), b.size());

  // past the total: the icons that fit are kept, the rest known but not kept
  const std::string big = "data:image/png;base64," + std::string(786'400, 'A');
  const std::size_t fit = (conn::OwnServerIcons::kTotalChars - b.size()) / big.size();
  for (std::size_t i = 0; i <= fit; ++i) (void)run(wire::server::ServerAdded{owned(100 + static_cast<std::int64_t>(i), me.user.id, big)});
  EXPECT_EQ(icon_of(100), '"' + big + '"');
  EXPECT_EQ(icon_of(100 + static_cast<std::int64_t>(fit)), "error: Icon not kept");
  EXPECT_LE(core->lock_session()->own_server_icons.chars(), conn::OwnServerIcons::kTotalChars);
  // one that goes makes room for the next that comes
  (void)run(wire::server::ServerRemoved{100});
  (void)run(wire::server::ServerUpdated{100 + static_cast<std::int64_t>(fit), "n", big, 0, false, false});
  EXPECT_EQ(icon_of(100 + static_cast<std::int64_t>(fit)), '"' + big + '"');
  // a new sign-in starts afresh, and as another user owns nothing
  wire::server::AuthOk ok;
  ok.me = bob.user;
  ok.servers = {owned(12, me.user.id, b), owned(11, bob.user.id, a)};
  (void)run(std::move(ok));
  EXPECT_EQ(icon_of(12), "error: Unknown server");
  EXPECT_EQ(icon_of(11), '"' + a + '"');
  EXPECT_EQ(core->lock_session()->own_server_icons.chars(), a.size());
}

// Rosters of `sizes` participants (numbered from `next_user`) in voice
// channels numbered from `first_channel`.
std::vector<wire::VoiceChannelState> rosters(const std::vector<std::size_t>& sizes, std::int64_t first_channel,
                                             std::int64_t& next_user) {
  std::vector<wire::VoiceChannelState> out;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    wire::VoiceChannelState r;
    r.channel_id = first_channel + static_cast<std::int64_t>(k);
    for (std::size_t i = 0; i < sizes[k]; ++i) r.participants.push_back(wire::VoiceParticipant{next_user++});
    out.push_back(std::move(r));
  }
  return out;
}

// (channel, participants) of each roster of a page object's `voice`.
std::vector<std::pair<std::uint64_t, std::size_t>> roster_sizes(const json::Value& voice) {
  std::vector<std::pair<std::uint64_t, std::size_t>> out;
  for (const auto& r : voice.as_array()) out.emplace_back(r.find("channel_id")->as_uint(), r.find("participants")->as_array().size());
  return out;
}

// A community's voice rosters arrive as its members do: the head keeps its
// first rosters while they hold at most 1,000 participants together, the
// rest follow (after the members' parts) in parts of whole rosters, each
// holding at most 1,000 participants together, in order; a roster is never
// split. Live and at sign-in alike, a sign-in's parts carrying its number.
TEST_F(Process, AManyRostersCommunityArrivesAsItsHeadThenItsRostersInParts) {
  auto hook = make_process_hook();
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t head;                             // rosters the head keeps
    std::vector<std::vector<std::size_t>> parts;  // each part's rosters' sizes
  };
  const std::vector<std::size_t> crowd(499, 500);
  std::vector<std::vector<std::size_t>> crowd_parts(248, {500, 500});
  crowd_parts.push_back({500});
  const Case cases[] = {
      {"none", {}, 0, {}},
      {"within the head", {500, 499, 1}, 3, {}},
      {"one past it", {500, 500, 1}, 2, {{1}}},
      {"parts filled to 1,000", {500, 400, 200, 500, 300, 100, 1}, 2, {{200, 500, 300}, {100, 1}}},
      {"499 of 500", crowd, 2, crowd_parts},
  };
  std::int64_t next_server = 40;
  for (const bool at_sign_in : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (at_sign_in ? " at sign-in" : " live"));
      const std::int64_t id = next_server++;
      std::int64_t next_user = 100'000;
      // (with 150 members: a part of members comes first)
      std::vector<wire::MemberInfo> members;
      for (std::int64_t i = 0; i < 150; ++i) {
        wire::MemberInfo m = member(bob);
        m.user.id = 50'000 + i;
        members.push_back(std::move(m));
      }
      wire::ServerInfo info = server(id, std::move(members), {id * 1000});
      info.voice = rosters(c.sizes, id * 1000 + 1, next_user);
      const auto gen = core->lock_session()->session_generation;
      std::vector<json::Value> out;
      const json::Value* head = nullptr;
      if (at_sign_in) {
        wire::server::AuthOk ok;
        ok.me = me.user;
        ok.servers.push_back(std::move(info));
        out = hook(*core, std::move(ok), gen);
        ASSERT_FALSE(out.empty());
        head = &out[0].find("servers")->as_array().at(0);
      } else {
        out = hook(*core, wire::server::ServerAdded{std::move(info)}, gen);
        ASSERT_FALSE(out.empty());
        head = out[0].find("server");
      }
      ASSERT_EQ(out.size(), 2 + c.parts.size()) << "the head, one part of members, the parts of rosters";
      EXPECT_EQ(test::text_of(*out[1].find("t")), R"("server_members")");
      // every roster once, whole and in order: the head's, then each part's
      std::vector<std::pair<std::uint64_t, std::size_t>> seen = roster_sizes(*head->find("voice"));
      EXPECT_EQ(seen.size(), c.head);
      for (std::size_t k = 0; k < c.parts.size(); ++k) {
        const json::Value& part = out[2 + k];
        ASSERT_EQ(test::text_of(*part.find("t")), R"("server_voice")");
        EXPECT_EQ(part.find("server_id")->as_uint(), static_cast<std::uint64_t>(id));
        if (at_sign_in) {
          ASSERT_NE(part.find("sign_in"), nullptr);
          EXPECT_EQ(part.find("sign_in")->as_uint(), gen);
        } else {
          EXPECT_EQ(part.find("sign_in"), nullptr);
        }
        const auto sizes = roster_sizes(*part.find("voice"));
        std::vector<std::size_t> got;
        for (const auto& [channel, n] : sizes) got.push_back(n);
        EXPECT_EQ(got, c.parts[k]) << "part " << k;
        seen.insert(seen.end(), sizes.begin(), sizes.end());
      }
      std::vector<std::pair<std::uint64_t, std::size_t>> want;
      for (std::size_t k = 0; k < c.sizes.size(); ++k) want.emplace_back(static_cast<std::uint64_t>(id * 1000 + 1) + k, c.sizes[k]);
      EXPECT_EQ(seen, want);
    }
  }
}

// The roster of the call the user is in reaches the page whole (up to the
// call's bound of 5,000), so the page can hand its key to each of those in
// it; every other roster keeps its first 500. The call is the one the page
// asked to join, or the server said it joined, until the page leaves it or
// the server says it left.
TEST_F(Process, TheRosterOfTheUsersOwnCallArrivesWholeOthersToTheirBound) {
  auto hook = make_process_hook();
  const auto gen = core->lock_session()->session_generation;
  std::int64_t next_user = 10'000;
  const auto roster_of = [&](std::int64_t channel, std::size_t n) {
    next_user = 10'000;
    auto r = rosters({n}, channel, next_user);
    auto out = hook(*core, wire::server::VoiceState{10, std::move(r[0])}, gen);
    EXPECT_EQ(out.size(), 1u);
    const auto& list = out.at(0).find("state")->find("participants")->as_array();
    // (the first ones, in order)
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].find("user_id")->as_uint(), 10'000u + i);
    return list.size();
  };
  struct Step {
    const char* what;
    std::optional<wire::ServerMsg> msg;  // from the server, else none
    std::size_t call_501, other_501, call_6000;
  };
  const Step steps[] = {
      {"in no call", std::nullopt, 500, 500, 500},
      {"joined channel 77", wire::server::VoiceJoined{77, {}, true, {}}, 501, 500, 5'000},
      {"left another", wire::server::VoiceLeft{78}, 501, 500, 5'000},
      {"left it", wire::server::VoiceLeft{77}, 500, 500, 500},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.msg) (void)hook(*core, wire::ServerMsg(*step.msg), gen);
    EXPECT_EQ(roster_of(77, 501), step.call_501);
    EXPECT_EQ(roster_of(78, 501), step.other_501);
    EXPECT_EQ(roster_of(77, 6'000), step.call_6000);
  }
}

}  // namespace
}  // namespace tolvane::pipeline
