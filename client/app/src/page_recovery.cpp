/*
 * Decides what follows an ending of the page's renderer, and carries the window through it.
 * RendererEndings turns the time of an ending into an address to load or into nothing. QuietReload
 * is a small state machine around a load: hold() has to come before the load, whose start and end
 * then take it from Held through Loading to Free, with a timer as the other way out. StoppedScreen
 * loads nothing itself: its Reload button only runs the callback it was given.
 */
#include "page_recovery.hpp"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QWindow>

#include <cstdio>
#include <utility>

namespace tolvane::app {

RendererEndings::RendererEndings(QUrl page) : page_(std::move(page)) {}

std::optional<QUrl> RendererEndings::load_after_ending(Clock::time_point now) {
  const bool again_soon = last_.has_value() && now - *last_ < kRepeatWindow;
  // Noted even when the answer is nothing, so the window counts from the latest ending: with
  // endings at 0 s, 50 s and 100 s, both the second and the third are refused. One exactly 60 s
  // after the last is loaded again.
  last_ = now;
  if (again_soon) return std::nullopt;
  return page_;
}

QUrl RendererEndings::reload_address() const {
  // A copy, so that page_ keeps its own query and a later automatic load still opens where the
  // page was.
  QUrl at_home = page_;
  at_home.setQuery(QString::fromLatin1(kStartAtHomeQuery));
  return at_home;
}

QuietReload::QuietReload(QWidget* view, std::chrono::milliseconds bound) : view_(view), bound_(bound) {
  bound_timer_.setSingleShot(true);
  // A coarse timer may fire a little before its time; the bound is a
  // promise of at least this long for the load.
  bound_timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&bound_timer_, &QTimer::timeout, view_, [this] {
    if (state_ == State::Free) return;
    std::fprintf(stderr, "tolvane: the page's load did not finish within %lld ms; the window takes input again\n",
                 static_cast<long long>(bound_.count()));
    std::fflush(stderr);
    let_go();
  });
}

void QuietReload::hold() {
  view_->setEnabled(false);
  // Set from Loading too: a load already under way no longer counts, and a new start has to be
  // seen before an end frees the view.
  state_ = State::Held;
  // (Re)started: a bound left from an earlier hold never cuts this one short.
  bound_timer_.start(bound_);
}

void QuietReload::load_started() {
  if (state_ == State::Held) state_ = State::Loading;
}

void QuietReload::load_finished() {
  // In Held this end belongs to a load begun before hold(); in Free the bound has already let go,
  // and a late end must not take the focus again.
  if (state_ != State::Loading) return;
  let_go();
}

void QuietReload::let_go() {
  bound_timer_.stop();
  state_ = State::Free;
  // Enabled before the focus is set, since Qt gives no focus to a disabled widget.
  view_->setEnabled(true);
  // The keyboard focus within the window: a window that is not active
  // stays so (setFocus never activates one).
  view_->setFocus(Qt::OtherFocusReason);
}

namespace {

// The page's own dark palette, so the screen looks like the app that was
// there a moment ago.
constexpr const char* kStoppedStyle = R"(
#stopped { background: #151219; }
#stopped QLabel#heading { color: #f0ecf8; font-size: 20px; font-weight: 600; }
#stopped QLabel#detail { color: #aba4b7; font-size: 14px; }
#stopped QPushButton { border: none; border-radius: 6px; padding: 8px 22px; font-size: 14px; font-weight: 600; }
#stopped QPushButton#reload { background: #7b4fe0; color: #ffffff; }
#stopped QPushButton#reload:hover { background: #6541b8; }
#stopped QPushButton#close { background: #2f293a; color: #d7d4dd; }
#stopped QPushButton#close:hover { background: #3a3347; }
#stopped QPushButton:focus { outline: none; }
)";

}  // namespace

StoppedScreen::StoppedScreen(std::function<void()> on_reload, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("stopped"));
  // A plain QWidget subclass paints the style sheet's background only with this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QString::fromLatin1(kStoppedStyle));

  auto* heading = new QLabel(QStringLiteral("The window stopped working"), this);
  heading->setObjectName(QStringLiteral("heading"));
  heading->setAlignment(Qt::AlignCenter);
  auto* detail = new QLabel(QStringLiteral("It stopped twice in a minute, so it was not reloaded again. Reload opens the home screen."), this);
  detail->setObjectName(QStringLiteral("detail"));
  detail->setAlignment(Qt::AlignCenter);
  detail->setWordWrap(true);

  reload_ = new QPushButton(QStringLiteral("Reload"), this);
  reload_->setObjectName(QStringLiteral("reload"));
  reload_->setCursor(Qt::PointingHandCursor);
  connect(reload_, &QPushButton::clicked, this, [on_reload = std::move(on_reload)] { on_reload(); });
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("close"));
  close->setCursor(Qt::PointingHandCursor);
  connect(close, &QPushButton::clicked, this, [this] { window()->close(); });

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addStretch();
  buttons->addWidget(close);
  buttons->addWidget(reload_);
  buttons->addStretch();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(10);
  column->addStretch();
  column->addWidget(heading);
  column->addWidget(detail);
  column->addSpacing(14);
  column->addLayout(buttons);
  column->addStretch();
}

void StoppedScreen::focus_reload() { reload_->setFocus(Qt::OtherFocusReason); }

void StoppedScreen::mousePressEvent(QMouseEvent* e) {
  // The window handle is null until the native window exists; such a press, like those of other
  // buttons, goes to the base class.
  if (e->button() == Qt::LeftButton && window()->windowHandle() != nullptr) {
    window()->windowHandle()->startSystemMove();
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

}  // namespace tolvane::app
