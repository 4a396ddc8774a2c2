// Key validity, trust on first use, alerts, the pins' files and trust_key.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane/conn/pin_files.hpp"
#include "tolvane/pipeline/keys.hpp"
#include "tolvane/pipeline/process.hpp"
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
  EXPECT_EQ(core->lock_pins()->to_map(), (conn::PinMap{{"wss://chat.example|alice", alice.user.sign_pk},
                                                      {"id:wss://chat.example|2", alice.user.sign_pk}}));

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
  EXPECT_EQ(core->lock_pins()->find("wss://chat.example|alice"), alice.user.sign_pk);

  // Yet another key while not trusted: shown again before it can be trusted.
  alerts = check(*core, {alice2.user}, &cache);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].trust, TrustState::changed);
  EXPECT_EQ(alerts[0].username, "ALICE");

  ASSERT_TRUE(trust_peer_key(*core, 2));
  EXPECT_EQ(trust_of(*core, 2), TrustState::trusted);
  EXPECT_EQ(core->lock_pins()->find("wss://chat.example|alice"), alice2.user.sign_pk);
  EXPECT_EQ(core->lock_pins()->find("id:wss://chat.example|2"), alice2.user.sign_pk);
  EXPECT_TRUE(check(*core, {alice2.user}, &cache).empty());
  EXPECT_EQ(trust_of(*core, 2), TrustState::trusted);

  // Back to the first key: changed again, alert again.
  EXPECT_EQ(check(*core, {alice.user}, &cache).size(), 1u);
}

TEST(Trust, PinsArePerServerAddress) {
  Account me(1, "me"), a(2, "bob"), b(2, "bob");
  auto core = test::signed_in(me);
  EXPECT_TRUE(check(*core, {a.user}).empty());
  {
    // (another server is another session, whose directory starts empty)
    auto s = core->lock_session();
    s->server_url = "wss://other.example";
    s->peer_directory = conn::PeerDirectory();
  }
  EXPECT_TRUE(check(*core, {b.user}).empty());
  EXPECT_EQ(core->lock_pins()->size(), 4u) << "a name's pin and an id's on each server";
  EXPECT_EQ(pin_key("wss://x", "ÅSA"), "wss://x|åsa");
}

// A user is their id: what a server says of one id under any name is
// judged against the keys pinned for that id (and for the name), across
// restarts, and against what the session was shown of it. Each case runs
// its steps on one profile; `restart` starts a new client on its pins.
TEST(Trust, AUserIsTheirId) {
  Account me(1, "me"), bob(2, "bob"), server_keys(2, "robert"), other_keys(2, "bob");
  const auto named = [](const Account& keys, std::string name) {
    wire::UserInfo u = keys.user;
    u.username = std::move(name);
    return u;
  };
  struct Step {
    enum { check, restart, trust } what;
    wire::UserInfo user{};
    std::vector<TrustState> alerts{};
    TrustState after = TrustState::trusted;
  };
  const auto chk = [](wire::UserInfo u, std::vector<TrustState> alerts, TrustState after) {
    return Step{Step::check, std::move(u), std::move(alerts), after};
  };
  constexpr auto T = TrustState::trusted;
  constexpr auto C = TrustState::changed;
  struct Case {
    const char* what;
    std::string pins_json;  // the profile's pins before the first start ("" for none)
    std::vector<Step> steps;
  };
  const std::string by_name_only = "{\n  \"wss://chat.example|bob\": \"" + bob.user.sign_pk + "\"\n}";
  const Case cases[] = {
      {"renamed with the server's keys", "",
       {chk(bob.user, {}, T), chk(named(server_keys, "robert"), {C}, C), chk(named(server_keys, "robert"), {}, C)}},
      {"renamed with the server's keys across a restart", "",
       {chk(bob.user, {}, T), Step{Step::restart}, chk(named(server_keys, "robert"), {C}, C)}},
      {"renamed with the server's keys, then a restart", "",
       {chk(bob.user, {}, T), chk(named(server_keys, "robert"), {C}, C), Step{Step::restart},
        chk(named(server_keys, "robert"), {C}, C)}},
      {"renamed alone", "",
       {chk(bob.user, {}, T), chk(named(bob, "robert"), {}, T), Step{Step::restart}, chk(named(bob, "robert"), {}, T),
        chk(named(bob, "bobby"), {}, T), chk(bob.user, {}, T)}},
      {"renamed with the server's keys, then renamed again with others", "",
       {chk(bob.user, {}, T), chk(named(server_keys, "robert"), {C}, C), chk(named(other_keys, "rob"), {C}, C)}},
      {"renamed with the server's keys, then back with the keys pinned", "",
       {chk(bob.user, {}, T), chk(named(server_keys, "robert"), {C}, C), chk(bob.user, {}, T)}},
      {"renamed with the server's keys, verified, then renamed back with the old keys", "",
       {chk(bob.user, {}, T), chk(named(server_keys, "robert"), {C}, C), Step{Step::trust},
        chk(named(server_keys, "robert"), {}, T), Step{Step::restart}, chk(named(server_keys, "robert"), {}, T),
        chk(bob.user, {C}, C)}},
      {"pins written by name only: seen once under that name, then renamed with the server's keys", by_name_only,
       {chk(bob.user, {}, T), chk(named(server_keys, "robert"), {C}, C)}},
      {"pins written by name only: seen once under that name, restart, then renamed with the server's keys",
       by_name_only, {chk(bob.user, {}, T), Step{Step::restart}, chk(named(server_keys, "robert"), {C}, C)}},
      {"pins written by name only: a change under the name, then renamed with yet other keys", by_name_only,
       {chk(named(other_keys, "bob"), {C}, C), chk(named(server_keys, "robert"), {C}, C)}},
      {"pins written by name only: a change under the name, then renamed with the same keys", by_name_only,
       {chk(named(other_keys, "bob"), {C}, C), chk(named(other_keys, "robert"), {}, C)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = test::temp_dir("pins-by-id");
    const auto path = dir / "pins.json";
    if (!c.pins_json.empty()) std::ofstream(path) << c.pins_json;
    auto core = test::signed_in(me, path);
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      if (step.what == Step::restart) {
        core->shutdown();
        core = test::signed_in(me, path);
        continue;
      }
      if (step.what == Step::trust) {
        ASSERT_TRUE(trust_peer_key(*core, 2));
        continue;
      }
      std::vector<TrustState> alerts;
      for (const auto& a : check(*core, {step.user})) {
        EXPECT_EQ(a.user_id, 2);
        EXPECT_EQ(a.username, step.user.username);
        alerts.push_back(a.trust);
      }
      EXPECT_EQ(alerts, step.alerts);
      EXPECT_EQ(trust_of(*core, 2), step.after);
      if (step.after == C && step.user.sign_pk != bob.user.sign_pk) {
        // Keys nobody verified are pinned under no name and no id.
        core->lock_pins()->for_each([&](std::string_view key, std::string_view value) {
          EXPECT_NE(value, step.user.sign_pk) << key;
        });
      }
    }
    core->shutdown();
    std::filesystem::remove_all(dir);
  }
}

// A change told of a user is told once: also when the directory let go of
// the user meanwhile (listed nowhere, past its cache) and a server names it
// again with the same keys. New keys are told again.
TEST(Trust, AChangeToldIsNotToldAgainAfterTheDirectoryLetGo) {
  Account me(1, "me"), bob(2, "bob"), server_keys(2, "robert"), other_keys(2, "rob"), crowd(0, "x");
  auto core = test::signed_in(me);
  EXPECT_TRUE(check(*core, {bob.user}).empty());
  ASSERT_EQ(check(*core, {server_keys.user}).size(), 1u);
  // Others named after bob push bob out of the directory's cache.
  std::vector<wire::UserInfo> others;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(conn::PeerDirectory::kCacheSize); ++i) {
    wire::UserInfo u = crowd.user;
    u.id = 1000 + i;
    u.username = "x" + std::to_string(i);
    others.push_back(u);
  }
  EXPECT_TRUE(check(*core, others).empty());
  ASSERT_FALSE(core->lock_session()->peer_directory.contains(2));
  EXPECT_TRUE(check(*core, {server_keys.user}).empty()) << "the same change, told already";
  EXPECT_EQ(trust_of(*core, 2), TrustState::changed);
  EXPECT_TRUE(check(*core, others).empty());
  ASSERT_FALSE(core->lock_session()->peer_directory.contains(2));
  const auto alerts = check(*core, {other_keys.user});
  ASSERT_EQ(alerts.size(), 1u) << "other keys: a change not told yet";
  EXPECT_EQ(alerts[0].trust, TrustState::changed);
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
  const auto text = [](const conn::PinMap& pins) { return pins_text(conn::PinStore(pins)); };
  EXPECT_EQ(text({}), "{}");
  EXPECT_EQ(text({{"wss://a|bob", "S0="}}), "{\n  \"wss://a|bob\": \"S0=\"\n}");
  EXPECT_EQ(text({{"z", "1"}, {"a\"\\\n\x1f\t", "é"}, {"m", ""}}),
            "{\n  \"a\\\"\\\\\\n\\u001f\\t\": \"é\",\n  \"m\": \"\",\n  \"z\": \"1\"\n}");
}

TEST(PinsFile, JournalledPerMessageFoldedAtShutdownWithPrivateMode) {
  const auto dir = test::temp_dir("pins");
  const auto path = dir / "pins.json";
  const auto journal = dir / "pins.journal";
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
    EXPECT_FALSE(std::filesystem::exists(journal)) << "no write per pin";
    flush_pins(cx);
  }
  core->write_pins();
  // The message's pins are in the journal, pins.json is not rewritten for them.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(conn::read_pin_journal(read_file(journal)).records,
            (std::vector<std::pair<std::string, std::string>>{{"wss://chat.example|bob", b.user.sign_pk},
                                                              {"id:wss://chat.example|2", b.user.sign_pk},
                                                              {"wss://chat.example|carol", c.user.sign_pk},
                                                              {"id:wss://chat.example|3", c.user.sign_pk}}));
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A clean shutdown leaves pins.json whole, in the layout every version reads.
  core->shutdown();
  EXPECT_EQ(read_file(path), "{\n  \"id:wss://chat.example|2\": \"" + b.user.sign_pk +
                                 "\",\n  \"id:wss://chat.example|3\": \"" + c.user.sign_pk +
                                 "\",\n  \"wss://chat.example|bob\": \"" + b.user.sign_pk +
                                 "\",\n  \"wss://chat.example|carol\": \"" + c.user.sign_pk + "\"\n}");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "pins.tmp"));
  EXPECT_FALSE(std::filesystem::exists(journal));

  // A new client reads them back.
  auto again = conn::CoreClient::create(path);
  EXPECT_EQ(again->lock_pins()->size(), 4u);
  std::filesystem::remove_all(dir);
}

// Each join of a new member pins one user. What the pins cost on disk
// follows what changed: however many joins came before, the bytes written
// stay within a small multiple of the pins' own text (rewriting the whole
// file for each join grows with the square of the joins).
TEST(PinsFile, BytesWrittenForSingleJoinsFollowWhatChanged) {
  const auto dir = test::temp_dir("pins-cost");
  const auto path = dir / "pins.json";
  Account me(1, "me"), keys(2, "member");
  auto core = test::signed_in(me, path);
  KeyCheckCache cache;
  ProcessOptions options;
  options.cache = &cache;
  constexpr int kJoins = 30'000;
  constexpr std::uint64_t kRatio = 8;
  const auto bound = [&] {
    return kRatio * pins_text(*core->lock_pins()).size() + 2 * conn::kPinsJournalFoldFloor;
  };
  int checkpoint = 250;
  for (int i = 1; i <= kJoins; ++i) {
    wire::server::MemberJoined joined;
    joined.server_id = 7;
    joined.member.user = keys.user;
    joined.member.user.id = 100 + i;
    joined.member.user.username = "member" + std::to_string(i);
    auto events = process_server_msg(*core, wire::ServerMsg(std::move(joined)), options);
    ASSERT_EQ(events.size(), 1u) << "a new member is trusted without an alert";
    if (i == checkpoint) {
      core->write_pins();  // what the pool has not written yet
      ASSERT_LE(core->pin_bytes_written(), bound()) << "after " << i << " joins";
      checkpoint *= 2;
    }
  }
  core->shutdown();
  const std::uint64_t written = core->pin_bytes_written();
  EXPECT_LE(written, bound());
  EXPECT_GE(written, pins_text(*core->lock_pins()).size()) << "every pin reached the disk";
  EXPECT_EQ(read_file(path), pins_text(*core->lock_pins()));
  auto again = conn::CoreClient::create(path);
  EXPECT_EQ(again->lock_pins()->size(), 2u * kJoins) << "each member's name and id";
  std::filesystem::remove_all(dir);
}

// A crash can leave the journal's last record cut anywhere, or its bytes
// garbled: every whole record is read back, nothing is made up, and pins
// set afterwards land after the whole records (also when pins.json cannot
// be written at start and the journal stays, torn bytes and all: nothing
// is cut back, as the bytes there could be another writer's; the append
// starts on a line of its own).
TEST(PinsFile, TornJournalKeepsEveryWholeRecordAndStaysAppendable) {
  using Records = std::vector<std::pair<std::string, std::string>>;
  const conn::PinMap base{{"wss://a|bob", "B0="}, {"wss://a|old", "O0="}};
  const Records records{{"wss://a|carol", "C1="}, {"wss://a|\u00e5sa \"\\\n", "\u00e9"}, {"wss://a|bob", "B1="}};
  const Records last{{"wss://a|bob", "B2="}};  // changes a pin: torn, the earlier one stays
  std::string whole;
  for (const auto& [k, v] : records) whole += conn::pin_journal_record(k, v);
  const std::string last_record = conn::pin_journal_record(last[0].first, last[0].second);

  struct Tail {
    std::string what;
    std::string bytes;
    bool read;  // the last record counts
  };
  std::vector<Tail> tails;
  for (std::size_t cut = 0; cut <= last_record.size(); ++cut)
    tails.push_back({"cut at " + std::to_string(cut), last_record.substr(0, cut), cut == last_record.size()});
  std::string flipped = last_record;
  flipped[flipped.size() - 4] = '3';  // "B3=" with the sum of "B2="
  tails.push_back({"a byte changed", flipped, false});
  tails.push_back({"zeros in its place", std::string(last_record.size(), '\0'), false});

  const auto dir = test::temp_dir("pins-torn");
  const auto path = dir / "pins.json";
  const auto journal = dir / "pins.journal";
  // A rename that fails makes writing pins.json fail.
  conn::PinFiles::SystemCalls blocked;
  blocked.rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  for (const bool with_pins_file : {true, false}) {
    for (const bool fold_blocked : {false, true}) {
      for (const auto& tail : tails) {
        SCOPED_TRACE(tail.what + (with_pins_file ? ", over pins.json" : ", journal alone") +
                     (fold_blocked ? ", pins.json not writable" : ""));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (with_pins_file) std::ofstream(path, std::ios::binary) << pins_text(conn::PinStore(base));
        std::ofstream(journal, std::ios::binary) << whole << tail.bytes;

        conn::PinMap expected = with_pins_file ? base : conn::PinMap{};
        for (const auto& [k, v] : records) expected[k] = v;
        if (tail.read) expected[last[0].first] = last[0].second;
        const std::string before = with_pins_file ? read_file(path) : std::string();
        {
          conn::PinFiles files(path);
          if (fold_blocked) files.set_system_calls(blocked);
          EXPECT_EQ(files.load().to_map(), expected);
          if (fold_blocked) {
            EXPECT_EQ(read_file(journal), whole + tail.bytes) << "the journal stays as it was";
            EXPECT_EQ(with_pins_file ? read_file(path) : "", before);
          } else {
            EXPECT_EQ(read_file(path), pins_text(conn::PinStore(expected)));
            EXPECT_FALSE(std::filesystem::exists(journal));
          }
          (void)files.append(conn::pin_journal_record("wss://a|new", "N1="));
          Records want = fold_blocked ? records : Records{};
          if (fold_blocked && tail.read) want.push_back(last[0]);
          want.emplace_back("wss://a|new", "N1=");
          EXPECT_EQ(conn::read_pin_journal(read_file(journal)).records, want);
        }
        // nothing but the two files: no temporary file stays behind
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        std::vector<std::string> left{"pins.journal"};
        if (with_pins_file || !fold_blocked) left.push_back("pins.json");
        EXPECT_EQ(names, left);
        expected["wss://a|new"] = "N1=";
        auto reopened = conn::CoreClient::create(path);
        EXPECT_EQ(reopened->lock_pins()->to_map(), expected);
        if (::testing::Test::HasFailure()) break;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// A write that stops part-way (a full disk) leaves a torn record at the
// journal's end while the program runs on. Nothing is cut back (the bytes
// after it could be another writer's); the next append starts on a line of
// its own, and the records the failed append could not write go with it,
// so a load finds every pin. Another writer's append after the torn record
// starts on a line of its own as well.
TEST(PinsFile, AppendAfterWriteFailedPartWayStartsOnALineOfItsOwn) {
  const std::pair<std::string, std::string> ann{"wss://a|ann", "A1="}, bob{"wss://a|bob", "B1="},
      cat{"wss://a|cat", "C1="}, dan{"wss://a|dan", "D1="}, eve{"wss://a|eve", "E1="};
  const auto record = [](const auto& pin) { return conn::pin_journal_record(pin.first, pin.second); };
  const std::string failed = record(bob) + record(cat);  // torn in the first record or the second

  const auto dir = test::temp_dir("pins-part-way");
  const auto path = dir / "pins.json";
  const auto journal = dir / "pins.journal";
  for (const bool other_writer : {false, true}) {
    for (std::size_t written = 0; written < failed.size(); ++written) {
      SCOPED_TRACE(std::to_string(written) + " bytes written" + (other_writer ? ", then another writer's append" : ""));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      conn::PinMap expected{ann, bob, cat, dan};
      {
        conn::PinFiles files(path);
        EXPECT_TRUE(files.load().empty());
        EXPECT_FALSE(files.append(record(ann)));

        std::size_t room = written;
        conn::PinFiles::SystemCalls calls;
        calls.write = [&room](int fd, const char* data, std::size_t size) -> ssize_t {
          if (room == 0) {
            errno = ENOSPC;
            return -1;
          }
          const ssize_t n = ::write(fd, data, std::min(size, room));
          if (n > 0) room -= static_cast<std::size_t>(n);
          return n;
        };
        files.set_system_calls(calls);
        EXPECT_FALSE(files.append(failed));
        ASSERT_EQ(room, 0u) << "the write was stopped where the case says";
        const std::string torn = failed.substr(0, written);
        EXPECT_EQ(read_file(journal), record(ann) + torn) << "nothing of the journal is cut back";
        // (a torn record that ends in the middle of a line)
        const std::string line_break = !torn.empty() && torn.back() != '\n' ? " \n" : "";
        std::string after = record(ann) + torn;
        if (other_writer) {
          conn::PinFiles other(path);
          (void)other.append(record(eve));
          after += line_break + record(eve);
          expected.insert(eve);
          EXPECT_EQ(read_file(journal), after);
        }

        files.set_system_calls({});  // the disk has room again
        (void)files.append(record(dan));
        // (after the other writer's whole record, no line break is needed)
        after += (other_writer ? "" : line_break) + failed + record(dan);
        EXPECT_EQ(read_file(journal), after);
      }
      // The file as a crash would leave it: the last append ends on a boundary.
      const std::string text = read_file(journal);
      const conn::PinJournalRead read = conn::read_pin_journal(text);
      EXPECT_EQ(read.whole_length, text.size());
      ASSERT_FALSE(read.records.empty());
      EXPECT_EQ(read.records.back(), dan);
      conn::PinFiles reopened(path);
      EXPECT_EQ(reopened.load().to_map(), expected);
      if (::testing::Test::HasFailure()) break;
    }
  }
  std::filesystem::remove_all(dir);
}

// Pins set by first use and by trust_key, then a clean shutdown or a crash
// right after they were written: a new client finds every one, and the
// changed-key check runs against them as before.
TEST(PinsFile, PinsSurviveShutdownAndCrash) {
  const auto dir = test::temp_dir("pins-reopen");
  Account me(1, "me"), alice(2, "Alice"), alice_new(2, "alice"), bob(3, "bob"), carol(4, "carol");
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean shutdown" : "crash after the write");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "live");
    std::filesystem::create_directories(dir / "after");
    auto core = test::signed_in(me, dir / "live" / "pins.json");
    EXPECT_TRUE(check(*core, {alice.user, bob.user}).empty());
    EXPECT_TRUE(check(*core, {carol.user}).empty());
    ASSERT_EQ(check(*core, {alice_new.user}).size(), 1u);
    ASSERT_TRUE(trust_peer_key(*core, 2));
    const conn::PinMap expected{{"wss://chat.example|alice", alice_new.user.sign_pk},
                                {"wss://chat.example|bob", bob.user.sign_pk},
                                {"wss://chat.example|carol", carol.user.sign_pk},
                                {"id:wss://chat.example|2", alice_new.user.sign_pk},
                                {"id:wss://chat.example|3", bob.user.sign_pk},
                                {"id:wss://chat.example|4", carol.user.sign_pk}};
    EXPECT_EQ(core->lock_pins()->to_map(), expected);
    if (clean) {
      core->shutdown();
      EXPECT_FALSE(std::filesystem::exists(dir / "live" / "pins.journal"));
      // What an older version reads: pins.json alone.
      EXPECT_EQ(conn::PinStore::parse(read_file(dir / "live" / "pins.json"))->to_map(), expected);
    } else {
      core->write_pins();
    }
    // The files as they are now, before anything else could write them.
    for (const char* name : {"pins.json", "pins.journal"})
      if (std::filesystem::exists(dir / "live" / name)) std::filesystem::copy_file(dir / "live" / name, dir / "after" / name);
    core.reset();

    auto again = test::signed_in(me, dir / "after" / "pins.json");
    EXPECT_EQ(again->lock_pins()->to_map(), expected);
    auto alerts = check(*again, {alice.user, bob.user, carol.user});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].trust, TrustState::changed);
    EXPECT_EQ(alerts[0].user_id, 2);
  }
  std::filesystem::remove_all(dir);
}

// The directory holds who is listed now, not every user a server named: a
// community of thousands goes, and its members with it (but for the
// cache's most recently seen), while those listed otherwise stay. The pins
// keep them all, so one let go of whose key then changes is told of the
// change when named again, in this run and in the next.
TEST(Trust, UsersLetGoOfWithTheirCommunityStillHaveTheirKeyChangesTold) {
  const auto dir = test::temp_dir("pins-let-go");
  const auto path = dir / "pins.json";
  Account me(1, "me"), friend_(2, "friend"), mate(3, "mate"), crowd(0, "crowd"), other_keys(0, "crowd");
  constexpr std::int64_t kCrowd = 6000;
  const auto crowd_member = [&](std::int64_t n, const Account& keys) {
    wire::MemberInfo m{keys.user, wire::PresenceStatus::online};
    m.user.id = 1000 + n;
    m.user.username = "member" + std::to_string(n);
    return m;
  };
  KeyCheckCache cache;
  ProcessOptions options;
  options.cache = &cache;
  const auto run = [&](conn::CoreClient& core, wire::ServerMsg msg) {
    std::vector<std::string> alerts;
    for (auto& e : process_server_msg(core, std::move(msg), options))
      if (auto* a = std::get_if<event::SecurityAlert>(&e)) alerts.push_back(a->username + ":" + std::string(trust_text(a->trust)));
    return alerts;
  };
  const auto sign_in = [&](conn::CoreClient& core) {
    wire::server::AuthOk ok;
    ok.me = me.user;
    wire::ServerInfo small;
    small.id = 10;
    small.members = {wire::MemberInfo{me.user, {}}, wire::MemberInfo{mate.user, {}}};
    small.channels = {wire::ChannelInfo{100, 10, "c", wire::ChannelKind::text, 0}};
    ok.servers = {small};
    ok.relationships = {wire::Relationship{friend_.user, wire::RelationshipKind::friend_, {}}};
    return run(core, std::move(ok));
  };
  std::vector<std::int64_t> let_go;
  {
    auto core = test::signed_in(me, path);
    EXPECT_TRUE(sign_in(*core).empty());
    wire::ServerInfo big;
    big.id = 20;
    big.members = {wire::MemberInfo{me.user, {}}, wire::MemberInfo{mate.user, {}}, wire::MemberInfo{friend_.user, {}}};
    for (std::int64_t n = 0; n < kCrowd; ++n) big.members.push_back(crowd_member(n, crowd));
    big.channels = {wire::ChannelInfo{200, 20, "c", wire::ChannelKind::text, 0}};
    EXPECT_TRUE(run(*core, wire::server::ServerAdded{big}).empty());
    EXPECT_EQ(core->lock_session()->peer_directory.size(), kCrowd + 3u);
    const std::size_t full = core->lock_session()->peer_directory.table_bytes();

    EXPECT_TRUE(run(*core, wire::server::ServerRemoved{20}).empty());
    {
      auto s = core->lock_session();
      EXPECT_EQ(s->peer_directory.size(), 3u + conn::PeerDirectory::kCacheSize);
      EXPECT_LE(s->peer_directory.table_bytes() * 2, full) << "its tables shrink with it";
      for (std::int64_t id : {1, 2, 3}) EXPECT_EQ(s->peer_directory.at(id).trust, TrustState::trusted) << id;
      for (std::int64_t n = 0; n < kCrowd; ++n)
        if (!s->peer_directory.contains(1000 + n)) let_go.push_back(n);
    }
    ASSERT_EQ(let_go.size(), kCrowd - conn::PeerDirectory::kCacheSize);
    EXPECT_EQ(core->lock_pins()->size(), 2 * (kCrowd + 2u)) << "every user's pins stay";

    // Named again, one with the keys it had and one with others.
    EXPECT_TRUE(run(*core, wire::server::MemberJoined{10, crowd_member(let_go[0], crowd)}).empty());
    EXPECT_EQ(run(*core, wire::server::MemberJoined{10, crowd_member(let_go[1], other_keys)}),
              (std::vector<std::string>{"member" + std::to_string(let_go[1]) + ":changed"}));
    core->shutdown();
  }
  // The next run reads the pins whole: a change of any of them is told.
  auto again = test::signed_in(me, path);
  EXPECT_TRUE(sign_in(*again).empty());
  EXPECT_EQ(again->lock_pins()->size(), 2 * (kCrowd + 2u));
  EXPECT_EQ(run(*again, wire::server::MemberJoined{10, crowd_member(let_go.back(), other_keys)}),
            (std::vector<std::string>{"member" + std::to_string(let_go.back()) + ":changed"}));
  EXPECT_TRUE(run(*again, wire::server::MemberJoined{10, crowd_member(let_go[2], crowd)}).empty());
  std::filesystem::remove_all(dir);
}

TEST(PinsFile, NoPathOrUnwritableFolderKeepsPinsInMemory) {
  Account me(1, "me"), b(2, "bob");
  auto core = test::signed_in(me);
  EXPECT_TRUE(check(*core, {b.user}).empty());
  EXPECT_EQ(core->lock_pins()->size(), 2u);

  const auto dir = test::temp_dir("pins-missing");
  auto gone = test::signed_in(me, dir / "no-such-folder" / "pins.json");
  EXPECT_TRUE(check(*gone, {b.user}).empty());
  EXPECT_EQ(gone->lock_pins()->size(), 2u);
  EXPECT_EQ(trust_of(*gone, 2), TrustState::trusted);
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::pipeline
