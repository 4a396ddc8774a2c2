// Build-time tool: renders the program's icon from the brand mark.
//
//   render_icon LOGO.svg OUT_DIR
//
// Writes OUT_DIR/icon.png (512 × 512) and OUT_DIR/icon.ico, whose images
// (16 to 256 pixels square, each rendered from the drawing at its own size)
// are stored PNG-compressed, as ICO files allow since Windows Vista.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QString>
#include <QSvgRenderer>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kPngSize = 512;
constexpr int kIcoSizes[] = {16, 24, 32, 48, 64, 128, 256};

QImage render(QSvgRenderer& svg, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  svg.render(&painter, QRectF(0, 0, size, size));
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return bytes;
}

void put_u16(QByteArray& out, std::uint16_t v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>(v >> 8));
}

void put_u32(QByteArray& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.append(static_cast<char>((v >> shift) & 0xff));
}

// ICONDIR, one ICONDIRENTRY per image, then the images; little-endian. A
// width or height of 256 is written as 0.
QByteArray ico_bytes(const std::vector<std::pair<int, QByteArray>>& images) {
  QByteArray out;
  put_u16(out, 0);  // reserved
  put_u16(out, 1);  // type: icon
  put_u16(out, static_cast<std::uint16_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [size, png] : images) {
    const char side = static_cast<char>(size >= 256 ? 0 : size);
    out.append(side);
    out.append(side);
    out.append('\0');  // no palette
    out.append('\0');  // reserved
    put_u16(out, 1);   // colour planes
    put_u16(out, 32);  // bits per pixel
    put_u32(out, static_cast<std::uint32_t>(png.size()));
    put_u32(out, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& image : images) out.append(image.second);
  return out;
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: render_icon LOGO.svg OUT_DIR\n");
    return 2;
  }
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "render_icon: %s is not a drawing Qt can render\n", argv[1]);
    return 1;
  }
  const QString out_dir = QString::fromLocal8Bit(argv[2]);

  const QByteArray png = png_bytes(render(svg, kPngSize));
  std::vector<std::pair<int, QByteArray>> images;
  for (const int size : kIcoSizes) images.emplace_back(size, png_bytes(render(svg, size)));
  bool encoded = !png.isEmpty();
  for (const auto& image : images) encoded = encoded && !image.second.isEmpty();
  if (!encoded) {
    std::fprintf(stderr, "render_icon: PNG encoding failed\n");
    return 1;
  }
  if (!write_file(out_dir + QStringLiteral("/icon.png"), png) ||
      !write_file(out_dir + QStringLiteral("/icon.ico"), ico_bytes(images))) {
    std::fprintf(stderr, "render_icon: cannot write into %s\n", argv[2]);
    return 1;
  }
  return 0;
}
