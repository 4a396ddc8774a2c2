/*
 * Feeds hand-made Qt drag events straight to a DropReporter's event filter and reads back the JSON
 * it queued. The filter's return value tells whether the event was kept from the widget, and the
 * EventQueue tells what the page would hear. A drag is followed from enter to leave or drop, so
 * the order of the calls in a test matters.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <string>
#include <vector>

#include "drop_reporter.hpp"

namespace tolvane::app {
namespace {

class DropReporterTest : public ::testing::Test {
 protected:
  // A QApplication must exist before the fixture's QWidget member is built. Its arguments are
  // static because Qt keeps referring to them after the constructor returns.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "drop_reporter_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) app_ = new QApplication(argc, argv);
  }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    events_.drain([&](const QueuedEvent& e) {
      EXPECT_EQ(e.name, "drag-drop");
      out.push_back(e.payload);
      return false;
    });
    return out;
  }

  // Sends one drag event of `type` carrying `urls` at (10, 20); returns
  // whether the filter kept it from the widget.
  bool send(QEvent::Type type, const QList<QUrl>& urls) {
    // The events only point at this object; calling the filter directly, with no event loop, keeps
    // it alive for as long as they are used.
    QMimeData data;
    data.setUrls(urls);
    if (type == QEvent::DragEnter) {
      QDragEnterEvent e(QPoint(10, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      return filter_.eventFilter(&widget_, &e);
    }
    if (type == QEvent::DragMove) {
      QDragMoveEvent e(QPoint(10, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      return filter_.eventFilter(&widget_, &e);
    }
    QDropEvent e(QPointF(10, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    return filter_.eventFilter(&widget_, &e);
  }

  bool leave() {
    QDragLeaveEvent e;
    return filter_.eventFilter(&widget_, &e);
  }

  // Re-declares eventFilter as public so that the fixture can call it.
  struct Filter : DropReporter {
    using DropReporter::DropReporter;
    using DropReporter::eventFilter;
  };

  static QApplication* app_;
  // Must stay declared before filter_, which is constructed from it; members are built in
  // declaration order.
  EventQueue events_{[] {}};
  QWidget widget_;
  Filter filter_{events_, nullptr};
};

QApplication* DropReporterTest::app_ = nullptr;

TEST_F(DropReporterTest, ReportsLocalFilesWithTheirPaths) {
  // The names hold a quote and a newline, which JSON must escape, and a two-byte UTF-8 letter,
  // which passes unchanged. The web address is left out of the paths without spoiling the drag.
  const QList<QUrl> files = {QUrl::fromLocalFile("/tmp/a \"quoted\".txt"), QUrl::fromLocalFile("/tmp/\xC3\xA9\n.png"),
                             QUrl("https://example.com/not-local")};
  EXPECT_TRUE(send(QEvent::DragEnter, files));
  EXPECT_TRUE(send(QEvent::DragMove, files));
  EXPECT_TRUE(leave());
  EXPECT_TRUE(send(QEvent::DragEnter, files));
  EXPECT_TRUE(send(QEvent::Drop, files));
  EXPECT_FALSE(leave()) << "after a drop no drag is running";
  const std::string paths = R"(["/tmp/a \"quoted\".txt","/tmp/)" "\xC3\xA9" R"(\n.png"])";
  // Six calls give five events, since the leave after the drop queues nothing. Only enter and drop
  // carry the paths.
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"({"paths":)" + paths + R"(,"position":{"x":10,"y":20},"type":"enter"})",
                         R"({"position":{"x":10,"y":20},"type":"over"})",
                         R"({"type":"leave"})",
                         R"({"paths":)" + paths + R"(,"position":{"x":10,"y":20},"type":"enter"})",
                         R"({"paths":)" + paths + R"(,"position":{"x":10,"y":20},"type":"drop"})",
                     }));
}

TEST_F(DropReporterTest, LeavesOtherDragsToThePage) {
  EXPECT_FALSE(send(QEvent::DragEnter, {QUrl("https://example.com/x")}));
  EXPECT_FALSE(send(QEvent::Drop, {}));
  // The enter was not taken, so there is no drag to leave.
  EXPECT_FALSE(leave());
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace tolvane::app
