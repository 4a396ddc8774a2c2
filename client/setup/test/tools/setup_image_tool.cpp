// Test helper for pictures of the setup window:
//   setup_image_tool convert <in.bmp> <out.png>   converts a preview file
//   setup_image_tool grab <out.png> [x y w h]     saves the X screen (or a part)
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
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
  std::fprintf(stderr, "usage: setup_image_tool convert <in.bmp> <out.png> | grab <out.png> [x y w h]\n");
  return 2;
}
