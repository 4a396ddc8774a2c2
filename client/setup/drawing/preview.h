// The "--render" mode: draws one look of the window off screen at scale 1.5
// and writes it as a 32-bit bottom-up BMP file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render.h"
#include "setup_types.h"

namespace calvaren_setup {

inline constexpr float kPreviewScale = 1.5f;
inline constexpr std::int32_t kPreviewWidth = 660;
inline constexpr std::int32_t kPreviewHeight = 420;
inline constexpr float kPreviewProgress = 62.0f;
inline constexpr float kPreviewAnimTime = 0.9f;

const char* default_preview_path();

struct PreviewRequest {
  std::string path;
  SetupStatus status;
  HoverTarget hover = HoverTarget::None;
};

// Reads the mode's arguments (those after "--render"): the path, then the
// state word ("opening" draws Done, "failed" draws Failed with the code-2
// text and "Try again" hovered, anything else draws Installing).
PreviewRequest preview_request_from_args(int argc, const char* const* argv_after_render);

// The file image of a canvas: 54-byte header, then rows bottom-up, each
// pixel as blue, green, red, 255.
std::vector<std::uint8_t> encode_setup_bmp(const SetupCanvas& canvas);

// Draws and writes the file. Returns 0 on success or the errno of the
// failed create or write. Needs a QGuiApplication.
int render_setup_bmp(const std::string& path, const SetupStatus& status, HoverTarget hover);

}  // namespace calvaren_setup
