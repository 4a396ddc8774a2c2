// What the programs this program starts are handed: the browser that opens
// a link, an update's installer.
//
// The program changes its own environment for the engine's processes: the
// C library's tunables for their allocator (heap_keeper.hpp), the engine's
// flags (shell.cpp), Qt's drawing without a GPU. The engine starts its
// processes from its own threads whenever it needs one, each with the
// program's environment of that moment, so the changes stay for the
// program's whole run. None of them is for another program: a browser
// started with them would run its whole life with two malloc arenas.
// Setting the environment back around each start of another program would
// race with the engine's threads, which read it at any time (setenv and
// getenv on two threads are a data race). So the environment is copied at
// the very start, before anything changes it, and every other program is
// started with the copy.
//
// The copy leaves out what the launcher gave this start alone to bring its
// window forward (an X11 startup id, a Wayland activation token): this
// start uses it, and another program handed it would take the focus, or
// end the launcher's notice, in this start's name.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tolvane::app {

inline constexpr std::array<std::string_view, 2> kLaunchTokenVariables = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};

// The entries (NAME=value) of `environment` (a null-terminated array, as
// environ) that a started program is handed: all but the launch tokens, in
// their order. Pure, for tests.
std::vector<std::string> environment_to_hand_on(const char* const* environment);

// Copies the environment for the programs this one starts. Called first
// thing in main, before anything changes the environment and before any
// thread starts; later calls change nothing.
void keep_environment_for_started_programs();

// The copy, as a null-terminated array for posix_spawn (made at the first
// call if main made none); valid for the program's life.
char* const* environment_for_started_programs();

// The program that opens a link for the user, as the desktop chooses it:
// xdg-open, else the program named by DEFAULT_BROWSER or BROWSER, each found
// on the PATH (a name with a slash is taken as a path), all read from
// `environment` (NAME=value entries). Its path, or none.
std::optional<std::string> link_opener(const std::vector<std::string>& environment);

// Opens `url` (already checked and encoded) with the link opener, started
// with the environment kept for started programs, in a session of its own;
// a thread of its own waits for it to end.
Result<bool> open_link(const std::string& url);

}  // namespace tolvane::app
