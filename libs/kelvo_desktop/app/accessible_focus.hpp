// Tells assistive technology where the keys are after each frame. The
// element layer reports which element has the focus only when asked, and a
// list's cursor or the strip's selected tab is no element's focus at all: a
// screen reader would read nothing as the keys move. After each frame the
// element that has the keys (WorkspaceView::accessible_focus) is told as a
// focus event when it is another one, or the same one changed its name.
#pragma once

#include <QtCore/QPointer>
#include <QtGui/QAccessible>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_ui/qt/window_item.hpp"

namespace kelvo_desktop_app {

// Where the focus events go: to Qt's accessibility (a reader, while one
// listens) unless a test takes them (then they go there whether or not a
// reader listens); none gives them back to Qt.
using AnnounceSink = void (*)(QAccessibleEvent* event);
void set_announce_sink(AnnounceSink sink);

class FocusAnnouncer {
 public:
  using Where = std::function<std::optional<std::vector<int>>()>;
  FocusAnnouncer(kelvo_ui::qt::WindowItem* item, Where where);

  // A frame was built: once it is drawn, the element with the keys is looked
  // up (nothing is done while no assistive technology listens).
  void frame();

 private:
  void look();

  QPointer<kelvo_ui::qt::WindowItem> item_;
  Where where_;
  bool pending_ = false;
  // The element last told: its id, name and whether it was selected.
  std::optional<std::string> told_;
};

}  // namespace kelvo_desktop_app
