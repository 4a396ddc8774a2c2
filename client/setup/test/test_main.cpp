// The setup tests draw text and icons, which need a QGuiApplication; the
// offscreen platform keeps them headless.
#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  int qt_argc = 1;
  QGuiApplication app(qt_argc, argv);
  return RUN_ALL_TESTS();
}
