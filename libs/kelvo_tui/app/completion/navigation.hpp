// The completion lists over the composer: accepting the inline list's
// entry, and loading the files and skills it completes. (Their steps in the
// composer area's claim order: Session::edit_composer_area.)
#pragma once

namespace kelvo_tui::app {

class Session;

class TuiApp;

// Return's and Tab's work over the inline completion list: its selected
// entry (kept inside the rows shown) replaces the text. False, and nothing
// done, without a list.
bool accept_selected_inline_completion(Session& app);

// The file and skill lists of "@" and "$" completions, built once with the
// application state (git or a folder walk; disk skills when the server
// listed none). Blocks while git runs.
void load_composer_completions(Session& app);

}  // namespace kelvo_tui::app
