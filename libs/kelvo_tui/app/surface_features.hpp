// What the surface that shows a session offers around its composer and
// palette, named for what it does. The terminal draws inline completions
// under its composer and dictates with Space; the desktop has a dictation
// button, a larger mention popup, a queue that Enter fills during a turn,
// and a palette that lists each model once. Key handling reads these and
// never asks which surface it serves: one precedence decides every key.
//
//   app.features = SurfaceFeatures::desktop();  // when a desktop tab starts
#pragma once

#include <cstddef>

#include "kelvo_tui/app/mention/model.hpp"

namespace kelvo_tui::app {

struct SurfaceFeatures {
  // Space over an empty composer starts dictation.
  bool space_dictates = true;
  // The completions listed under the composer take Enter, Tab and the arrows.
  bool inline_completions = true;
  // The composer takes a desktop text field's shortcuts: Super+Z undoes,
  // Super+Shift+Z redoes, Super+Backspace deletes to the line's start.
  bool text_field_shortcuts = false;
  // Enter during a turn queues the prompt as the next turn instead of
  // steering the running one (a slash command still runs).
  bool enter_queues_during_turn = false;
  // The roadmap is shown beside the composer, which takes the keys the
  // roadmap leaves; otherwise it fills the frame and no composer hides behind.
  bool composer_beside_roadmap = false;
  // Moving over a theme in the palette previews it; otherwise the surface
  // previews themes through its own command.
  bool palette_previews_highlighted_theme = true;
  // The palette lists each model once, with its efforts on a page of their
  // own, and the policy modes under their permission names.
  bool palette_groups_models = false;
  // Mention popup rows; plugins and the thread's references join the files,
  // and a paste refreshes the popup.
  std::size_t mention_rows = mention::kTerminalRows;
  bool mention_references = false;
  // Copies go to the surface's own clipboard (the view asks for them)
  // rather than through the terminal's clipboard programs.
  bool window_clipboard = false;
  // The surface switches agent backends in a picker of its own; a switch
  // asked for here would restart every other view of the program with it.
  bool backend_picker_of_its_own = false;
  // A failed page of older history is shown beside the history, not as an
  // error in the event log.
  bool history_note_in_view = false;
  // Tab over an empty composer hands the keys to the timeline. A surface
  // that draws the timeline without its key focus moves a focus of its own
  // instead, and the session leaves the key.
  bool timeline_takes_focus = true;

  static SurfaceFeatures terminal() { return {}; }
  static SurfaceFeatures desktop() {
    SurfaceFeatures f;
    f.space_dictates = false;
    f.inline_completions = false;
    f.text_field_shortcuts = true;
    f.enter_queues_during_turn = true;
    f.composer_beside_roadmap = true;
    f.palette_previews_highlighted_theme = false;
    f.palette_groups_models = true;
    f.mention_rows = mention::kNativeRows;
    f.mention_references = true;
    f.window_clipboard = true;
    f.backend_picker_of_its_own = true;
    f.history_note_in_view = true;
    f.timeline_takes_focus = false;
    return f;
  }
};

}  // namespace kelvo_tui::app
