#pragma once

#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtQuick/QQuickPaintedItem>
#include <QtQuick/QQuickWindow>

#include <memory>
#include <vector>

#include "kelvo_ui/window.hpp"

namespace kelvo_ui::qt {

// Hosts a kelvo_ui Window in a Qt Quick scene: sizes it to the item, draws
// its frames when it asks, paints its scene, and turns Qt's mouse, wheel,
// key, input-method and drop events into the window's. Its accessible
// interface exposes the window's accessibility tree.
class WindowItem : public QQuickPaintedItem {
 public:
  explicit WindowItem(std::shared_ptr<Window> window, QQuickItem* parent = nullptr);
  ~WindowItem() override;

  Window& ui() { return *window_; }
  const std::shared_ptr<Window>& shared_ui() const { return window_; }

  void paint(QPainter* painter) override;
  // Whether the last frame was painted into the window's backing store
  // itself (the software scene graph) rather than into an image of its own.
  bool painted_directly() const { return painted_directly_; }
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& next, const QRectF& old) override;
  void updatePolish() override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void hoverMoveEvent(QHoverEvent* e) override;
  void hoverLeaveEvent(QHoverEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void after_event();
  void schedule_frame();
  // Asks Qt to repaint what the last draw changed.
  void update_damage();
  // The window's open_window: another top-level window hosting its own
  // element window.
  void open_child(Window::WindowRequest request);
  // Hands a drag that left the element window to the system's drag and
  // waits until it ends (a drop anywhere, or cancelled).
  void start_system_drag(const ExternalDrag& drag);

  std::shared_ptr<Window> window_;
  int click_count_ = 1;
  bool frame_pending_ = false;
  std::shared_ptr<bool> alive_;
  std::vector<QPointer<QQuickWindow>> children_;
  // Set on the render thread (the GUI thread waits) when Qt paints into a
  // new image, which holds nothing of the frames before: then all of it is
  // painted, whatever region was asked for.
  bool paint_all_ = true;
  QSize painted_texture_;
  // What the frames since the last sync changed, for the node that paints
  // into the backing store itself (the software scene graph); everything
  // when a frame could not say.
  QRect direct_damage_;
  bool direct_all_ = false;
  bool painted_directly_ = false;
};

// What a drag out of the window offers: the files as URLs (text/uri-list)
// and their paths as text, one a line.
std::unique_ptr<QMimeData> external_drag_mime(const ExternalDrag& drag);
// The picture under the pointer: the preview fitted into the drag's
// preview size (never enlarged), in device pixels; null without one.
QImage external_drag_preview(const ExternalDrag& drag, qreal device_pixel_ratio);

// Maps a Qt key event to the element layer's keystroke; none for a key it
// does not name (modifier keys alone).
std::optional<Keystroke> keystroke_from(int qt_key, Qt::KeyboardModifiers modifiers, const QString& text);

// Installs the accessibility factory for WindowItem and for the windows
// that host one (idempotent). Call it before the first QQuickWindow exists:
// Qt asks factories in the order they were installed and keeps the first
// interface it gets for a window.
void install_accessibility();
// Drops the interfaces made for the item's nodes.
void forget_accessibility(const WindowItem* item);

// Where assistive technology is told things are: in the screen's own
// pixels, which a scale factor (QT_SCALE_FACTOR) makes differ from Qt's
// logical ones; the window's screen keeps its origin in both. And back.
QRect to_screen_pixels(const QRectF& logical, const QWindow* window);
QPointF from_screen_pixels(QPointF screen, const QWindow* window);

}  // namespace kelvo_ui::qt
