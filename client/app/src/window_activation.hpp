// Bringing the program's window forward when a later start of its profile
// asks for it, with the activation token that start's launcher gave it:
// window systems that prevent focus stealing let a window come forward only
// for a token (Wayland's xdg-activation) or a startup notification id with
// the launch's time (X11's DESKTOP_STARTUP_ID).
#pragma once

#include <string>
#include <string_view>

#include "profile_claim.hpp"

class QWidget;

namespace tolvane::app {

// Shows `window` (out of its minimized state), raises it and asks for it to
// be activated, passing on `tokens` as the window system in use takes them.
void bring_window_forward(QWidget& window, const ActivationTokens& tokens);

// The message that ends the startup notification of `startup_id`:
// "remove: ID=<id>", the id in double quotes, each '"' and '\' in it after a
// backslash, when it holds a space, '"' or '\' (the message's own format:
// key=value pairs separated by spaces).
std::string startup_notification_removal(std::string_view startup_id);

// The launch time in an X11 startup notification id ("..._TIME<n>"), or 0.
unsigned long startup_id_time(const std::string& startup_id);

}  // namespace tolvane::app
