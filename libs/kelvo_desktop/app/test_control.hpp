// A test-only control channel: when KELVO_DESKTOP_TEST_CONTROL_FD names an
// inherited socket, the program reads one command a line from it and
// answers on it. The black-box tests drive the real window through it where
// no X11 input tool is installed: keys go through Qt's own delivery to the
// focused item, exactly as typed keys do.
//
//   key ctrl+q | key enter | key x    one key press and release
//                                     (named: enter escape tab backspace
//                                     up down left right space home end f10)
//   a11y                              the accessibility tree, one
//                                     "depth role state name" line a node,
//                                     then "end"
//   click NAME                        a left click at the centre of the
//                                     first button or input named exactly
//                                     NAME, else of any node so named
//   rclick NAME                       the same with the right button
//   click #N NAME                     the N-th node so named (from 1)
//   focused                           "focused NAME": the node with the
//                                     keyboard focus
//   hit NAME                          "hit ID": the element id a press at
//                                     that node's centre would reach
//   grab PATH                         a PNG screenshot of the window
//   shown                             "shown N": how many pixels of what the
//                                     display server holds of the window
//                                     differ from its frame painted whole
//                                     ("shown busy" while a frame is due)
//   clipboard                         "clipboard TEXT": the clipboard's
//                                     text, line breaks written as \n
//
// While another window of the program is shown (the folder picker), the
// commands act on it.
//
// Every command is answered with "ok", "error …" or the lines above.
#pragma once

#include <QtCore/QEvent>
#include <QtCore/QPointF>

#include <memory>
#include <string>

class QAccessibleInterface;
class QQuickWindow;
class QSocketNotifier;

namespace kelvo_desktop_app {

class TestControl {
 public:
  // `window` is the main window, none when the program shows only its
  // folder prompt.
  TestControl(QQuickWindow* window, int fd);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

 private:
  void readable();
  void run(const std::string& line);
  void reply(const std::string& text);
  QAccessibleInterface* node_named(const std::string& name, int nth = 1) const;
  // The window the commands act on.
  QQuickWindow* target() const;
  void settle_focus();
  void pointer(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton);

  QQuickWindow* window_;
  int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::string buffer_;
};

// Nothing when the variable is unset or names no descriptor.
std::unique_ptr<TestControl> install_test_control(QQuickWindow* window);

}  // namespace kelvo_desktop_app
