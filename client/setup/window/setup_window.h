// The setup program's frameless window: shows the canvas, drives the state
// machine of window_logic.h from Qt's events and a 16 ms timer, and starts
// installation runs on worker threads.
#pragma once

#include <QRasterWindow>
#include <QRegion>
#include <QTimer>
#include <memory>
#include <optional>

#include "installer_runner.h"
#include "render.h"
#include "window_logic.h"

namespace calvaren_setup {

// A rounded-rectangle region over (0, 0)-(width, height) whose corners
// follow ellipses `corner` pixels wide and high.
QRegion rounded_window_region(int width, int height, int corner);

class SetupWindow : public QRasterWindow {
 public:
  explicit SetupWindow(std::span<const unsigned char> installer_payload);

  // Starts an installation run: resets the state and starts a worker.
  void start_installer_worker();
  // Sizes and centres the window on its screen, rounds its corners, shows it
  // and starts the animation timer.
  void show_centred();

  const SetupWindowLogic& logic() const { return logic_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  float current_scale() const;
  void on_tick();
  void perform(SetupAction action);
  void update_cursor();
  void destroy_window();

  std::span<const unsigned char> payload_;
  SetupWindowLogic logic_;
  QTimer timer_;
  std::optional<SetupFonts> fonts_;
  std::unique_ptr<SetupCanvas> canvas_;
  bool closing_ = false;
};

}  // namespace calvaren_setup
