// The terminal UI's picture of scripted workflow runs: full runs and the
// run list as the app server reported them, folded from the workflow
// events, with the overlay page that is open, the approval that waits for
// the user and the workflow suggestion above the composer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_api/events/event.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app::workflows {

using kelvo_api::dynamic_workflows::WorkflowAgentRun;
using kelvo_api::dynamic_workflows::WorkflowApprovalDecision;
using kelvo_api::dynamic_workflows::WorkflowPhase;
using kelvo_api::dynamic_workflows::WorkflowRun;
using kelvo_api::dynamic_workflows::WorkflowRunStatus;
using kelvo_api::dynamic_workflows::WorkflowRunSummary;

// Which overlay page is open.
namespace panel {
struct Hidden {
  friend bool operator==(const Hidden&, const Hidden&) = default;
};
struct List {
  friend bool operator==(const List&, const List&) = default;
};
struct Detail {
  std::string run_id;
  friend bool operator==(const Detail&, const Detail&) = default;
};
}  // namespace panel
using WorkflowPanel = std::variant<panel::Hidden, panel::List, panel::Detail>;

// A drafted run that waits for the user's decision.
struct PendingWorkflowApproval {
  WorkflowRun run;
  std::string approval_id;
  // What editing gives back to the composer: the planned prompt, else the
  // script's description.
  std::string prompt;
  bool show_script = false;
  // "a" allows the script for good only when pressed twice in a row.
  bool always_armed = false;
  // When the prompt was first shown; keys in the first 300 ms after it were
  // typed for the composer and are ignored.
  std::optional<Instant> opened_at;
  // Tab gave the approval the keys although the composer holds a draft.
  bool focused = false;
};

inline constexpr std::chrono::milliseconds kApprovalKeyGuard{300};

// What a key in the workflow overlay asks for; carried out by TuiApp.
namespace key_action {
struct Approve {
  WorkflowApprovalDecision decision;
  friend bool operator==(const Approve&, const Approve&) = default;
};
#define KELVO_WORKFLOW_ACTION(Name) \
  struct Name {                     \
    friend bool operator==(const Name&, const Name&) = default; \
  }
KELVO_WORKFLOW_ACTION(Deny);
KELVO_WORKFLOW_ACTION(EditPrompt);
KELVO_WORKFLOW_ACTION(ToggleScript);
KELVO_WORKFLOW_ACTION(Close);
KELVO_WORKFLOW_ACTION(Back);
KELVO_WORKFLOW_ACTION(Refresh);
KELVO_WORKFLOW_ACTION(OpenDetail);
struct Move {
  std::int64_t step = 0;
  friend bool operator==(const Move&, const Move&) = default;
};
KELVO_WORKFLOW_ACTION(Pause);
KELVO_WORKFLOW_ACTION(Resume);
KELVO_WORKFLOW_ACTION(Stop);
KELVO_WORKFLOW_ACTION(Save);
KELVO_WORKFLOW_ACTION(RestartAgent);
#undef KELVO_WORKFLOW_ACTION
}  // namespace key_action
using WorkflowKeyAction =
    std::variant<key_action::Approve, key_action::Deny, key_action::EditPrompt, key_action::ToggleScript,
                 key_action::Close, key_action::Back, key_action::Refresh, key_action::OpenDetail, key_action::Move,
                 key_action::Pause, key_action::Resume, key_action::Stop, key_action::Save, key_action::RestartAgent>;

// The list entry of a run: its own summary when it has one, else counted
// from its phases and agents.
WorkflowRunSummary summary_from_run(const WorkflowRun& run);
bool is_terminal(WorkflowRunStatus status);
// "Drafted", "AwaitingApproval", …, as the lists show a status.
std::string_view status_title(WorkflowRunStatus status);
std::string_view phase_status_title(kelvo_api::dynamic_workflows::WorkflowPhaseStatus status);
std::string_view agent_status_title(kelvo_api::dynamic_workflows::WorkflowAgentStatus status);

class WorkflowUiState {
 public:
  std::optional<PendingWorkflowApproval> pending_approval;
  std::optional<std::string> last_run_id;
  std::optional<std::string> ignored_trigger;
  WorkflowPanel panel = panel::Hidden{};
  std::map<std::string, WorkflowRun> runs;
  std::map<std::string, WorkflowRunSummary> summaries;
  std::size_t list_selected = 0;
  std::size_t detail_selected = 0;

  // Folds a workflow event in; the status line it earns, or none (also for
  // every other event).
  std::optional<std::string> apply_event(const kelvo_api::events::KelvoEvent& event);
  void record_run(WorkflowRun run);
  std::optional<WorkflowRun> cached_run(std::string_view run_id) const;
  // Replaces the run list (a later summary of one id wins) and opens it.
  void set_list(std::vector<WorkflowRunSummary> list);
  void show_detail(WorkflowRun run);
  void back_panel();
  void close_panel();
  // Wraps at both ends of the open page's rows.
  void move_selection(std::int64_t step);
  std::optional<std::string> selected_run_id() const;
  // (run id, agent id) of the selected agent row of a detail page.
  std::optional<std::pair<std::string, std::string>> selected_agent_id() const;

  // An approval waits or a page is open: the overlay sees keys before the
  // composer.
  bool takes_keys() const { return pending_approval || !std::holds_alternative<panel::Hidden>(panel); }

  void start_approval(std::string approval_id, WorkflowRun run, std::string prompt);
  void clear_approval() { pending_approval.reset(); }
  std::optional<std::string> approval_prompt() const;
  std::optional<std::string> approval_run_id() const;

  // The suggestion to plan a workflow: the composer text names the word
  // "workflow" and was not dismissed.
  bool trigger_active(std::string_view text) const;
  std::uint16_t trigger_height(std::string_view text) const { return trigger_active(text) ? 1 : 0; }
  void ignore_trigger(std::string_view text);
  void reset_ignored_trigger_if_changed(std::string_view text);

  // The first unfinished run, else the last one touched.
  const WorkflowRun* progress_run() const;
  std::uint16_t progress_height(std::uint16_t width, std::uint16_t height) const;

  // The key's meaning in the overlay; none while nothing of it is shown.
  // With `now`, an approval shown less than 300 ms ago takes no keys.
  std::optional<WorkflowKeyAction> key_action(const kelvo_term::KeyCode& code,
                                              std::optional<Instant> now = std::nullopt);
  // The operation a key of the overlay is (none for the keys it ignores).
  static std::optional<PanelOp> operation_of(const kelvo_term::KeyCode& code);
  // The meaning of an operation (none: a key that is none of them, which
  // still disarms a first "a").
  std::optional<WorkflowKeyAction> operation_action(const std::optional<PanelOp>& op,
                                                    std::optional<Instant> now = std::nullopt);
  // Stamps when the pending approval was first shown (once).
  void mark_approval_shown(Instant now);
  // The desktop's option panel of what the overlay shows.
  std::optional<NativePanel> native() const;

  // The run list in id order.
  std::vector<const WorkflowRunSummary*> run_summaries() const;

 private:
  void update_status(const std::string& run_id, WorkflowRunStatus status);
  void upsert_phase(const std::string& run_id, const WorkflowPhase& phase);
  void upsert_agent(const std::string& run_id, const WorkflowAgentRun& agent);
  void drop_approval_of(const std::string& run_id);
};

}  // namespace kelvo_tui::app::workflows
