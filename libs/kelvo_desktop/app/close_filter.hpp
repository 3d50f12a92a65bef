// Turns the window manager's close of a window into a call of our own: the
// window stays, and what the call does (quit, cancel) decides its fate.
#pragma once

#include <QtCore/QEvent>
#include <QtCore/QObject>

#include <functional>
#include <utility>

namespace kelvo_desktop_app {

class CloseFilter final : public QObject {
 public:
  explicit CloseFilter(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      on_close_();
      event->ignore();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> on_close_;
};

}  // namespace kelvo_desktop_app
