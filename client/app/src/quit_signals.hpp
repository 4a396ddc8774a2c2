// Quitting by signal: SIGINT (Ctrl+C in the terminal the program was started
// from) and SIGTERM (the system's or a service manager's request to end)
// quit the event loop as closing the window does, so the program ends the
// orderly way: the connection is closed with a close frame and the threads
// are stopped. Without this they would end the process on the spot.
#pragma once

namespace tolvane::app {

// Installs the handlers; call once, after the application object exists.
// The first of these signals asks the event loop to quit and puts back the
// default action, so a second one ends a quit that hangs at once. A signal
// ignored when the program started (started with nohup, say) stays ignored.
// Whether the handlers are in place.
bool quit_on_signals();

}  // namespace tolvane::app
