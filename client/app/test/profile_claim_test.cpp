#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "profile_claim.hpp"

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "profile_claim_test";
  static char* argv[] = {name, nullptr};
  static auto* app = QCoreApplication::instance() != nullptr ? QCoreApplication::instance()
                                                             : new QCoreApplication(argc, argv);
  return *app;
}

std::filesystem::path fresh_folder(const std::string& tail = {}) {
  char templ[] = "/tmp/tolvane-claim-XXXXXX";
  const char* made = ::mkdtemp(templ);
  EXPECT_NE(made, nullptr);
  std::filesystem::path folder = made;
  if (!tail.empty()) {
    folder /= tail;
    std::filesystem::create_directories(folder);
  }
  ::chmod(folder.c_str(), 0700);
  return folder;
}

struct Elsewhere {
  ProfileClaim::Outcome outcome = ProfileClaim::Outcome::failed;
  std::string error;
};

// A start as another program makes it: on a thread of its own (which lets go
// of what it claimed as it ends), while this thread runs the event loop the
// holder answers from.
Elsewhere claim_elsewhere(const std::filesystem::path& folder, std::chrono::milliseconds patience,
                          const ActivationTokens& tokens = {}, ProfileClaim::Options options = {}) {
  Elsewhere out;
  options.patience = patience;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    const ProfileClaim::Attempt attempt = ProfileClaim::claim(folder, tokens, options);
    out = {attempt.outcome, attempt.error};
  }));
  thread->start();
  while (!thread->wait(QDeadlineTimer(5))) QCoreApplication::processEvents();
  return out;
}

// What a program that ended without tidying leaves: the lock file, and a
// socket file that nobody listens on.
void leave_ended_program_files(const std::filesystem::path& folder) {
  std::ofstream(folder / kProgramLockFileName) << "";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / kProgramSocketFileName).string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::is_socket(folder / kProgramSocketFileName));
}

// The first start holds the profile; a second start is handed over (the
// first's window is asked forward, once) and holds nothing; the profile is
// free again once the first goes. Also in a folder too deep for a socket's
// address, and over the files of a program that ended abruptly.
TEST(ProfileClaim, SecondStartHandsOverAndTheProfileIsFreeOnceTheFirstGoes) {
  application();
  struct Case {
    const char* what;
    std::string tail;
    bool leftovers;
  };
  const Case cases[] = {
      {"a plain folder", "", false},
      {"a folder deeper than a socket address holds", std::string(60, 'd') + "/" + std::string(60, 'e'), false},
      {"after a program that ended abruptly", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = fresh_folder(c.tail);
    if (c.leftovers) leave_ended_program_files(folder);

    ProfileClaim::Attempt first = ProfileClaim::claim(folder, {}, {.patience = 2s});
    ASSERT_EQ(first.outcome, ProfileClaim::Outcome::claimed) << first.error;
    ASSERT_TRUE(first.claim->listen());
    ASSERT_TRUE(first.claim->answering());
    int raised = 0;
    first.claim->on_raise([&raised](const ActivationTokens&) { ++raised; });
    struct stat st {};
    ASSERT_EQ(::stat((folder / kProgramLockFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Elsewhere second = claim_elsewhere(folder, 20s);
    EXPECT_EQ(second.outcome, ProfileClaim::Outcome::handed_over) << second.error;
    EXPECT_EQ(raised, 1);

    first.claim.reset();
    EXPECT_FALSE(std::filesystem::exists(folder / kProgramSocketFileName));
    const Elsewhere after = claim_elsewhere(folder, 2s);
    EXPECT_EQ(after.outcome, ProfileClaim::Outcome::claimed) << after.error;
    std::filesystem::remove_all(c.tail.empty() ? folder : folder.parent_path().parent_path());
  }
}

// A program that is ending no longer answers but still holds the profile (it
// is writing its files): a start waits for it rather than running beside
// it, and gives up, saying so, when it does not let go. A start that was
// to hand over only waits as well, and then finds the profile free,
// taking nothing.
TEST(ProfileClaim, StartWaitsWhileTheHolderEnds) {
  application();
  for (const bool hand_over_only : {false, true}) {
    SCOPED_TRACE(hand_over_only ? "a start to hand over only" : "a start");
    const std::filesystem::path folder = fresh_folder();
    ProfileClaim::Attempt first = ProfileClaim::claim(folder, {}, {.patience = 2s});
    ASSERT_EQ(first.outcome, ProfileClaim::Outcome::claimed) << first.error;
    ASSERT_TRUE(first.claim->listen());
    first.claim->stop_answering();
    EXPECT_FALSE(std::filesystem::exists(folder / kProgramSocketFileName));

    const ProfileClaim::Options options{.hand_over_only = hand_over_only};
    const Elsewhere refused = claim_elsewhere(folder, 300ms, {}, options);
    EXPECT_EQ(refused.outcome, ProfileClaim::Outcome::failed);
    EXPECT_NE(refused.error.find("in use"), std::string::npos) << refused.error;

    // The holder lets go while a start waits (had the start not begun to
    // wait yet, it finds the profile free: the same end).
    Elsewhere waited;
    std::unique_ptr<QThread> thread(QThread::create([&] {
      ProfileClaim::Options waiting = options;
      waiting.patience = 20s;
      const ProfileClaim::Attempt attempt = ProfileClaim::claim(folder, {}, waiting);
      waited = {attempt.outcome, attempt.error};
    }));
    thread->start();
    thread->wait(QDeadlineTimer(200));
    first.claim.reset();
    thread->wait();
    EXPECT_EQ(waited.outcome, hand_over_only ? ProfileClaim::Outcome::free : ProfileClaim::Outcome::claimed)
        << waited.error;
    // (the start to hand over only took nothing)
    if (hand_over_only) {
      EXPECT_EQ(claim_elsewhere(folder, 2s).outcome, ProfileClaim::Outcome::claimed);
    }
    std::filesystem::remove_all(folder);
  }
}

// A connection to the profile's socket, as any process of the user can make
// one; -1 where the socket's queue is full or nobody listens.
int knock(const std::filesystem::path& folder) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / kProgramSocketFileName).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the program closed its end of `fd` (what it sent is read first).
bool closed_by_program(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Runs the event loop until `done` or `ms` pass; answers `done()`.
template <typename Done>
bool pump_until(Done done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return done();
}

// The profile held by a program listening for later starts, in a fresh
// folder; `raises` collects the tokens of each time it is asked forward,
// and `raised_at` when.
struct Holder {
  std::filesystem::path folder = fresh_folder();
  std::unique_ptr<ProfileClaim> claim;
  std::vector<ActivationTokens> raises;
  std::vector<std::chrono::steady_clock::time_point> raised_at;
  explicit Holder(std::chrono::milliseconds request_deadline = kClaimRequestDeadline) {
    application();
    ProfileClaim::Attempt attempt = ProfileClaim::claim(folder, {}, {.patience = 2s});
    EXPECT_EQ(attempt.outcome, ProfileClaim::Outcome::claimed) << attempt.error;
    claim = std::move(attempt.claim);
    if (claim && claim->listen(request_deadline)) {
      claim->on_raise([this](const ActivationTokens& tokens) {
        raises.push_back(tokens);
        raised_at.push_back(std::chrono::steady_clock::now());
      });
    }
  }
  ~Holder() {
    claim.reset();
    std::filesystem::remove_all(folder);
  }
};

// Silent connections cost the program nothing it keeps: it holds a few at
// once, closes the rest as they come and the held ones once their time is
// up, and a start made while hundreds are open still brings the window
// forward.
TEST(ProfileClaim, SilentConnectionsAreHeldFewAndBriefly) {
  Holder first;
  ASSERT_TRUE(first.claim && first.claim->answering());
  const std::filesystem::path& folder = first.folder;

  std::vector<int> silent;
  int most_held = 0;
  while (silent.size() < 300) {
    const int fd = knock(folder);
    if (fd >= 0) silent.push_back(fd);
    QCoreApplication::processEvents();
    most_held = std::max(most_held, first.claim->connections_held());
    ASSERT_TRUE(first.claim->answering());
  }
  pump_until([&] { return false; }, 100);
  most_held = std::max(most_held, first.claim->connections_held());
  EXPECT_LE(most_held, kClaimConnectionsHeld);
  EXPECT_GE(most_held, 1);

  // all of them still open on their side
  const Elsewhere second = claim_elsewhere(folder, 20s);
  EXPECT_EQ(second.outcome, ProfileClaim::Outcome::handed_over) << second.error;
  EXPECT_EQ(first.raises.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_socket(folder / kProgramSocketFileName));

  // the program lets go of every one of them, the held ones once their time is up
  EXPECT_TRUE(pump_until([&] { return first.claim->connections_held() == 0; },
                         static_cast<int>(kClaimRequestDeadline.count()) + 3000));
  std::size_t closed = 0;
  for (const int fd : silent) {
    if (closed_by_program(fd)) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, silent.size());
}

// A program at its descriptor limit (for whatever reason) cannot take a
// connection: the socket keeps listening and its file stays, the start
// waits in the socket's queue, and it is answered once descriptors are
// free again.
TEST(ProfileClaim, KeepsListeningWhileOutOfDescriptors) {
  Holder first;
  ASSERT_TRUE(first.claim && first.claim->answering());
  const std::filesystem::path& folder = first.folder;

  const int waiting = knock(folder);
  ASSERT_GE(waiting, 0);
  const std::string request = raise_request({});
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // every descriptor below the limit taken
  std::vector<int> taken;
  rlimit tight = was;
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  pump_until([&] { return false; }, 600);
  EXPECT_TRUE(first.raises.empty());
  EXPECT_TRUE(first.claim->answering());
  EXPECT_TRUE(std::filesystem::is_socket(folder / kProgramSocketFileName));

  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_TRUE(pump_until([&] { return first.raises.size() == 1; }, 5000));
  char answer[16] = {};
  EXPECT_TRUE(pump_until([&] { return ::recv(waiting, answer, sizeof(answer) - 1, MSG_DONTWAIT | MSG_PEEK) > 0; }, 5000));
  EXPECT_STREQ(answer, "raised\n");
  ::close(waiting);
  const Elsewhere second = claim_elsewhere(folder, 20s);
  EXPECT_EQ(second.outcome, ProfileClaim::Outcome::handed_over) << second.error;
}

// Starts one after another, for longer than two intervals, are each
// answered at once, while the window comes forward at most once an
// interval: at the first start with its tokens, and last with the last
// start's. However many starts a busy machine fits in that time, no two
// raises are closer than the interval.
TEST(ProfileClaim, RaisesNoMoreOftenThanAWindowCanComeForward) {
  Holder first;
  ASSERT_TRUE(first.claim && first.claim->answering());
  const std::filesystem::path& folder = first.folder;
  const QDeadlineTimer span(kClaimRaiseInterval * 5 / 2);
  int starts = 0;
  int handed_over = 0;
  while (starts < 10 || !span.hasExpired()) {
    const Elsewhere start = claim_elsewhere(folder, 20s, {"xdg-" + std::to_string(starts++), ""});
    if (start.outcome == ProfileClaim::Outcome::handed_over) ++handed_over;
  }
  EXPECT_EQ(handed_over, starts);
  const std::string last = "xdg-" + std::to_string(starts - 1);
  EXPECT_TRUE(pump_until([&] { return !first.raises.empty() && first.raises.back().xdg_activation_token == last; },
                         static_cast<int>(kClaimRaiseInterval.count()) + 5000));
  pump_until([&] { return false; }, 200);  // (nothing more comes)
  ASSERT_GE(first.raises.size(), 2u);
  EXPECT_EQ(first.raises.front().xdg_activation_token, "xdg-0");
  EXPECT_EQ(first.raises.back().xdg_activation_token, last);
  EXPECT_LT(first.raises.size(), static_cast<std::size_t>(starts));
  // (1 ms for the two clocks' readings: the listener's and this callback's)
  for (std::size_t i = 1; i < first.raised_at.size(); ++i) {
    EXPECT_GE(first.raised_at[i] - first.raised_at[i - 1], kClaimRaiseInterval - 1ms) << "raises " << i << " and " << i + 1;
  }
}

// What a connection sends that is not a request ends it without raising
// anything; a request carries the start's tokens as plain words.
TEST(ProfileClaim, RequestsAndTokens) {
  struct Case {
    const char* what;
    std::string line;
    bool read;
    ActivationTokens tokens;
  };
  const std::string long_token(kActivationTokenMaxBytes + 1, 'x');
  const Case cases[] = {
      {"bare", "raise\n", true, {}},
      {"both tokens", "raise xdg-activation-token=kwin-42 desktop-startup-id=host;1_TIME12345\n", true,
       {"kwin-42", "host;1_TIME12345"}},
      {"one token", "raise desktop-startup-id=abc_TIME7\n", true, {"", "abc_TIME7"}},
      {"no newline", "raise", false, {}},
      {"another word", "raised\n", false, {}},
      {"unknown field", "raise colour=red\n", false, {}},
      {"a field twice", "raise desktop-startup-id=a desktop-startup-id=b\n", false, {}},
      {"an empty token", "raise xdg-activation-token=\n", false, {}},
      {"a control character", "raise xdg-activation-token=a\tb\n", false, {}},
      {"too long a token", "raise xdg-activation-token=" + long_token + "\n", false, {}},
      {"two spaces", "raise  xdg-activation-token=a\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ActivationTokens tokens{"stale", "stale"};
    EXPECT_EQ(read_raise_request(c.line, tokens), c.read);
    if (c.read) {
      EXPECT_EQ(tokens, c.tokens);
      EXPECT_EQ(raise_request(tokens), c.line);
    }
  }
  // a token that is no plain word is left out of the request
  EXPECT_EQ(raise_request({"two words", long_token}), "raise\n");

  Holder first;
  ASSERT_TRUE(first.claim && first.claim->answering());
  const std::filesystem::path& folder = first.folder;
  for (const std::string& bad : {std::string("hello\n"), std::string(2048, 'r')}) {
    const int fd = knock(folder);
    ASSERT_GE(fd, 0);
    (void)::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(pump_until([&] { return closed_by_program(fd); }, 5000));
    ::close(fd);
  }
  EXPECT_TRUE(first.raises.empty());
  const Elsewhere start = claim_elsewhere(folder, 20s, {"kwin-7", "host;2_TIME99"});
  EXPECT_EQ(start.outcome, ProfileClaim::Outcome::handed_over) << start.error;
  ASSERT_EQ(first.raises.size(), 1u);
  EXPECT_EQ(first.raises[0], (ActivationTokens{"kwin-7", "host;2_TIME99"}));
}

// A start's request is whole the moment it connects: it is answered as its
// connection is taken while every place held is taken by connections that
// send a request a byte at a time, and they keep their places. Such a
// connection that comes later takes the place of the oldest one.
TEST(ProfileClaim, AStartIsAnsweredAsItsConnectionIsTakenWhateverIsHeld) {
  Holder first(60s);  // (no connection's time runs out here)
  ASSERT_TRUE(first.claim && first.claim->answering());
  const std::filesystem::path& folder = first.folder;
  std::vector<int> trickling;
  const auto trickle = [&] {
    const int fd = knock(folder);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "r", 1, MSG_NOSIGNAL), 1);
    trickling.push_back(fd);
  };
  for (int i = 1; i <= kClaimConnectionsHeld; ++i) {
    trickle();
    ASSERT_TRUE(pump_until([&] { return first.claim->connections_held() == i; }, 5000));
  }

  const int start = knock(folder);
  ASSERT_GE(start, 0);
  const std::string request = raise_request({"kwin-1", ""});
  ASSERT_EQ(::send(start, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char answer[16] = {};
  EXPECT_TRUE(pump_until([&] { return ::recv(start, answer, sizeof(answer) - 1, MSG_DONTWAIT | MSG_PEEK) > 0; }, 5000));
  EXPECT_STREQ(answer, "raised\n");
  ::close(start);
  ASSERT_EQ(first.raises.size(), 1u);
  EXPECT_EQ(first.raises[0].xdg_activation_token, "kwin-1");
  EXPECT_EQ(first.claim->connections_held(), kClaimConnectionsHeld);
  for (const int fd : trickling) EXPECT_FALSE(closed_by_program(fd));

  // one more: the oldest makes room for it, the others stay
  trickle();
  EXPECT_TRUE(pump_until([&] { return closed_by_program(trickling[0]); }, 5000));
  EXPECT_EQ(first.claim->connections_held(), kClaimConnectionsHeld);
  for (std::size_t i = 1; i < trickling.size(); ++i) EXPECT_FALSE(closed_by_program(trickling[i])) << i;
  // and a start as a program makes it is handed over
  const Elsewhere second = claim_elsewhere(folder, 20s);
  EXPECT_EQ(second.outcome, ProfileClaim::Outcome::handed_over) << second.error;
  for (const int fd : trickling) ::close(fd);
}

// A program that holds the profile and listens but does not answer (its
// event loop is stuck, or another process keeps its queue full): a start
// says so once its time for an answer is over, long before its patience
// for a program that does not listen runs out. The same for a start to
// hand over only.
TEST(ProfileClaim, AStartThatIsNotAnsweredSaysSoWithinItsBound) {
  application();
  const std::filesystem::path folder = fresh_folder();
  // the lock held, and a socket that listens and never takes a connection
  const int lock_fd = ::open((folder / kProgramLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / kProgramSocketFileName).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 64), 0);

  constexpr auto kPatience = 60s;
  constexpr auto kAnswerPatience = 300ms;
  std::vector<int> queued;
  for (const bool full : {false, true}) {
    if (full) {
      for (int fd; (fd = knock(folder)) >= 0;) queued.push_back(fd);
      ASSERT_LT(knock(folder), 0);
    }
    for (const bool hand_over_only : {false, true}) {
      SCOPED_TRACE(std::string(full ? "a full queue" : "a queue with room") +
                   (hand_over_only ? ", a start to hand over only" : ""));
      const auto began = std::chrono::steady_clock::now();
      const Elsewhere start =
          claim_elsewhere(folder, kPatience, {}, {.answer_patience = kAnswerPatience, .hand_over_only = hand_over_only});
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_EQ(start.outcome, ProfileClaim::Outcome::failed);
      EXPECT_NE(start.error.find("did not answer"), std::string::npos) << start.error;
      EXPECT_GE(took, kAnswerPatience);
      EXPECT_LT(took, kPatience / 4);
    }
  }
  for (const int fd : queued) ::close(fd);
  ::close(listening);
  ::close(lock_fd);
  std::filesystem::remove_all(folder);
}

int lock_refusal = 0;
int refuse_lock(int, int) {
  errno = lock_refusal;
  return -1;
}

// A folder whose file system locks nothing: the first start runs without
// the lock and listens all the same; a second start hands over to it; once
// it goes, the next start runs again, and one to hand over only finds the
// profile free.
TEST(ProfileClaim, FolderThatCannotBeLockedStillHandsOver) {
  application();
  for (const int err : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(std::strerror(err));
    lock_refusal = err;
    const ProfileClaim::Options unlockable{.lock = refuse_lock};
    const std::filesystem::path folder = fresh_folder();
    ProfileClaim::Attempt first = ProfileClaim::claim(folder, {}, unlockable);
    ASSERT_EQ(first.outcome, ProfileClaim::Outcome::unguarded) << first.error;
    ASSERT_NE(first.claim, nullptr);
    EXPECT_FALSE(first.claim->guarded());
    EXPECT_NE(first.error.find("cannot be locked"), std::string::npos) << first.error;
    ASSERT_TRUE(first.claim->listen());
    int raised = 0;
    first.claim->on_raise([&raised](const ActivationTokens&) { ++raised; });

    const Elsewhere second = claim_elsewhere(folder, 20s, {}, unlockable);
    EXPECT_EQ(second.outcome, ProfileClaim::Outcome::handed_over) << second.error;
    EXPECT_EQ(raised, 1);

    first.claim.reset();
    EXPECT_FALSE(std::filesystem::exists(folder / kProgramSocketFileName));
    ProfileClaim::Options only = unlockable;
    only.hand_over_only = true;
    EXPECT_EQ(claim_elsewhere(folder, 2s, {}, only).outcome, ProfileClaim::Outcome::free);
    const ProfileClaim::Attempt after = ProfileClaim::claim(folder, {}, unlockable);
    EXPECT_EQ(after.outcome, ProfileClaim::Outcome::unguarded) << after.error;
    std::filesystem::remove_all(folder);
  }
}

// Without the lock two starts at the very same moment both run. The second
// to listen leaves the first's socket to it (later starts reach the
// first), and a program that goes removes its own socket file only, not
// one that took its place.
TEST(ProfileClaim, WithoutTheLockASocketThatAnswersIsLeftToItsProgram) {
  application();
  lock_refusal = ENOLCK;
  const ProfileClaim::Options unlockable{.lock = refuse_lock};
  const std::filesystem::path folder = fresh_folder();
  ProfileClaim::Attempt a = ProfileClaim::claim(folder, {}, unlockable);
  ProfileClaim::Attempt b = ProfileClaim::claim(folder, {}, unlockable);
  ASSERT_EQ(a.outcome, ProfileClaim::Outcome::unguarded) << a.error;
  ASSERT_EQ(b.outcome, ProfileClaim::Outcome::unguarded) << b.error;
  ASSERT_TRUE(a.claim->listen());
  EXPECT_FALSE(b.claim->listen());
  EXPECT_FALSE(b.claim->answering());
  int raised_a = 0;
  int raised_b = 0;
  a.claim->on_raise([&](const ActivationTokens&) { ++raised_a; });
  b.claim->on_raise([&](const ActivationTokens&) { ++raised_b; });
  EXPECT_EQ(claim_elsewhere(folder, 20s, {}, unlockable).outcome, ProfileClaim::Outcome::handed_over);
  EXPECT_EQ(raised_a, 1);
  EXPECT_EQ(raised_b, 0);

  // Another program's socket in the place of a's: a leaves it as it goes.
  const std::filesystem::path socket_path = folder / kProgramSocketFileName;
  std::filesystem::remove(socket_path);
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size() + 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  a.claim.reset();
  EXPECT_TRUE(std::filesystem::is_socket(socket_path));
  ::close(other);
  b.claim.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tolvane::app
