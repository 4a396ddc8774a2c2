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
// Where the folder's file system locks nothing, the socket alone keeps a
// second program away: a start hands over to a program that answers there,
// and a program that starts listens there all the same. Only two starts at
// the very same moment can then both run; the profile's files are written
// so that two writers do not tear them.
//
// The socket is a door into the program that any process of the user can
// knock on, so what comes through it is bounded: a few connections are held
// at once, each for a short time, and the window is raised no more often
// than it can usefully be. A start's request is read as its connection is
// taken, so it needs none of the places held: those go to connections that
// have not sent a whole request, a new one taking the place of the oldest.
// However many connections arrive, and whatever happens to one, the program
// keeps its descriptors, its window and its listening socket; and a start
// that meets a program whose socket it cannot get through says so within a
// bound of its own rather than waiting on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::app {

inline constexpr const char* kProgramLockFileName = "program.lock";
inline constexpr const char* kProgramSocketFileName = "program.sock";
// How long a start waits for a program that holds the profile but does not
// listen (it may itself be starting, or ending and about to let the lock go).
inline constexpr std::chrono::seconds kProfileClaimPatience{30};
// How long a start keeps trying to be answered by a program that listens:
// its request is answered as soon as its connection is taken, so only a
// program whose event loop is stuck, or whose socket something else keeps
// full, makes it wait this long.
inline constexpr std::chrono::seconds kClaimAnswerPatience{5};
// Connections held open at once while their requests come; one more takes
// the place of the oldest.
inline constexpr int kClaimConnectionsHeld = 4;
// How long a connection may take to send its request.
inline constexpr std::chrono::milliseconds kClaimRequestDeadline{2000};
// The window is brought forward at most once in this time; requests within
// it are answered, and the last of them brings it forward once it is over.
inline constexpr std::chrono::milliseconds kClaimRaiseInterval{1000};
// The exit status of a start that was to hand over only and found no
// program of the profile running.
inline constexpr int kFreeProfileStatus = 3;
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

// How a start claims a profile.
struct ProfileClaimOptions {
  // How long a program that holds the lock may go without listening.
  std::chrono::milliseconds patience = kProfileClaimPatience;
  // How long a program that listens may go without answering.
  std::chrono::milliseconds answer_patience = kClaimAnswerPatience;
  // Hand over or take nothing: where the profile is free (or becomes free
  // while its program ends), the outcome is `free`, with nothing held.
  bool hand_over_only = false;
  // How the lock file is locked (flock(2)); a test puts a refusal in its place.
  int (*lock)(int fd, int operation) = nullptr;
};

class ProfileClaim {
 public:
  enum class Outcome {
    claimed,     // this program is the profile's only one
    unguarded,   // the folder cannot be locked (`error` says why) and no
                 // program answers on its socket: this program runs, and
                 // listens, without the lock
    handed_over, // the running program was asked to bring its window forward
    free,        // (only when asked to hand over alone) no program of the
                 // profile runs, or the one that did has ended
    failed,      // neither: `error` says why
  };
  struct Attempt {
    Outcome outcome = Outcome::failed;
    std::unique_ptr<ProfileClaim> claim;  // set when claimed or unguarded
    std::string error;
  };
  using Options = ProfileClaimOptions;

  // Takes the profile `folder` (which exists) for this program, or hands the
  // start over to the program that has it, passing on `tokens`; needs no Qt
  // application object, so a start that is handed over makes none. Blocks
  // for at most about `patience` while a program holds the lock without
  // listening, and for at most about `answer_patience` while one listens
  // without answering.
  static Attempt claim(const std::filesystem::path& folder, const ActivationTokens& tokens = {},
                       const Options& options = {});

  ~ProfileClaim();
  ProfileClaim(const ProfileClaim&) = delete;
  ProfileClaim& operator=(const ProfileClaim&) = delete;

  // Listens for later starts (a Qt application object exists; their
  // requests are answered from its event loop). Answers whether it does.
  // Without the lock, a socket another program answers on is left to it.
  // `request_deadline` is how long a connection may take to send its request.
  bool listen(std::chrono::milliseconds request_deadline = kClaimRequestDeadline);
  // What a later start's request does (main thread, from the event loop).
  void on_raise(std::function<void(const ActivationTokens&)> raise);
  // Whether later starts can reach this program (the socket listens). Without
  // it the lock is still held: later starts wait, then fail.
  bool answering() const;
  // Whether this program holds the lock (false when the folder locks nothing).
  bool guarded() const { return lock_fd_ >= 0; }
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
