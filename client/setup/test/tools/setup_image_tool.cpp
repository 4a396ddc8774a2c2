// Test helper for pictures of the setup window:
//   setup_image_tool convert <in.bmp> <out.png>   converts a preview file
//   setup_image_tool grab <out.png> [x y w h]     saves the X screen (or a part)
//   setup_image_tool compare <a> <b> <corner>     counts the pixels (RGB) that
//       differ outside the four corner squares of <corner> pixels; exit 0
//       only when the sizes match and none differs
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "convert") == 0) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    QImage image(QString::fromLocal8Bit(argv[2]));
    if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[3]), "PNG")) return 1;
    return 0;
  }
  if ((argc == 3 || argc == 7) && std::strcmp(argv[1], "grab") == 0) {
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return 1;
    const QPixmap shot = argc == 7 ? screen->grabWindow(0, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                                                        std::atoi(argv[6]))
                                   : screen->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[2]), "PNG")) return 1;
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "compare") == 0) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    const QImage a = QImage(QString::fromLocal8Bit(argv[2])).convertToFormat(QImage::Format_RGB32);
    const QImage b = QImage(QString::fromLocal8Bit(argv[3])).convertToFormat(QImage::Format_RGB32);
    const int corner = std::atoi(argv[4]);
    if (a.isNull() || b.isNull() || a.size() != b.size()) {
      std::printf("sizes differ\n");
      return 1;
    }
    long differing = 0;
    QRect box;
    for (int y = 0; y < a.height(); ++y) {
      const bool edge_row = y < corner || y >= a.height() - corner;
      for (int x = 0; x < a.width(); ++x) {
        if (edge_row && (x < corner || x >= a.width() - corner)) continue;
        if ((a.pixel(x, y) & 0xFFFFFFu) != (b.pixel(x, y) & 0xFFFFFFu)) {
          ++differing;
          box |= QRect(x, y, 1, 1);
        }
      }
    }
    std::printf("%ld pixels differ within (%d, %d) %d x %d\n", differing, box.x(), box.y(), box.width(),
                box.height());
    return differing == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: setup_image_tool convert <in.bmp> <out.png> | grab <out.png> [x y w h] | compare <a> <b> <corner>\n");
  return 2;
}
