// The working status of the active turn: short texts that tell what the agent
// is doing, taken from the streamed inference events (bold reasoning headings,
// reasoning summaries, Claude Code's own status report) and, on resume, from
// the thread's lifecycle records. The terminal status bar and the desktop view
// state read the optional texts.
//
// One per application, changed only on its event-loop task.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_protocol/thread.hpp"

namespace kelvo_tui::app {

// The recovery notes a resumed thread can show.
inline constexpr std::string_view kRecoveryNeeded = "Recovery needed";
inline constexpr std::string_view kInterruptCleaningUp = "Interrupt requested \u2014 cleaning up";
inline constexpr std::string_view kCleanupTimedOut = "Cleanup timed out \u2014 recovery needed";

// The backend id whose provider metadata carries its own working status.
inline constexpr std::string_view kClaudeCodeBackend = "claude-code";

// One short status line for a free text: the first non-blank line, trimmed;
// a bold heading ("**Plan**") gives its inner text, anything else its first
// 160 characters with "..." appended when it was longer. Absent when the text
// has no non-blank line.
std::optional<std::string> summary_line(std::string_view text);

struct WorkingStatus {
  // The reasoning line being collected; internal.
  std::string line;
  // The current reasoning line is settled: nothing more is collected from it
  // until the next line break; internal.
  bool line_done = false;
  std::optional<std::string> claude_code_status;
  std::optional<std::string> reasoning_heading;
  std::optional<std::string> reasoning_summary;
  // One of kRecoveryNeeded, kInterruptCleaningUp, kCleanupTimedOut.
  std::optional<std::string> recovery_note;

  // Folds one inference event of the active turn in. `backend_id` is the
  // application's backend choice ("kelvo", "codex", "claude-code", ...);
  // only "claude-code" reads provider metadata. Events whose JSON members are
  // missing or of the wrong type change nothing.
  void observe(const kelvo_api::inference_events::InferenceEvent& event, std::string_view backend_id);

  // Restores the recovery note and the reasoning summary of a resumed thread
  // from its lifecycle records and, when the server sent them, its turns.
  // The owner resets the status to the default right before.
  void resume(const kelvo_protocol::Thread& thread,
              std::span<const kelvo_api::lifecycle::TurnLifecycleRecord> records);

  friend bool operator==(const WorkingStatus&, const WorkingStatus&) = default;

 private:
  void start_line();
  void collect_reasoning(std::string_view text);
};

}  // namespace kelvo_tui::app
