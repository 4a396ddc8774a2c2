/*
 * Turns the PNG bytes linked in between two symbols into an icon of square pixmaps, or a null icon
 * when they cannot be decoded.
 */
#include "window_icon.hpp"

#include <QImage>
#include <QPixmap>

extern "C" {
extern const unsigned char tolvane_program_icon_begin[];
extern const unsigned char tolvane_program_icon_end[];
}

namespace tolvane::app {

namespace {
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
}  // namespace

std::span<const unsigned char> program_icon_png() {
  // The end symbol is one past the last byte, so the difference is the length.
  return {tolvane_program_icon_begin, static_cast<std::size_t>(tolvane_program_icon_end - tolvane_program_icon_begin)};
}

QIcon window_icon_from_png(std::span<const unsigned char> png) {
  QImage image;
  if (png.empty() || !image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) return {};
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return {};
  QIcon icon;
  for (const int size : kIconSizes) {
    // Each size is scaled from the full image, so losses do not add up.
    icon.addPixmap(QPixmap::fromImage(image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  }
  return icon;
}

}  // namespace tolvane::app
