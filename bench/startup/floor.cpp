// The floor of the start-up benchmark: a bare QWebEngineView loading an empty
// page from a scheme registered and served the same way as the client's.
// Writes "tolvane-test: loaded" to standard error once the page has loaded.
// The page holds one line of text, the least that makes a contentful paint
// (the benchmark reads when each side's page first showed content).
#include <QApplication>
#include <QBuffer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>

namespace {

class EmptyPage : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* body = new QBuffer(job);
    body->setData("<!doctype html><html><head><title>floor</title></head><body>floor</body></html>");
    body->open(QIODevice::ReadOnly);
    job->reply("text/html;charset=utf-8", body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme("tolvane");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  auto* profile = new QWebEngineProfile(QStringLiteral("floor"), &app);
  const QByteArray data = qgetenv("XDG_DATA_HOME");
  if (!data.isEmpty()) profile->setPersistentStoragePath(QString::fromUtf8(data) + QStringLiteral("/floor"));
  profile->installUrlSchemeHandler("tolvane", new EmptyPage(profile));

  QWebEngineView view;
  auto* page = new QWebEnginePage(profile, &view);
  QObject::connect(page, &QWebEnginePage::loadFinished, [](bool) {
    std::fprintf(stderr, "tolvane-test: loaded\n");
    std::fflush(stderr);
  });
  view.setPage(page);
  view.resize(1280, 800);
  page->load(QUrl(QStringLiteral("tolvane://localhost/index.html")));
  view.show();
  const int code = QApplication::exec();
  delete page;
  return code;
}
