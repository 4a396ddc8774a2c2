/*
 * Reports drags of local files over a watched widget as "drag-drop" events with JSON payloads, and
 * consumes the Qt events it reports. Other drags pass through unreported. The dragging_ flag links
 * the steps: enter sets it, drop or leave clears it.
 */
#include "drop_reporter.hpp"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <string>

#include <tolvane/json/write.hpp>

namespace tolvane::app {

namespace {

QStringList local_paths(const QMimeData* data) {
  QStringList out;
  if (data == nullptr || !data->hasUrls()) return out;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) out << url.toLocalFile();
  }
  return out;
}

std::string position_json(QPointF pos) {
  std::string out = R"({"x":)";
  out += std::to_string(qRound(pos.x()));
  out += R"(,"y":)";
  out += std::to_string(qRound(pos.y()));
  out += '}';
  return out;
}

}  // namespace

bool DropReporter::eventFilter(QObject* watched, QEvent* e) {
  const auto type = e->type();
  if (type == QEvent::DragLeave) {
    // A leave event carries no MIME data, so the flag alone tells whether the drag held files.
    if (!dragging_) return false;
    dragging_ = false;
    events_.push("drag-drop", R"({"type":"leave"})");
    return true;
  }
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
  // Enter and move events both derive from QDropEvent, so this cast holds for all three types.
  auto* drop = static_cast<QDropEvent*>(e);
  const QStringList paths = local_paths(drop->mimeData());
  if (paths.isEmpty()) return false;  // not files: the page handles it
  drop->acceptProposedAction();
  const auto* widget = qobject_cast<QWidget*>(watched);
  // Scales logical to device pixels before rounding: x 100.4 at ratio 1.5 gives 150.6, sent as
  // 151.
  const qreal ratio = widget != nullptr ? widget->devicePixelRatioF() : 1.0;
  const std::string position = position_json(drop->position() * ratio);
  // Moves repeat often and leave out the paths, which enter and drop carry.
  if (type == QEvent::DragMove) {
    events_.push("drag-drop", R"({"position":)" + position + R"(,"type":"over"})");
    return true;
  }
  std::string payload = R"({"paths":[)";
  for (qsizetype i = 0; i < paths.size(); ++i) {
    if (i > 0) payload += ',';
    const QByteArray utf8 = paths[i].toUtf8();
    tolvane::json::write_string(payload, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  }
  payload += R"(],"position":)";
  payload += position;
  payload += type == QEvent::DragEnter ? R"(,"type":"enter"})" : R"(,"type":"drop"})";
  dragging_ = type == QEvent::DragEnter;
  events_.push("drag-drop", std::move(payload));
  return true;
}

}  // namespace tolvane::app
