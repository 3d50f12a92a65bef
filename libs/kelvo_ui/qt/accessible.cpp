// The window's accessibility tree as QAccessibleInterfaces: the item is the
// root; every node below is addressed by its index path, resolved afresh
// on each call so that an interface never points into a freed frame.
#include <QtGui/QAccessible>
#include <QtGui/QAccessibleInterface>
#include <QtGui/QAccessibleObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>

#include <functional>
#include <map>
#include <vector>

#include "kelvo_ui/qt/convert.hpp"
#include "kelvo_ui/qt/window_item.hpp"

namespace kelvo_ui::qt {

namespace {
// A null window counts as ratio 1, which makes both conversions below return their input without
// scaling.
qreal pixel_ratio(const QWindow* window) { return window ? window->devicePixelRatio() : 1.0; }
QPointF screen_origin(const QWindow* window) {
  return window && window->screen() ? QPointF(window->screen()->geometry().topLeft()) : QPointF();
}
}  // namespace

// Scales around the top left of the window's screen, not around the desktop origin, so the
// screen's own position stays fixed. With a screen starting at x 1920 and ratio 2, a logical x of
// 2020 becomes 1920 + 100 * 2 = 2120, and a width of 50 becomes 100.
QRect to_screen_pixels(const QRectF& logical, const QWindow* window) {
  const qreal ratio = pixel_ratio(window);
  if (ratio == 1.0) return logical.toRect();
  const QPointF origin = screen_origin(window);
  return QRectF(origin + (logical.topLeft() - origin) * ratio, logical.size() * ratio).toRect();
}

// The inverse of to_screen_pixels() for a point: with the same screen, 2120 becomes 1920 + 200 / 2
// = 2020. The result is not rounded. Both functions must keep using the same origin, or hit
// positions and reported rectangles drift apart.
QPointF from_screen_pixels(QPointF screen, const QWindow* window) {
  const qreal ratio = pixel_ratio(window);
  if (ratio == 1.0) return screen;
  const QPointF origin = screen_origin(window);
  return origin + (screen - origin) / ratio;
}

namespace {

// The switch has no default label, so compilers that check enum switches can point out a Role
// without a mapping. The return after it covers values outside the enumerators.
QAccessible::Role qt_role(Role r) {
  switch (r) {
    case Role::None: return QAccessible::NoRole;
    case Role::Window: return QAccessible::Client;
    case Role::Group: return QAccessible::Grouping;
    case Role::Button: return QAccessible::Button;
    case Role::StaticText: return QAccessible::StaticText;
    case Role::TextInput: return QAccessible::EditableText;
    case Role::List: return QAccessible::List;
    case Role::ListItem: return QAccessible::ListItem;
    case Role::TabList: return QAccessible::PageTabList;
    case Role::Tab: return QAccessible::PageTab;
    case Role::Menu: return QAccessible::PopupMenu;
    case Role::MenuItem: return QAccessible::MenuItem;
    case Role::Dialog: return QAccessible::Dialog;
    case Role::Tooltip: return QAccessible::ToolTip;
    case Role::Alert: return QAccessible::AlertMessage;
    case Role::Image: return QAccessible::Graphic;
    case Role::Toolbar: return QAccessible::ToolBar;
    case Role::CheckBox: return QAccessible::CheckBox;
    case Role::ScrollArea: return QAccessible::Pane;
    case Role::Splitter: return QAccessible::Splitter;
    case Role::Slider: return QAccessible::Slider;
    case Role::Table: return QAccessible::Table;
    case Role::Row: return QAccessible::Row;
    case Role::Cell: return QAccessible::Cell;
    case Role::ColumnHeader: return QAccessible::ColumnHeader;
  }
  return QAccessible::NoRole;
}

class NodeAccessible;

// Interfaces of one item, kept by path so that Qt's cache sees stable ids.
struct Registry {
  // The key is the chain of child indices from the root, so an id stands for a place in the tree
  // and not for one particular node. After the tree changes, the same interface describes whatever
  // now sits at that place.
  std::map<std::vector<int>, QAccessible::Id> ids;
};

// Created on first use. The keys are plain addresses that are never dereferenced here; an entry
// stays until forget_accessibility() removes it, which matters because a later item could be
// allocated at the same address.
std::map<const WindowItem*, Registry>& registries() {
  static std::map<const WindowItem*, Registry> r;
  return r;
}

// Path {2, 0} means the root's third child, then that node's first child; an empty path gives the
// root. Returns null when an index no longer exists. The pointer refers into the current tree, so
// use it within one call and do not store it.
const AccessNode* resolve(WindowItem* item, const std::vector<int>& path) {
  const AccessNode* n = &item->ui().accessibility_tree();
  for (int i : path) {
    if (i < 0 || static_cast<std::size_t>(i) >= n->children.size()) return nullptr;
    n = &n->children[static_cast<std::size_t>(i)];
  }
  return n;
}

QAccessibleInterface* node_interface(WindowItem* item, std::vector<int> path);

// One class serves every kind of node and implements all the optional interfaces; interface_cast()
// decides which of them the current node exposes. It holds only the item and the path, so each
// answer reflects the tree at the time of the call.
class NodeAccessible final : public QAccessibleInterface,
                             public QAccessibleValueInterface,
                             public QAccessibleActionInterface,
                             public QAccessibleTableInterface,
                             public QAccessibleTableCellInterface {
 public:
  NodeAccessible(WindowItem* item, std::vector<int> path) : item_(item), path_(std::move(path)) {}

  bool isValid() const override { return item_ && resolve(item_, path_) != nullptr; }
  // Nodes have no QObject behind them, so Qt cannot look them up by object; they are reached
  // through the id that node_interface() registers.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return item_ ? item_->window() : nullptr; }
  QAccessibleInterface* parent() const override {
    if (path_.empty()) return nullptr;
    std::vector<int> up(path_.begin(), path_.end() - 1);
    // The root is represented by the item's own interface, so a path of one index asks Qt for that
    // instead of building a node interface for the empty path.
    if (up.empty()) return QAccessible::queryAccessibleInterface(item_);
    return node_interface(item_, up);
  }
  QAccessibleInterface* child(int index) const override {
    const AccessNode* n = node();
    if (!n || index < 0 || static_cast<std::size_t>(index) >= n->children.size()) return nullptr;
    std::vector<int> down = path_;
    down.push_back(index);
    return node_interface(item_, down);
  }
  int childCount() const override {
    const AccessNode* n = node();
    return n ? static_cast<int>(n->children.size()) : 0;
  }
  // A direct child's path is this path plus one index, and that last index is the answer.
  // Grandchildren, interfaces of other classes and null all give -1.
  int indexOfChild(const QAccessibleInterface* child) const override {
    auto* c = dynamic_cast<const NodeAccessible*>(child);
    if (!c || c->path_.size() != path_.size() + 1) return -1;
    if (!std::equal(path_.begin(), path_.end(), c->path_.begin())) return -1;
    return c->path_.back();
  }
  // The coordinates are in the same screen pixels that rect() reports. The result is a direct
  // child, not the deepest node under the point, and where children overlap the earlier one wins.
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* c = child(i);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    const AccessNode* n = node();
    if (!n) return {};
    switch (t) {
      case QAccessible::Name: return QString::fromStdString(n->info.name);
      case QAccessible::Description: return QString::fromStdString(n->info.description);
      case QAccessible::Accelerator: return QString::fromStdString(n->info.shortcut);
      case QAccessible::Value:
        if (!n->info.value.empty()) return QString::fromStdString(n->info.value);
        // Static text without a value of its own reports its name, so a client that asks for the
        // value still gets the text.
        return n->info.role == Role::StaticText ? QString::fromStdString(n->info.name) : QString();
      default: return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const AccessNode* n = node();
    if (!n || !item_) return {};
    // Bounds go from item coordinates to the scene, then by the window's position to the desktop,
    // and last to screen pixels. Scaling has to come last because it works relative to the
    // screen's origin in desktop coordinates.
    QRectF local = to_qrect(n->bounds);
    return to_screen_pixels(
        item_->mapRectToScene(local).translated(item_->window() ? item_->window()->position() : QPoint()),
        item_->window());
  }
  QAccessible::Role role() const override {
    const AccessNode* n = node();
    return n ? qt_role(n->info.role) : QAccessible::NoRole;
  }
  // The static_casts are required: each base class sits at its own address inside the object, and
  // a void pointer taken from plain this would lead Qt to the wrong base. The answer depends on
  // the node found now, so it can change with the tree.
  void* interface_cast(QAccessible::InterfaceType type) override {
    const AccessNode* n = node();
    if (type == QAccessible::ValueInterface && n && n->info.range) return static_cast<QAccessibleValueInterface*>(this);
    if (type == QAccessible::ActionInterface && n && n->adjustable) return static_cast<QAccessibleActionInterface*>(this);
    if (type == QAccessible::TableInterface && n && n->info.grid) return static_cast<QAccessibleTableInterface*>(this);
    if (type == QAccessible::TableCellInterface && n && n->info.cell) {
      return static_cast<QAccessibleTableCellInterface*>(this);
    }
    return nullptr;
  }

  // A table: its cells found below it by their place (rows may sit between).
  QAccessibleInterface* cellAt(int row, int column) const override {
    const AccessNode* n = node();
    if (!n || row < 0 || column < 0) return nullptr;
    std::vector<int> found;
    // Working path of the search, extended and shortened in step with the recursion. It starts as
    // this node's own path, so a match is already a full path from the root.
    std::vector<int> at = path_;
    const GridSpot want{static_cast<std::size_t>(row), static_cast<std::size_t>(column)};
    std::function<bool(const AccessNode&)> walk = [&](const AccessNode& parent) {
      for (std::size_t i = 0; i < parent.children.size(); ++i) {
        at.push_back(static_cast<int>(i));
        const AccessNode& c = parent.children[i];
        // A nested table is not searched, because its cells count rows and columns from their own
        // origin and could match the wanted place by accident. The nested table's own node can
        // still match if it is itself a cell here.
        if ((c.info.cell && *c.info.cell == want) || (!c.info.grid && walk(c))) {
          found = at;
          return true;
        }
        at.pop_back();
      }
      return false;
    };
    return walk(*n) ? node_interface(item_, found) : nullptr;
  }
  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QString columnDescription(int) const override { return {}; }
  QString rowDescription(int) const override { return {}; }
  int columnCount() const override {
    const AccessNode* n = node();
    // In info.grid the pair is a size, whereas in info.cell it is a place counted from zero.
    return n && n->info.grid ? static_cast<int>(n->info.grid->column) : 0;
  }
  int rowCount() const override {
    const AccessNode* n = node();
    return n && n->info.grid ? static_cast<int>(n->info.grid->row) : 0;
  }
  // Nothing in a table is selected as a cell; text selection is the
  // conversation's own.
  int selectedCellCount() const override { return 0; }
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return 0; }
  QList<QAccessibleInterface*> selectedCells() const override { return {}; }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override { return {}; }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int) const override { return false; }
  bool selectRow(int) override { return false; }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int) override { return false; }
  bool unselectColumn(int) override { return false; }
  void modelChange(QAccessibleTableModelChangeEvent*) override {}

  // A cell: its place, one row and column wide, its table the nearest
  // ancestor that has a size.
  bool isSelected() const override { return false; }
  int columnIndex() const override {
    const AccessNode* n = node();
    return n && n->info.cell ? static_cast<int>(n->info.cell->column) : -1;
  }
  int rowIndex() const override {
    const AccessNode* n = node();
    return n && n->info.cell ? static_cast<int>(n->info.cell->row) : -1;
  }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override {
    // Testing len before decrementing starts the search at the parent and ends at the root: path
    // {1, 4, 2} tries {1, 4}, then {1}, then the empty path. A cell that is itself a table
    // therefore still finds the outer one.
    for (std::size_t len = path_.size(); len-- > 0;) {
      std::vector<int> up(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(len));
      const AccessNode* a = resolve(item_, up);
      if (a && a->info.grid) return node_interface(item_, up);
    }
    return nullptr;
  }
  QList<QAccessibleInterface*> columnHeaderCells() const override {
    const AccessNode* n = node();
    auto* grid = table();
    // Cells in row 0 have no header above them, and would otherwise name themselves.
    if (!n || !n->info.cell || n->info.cell->row == 0 || !grid) return {};
    QAccessibleInterface* head = grid->tableInterface() ? grid->tableInterface()->cellAt(0, columnIndex()) : nullptr;
    // The first row need not hold headers, so the cell found there counts only if its role says
    // so.
    if (!head || head->role() != QAccessible::ColumnHeader) return {};
    return {head};
  }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  // The value of a position control (read only: it moves by its actions).
  QVariant currentValue() const override {
    // A node without a range yields an invalid QVariant, which keeps "no value" distinct from a
    // value of 0. The other range queries follow the same rule.
    const AccessNode* n = node();
    return n && n->info.range ? QVariant(static_cast<double>(n->info.range->now)) : QVariant();
  }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override {
    const AccessNode* n = node();
    return n && n->info.range ? QVariant(static_cast<double>(n->info.range->max)) : QVariant();
  }
  QVariant minimumValue() const override {
    const AccessNode* n = node();
    return n && n->info.range ? QVariant(static_cast<double>(n->info.range->min)) : QVariant();
  }
  QVariant minimumStepSize() const override {
    const AccessNode* n = node();
    return n && n->info.range ? QVariant(static_cast<double>(n->info.range->step)) : QVariant();
  }
  // The names are the same for every node; interface_cast() limits them to adjustable nodes by
  // withholding the action interface from the rest.
  QStringList actionNames() const override {
    return {QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction()};
  }
  void doAction(const QString& name) override {
    const AccessNode* n = node();
    // The adjustment is addressed by id, so a node without one cannot be adjusted and the request
    // is dropped.
    if (!n || !item_ || n->id.empty()) return;
    // Copied so that the argument does not point into a tree node, which may be replaced while the
    // adjustment is handled.
    const std::string id = n->id;
    if (name == QAccessibleActionInterface::increaseAction()) item_->ui().accessibility_adjust(id, true);
    if (name == QAccessibleActionInterface::decreaseAction()) item_->ui().accessibility_adjust(id, false);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  QAccessible::State state() const override {
    QAccessible::State s;
    const AccessNode* n = node();
    if (!n) {
      // The path no longer leads to a node. Clients may hold on to an interface after the tree
      // shrinks, and this flag tells them it is stale.
      s.invalid = true;
      return s;
    }
    s.focusable = n->focusable;
    s.focused = n->focused;
    s.selected = n->info.selected;
    s.selectable = n->info.role == Role::Tab || n->info.role == Role::ListItem;
    // A menu item's check mark.
    if (n->info.role == Role::MenuItem || n->info.role == Role::CheckBox) {
      s.checkable = true;
      s.checked = n->info.selected;
    }
    // The menu entry under the keys is selected, as a reader expects of a
    // highlighted entry, never checked for it.
    if (n->info.role == Role::MenuItem && n->info.active) s.selected = true;
    return s;
  }

 private:
  // Resolves anew on every call; caching the pointer in a member would leave it dangling after the
  // tree is rebuilt.
  const AccessNode* node() const { return item_ ? resolve(item_, path_) : nullptr; }
  WindowItem* item_;
  std::vector<int> path_;
};

// Returns the interface registered for this path, or creates one. The id is looked up through Qt
// because the interface behind it may be gone, in which case a new one takes over the entry. Once
// registered, the object belongs to Qt's cache and must be removed by id, not with delete.
QAccessibleInterface* node_interface(WindowItem* item, std::vector<int> path) {
  auto& reg = registries()[item];
  auto it = reg.ids.find(path);
  if (it != reg.ids.end()) {
    if (QAccessibleInterface* iface = QAccessible::accessibleInterface(it->second)) return iface;
  }
  auto* iface = new NodeAccessible(item, path);
  reg.ids[path] = QAccessible::registerAccessibleInterface(iface);
  return iface;
}

// The item itself: the window node of the tree.
class ItemAccessible final : public QAccessibleObject {
 public:
  explicit ItemAccessible(WindowItem* item) : QAccessibleObject(item), item_(item) {}
  QAccessibleInterface* parent() const override {
    return item_->window() ? QAccessible::queryAccessibleInterface(item_->window()) : nullptr;
  }
  QAccessibleInterface* child(int index) const override {
    const AccessNode& root = item_->ui().accessibility_tree();
    if (index < 0 || static_cast<std::size_t>(index) >= root.children.size()) return nullptr;
    // The item stands for the root, so its children are the paths of length one.
    return node_interface(item_, {index});
  }
  int childCount() const override { return static_cast<int>(item_->ui().accessibility_tree().children.size()); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    auto* c = dynamic_cast<const NodeAccessible*>(child);
    if (!c) return -1;
    for (int i = 0; i < childCount(); ++i) {
      // Comparing pointers works because node_interface() hands out the same object for a path
      // while it stays registered. Nodes further down and nodes of other items match nothing and
      // give -1.
      if (this->child(i) == child) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* c = child(i);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? QString::fromStdString(item_->ui().accessibility_tree().info.name) : QString();
  }
  QRect rect() const override {
    QRectF r = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
    return to_screen_pixels(r.translated(item_->window() ? item_->window()->position() : QPoint()), item_->window());
  }
  QAccessible::Role role() const override { return QAccessible::Client; }
  QAccessible::State state() const override { return {}; }

 private:
  WindowItem* item_;
};

// Depth first in childItems() order, which also fixes the child indices of the window's interface.
// The search stops at each WindowItem found, so one nested inside another is not listed
// separately.
void collect_items(QQuickItem* item, std::vector<WindowItem*>& out) {
  if (auto* w = dynamic_cast<WindowItem*>(item)) {
    out.push_back(w);
    return;
  }
  for (QQuickItem* c : item->childItems()) collect_items(c, out);
}

// Collected afresh on each call, so items added or removed since the last query are taken into
// account. A null window gives an empty list.
std::vector<WindowItem*> items_of(QQuickWindow* window) {
  std::vector<WindowItem*> out;
  if (window && window->contentItem()) collect_items(window->contentItem(), out);
  return out;
}

// A window that hosts element layers: Qt Quick's own window interface lists
// only items flagged accessible from QML, so ours lists the hosted trees.
class QuickWindowAccessible final : public QAccessibleObject {
 public:
  explicit QuickWindowAccessible(QQuickWindow* window) : QAccessibleObject(window), window_(window) {}
  QWindow* window() const override { return window_; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
  QAccessibleInterface* child(int index) const override {
    auto items = items_of(window_);
    if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(items[static_cast<std::size_t>(index)]);
  }
  int childCount() const override { return static_cast<int>(items_of(window_).size()); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    auto items = items_of(window_);
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Compares the underlying QObject, which an ItemAccessible has and a NodeAccessible does
      // not, so only the hosted items themselves are found.
      if (child && child->object() == items[i]) return static_cast<int>(i);
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* c = child(i);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? window_->title() : QString(); }
  // Window geometry is already in desktop coordinates, so unlike the item and node rectangles it
  // needs no shift by the window's position.
  QRect rect() const override { return to_screen_pixels(window_->geometry(), window_); }
  QAccessible::Role role() const override { return QAccessible::Window; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.active = window_->isActive();
    return s;
  }

 private:
  QQuickWindow* window_;
};

// Qt calls this to obtain an interface for an object. Returning null declines, which leaves Qt's
// other factories to answer; a Quick window without any WindowItem thus keeps its standard
// interface.
QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* item = dynamic_cast<WindowItem*>(object)) return new ItemAccessible(item);
  if (auto* window = qobject_cast<QQuickWindow*>(object)) {
    if (!items_of(window).empty()) return new QuickWindowAccessible(window);
  }
  return nullptr;
}

}  // namespace

// Only the first call registers the factory; later calls return at once.
void install_accessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(&factory);
}

// Uses the item only as a map key and never dereferences it. Looking it up with find() avoids
// creating an entry for an item that had none. The interfaces are deleted through their ids, since
// Qt's cache owns them, and the entry goes last because the loop reads the ids from it.
void forget_accessibility(const WindowItem* item) {
  auto it = registries().find(item);
  if (it == registries().end()) return;
  for (const auto& [path, id] : it->second.ids) QAccessible::deleteAccessibleInterface(id);
  registries().erase(it);
}

}  // namespace kelvo_ui::qt
