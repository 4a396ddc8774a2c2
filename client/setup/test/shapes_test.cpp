// Hand-computed pixels of the shape layer. The byte-for-byte comparison of
// whole frames runs against the reference rasteriser in shapes_reference.mjs.
#include "shapes.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "setup_types.h"

using namespace calvaren_setup;
using Kind = SetupStatus::Kind;

namespace {

struct Frame {
  std::vector<std::uint32_t> pixels;
  std::int32_t width = 0, height = 0;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Frame draw(float scale, Kind kind, float progress, HoverTarget hover, float anim_time) {
  const PixelSize size = setup_window_size(scale);
  Frame f{std::vector<std::uint32_t>(static_cast<std::size_t>(size.width) * size.height, 0xDEADBEEFu), size.width,
          size.height};
  render_shapes(PixelView{f.pixels.data(), f.width, f.height}, scale, kind, progress, hover, anim_time);
  return f;
}

}  // namespace

TEST(SetupShapes, HandComputedPixels) {
  const Frame installing = draw(1.0f, Kind::Installing, 0.0f, HoverTarget::None, 0.0f);
  // Top row: exactly (28, 20, 40).
  EXPECT_EQ(installing.at(0, 0), 0x1C1428u);
  // Row 140 of 280 (t = 0.5), away from the glow: (22, 16, 31).
  EXPECT_EQ(installing.at(5, 140), 0x16101Fu);
  // Next to the glow's centre (220, 74): row 73's background (25, 18, 35)
  // mixed toward the accent by 0.22 x (1 - 0.707/150)^2 = 0.2179.
  EXPECT_EQ(installing.at(219, 73), 0x2F1F53u);
  // Inside the progress track: the track colour outright.
  EXPECT_EQ(installing.at(300, 208), 0x2B2238u);

  // At scale 1.25 the track's top edge (y = 257.5) runs through the centres
  // of row 257: those pixels are mixed by one half, (19, 14, 27) toward
  // (43, 34, 56) gives (31, 24, 42).
  const Frame quarter = draw(1.25f, Kind::Installing, 0.0f, HoverTarget::None, 0.0f);
  EXPECT_EQ(quarter.at(440, 257), 0x1F182Au);

  // The "Close" outline at scale 1.5 is 1.5 pixels wide: column 339 fully
  // outlined, column 340 half, column 341 untouched background (18, 14, 26).
  const Frame failed = draw(1.5f, Kind::Failed, 0.0f, HoverTarget::None, 0.0f);
  EXPECT_EQ(failed.at(339, 335), 0x3D3150u);
  EXPECT_EQ(failed.at(340, 335), 0x282035u);
  EXPECT_EQ(failed.at(341, 335), 0x120E1Au);

  // The close spot's cross is centred on (414, 26).
  const Frame done = draw(1.0f, Kind::Done, 100.0f, HoverTarget::None, 0.0f);
  EXPECT_EQ(done.at(413, 25), 0xBCB1CCu);
  const Frame done_hover = draw(1.0f, Kind::Done, 100.0f, HoverTarget::CloseSpot, 0.0f);
  EXPECT_EQ(done_hover.at(413, 25), 0xF6F2FCu);
  EXPECT_EQ(done_hover.at(405, 14), 0x2A2236u);  // inside the hover square, off the cross
}

TEST(SetupShapes, EveryPixelIsWrittenWithAZeroFourthByte) {
  for (const Kind kind : {Kind::Installing, Kind::Done, Kind::Failed}) {
    const Frame f = draw(1.5f, kind, 62.0f, HoverTarget::TryAgain, 0.9f);
    for (const std::uint32_t p : f.pixels) ASSERT_EQ(p >> 24, 0u);
  }
}

TEST(SetupShapes, InstallingIgnoresTheCloseSpotHover) {
  EXPECT_EQ(draw(1.0f, Kind::Installing, 40.0f, HoverTarget::CloseSpot, 0.5f).pixels,
            draw(1.0f, Kind::Installing, 40.0f, HoverTarget::None, 0.5f).pixels);
}

TEST(SetupShapes, NoFillForZeroNegativeOrNanProgress) {
  const auto track_only = draw(1.0f, Kind::Installing, 0.0f, HoverTarget::None, 0.3f).pixels;
  EXPECT_EQ(draw(1.0f, Kind::Installing, -10.0f, HoverTarget::None, 0.3f).pixels, track_only);
  EXPECT_EQ(draw(1.0f, Kind::Installing, std::numeric_limits<float>::quiet_NaN(), HoverTarget::None, 0.3f).pixels,
            track_only);
  // Half a percent already gives the minimal fill: a disc 6 DIP across at
  // the track's left end, in the accent (the sheen is off the fill at t = 0).
  const Frame half = draw(1.0f, Kind::Installing, 0.5f, HoverTarget::None, 0.0f);
  EXPECT_EQ(half.at(83, 209), 0x7C4DFFu);
  EXPECT_EQ(half.at(90, 209), 0x2B2238u);
}

TEST(SetupShapes, FullProgressEndsInTheGradientsLastColour) {
  // At t = 0 the sheen sits before the fill, so the last pixel inside the bar
  // shows the gradient's end, (180, 140, 255) within rounding.
  const Frame f = draw(1.0f, Kind::Done, 100.0f, HoverTarget::None, 0.0f);
  const std::uint32_t p = f.at(355, 209);
  EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 180, 1);
  EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 140, 1);
  EXPECT_EQ(p & 0xFF, 255u);
}

TEST(SetupShapes, EmptyCanvasDrawsNothing) {
  std::uint32_t sentinel = 0x12345678u;
  render_shapes(PixelView{&sentinel, 0, 0}, 1.0f, Kind::Failed, 50.0f, HoverTarget::None, 0.0f);
  render_shapes(PixelView{&sentinel, 1, 0}, 1.0f, Kind::Installing, 50.0f, HoverTarget::None, 0.0f);
  EXPECT_EQ(sentinel, 0x12345678u);
}
