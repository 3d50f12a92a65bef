// Which part of a session takes the keys, as a view publishes it: the
// layers in the one precedence key handling follows, and who in the composer
// area takes an unmodified Return, Tab or Escape. A front end reads them to
// map its own keys to the session's commands for the part named.
#pragma once

#include <cstdint>

namespace kelvo_session {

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

}  // namespace kelvo_session
