// Integration tests against the loopback protocol server.
#include "tolvane/conn/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <optional>

#include "tolvane/conn/address.hpp"
#include "tolvane/conn/commands.hpp"
#include "tolvane/conn/profile_files.hpp"
#include "tolvane/conn/sealing.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/envelope.hpp"
#include "tolvane/crypto/signatures.hpp"
#include "tolvane/testing/loopback_server.hpp"

namespace tolvane::conn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::testing::EventLog;
using tolvane::testing::LoopbackServer;
using tolvane::testing::network_buffer_bytes;

// It has 21 characters, above the minimum of 8, and both Profile::signup and Profile::login use
// it, so an account made through one Profile can be signed in to from another.
constexpr std::string_view kPassword = "correct horse battery";

// A quick keepalive, and the program's own connect and reply limits: on a
// loaded machine a short limit would fail exchanges that are merely slow.
Timings fast_timings() {
  Timings t;
  // PingsCloseFrameCutAndSilence reads this value back through fast_timings() to work out how many
  // pings the elapsed time allows, so the two stay in step if it changes.
  t.ping_period = 150ms;
  return t;
}

// Short limits, for the cases that are meant to run into them.
Timings short_limits() {
  Timings t = fast_timings();
  // The two limits differ, and so do the errors they produce: a hung upgrade ends as "Couldn't
  // reach the server (timed out)", while a server that upgrades and then stays silent ends as
  // "Server did not respond".
  t.connect_limit = 1500ms;
  t.reply_limit = 800ms;
  return t;
}

// One profile: its folder, its core and the events it emitted.
struct Profile {
  explicit Profile(Timings timings = fast_timings()) {
    // mkdtemp writes the chosen suffix over the six X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/tolvane-session-XXXXXX";
    folder = mkdtemp(pattern);
    CoreOptions options;
    options.timings = timings;
    core = CoreClient::create(folder / "pins.json", options);
  }
  // The shutdown has to come first. Members are destroyed in reverse order of declaration, so
  // events goes before core, while the hook handed out by env() still points at it; the folder is
  // also removed only after the core has been told to stop.
  ~Profile() {
    core->shutdown();
    fs::remove_all(folder);
  }
  // Each call builds a fresh AccountEnv over the same core and folder. The emit hook captures
  // this, so a Profile must stay at one address and outlive the commands and sessions started
  // through it. The second hook is left empty.
  AccountEnv env() {
    return AccountEnv{core, folder, SessionHooks{[this](std::string n, std::string p) { events.add(n, p); }, {}}};
  }
  Result<json::Value> signup(const std::string& url, const std::string& name) {
    SignupArgs args;
    args.url = url;
    args.username = name;
    // The added spaces make each sign-up through this helper send an untrimmed display name;
    // SignupThenLoginFromAFreshProfileGetsTheSameKeys checks that the register frame carries it
    // trimmed.
    args.display_name = " " + name + " ";
    args.password = std::string(kPassword);
    return signup_command(env(), args);
  }
  Result<json::Value> login(const std::string& url, const std::string& name) {
    return login_command(env(), url, name, std::string(kPassword));
  }
  // The temporary from lock_session() lives until the end of the full expression, so the number is
  // copied out before the lock is given up.
  std::uint64_t generation() { return core->lock_session()->session_generation; }
  fs::path folder;
  std::shared_ptr<CoreClient> core;
  // Filled by the hook from env(). Entries pile up over the Profile's whole life, so a later
  // wait_for has to count the earlier matches too, for instance 2 for a second "disconnected".
  EventLog events;
};

// One loopback server serves the whole suite, which saves starting one per test. SetUp puts its
// settings back before each test, and unique_name keeps the accounts of different tests apart.
class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LoopbackServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->control("reset");
    // With no site key and no email step, Profile::signup can register straight away without a
    // token or a code. A test that wants those steps sends its own "signup" control afterwards.
    server_->control("signup", R"({"turnstile_site_key":null,"email":false,"turnstile_token":null})");
  }
  // fetch_add returns the value before the increment, so the first call with "Ann" gives "Ann0"
  // and the next call, whatever its base, ends in 1. The counter is shared by all bases and lasts
  // for the process.
  static std::string unique_name(std::string_view base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(n.fetch_add(1));
  }
  // Comparing the serialized text checks the whole value at once: an extra member, a missing one
  // or a different order fails the comparison.
  static std::string str(const json::Value& v) { return json::to_text(v); }
  static LoopbackServer& server() { return *server_; }
  static inline LoopbackServer* server_ = nullptr;
};

// Each row makes the server misbehave at one stage of the opening exchange, from the HTTP upgrade
// through the first frame to the protocol number, and signup_info_command must turn that into the
// given message.
TEST_F(Session, ConnectFailuresTable) {
  struct Case {
    std::string knobs;
    std::string expected;
    // Picks the Profile with short limits for rows that end in a timeout. The other rows keep the
    // longer limits, so a slow machine cannot turn their specific error into a timeout.
    bool times_out = false;
  };
  const Case cases[] = {
      {R"({"upgradeStatus":404})", "Couldn't reach the server: HTTP error: 404 Not Found"},
      {R"({"hangUpgrade":true})", "Couldn't reach the server (timed out)", true},
      {R"({"silent":true})", "Server did not respond", true},
      {R"({"firstFrame":{"t":"error","message":"go away","code":1}})", "Unexpected handshake from server"},
      {R"({"protocol":2})", "Server speaks protocol v2, this client needs v3. Update Calvaren."},
      {R"({"protocol":4})", "Server speaks protocol v4, this client needs v3. Update Calvaren."},
      {R"({"firstFrame":"{not json"})", "Bad server message: "},
  };
  Profile p;
  Profile hasty(short_limits());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    // Resetting before each row keeps one row's knobs from leaking into the next.
    server().control("reset");
    server().control("knobs", c.knobs);
    auto info = signup_info_command((c.times_out ? hasty : p).core, server().url());
    ASSERT_FALSE(info);
    // Only the expected length is compared, because some errors end in text from the parser. For
    // "Bad server message: " the first 20 characters count. substr stops at the end of a shorter
    // error, which then simply compares unequal.
    EXPECT_EQ(info.error().substr(0, c.expected.size()), c.expected);
  }
  // Clears the malformed first frame left by the last row. The address below is two spaces, so
  // this also shows that a blank address counts as empty.
  server().control("reset");
  auto empty = signup_info_command(p.core, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Enter a server address");
  // A refused connection: a port nothing listens on.
  auto refused = signup_info_command(p.core, "ws://127.0.0.1:1/ws");
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is the system's own wording and is left open.
  EXPECT_EQ(refused.error().rfind("Couldn't reach the server: IO error: ", 0), 0u) << refused.error();
}

// The two pings arrive where the client expects the challenge, so it has to pass over them and
// keep waiting and not treat the first frame as the handshake.
TEST_F(Session, ChallengeAfterPingsAndTheUpgradeHeaders) {
  server().control("knobs", R"({"pingsBeforeChallenge":2})");
  Profile p;
  auto info = signup_info_command(p.core, server().url());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(str(*info), R"({"email":false,"turnstile_site_key":null})");
  auto upgrades = server().control("upgrades");
  ASSERT_TRUE(upgrades.is_array());
  // The server's list holds upgrades from earlier connections as well, so the latest is at the
  // back. The reference points into upgrades, which has to stay alive while it is used.
  const json::Value& last = upgrades.as_array().back();
  const auto& raw = last.find("rawHeaders")->as_array();
  std::vector<std::string> names;
  // rawHeaders is one flat list of name, value, name, value, so stepping by two from index 0
  // collects the names.
  for (std::size_t i = 0; i < raw.size(); i += 2) names.push_back(raw[i].as_string());
  // Names, spelling and order are all compared, so an additional header such as User-Agent or
  // Origin would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key"}));
}

// The second Profile starts with an empty folder, so what it ends up with can come only from the
// password and the server's answers, not from files of the first.
TEST_F(Session, SignupThenLoginFromAFreshProfileGetsTheSameKeys) {
  const std::string name = unique_name("Ann");
  Profile first;
  // The helper adds a space on each side, so the display name starts with three spaces and ends in
  // a no-break space and a space. The checks below expect the bare name, so trimming must cover
  // U+00A0 as well as ASCII blanks.
  auto signed_up = first.signup(server().url(), "  " + name + "\u00a0");
  ASSERT_TRUE(signed_up) << signed_up.error();
  EXPECT_EQ(signed_up->find("t")->as_string(), "auth_ok");
  const std::string lower = canonical_username(name);
  EXPECT_EQ(signed_up->find("me")->find("username")->as_string(), lower);

  auto reg = server().control("frames", R"({"t":"register"})");
  const json::Value& msg = *reg.as_array().back().find("json");
  EXPECT_EQ(str(*msg.find("kdf")), R"({"m_cost":65536,"t_cost":3,"p_cost":1})");
  // Padded base64 of 16 bytes is 24 characters long: five full groups of three bytes give 20, and
  // the last byte gives a padded group of 4.
  EXPECT_EQ(msg.find("salt")->as_string().size(), 24u);
  EXPECT_EQ(msg.find("username")->as_string(), lower);
  // The display name keeps its capital while the username is sent in canonical form, for example
  // "Ann0" beside "ann0".
  EXPECT_EQ(msg.find("display_name")->as_string(), name);
  EXPECT_EQ(msg.find("email")->as_string(), "");
  EXPECT_EQ(msg.find("turnstile")->as_string(), "");

  auto saved = load_saved_session(first.folder);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->url, server().url());
  EXPECT_EQ(saved->username, lower);
  auto id1 = first.core->current_identity();
  ASSERT_TRUE(id1);

  Profile second;
  auto logged_in = second.login(server().url(), name);
  ASSERT_TRUE(logged_in) << logged_in.error();
  auto id2 = second.core->current_identity();
  ASSERT_TRUE(id2);
  // Equal public keys show that the login recovered the account's existing identity; a newly
  // generated one would differ in both the signing and the key-agreement key.
  EXPECT_EQ((*id2)->sign_pk(), (*id1)->sign_pk());
  EXPECT_EQ((*id2)->dh_pk(), (*id1)->dh_pk());
  EXPECT_TRUE(fs::exists(second.folder / "identity.json"));
  EXPECT_FALSE(second.core->lock_session()->http_token.empty());

  Profile third;
  // A refused password must leave the folder without identity.json, so a failed sign-in on a new
  // device leaves no identity behind.
  auto wrong = login_command(third.env(), server().url(), name, "wrong password!");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Invalid username or password");
  EXPECT_FALSE(fs::exists(third.folder / "identity.json"));
}

TEST_F(Session, SignupWithTheEmailCodeAndPasswordRule) {
  server().control("signup", R"({"turnstile_site_key":"site","email":true})");
  const std::string name = unique_name("mia");
  Profile p;
  auto info = signup_info_command(p.core, server().url());
  ASSERT_TRUE(info);
  EXPECT_EQ(str(*info), R"({"email":true,"turnstile_site_key":"site"})");
  auto started = signup_start_command(p.core, server().url(), name, "  Mia@Example.org ", "tok");
  ASSERT_TRUE(started) << started.error();
  // signup_start returns the address trimmed and in lower case, and the code is looked up under
  // that form. The register frame further down is different: it is trimmed but keeps the capitals.
  EXPECT_EQ(started->as_string(), "mia@example.org");
  auto code = server().control("email-code", R"({"email":"mia@example.org"})");
  ASSERT_TRUE(code.is_string());

  // Seven two-byte letters make 14 bytes, so a rule that counted bytes would accept this password.
  // The refusal here and the success with eight letters below show that the minimum counts
  // characters.
  SignupArgs short_pw{server().url(), name, name, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", {}, {}, {}};
  auto refused = signup_command(p.env(), short_pw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Password must be at least 8 characters");

  // The email and the code carry stray blanks that must be gone from the register frame, while the
  // token " tok " must arrive with its blanks intact. The fields are filled by position, so their
  // order matters.
  SignupArgs args{server().url(), name, name, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4",
                  std::string("Mia@Example.org "), " " + code.as_string() + " ", std::string(" tok ")};
  auto ok = signup_command(p.env(), args);
  ASSERT_TRUE(ok) << ok.error();
  auto reg = server().control("frames", R"({"t":"register"})");
  const json::Value& msg = *reg.as_array().back().find("json");
  EXPECT_EQ(msg.find("email")->as_string(), "Mia@Example.org");
  EXPECT_EQ(msg.find("email_code")->as_string(), code.as_string());
  EXPECT_EQ(msg.find("turnstile")->as_string(), " tok ");
}

// Follows one sign-in through its states: nothing saved, saved but not loaded into the core,
// resumed, refused with a similar error, and at last expired, checking at each stage which files
// survive.
TEST_F(Session, ResumeAndExpiredSession) {
  const std::string name = unique_name("rex");
  Profile p;
  // Nothing saved: AUTH and nothing deleted.
  auto none = resume_command(p.env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "AUTH:No saved session");
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  // The lambda is called on the spot, so the text is read right after the sign-up and the stream
  // is closed again. It is compared later to show that a resume leaves identity.json unchanged
  // byte for byte.
  const auto identity_text = [&] {
    std::ifstream in(p.folder / "identity.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // A restart: a new core over the same folder.
  Profile restarted;
  fs::copy(p.folder, restarted.folder, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  // session.json has been copied, but the new core has no identity in memory yet. That is reported
  // under the AUTH: prefix too, yet it must not delete the saved session.
  auto no_identity = resume_command(restarted.env());
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error(), "AUTH:Not logged in");
  EXPECT_TRUE(fs::exists(restarted.folder / "session.json"));
  // Brings the identity from the folder into the core; resume_command does not do this itself, as
  // the refusal just above shows.
  restore_identity(restarted.folder, *restarted.core);
  auto resumed = resume_command(restarted.env());
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->find("me")->find("username")->as_string(), name);
  std::ifstream in(restarted.folder / "identity.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), identity_text);

  // An error that only mentions the words is passed on and deletes nothing.
  server().control("expire-session", R"({"username":")" + name + R"(","cut":false,"text":"session expired"})");
  auto lower = resume_command(restarted.env());
  ASSERT_FALSE(lower);
  // The text comes through without the AUTH: prefix, so recognising an expiry depends on more than
  // finding these words in lower case.
  EXPECT_EQ(lower.error(), "session expired");
  EXPECT_TRUE(fs::exists(restarted.folder / "identity.json"));

  server().control("expire-session", R"({"username":")" + name + R"("})");
  auto expired = resume_command(restarted.env());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "AUTH:Session expired, please sign in again");
  EXPECT_FALSE(fs::exists(restarted.folder / "identity.json"));
  EXPECT_FALSE(fs::exists(restarted.folder / "session.json"));
  // Expiry removes the two files that make up the sign-in and clears the identity in memory, but
  // the settings in the same folder stay.
  EXPECT_TRUE(fs::exists(restarted.folder / "settings.json"));
  EXPECT_FALSE(restarted.core->has_identity());
}

// Covers two ways a waiting resume can be overtaken: by a command that fails before signing in,
// and by a login that succeeds. The same expiry message has to forget the sign-in in the first
// case and leave it alone in the second.
TEST_F(Session, AnExpiredResumeOvertakenWithoutASignInStillAsksForOne) {
  const std::string name = unique_name("rov");
  Profile p;  // the program's reply limit: the test answers the held "auth" itself
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  // The target is a connection that has not signed in. The resume qualifies, because its "auth" is
  // still unanswered, while the session of a completed login does not.
  const std::string expired = R"({"target":"anonymous","frame":{"t":"error","message":"Session expired, please sign in again","code":0}})";
  // Starts a resume whose "auth" the server holds, and waits until it is held.
  auto held_resume = [&] {
    // The server swallows the "auth" request and returns the rule's id, which is then used to ask
    // how often the rule has been hit.
    const auto rule = server().control("fault-request", R"({"kind":"auth","action":{"drop":true}})");
    const std::string rule_id = R"({"id":)" + std::to_string(rule.find("id")->as_uint()) + "}";
    // resume_command blocks until it has an answer, so it runs on its own thread while the test
    // goes on to overtake it. The captured Profile has to outlive the returned future.
    auto pending = std::async(std::launch::async, [&] { return resume_command(p.env()); });
    // A hit count above zero proves that the request has reached the server, so the overtaking
    // command really comes second. The loop allows 2000 waits of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && server().control("rule", rule_id).find("hits")->as_uint() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    return pending;
  };

  // A later command that installs nothing (a login that fails at once):
  // the expiry still wins, the sign-in is forgotten.
  auto first = held_resume();
  // The blank address makes this login fail at once with no network exchange, so nothing replaces
  // the saved sign-in.
  ASSERT_FALSE(login_command(p.env(), " ", name, std::string(kPassword)));
  server().control("inject", expired);
  auto outcome = first.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "AUTH:Session expired, please sign in again");
  EXPECT_FALSE(fs::exists(p.folder / "identity.json"));
  EXPECT_FALSE(fs::exists(p.folder / "session.json"));
  EXPECT_FALSE(p.core->has_identity());

  // A later sign-in that commits: the resume was superseded and deletes
  // nothing of the new sign-in.
  { auto in = p.login(server().url(), name); ASSERT_TRUE(in) << in.error(); }
  auto second = held_resume();
  { auto in = p.login(server().url(), name); ASSERT_TRUE(in) << in.error(); }
  server().control("inject", expired);
  outcome = second.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Sign-in was superseded");
  EXPECT_TRUE(fs::exists(p.folder / "identity.json"));
  EXPECT_TRUE(fs::exists(p.folder / "session.json"));
  EXPECT_TRUE(p.core->has_identity());
  // The new session must also still be usable, not just have its files in place: a queued ping is
  // accepted only while connected.
  EXPECT_TRUE(queue_client_msg(*p.core, wire::client::Ping{}));
}

// A suspension has to reach the page as structured data, the same through login and resume, and
// the token it carries has to work for an appeal without a sign-in.
TEST_F(Session, SuspendedTextsAndAnAppeal) {
  const std::string name = unique_name("sam");
  Profile p;
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  server().control("suspend", R"({"username":")" + name +
                                  R"(","until":"-5","reason":"spam \"links\"","appeal":"tok1","appeal_status":""})");
  // The error is the SUSPENDED: prefix followed by JSON text. The control above passes until as
  // the string "-5", but it has to come out as the number -5, and the missing appeal_response
  // comes out as an empty string.
  const std::string expected =
      R"(SUSPENDED:{"appeal":"tok1","appeal_response":"","appeal_status":"","reason":"spam \"links\"","until":-5})";
  auto login = p.login(server().url(), name);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), expected);
  auto resume = resume_command(p.env());
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error(), expected);
  // Unlike an expired session, a suspension keeps the saved identity.
  EXPECT_TRUE(fs::exists(p.folder / "identity.json"));

  auto appealed = appeal_command(p.core, server().url(), "tok1", "  I was not spamming \n");
  ASSERT_TRUE(appealed) << appealed.error();
  EXPECT_TRUE(appealed->is_null());
  auto appeals = server().control("appeals");
  // The appeal body is passed on exactly as typed, with leading spaces and the newline, unlike the
  // names and the email at sign-up.
  EXPECT_EQ(appeals.as_array().back().find("body")->as_string(), "  I was not spamming \n");
  auto again = appeal_command(p.core, server().url(), "tok1", "again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "An appeal is already under review");
  // A "suspended" frame is well formed and known to the client, but it does not answer an appeal,
  // so it must not be turned into a SUSPENDED: text here.
  server().control("fault-request", R"({"kind":"appeal","action":{"reply":{"t":"suspended","until":1,"reason":"","appeal":"","appeal_status":"","appeal_response":""}}})");
  auto odd = appeal_command(p.core, server().url(), "tok1", "x");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Unexpected reply from server");
}

// What a server says at sign-in reaches the page held to the bounds declared
// beside its fields (counted in characters): a suspension's texts, and an
// error on each road that gives it as the command's failure.
TEST_F(Session, SignInTextsAreHeldToTheirBounds) {
  // Each é takes two bytes in UTF-8, so chars(1000) is 2000 bytes. A bound that counted bytes
  // would cut these texts to half the expected length.
  const auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  const std::string name = unique_name("sue");
  Profile p;
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  // Each text is slightly over its bound: 1005 against 1000 for the reason, 3005 against 3000 for
  // the two appeal texts and 40 against 32 for the status.
  server().control("suspend", R"({"username":")" + name + R"(","until":"-5","reason":")" + chars(1005) +
                                  R"(","appeal":")" + chars(3005) + R"(","appeal_status":")" + std::string(40, 'p') +
                                  R"(","appeal_response":")" + chars(3005) + R"("})");
  const std::string suspended = R"(SUSPENDED:{"appeal":")" + chars(3000) + R"(","appeal_response":")" + chars(3000) +
                                R"(","appeal_status":")" + std::string(32, 'p') + R"(","reason":")" + chars(1000) +
                                R"(","until":-5})";
  auto login = p.login(server().url(), name);
  ASSERT_FALSE(login);
  // EXPECT_TRUE with sizes is used in place of EXPECT_EQ because a mismatch would otherwise print
  // two texts of about 14,000 bytes each.
  EXPECT_TRUE(login.error() == suspended) << "the suspension's texts are " << login.error().size() << " bytes, not "
                                          << suspended.size();
  // The account has to be free again, or the login and resume rows below would end in the
  // suspension and not in the long error.
  server().control("unsuspend", R"({"username":")" + name + R"("})");

  // 1001 characters is one past the bound, so exactly one has to be cut.
  const std::string long_error = R"({"t":"error","code":0,"message":")" + chars(1001) + R"("})";
  struct Case {
    const char* road;
    const char* kind;  // the request the server answers with the error
    std::function<Result<json::Value>()> run;
  };
  // The resume row needs the session saved by the sign-up to be still there after the failed login
  // before it. The lambdas capture by reference and run inside this test.
  const Case cases[] = {
      {"login", "login", [&] { return p.login(server().url(), name); }},
      {"resume", "auth", [&] { return resume_command(p.env()); }},
      {"appeal", "appeal", [&] { return appeal_command(p.core, server().url(), "tok", "body"); }},
      {"signup_start", "signup_start",
       [&] { return signup_start_command(p.core, server().url(), unique_name("sid"), "s@example.org", std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    server().control("clear-faults");
    server().control("fault-request", std::string(R"({"kind":")") + c.kind + R"(","action":{"reply":)" + long_error + "}}");
    auto outcome = c.run();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error() == chars(1000)) << "the error is " << outcome.error().size() << " bytes";
  }
  server().control("clear-faults");
}

TEST_F(Session, PingsCloseFrameCutAndSilence) {
  const std::string name = unique_name("pat");
  Profile p;
  // Taken before the sign-up, so the measured time covers the whole life of the connection and the
  // upper bound on pings cannot come out too low.
  const auto start = std::chrono::steady_clock::now();
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  // Quiet server, idle queue: pings keep coming at the injected period, and
  // no event. A loaded machine may send them late, never early: the test
  // waits for three, then checks that no more went out than the time since
  // before the sign-up allows.
  std::uint64_t pings = 0;
  for (int i = 0; i < 1000 && pings < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    pings = server().control("pings", R"({"target":")" + name + R"("})").as_uint();
  }
  // Dividing two durations gives a whole number, rounded down: 470 ms over 150 ms is 3. The extra
  // one allowed below covers the rounding and a ping sent right at the start.
  const auto periods = (std::chrono::steady_clock::now() - start) / fast_timings().ping_period;
  EXPECT_GE(pings, 3u);
  EXPECT_LE(pings, static_cast<std::uint64_t>(periods) + 1);
  // Waits 50 ms for an event that must not come; the empty result is the expected outcome.
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 50ms).empty());

  server().control("close", R"({"target":")" + name + R"(","code":1000})");
  auto closed = p.events.wait_for("disconnected");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], R"({"reason":"Server closed the connection","t":"disconnected"})");
  auto queued = queue_client_msg(*p.core, wire::client::Ping{});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "Not connected");

  ASSERT_TRUE(resume_command(p.env()));
  server().control("cut", R"({"target":")" + name + R"("})");
  // The log still holds the event from the orderly close, so the cut is the second match and
  // both[1] is the new one.
  auto both = p.events.wait_for("disconnected", 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[1].find("error"), std::string::npos) << both[1];
  // Two ping periods pass on the dead connection, which gives a failing ping the chance to report
  // the same loss again. Asking for three events and getting two shows that it did not.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.events.wait_for("disconnected", 3, 10ms).size(), 2u);
}

TEST_F(Session, AFloodWhileSendsAreBlockedStaysWithinTheReadAhead) {
  const std::string name = unique_name("fld");
  // While the server cannot write (its socket full of the flood), it holds
  // an answer to each of the client's pings and hangs up past 60 of them;
  // a slow ping keeps that out of the way however long a loaded machine
  // takes to drain the flood.
  Timings timings = fast_timings();
  timings.ping_period = 5s;
  Profile p(timings);
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  ReadAheadStats& stats = p.core->read_ahead_stats();
  // The object is left open on purpose: callers append either "}" or further fields and then the
  // brace.
  const std::string target = R"({"target":")" + name + "\"";
  constexpr std::size_t kFrameBytes = 64 * 1024;
  constexpr int kFrames = 64;  // 4 MiB, four times the read-ahead
  // 4 << 20 is 4 MiB of padding, plus 21 bytes of JSON around it. One such message is large enough
  // that a few of them fill the network buffers.
  const std::string padded_ping = R"({"t":"ping","pad":")" + std::string(4 << 20, 'p') + "\"}";
  // The division rounds down and the 4 leaves a margin. With buffers of 10 MiB, for example, it
  // gives 2 + 4 = 6 messages, about 24 MiB, which cannot all be in flight while the server is not
  // reading.
  const std::size_t sends = network_buffer_bytes() / padded_ping.size() + 4;

  // The server stops reading, the client queues more than the network can
  // hold, so its send blocks, and the server floods it meanwhile: the reader
  // stops at its bound.
  auto block_and_flood = [&] {
    // The counter runs on over both uses of this lambda, so the wait below looks for a rise above
    // this value and not for a value above zero.
    const auto pauses = stats.pauses.load();
    server().control("hold-reading", target + "}");
    for (std::size_t i = 0; i < sends; ++i) {
      auto queued = queue_client_text(*p.core, padded_ping);
      ASSERT_TRUE(queued) << "send " << i << ": " << queued.error();
    }
    server().control("flood", target + R"(,"count":)" + std::to_string(kFrames) + R"(,"bytes":)" +
                                  std::to_string(kFrameBytes) + "}");
    for (int i = 0; i < 2000 && stats.pauses.load() == pauses; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(stats.pauses.load(), pauses) << "the reader never reached its bound";
  };
  auto within_bounds = [&] {
    EXPECT_LE(stats.peak_frames.load(), kReadAheadFrames);
    // Peaks are checked and not current values, so an excess shows even after the queue has
    // drained. The byte peak may pass the bound by less than one frame, which leaves room for the
    // frame that reaches it.
    EXPECT_LT(stats.peak_bytes.load(), kReadAheadBytes + kFrameBytes);
  };

  // The server reads again: the sends go out, every frame arrives in order
  // and the session stays up.
  block_and_flood();
  within_bounds();
  server().control("hold-reading", target + R"(,"held":false})");
  auto presence = p.events.wait_for(R"("t":"presence")", kFrames, 60s);
  ASSERT_EQ(presence.size(), static_cast<std::size_t>(kFrames));
  // The flood numbers its frames from 1, so entry i must carry i + 1. The closing brace in the
  // pattern keeps 1 from matching 12.
  for (int i = 0; i < kFrames; ++i)
    EXPECT_NE(presence[i].find(R"("user_id":)" + std::to_string(i + 1) + "}"), std::string::npos) << presence[i];
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 0ms).empty());
  within_bounds();

  // The server gives up instead: the blocked send fails and ends the session.
  block_and_flood();
  server().control("cut", target + "}");
  auto ended = p.events.wait_for("disconnected");
  ASSERT_EQ(ended.size(), 1u);
  // The reason must not be the text of an orderly close, because this session ended in a failed
  // send or a cut and not in a close frame.
  EXPECT_EQ(ended[0].find("Server closed the connection"), std::string::npos) << ended[0];
  within_bounds();
}

// Logout has to work in order: send what is already queued, then close normally, and emit no
// "disconnected" event, since the user asked for it.
TEST_F(Session, QueuedTextsGoOutBeforeALogoutClosesSilently) {
  const std::string name = unique_name("liz");
  Profile p;
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  ASSERT_TRUE(queue_client_msg(*p.core, wire::client::Typing{101}));
  ASSERT_TRUE(queue_client_msg(*p.core, wire::client::Typing{102}));
  logout_command(p.folder, *p.core);
  // The server sees both texts, then a close frame from the client.
  bool closed_normally = false;
  // The close reaches the server some time after logout_command has been called, so its record is
  // polled for up to about 2 seconds. Connections that never signed in have no user string and are
  // skipped.
  for (int i = 0; i < 100 && !closed_normally; ++i) {
    auto closes = server().control("closes");
    for (const auto& c : closes.as_array())
      if (c.find("user")->is_string() && c.find("user")->as_string() == name)
        closed_normally = c.find("code")->as_uint() == 1000;
    if (!closed_normally) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed_normally);
  // Matching by name still works after the connection has gone, because the server keeps the
  // frames it received.
  auto typing = server().control("frames", R"({"target":")" + name + R"(","t":"typing"})");
  ASSERT_EQ(typing.as_array().size(), 2u);
  // The raw text is compared, so the member order on the wire counts, with "t" first. Entry 0
  // being channel 101 shows that the queue kept its order.
  EXPECT_EQ(typing.as_array()[0].find("text")->as_string(), R"({"t":"typing","channel_id":101})");
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 200ms).empty());
  auto base = http_base_url(*p.core);
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error(), "Not connected");
}

// A quit closes the connection and then stops the runtime at once: the
// server must have seen a close frame with the normal closure code, not a
// dropped connection. A server that never answers the close holds the quit
// only as long as the limit given.
TEST_F(Session, AQuitEndsTheConnectionWithANormalClosureAndABoundedWait) {
  // Returns the code of the first close recorded for the user, or nothing if there is none yet.
  // The reply is held in a local because the loop's reference from as_array() would not keep a
  // temporary alive.
  auto close_code_of = [&](const std::string& name) -> std::optional<std::uint64_t> {
    const json::Value closes = server().control("closes");
    for (const auto& c : closes.as_array())
      if (c.find("user")->is_string() && c.find("user")->as_string() == name) return c.find("code")->as_uint();
    return std::nullopt;
  };
  {
    const std::string name = unique_name("qui");
    Profile p;
    { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
    ASSERT_TRUE(queue_client_msg(*p.core, wire::client::Typing{101}));
    // True means that the server answered the close. The 60 seconds are an upper limit and not a
    // delay: the call returns as soon as the answer is there.
    EXPECT_TRUE(close_connection(*p.core, 60s));
    p.core->shutdown();
    std::optional<std::uint64_t> code;
    for (int i = 0; i < 500 && !code; ++i) {
      code = close_code_of(name);
      if (!code) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(code, std::optional<std::uint64_t>(1000));
    // What was queued went out before the close.
    const json::Value typing = server().control("frames", R"({"target":")" + name + R"(","t":"typing"})");
    EXPECT_EQ(typing.as_array().size(), 1u);
    EXPECT_TRUE(p.events.wait_for("disconnected", 1, 0ms).empty());
  }
  {
    const std::string name = unique_name("quh");
    Profile p;
    { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
    // A server that has stopped reading cannot see the close frame, so close_connection has to
    // give up after its 200 ms and return false.
    server().control("hold-reading", R"({"target":")" + name + R"("})");
    EXPECT_FALSE(close_connection(*p.core, 200ms)) << "the server never read the close, so never answered it";
    p.core->shutdown();
    // The server is shared by the suite, so reading is switched back on once the client has gone.
    server().control("hold-reading", R"({"target":")" + name + R"(","held":false})");
  }
}

// After a second sign-in the first connection may still exist on the server, and frames or a close
// arriving there must neither reach the page nor end the new session.
TEST_F(Session, AReplacedSessionsTaskProcessesAndEmitsNothing) {
  const std::string name = unique_name("ray");
  Profile p;
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  auto conns = server().control("connections");
  // The numeric id pins the first connection. The name would not do, since after the resume it
  // stands for the new one.
  const auto first_conn = conns.as_array().back().find("id")->as_uint();
  const auto before = p.generation();
  ASSERT_TRUE(resume_command(p.env()));  // replaces the first session
  EXPECT_EQ(p.generation(), before + 2);  // the drop at its start, then the install

  // A sign-in that fails at once still ends the current session.
  Profile other;
  { auto up = other.signup(server().url(), unique_name("oth")); ASSERT_TRUE(up) << up.error(); }
  auto empty = login_command(other.env(), " ", "x", "password");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Enter a server address");
  // The login to a blank address never reached a server, yet the working session is gone. It ended
  // without a "disconnected" event, as the next check shows.
  EXPECT_FALSE(queue_client_msg(*other.core, wire::client::Ping{}));
  EXPECT_TRUE(other.events.wait_for("disconnected", 1, 100ms).empty());
  server().control("inject", R"({"target":)" + std::to_string(first_conn) +
                                 R"(,"frame":{"t":"presence","user_id":1,"status":"online"}})");
  server().control("close", R"({"target":)" + std::to_string(first_conn) + "}");
  // Sent by name, so it goes to the current session, and after the two messages for the old one.
  // When its event arrives as the only presence, the frame for user 1 has been dropped.
  server().control("inject", R"({"target":")" + name + R"(","frame":{"t":"presence","user_id":2,"status":"idle"}})");
  auto presence = p.events.wait_for("presence");
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_NE(presence[0].find("\"user_id\":2"), std::string::npos);
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 200ms).empty());
}

// The logout lands between the "auth" request and its delayed answer. When the answer finally
// arrives it belongs to a sign-in that is no longer wanted and must not write files or install an
// identity.
TEST_F(Session, ALoginOvertakenByLogoutWritesNoFile) {
  const std::string name = unique_name("ola");
  {
    // The account is made in a scope of its own, so its core and folder are gone before p signs in
    // and the login has to start from nothing.
    Profile maker;
    { auto up = maker.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  }
  Profile p;
  // The server answers "auth" late; the logout comes once it has the request.
  const auto late = server().control("fault-request", R"({"kind":"auth","action":{"delayMs":3000}})");
  const std::string rule_id = R"({"id":)" + std::to_string(late.find("id")->as_uint()) + "}";
  auto pending = std::async(std::launch::async, [&] { return p.login(server().url(), name); });
  for (int i = 0; i < 2000 && server().control("rule", rule_id).find("hits")->as_uint() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // Called from this thread while the login still waits on the other; the rule's hit count has
  // just shown that the server has the request, and the 3 second delay leaves time for the logout
  // to finish first.
  logout_command(p.folder, *p.core);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Sign-in was superseded");
  EXPECT_FALSE(fs::exists(p.folder / "identity.json"));
  EXPECT_FALSE(fs::exists(p.folder / "session.json"));
  EXPECT_FALSE(p.core->has_identity());
  EXPECT_FALSE(queue_client_msg(*p.core, wire::client::Ping{}));
}

// Walks through the refusals in turn, with no login, an unknown peer and a peer whose key has
// changed, and then sends one signal and opens it with the peer's private keys.
TEST_F(Session, SendSignalOnlyToATrustedPeerWhoAloneCanOpenIt) {
  Profile p;
  const crypto::Identity peer = crypto::new_identity();
  auto before = send_signal_command(*p.core, 5, json::Value(1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Not logged in");

  const std::string name = unique_name("sig");
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  const std::int64_t own_id = p.core->lock_session()->me->id;
  const std::int64_t peer_id = own_id + 1000;
  auto unknown = send_signal_command(*p.core, peer_id, json::Value(1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown peer");

  // The peer exists only in this test, so its directory entry is filled in by hand with its real
  // public keys. With those keys valid, the trust state alone decides whether the send is refused.
  PeerEntry entry;
  entry.username = "zed";
  entry.keys_valid = true;
  entry.sign_key = peer.sign_pk();
  entry.dh_key = peer.dh_pk();
  entry.trust = TrustState::changed;
  p.core->lock_session()->peer_directory.put(peer_id, entry);
  auto untrusted = send_signal_command(*p.core, peer_id, json::Value(1));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error(), "zed's security key is not trusted");

  // Changes the entry in place through the locked session; nothing else differs between the
  // refused send and the accepted one.
  p.core->lock_session()->peer_directory.at(peer_id).trust = TrustState::trusted;
  auto data = json::parse(R"({"k":[1,2]})");
  ASSERT_TRUE(send_signal_command(*p.core, peer_id, *data));
  json::Value frames;
  // The command only queues the message, so the server's record is polled for up to about a
  // second, stopping at the first frame seen.
  for (int i = 0; i < 50; ++i) {
    frames = server().control("frames", R"({"target":")" + name + R"(","t":"signal"})");
    if (!frames.as_array().empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(frames.as_array().size(), 1u);
  const json::Value& msg = *frames.as_array()[0].find("json");
  EXPECT_EQ(msg.find("to")->as_uint(), static_cast<std::uint64_t>(peer_id));
  auto envelope = json::read<wire::Envelope>(json::Value(*msg.find("envelope")));
  ASSERT_TRUE(envelope);
  // Copies the wire form into the type that the crypto functions take. The sixth field, the
  // recipient keys, starts empty and is filled by the loop below.
  crypto::Envelope sealed{envelope->v, envelope->sender, envelope->eph_pk, envelope->nonce, envelope->ct, {},
                          envelope->sig};
  for (const auto& k : envelope->keys) sealed.keys.push_back({k.recipient, k.nonce, k.key});
  // One wrapped key means one recipient: the sender puts in no copy for itself, which is why
  // opening with its own identity fails at the end.
  ASSERT_EQ(sealed.keys.size(), 1u);
  auto own = p.core->current_identity();
  // The context is built from the sender's id and then the recipient's, in the same order as when
  // sealing; opening needs the matching context and the sender's public signing key.
  const std::string ctx = crypto::signal_context(own_id, peer_id);
  auto opened = crypto::open_envelope_plaintext(peer, peer_id, ctx, sealed, (*own)->sign_pk());
  ASSERT_TRUE(opened) << opened.error();
  const std::string body(opened->begin(), opened->end());
  // The caller's value is not sent bare but inside an object, after a timestamp:
  // {"ts":...,"data":{"k":[1,2]}}. The timestamp changes from run to run, so the two fixed parts
  // are checked separately.
  EXPECT_EQ(body.rfind("{\"ts\":", 0), 0u);
  EXPECT_NE(body.find(",\"data\":{\"k\":[1,2]}}"), std::string::npos) << body;
  EXPECT_FALSE(crypto::open_envelope_plaintext(**own, own_id, ctx, sealed, (*own)->sign_pk()));
}

TEST_F(Session, UnfurlStyleBaseAfterSignInAndUserSecurity) {
  const std::string name = unique_name("uma");
  Profile p;
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  auto base = http_base_url(*p.core);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->first, http_base_of(server().url()));
  // Nothing has put this id in the peer directory, so both security commands must refuse it and
  // not make up an entry.
  auto unknown = user_security_command(*p.core, 12345);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown user");
  EXPECT_EQ(trust_key_command(*p.core, 12345).error(), "Unknown user");
}

}  // namespace
}  // namespace tolvane::conn

namespace tolvane::conn {
namespace {

// Three frames that cannot be used, broken JSON, an unknown kind and a binary one, are followed by
// a good one on the same connection. The good event arriving shows that the reader got past the
// others and kept the session.
TEST_F(Session, BadAndBinaryFramesCostOnlyThemselves) {
  const std::string name = unique_name("bea");
  Profile p;
  { auto up = p.signup(server().url(), name); ASSERT_TRUE(up) << up.error(); }
  server().control("inject", R"({"target":")" + name + R"(","frame":"{not json"})");
  server().control("inject", R"({"target":")" + name + R"(","frame":{"t":"no_such_kind"}})");
  server().control("inject", R"({"target":")" + name + R"(","frame":"AAAA","binary":true})");
  server().control("inject", R"({"target":")" + name + R"(","frame":{"t":"presence","user_id":3,"status":"dnd"}})");
  auto presence = p.events.wait_for("presence");
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0], R"({"status":"dnd","t":"presence","user_id":3})");
  EXPECT_TRUE(p.events.wait_for("disconnected", 1, 100ms).empty());
  ASSERT_TRUE(queue_client_msg(*p.core, wire::client::Ping{}));
}

// A plain TEST, since it needs a server that speaks TLS and not the shared one from the Session
// fixture.
TEST(SessionTls, WssVerifiedAgainstTheTrustedRoots) {
  LoopbackServer tls_server(true);
  ASSERT_FALSE(tls_server.ca().empty());
  // OpenSSL's default verify paths pick the test CA up from here.
  setenv("SSL_CERT_FILE", tls_server.ca().c_str(), 1);
  // The core is created after SSL_CERT_FILE has been set, so the test CA is in place whenever the
  // trusted roots are loaded.
  Profile p;
  const std::string by_name = "wss://localhost:" + std::to_string(tls_server.port()) + "/ws";
  auto info = signup_info_command(p.core, by_name);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(json::to_text(*info), R"({"email":false,"turnstile_site_key":null})");
  // The certificate is checked against the host that was dialled, so "localhost" and the address
  // in the server's own url() are tried separately.
  auto by_ip = signup_info_command(p.core, tls_server.url());
  ASSERT_TRUE(by_ip) << by_ip.error();
  SignupArgs args{tls_server.url(), "tina", "Tina", std::string(kPassword), {}, {}, {}};
  auto up = signup_command(p.env(), args);
  ASSERT_TRUE(up) << up.error();

  // A plain server spoken to with TLS fails in the handshake.
  LoopbackServer plain;
  const std::string wrong = "wss://127.0.0.1:" + std::to_string(plain.port()) + "/ws";
  auto failed = signup_info_command(p.core, wrong);
  ASSERT_FALSE(failed);
  // The TCP connection itself succeeds here, so the error has to name TLS and not IO as for the
  // refused port in ConnectFailuresTable.
  EXPECT_EQ(failed.error().rfind("Couldn't reach the server: TLS error: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace tolvane::conn

namespace tolvane::conn {
namespace {

// Login sends pre_login, login and auth in turn, and each row spoils the answer to one of them.
// However far it got, the failed login must leave no identity in the folder or in the core.
TEST_F(Session, LoginReplyFailuresTable) {
  const std::string name = unique_name("lee");
  {
    Profile maker;
    auto up = maker.signup(server().url(), name);
    ASSERT_TRUE(up) << up.error();
  }
  struct Case {
    std::string fault;  // a fault-request body
    std::string expected;
  };
  // The step decides what an answer means: an error frame is passed on as text for "login" but
  // counts as an unexpected reply for "pre_login", and well-formed login_params are wrong as the
  // answer to "auth".
  const Case cases[] = {
      {R"({"kind":"pre_login","action":{"drop":true}})", "Server did not respond"},
      {R"({"kind":"pre_login","action":{"close":{"code":1000,"reason":""}}})", "Connection closed by server"},
      {R"({"kind":"pre_login","action":{"reply":{"t":"error","message":"nope","code":0}}})",
       "Unexpected reply from server"},
      {R"({"kind":"pre_login","action":{"reply":"[\"no_such_kind\"]"}})", "Bad server message: unknown variant"},
      {R"({"kind":"login","action":{"reply":{"t":"error","message":"Too many attempts","code":0}}})",
       "Too many attempts"},
      {R"({"kind":"login","action":{"reply":{"t":"pong"}}})", "Unexpected reply from server"},
      {R"({"kind":"auth","action":{"reply":{"t":"login_params","salt":"c2FsdHNhbHRzYWx0c2FsdA==","kdf":{"m_cost":19456,"t_cost":2,"p_cost":1}}}})",
       "Unexpected reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Removes the previous row's rule, so that the login fails at the step this row names.
    server().control("clear-faults");
    server().control("fault-request", c.fault);
    // Only the dropped request is meant to run into the reply limit.
    Profile p(c.expected == "Server did not respond" ? short_limits() : fast_timings());
    auto outcome = p.login(server().url(), name);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().substr(0, c.expected.size()), c.expected);
    // Each row has a fresh Profile with an empty folder, so a file found here could come only from
    // this failed login.
    EXPECT_FALSE(fs::exists(p.folder / "identity.json"));
    EXPECT_FALSE(p.core->has_identity());
  }
}

}  // namespace
}  // namespace tolvane::conn

namespace tolvane::conn {
namespace {

TEST_F(Session, ReplyLimitJudgesTheStepNotTheConnectLimit) {
  // The reply limit, not the (longer) connect limit, judges the wait for
  // the challenge, and no frame from the server restarts it.
  Timings t = fast_timings();
  t.reply_limit = 1500ms;
  Profile p(t);
  // A silent server after the upgrade is judged by the reply limit alone.
  server().control("knobs", R"({"silent":true})");
  // The clock starts before the command, so the measured time also includes connecting and the
  // upgrade and can only be longer than the wait for the challenge.
  const auto start = std::chrono::steady_clock::now();
  auto silent = signup_info_command(p.core, server().url());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Server did not respond");
  // 50 ms below the limit of 1500 ms leaves room for timer rounding, yet still catches a wait that
  // was cut off early.
  EXPECT_GE(waited, 1450ms);

  // A reply within the limit passes; pings while a reply is delayed past
  // it do not buy it more time.
  server().control("reset");
  const std::string name = unique_name("pia");
  {
    Profile maker;
    auto up = maker.signup(server().url(), name);
    ASSERT_TRUE(up) << up.error();
  }
  // This rule acts on a frame the server sends, not on a request it receives. The answer comes
  // after 500 ms with pings every 100 ms in between, well within the limit of 1500 ms.
  server().control("fault-send", R"({"t":"login_params","action":{"delayMs":500,"pingEveryMs":100}})");
  Profile fresh(t);
  auto slow = fresh.login(server().url(), name);
  ASSERT_TRUE(slow) << slow.error();
  // The answer would come after 3000 ms, with a ping every 250 ms. If a ping restarted the limit,
  // 1500 ms would never pass in silence and the login would succeed; the expected timeout shows
  // that the limit runs from the start of the step.
  server().control("fault-send", R"({"t":"login_params","action":{"delayMs":3000,"pingEveryMs":250}})");
  Profile again(t);
  auto late = again.login(server().url(), name);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Server did not respond");
}

}  // namespace
}  // namespace tolvane::conn
