// The host of the frame encryption benchmark: a web view of the engine the
// program ships on (Qt WebEngine), with a profile kept in memory only, that
// loads the address given as its one argument and copies the page's console
// lines to standard error. bench/e2ee/frames.mjs serves the page (with the
// headers that isolate it across origins, which a custom scheme handler of
// this Qt cannot send), starts this host and ends it once the page reported.
#include <QApplication>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>

namespace {

class ConsolePage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel /*level*/, const QString& message, int line,
                                const QString& source) override {
    std::fprintf(stderr, "page: %s (%s:%d)\n", message.toUtf8().constData(), source.toUtf8().constData(), line);
    std::fflush(stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvane_e2ee_host URL\n");
    return 2;
  }
  auto* profile = new QWebEngineProfile(&app);  // no name: nothing on disk
  QWebEngineView view;
  auto* page = new ConsolePage(profile, &view);
  view.setPage(page);
  view.resize(800, 600);
  page->load(QUrl(QString::fromUtf8(argv[1])));
  view.show();
  const int code = QApplication::exec();
  delete page;
  return code;
}
