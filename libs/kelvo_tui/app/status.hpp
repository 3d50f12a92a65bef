// The working status of the active turn: short texts that tell what the agent
// is doing, taken from the streamed inference events (bold reasoning headings,
// reasoning summaries, Claude Code's own status report), the tools a turn's
// first request waits for and, on resume, from the thread's lifecycle records. The terminal status bar and the desktop view
// state read the optional texts.
//
// One per application, changed only on its event-loop task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_session/surface.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/clock.hpp"
#include "kelvo_tui/keymap.hpp"

namespace kelvo_tui::app {

using kelvo_session::kCleanupTimedOut;
using kelvo_session::kInterruptCleaningUp;
using kelvo_session::kRecoveryNeeded;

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
  // What the turn's first request still waits for ("waiting for MCP server
  // slow to start (up to 10 s)"), while it waits.
  std::optional<std::string> tools_starting;
  // When the model's last reply of the turn ended without calling a tool:
  // the answer is in, and the turn waits on its own ending (the answer's
  // checks, the records written, the thread's other work) until the server
  // says it is over. Cleared when another reply starts.
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  // The reply under way called a tool: its end is no answer.
  bool reply_calls_tools = false;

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

// The working status text with a bold `working-sheen` highlight five
// characters wide that sweeps across it once a second (six ticks: four
// positions, then two ticks without highlight); neighbouring characters of
// one style share a span.
std::vector<kelvo_term::Span> working_status_spans(std::string_view text, std::uint64_t tick, const Theme& theme);

// "59s", "1m 0s", "1h 2m 5s" from the whole seconds; nothing zero-padded.
std::string format_working_elapsed(std::chrono::nanoseconds elapsed);
// What a turn whose answer is in shows while it ends: "Finishing the turn,
// answered 1m 40s ago".
std::string finishing_activity(std::chrono::nanoseconds since_answer);

// When something was last copied to the clipboard; the frame shows the
// "copied" notice for two seconds after it.
struct CopiedHelper {
  Instant copied_at{};
  // An instant before the copy counts as no time passed.
  bool visible(Instant now) const;
};

// Not blank, and every character an ASCII letter, digit, "-", "." or "_"
// (surrounding blanks make it false).
bool is_raw_tool_name(std::string_view text);

// Tab with no modifier at all while a prompt is prepared.
bool composer_queue_key(const kelvo_term::KeyEvent& key, bool prompt_prepared);
// Down or Ctrl+J; Up or Ctrl+K.
bool is_dialog_menu_next_key(const kelvo_term::KeyEvent& key);
bool is_dialog_menu_previous_key(const kelvo_term::KeyEvent& key);
// Ctrl+T.
bool is_plan_panel_toggle_key(const kelvo_term::KeyEvent& key);
// A "mode/cycle" binding matches. Terminals that report Shift+Tab as Tab
// with shift get a second try as BackTab, so a "shift+tab" binding still
// matches there.
bool is_policy_mode_shortcut_key_in(const keymap::Keymap& keymap, const kelvo_term::KeyEvent& key);

}  // namespace kelvo_tui::app
