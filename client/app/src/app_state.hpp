// The one application state that commands working on the profile, the
// session or transfers receive, and the set-up step that creates it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tolvane/conn/core_client.hpp>
#include <tolvane/conn/session.hpp>
#include <tolvane/files/transfer.hpp>
#include <tolvane/updater/updater.hpp>

#include "result.hpp"

namespace tolvane::app {

// The application-wide slot for at most one update found by check_update.
using PendingUpdate = tolvane::updater::PendingUpdate;

struct AppState {
  std::string profile_name;
  std::filesystem::path profile_folder;
  std::shared_ptr<conn::CoreClient> core;  // keys, session, pins and HTTP client
  conn::SessionHooks hooks;                // how sessions emit "srv" events and process server messages
  // Uploads and downloads of the core's session: the transfer registry (ids
  // from 1, a cancel flag each) and the first-come limit of three uploads.
  std::shared_ptr<files::Transfers> transfers;
  std::atomic<std::uint64_t> highest_transfer_id{0};  // the largest id handed to the page
};

// The application-data folder: $XDG_DATA_HOME (when set to an absolute path)
// or $HOME/.local/share, then the application identifier.
Result<std::filesystem::path> resolve_app_data_folder(const char* xdg_data_home, const char* home,
                                                       std::string_view identifier);

// Creates `folder` and every missing parent, each with mode 0700 (an existing
// folder is fine). The error text names the folder and the system's reason.
Result<std::filesystem::path> create_private_folder(const std::filesystem::path& folder);

// The file-system half of the set-up step: resolves the application-data
// folder, creates "profiles/<profile>" inside it and returns the state.
Result<std::shared_ptr<AppState>> setup_app_state(const char* xdg_data_home, const char* home,
                                                  std::string_view identifier, std::string_view profile);

// The core half of the set-up step: builds the core client on the profile's
// "pins.json" with `timings`, restores the saved identity (silently: any
// failure leaves no identity), and wires the session hooks and the transfers
// to `emit`, which may be called from any thread, and the connection's
// back-pressure to `event_room` (see conn::SessionHooks::event_room).
void attach_core(AppState& st, std::function<void(std::string name, std::string payload)> emit,
                 std::function<bool(std::function<void()> on_room)> event_room = nullptr,
                 conn::Timings timings = {});

// Test hook: the connection's limits from TOLVANE_TEST_TIMINGS, a list of
// name=milliseconds (connect, reply, ping, answer) separated by commas;
// names not given keep their usual values.
conn::Timings test_timings();
conn::Timings parse_timings(std::string_view text);

// The environment of the sign-in commands.
conn::AccountEnv account_env(const AppState& st);

// Notes a transfer id handed to the page, so that exit can cancel it.
std::uint64_t note_transfer(AppState& st, std::uint64_t id);

// Stops what can still emit: closes the connection with a close frame
// (waiting at most conn::kQuitCloseLimit for it to end), cancels the
// transfers still running and waits for them to end, then stops the core's
// threads. For orderly exit, after the last command has answered.
void shut_down_core(AppState& st);

// The window title for a profile: nullopt for "default" (the title of the
// configuration stays), else "Calvaren (<profile>)".
std::optional<std::string> title_for_profile(std::string_view product_name, std::string_view profile);

}  // namespace tolvane::app
