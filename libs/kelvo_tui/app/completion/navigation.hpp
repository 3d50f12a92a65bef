// The composer area's completion steps, in key order: the mention popup,
// a text field's shortcuts and the inline completion menu (each where the
// surface offers it) and the slash-command menu;
// and the composer's own keys, after which the mention popup follows the
// cursor.
#pragma once

#include "kelvo_base/async/task.hpp"
#include "kelvo_term/event.hpp"

namespace kelvo_tui::app {

class Session;

class TuiApp;

// True when a popup or menu took the key.
kelvo_base::Task<bool> handle_completion_keys(Session& app, kelvo_term::KeyEvent key);

// Return's and Tab's work over the inline completion list: its selected
// entry (kept inside the rows shown) replaces the text. False, and nothing
// done, without a list.
bool accept_selected_inline_completion(Session& app);

// Applies the key to the composer: Enter submits the prompt; any other key
// edits or moves, and the mention popup is refreshed.
kelvo_base::Task<void> edit_composer(Session& app, kelvo_term::KeyEvent key);

// The file and skill lists of "@" and "$" completions, built once with the
// application state (git or a folder walk; disk skills when the server
// listed none). Blocks while git runs.
void load_composer_completions(Session& app);

}  // namespace kelvo_tui::app
