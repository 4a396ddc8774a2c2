// Files dragged onto the window, reported to the page as "drag-drop" events:
// {type: "enter"|"over"|"drop"|"leave", paths (enter, drop), position {x, y}}
// in physical pixels. Drags that carry no local file are left to the page.
#pragma once

#include <QObject>

#include "event_queue.hpp"

namespace tolvane::app {

class DropReporter : public QObject {
 public:
  DropReporter(EventQueue& events, QObject* parent) : QObject(parent), events_(events) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  EventQueue& events_;
  bool dragging_ = false;
};

}  // namespace tolvane::app
