#include "shell.hpp"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QScreen>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "commands.hpp"
#include "drop_reporter.hpp"
#include "event_parcels.hpp"
#include "engine_flags.hpp"
#include "event_queue.hpp"
#include "heap_keeper.hpp"
#include "page_recovery.hpp"
#include "profile_claim.hpp"
#include "window_activation.hpp"
#include "quit_signals.hpp"
#include "runtime.hpp"
#include "started_programs.hpp"
#include "test_hooks.hpp"
#include "window_icon.hpp"

namespace tolvane::app {

namespace {

constexpr const char* kSchemeName = "tolvane";
constexpr const char* kAppHost = "localhost";

bool is_app_url(const QUrl& url) {
  return url.scheme() == QLatin1String(kSchemeName) && url.host() == QLatin1String(kAppHost);
}

QString to_qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string to_std(const QString& s) {
  const QByteArray utf8 = s.toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

// Serves the embedded front-end under tolvane://localhost/.
// Start-up (the engine's own, the page's files being decoded and copied, the
// first screen being drawn) leaves much freed memory inside the heap, which
// the allocator keeps. Once the page has fetched a file or asked for its
// session (its first screen follows that answer), or events have gone to
// the page, and the process has then settled (under 15 ms of CPU time in a
// quarter of a second), the heap's free memory goes back to the system, once
// per such burst. The heap keeper, which may be waiting long while the
// program was quiet, looks again soon too. Main thread only.
void trim_heap_soon() {
  heap_work_began();
  static double last_cpu_ms = 0;
  static QTimer* timer = [] {
    auto* t = new QTimer(qApp);
    t->setInterval(250);
    QObject::connect(t, &QTimer::timeout, [t] {
      timespec now{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
      const double cpu_ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
      const bool settled = cpu_ms - last_cpu_ms < 15;
      last_cpu_ms = cpu_ms;
      if (!settled) return;
      t->stop();
      ::malloc_trim(0);
    });
    return t;
  }();
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  last_cpu_ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  timer->start();
}

// A parcel's text, handed to the engine without a copy: the engine reads it
// on its own thread until the job ends, and nothing writes to it.
class ParcelBody : public QBuffer {
 public:
  ParcelBody(std::shared_ptr<const std::string> text, QObject* parent) : QBuffer(parent), text_(std::move(text)) {
    setData(QByteArray::fromRawData(text_->data(), static_cast<qsizetype>(text_->size())));
    open(QIODevice::ReadOnly);
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// Serves the embedded front-end, and the events parked for the page to
// fetch (event_parcels.hpp).
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(std::span<const EmbeddedAsset> assets, std::string csp, std::shared_ptr<EventParcels> parcels,
                     std::shared_ptr<ParcelFaults> faults, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets), csp_(std::move(csp)), parcels_(std::move(parcels)),
        faults_(std::move(faults)) {}

  // Test hook: from renderer_ended() on, a request for `path` (a file of
  // the page, such as "/js/main.js") is never answered, so the load of the
  // page after the renderer ended never finishes.
  void hold_after_ending(std::string path) { held_path_ = std::move(path); }
  void renderer_ended() { holding_ = !held_path_.empty(); }

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    trim_heap_soon();
    const QUrl url = job->requestUrl();
    const QByteArray method = job->requestMethod();
    if (!is_app_url(url)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    if (method != "GET" && method != "HEAD") {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const std::string path = to_std(url.path(QUrl::FullyDecoded));
    if (path.starts_with(kEventParcelPath)) {
      auto text = method == "GET" ? parcels_->serve(std::string_view(path).substr(kEventParcelPath.size())) : nullptr;
      if (!text) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
      }
      if (faults_ && faults_->take(job, text)) return;
      job->reply(QByteArrayLiteral("application/json"), new ParcelBody(std::move(text), job));
      return;
    }
    if (holding_ && path == held_path_) {
      // Left unanswered: the engine ends the job with the page.
      std::fprintf(stderr, "tolvane-test: holding %s\n", path.c_str());
      std::fflush(stderr);
      return;
    }
    auto served = serve_asset(assets_, path, csp_);
    if (!served) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* body = new QBuffer(job);
    body->setData(served->body.data(), static_cast<qsizetype>(served->body.size()));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->content_type), body);
  }

 private:
  std::span<const EmbeddedAsset> assets_;
  std::string csp_;
  std::shared_ptr<EventParcels> parcels_;
  std::string held_path_;
  bool holding_ = false;
  std::shared_ptr<ParcelFaults> faults_;  // tests only
};

// Capture devices the app's own page may use for calls: microphone, camera
// and screen. Nothing else (location, notifications, pointer lock) is granted.
bool is_call_capture(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
      return true;
    default:
      return false;
  }
}

// The page may not leave the app origin or open windows. Its own origin may
// capture for calls (the page asks only when the user joins a call or tests
// a device); every other request is refused.
class ShellPage : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
      const bool grant = is_app_url(origin) && is_call_capture(feature);
      setFeaturePermission(origin, feature, grant ? PermissionGrantedByUser : PermissionDeniedByUser);
    });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return is_app_url(url); }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// Shows a file dialog on the main thread and hands its answer to the
// command's completion there; the caller does not wait. Once the event loop
// is ending, dialogs are no longer shown: the answer is "cancelled".
class DialogGate {
 public:
  template <class T>
  void ask(std::function<std::optional<T>()> dialog, std::function<void(std::optional<T>)> done) {
    if (closing_->load()) {
      done(std::nullopt);
      return;
    }
    QMetaObject::invokeMethod(
        qApp,
        [closing = closing_, dialog = std::move(dialog), done = std::move(done)] {
          done(closing->load() ? std::nullopt : dialog());
        },
        Qt::QueuedConnection);
  }

  void close() { closing_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

// The one object the page's `T` talks to.
class Bridge : public QObject {
  Q_OBJECT

 public:
  Bridge(QWidget* window, CommandContext ctx, std::shared_ptr<EventParcels> parcels, QObject* parent)
      : QObject(parent), window_(window), ctx_(std::move(ctx)), parcels_(std::move(parcels)),
        events_([this] { QMetaObject::invokeMethod(this, &Bridge::drain_events, Qt::QueuedConnection); }) {}

  EventQueue& events() { return events_; }
  void report_first_get_session() { report_get_session_ = true; }

  // The page's renderer has ended, and the document with it: nothing more is
  // handed to it until the next document connects.
  void page_ended() { forget_document(); }

 public slots:
  void invoke(const QString& id, const QString& cmd, const QString& args) {
    const std::string name = to_std(cmd);
    // The bridge outlives every task: the runtime is joined before it goes.
    Bridge* b = this;
    const std::uint64_t document = document_;
    Responder respond = [b, id, document](bool ok, std::string text) {
      if (QThread::currentThread() == b->thread()) {
        b->answer(document, id, ok, to_qstring(text));
        return;
      }
      QMetaObject::invokeMethod(
          b, [b, document, id, ok, t = to_qstring(text)] { b->answer(document, id, ok, t); }, Qt::QueuedConnection);
    };
    if (name == "get_session") trim_heap_soon();
    if (report_get_session_ && name == "get_session") {
      // Test hook: lets the start-up benchmark see the page's first call.
      report_get_session_ = false;
      std::fprintf(stderr, "tolvane-test: get_session\n");
      std::fflush(stderr);
    }
    CommandCall call{name, to_std(args), respond};
    if (!invoke_handler(ctx_, std::move(call))) respond(false, command_not_found_text(name));
  }

  // A new document has connected: the previous one's subscriptions end, and
  // the events handed to it no longer wait to be taken.
  void newDocument() { forget_document(); }

  // The page's script has run the `count` oldest events handed to it.
  void eventsTaken(int count) {
    if (count > 0) events_.taken(static_cast<std::uint64_t>(count));
  }

  // The page has the text of the parcel `ticket`, or passed its event over.
  void parcelDone(const QString& ticket) { parcels_->release(to_std(ticket)); }

  // The page could not fetch the text of the parcel `ticket`, an event
  // `name`, a second try included, so what it holds of the session lacks
  // that event. A live connection is dropped then, and the page told so in
  // the order of its events, as when a connection is lost: the page signs
  // in again and loads everything afresh. But an event that failed so
  // before, in an earlier session, would fail again after every sign-in,
  // and the page would load afresh for good: that one is passed over, and
  // the page told so by the "srv" event {t: "event_passed_over"}, which
  // names the event's kind and channel or community (a page of history
  // passed over is given up in its channel). An event is known again by
  // what tells it from the others of its kind (event_identity): one page
  // or part that failed before says nothing of another. Answers
  // "dropped" (the page then passes over the events before the notice of
  // the loss, the dropped connection's), "passed", or "none" (no
  // connection was live: the event is passed over, and the sign-in on its
  // way loads afresh).
  QString parcelFailed(const QString& name, const QString& ticket) {
    const auto text = parcels_->held(to_std(ticket));
    parcels_->release(to_std(ticket));
    const std::string identity = to_std(name) + ' ' + (text ? event_identity(*text) : std::string());
    if (std::find(failed_events_.begin(), failed_events_.end(), identity) != failed_events_.end()) {
      events_.push("srv", text ? event_passed_over_notice(*text) : std::string(R"({"t":"event_passed_over"})"));
      return QStringLiteral("passed");
    }
    if (!drop_live_connection()) return QStringLiteral("none");
    if (failed_events_.size() >= kFailedEventsKept) failed_events_.erase(failed_events_.begin());
    failed_events_.push_back(identity);
    return QStringLiteral("dropped");
  }

  bool subscribe(const QString& name) {
    ++subscriptions_[name];
    return true;
  }

  void unsubscribe(const QString& name) {
    auto it = subscriptions_.find(name);
    if (it != subscriptions_.end() && --it.value() <= 0) subscriptions_.erase(it);
  }

  QVariant windowOp(const QString& op, const QString& arg) {
    QWindow* handle = window_->windowHandle();
    if (op == "minimize") {
      window_->showMinimized();
    } else if (op == "toggleMaximize") {
      if (window_->isMaximized()) window_->showNormal();
      else window_->showMaximized();
    } else if (op == "close") {
      window_->close();
    } else if (op == "setFocus") {
      window_->raise();
      window_->activateWindow();
    } else if (op == "isMaximized") {
      return window_->isMaximized();
    } else if (op == "startDragging") {
      if (handle != nullptr) handle->startSystemMove();
    } else if (op == "startResizeDragging") {
      static const QHash<QString, Qt::Edges> kEdges = {
          {"North", Qt::TopEdge},
          {"South", Qt::BottomEdge},
          {"East", Qt::RightEdge},
          {"West", Qt::LeftEdge},
          {"NorthEast", Qt::TopEdge | Qt::RightEdge},
          {"NorthWest", Qt::TopEdge | Qt::LeftEdge},
          {"SouthEast", Qt::BottomEdge | Qt::RightEdge},
          {"SouthWest", Qt::BottomEdge | Qt::LeftEdge},
      };
      const auto it = kEdges.find(arg);
      if (handle != nullptr && it != kEdges.end()) handle->startSystemResize(it.value());
    } else if (op == "requestUserAttention") {
      // Both kinds ask the window system to flag the window until it is
      // activated; there is no way to withdraw the request.
      if (arg == "1" || arg == "2") QApplication::alert(window_, 0);
    }
    return QVariant();
  }

 signals:
  void reply(const QString& id, bool ok, const QString& text);
  void pageEvent(const QString& name, const QString& payload);
  // An event whose text waits under `ticket` for the page to fetch.
  void pageParcel(const QString& name, const QString& ticket);

 private:
  // Drops the connection while one is live, and queues the notice of its
  // loss; false when none is live (a sign-in on its way must not be
  // superseded by this).
  bool drop_live_connection() {
    conn::CoreClient* core = ctx_.st ? ctx_.st->core.get() : nullptr;
    if (core == nullptr) return false;
    {
      // As conn::drop_connection, but only while a connection is live.
      auto session = core->lock_session();
      if (!session->outgoing_sender) return false;
      ++session->session_generation;
      session->outgoing_sender->release();
      session->outgoing_sender.reset();
    }
    events_.push("srv", R"({"reason":"An event could not be handed to the page","t":"disconnected"})");
    return true;
  }

  void forget_document() {
    ++document_;
    subscriptions_.clear();
    events_.page_reset();
    parcels_->clear();
  }

  // The answer to a command goes to the document that called it. A later
  // document numbers its calls afresh and would take an earlier document's
  // answer for the answer to a call of its own, so that answer goes nowhere.
  void answer(std::uint64_t document, const QString& id, bool ok, const QString& text) {
    if (document == document_) emit reply(id, ok, text);
  }

  void drain_events() {
    // A burst of events (a busy channel, pictures opened) leaves freed heap
    // behind in the threads' arenas; it is handed back once things settle.
    trim_heap_soon();
    events_.drain([this](QueuedEvent& e) {
      const QString name = to_qstring(e.name);
      if (subscriptions_.value(name) <= 0) return false;
      if (e.payload.size() >= kEventParcelMinBytes) {
        emit pageParcel(name, to_qstring(parcels_->put(std::move(e.payload))));
      } else {
        emit pageEvent(name, to_qstring(e.payload));
      }
      return true;
    });
  }

  QWidget* window_;
  CommandContext ctx_;
  std::shared_ptr<EventParcels> parcels_;
  EventQueue events_;
  QHash<QString, int> subscriptions_;
  std::uint64_t document_ = 0;  // counts the documents that connected or ended
  bool report_get_session_ = false;
  // What the events whose loss dropped a connection were (event name and
  // event_identity), the latest last, for the program's run: a few, as
  // each cost a sign-in.
  static constexpr std::size_t kFailedEventsKept = 32;
  std::vector<std::string> failed_events_;
};

namespace {

// The frameless main window; reports resizes, focus changes and file drops
// to the page.
class MainWindow : public QWidget {
 public:
  MainWindow() {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
  }

  void set_events(EventQueue* events) { events_ = events; }

 protected:
  bool event(QEvent* e) override {
    if (events_ != nullptr) {
      if (e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate) {
        events_->push("focus", e->type() == QEvent::WindowActivate ? "true" : "false");
      }
    }
    return QWidget::event(e);
  }

  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    if (events_ == nullptr) return;
    const qreal ratio = devicePixelRatioF();
    events_->push("resized", R"({"height":)" + std::to_string(qRound(height() * ratio)) + R"(,"width":)" +
                                 std::to_string(qRound(width() * ratio)) + "}");
  }

 private:
  EventQueue* events_ = nullptr;
};

QString bridge_script(bool test_hooks, const std::string& app_info) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile shim_js(QStringLiteral(":/tolvane/shim.js"));
  if (!channel_js.open(QIODevice::ReadOnly) || !shim_js.open(QIODevice::ReadOnly)) return {};
  QString source;
  source += QStringLiteral(
      "(function () {\n"
      "if (location.protocol !== 'tolvane:' || location.host !== 'localhost' || window.top !== window) return;\n");
  source += test_hooks ? QStringLiteral("const testHooksWanted = true;\n") : QStringLiteral("const testHooksWanted = false;\n");
  source += QStringLiteral("const appInfo = ") + QString::fromStdString(app_info) + QStringLiteral(";\n");
  source += QString::fromUtf8(channel_js.readAll());
  source += QStringLiteral("\n");
  source += QString::fromUtf8(shim_js.readAll());
  source += QStringLiteral("\n})();\n");
  return source;
}

// Test hook: the bound of QuietReload's hold from TOLVANE_TEST_QUIET_HOLD_MS
// (a whole number of milliseconds, 1 to 600000); the product's own without it.
std::chrono::milliseconds test_quiet_hold_bound() {
  bool ok = false;
  const int ms = qEnvironmentVariableIntValue("TOLVANE_TEST_QUIET_HOLD_MS", &ok);
  if (!ok || ms < 1 || ms > 600'000) return QuietReload::kHoldBound;
  return std::chrono::milliseconds(ms);
}

[[noreturn]] void fail_run(const std::string& why) {
  std::fprintf(stderr, "error while running Calvaren: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kSchemeName);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

// Whether the web engine draws without a GPU: it was told to (--disable-gpu
// among its flags), or the machine has no render node for a GPU driver.
bool engine_draws_without_gpu() {
  const QStringList flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (flags.contains(QStringLiteral("--disable-gpu"))) return true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return false;
  }
  return true;
}

// The page takes events of megabytes as parcels (a channel's pictures,
// a big community's members): each leaves megabytes of text and bytes that
// the script engine keeps outside its own heap until its next full
// collection, which its own measure puts off, and a busy machine puts off
// further, until the renderer holds a hundred MiB or more of them. The
// bridge script collects after every few MiB of parcels taken (see
// shim.js), for which the engine is asked for its `gc` function; the
// page's window never offers it to the page's own scripts (the bridge takes
// it off the global at document creation; the page's workers, its own
// scripts too, have it). Where the environment gives the script engine
// flags of its own, the flag joins them: the engine takes only the last
// --js-flags it is given.
void let_page_collect() {
  const std::string flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(with_script_flag(flags, "--expose-gc")));
}

}  // namespace

int run_shell(int argc, char** argv, const BuildContext& ctx, const std::string& profile,
              std::shared_ptr<PendingUpdate> pending) {
  // Without a GPU, Qt would still compose the web view's frames through
  // OpenGL, which Mesa then emulates with its LLVM rasteriser: tens of MiB of
  // libraries and generated code and a good share of the CPU time of every
  // frame, for the same pixels that Qt's software scene graph draws directly.
  // A choice made in the environment is kept.
  if (engine_draws_without_gpu()) {
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
  }
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  let_page_collect();
  // Only the profile option has a meaning on the command line: Qt and the
  // web engine see the program's name alone, so no argument can switch on an
  // engine feature (remote debugging, web security off, ...).
  static int qt_argc = 1;
  static char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("tolvane"), nullptr};
  // The set-up step: the profile folder and the application state.
  auto state = setup_app_state(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), ctx.identifier, profile);
  if (!state) {
    std::fprintf(stderr, "Failed to setup app: %s\n", state.error().c_str());
    return 1;
  }
  const std::shared_ptr<AppState> st = state.value();

  // One program per profile: a start on a profile that a running program
  // holds brings that program's window forward and ends, before anything
  // of the profile is opened and before it needs a display of its own. It
  // passes on what its launcher gave it to bring a window forward, read
  // before the X11 platform would take it out of the environment. With
  // TOLVANE_HAND_OVER_ONLY=1 a start does nothing else: where no program
  // of the profile runs (or the one that ran has ended meanwhile) it ends
  // with kFreeProfileStatus, having opened nothing.
  ProfileClaim::Options claim_options;
  claim_options.hand_over_only = qEnvironmentVariable("TOLVANE_HAND_OVER_ONLY") == QLatin1String("1");
  ProfileClaim::Attempt attempt =
      ProfileClaim::claim(st->profile_folder, activation_tokens_from_environment(), claim_options);
  if (attempt.outcome == ProfileClaim::Outcome::handed_over) {
    std::fprintf(stderr, "tolvane: the profile \"%s\" is open in a running program; its window was brought forward\n",
                 st->profile_name.c_str());
    return 0;
  }
  if (attempt.outcome == ProfileClaim::Outcome::free) {
    std::fprintf(stderr, "tolvane: no program has the profile \"%s\" open\n", st->profile_name.c_str());
    return kFreeProfileStatus;
  }
  if (attempt.outcome == ProfileClaim::Outcome::unguarded) {
    std::fprintf(stderr,
                 "tolvane: %s; the program runs without the lock, and a second start of the profile hands over to it "
                 "through its socket\n",
                 attempt.error.c_str());
  } else if (attempt.outcome != ProfileClaim::Outcome::claimed) {
    std::fprintf(stderr, "tolvane: %s\n", attempt.error.c_str());
    return 1;
  }
  const std::unique_ptr<ProfileClaim> claim = std::move(attempt.claim);

  QApplication app(qt_argc, qt_argv);
  QApplication::setApplicationName(to_qstring(ctx.product_name));
  QApplication::setApplicationVersion(to_qstring(ctx.version_text));
  QApplication::setOrganizationDomain(to_qstring(ctx.identifier));
  // Ctrl+C and SIGTERM quit as closing the window does, so the connection
  // still ends with a close frame.
  if (!quit_on_signals()) std::fprintf(stderr, "tolvane: Ctrl+C and SIGTERM will end the program abruptly\n");
  const bool test_hooks = qEnvironmentVariable("TOLVANE_TEST_HOOKS") == QLatin1String("1");
  const QString script = bridge_script(test_hooks, page_app_info(ctx));
  if (script.isEmpty()) fail_run("the bridge script is missing from the program's resources");
  if (ctx.windows.empty()) fail_run("the configuration has no window");
  const WindowConfig& config = ctx.windows.front();

  // The main window, as the configuration describes it.
  MainWindow window;
  window.setObjectName(to_qstring(config.label));
  window.setWindowTitle(to_qstring(config.title));
  // The program's own icon; one that cannot be loaded is no reason not to
  // start: the window then has none.
  if (const QIcon icon = window_icon_from_png(program_icon_png()); !icon.isNull()) {
    window.setWindowIcon(icon);
  } else {
    std::fprintf(stderr, "tolvane: the window icon could not be loaded; the window has none\n");
  }
  window.setMinimumSize(config.min_width, config.min_height);
  window.resize(config.width, config.height);
  if (config.center) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      window.move(area.center() - QPoint(config.width / 2, config.height / 2));
    }
  }
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The page, or in its place the screen that says it stopped.
  auto* screens = new QStackedWidget(&window);
  layout->addWidget(screens);
  auto* view = new QWebEngineView(screens);
  screens->addWidget(view);

  if (const auto title = title_for_profile(ctx.product_name, st->profile_name)) window.setWindowTitle(to_qstring(*title));

  // Web storage (preferences, route) lives in the profile's own folder, so
  // two profiles can run side by side.
  auto* web_profile = new QWebEngineProfile(QStringLiteral("tolvane"), &app);
  const QString web_folder = QString::fromStdString((st->profile_folder / "webview").string());
  web_profile->setPersistentStoragePath(web_folder);
  web_profile->setCachePath(web_folder + QStringLiteral("/cache"));
  const auto parcels = std::make_shared<EventParcels>();
  const auto parcel_faults = test_hooks ? std::make_shared<ParcelFaults>() : nullptr;
  auto* scheme_handler = new AssetSchemeHandler(ctx.assets, build_csp_header(ctx.csp), parcels, parcel_faults, web_profile);
  web_profile->installUrlSchemeHandler(kSchemeName, scheme_handler);
  // Test hook: with TOLVANE_TEST_HOLD_AFTER_ENDING set to a file of the page
  // ("/js/main.js"), the loads after a renderer ended never finish.
  if (test_hooks) scheme_handler->hold_after_ending(to_std(qEnvironmentVariable("TOLVANE_TEST_HOLD_AFTER_ENDING")));

  auto* page = new ShellPage(web_profile, view);
  page->setBackgroundColor(config.transparent ? Qt::transparent : Qt::white);
  if (config.transparent) {
    // The engine tells a renderer that the page is drawn on no background
    // only when the colour changes, so a renderer started in place of one
    // that ended (the page loaded again) draws the page on an opaque one:
    // the dark scheme's grey, which would fill the window's transparent
    // margin round its rounded frame. Each load tells the renderer again;
    // the page passes a colour on only when it differs from the one it
    // holds, hence the step through another fully transparent colour.
    QObject::connect(page, &QWebEnginePage::loadStarted, page, [page] {
      page->setBackgroundColor(QColor(255, 255, 255, 0));
      page->setBackgroundColor(Qt::transparent);
    });
  }
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  // A load never takes the keyboard from another window (see QuietReload).
  page->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  // Screen sharing in calls: without this the engine refuses every capture
  // of the screen before the permission handler is asked. The handler still
  // grants desktop capture to the app's own page only. This engine has no
  // source picker: a share is the whole primary screen.
  page->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  // The page's Copy buttons (a bot's token, a message's text, an invite)
  // write the system clipboard through the web platform's clipboard, which
  // the engine refuses unless this is on. The page can never leave the app's
  // own origin (acceptNavigationRequest), so only the app's own page has it.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);

  Runtime runtime(std::max<std::size_t>(kMinRuntimeThreads, std::thread::hardware_concurrency()));
  CommandContext command_ctx;
  command_ctx.st = st;
  command_ctx.pending = std::move(pending);
  command_ctx.platform.spawn_task = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); };
  // Links open in the user's browser, started with the environment the
  // user started this program with (started_programs.hpp).
  command_ctx.platform.open_url = [](const std::string& url) -> Result<bool> {
    return open_link(QUrl(to_qstring(url), QUrl::TolerantMode).toEncoded().toStdString());
  };

  tolvane::updater::Settings updater_settings;
  updater_settings.endpoint = ctx.updater.endpoint;
  updater_settings.public_key = ctx.updater.public_key;
  updater_settings.current_version = ctx.version_text;
  tolvane::updater::Seams updater_seams;
  updater_seams.start_installer = [](const std::string& path, const std::vector<std::string>& args) {
    return tolvane::updater::spawn_installer(path, args, environment_for_started_programs());
  };
  // The installer has started: end the event loop with this status.
  updater_seams.request_exit = [](int status) {
    QMetaObject::invokeMethod(qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
  };
  command_ctx.platform.obtain_updater = [updater_settings, updater_seams] {
    return tolvane::updater::Updater::create(updater_settings, updater_seams);
  };

  // Commands emit through the bridge's queue, which exists once the bridge
  // does; the sink is emptied under its lock before the bridge goes.
  struct EventSink {
    std::mutex mutex;
    EventQueue* queue = nullptr;
  };
  auto event_sink = std::make_shared<EventSink>();
  command_ctx.platform.emit_event = [event_sink](std::string name, std::string payload) {
    std::lock_guard lock(event_sink->mutex);
    if (event_sink->queue != nullptr) event_sink->queue->push(std::move(name), std::move(payload));
  };
  // The connection asks before it takes the next frame from the server.
  auto event_room = [event_sink](std::function<void()> on_room) {
    std::lock_guard lock(event_sink->mutex);
    return event_sink->queue == nullptr || event_sink->queue->has_room(std::move(on_room));
  };

  command_ctx.platform.push_to_talk = &ptt::process_push_to_talk();

  auto dialogs = std::make_shared<DialogGate>();
  QWidget* parent_window = &window;
  // The file dialogs open in the folder the user last chose a file in since
  // the program started, at first in the home folder (never in the folder
  // the program happened to be started from). Main thread only.
  auto dialog_folder = std::make_shared<QString>(QDir::homePath());
  command_ctx.platform.pick_files = [dialogs, parent_window, dialog_folder](std::function<void(Platform::PickedPaths)> done) {
    dialogs->ask<std::vector<std::string>>(
        [parent_window, dialog_folder]() -> Platform::PickedPaths {
          const QStringList chosen =
              QFileDialog::getOpenFileNames(parent_window, QStringLiteral("Upload files"), *dialog_folder);
          if (chosen.isEmpty()) return std::nullopt;
          *dialog_folder = QFileInfo(chosen.front()).absolutePath();
          std::vector<std::string> paths;
          for (const QString& path : chosen) paths.push_back(to_std(path));
          return paths;
        },
        std::move(done));
  };
  // Test hook: with TOLVANE_TEST_SAVE_DIR set, the save dialog answers the
  // proposed name inside that folder (an empty value answers "cancelled").
  const bool answer_saves = test_hooks && qEnvironmentVariableIsSet("TOLVANE_TEST_SAVE_DIR");
  const QString save_dir = qEnvironmentVariable("TOLVANE_TEST_SAVE_DIR");
  command_ctx.platform.save_file = [dialogs, parent_window, answer_saves, save_dir, dialog_folder](
                                       const std::string& proposed, std::function<void(std::optional<std::string>)> done) {
    if (answer_saves) {
      if (save_dir.isEmpty()) done(std::nullopt);
      else done(to_std(QDir(save_dir).filePath(to_qstring(proposed))));
      return;
    }
    dialogs->ask<std::string>(
        [parent_window, proposed, dialog_folder]() -> std::optional<std::string> {
          const QString start = QDir(*dialog_folder).filePath(to_qstring(proposed));
          const QString chosen = QFileDialog::getSaveFileName(parent_window, QStringLiteral("Save file"), start);
          if (chosen.isEmpty()) return std::nullopt;
          *dialog_folder = QFileInfo(chosen).absolutePath();
          return to_std(chosen);
        },
        std::move(done));
  };

  // The rest of the set-up step: the core client on the profile's files,
  // with its events going the ordered way to the page.
  attach_core(*st, command_ctx.platform.emit_event, event_room, test_hooks ? test_timings() : conn::Timings{});
  auto* bridge = new Bridge(&window, command_ctx, parcels, page);
  {
    std::lock_guard lock(event_sink->mutex);
    event_sink->queue = &bridge->events();
  }
  window.set_events(&bridge->events());
  if (config.drag_drop_enabled) {
    auto* drops = new DropReporter(bridge->events(), view);
    view->installEventFilter(drops);
    view->setAcceptDrops(true);
  }

  // A renderer that ended took the document and the events handed to it
  // along. The page is loaded again, and signs in again where it was as it
  // does at start-up; a second ending within a minute shows the stopped
  // screen instead, whose Reload button loads the page again, at the home
  // screen. (Queued: the engine is still inside its own handling of the
  // ended process.)
  // Neither load takes the keyboard from another window (QuietReload).
  const QUrl page_url(to_qstring(ctx.app_origin + "/" + config.url));
  auto endings = std::make_shared<RendererEndings>(page_url);
  auto quiet = std::make_shared<QuietReload>(view, test_hooks ? test_quiet_hold_bound() : QuietReload::kHoldBound);
  QObject::connect(page, &QWebEnginePage::loadStarted, view, [quiet] { quiet->load_started(); });
  QObject::connect(page, &QWebEnginePage::loadFinished, view, [quiet](bool) { quiet->load_finished(); });
  auto* stopped = new StoppedScreen(
      [screens, view, page, endings, quiet] {
        screens->setCurrentWidget(view);
        quiet->hold();
        page->load(endings->reload_address());
      },
      screens);
  screens->addWidget(stopped);
  QObject::connect(
      page, &QWebEnginePage::renderProcessTerminated, bridge,
      [bridge, page, screens, stopped, endings, quiet, scheme_handler](QWebEnginePage::RenderProcessTerminationStatus status,
                                                                      int code) {
        bridge->page_ended();
        scheme_handler->renderer_ended();
        quiet->hold();
        const std::optional<QUrl> load = endings->load_after_ending(RendererEndings::Clock::now());
        const char* how = status == QWebEnginePage::NormalTerminationStatus     ? "ended"
                          : status == QWebEnginePage::AbnormalTerminationStatus ? "failed"
                          : status == QWebEnginePage::CrashedTerminationStatus  ? "crashed"
                                                                                 : "was killed";
        std::fprintf(stderr, "tolvane: the page's renderer %s (code %d); %s\n", how, code,
                     load ? "loading the page again" : "it ended twice in a minute, showing the stopped screen");
        std::fflush(stderr);
        if (load) {
          page->load(*load);
        } else {
          screens->setCurrentWidget(stopped);
          stopped->focus_reload();
        }
      },
      Qt::QueuedConnection);

  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  TestHooks* hooks = test_hooks ? new TestHooks(bridge->events(), parcel_faults, nullptr) : nullptr;
  if (hooks != nullptr) {
    channel->registerObject(QStringLiteral("testHooks"), hooks);
    bridge->report_first_get_session();
  }
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript bridge_js;
  bridge_js.setName(QStringLiteral("tolvane-bridge"));
  bridge_js.setSourceCode(script);
  bridge_js.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge_js.setWorldId(QWebEngineScript::MainWorld);
  bridge_js.setRunsOnSubFrames(false);
  page->scripts().insert(bridge_js);

  view->setPage(page);
  page->load(page_url);
  // Later starts of the profile are answered from the event loop, which
  // runs from here on.
  if (claim) {
    claim->on_raise([&window](const ActivationTokens& tokens) { bring_window_forward(window, tokens); });
    claim->listen();
  }
  window.show();
  const int code = QApplication::exec();
  // Starts from now on wait for the lock, which goes when the program ends.
  if (claim) claim->stop_answering();
  // Test hook: with TOLVANE_TEST_ENDING_GATE naming a file, the program,
  // answering no more but holding the profile, ends only once that file is
  // gone (a test makes a start while the program is ending).
  if (test_hooks) {
    const QString gate = qEnvironmentVariable("TOLVANE_TEST_ENDING_GATE");
    while (!gate.isEmpty() && QFileInfo::exists(gate)) QThread::msleep(20);
  }
  // A renderer ending as the program closes loads nothing again.
  QObject::disconnect(page, &QWebEnginePage::renderProcessTerminated, nullptr, nullptr);
  // Stop every thread that can still emit or answer before the bridge goes.
  delete hooks;
  dialogs->close();
  runtime.join();
  shut_down_core(*st);
  {
    std::lock_guard lock(event_sink->mutex);
    event_sink->queue = nullptr;
  }
  delete view;
  return code;
}

}  // namespace tolvane::app

#include "shell.moc"
