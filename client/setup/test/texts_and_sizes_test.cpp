/*
 * Pins down the exact wording and pixel arithmetic of the setup window. The first tests feed
 * statuses, progress values and error codes to the text functions and compare whole strings, so
 * rewording a message means changing it here too. The rest follow a DPI value to a scale, and the
 * scale to window, corner, font and icon sizes, and check centring. The tests share no state, but
 * the font test needs the QGuiApplication that main creates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "render.h"
#include "setup_types.h"
#include "status_texts.h"

using namespace calvaren_setup;

TEST(SetupStatusText, InstallingShowsTheWholePercentLimitedTo99) {
  struct Case {
    float progress;
    const char* text;
  };
  // The percent is truncated, not rounded: 42.99 gives 42 and 93.999 gives 93. Negative values and
  // NaN show 0. 1e30 does not fit an integer, so the limit of 99 has to apply before the
  // conversion.
  const Case cases[] = {
      {0.0f, "Installing\u2026 0%"},     {-3.5f, "Installing\u2026 0%"},  {0.99f, "Installing\u2026 0%"},
      {42.99f, "Installing\u2026 42%"},  {93.999f, "Installing\u2026 93%"}, {99.5f, "Installing\u2026 99%"},
      {100.0f, "Installing\u2026 99%"},  {1e30f, "Installing\u2026 99%"},
      {std::numeric_limits<float>::quiet_NaN(), "Installing\u2026 0%"},
      {-std::numeric_limits<float>::infinity(), "Installing\u2026 0%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setup_status_text(SetupStatus::installing(), c.progress), c.text) << c.progress;
  }
}

TEST(SetupStatusText, DoneAndFailed) {
  // The progress value has no effect on these two statuses, and a failure shows its own message
  // verbatim.
  EXPECT_EQ(setup_status_text(SetupStatus::done(), 12.0f), "Done. Opening Calvaren\u2026");
  EXPECT_EQ(setup_status_text(SetupStatus::failed("a & b"), 50.0f), "a & b");
}

TEST(SetupErrorText, EveryCode) {
  const std::string domain = setup_web_domain();
  struct Case {
    std::uint32_t code;
    std::string text;
  };
  // Codes 2 and 9001 to 9003 have their own sentences; the others here share one that carries the
  // number. 3221225477 is above the signed 32-bit maximum, so it must stay unsigned to print like
  // this.
  const Case cases[] = {
      {2,
       "Calvaren couldn't be installed. If a newer version is already installed, open it from your applications "
       "menu."},
      {9001, "This setup file is incomplete. Download Calvaren again from " + domain + "."},
      {9002, "Couldn't unpack the installer. Free up some disk space, then try again."},
      {9003, "The system didn't let the installer start. Check your security software, then try again."},
      {1, "Calvaren couldn't be installed (error 1). Try again, or download it again from " + domain + "."},
      {143, "Calvaren couldn't be installed (error 143). Try again, or download it again from " + domain + "."},
      {3221225477u,
       "Calvaren couldn't be installed (error 3221225477). Try again, or download it again from " + domain + "."},
  };
  for (const Case& c : cases) EXPECT_EQ(setup_error_text(c.code), c.text) << c.code;
}

TEST(SetupWindowTitle, ThreeForms) {
  EXPECT_EQ(setup_window_title(SetupStatus::installing(), 37.2f), "Calvaren Setup \u2013 Installing\u2026 37%");
  EXPECT_EQ(setup_window_title(SetupStatus::done(), 37.2f), "Calvaren Setup \u2013 Done");
  const std::string text = setup_error_text(9002);
  EXPECT_EQ(setup_window_title(SetupStatus::failed(text), 0.0f), "Calvaren Setup \u2013 " + text);
}

TEST(SetupSizes, ScaleAndWindowSizeAtCommonDpi) {
  struct Case {
    std::uint32_t dpi;
    float scale;
    PixelSize window;
    std::int32_t corner;
  };
  // Worked row: 108 / 96 = 1.125, so 440 x 280 becomes 495 x 315, and the corner 12 * 1.125 = 13.5
  // rounds to 14. A DPI of 0 falls back to scale 1.
  const Case cases[] = {
      {96, 1.0f, {440, 280}, 12},   {120, 1.25f, {550, 350}, 15}, {144, 1.5f, {660, 420}, 18},
      {192, 2.0f, {880, 560}, 24},  {108, 1.125f, {495, 315}, 14}, {0, 1.0f, {440, 280}, 12},
  };
  for (const Case& c : cases) {
    const float s = scale_from_dpi(c.dpi);
    EXPECT_EQ(s, c.scale) << c.dpi;
    EXPECT_EQ(setup_window_size(s), c.window) << c.dpi;
    EXPECT_EQ(dip_to_px(static_cast<float>(kSetupCornerDip), s), c.corner) << c.dpi;
  }
}

TEST(SetupSizes, RoundingSaturatesAndMapsNanToZero) {
  // Halves round away from zero on both sides.
  EXPECT_EQ(dip_to_px(13.5f, 1.0f), 14);
  EXPECT_EQ(dip_to_px(-13.5f, 1.0f), -14);
  EXPECT_EQ(round_to_i32_saturated(3e9f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to_i32_saturated(-3e9f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_to_i32_saturated(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(round_to_i32_saturated(std::numeric_limits<float>::infinity()), std::numeric_limits<std::int32_t>::max());
}

TEST(SetupSizes, CentredInTheWorkArea) {
  struct Case {
    WorkArea area;
    PixelPoint at;
  };
  // WorkArea holds edges, not a size. Third row: (1920 - 48 - 440) / 2 = 716, and adding the left
  // edge 48 gives 764.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {740, 380}},
      {{0, 0, 1919, 1039}, {739, 379}},
      {{48, 0, 1920, 1040}, {764, 380}},
      {{100, 0, 499, 280}, {80, 0}},  // 41 pixels too narrow: -41 / 2 truncates to -20
      {{0, 0, 0, 0}, {-220, -140}},   // an unread work area centres on the origin
  };
  for (const Case& c : cases) EXPECT_EQ(centred_position(c.area, PixelSize{440, 280}), c.at);
}

TEST(SetupFonts, CharacterHeightsAndIconSize) {
  const SetupFontSizes at_1_5 = setup_font_sizes(1.5f);
  EXPECT_EQ(at_1_5.brand, 39);
  EXPECT_EQ(at_1_5.status, 21);
  EXPECT_EQ(at_1_5.button, 21);
  EXPECT_EQ(at_1_5.tagline, 18);
  EXPECT_EQ(at_1_5.icon, 102);

  // pixelSize() returns -1 for a font set in points, so these checks also require sizes set in
  // pixels.
  const SetupFonts fonts = setup_fonts(1.5f);
  EXPECT_EQ(fonts.scale, 1.5f);
  EXPECT_EQ(fonts.brand_font.pixelSize(), 39);
  EXPECT_EQ(fonts.status_font.pixelSize(), 21);
  EXPECT_EQ(fonts.button_font.pixelSize(), 21);
  EXPECT_EQ(fonts.tagline_font.pixelSize(), 18);
  EXPECT_EQ(fonts.brand_font.weight(), QFont::DemiBold);
  EXPECT_EQ(fonts.status_font.weight(), QFont::Normal);
  EXPECT_EQ(fonts.icon.width(), 102);
  EXPECT_EQ(fonts.icon.height(), 102);
}
