// One program per profile. The program that starts on a profile first holds
// an exclusive lock on "program.lock" in the profile folder for as long as
// it runs, and listens on the local socket "program.sock" beside it. The
// system lets the lock go when the process ends, however it ends, so a
// crashed program leaves nothing that blocks the next start (the socket
// file it leaves is replaced by the next holder of the lock). A later start
// on the same profile finds the lock held, asks the running program through
// the socket to bring its window forward, and ends; nothing of the profile
// (pins, identity, web storage) is opened by it. The socket lives in the
// profile folder, which is the user's own (0700), so no other user can
// reach it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace tolvane::app {

inline constexpr const char* kProgramLockFileName = "program.lock";
inline constexpr const char* kProgramSocketFileName = "program.sock";
// How long a start waits for a program that holds the profile to answer (it
// may itself be starting, or ending and about to let the lock go).
inline constexpr std::chrono::seconds kProfileClaimPatience{30};

class ProfileClaim {
 public:
  enum class Outcome {
    claimed,     // this program is the profile's only one
    handed_over, // the running program was asked to bring its window forward
    failed,      // neither: `error` says why
  };
  struct Attempt {
    Outcome outcome = Outcome::failed;
    std::unique_ptr<ProfileClaim> claim;  // set when claimed
    std::string error;
  };

  // Takes the profile `folder` (which exists) for this program, or hands the
  // start over to the program that has it. Needs a Qt application object;
  // the running program's answer comes from its event loop. Blocks for at
  // most about `patience` while a program holds the lock without answering.
  static Attempt claim(const std::filesystem::path& folder,
                       std::chrono::milliseconds patience = kProfileClaimPatience);

  ~ProfileClaim();
  ProfileClaim(const ProfileClaim&) = delete;
  ProfileClaim& operator=(const ProfileClaim&) = delete;

  // What a later start's request does (main thread, from the event loop).
  void on_raise(std::function<void()> raise) { raise_ = std::move(raise); }
  // Whether later starts can reach this program (the socket listens). Without
  // it the lock is still held: later starts wait, then fail.
  bool answering() const;
  // Stops answering later starts, while the lock is kept until this object
  // goes: a start during the program's shutdown waits for the lock rather
  // than asking a program whose window is gone.
  void stop_answering();

 private:
  ProfileClaim(int folder_fd, int lock_fd);
  void listen(const std::filesystem::path& folder);

  int folder_fd_ = -1;
  int lock_fd_ = -1;
  std::unique_ptr<QLocalServer> server_;
  std::function<void()> raise_;
};

}  // namespace tolvane::app
