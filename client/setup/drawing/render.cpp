/*
 * Draws a frame in two layers over the same memory: render_shapes writes raw pixels, then a
 * QPainter adds the icon and texts. SetupCanvas owns that memory and offers it both as a PixelView
 * and as a QImage. setup_fonts must run first, because render_setup takes the scale from the font
 * set, which keeps shapes, text boxes and font heights in step. Positions stay in DIP until they
 * are rounded to pixels just before drawing.
 */
#include "render.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRect>
#include <QStringList>

#include "status_texts.h"

namespace calvaren_setup {
namespace {

constexpr std::uint32_t kTextBright = 0xF6F2FC;  // product name, "Try again"
constexpr std::uint32_t kTextMuted = 0xBCB1CC;   // status line, "Close"
constexpr std::uint32_t kTextError = 0xFF9EA8;   // status line when failed
constexpr std::uint32_t kTextTagline = 0x6F6582;

QFont make_font(std::int32_t pixel_size, int weight) {
  QFont font;
  // The window's design face is Segoe UI. Liberation Sans has nearly the same
  // widths at these sizes; DejaVu Sans is the fallback that every Debian
  // desktop has.
  font.setFamilies(QStringList{QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  // Qt rejects pixel sizes of 0 or less, which a very small scale can give after rounding.
  font.setPixelSize(std::max(1, pixel_size));
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setStyleStrategy(QFont::PreferAntialias);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

QColor qcolour(std::uint32_t rgb) {
  return QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                static_cast<int>(rgb & 0xFF));
}

}  // namespace

// At scale 1.5 this gives 39, 21, 21, 18 and an icon of 102 pixels.
SetupFontSizes setup_font_sizes(float scale) {
  return SetupFontSizes{dip_to_px(26.0f, scale), dip_to_px(14.0f, scale), dip_to_px(14.0f, scale),
                        dip_to_px(12.0f, scale), dip_to_px(68.0f, scale)};
}

SetupFonts setup_fonts(float scale) {
  const SetupFontSizes sizes = setup_font_sizes(scale);
  SetupFonts fonts;
  // A scale that rounds the icon to nothing leaves a null image, which render_setup skips.
  fonts.icon = sizes.icon > 0 ? draw_setup_icon(sizes.icon) : QImage();
  fonts.brand_font = make_font(sizes.brand, 600);
  fonts.status_font = make_font(sizes.status, 400);
  fonts.button_font = make_font(sizes.button, 600);
  fonts.tagline_font = make_font(sizes.tagline, 400);
  fonts.scale = scale;
  return fonts;
}

QImage draw_setup_icon(int size) {
  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  // The image is null when its size is not positive or its memory cannot be had, and a painter
  // cannot work on it.
  if (icon.isNull()) return icon;
  // A new QImage holds uninitialised pixels, so the corners outside the rounded square must be
  // cleared.
  icon.fill(Qt::transparent);
  QPainter p(&icon);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes are fractions of n, so the icon keeps its proportions at other sizes. For n = 100
  // the square spans 4 to 96 with a corner radius of 22.
  const qreal n = size;
  // Rounded square with the accent gradient.
  QLinearGradient gradient(0, 0, n, n);
  gradient.setColorAt(0.0, QColor(150, 112, 255));
  gradient.setColorAt(1.0, QColor(96, 52, 228));
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawRoundedRect(QRectF(0.04 * n, 0.04 * n, 0.92 * n, 0.92 * n), 0.22 * n, 0.22 * n);
  // Speech bubble with a tail at the lower left.
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(0.22 * n, 0.26 * n, 0.56 * n, 0.38 * n), 0.12 * n, 0.12 * n);
  QPainterPath tail;
  tail.moveTo(0.32 * n, 0.58 * n);
  tail.lineTo(0.30 * n, 0.76 * n);
  tail.lineTo(0.48 * n, 0.62 * n);
  tail.closeSubpath();
  p.setBrush(QColor(246, 242, 252));
  // The tail starts inside the bubble, at 0.58 against a lower edge of 0.64. Uniting them gives
  // one outline, so the overlap has no seam or hole.
  p.drawPath(bubble.united(tail));
  // Three dots.
  p.setBrush(QColor(124, 77, 255));
  const qreal dot = 0.075 * n;
  for (int i = 0; i < 3; ++i) {
    // The centres fall at 0.36, 0.50 and 0.64 of the width, symmetric about the middle.
    const qreal cx = (0.36 + 0.14 * i) * n;
    p.drawEllipse(QPointF(cx, 0.45 * n), dot / 2 + 0.01 * n, dot / 2 + 0.01 * n);
  }
  p.end();
  return icon;
}

// Negative sizes become 0. The buffer then still has one entry, so pixels() is not null, but
// image_ stays null.
SetupCanvas::SetupCanvas(std::int32_t width, std::int32_t height)
    : width_(std::max<std::int32_t>(width, 0)), height_(std::max<std::int32_t>(height, 0)) {
  const std::size_t count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  pixels_ = std::make_unique<std::uint32_t[]>(count == 0 ? 1 : count);
  if (count != 0) {
    // The QImage borrows the buffer without copying it, so painting changes the same pixels the
    // shapes wrote. pixels_ is declared before image_ and is therefore destroyed after it.
    // Painting on a copy of this QImage would detach and leave the canvas unchanged.
    image_ = QImage(reinterpret_cast<uchar*>(pixels_.get()), width_, height_, static_cast<qsizetype>(width_) * 4,
                    QImage::Format_RGB32);
  }
}

void draw_text(QPainter& painter, float scale, const QFont& font, std::uint32_t colour_rgb, float x, float y, float w,
               float h, const std::string& text, TextLayout layout) {
  const std::int32_t left = round_to_i32_saturated(x * scale);
  const std::int32_t top = round_to_i32_saturated(y * scale);
  // Rounds the far edge itself instead of the width, so boxes that share an edge in DIP share it
  // in pixels. At scale 1.25, y 118 and h 34 give 147.5 and 190, rounded to 148 and 190: a height
  // of 42, where rounding 42.5 alone would give 43.
  const std::int32_t right = round_to_i32_saturated(x * scale + w * scale);
  const std::int32_t bottom = round_to_i32_saturated(y * scale + h * scale);
  const QRect rect(left, top, right - left, bottom - top);
  const int flags = layout == TextLayout::CentredSingleLine
                        ? (Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine)
                        : (Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);
  painter.setFont(font);
  painter.setPen(qcolour(colour_rgb));
  painter.drawText(rect, flags, QString::fromStdString(text));
}

void render_setup(SetupCanvas& canvas, const SetupFonts& fonts, const SetupStatus& status, float progress,
                  HoverTarget hover, float anim_time) {
  const float s = fonts.scale;
  // Shapes must come first, since their background overwrites the whole canvas.
  render_shapes(canvas.view(), s, status.kind, progress, hover, anim_time);

  QImage& image = canvas.image();
  if (image.isNull()) return;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!fonts.icon.isNull()) {
    // Same rounding as the icon size in setup_font_sizes, so the icon is normally drawn without
    // resampling.
    const std::int32_t side = dip_to_px(68.0f, s);
    painter.drawImage(QRect(dip_to_px(186.0f, s), dip_to_px(40.0f, s), side, side), fonts.icon);
  }
  const bool failed = status.kind == SetupStatus::Kind::Failed;
  draw_text(painter, s, fonts.brand_font, kTextBright, 20, 118, 400, 34, "Calvaren", TextLayout::CentredSingleLine);
  draw_text(painter, s, fonts.status_font, failed ? kTextError : kTextMuted, 50, 160, 340, 40,
            setup_status_text(status, progress), TextLayout::CentredWrapped);
  // These two boxes repeat the button rectangles in shapes.cpp; move both together or the labels
  // leave their buttons.
  if (failed) {
    draw_text(painter, s, fonts.button_font, kTextBright, 94, 206, 120, 34, "Try again",
              TextLayout::CentredSingleLine);
    draw_text(painter, s, fonts.button_font, kTextMuted, 226, 206, 120, 34, "Close", TextLayout::CentredSingleLine);
  }
  draw_text(painter, s, fonts.tagline_font, kTextTagline, 20, 250, 400, 20, "End-to-end encrypted chat, voice and video",
            TextLayout::CentredSingleLine);
}

}  // namespace calvaren_setup
