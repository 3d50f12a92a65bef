// The small pieces the conversation's views share.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/conversation/progress.hpp"
#include "kelvo_desktop/conversation/mentions.hpp"
#include "kelvo_desktop/conversation/queue.hpp"
#include "kelvo_desktop/conversation/activity.hpp"
#include "kelvo_desktop/conversation/history.hpp"
#include "kelvo_desktop/conversation/rail.hpp"
#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/conversation/scrollbar.hpp"
#include "kelvo_desktop/images/gallery.hpp"
#include "kelvo_desktop/images/thumbnails.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/markdown/selection.hpp"
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/tool_rows/patch.hpp"
#include "kelvo_desktop/tool_rows/summary.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/panels.hpp"
#include "kelvo_desktop/views/pictures.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

// Edges run top, right, bottom, left, so the two auto margins are the horizontal ones: they split
// the spare width evenly, which centres a box whose `max_w` is below its parent's width.
kelvo_ui::EdgesOf<kelvo_ui::Length> centred() {
  return {px(0), kelvo_ui::auto_length(), px(0), kelvo_ui::auto_length()};
}

// The accessible name carries the whole text, so a caller that truncates the drawn line, as
// `status_label` does, still exposes all of it.
Element label(kelvo_ui::ElementId id, std::string text) {
  Element e = kelvo_ui::div();
  // `text` is read for the name before the last call moves it away; swapping the two would leave
  // the name with a moved-from string.
  e.id(std::move(id)).role(kelvo_ui::Role::StaticText).aria_label(text).child(kelvo_ui::text(std::move(text)));
  return e;
}

// A small text button of a tool call's details ("Copy output", "Show full
// patch", …).
Element small_control(kelvo_ui::ElementId id, std::string text, const model::ChromeColors& c) {
  // Comes without a click handler, keyboard stop or vertical padding; callers add what they need,
  // as the plan toggle and the slash chips do.
  Element e = kelvo_ui::div();
  e.id(std::move(id))
      .role(kelvo_ui::Role::Button)
      .aria_label(text)
      .px_pad(6)
      .rounded(6)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.065F, c.background)), {}, {}, ui_color(c.text)})
      .child(kelvo_ui::text(std::move(text)));
  return e;
}

// Scales the alpha already there instead of replacing it: 0.5 faded by 0.5 gives 0.25. Nothing is
// clamped, so a factor above 1 can push alpha past 1.
model::Rgba faded_by(const model::Rgba& c, float factor) { return {c.r, c.g, c.b, c.a * factor}; }

}  // namespace kelvo_desktop::views
