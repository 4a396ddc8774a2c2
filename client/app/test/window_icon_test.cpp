#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QImage>

#include <span>
#include <string_view>

#include "window_icon.hpp"

namespace tolvane::app {
namespace {

class WindowIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "window_icon_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);
  }
};

// The icon linked into the program is the 512-pixel rendering of the brand
// mark: a square in the mark's violet, its corners left transparent.
TEST_F(WindowIconTest, ProgramIconIsTheBrandMarkAtEveryOfferedSize) {
  const auto png = program_icon_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data()), 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  QImage full;
  ASSERT_TRUE(full.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  EXPECT_EQ(full.size(), QSize(512, 512));

  const QIcon icon = window_icon_from_png(png);
  ASSERT_FALSE(icon.isNull());
  for (const int size : {16, 32, 48, 256}) {
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
  }
  const QImage small = icon.pixmap(QSize(32, 32)).toImage();
  ASSERT_EQ(small.size(), QSize(32, 32));
  EXPECT_EQ(qAlpha(small.pixel(0, 0)), 0) << "rounded corner";
  const QColor edge = small.pixelColor(3, 16);  // the gradient, left of the bubble
  EXPECT_EQ(edge.alpha(), 255);
  EXPECT_GT(edge.blue(), edge.green() + 60);
  EXPECT_GT(edge.red(), edge.green() + 30);
}

// Bytes that are no image give no icon, so the window goes without one.
TEST_F(WindowIconTest, UndecodableBytesGiveNoIcon) {
  static const unsigned char kTruncated[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  static const unsigned char kText[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_TRUE(window_icon_from_png({}).isNull());
  EXPECT_TRUE(window_icon_from_png(kTruncated).isNull());
  EXPECT_TRUE(window_icon_from_png(kText).isNull());
  const auto png = program_icon_png();
  EXPECT_TRUE(window_icon_from_png(png.first(png.size() / 2)).isNull()) << "cut short";
}

}  // namespace
}  // namespace tolvane::app
