/*
 * Turns DPI readings and DIP sizes into pixels and centres the window. Sizes pass through
 * round_to_i32_saturated, so they share one rounding rule.
 */
#include "setup_types.h"

#include <cmath>
#include <limits>

namespace calvaren_setup {

float scale_from_dpi(std::uint32_t dpi) {
  if (dpi == 0) return 1.0f;
  return static_cast<float>(dpi) / 96.0f;
}

std::int32_t round_to_i32_saturated(float value) {
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  // The limit is 2^31 because a float cannot hold 2147483647 exactly. Converting an out-of-range
  // float to an integer is undefined, so both limits are tested before the cast.
  if (rounded >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

std::int32_t dip_to_px(float size_dip, float scale) { return round_to_i32_saturated(size_dip * scale); }

PixelSize setup_window_size(float scale) {
  return PixelSize{dip_to_px(static_cast<float>(kSetupWindowWidthDip), scale),
                   dip_to_px(static_cast<float>(kSetupWindowHeightDip), scale)};
}

PixelPoint centred_position(const WorkArea& area, PixelSize size) {
  // 32-bit arithmetic; C++ division truncates toward zero.
  const std::int32_t x = area.left + (area.right - area.left - size.width) / 2;
  // With top 0, bottom 1080 and height 420, y is 330.
  const std::int32_t y = area.top + (area.bottom - area.top - size.height) / 2;
  return PixelPoint{x, y};
}

}  // namespace calvaren_setup
