// Types shared by the setup program's drawing, window and preview code.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace calvaren_setup {

// The interactive spot under the pointer; its value is what the renderer
// receives as one byte.
enum class HoverTarget : std::uint8_t {
  None = 0,
  CloseSpot = 1,
  TryAgain = 2,
  CloseButton = 3,
};

// Where the installation stands. A failure owns the text that explains it.
struct SetupStatus {
  enum class Kind : std::uint8_t { Installing, Done, Failed };

  static SetupStatus installing() { return SetupStatus{Kind::Installing, {}}; }
  static SetupStatus done() { return SetupStatus{Kind::Done, {}}; }
  static SetupStatus failed(std::string text) { return SetupStatus{Kind::Failed, std::move(text)}; }

  Kind kind = Kind::Installing;
  std::string failure_text;  // empty unless kind is Failed

  bool operator==(const SetupStatus&) const = default;
};

// Window size in device-independent pixels.
inline constexpr int kSetupWindowWidthDip = 440;
inline constexpr int kSetupWindowHeightDip = 280;
inline constexpr int kSetupCornerDip = 12;

// Scale factor for a DPI reading: DPI / 96 in single precision; a DPI that
// reads 0 gives 1.
float scale_from_dpi(std::uint32_t dpi);

// A DIP size in pixels: round(size x scale), halves away from zero, then
// converted to a signed 32-bit integer that saturates at the type's limits
// (a value that is not a number gives 0).
std::int32_t dip_to_px(float size_dip, float scale);

// Saturating conversion used by dip_to_px, exposed for the text rectangles.
std::int32_t round_to_i32_saturated(float value);

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The window's pixel size at a scale.
PixelSize setup_window_size(float scale);

struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// Top-left corner that centres a window of `size` in `area`; the halves are
// truncated toward zero, so a work area smaller than the window gives a
// negative offset.
PixelPoint centred_position(const WorkArea& area, PixelSize size);

}  // namespace calvaren_setup
