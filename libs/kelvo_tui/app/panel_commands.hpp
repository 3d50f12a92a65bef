// What the desktop window sends for the session's panel shown (the option
// panel of the open dialog, menu or view, see native_panel()): clicks on
// its options and question steps, and the named commands of its keys and
// its Close button (Escape, Return, the arrows and the letters, digits and
// signs it takes as shortcuts). Each is checked against
// the panel shown now, and against the layer that has the keys, then
// carried out by the operation that panel's own key or choice calls; one
// made on a view the session has moved past changes nothing.
//
//   SessionChange change = co_await session.close_panel({title, request_id});
#pragma once

#include <optional>

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

class Session;

class TuiApp;

// An operation of the panel in front, by the layer that has the keys: what
// that panel's own key for it does there (see each layer's operations).
// True asks the loop to end.
kelvo_base::Task<bool> operate_panel(Session& app, PanelOp op);
// The shortcut a character key is, bare or with Shift: the keys the window
// names as a panel's shortcuts. None for any other key (Ctrl+C would ask
// to quit).
std::optional<PanelOp> shortcut_of_key(const kelvo_term::KeyEvent& key);

}  // namespace kelvo_tui::app
