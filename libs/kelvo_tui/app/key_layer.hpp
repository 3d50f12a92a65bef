// Which part of a session takes the keys now: the one precedence that key
// handling follows, as a question anyone may ask without pressing a key.
// The terminal's keymap dispatches on the answer; a desktop tab reads it
// from the view and maps its own Return, Tab and Escape to the session's
// commands for the part named.
//
//   switch (key_layer(app)) { case KeyLayer::Palette: ... }
//   if (composer_key_owner(app, ComposerKey::Escape) == ComposerKeyOwner::AskToStop) ...
#pragma once

#include <cstdint>

namespace kelvo_tui::app {

class TuiApp;

// In precedence order. Each of the layers down to ProviderPopup takes every
// key; the global shortcuts come below them, and the layers after those
// pass on the keys they leave, the last to the composer area.
enum class KeyLayer : std::uint8_t {
  ToolDetail,
  Question,
  Confirmation,
  ClaudeMenu,
  ChromePanel,
  PluginBrowser,
  ReviewPanel,
  SourceCopy,
  AgentActivity,
  Shortcuts,
  Palette,
  ProviderPopup,
  Workflow,
  Roadmap,
  Composer,
};

KeyLayer key_layer(const TuiApp& app);

// The keys whose meaning over the composer depends on what it shows.
enum class ComposerKey : std::uint8_t { Return, Tab, Escape };

// Who in the composer area takes an unmodified Return, Tab or Escape, in
// precedence order.
enum class ComposerKeyOwner : std::uint8_t {
  Dictation,          // Escape drops the recording
  Mentions,           // Return and Tab take the selected row, Escape closes the popup
  InlineCompletions,  // Return and Tab take the selected completion, Escape closes the list
  CommandMenu,        // Tab completes the selected command, Escape closes the list
  WorkflowTrigger,    // Return plans a workflow, Escape dismisses the suggestion
  QueueNext,          // Return queues the draft behind the running turn
  QueueEdit,          // Return saves the queued prompt open for editing, Escape drops the edit, Tab is held
  QueueDraft,         // Tab queues the draft
  FocusTimeline,      // Tab hands the keys to the timeline
  SurfaceFocus,       // Tab moves the surface's own focus on; the session leaves it
  Timeline,           // the focused timeline item, then what follows it
  AskToStop,          // Escape asks to stop the running turn
  AskToQuit,          // Escape asks to close the session
  Draft,              // Return submits the draft
};

ComposerKeyOwner composer_key_owner(const TuiApp& app, ComposerKey key);
// Whether a Return reaches the composer area now: over it, or past a layer
// in front that leaves it there (an approval still being typed over, a
// workflow approval while the draft keeps the keys).
bool composer_area_takes_return(const TuiApp& app);
// Who takes the key when the focused timeline item leaves it.
ComposerKeyOwner composer_key_owner_below_timeline(const TuiApp& app, ComposerKey key);

}  // namespace kelvo_tui::app
