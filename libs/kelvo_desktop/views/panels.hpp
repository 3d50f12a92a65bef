// A session's option panel drawn in the window: in place of the
// conversation (`panel`), or as a dialog over it (`confirmation`) when the
// panel asks to confirm. Nothing is kept between frames; a click sends one
// message through `PanelActions`, and what follows shows in the next
// snapshot. Handlers hold the actions weakly: once their owner is gone a
// click does nothing. Each control a click can press is also offered to
// the window as a keyboard stop, whose Return or Space sends the same.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/panel.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/focus.hpp"

namespace kelvo_desktop::views::panels {

struct PanelActions {
  // "Back": closes the panel it was drawn on (its title and request), as
  // its Escape does; nothing once the session shows another.
  std::function<void(const std::string& title, const std::optional<std::string>& request)> back;
  // "Previous" (skip false) and "Skip question"/"Skip remaining" (true).
  std::function<void(const std::string& request, bool skip)> step;
  // An enabled option: what the session checks against its current panel.
  std::function<void(const std::string& title, const std::string& label, const std::optional<std::string>& request,
                     std::size_t index)>
      option;
  // Makes a control a keyboard stop of the window: `name` tells it from the
  // other controls of the panels this tab shows (it names the panel too),
  // `press` is what its click does. Unset: the controls take no keys.
  std::function<void(kelvo_ui::Element& control, const std::string& name, std::function<void()> press)> stop;
};

// The whole pane, or with a `max_height` a card at the foot of the
// transcript at most that tall (its content scrolls past it); the text box
// tracks `focus`, so typed keys reach the session through the window's key
// handling (a tab stop of its own if `focus` is one; its ring is its border
// in the text colour). `scroll` is the caller's, kept across frames. While
// `live` (the panel's tab takes the keys) the text box shows the caret at
// its end.
kelvo_ui::Element panel(const model::Panel& p, const model::ChromeColors& colors, const kelvo_ui::FocusHandle& focus,
                        std::weak_ptr<PanelActions> actions,
                        std::shared_ptr<kelvo_ui::ScrollHandle> scroll = std::make_shared<kelvo_ui::ScrollHandle>(),
                        float max_height = 0, bool live = false);
// A scrim over its positioned parent with the dialog card at its centre.
kelvo_ui::Element confirmation(const model::Panel& p, const model::ChromeColors& colors,
                               std::weak_ptr<PanelActions> actions,
                               std::shared_ptr<kelvo_ui::ScrollHandle> scroll = std::make_shared<kelvo_ui::ScrollHandle>());
// A title's `quoted` names with their marks dropped: the text as shown and
// the byte ranges of the names in it. An unpaired mark stays as it is.
struct CodeSpans {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> code;
};
CodeSpans code_spans(std::string_view text);

// One option's control ("option", index); `index` is below the option count.
kelvo_ui::Element option(const model::Panel& p, std::size_t index, const model::ChromeColors& colors,
                         std::weak_ptr<PanelActions> actions);

}  // namespace kelvo_desktop::views::panels
