// One program per profile. The program that starts on a profile first holds
// an exclusive lock on "program.lock" in the profile folder for as long as
// it runs, and listens on the local socket "program.sock" beside it. The
// system lets the lock go when the process ends, however it ends, so a
// crashed program leaves nothing that blocks the next start (the socket
// file it leaves is replaced by the next holder of the lock). A later start
// on the same profile finds the lock held, asks the running program through
// the socket to bring its window forward (passing on the activation token
// its launcher gave it, so a window system that asks for one lets the
// window come forward), and ends; nothing of the profile (pins, identity,
// web storage) is opened by it. The socket lives in the profile folder,
// which is the user's own (0700), so no other user can reach it.
//
// The socket is a door into the program that any process of the user can
// knock on, so what comes through it is bounded: a few connections are held
// at once (the rest are closed as they come), each for a short time, and
// the window is raised no more often than it can usefully be. However many
// connections arrive, and whatever happens to one, the program keeps its
// descriptors, its window and its listening socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::app {

inline constexpr const char* kProgramLockFileName = "program.lock";
inline constexpr const char* kProgramSocketFileName = "program.sock";
// How long a start waits for a program that holds the profile to answer (it
// may itself be starting, or ending and about to let the lock go).
inline constexpr std::chrono::seconds kProfileClaimPatience{30};
// Connections held open at once; one more is closed as soon as it is taken.
inline constexpr int kClaimConnectionsHeld = 4;
// How long a connection may take to send its request.
inline constexpr std::chrono::milliseconds kClaimRequestDeadline{2000};
// The window is brought forward at most once in this time; requests within
// it are answered, and the last of them brings it forward once it is over.
inline constexpr std::chrono::milliseconds kClaimRaiseInterval{1000};
// The longest activation token passed on (the window systems' own are far
// shorter).
inline constexpr std::size_t kActivationTokenMaxBytes = 256;

// What a start's launcher gave it for bringing a window forward: a Wayland
// compositor's activation token (XDG_ACTIVATION_TOKEN) and an X11 startup
// notification id (DESKTOP_STARTUP_ID). Either may be empty.
struct ActivationTokens {
  std::string xdg_activation_token;
  std::string desktop_startup_id;
  bool operator==(const ActivationTokens&) const = default;
};

// The tokens of this process's environment; read them before the Qt
// application object exists (the X11 platform takes DESKTOP_STARTUP_ID out
// of the environment as it starts). A token that is not a plain printable
// word, or longer than kActivationTokenMaxBytes, is left out.
ActivationTokens activation_tokens_from_environment();

// The request line a start sends, and its reading (false for anything that
// is not one).
std::string raise_request(const ActivationTokens& tokens);
bool read_raise_request(std::string_view line, ActivationTokens& tokens);

class ProfileClaimListener;

class ProfileClaim {
 public:
  enum class Outcome {
    claimed,     // this program is the profile's only one
    unguarded,   // the folder cannot be locked: this program runs without
                 // the claim (`error` says why), as the only check is lost
    handed_over, // the running program was asked to bring its window forward
    failed,      // neither: `error` says why
  };
  struct Attempt {
    Outcome outcome = Outcome::failed;
    std::unique_ptr<ProfileClaim> claim;  // set when claimed
    std::string error;
  };
  // How the lock file is locked (flock(2)); a test puts a refusal in its place.
  using LockFunction = int (*)(int fd, int operation);

  // Takes the profile `folder` (which exists) for this program, or hands the
  // start over to the program that has it, passing on `tokens`; needs no Qt
  // application object, so a start that is handed over makes none. Blocks
  // for at most about `patience` while a program holds the lock without
  // answering.
  static Attempt claim(const std::filesystem::path& folder, const ActivationTokens& tokens = {},
                       std::chrono::milliseconds patience = kProfileClaimPatience,
                       LockFunction lock = nullptr);

  ~ProfileClaim();
  ProfileClaim(const ProfileClaim&) = delete;
  ProfileClaim& operator=(const ProfileClaim&) = delete;

  // Listens for later starts (a Qt application object exists; their
  // requests are answered from its event loop). Answers whether it does.
  bool listen();
  // What a later start's request does (main thread, from the event loop).
  void on_raise(std::function<void(const ActivationTokens&)> raise);
  // Whether later starts can reach this program (the socket listens). Without
  // it the lock is still held: later starts wait, then fail.
  bool answering() const;
  // Stops answering later starts, while the lock is kept until this object
  // goes: a start during the program's shutdown waits for the lock rather
  // than asking a program whose window is gone.
  void stop_answering();
  // Connections held open now (for tests).
  int connections_held() const;

 private:
  ProfileClaim(std::filesystem::path folder, int folder_fd, int lock_fd);

  std::filesystem::path folder_;
  int folder_fd_ = -1;
  int lock_fd_ = -1;
  std::unique_ptr<ProfileClaimListener> listener_;
  std::function<void(const ActivationTokens&)> raise_;
};

}  // namespace tolvane::app
