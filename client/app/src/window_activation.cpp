#include "window_activation.hpp"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QWidget>

#include <charconv>
#include <cstring>

// (Xlib after Qt: its macros would otherwise meet Qt's names)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvane::app {
namespace {

// Ends the launcher's startup notification for `id` (its busy pointer or
// entry goes): its remove message sent to the root window in 20-byte
// pieces, the first as _NET_STARTUP_INFO_BEGIN and the rest as
// _NET_STARTUP_INFO.
void end_startup_notification(Display* display, Window root, const std::string& id) {
  const std::string message = startup_notification_removal(id);
  const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
  const std::size_t length = message.size() + 1;  // with its closing NUL
  for (std::size_t sent = 0; sent < length; sent += 20) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = sent == 0 ? begin : more;
    event.xclient.format = 8;
    std::memcpy(event.xclient.data.b, message.c_str() + sent, std::min<std::size_t>(20, length - sent));
    XSendEvent(display, root, False, PropertyChangeMask, &event);
  }
}

// X11: the window carries the start's id, and the window manager is asked
// to activate it as of the launch's time, as the start itself would have
// been activated had it opened a window.
void activate_for_startup_id(QWidget& window, const std::string& id) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 != nullptr ? x11->display() : nullptr;
  if (display == nullptr) {
    window.activateWindow();
    return;
  }
  const Window handle = static_cast<Window>(window.winId());
  const Window root = DefaultRootWindow(display);
  XChangeProperty(display, handle, XInternAtom(display, "_NET_STARTUP_ID", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = handle;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // asked for by an application
  event.xclient.data.l[1] = static_cast<long>(startup_id_time(id));
  event.xclient.data.l[2] = 0;
  XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  end_startup_notification(display, root, id);
  XFlush(display);
}

}  // namespace

std::string startup_notification_removal(std::string_view startup_id) {
  std::string message = "remove: ID=";
  if (startup_id.find_first_of(" \"\\") == std::string_view::npos) return message.append(startup_id);
  message += '"';
  for (const char c : startup_id) {
    if (c == '"' || c == '\\') message += '\\';
    message += c;
  }
  return message += '"';
}

unsigned long startup_id_time(const std::string& startup_id) {
  const std::size_t at = startup_id.rfind("_TIME");
  if (at == std::string::npos) return 0;
  const char* first = startup_id.data() + at + 5;
  const char* last = startup_id.data() + startup_id.size();
  unsigned long time = 0;
  const auto [end, error] = std::from_chars(first, last, time);
  return error == std::errc() && end == last && first != last ? time : 0;
}

void bring_window_forward(QWidget& window, const ActivationTokens& tokens) {
  window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("wayland")) {
    // The compositor's token is read from the environment by Qt's Wayland
    // activation, which takes it out again once used.
    if (!tokens.xdg_activation_token.empty()) {
      qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(tokens.xdg_activation_token));
    }
    window.activateWindow();
    // Used now, or of no use (a compositor without activation): it is not
    // left behind for a later activation to pass on.
    if (!tokens.xdg_activation_token.empty()) qunsetenv("XDG_ACTIVATION_TOKEN");
  } else if (platform == QLatin1String("xcb") && !tokens.desktop_startup_id.empty()) {
    activate_for_startup_id(window, tokens.desktop_startup_id);
  } else {
    window.activateWindow();
  }
}

}  // namespace tolvane::app
