#include "ptt.hpp"

#include <future>
#include <memory>
#include <utility>

namespace tolvane::app::ptt {

bool PushToTalk::set_key(std::uint32_t vk, Emit on_change) {
  // Only the first caller's emitter is kept; later ones are dropped.
  std::call_once(emit_once_, [&] {
    emit_ = std::move(on_change);
    has_emit_.store(true);
  });
  const std::uint32_t old = binding_.exchange(vk);
  // An input held under the old binding counts as released.
  if (old != vk) report(false);
  if (vk == kNoBinding) return true;
  return hooks_ok();
}

void PushToTalk::report(bool pressed) {
  if (pressed_.exchange(pressed) == pressed) return;
  if (!has_emit_.load()) return;
  try {
    emit_(pressed);
  } catch (...) {
    // A failed emission is dropped: nothing is reported or retried.
  }
}

void PushToTalk::on_key(std::uint32_t vk, bool down) {
  const std::uint32_t binding = binding_.load();
  if (binding < kFirstKeyCode || vk != binding) return;
  report(down);
}

void PushToTalk::on_button(std::uint32_t button, bool down) {
  const std::uint32_t binding = binding_.load();
  if (binding < kMiddleButton || binding > kExtraButton2 || button != binding) return;
  report(down);
}

bool PushToTalk::hooks_ok() {
  std::call_once(hooks_once_, [this] {
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = promise->get_future();
    // The reporter holds the only reference to the promise: a watcher that
    // ends without reporting breaks it, which reads as false.
    auto report = [promise](bool ok) {
      try {
        promise->set_value(ok);
      } catch (const std::future_error&) {
        // reported twice: the first answer stands
      }
    };
    promise.reset();
    bool started = false;
    try {
      started = start_hooks_ && start_hooks_(*this, std::move(report));
    } catch (...) {
      started = false;
    }
    if (!started) {
      hooks_ok_ = false;
      return;
    }
    try {
      hooks_ok_ = answer.get();
    } catch (const std::future_error&) {
      hooks_ok_ = false;
    }
  });
  return hooks_ok_;
}

PushToTalk& process_push_to_talk() {
  // Never destroyed: the watcher thread may use it until the process ends.
  static PushToTalk* instance = new PushToTalk(start_x11_hooks);
  return *instance;
}

std::uint32_t vk_for_keysym(unsigned long keysym) {
  // Letters and digits share their codes with ASCII upper case and digits.
  if (keysym >= 'a' && keysym <= 'z') return static_cast<std::uint32_t>(keysym - 'a' + 'A');
  if (keysym >= 'A' && keysym <= 'Z') return static_cast<std::uint32_t>(keysym);
  if (keysym >= '0' && keysym <= '9') return static_cast<std::uint32_t>(keysym);
  // F1-F24
  if (keysym >= 0xffbe && keysym <= 0xffd5) return static_cast<std::uint32_t>(0x70 + (keysym - 0xffbe));
  // Keypad digits
  if (keysym >= 0xffb0 && keysym <= 0xffb9) return static_cast<std::uint32_t>(0x60 + (keysym - 0xffb0));
  switch (keysym) {
    case 0x0020: return 0x20;  // space
    case 0x003b: return 0xBA;  // semicolon
    case 0x003d: return 0xBB;  // equal
    case 0x002c: return 0xBC;  // comma
    case 0x002d: return 0xBD;  // minus
    case 0x002e: return 0xBE;  // period
    case 0x002f: return 0xBF;  // slash
    case 0x0060: return 0xC0;  // grave
    case 0x005b: return 0xDB;  // bracketleft
    case 0x005c: return 0xDC;  // backslash
    case 0x005d: return 0xDD;  // bracketright
    case 0x0027: return 0xDE;  // apostrophe
    case 0x003c: return 0xE2;  // less (the extra key of ISO keyboards)
    case 0xff08: return 0x08;  // BackSpace
    case 0xff09: return 0x09;  // Tab
    case 0xfe20: return 0x09;  // ISO_Left_Tab
    case 0xff0d: return 0x0D;  // Return
    case 0xff8d: return 0x0D;  // KP_Enter
    case 0xff13: return 0x13;  // Pause
    case 0xff14: return 0x91;  // Scroll_Lock
    case 0xff1b: return 0x1B;  // Escape
    case 0xff50: case 0xff95: return 0x24;  // Home, KP_Home
    case 0xff51: case 0xff96: return 0x25;  // Left
    case 0xff52: case 0xff97: return 0x26;  // Up
    case 0xff53: case 0xff98: return 0x27;  // Right
    case 0xff54: case 0xff99: return 0x28;  // Down
    case 0xff55: case 0xff9a: return 0x21;  // Page_Up
    case 0xff56: case 0xff9b: return 0x22;  // Page_Down
    case 0xff57: case 0xff9c: return 0x23;  // End
    case 0xff9d: return 0x0C;               // KP_Begin (clear)
    case 0xff63: case 0xff9e: return 0x2D;  // Insert
    case 0xffff: case 0xff9f: return 0x2E;  // Delete
    case 0xff61: return 0x2C;  // Print
    case 0xff67: return 0x5D;  // Menu
    case 0xff7f: return 0x90;  // Num_Lock
    case 0xffaa: return 0x6A;  // KP_Multiply
    case 0xffab: return 0x6B;  // KP_Add
    case 0xffac: return 0x6C;  // KP_Separator
    case 0xffad: return 0x6D;  // KP_Subtract
    case 0xffae: return 0x6E;  // KP_Decimal
    case 0xffaf: return 0x6F;  // KP_Divide
    case 0xffe1: return 0xA0;  // Shift_L
    case 0xffe2: return 0xA1;  // Shift_R
    case 0xffe3: return 0xA2;  // Control_L
    case 0xffe4: return 0xA3;  // Control_R
    case 0xffe5: return 0x14;  // Caps_Lock
    case 0xffe7: case 0xffe9: return 0xA4;  // Meta_L, Alt_L
    case 0xffe8: case 0xffea: case 0xfe03: return 0xA5;  // Meta_R, Alt_R, ISO_Level3_Shift (AltGr)
    case 0xffeb: return 0x5B;  // Super_L
    case 0xffec: return 0x5C;  // Super_R
    default: return 0;
  }
}

std::uint32_t binding_for_x_button(unsigned int button) {
  switch (button) {
    case 2: return kMiddleButton;
    case 8: return kExtraButton1;
    case 9: return kExtraButton2;
    default: return 0;
  }
}

}  // namespace tolvane::app::ptt
