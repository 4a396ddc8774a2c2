// The setup window's own shape rasteriser: background, glow, close spot,
// buttons and progress bar, anti-aliased analytically in single precision.
//
// This file and shapes.cpp are compiled with -ffp-contract=off so that no
// multiply-add is fused: the pixels are the same on every x86-64 machine and
// match the reference rasteriser of the tests byte for byte.
#pragma once

#include <cstdint>

#include "setup_types.h"

namespace calvaren_setup {

// A 32-bit canvas: `width` x `height` words, row 0 at the top, no padding;
// each word is 0x00RRGGBB. Every pixel a shape writes has 0 in its top byte.
struct PixelView {
  std::uint32_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Draws every shape of one frame (everything but the icon and the texts):
// background, glow, the close spot (unless installing), and either the two
// buttons (failed) or the progress bar. `scale` must be positive and finite.
void render_shapes(PixelView canvas, float scale, SetupStatus::Kind status, float progress, HoverTarget hover,
                   float anim_time);

}  // namespace calvaren_setup
