#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
Elsewhere claim_elsewhere(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
  Elsewhere out;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    const ProfileClaim::Attempt attempt = ProfileClaim::claim(folder, patience);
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

    ProfileClaim::Attempt first = ProfileClaim::claim(folder, 2s);
    ASSERT_EQ(first.outcome, ProfileClaim::Outcome::claimed) << first.error;
    ASSERT_TRUE(first.claim->answering());
    int raised = 0;
    first.claim->on_raise([&raised] { ++raised; });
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
// it, and gives up, saying so, when it does not let go.
TEST(ProfileClaim, StartWaitsWhileTheHolderEnds) {
  application();
  const std::filesystem::path folder = fresh_folder();
  ProfileClaim::Attempt first = ProfileClaim::claim(folder, 2s);
  ASSERT_EQ(first.outcome, ProfileClaim::Outcome::claimed) << first.error;
  first.claim->stop_answering();
  EXPECT_FALSE(std::filesystem::exists(folder / kProgramSocketFileName));

  const Elsewhere refused = claim_elsewhere(folder, 300ms);
  EXPECT_EQ(refused.outcome, ProfileClaim::Outcome::failed);
  EXPECT_NE(refused.error.find("in use"), std::string::npos) << refused.error;

  // The holder lets go while a start waits (had the start not begun to wait
  // yet, it finds the profile free: the same end).
  Elsewhere waited;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    const ProfileClaim::Attempt attempt = ProfileClaim::claim(folder, 20s);
    waited = {attempt.outcome, attempt.error};
  }));
  thread->start();
  thread->wait(QDeadlineTimer(200));
  first.claim.reset();
  thread->wait();
  EXPECT_EQ(waited.outcome, ProfileClaim::Outcome::claimed) << waited.error;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tolvane::app
