#include "kelvo_desktop/app/accessible_focus.hpp"

#include <QtCore/QMetaObject>
#include <QtGui/QAccessible>
#include <QtGui/QAccessibleInterface>

#include "kelvo_ui/accessibility.hpp"

namespace kelvo_desktop_app {

namespace {
AnnounceSink sink = nullptr;
}  // namespace

void set_announce_sink(AnnounceSink to) { sink = to; }

FocusAnnouncer::FocusAnnouncer(kelvo_ui::qt::WindowItem* item, Where where) : item_(item), where_(std::move(where)) {}

void FocusAnnouncer::frame() {
  if (pending_ || !item_) return;
  pending_ = true;
  // The tree is built at the frame's end, after the view's render.
  QMetaObject::invokeMethod(item_.data(), [this] { look(); }, Qt::QueuedConnection);
}

void FocusAnnouncer::look() {
  pending_ = false;
  if (!item_) return;
  if (!sink && !QAccessible::isActive()) {
    told_.reset();  // told again once a reader listens
    return;
  }
  const std::optional<std::vector<int>> path = where_();
  if (!path || path->empty()) {
    told_.reset();
    return;
  }
  const kelvo_ui::AccessNode* node = &item_->ui().accessibility_tree();
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item_.data());
  for (const int i : *path) {
    if (!iface || i < 0 || static_cast<std::size_t>(i) >= node->children.size()) return;
    node = &node->children[static_cast<std::size_t>(i)];
    iface = iface->child(i);
  }
  if (!iface) return;
  std::string told = node->id + "\n" + node->info.name + (node->info.selected ? "\nselected" : "");
  if (told_ == told) return;
  told_ = std::move(told);
  // A list's cursor row is told as the focus itself: the list around it
  // keeps the element layer's focus, and the row is what the keys act on.
  QAccessibleEvent focus(iface, QAccessible::Focus);
  if (sink) {
    sink(&focus);
  } else {
    QAccessible::updateAccessibility(&focus);
  }
}

}  // namespace kelvo_desktop_app
