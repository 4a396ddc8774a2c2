// Push-to-talk: one key or mouse button, bound by its Windows virtual-key
// code (the code the page's keyboard events carry), watched system-wide so
// that it also works while the window is in the background. A press or
// release of the bound input is reported as the event "ptt" (true / false),
// only when the state changes. Input is only observed, never swallowed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tolvane::app::ptt {

// Binding values: 0 none; 1-3 (left, right button, cancel) never match;
// 4-6 the middle and the two extra mouse buttons; 7 and above a key.
inline constexpr std::uint32_t kNoBinding = 0;
inline constexpr std::uint32_t kMiddleButton = 4;
inline constexpr std::uint32_t kExtraButton1 = 5;
inline constexpr std::uint32_t kExtraButton2 = 6;
inline constexpr std::uint32_t kFirstKeyCode = 7;

// Hands the new state to the page ("ptt" with true or false). Must not throw.
using Emit = std::function<void(bool pressed)>;

class PushToTalk;

// Starts the watcher thread for `target`. Returns false when no thread could
// be created. Otherwise the thread calls `report` once with whether its
// system-wide watch is in place; a thread that ends without reporting counts
// as false.
using HookStarter = std::function<bool(PushToTalk& target, std::function<void(bool)> report)>;

class PushToTalk {
 public:
  explicit PushToTalk(HookStarter start_hooks) : start_hooks_(std::move(start_hooks)) {}
  PushToTalk(const PushToTalk&) = delete;
  PushToTalk& operator=(const PushToTalk&) = delete;

  // The command: keeps the first emitter it is given, swaps the binding
  // (reporting a release when it changed), and answers true for 0, else
  // whether the watch is in place. The first non-zero code starts the
  // watcher and blocks until it reports; a failure is final for this object.
  bool set_key(std::uint32_t vk, Emit on_change);

  // Emits `pressed` if it differs from the last state (which it records
  // even when no emitter is known yet).
  void report(bool pressed);

  // What the watcher calls for each key event (as a virtual-key code) and
  // each press or release of a mouse button (4, 5 or 6; others are ignored).
  void on_key(std::uint32_t vk, bool down);
  void on_button(std::uint32_t button, bool down);

  std::uint32_t binding() const { return binding_.load(); }

 private:
  bool hooks_ok();

  HookStarter start_hooks_;
  std::atomic<std::uint32_t> binding_{kNoBinding};
  std::atomic<bool> pressed_{false};
  std::once_flag emit_once_;
  std::atomic<bool> has_emit_{false};
  Emit emit_;
  std::once_flag hooks_once_;
  bool hooks_ok_ = false;
};

// The program's one instance, watching the X11 display's raw input (false
// where there is no X11 display or no XInput 2). Lives until the process ends.
PushToTalk& process_push_to_talk();

// The watcher on the X11 display named by $DISPLAY: a detached thread
// "ptt-hook" reading XInput 2 raw key and button events of the whole screen.
bool start_x11_hooks(PushToTalk& target, std::function<void(bool)> report);

// The virtual-key code of an unshifted X keysym (as the engine gives its
// keyboard events' keyCode): letters, digits, function, navigation, keypad,
// punctuation and side-specific modifier keys. 0 for anything else.
std::uint32_t vk_for_keysym(unsigned long keysym);

// The binding value of an X pointer button: 2 (middle) gives 4, 8 (back)
// gives 5, 9 (forward) gives 6, anything else 0.
std::uint32_t binding_for_x_button(unsigned int button);

}  // namespace tolvane::app::ptt
