// One frame of the setup window: the shapes of shapes.h, then the program
// icon and the texts, drawn with Qt onto the same pixels.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "setup_types.h"
#include "shapes.h"

namespace calvaren_setup {

// The window's font set and icon at one scale.
struct SetupFonts {
  QFont brand_font;    // semibold, 26 DIP character height
  QFont status_font;   // normal, 14 DIP
  QFont button_font;   // semibold, 14 DIP
  QFont tagline_font;  // normal, 12 DIP
  QImage icon;         // round(68 x scale) pixels square; null when it could not be made
  float scale = 1.0f;
};

// Character heights in pixels that a font set asks for at a scale, in the
// order brand, status, button, tagline; and the icon's size in pixels.
struct SetupFontSizes {
  std::int32_t brand, status, button, tagline, icon;
};
SetupFontSizes setup_font_sizes(float scale);

// Makes the font set for a scale. Needs a QGuiApplication. Never fails: a
// family that is missing falls back to the next one Qt finds.
SetupFonts setup_fonts(float scale);

// Draws the program icon (a rounded accent square with a speech bubble) at
// `size` x `size` pixels, premultiplied ARGB.
QImage draw_setup_icon(int size);

// An off-screen 32-bit surface whose pixels the shape layer writes directly
// and which Qt paints the icon and the texts on.
class SetupCanvas {
 public:
  SetupCanvas(std::int32_t width, std::int32_t height);
  SetupCanvas(const SetupCanvas&) = delete;
  SetupCanvas& operator=(const SetupCanvas&) = delete;

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::uint32_t* pixels() { return pixels_.get(); }
  const std::uint32_t* pixels() const { return pixels_.get(); }
  PixelView view() { return PixelView{pixels_.get(), width_, height_}; }
  // A QImage (Format_RGB32) over the same pixels; null for an empty canvas.
  QImage& image() { return image_; }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::unique_ptr<std::uint32_t[]> pixels_;
  QImage image_;
};

// Text alignment, after the window's original flags: centred on one line, or
// centred, top-aligned and wrapped at word boundaries. An ampersand is always
// drawn as itself.
enum class TextLayout { CentredSingleLine, CentredWrapped };

// Draws `text` (UTF-8) in the DIP rectangle (x, y, w, h) scaled to pixels.
void draw_text(QPainter& painter, float scale, const QFont& font, std::uint32_t colour_rgb, float x, float y, float w,
               float h, const std::string& text, TextLayout layout);

// Draws a complete frame into `canvas`.
void render_setup(SetupCanvas& canvas, const SetupFonts& fonts, const SetupStatus& status, float progress,
                  HoverTarget hover, float anim_time);

}  // namespace calvaren_setup
