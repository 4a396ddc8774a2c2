// The Qt half of the program: the app scheme, the window with its web view,
// the bridge object and the event path to the page.
#pragma once

#include <memory>
#include <string>

#include "app_state.hpp"
#include "config.hpp"

namespace tolvane::app {

// Registers the "tolvane" scheme (secure, CORS-enabled). Must run before the
// QApplication exists.
void register_app_scheme();

// Builds the application from the configuration, creates the main window,
// runs the set-up step for `profile` and runs the event loop. Returns the
// loop's exit code; exits the process when set-up fails.
int run_shell(int argc, char** argv, const BuildContext& ctx, const std::string& profile,
              std::shared_ptr<PendingUpdate> pending);

}  // namespace tolvane::app
