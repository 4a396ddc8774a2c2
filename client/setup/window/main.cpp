// Calvaren-setup: installs the client from the installer it carries.
//
//   Calvaren-setup                      the setup window (one per session)
//   Calvaren-setup --render [path [state]]
//                                       draws the window once into a BMP
//                                       ("opening" = done, "failed" = failed)

#include <QGuiApplication>
#include <cstring>

#include "installer_payload.h"
#include "preview.h"
#include "setup_window.h"
#include "single_instance.h"

namespace calvaren_setup {

int run_preview(int argc, char** argv) {
  // Headless whatever the session: the picture needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QGuiApplication app(qt_argc, argv);
  const PreviewRequest request = preview_request_from_args(argc - 2, argv + 2);
  return render_setup_bmp(request.path, request.status, request.hover) == 0 ? 0 : 1;
}

int setup_main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--render") == 0) return run_preview(argc, argv);

  QGuiApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);

  SetupInstanceLock instance;
  if (!instance.acquire()) {
    SetupInstanceLock::signal_running_instance();
    return 0;
  }

  SetupWindow window(installer_payload());
  instance.listen([&window] {
    window.raise();
    window.requestActivate();
  });
  window.show_centred();
  window.start_installer_worker();
  QGuiApplication::exec();
  return 0;
}

}  // namespace calvaren_setup

int main(int argc, char** argv) { return calvaren_setup::setup_main(argc, argv); }
