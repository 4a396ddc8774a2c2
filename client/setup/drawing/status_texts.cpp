/*
 * Turns the state of an installation run into the words the setup window shows. A result code
 * becomes a failure text, a status carrying such a text hands it on as its status line, and the
 * title puts a prefix before that line. The functions keep no state between calls.
 */
#include "status_texts.h"

#include <cmath>

#ifndef CALVAREN_SETUP_WEB_DOMAIN
#define CALVAREN_SETUP_WEB_DOMAIN "calvaren.app"
#endif

namespace calvaren_setup {

const char* setup_web_domain() { return CALVAREN_SETUP_WEB_DOMAIN; }

std::string setup_status_text(const SetupStatus& status, float progress) {
  switch (status.kind) {
    case SetupStatus::Kind::Installing: {
      const float whole = std::floor(progress);
      unsigned percent = 0;
      // The limits come before the cast, since converting a float outside the range of unsigned is
      // undefined: 42.9 gives 42, while 99.5, 100 and infinity give 99.
      if (whole >= 99.0f) {
        percent = 99;
      } else if (whole > 0.0f) {  // false for NaN and negatives
        percent = static_cast<unsigned>(whole);
      }
      return "Installing\u2026 " + std::to_string(percent) + "%";
    }
    case SetupStatus::Kind::Done:
      return "Done. Opening Calvaren\u2026";
    case SetupStatus::Kind::Failed:
      return status.failure_text;
  }
  return {};
}

std::string setup_error_text(std::uint32_t code) {
  switch (code) {
    case 2:
      return "Calvaren couldn't be installed. If a newer version is already installed, "
             "open it from your applications menu.";
    case kSetupCodeIncomplete:
      // The first piece is made a std::string because two C strings cannot be joined with +.
      return std::string("This setup file is incomplete. Download Calvaren again from ") + setup_web_domain() + ".";
    case kSetupCodeWriteFailed:
      return "Couldn't unpack the installer. Free up some disk space, then try again.";
    case kSetupCodeStartFailed:
      return "The system didn't let the installer start. Check your security software, then try again.";
    default:
      return "Calvaren couldn't be installed (error " + std::to_string(code) +
             "). Try again, or download it again from " + setup_web_domain() + ".";
  }
}

std::string setup_window_title(const SetupStatus& status, float progress) {
  const std::string prefix = "Calvaren Setup \u2013 ";
  // The title drops the status line's words about opening.
  if (status.kind == SetupStatus::Kind::Done) return prefix + "Done";
  return prefix + setup_status_text(status, progress);
}

}  // namespace calvaren_setup
