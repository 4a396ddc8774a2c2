// The push-to-talk watcher on X11: a connection of its own to the display,
// listening to XInput 2 raw key and button events on the root window. Raw
// events reach every client that asks for them, whichever window has the
// focus or a grab, and listening takes nothing away from the application
// that receives the input.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <pthread.h>

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "ptt.hpp"

namespace tolvane::app::ptt {
namespace {

// Keypad keys read as navigation keys at level 0 and as digits at level 1
// (NumLock); the page's code for such a key may be either.
bool is_keypad_keysym(KeySym keysym) { return keysym >= 0xff80 && keysym <= 0xffbd; }

void handle_raw(Display* display, PushToTalk& target, int evtype, const XIRawEvent& raw) {
  switch (evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      const bool down = evtype == XI_RawKeyPress;
      const auto keycode = static_cast<KeyCode>(raw.detail);
      const KeySym base = XkbKeycodeToKeysym(display, keycode, 0, 0);
      const std::uint32_t vk = vk_for_keysym(base);
      if (vk != 0) target.on_key(vk, down);
      if (is_keypad_keysym(base)) {
        const std::uint32_t shifted = vk_for_keysym(XkbKeycodeToKeysym(display, keycode, 0, 1));
        if (shifted != 0 && shifted != vk) target.on_key(shifted, down);
      }
      break;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
      const std::uint32_t button = binding_for_x_button(static_cast<unsigned int>(raw.detail));
      if (button != 0) target.on_button(button, evtype == XI_RawButtonPress);
      break;
    }
    default:
      break;
  }
}

// Opens the display and asks for raw input; nullptr (and no connection left
// open) when there is no display or no XInput 2.
Display* open_raw_input(int& xi_opcode) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int first_event = 0;
  int first_error = 0;
  int major = 2;
  // XInput 2.1 or later delivers raw events to the root window even while
  // another client holds a grab (a pressed button grabs the pointer for the
  // window under it); 2.0 withholds them then.
  int minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &first_event, &first_error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    return nullptr;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof bits;
  mask.mask = bits;
  if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success) {
    XCloseDisplay(display);
    return nullptr;
  }
  XSync(display, False);
  return display;
}

void watch(PushToTalk& target, std::function<void(bool)> report) {
  pthread_setname_np(pthread_self(), "ptt-hook");
  int xi_opcode = 0;
  Display* display = open_raw_input(xi_opcode);
  report(display != nullptr);
  report = nullptr;
  if (display == nullptr) return;
  // Runs until the process ends (or the display goes away, which ends the
  // process's Xlib connection with it).
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode) continue;
    if (!XGetEventData(display, cookie)) continue;
    handle_raw(display, target, cookie->evtype, *static_cast<const XIRawEvent*>(cookie->data));
    XFreeEventData(display, cookie);
  }
}

}  // namespace

bool start_x11_hooks(PushToTalk& target, std::function<void(bool)> report) {
  try {
    std::thread(watch, std::ref(target), std::move(report)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tolvane::app::ptt
