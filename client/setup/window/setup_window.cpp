#include "setup_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "status_texts.h"

namespace calvaren_setup {
namespace {

// Reports of a run, carried from the worker thread to the window's thread.
class InstallEvent : public QEvent {
 public:
  static QEvent::Type started_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  static QEvent::Type done_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  InstallEvent(QEvent::Type type, std::uint32_t code) : QEvent(type), code(code) {}
  std::uint32_t code;
};

constexpr int kTickMilliseconds = 16;

}  // namespace

QRegion rounded_window_region(int width, int height, int corner) {
  // Row by row: each row spans the width minus the part that the corner
  // ellipses cut away at its height.
  QRegion region;
  const double radius = corner / 2.0;
  for (int y = 0; y < height; ++y) {
    double inset = 0.0;
    const double cy = y + 0.5;
    double dy = 0.0;
    if (cy < radius) dy = radius - cy;
    if (cy > height - radius) dy = cy - (height - radius);
    if (dy > 0.0 && radius > 0.0) inset = radius - std::sqrt(std::max(0.0, radius * radius - dy * dy));
    const int left = static_cast<int>(std::lround(inset));
    region += QRect(left, y, std::max(0, width - 2 * left), 1);
  }
  return region;
}

SetupWindow::SetupWindow(std::span<const unsigned char> installer_payload)
    : payload_(installer_payload), logic_(SetupClock::now()) {
  setFlags(Qt::Window | Qt::FramelessWindowHint);
  setTitle(QString::fromUtf8(kSetupInitialTitle));
  setIcon(QIcon(QPixmap::fromImage(draw_setup_icon(256))));
  timer_.setInterval(kTickMilliseconds);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { on_tick(); });
}

float SetupWindow::current_scale() const {
  const auto ratio = static_cast<float>(devicePixelRatio());
  return ratio > 0.0f && std::isfinite(ratio) ? ratio : 1.0f;
}

void SetupWindow::show_centred() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const float scale = screen != nullptr ? static_cast<float>(screen->devicePixelRatio()) : 1.0f;
  // Qt places windows in device-independent pixels and scales them itself;
  // the pixel sizes follow setup_window_size.
  const PixelSize px = setup_window_size(scale);
  const QSize logical(static_cast<int>(std::lround(px.width / scale)),
                      static_cast<int>(std::lround(px.height / scale)));
  WorkArea area;
  if (screen != nullptr) {
    const QRect available = screen->availableGeometry();
    area = WorkArea{available.left(), available.top(), available.left() + available.width(),
                    available.top() + available.height()};
  }
  const PixelPoint at = centred_position(area, PixelSize{logical.width(), logical.height()});
  setGeometry(at.x, at.y, logical.width(), logical.height());
  // No compositor rounds a frameless window's corners here, so a window
  // shape does it, one pixel larger than the window on the right and bottom.
  setMask(rounded_window_region(logical.width() + 1, logical.height() + 1, kSetupCornerDip));
  show();
  raise();
  requestActivate();
  timer_.start();
}

void SetupWindow::start_installer_worker() {
  logic_.reset_for_run(SetupClock::now());
  InstallerRunOptions options;
  options.payload = payload_;
  InstallerReports reports;
  reports.started = [this] {
    QCoreApplication::postEvent(this, new InstallEvent(InstallEvent::started_type(), 0));
  };
  reports.done = [this](std::uint32_t code) {
    QCoreApplication::postEvent(this, new InstallEvent(InstallEvent::done_type(), code));
  };
  try {
    std::thread([options = std::move(options), reports = std::move(reports)] { run_installer(options, reports); })
        .detach();
  } catch (const std::system_error&) {
    // Without a worker nothing can ever finish: end at once.
    std::_Exit(0);
  }
}

void SetupWindow::on_tick() {
  if (closing_) return;
  const SetupWindowLogic::TickResult result = logic_.tick(SetupClock::now());
  if (result.new_title) setTitle(QString::fromStdString(*result.new_title));
  if (result.close) {
    destroy_window();
    return;
  }
  update();
}

void SetupWindow::paintEvent(QPaintEvent*) {
  const float scale = current_scale();
  const QSize px = (QSizeF(size()) * scale).toSize();
  const int w = std::max(px.width(), 1);
  const int h = std::max(px.height(), 1);
  if (!fonts_ || fonts_->scale != scale) fonts_ = setup_fonts(scale);
  if (!canvas_ || canvas_->width() != w || canvas_->height() != h) canvas_ = std::make_unique<SetupCanvas>(w, h);

  const SetupWindowState& state = logic_.state();
  render_setup(*canvas_, *fonts_, state.status, state.progress, state.hover, logic_.anim_time(SetupClock::now()));

  QImage& image = canvas_->image();
  if (image.isNull()) return;
  // The window painter works in device-independent pixels; the canvas is in
  // device pixels, so it goes onto a target rectangle of its size divided by
  // the scale (one canvas pixel per backing-store pixel). The canvas image
  // itself keeps a ratio of 1 so that the texts drawn on it stay in pixels.
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(QRectF(QPointF(0, 0), QSizeF(image.size()) / scale), image);
}

bool SetupWindow::event(QEvent* event) {
  if (event->type() == InstallEvent::started_type()) {
    logic_.install_started(SetupClock::now());
    return true;
  }
  if (event->type() == InstallEvent::done_type()) {
    const bool foreground = logic_.install_done(static_cast<InstallEvent*>(event)->code, SetupClock::now());
    if (foreground) {
      raise();
      requestActivate();
    }
    update();
    return true;
  }
  if (event->type() == QEvent::Leave) {
    if (logic_.pointer_left()) update();
    update_cursor();
  }
  return QRasterWindow::event(event);
}

void SetupWindow::mousePressEvent(QMouseEvent* event) {
  const float scale = current_scale();
  const QPointF at = event->position() * scale;
  if (event->button() == Qt::LeftButton &&
      logic_.hit_test(static_cast<float>(at.x()), static_cast<float>(at.y()), scale) == SetupHit::Caption) {
    // Everything outside an active spot drags the window.
    if (logic_.pointer_left()) update();
    update_cursor();
    startSystemMove();
  }
}

void SetupWindow::mouseMoveEvent(QMouseEvent* event) {
  const float scale = current_scale();
  const QPointF at = event->position() * scale;
  if (logic_.pointer_moved(static_cast<float>(at.x()), static_cast<float>(at.y()), scale)) update();
  update_cursor();
}

void SetupWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const float scale = current_scale();
  const QPointF at = event->position() * scale;
  perform(logic_.click(static_cast<float>(at.x()), static_cast<float>(at.y()), scale));
}

void SetupWindow::keyPressEvent(QKeyEvent* event) {
  SetupKey key = SetupKey::Other;
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) key = SetupKey::Enter;
  if (event->key() == Qt::Key_Escape) key = SetupKey::Escape;
  perform(logic_.key(key));
}

void SetupWindow::closeEvent(QCloseEvent* event) {
  // The window manager's close (Alt+F4 and the like) is refused while the
  // installer runs; the process still ends on a signal.
  if (!closing_ && !logic_.close_allowed()) {
    event->ignore();
    return;
  }
  closing_ = true;
  timer_.stop();
  event->accept();
  QCoreApplication::quit();
}

void SetupWindow::perform(SetupAction action) {
  switch (action) {
    case SetupAction::Close:
      destroy_window();
      break;
    case SetupAction::StartRun:
      start_installer_worker();
      update_cursor();
      update();
      break;
    case SetupAction::None:
      break;
  }
}

void SetupWindow::update_cursor() {
  setCursor(logic_.state().hover == HoverTarget::None ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void SetupWindow::destroy_window() {
  closing_ = true;
  timer_.stop();
  hide();
  QCoreApplication::quit();
}

}  // namespace calvaren_setup
