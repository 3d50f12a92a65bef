#include "kelvo_desktop/app/test_control.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtGui/QAccessible>
#include <QtGui/QAccessibleInterface>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>

#include "kelvo_desktop/app/accessible_focus.hpp"
#include "kelvo_ui/qt/painter.hpp"
#include "kelvo_ui/qt/window_item.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kelvo_desktop_app {

namespace {

struct QtKey {
  int key = 0;
  Qt::KeyboardModifiers mods;
  QString text;
};

// "ctrl+shift+a", "enter", "x", "1".
std::optional<QtKey> parse_key(std::string_view spec) {
  QtKey out;
  while (true) {
    const auto plus = spec.find('+');
    if (plus == std::string_view::npos || plus + 1 == spec.size()) break;
    const std::string_view mod = spec.substr(0, plus);
    if (mod == "ctrl") {
      out.mods |= Qt::ControlModifier;
    } else if (mod == "shift") {
      out.mods |= Qt::ShiftModifier;
    } else if (mod == "alt") {
      out.mods |= Qt::AltModifier;
    } else {
      return std::nullopt;
    }
    spec.remove_prefix(plus + 1);
  }
  static const std::pair<std::string_view, int> named[] = {
      {"enter", Qt::Key_Return}, {"escape", Qt::Key_Escape}, {"tab", Qt::Key_Tab},
      {"backspace", Qt::Key_Backspace}, {"up", Qt::Key_Up}, {"down", Qt::Key_Down},
      {"left", Qt::Key_Left}, {"right", Qt::Key_Right}, {"space", Qt::Key_Space},
      {"home", Qt::Key_Home}, {"end", Qt::Key_End}, {"f10", Qt::Key_F10}};
  for (const auto& [name, key] : named) {
    if (spec == name) {
      out.key = key;
      if (key == Qt::Key_Return) out.text = "\r";
      if (key == Qt::Key_Space) out.text = " ";
      return out;
    }
  }
  const QString s = QString::fromUtf8(spec.data(), static_cast<qsizetype>(spec.size()));
  if (s.size() != 1) return std::nullopt;
  const QChar c = s.at(0);
  out.key = c.toUpper().unicode();
  if (!(out.mods & Qt::ControlModifier)) out.text = (out.mods & Qt::ShiftModifier) ? s.toUpper() : s;
  return out;
}

const char* role_name(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Window: return "window";
    case QAccessible::Button: return "button";
    case QAccessible::StaticText: return "text";
    case QAccessible::PageTabList: return "tablist";
    case QAccessible::PageTab: return "tab";
    case QAccessible::Grouping: return "group";
    case QAccessible::EditableText: return "input";
    case QAccessible::AlertMessage: return "alert";
    case QAccessible::ToolTip: return "tooltip";
    case QAccessible::PopupMenu: return "menu";
    case QAccessible::MenuItem: return "menuitem";
    case QAccessible::Graphic: return "image";
    case QAccessible::Slider: return "slider";
    case QAccessible::Dialog: return "dialog";
    case QAccessible::Table: return "table";
    case QAccessible::Row: return "row";
    case QAccessible::Cell: return "cell";
    case QAccessible::ColumnHeader: return "columnheader";
    default: return "other";
  }
}

// The role as the tree lists it: a table with its size ("table(2x3)") and a
// cell with its row and column ("cell(1,0)"), read through Qt's table
// interfaces as assistive technology reads them.
std::string role_text(QAccessibleInterface* node) {
  std::string out = role_name(node->role());
  if (QAccessibleTableInterface* table = node->tableInterface()) {
    out += "(" + std::to_string(table->rowCount()) + "x" + std::to_string(table->columnCount()) + ")";
  } else if (QAccessibleTableCellInterface* cell = node->tableCellInterface()) {
    out += "(" + std::to_string(cell->rowIndex()) + "," + std::to_string(cell->columnIndex()) + ")";
  }
  return out;
}

// What assistive technology was last told has the focus (role and name, as
// the tree lists them), once a test listens (the "a11y-events" command).
struct Told {
  std::string focus;
  bool focused = false;  // its state when told: a reader reads it as focused
  int focus_events = 0;
};
Told& told() {
  static Told t;
  return t;
}

void record_told(QAccessibleEvent* event) {
  if (event->type() != QAccessible::Focus) return;
  if (QAccessibleInterface* node = event->accessibleInterface()) {
    told().focus = std::string(role_name(node->role())) + " " + node->text(QAccessible::Name).toStdString();
    told().focused = node->state().focused;
    ++told().focus_events;
  }
}

}  // namespace

TestControl::TestControl(QQuickWindow* window, int fd) : window_(window), fd_(fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readable(); });
}

TestControl::~TestControl() {
  notifier_.reset();
  ::close(fd_);
}

void TestControl::readable() {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) notifier_->setEnabled(false);  // the test went away
    break;
  }
  std::size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    const std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    run(line);
  }
}

void TestControl::reply(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      ::usleep(1000);
      continue;
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestControl::settle_focus() {
  // A window that another of the program's windows has just given back the
  // focus to has no focus item until the display server says it is active
  // again, and a key sent in between would be lost, as a user's typed
  // into no window would. Wait for it, a bounded while, with the next
  // commands held back so that they keep their order.
  QPointer<QQuickWindow> window = target();
  if (!window || window->activeFocusItem()) return;
  window->requestActivate();
  const bool listening = notifier_->isEnabled();
  notifier_->setEnabled(false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (window && !window->activeFocusItem() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (window && !window->activeFocusItem()) ::usleep(2000);
  }
  notifier_->setEnabled(listening);
}

QQuickWindow* TestControl::target() const {
  // Another window of the program (the folder picker) takes the commands
  // while it is shown.
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(w);
    if (quick && quick != window_ && quick->isVisible()) return quick;
  }
  return window_;
}

void TestControl::run(const std::string& line) {
  const auto space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (!target()) return reply("error no window\n");
  if (command == "key") {
    const auto key = parse_key(arg);
    if (!key) return reply("error unknown key " + arg + "\n");
    // Answered first: a key may end the program.
    reply("ok\n");
    settle_focus();
    QKeyEvent press(QEvent::KeyPress, key->key, key->mods, key->text);
    QGuiApplication::sendEvent(target(), &press);
    QKeyEvent release(QEvent::KeyRelease, key->key, key->mods, key->text);
    QGuiApplication::sendEvent(target(), &release);
    return;
  }
  if (command == "a11y") {
    std::ostringstream out;
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* node, int depth) {
      if (!node || depth > 64) return;
      const QAccessible::State state = node->state();
      // A checked menu item reads as selected too.
      const bool selected = state.selected || state.checked;
      out << depth << ' ' << role_text(node) << ' ' << (selected ? "selected" : "-") << ' '
          << node->text(QAccessible::Name).toStdString() << '\n';
      for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(target()), 0);
    out << "end\n";
    return reply(out.str());
  }
  if (command == "focused") {
    // The name of the node with the keyboard focus, empty when none has it.
    std::function<QAccessibleInterface*(QAccessibleInterface*, int)> find = [&](QAccessibleInterface* node,
                                                                               int depth) -> QAccessibleInterface* {
      if (!node || depth > 64) return nullptr;
      if (depth > 0 && node->state().focused) return node;
      for (int i = 0; i < node->childCount(); ++i) {
        if (auto* hit = find(node->child(i), depth + 1)) return hit;
      }
      return nullptr;
    };
    QAccessibleInterface* node = find(QAccessible::queryAccessibleInterface(target()), 0);
    return reply("focused " + (node ? node->text(QAccessible::Name).toStdString() : std::string()) + "\nok\n");
  }
  if (command == "a11y-events") {
    // From now on what the program would tell a screen reader is recorded
    // for "told", read through Qt's interfaces as a reader's bridge reads it.
    set_announce_sink(&record_told);
    for (QQuickItem* item : target()->contentItem()->childItems()) {
      if (auto* host = dynamic_cast<kelvo_ui::qt::WindowItem*>(item)) host->ui().refresh();
    }
    return reply("ok\n");
  }
  if (command == "told") {
    // The element last told as focused ("told ROLE NAME"), how many focus
    // events were told, and whether its state said focused when told.
    return reply("told " + told().focus + "\nevents " + std::to_string(told().focus_events) +
                 (told().focused ? "\nstate focused" : "\nstate -") + "\nok\n");
  }
  if (command == "click" || command == "rclick") {
    // Pressed at the node's centre with the left (right) button, as a
    // pointer would.
    // "#N NAME" takes the N-th node so named (from 1).
    std::string name = arg;
    int nth = 1;
    if (name.size() > 2 && name[0] == '#' && name.find(' ') != std::string::npos) {
      nth = std::atoi(name.substr(1, name.find(' ') - 1).c_str());
      name = name.substr(name.find(' ') + 1);
    }
    QAccessibleInterface* node = node_named(name, nth);
    if (!node) return reply("error no node named " + arg + "\n");
    const QPointF at = target()->mapFromGlobal(kelvo_ui::qt::from_screen_pixels(node->rect().center(), target()));
    reply("ok\n");
    const Qt::MouseButton button = command == "click" ? Qt::LeftButton : Qt::RightButton;
    for (const QEvent::Type type : {QEvent::MouseMove, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      pointer(type, at, button);
    }
    return;
  }
  if (command == "where") {
    // Where a real pointer would find the node: its centre, the window's
    // geometry and the node's box, in screen coordinates
    // ("where X Y WX WY WW WH NX NY NW NH").
    // "#N NAME" takes the N-th node so named, as "click" does.
    std::string name = arg;
    int nth = 1;
    if (name.size() > 2 && name[0] == '#' && name.find(' ') != std::string::npos) {
      nth = std::atoi(name.substr(1, name.find(' ') - 1).c_str());
      name = name.substr(name.find(' ') + 1);
    }
    QAccessibleInterface* node = node_named(name, nth);
    if (!node) return reply("error no node named " + arg + "\n");
    const QPoint c = node->rect().center();
    const QRect w = kelvo_ui::qt::to_screen_pixels(target()->geometry(), target());
    std::ostringstream out;
    const QRect box = node->rect();
    out << "where " << c.x() << ' ' << c.y() << ' ' << w.x() << ' ' << w.y() << ' ' << w.width() << ' ' << w.height()
        << ' ' << box.x() << ' ' << box.y() << ' ' << box.width() << ' ' << box.height() << "\nok\n";
    return reply(out.str());
  }
  if (command == "hit") {
    // The element a press at the node's centre would reach.
    QAccessibleInterface* node = node_named(arg);
    if (!node) return reply("error no node named " + arg + "\n");
    const QPointF at = target()->mapFromGlobal(kelvo_ui::qt::from_screen_pixels(node->rect().center(), target()));
    for (QQuickItem* item : target()->contentItem()->childItems()) {
      if (auto* host = dynamic_cast<kelvo_ui::qt::WindowItem*>(item)) {
        const QPointF local = host->mapFromScene(at);
        const std::string id =
            host->ui().hit_id({static_cast<float>(local.x()), static_cast<float>(local.y())});
        return reply("hit " + id + "\nok\n");
      }
    }
    return reply("error no element window\n");
  }
  if (command == "motion") {
    // Whether the main window shows animations or their end states.
    if (!window_) return reply("error no main window\n");
    for (QQuickItem* item : window_->contentItem()->childItems()) {
      if (auto* host = dynamic_cast<kelvo_ui::qt::WindowItem*>(item)) {
        return reply(std::string("motion ") + (host->ui().reduced_motion() ? "reduced" : "full") + "\nok\n");
      }
    }
    return reply("error no element window\n");
  }
  if (command == "carets") {
    // The text carets the window draws now: bars 1.5 px wide and at least
    // a line of small text tall.
    int count = 0;
    for (QQuickItem* item : target()->contentItem()->childItems()) {
      if (auto* host = dynamic_cast<kelvo_ui::qt::WindowItem*>(item)) {
        for (const kelvo_ui::Primitive& p : host->ui().scene().primitives) {
          const auto* q = std::get_if<kelvo_ui::QuadPrimitive>(&p);
          if (q && q->bounds.size.width == 1.5F && q->bounds.size.height >= 12) ++count;
        }
      }
    }
    return reply("carets " + std::to_string(count) + "\nok\n");
  }
  if (command == "clipboard") {
    // The clipboard's text, one "clipboard TEXT" line (line breaks as \n).
    std::string text = QGuiApplication::clipboard()->text().toStdString();
    std::string escaped;
    for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return reply("clipboard " + escaped + "\nok\n");
  }
  if (command == "shown") {
    // The display server's copy, read back from it, against the scene
    // painted whole over the window's colour: what partial repaints left.
    QQuickWindow* window = target();
    for (QQuickItem* item : window->contentItem()->childItems()) {
      auto* host = dynamic_cast<kelvo_ui::qt::WindowItem*>(item);
      if (!host) continue;
      if (host->ui().needs_draw()) return reply("shown busy\nok\n");
      QScreen* screen = window->screen();
      if (!screen) return reply("error no screen\n");
      const QImage shown = screen->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
      QImage whole(shown.size(), QImage::Format_ARGB32_Premultiplied);
      whole.fill(window->color());
      {
        QPainter p(&whole);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        kelvo_ui::qt::paint_scene(p, host->ui().scene());
      }
      long wrong = 0;
      for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
          const QRgb a = shown.pixel(x, y);
          const QRgb b = whole.pixel(x, y);
          if (std::abs(qRed(a) - qRed(b)) > 2 || std::abs(qGreen(a) - qGreen(b)) > 2 || std::abs(qBlue(a) - qBlue(b)) > 2) {
            ++wrong;
          }
        }
      }
      return reply("shown " + std::to_string(wrong) + "\nok\n");
    }
    return reply("error no element window\n");
  }
  if (command == "grab") {
    const QImage image = target()->grabWindow();
    if (image.isNull() || !image.save(QString::fromStdString(arg), "PNG")) return reply("error grab failed\n");
    return reply("ok\n");
  }
  if (command == "hold") {
    // Keeps the window busy for ARG milliseconds, handling nothing: the
    // session's views wait, so that the next commands of the same write are
    // made on the view from before, as they would be behind a slow frame.
    char* end = nullptr;
    const long ms = std::strtol(arg.c_str(), &end, 10);
    if (arg.empty() || *end != '\0' || ms < 0 || ms > 10000) return reply("error bad hold " + arg + "\n");
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    return reply("ok\n");
  }
  reply("error unknown command\n");
}

QAccessibleInterface* TestControl::node_named(const std::string& name, int nth) const {
  // The first (nth) button or input named exactly so (a field's label comes
  // before it with the same name), else any node so named.
  int seen = 0;
  std::function<QAccessibleInterface*(QAccessibleInterface*, int, bool)> find =
      [&](QAccessibleInterface* node, int depth, bool controls) -> QAccessibleInterface* {
    if (!node || depth > 64) return nullptr;
    const bool control = node->role() == QAccessible::Button || node->role() == QAccessible::EditableText;
    if (depth > 0 && (control || !controls) && node->text(QAccessible::Name).toStdString() == name &&
        ++seen == nth) {
      return node;
    }
    for (int i = 0; i < node->childCount(); ++i) {
      if (auto* hit = find(node->child(i), depth + 1, controls)) return hit;
    }
    return nullptr;
  };
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(target());
  QAccessibleInterface* node = find(root, 0, true);
  seen = 0;
  return node ? node : find(root, 0, false);
}

void TestControl::pointer(QEvent::Type type, QPointF at, Qt::MouseButton button) {
  QQuickWindow* window = target();
  if (!window) return;
  QMouseEvent event(type, at, window->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button,
                    type == QEvent::MouseButtonPress ? button : Qt::NoButton, Qt::NoModifier);
  QGuiApplication::sendEvent(window, &event);
}

std::unique_ptr<TestControl> install_test_control(QQuickWindow* window) {
  const char* fd = std::getenv("KELVO_DESKTOP_TEST_CONTROL_FD");
  if (!fd || !*fd) return nullptr;
  char* end = nullptr;
  const long n = std::strtol(fd, &end, 10);
  if (*end != '\0' || n < 0 || ::fcntl(static_cast<int>(n), F_GETFD) < 0) return nullptr;
  return std::make_unique<TestControl>(window, static_cast<int>(n));
}

}  // namespace kelvo_desktop_app
