#include "kelvo_ui/qt/window_item.hpp"

#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QtMath>
#include <QtCore/QUrl>
#include <QtGui/QCursor>
#include <QtGui/QDrag>
#include <QtGui/QPixmap>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>
#include <QtQuick/QSGRenderNode>
#include <QtQuick/QSGRendererInterface>

#include <cmath>
#include <optional>

#include "kelvo_ui/qt/clipboard.hpp"
#include "kelvo_ui/qt/convert.hpp"
#include "kelvo_ui/qt/painter.hpp"
#include "kelvo_ui/text_input.hpp"

namespace kelvo_ui::qt {

namespace {

Modifiers modifiers_from(Qt::KeyboardModifiers m) {
  Modifiers out;
  out.control = m.testFlag(Qt::ControlModifier);
  out.alt = m.testFlag(Qt::AltModifier);
  out.shift = m.testFlag(Qt::ShiftModifier);
  out.platform = m.testFlag(Qt::MetaModifier);
  return out;
}

std::optional<MouseButton> button_from(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return MouseButton::Left;
    case Qt::RightButton: return MouseButton::Right;
    case Qt::MiddleButton: return MouseButton::Middle;
    case Qt::BackButton: return MouseButton::Back;
    case Qt::ForwardButton: return MouseButton::Forward;
    default: return std::nullopt;
  }
}

Point point_from(const QPointF& p) { return {static_cast<float>(p.x()), static_cast<float>(p.y())}; }

// On Qt Quick's software scene graph the frame is painted straight into the
// window's backing store, which keeps what earlier frames painted there: a
// painted item would keep a second image of the whole window (33 MB at
// 3840x2160) and copy all of it into the backing store every frame. Only
// the damage is painted, unless the backing store is not the one painted
// last (new, resized, or a grab's), was cleared, or the scene is not opaque
// (Qt paints its background over the node first).
class DirectSceneNode final : public QSGRenderNode {
 public:
  DirectSceneNode(QQuickWindow* window, std::weak_ptr<Window> ui) : window_(window), ui_(std::move(ui)) {}

  void set_frame(QSizeF size, bool opaque, std::optional<QRect> damage, bool paint_all) {
    if (size != size_) paint_all = true;
    size_ = size;
    opaque_ = opaque;
    if (paint_all) paint_all_ = true;
    if (damage) damage_ = damage_.united(*damage);
  }

  StateFlags changedStates() const override { return {}; }
  RenderingFlags flags() const override {
    return opaque_ ? RenderingFlags(BoundedRectRendering | OpaqueRendering) : RenderingFlags(BoundedRectRendering);
  }
  QRectF rect() const override { return QRectF(QPointF(0, 0), size_); }

  void render(const RenderState*) override {
    const std::shared_ptr<Window> ui = ui_.lock();
    QSGRendererInterface* rif = window_ ? window_->rendererInterface() : nullptr;
    auto* painter = rif ? static_cast<QPainter*>(rif->getResource(window_, QSGRendererInterface::PainterResource))
                        : nullptr;
    if (!ui || !painter || !painter->device()) return;
    QPaintDevice* device = painter->device();
    Target target{device, device->width(), device->height(), 0, nullptr};
    bool keeps = opaque_;
    if (device->devType() == QInternal::Image) {
      const auto* image = static_cast<const QImage*>(device);
      target.image_serial = image->cacheKey() >> 32;
      target.bits = image->constBits();
      keeps = keeps && still_opaque(*image);
    } else {
      keeps = false;
    }
    const bool all = paint_all_ || !keeps || target != last_;
    last_ = target;
    paint_all_ = false;
    const QRect item(0, 0, qCeil(size_.width()), qCeil(size_.height()));
    const QRect region = all ? item : damage_.intersected(item);
    damage_ = QRect();
    if (region.isEmpty()) return;
    painter->setTransform(matrix()->toTransform());
    painter->setOpacity(inheritedOpacity());
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    painter->setClipRect(region);
    paint_scene(*painter, ui->scene());
  }

 private:
  struct Target {
    const QPaintDevice* device = nullptr;
    int width = 0;
    int height = 0;
    qint64 image_serial = 0;
    const uchar* bits = nullptr;
    friend bool operator==(const Target&, const Target&) = default;
  };
  // What was painted is opaque everywhere: a backing store with an alpha
  // channel that shows a pixel of the item less than opaque was cleared
  // (some platforms clear what is about to be painted) or is new. Its
  // corners and centre tell.
  bool still_opaque(const QImage& image) const {
    if (!image.hasAlphaChannel()) return true;
    const QTransform to_device = matrix()->toTransform() * QTransform::fromScale(image.devicePixelRatio(),
                                                                                  image.devicePixelRatio());
    const qreal w = size_.width(), h = size_.height();
    for (const QPointF p : {QPointF(0.5, 0.5), QPointF(w - 0.5, 0.5), QPointF(0.5, h - 0.5), QPointF(w - 0.5, h - 0.5),
                            QPointF(w / 2, h / 2)}) {
      const QPoint at = to_device.map(p).toPoint();
      if (!image.rect().contains(at)) continue;
      if (qAlpha(image.pixel(at)) != 255) return false;
    }
    return true;
  }

  QPointer<QQuickWindow> window_;
  std::weak_ptr<Window> ui_;
  QSizeF size_;
  bool opaque_ = false;
  bool paint_all_ = true;
  QRect damage_;
  Target last_;
};

// Painted straight into the backing store only on the software scene graph,
// drawn in the thread that runs the window's events: the threaded software
// loop would paint while the window builds its next frame.
bool paints_directly(QQuickWindow* window) {
  if (!window || !window->rendererInterface()) return false;
  if (window->rendererInterface()->graphicsApi() != QSGRendererInterface::Software) return false;
  static const bool threaded = qEnvironmentVariable("QSG_RENDER_LOOP") == QStringLiteral("threaded");
  return !threaded;
}

Qt::CursorShape cursor_shape(Cursor c) {
  switch (c) {
    case Cursor::Default: return Qt::ArrowCursor;
    case Cursor::PointingHand: return Qt::PointingHandCursor;
    case Cursor::IBeam: return Qt::IBeamCursor;
    case Cursor::OpenHand: return Qt::OpenHandCursor;
    case Cursor::ClosedHand: return Qt::ClosedHandCursor;
    case Cursor::ResizeLeftRight: return Qt::SizeHorCursor;
    case Cursor::ResizeUpDown: return Qt::SizeVerCursor;
    case Cursor::ResizeUpLeftDownRight: return Qt::SizeFDiagCursor;
    case Cursor::ResizeUpRightDownLeft: return Qt::SizeBDiagCursor;
  }
  return Qt::ArrowCursor;
}

// Typed text keeps printable characters only: C0 and C1 controls and DEL
// are keys, not text.
std::string printable(const QString& text) {
  QString out;
  for (QChar c : text) {
    char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) continue;
    out.append(c);
  }
  return out.toStdString();
}

// The item's QQuickWindow as the platform window. Looked up on each call:
// the item may move to another window.
class QuickPlatformWindow final : public PlatformWindow {
 public:
  explicit QuickPlatformWindow(QQuickItem* item) : item_(item) {}
  void start_move() override {
    if (auto* w = item_->window()) w->startSystemMove();
  }
  void start_resize(ResizeEdge edge) override {
    auto* w = item_->window();
    if (!w) return;
    Qt::Edges e;
    switch (edge) {
      case ResizeEdge::Top: e = Qt::TopEdge; break;
      case ResizeEdge::Bottom: e = Qt::BottomEdge; break;
      case ResizeEdge::Left: e = Qt::LeftEdge; break;
      case ResizeEdge::Right: e = Qt::RightEdge; break;
      case ResizeEdge::TopLeft: e = Qt::TopEdge | Qt::LeftEdge; break;
      case ResizeEdge::TopRight: e = Qt::TopEdge | Qt::RightEdge; break;
      case ResizeEdge::BottomLeft: e = Qt::BottomEdge | Qt::LeftEdge; break;
      case ResizeEdge::BottomRight: e = Qt::BottomEdge | Qt::RightEdge; break;
    }
    w->startSystemResize(e);
  }
  void minimize() override {
    if (auto* w = item_->window()) w->showMinimized();
  }
  void toggle_maximize() override {
    auto* w = item_->window();
    if (!w) return;
    if (w->windowStates().testFlag(Qt::WindowMaximized)) {
      w->showNormal();
    } else {
      w->showMaximized();
    }
  }
  bool is_maximized() const override {
    auto* w = item_->window();
    return w && w->windowStates().testFlag(Qt::WindowMaximized);
  }
  bool is_fullscreen() const override {
    auto* w = item_->window();
    return w && w->windowStates().testFlag(Qt::WindowFullScreen);
  }
  bool is_active() const override {
    auto* w = item_->window();
    return w && w->isActive();
  }
  void close() override {
    if (auto* w = item_->window()) w->close();
  }
  void set_title(const std::string& title) override {
    if (auto* w = item_->window()) w->setTitle(QString::fromStdString(title));
  }

 private:
  QQuickItem* item_;
};

}  // namespace

std::optional<Keystroke> keystroke_from(int key, Qt::KeyboardModifiers mods, const QString& text) {
  static const std::pair<int, const char*> kNames[] = {
      {Qt::Key_Return, "enter"},      {Qt::Key_Enter, "enter"},       {Qt::Key_Escape, "escape"},
      {Qt::Key_Tab, "tab"},           {Qt::Key_Backtab, "tab"},       {Qt::Key_Backspace, "backspace"},
      {Qt::Key_Delete, "delete"},     {Qt::Key_Insert, "insert"},     {Qt::Key_Space, "space"},
      {Qt::Key_Left, "left"},         {Qt::Key_Right, "right"},       {Qt::Key_Up, "up"},
      {Qt::Key_Down, "down"},         {Qt::Key_Home, "home"},         {Qt::Key_End, "end"},
      {Qt::Key_PageUp, "pageup"},     {Qt::Key_PageDown, "pagedown"}, {Qt::Key_Menu, "menu"},
  };
  Keystroke k;
  k.modifiers = modifiers_from(mods);
  if (key == Qt::Key_Backtab) k.modifiers.shift = true;
  for (const auto& [code, name] : kNames) {
    if (code == key) k.key = name;
  }
  if (k.key.empty() && key >= Qt::Key_F1 && key <= Qt::Key_F35) k.key = "f" + std::to_string(key - Qt::Key_F1 + 1);
  if (k.key.empty()) {
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
        key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_CapsLock ||
        key == Qt::Key_unknown) {
      return std::nullopt;
    }
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
      k.key = std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
    } else if (key > 0x20 && key < 0x7F) {
      // Digits and punctuation name themselves (the unshifted key where Qt
      // reports the shifted symbol, we keep what was typed).
      k.key = std::string(1, static_cast<char>(key));
    } else if (!text.isEmpty()) {
      k.key = QString(text).toLower().toStdString();
    } else {
      return std::nullopt;
    }
  }
  k.key_char = printable(text);
  if (k.key == "space" && k.key_char.empty() && !k.modifiers.control) k.key_char = " ";
  return k;
}

WindowItem::WindowItem(std::shared_ptr<Window> window, QQuickItem* parent)
    : QQuickPaintedItem(parent), window_(std::move(window)), alive_(std::make_shared<bool>(true)) {
  install_accessibility();
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
  setFlag(ItemAcceptsInputMethod, true);
  setFlag(ItemAcceptsDrops, true);
  setFlag(ItemIsFocusScope, true);
  setActiveFocusOnTab(false);
  setAntialiasing(true);
  if (!window_->clipboard()) window_->set_clipboard(std::make_shared<QtClipboard>());
  if (!window_->platform()) window_->set_platform(std::make_shared<QuickPlatformWindow>(this));
  std::weak_ptr<bool> alive = alive_;
  window_->set_on_invalidate([this, alive] {
    if (alive.lock()) schedule_frame();
  });
  window_->set_window_opener([this, alive](Window::WindowRequest request) {
    if (!alive.lock()) return false;
    open_child(std::move(request));
    return true;
  });
  schedule_frame();
}

void WindowItem::open_child(Window::WindowRequest request) {
  // A window of its own on the same text system and executor, closed with
  // this one; it is deleted when hidden.
  auto ui = std::make_shared<Window>(window_->shared_text_system(), window_->shared_executor());
  ui->set_render(std::move(request.render));
  auto* quick = new QQuickWindow();
  quick->setTitle(QString::fromStdString(request.title));
  const int w = std::max(1, static_cast<int>(request.size.width));
  const int h = std::max(1, static_cast<int>(request.size.height));
  quick->resize(w, h);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    quick->setPosition(screen->availableGeometry().center() - QPoint(w / 2, h / 2));
  }
  auto* item = new WindowItem(ui, quick->contentItem());
  item->setSize(QSizeF(w, h));
  QObject::connect(quick, &QWindow::widthChanged, item, [item, quick] { item->setSize(QSizeF(quick->width(), quick->height())); });
  QObject::connect(quick, &QWindow::heightChanged, item, [item, quick] { item->setSize(QSizeF(quick->width(), quick->height())); });
  QObject::connect(quick, &QWindow::visibleChanged, quick, [quick](bool visible) {
    if (!visible) quick->deleteLater();
  });
  children_.emplace_back(quick);
  item->forceActiveFocus();
  quick->show();
  quick->requestActivate();
}

WindowItem::~WindowItem() {
  for (auto& child : children_) {
    if (child) delete child.data();
  }
  forget_accessibility(this);
  if (dynamic_cast<QuickPlatformWindow*>(window_->platform())) window_->set_platform(nullptr);
  alive_.reset();
  window_->set_on_invalidate({});
  window_->set_window_opener({});
}

void WindowItem::schedule_frame() {
  if (frame_pending_) return;
  frame_pending_ = true;
  polish();
}

void WindowItem::updatePolish() {
  // A frame asked for while drawing (an animation's next step) must not
  // polish again from in here: Qt would run the new polish at once, in a
  // loop that starves the event loop. It waits for the timer below.
  frame_pending_ = true;
  const bool drawn = window_->needs_draw();
  if (drawn) {
    window_->draw();
    update_damage();
  }
  // Cleared on every polish, also one that found nothing to draw (the
  // timer's frame taken early by an input event): a flag left set would
  // let no later refresh polish again, and the window would stop drawing.
  frame_pending_ = false;
  if (!drawn) return;
  if (window_->needs_draw()) {
    // An animation asked for the next frame: come back at about 60 Hz.
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(16, this, [this, alive] {
      if (alive.lock() && window_->needs_draw()) schedule_frame();
    });
  }
  setCursor(QCursor(cursor_shape(window_->cursor())));
  if (window_->input_handler()) {
    setFlag(ItemAcceptsInputMethod, window_->input_handler()->accepts_text_input());
  }
}

void WindowItem::update_damage() {
  const std::optional<Bounds> damage = window_->damage();
  if (!damage) return;  // the frame paints what the last one did
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // At a fractional scale the edges of an item rectangle fall inside device
  // pixels, which Qt's clear and clip would treat differently: all of it.
  const bool whole_pixels = dpr == std::round(dpr);
  const Bounds item{{0, 0}, {static_cast<float>(width()), static_cast<float>(height())}};
  // Qt clears what it repaints in either case; an opaque item is only
  // composed without blending.
  setOpaquePainting(whole_pixels && opaque_cover(window_->scene(), item).has_value());
  if (!whole_pixels) {
    direct_all_ = true;
    update();
    return;
  }
  const QRect rect = to_qrect(*damage).toAlignedRect();
  if (!rect.isEmpty()) direct_damage_ = direct_damage_.united(rect);
  update(rect.isEmpty() ? QRect() : rect);
}

QSGNode* WindowItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  painted_directly_ = paints_directly(window());
  if (painted_directly_) {
    auto* node = dynamic_cast<DirectSceneNode*>(old);
    if (!node) {
      delete old;
      node = new DirectSceneNode(window(), window_);
    }
    node->set_frame(QSizeF(width(), height()), opaquePainting(),
                    direct_damage_.isEmpty() ? std::nullopt : std::optional<QRect>(direct_damage_), direct_all_);
    direct_damage_ = QRect();
    direct_all_ = false;
    node->markDirty(QSGNode::DirtyMaterial);
    return node;
  }
  // Qt makes a new image for a new node and for another texture size and
  // paints only the region asked for into it: the rest would stay empty.
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const QSize texture = QSize(qRound(width()), qRound(height())) * dpr;
  if (!old || texture != painted_texture_) paint_all_ = true;
  painted_texture_ = texture;
  return QQuickPaintedItem::updatePaintNode(old, data);
}

void WindowItem::paint(QPainter* painter) {
  if (paint_all_) {
    paint_all_ = false;
    painter->setClipping(false);
  }
  paint_scene(*painter, window_->scene());
}

void WindowItem::geometryChange(const QRectF& next, const QRectF& old) {
  QQuickPaintedItem::geometryChange(next, old);
  window_->set_size({static_cast<float>(next.width()), static_cast<float>(next.height())});
  if (auto* w = this->window()) window_->set_scale_factor(static_cast<float>(w->effectiveDevicePixelRatio()));
}

void WindowItem::after_event() {
  setCursor(QCursor(cursor_shape(window_->cursor())));
  if (window_->needs_draw()) schedule_frame();
}

void WindowItem::mousePressEvent(QMouseEvent* e) {
  auto b = button_from(e->button());
  if (!b) return e->ignore();
  forceActiveFocus(Qt::MouseFocusReason);
  window_->dispatch_mouse_down({*b, point_from(e->position()), modifiers_from(e->modifiers()), click_count_});
  click_count_ = 1;
  e->accept();
  after_event();
}

void WindowItem::mouseDoubleClickEvent(QMouseEvent* e) {
  click_count_ = 2;
  mousePressEvent(e);
}

void WindowItem::mouseReleaseEvent(QMouseEvent* e) {
  auto b = button_from(e->button());
  if (!b) return e->ignore();
  window_->dispatch_mouse_up({*b, point_from(e->position()), modifiers_from(e->modifiers()), 1});
  e->accept();
  after_event();
}

void WindowItem::mouseMoveEvent(QMouseEvent* e) {
  std::optional<MouseButton> held;
  if (e->buttons().testFlag(Qt::LeftButton)) held = MouseButton::Left;
  else if (e->buttons().testFlag(Qt::RightButton)) held = MouseButton::Right;
  window_->dispatch_mouse_move({point_from(e->position()), held, modifiers_from(e->modifiers())});
  e->accept();
  after_event();
  if (auto out = window_->take_external_drag()) start_system_drag(*out);
}

void WindowItem::hoverMoveEvent(QHoverEvent* e) {
  window_->dispatch_mouse_move({point_from(e->position()), std::nullopt, modifiers_from(e->modifiers())});
  after_event();
}

void WindowItem::hoverLeaveEvent(QHoverEvent*) {
  window_->dispatch_mouse_exited();
  after_event();
}

void WindowItem::wheelEvent(QWheelEvent* e) {
  Point delta;
  if (!e->pixelDelta().isNull()) {
    delta = {static_cast<float>(-e->pixelDelta().x()), static_cast<float>(-e->pixelDelta().y())};
  } else {
    // One notch (120) scrolls three lines of 16 px.
    delta = {static_cast<float>(-e->angleDelta().x()) * 0.4f, static_cast<float>(-e->angleDelta().y()) * 0.4f};
  }
  window_->dispatch_scroll_wheel({point_from(e->position()), delta, modifiers_from(e->modifiers())});
  e->accept();
  after_event();
}

void WindowItem::keyPressEvent(QKeyEvent* e) {
  auto k = keystroke_from(e->key(), e->modifiers(), e->text());
  if (!k) {
    window_->dispatch_modifiers_changed({modifiers_from(e->modifiers())});
  } else {
    window_->dispatch_key_down({*k, e->isAutoRepeat()});
  }
  e->accept();  // Tab and the arrows must not move Qt's own focus
  after_event();
}

void WindowItem::keyReleaseEvent(QKeyEvent* e) {
  auto k = keystroke_from(e->key(), e->modifiers(), e->text());
  if (!k) {
    window_->dispatch_modifiers_changed({modifiers_from(e->modifiers())});
  } else {
    window_->dispatch_key_up({*k});
  }
  e->accept();
  after_event();
}

// ---- Input method ----------------------------------------------------------

void WindowItem::inputMethodEvent(QInputMethodEvent* e) {
  InputHandler* h = window_->input_handler();
  if (!h) return e->ignore();
  auto handler = h;
  const std::string commit = e->commitString().toStdString();
  const std::string preedit = e->preeditString().toStdString();
  const bool composing = handler->marked_text_range().has_value();
  std::optional<Range> replace;
  if (e->replacementLength() != 0) {
    // Relative to the cursor, in UTF-16 units.
    if (auto sel = handler->selected_text_range()) {
      auto start = static_cast<std::int64_t>(sel->start) + e->replacementStart();
      if (start >= 0) {
        replace = Range{static_cast<std::size_t>(start), static_cast<std::size_t>(start + e->replacementLength())};
      }
    }
  }
  if (!e->commitString().isEmpty() || replace) {
    handler->replace_text_in_range(replace, commit);
  }
  if (!preedit.empty()) {
    std::optional<Range> selected;
    for (const auto& a : e->attributes()) {
      if (a.type == QInputMethodEvent::Cursor) {
        auto at = static_cast<std::size_t>(std::max(0, a.start));
        selected = Range{at, at};
      }
    }
    handler->replace_and_mark_text_in_range(std::nullopt, preedit, selected);
  } else if (composing && e->commitString().isEmpty() && !replace) {
    // The composition was cancelled: it goes away without typing anything.
    handler->replace_text_in_range(std::nullopt, "");
  }
  e->accept();
  after_event();
}

QVariant WindowItem::inputMethodQuery(Qt::InputMethodQuery query) const {
  InputHandler* h = window_->input_handler();
  if (!h) return QQuickPaintedItem::inputMethodQuery(query);
  switch (query) {
    case Qt::ImEnabled: return h->accepts_text_input();
    case Qt::ImCursorRectangle: {
      Range sel = h->selected_text_range().value_or(Range{});
      auto b = h->bounds_for_range({sel.end, sel.end}, window_->input_bounds());
      return b ? to_qrect(*b) : to_qrect(window_->input_bounds());
    }
    case Qt::ImCursorPosition: return static_cast<int>(h->selected_text_range().value_or(Range{}).end);
    case Qt::ImAnchorPosition: return static_cast<int>(h->selected_text_range().value_or(Range{}).start);
    case Qt::ImSurroundingText: {
      auto all = h->text_for_range({0, static_cast<std::size_t>(1) << 30});
      return all ? QString::fromStdString(all->first) : QString();
    }
    case Qt::ImCurrentSelection: {
      Range sel = h->selected_text_range().value_or(Range{});
      auto t = h->text_for_range(sel);
      return t ? QString::fromStdString(t->first) : QString();
    }
    case Qt::ImHints: return static_cast<int>(Qt::ImhMultiLine);
    default: return QQuickPaintedItem::inputMethodQuery(query);
  }
}

// ---- Drops -----------------------------------------------------------------

namespace {
ExternalPaths paths_of(const QMimeData* mime) {
  ExternalPaths out;
  if (!mime) return out;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) out.paths.push_back(url.toLocalFile().toStdString());
  }
  return out;
}
}  // namespace

std::unique_ptr<QMimeData> external_drag_mime(const ExternalDrag& drag) {
  auto mime = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  QStringList lines;
  for (const std::string& path : drag.paths) {
    const QString p = QString::fromStdString(path);
    urls.push_back(QUrl::fromLocalFile(p));
    lines.push_back(p);
  }
  mime->setUrls(urls);
  mime->setText(lines.join('\n'));
  return mime;
}

QImage external_drag_preview(const ExternalDrag& drag, qreal device_pixel_ratio) {
  const RasterImage* p = drag.preview.get();
  if (!p || !p->rgba || p->width == 0 || p->height == 0) return {};
  const QImage source(p->rgba, static_cast<int>(p->width), static_cast<int>(p->height),
                      static_cast<qsizetype>(p->width) * 4, QImage::Format_RGBA8888);
  const qreal dpr = device_pixel_ratio > 0 ? device_pixel_ratio : 1;
  const QSize box(std::max(1, static_cast<int>(drag.preview_size.width * dpr)),
                  std::max(1, static_cast<int>(drag.preview_size.height * dpr)));
  // A copy either way: the pixels' owner may go before the drag ends.
  QImage out = source.width() <= box.width() && source.height() <= box.height()
                   ? source.copy()
                   : source.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  out.setDevicePixelRatio(dpr);
  return out;
}

void WindowItem::start_system_drag(const ExternalDrag& out) {
  // Qt owns the drag object once it runs and deletes it afterwards.
  auto* drag = new QDrag(this);
  drag->setMimeData(external_drag_mime(out).release());
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1;
  const QImage preview = external_drag_preview(out, dpr);
  if (!preview.isNull()) {
    drag->setPixmap(QPixmap::fromImage(preview));
    drag->setHotSpot(QPoint(preview.width() / 2, preview.height() / 2));
  }
  QPointer<WindowItem> self(this);
  drag->exec(Qt::CopyAction, Qt::CopyAction);
  if (!self) return;
  // The release went to the drop target: nothing of the press is left here.
  ungrabMouse();
  after_event();
}

void WindowItem::dragEnterEvent(QDragEnterEvent* e) {
  ExternalPaths paths = paths_of(e->mimeData());
  if (paths.paths.empty()) return e->ignore();
  window_->dispatch_file_drag(paths, point_from(e->position()));
  e->acceptProposedAction();
  after_event();
}

void WindowItem::dragMoveEvent(QDragMoveEvent* e) {
  ExternalPaths paths = paths_of(e->mimeData());
  if (paths.paths.empty()) return e->ignore();
  window_->dispatch_file_drag(paths, point_from(e->position()));
  e->acceptProposedAction();
  after_event();
}

void WindowItem::dragLeaveEvent(QDragLeaveEvent*) {
  window_->dispatch_file_drag_exited();
  after_event();
}

void WindowItem::dropEvent(QDropEvent* e) {
  ExternalPaths paths = paths_of(e->mimeData());
  if (paths.paths.empty()) return e->ignore();
  if (window_->dispatch_file_drop(paths, point_from(e->position()))) e->acceptProposedAction();
  after_event();
}

}  // namespace kelvo_ui::qt
