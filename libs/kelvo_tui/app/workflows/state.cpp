/*
 * Keeps what the terminal knows about workflow runs and decides what a key means for it. Full runs
 * are cached in `runs` and the list rows in `summaries`, both by run id; answers and events come
 * in through record_run, set_list, show_detail and apply_event, which derive a summary again after
 * changing a cached run. A pending approval takes precedence over the open panel both in
 * operation_action, which turns a key into an action, and in native, which describes the view. The
 * detail panel counts its rows as phases first and agents after them, and the selection, the agent
 * lookup and the drawing all rely on that order. No requests are sent from here.
 */
#include "kelvo_tui/app/workflows/state.hpp"

#include <algorithm>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app {
std::string short_id(std::string_view id);
}

namespace kelvo_tui::app::workflows {

namespace {

namespace dw = kelvo_api::dynamic_workflows;
using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;

// Narrows a size to 32 bits and stops at the maximum instead of wrapping round to a small count.
std::uint32_t count32(std::size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); }

// Moves a selection by `step` and wraps at both ends; with no rows it is 0.
std::size_t wrapped(std::size_t selected, std::int64_t step, std::size_t rows) {
  if (rows == 0) return 0;
  const auto n = static_cast<std::int64_t>(rows);
  // `step % n` lies between -n and n, both excluded, so adding n keeps the sum from going
  // negative. With 5 rows, row 0 and step -1 give (0 - 1 + 5) % 5 = 4, and row 4 and step 1 give
  // 10 % 5 = 0. `selected % rows` first brings a selection left from a longer list into range.
  const std::int64_t at = (static_cast<std::int64_t>(selected % rows) + step % n + n) % n;
  return static_cast<std::size_t>(at);
}

// The hyphen belongs to a word, so "workflow-run" is one word and not "workflow" followed by
// another. An underscore or a byte outside ASCII ends a word.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// The statuses after which a run is over. Paused and the waiting ones are not among them, so
// progress_run goes on showing such runs.
bool is_terminal(WorkflowRunStatus status) {
  return status == WorkflowRunStatus::Completed || status == WorkflowRunStatus::Failed ||
         status == WorkflowRunStatus::Stopped;
}

// The status as its enumerator is spelled, used in the list rows.
std::string_view status_title(WorkflowRunStatus status) {
  switch (status) {
    case WorkflowRunStatus::Drafted: return "Drafted";
    case WorkflowRunStatus::AwaitingApproval: return "AwaitingApproval";
    case WorkflowRunStatus::Queued: return "Queued";
    case WorkflowRunStatus::Running: return "Running";
    case WorkflowRunStatus::Paused: return "Paused";
    case WorkflowRunStatus::ApprovalWait: return "ApprovalWait";
    case WorkflowRunStatus::Completed: return "Completed";
    case WorkflowRunStatus::Failed: return "Failed";
    case WorkflowRunStatus::Stopped: return "Stopped";
  }
  return "Drafted";
}

std::string_view phase_status_title(dw::WorkflowPhaseStatus status) {
  switch (status) {
    case dw::WorkflowPhaseStatus::Queued: return "Queued";
    case dw::WorkflowPhaseStatus::Running: return "Running";
    case dw::WorkflowPhaseStatus::Completed: return "Completed";
    case dw::WorkflowPhaseStatus::Failed: return "Failed";
    case dw::WorkflowPhaseStatus::Skipped: return "Skipped";
  }
  // Only a value outside the enumerators gets here; it reads as a phase that has not begun.
  return "Queued";
}

std::string_view agent_status_title(dw::WorkflowAgentStatus status) {
  switch (status) {
    case dw::WorkflowAgentStatus::Queued: return "Queued";
    case dw::WorkflowAgentStatus::Running: return "Running";
    case dw::WorkflowAgentStatus::Completed: return "Completed";
    case dw::WorkflowAgentStatus::Failed: return "Failed";
    case dw::WorkflowAgentStatus::Timeout: return "Timeout";
    case dw::WorkflowAgentStatus::Cancelled: return "Cancelled";
  }
  return "Queued";
}

// A summary that came with the run wins over counting. Otherwise the counts are taken from the
// cached phases and agents, so they are as current as the last upsert.
WorkflowRunSummary summary_from_run(const WorkflowRun& run) {
  if (run.summary) return *run.summary;
  WorkflowRunSummary summary;
  summary.run_id = run.run_id;
  summary.status = run.status;
  summary.title = run.script.name;
  summary.phase_count = count32(run.phases.size());
  // Counts end times, not statuses. An agent with both an end time and an error counts as
  // completed and as failed: three agents, two of them ended and one of those with an error, give
  // 3, 2 and 1.
  summary.completed_phase_count = count32(static_cast<std::size_t>(
      std::count_if(run.phases.begin(), run.phases.end(), [](const auto& p) { return p.completed_at.has_value(); })));
  summary.agent_count = count32(run.agents.size());
  summary.completed_agent_count = count32(static_cast<std::size_t>(
      std::count_if(run.agents.begin(), run.agents.end(), [](const auto& a) { return a.completed_at.has_value(); })));
  summary.failed_agent_count = count32(static_cast<std::size_t>(
      std::count_if(run.agents.begin(), run.agents.end(), [](const auto& a) { return a.error.has_value(); })));
  // This is the configured limit; the number of agents running at once is not measured here.
  summary.concurrency_peak = run.limits.max_concurrent_agents;
  return summary;
}

// Caches a full run, replacing an earlier one with the same id, and makes it the last one touched,
// which progress_run falls back on.
void WorkflowUiState::record_run(WorkflowRun run) {
  last_run_id = run.run_id;
  // The summary is made before the run is moved into the cache below.
  summaries.insert_or_assign(run.run_id, summary_from_run(run));
  // Copied out so that the key does not refer into the run that is being moved in the same call.
  std::string id = run.run_id;
  runs.insert_or_assign(std::move(id), std::move(run));
}

std::optional<WorkflowRun> WorkflowUiState::cached_run(std::string_view run_id) const {
  if (auto found = runs.find(std::string(run_id)); found != runs.end()) return found->second;
  return std::nullopt;
}

// Takes a status from an event. A run known only from the list has just its row changed, and for a
// run in neither map only `last_run_id` is set, since an id and a status are too little to make an
// entry from.
void WorkflowUiState::update_status(const std::string& run_id, WorkflowRunStatus status) {
  last_run_id = run_id;
  if (auto run = runs.find(run_id); run != runs.end()) {
    run->second.status = status;
    summaries.insert_or_assign(run_id, summary_from_run(run->second));
  } else if (auto entry = summaries.find(run_id); entry != summaries.end()) {
    entry->second.status = status;
  }
}

// Replaces the phase with the same id where it stands, so that its row keeps its place, or appends
// a new one. An event for a run that is not cached leaves the maps alone, as there is no run to
// attach the phase to.
void WorkflowUiState::upsert_phase(const std::string& run_id, const WorkflowPhase& phase) {
  last_run_id = run_id;
  auto run = runs.find(run_id);
  if (run == runs.end()) return;
  auto& phases = run->second.phases;
  auto same = std::find_if(phases.begin(), phases.end(), [&](const auto& p) { return p.phase_id == phase.phase_id; });
  if (same != phases.end()) {
    *same = phase;
  } else {
    phases.push_back(phase);
  }
  summaries.insert_or_assign(run_id, summary_from_run(run->second));
}

// Does for agents what upsert_phase does for phases. A queued, started, completed or failed event
// for one agent id thus updates a single row instead of adding four.
void WorkflowUiState::upsert_agent(const std::string& run_id, const WorkflowAgentRun& agent) {
  last_run_id = run_id;
  auto run = runs.find(run_id);
  if (run == runs.end()) return;
  auto& agents = run->second.agents;
  auto same = std::find_if(agents.begin(), agents.end(), [&](const auto& a) { return a.agent_id == agent.agent_id; });
  if (same != agents.end()) {
    *same = agent;
  } else {
    agents.push_back(agent);
  }
  summaries.insert_or_assign(run_id, summary_from_run(run->second));
}

// Compares the run first: a decision about one run must not close the approval of another.
void WorkflowUiState::drop_approval_of(const std::string& run_id) {
  if (pending_approval && pending_approval->run.run_id == run_id) pending_approval.reset();
}

// Folds one server event into the state and returns the text for the status line. Phase and agent
// progress returns nothing, as it would flood the line, but a failed agent is reported. Kinds not
// handled here change nothing.
std::optional<std::string> WorkflowUiState::apply_event(const kelvo_api::events::KelvoEvent& event) {
  const auto line = [](std::string_view what, const std::string& run_id) {
    return std::string(what) + short_id(run_id);
  };
  if (const auto* e = get_if<EventKind::WorkflowRunDrafted>(event)) {
    // Drafting only caches the run; the approval is opened by the event below or by
    // start_approval.
    record_run(e->run);
    return line("workflow drafted: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowApprovalRequested>(event)) {
    record_run(e->run);
    // The run this UI planned keeps the prompt it was planned from.
    if (!pending_approval || pending_approval->run.run_id != e->run.run_id) {
      pending_approval = PendingWorkflowApproval{e->run, e->approval_id, e->run.script.description.value_or(""),
                                                 false, false, std::nullopt};
    }
    return line("workflow approval requested: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunApproved>(event)) {
    // The approval may have been given somewhere else, so it is dropped here too. If this UI gave
    // it, approve_pending_workflow may have cleared it already, and dropping it again does
    // nothing.
    update_status(e->run_id, WorkflowRunStatus::Queued);
    drop_approval_of(e->run_id);
    return line("workflow approved: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunDenied>(event)) {
    // A denied run is kept as Failed, which is_terminal counts as over.
    update_status(e->run_id, WorkflowRunStatus::Failed);
    drop_approval_of(e->run_id);
    return line("workflow denied: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunQueued>(event)) {
    update_status(e->run_id, e->status);
    return line("workflow queued: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunStarted>(event)) {
    update_status(e->run_id, e->status);
    return line("workflow started: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowPhaseStarted>(event)) {
    upsert_phase(e->run_id, e->phase);
    return std::nullopt;
  }
  if (const auto* e = get_if<EventKind::WorkflowPhaseCompleted>(event)) {
    upsert_phase(e->run_id, e->phase);
    return std::nullopt;
  }
  if (const auto* e = get_if<EventKind::WorkflowAgentQueued>(event)) {
    upsert_agent(e->run_id, e->agent);
    return std::nullopt;
  }
  if (const auto* e = get_if<EventKind::WorkflowAgentStarted>(event)) {
    upsert_agent(e->run_id, e->agent);
    return std::nullopt;
  }
  if (const auto* e = get_if<EventKind::WorkflowAgentCompleted>(event)) {
    upsert_agent(e->run_id, e->agent);
    return std::nullopt;
  }
  if (const auto* e = get_if<EventKind::WorkflowAgentFailed>(event)) {
    upsert_agent(e->run_id, e->agent);
    return line("workflow agent failed: ", e->run_id) + " " + e->agent.agent_id;
  }
  if (const auto* e = get_if<EventKind::WorkflowRunPaused>(event)) {
    update_status(e->run_id, WorkflowRunStatus::Paused);
    return line("workflow paused: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunResumed>(event)) {
    update_status(e->run_id, e->status);
    return line("workflow resumed: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunStopped>(event)) {
    update_status(e->run_id, WorkflowRunStatus::Stopped);
    return line("workflow stopped: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunCompleted>(event)) {
    // Comes first, because it may derive a summary by counting. The event's own summary has to be
    // stored after it to be the one that stays.
    update_status(e->run_id, WorkflowRunStatus::Completed);
    if (auto run = runs.find(e->run_id); run != runs.end()) {
      // Stored in the run as well, so that summary_from_run returns it from now on instead of
      // counting.
      run->second.summary = e->summary;
      run->second.updated_at = e->timestamp;
      run->second.completed_at = e->timestamp;
    }
    // Done outside the cache check: a run that was never cached still gets its final row.
    summaries.insert_or_assign(e->run_id, e->summary);
    return line("workflow completed: ", e->run_id);
  }
  if (const auto* e = get_if<EventKind::WorkflowRunFailed>(event)) {
    update_status(e->run_id, WorkflowRunStatus::Failed);
    if (auto run = runs.find(e->run_id); run != runs.end()) {
      run->second.error = e->error;
      run->second.summary = e->summary;
      run->second.updated_at = e->timestamp;
      run->second.completed_at = e->timestamp;
    }
    // The summary is optional for a failed run. Without one, the row that update_status left is
    // kept.
    if (e->summary) summaries.insert_or_assign(e->run_id, *e->summary);
    return line("workflow failed: ", e->run_id);
  }
  return std::nullopt;
}

// The pointers refer into `summaries`, which set_list clears, so use them at once and do not keep
// them. `list_selected` is an index into this order.
std::vector<const WorkflowRunSummary*> WorkflowUiState::run_summaries() const {
  // The map is keyed by run id, so its order is the id order.
  std::vector<const WorkflowRunSummary*> out;
  out.reserve(summaries.size());
  for (const auto& [id, summary] : summaries) out.push_back(&summary);
  return out;
}

// Replaces the rows and opens the list. `runs` is left alone, so details fetched earlier stay
// available to save, show progress and receive events.
void WorkflowUiState::set_list(std::vector<WorkflowRunSummary> list) {
  const std::size_t received = list.size();
  summaries.clear();
  for (auto& summary : list) {
    std::string id = summary.run_id;
    summaries.insert_or_assign(std::move(id), std::move(summary));
  }
  // Keeps the selected row where possible: with row 4 selected and 2 runs received it becomes
  // min(4, 1) = 1. The empty case is separate because 0 - 1 would wrap to a huge number.
  list_selected = received == 0 ? 0 : std::min(list_selected, received - 1);
  panel = panel::List{};
}

void WorkflowUiState::show_detail(WorkflowRun run) {
  // The row count and the id are taken before the run is moved away in record_run.
  const std::size_t rows = run.phases.size() + run.agents.size();
  std::string id = run.run_id;
  record_run(std::move(run));
  // The selection is not reset, so refreshing a detail stays on its row; it is only pulled back if
  // the run now has fewer rows.
  detail_selected = rows == 0 ? 0 : std::min(detail_selected, rows - 1);
  panel = panel::Detail{std::move(id)};
}

// One level up: from the detail to the list, from the list to nothing.
void WorkflowUiState::back_panel() {
  if (std::holds_alternative<panel::Detail>(panel)) {
    panel = panel::List{};
  } else {
    panel = panel::Hidden{};
  }
}

void WorkflowUiState::close_panel() { panel = panel::Hidden{}; }

// Moves in the detail panel if that is open, otherwise in the list; each has its own selection, so
// going back finds the list row as it was. A detail whose run is not cached has no rows and ends
// at 0.
void WorkflowUiState::move_selection(std::int64_t step) {
  if (const auto* detail = std::get_if<panel::Detail>(&panel)) {
    auto run = runs.find(detail->run_id);
    const std::size_t rows = run == runs.end() ? 0 : run->second.phases.size() + run->second.agents.size();
    detail_selected = wrapped(detail_selected, step, rows);
    return;
  }
  list_selected = wrapped(list_selected, step, summaries.size());
}

// The run that the actions work on. In the detail panel it is the shown run, whichever row is
// selected.
std::optional<std::string> WorkflowUiState::selected_run_id() const {
  if (const auto* detail = std::get_if<panel::Detail>(&panel)) return detail->run_id;
  const auto list = run_summaries();
  // Also covers the empty list, where `list_selected` is 0 and so is the size.
  if (list_selected >= list.size()) return std::nullopt;
  return list[list_selected]->run_id;
}

std::optional<std::pair<std::string, std::string>> WorkflowUiState::selected_agent_id() const {
  const auto* detail = std::get_if<panel::Detail>(&panel);
  if (detail == nullptr) return std::nullopt;
  auto run = runs.find(detail->run_id);
  if (run == runs.end()) return std::nullopt;
  const std::size_t phases = run->second.phases.size();
  // Agents follow the phases. With 2 phases and 3 agents, row 1 is a phase and gives nothing, row
  // 3 is agent 3 - 2 = 1, and row 5 is past the end.
  if (detail_selected < phases || detail_selected >= phases + run->second.agents.size()) return std::nullopt;
  return std::pair{detail->run_id, run->second.agents[detail_selected - phases].agent_id};
}

// Replaces an approval that was pending before. The opening time stays empty until
// mark_approval_shown is called, and until then no key is held back.
void WorkflowUiState::start_approval(std::string approval_id, WorkflowRun run, std::string prompt) {
  pending_approval =
      PendingWorkflowApproval{std::move(run), std::move(approval_id), std::move(prompt), false, false, std::nullopt};
}

std::optional<std::string> WorkflowUiState::approval_prompt() const {
  if (!pending_approval) return std::nullopt;
  return pending_approval->prompt;
}

std::optional<std::string> WorkflowUiState::approval_run_id() const {
  if (!pending_approval) return std::nullopt;
  return pending_approval->run.run_id;
}

// True if the text contains "workflow" as a whole word in any case. "Run a Workflow now" matches,
// while "workflows" and "my-workflow" do not. Blank text, slash commands and the text last
// dismissed never match.
bool WorkflowUiState::trigger_active(std::string_view text) const {
  const std::string_view t = kelvo_base::trim(text);
  if (t.empty() || t.front() == '/') return false;
  if (ignored_trigger && *ignored_trigger == t) return false;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!is_word_char(t[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < t.size() && is_word_char(t[i])) ++i;
    if (kelvo_base::equals_ignore_ascii_case(t.substr(start, i - start), "workflow")) return true;
  }
  return false;
}

// Stored trimmed, as the comparisons trim as well: adding a space at the end does not bring the
// suggestion back.
void WorkflowUiState::ignore_trigger(std::string_view text) { ignored_trigger = std::string(kelvo_base::trim(text)); }

void WorkflowUiState::reset_ignored_trigger_if_changed(std::string_view text) {
  if (ignored_trigger && *ignored_trigger != kelvo_base::trim(text)) ignored_trigger.reset();
}

// Prefers a run that is not over yet, and otherwise the last one touched if it is cached, so that
// a result stays visible after the end. The pointer refers into `runs`; null means there is
// nothing to show.
const WorkflowRun* WorkflowUiState::progress_run() const {
  for (const auto& [id, run] : runs) {
    if (!is_terminal(run.status)) return &run;
  }
  if (last_run_id) {
    if (auto run = runs.find(*last_run_id); run != runs.end()) return &run->second;
  }
  return nullptr;
}

// Rows the progress display takes. A small terminal gets a single line: 95 by 40 gives 1, 120 by
// 28 gives 9 and 120 by 30 gives 11.
std::uint16_t WorkflowUiState::progress_height(std::uint16_t width, std::uint16_t height) const {
  if (progress_run() == nullptr) return 0;
  if (width < 96 || height < 24) return 1;
  return height < 30 ? 9 : 11;
}

void WorkflowUiState::mark_approval_shown(Instant now) {
  // Only the first call counts. Calling it again does not move the opening time, which would
  // otherwise hold keys back anew.
  if (pending_approval && !pending_approval->opened_at) pending_approval->opened_at = now;
}

std::optional<PanelOp> WorkflowUiState::operation_of(const kelvo_term::KeyCode& code) {
  using Kind = kelvo_term::KeyCode::Kind;
  switch (code.kind) {
    case Kind::Enter: return PanelOp{PanelOp::Kind::Accept};
    case Kind::Esc: return PanelOp{PanelOp::Kind::Close};
    case Kind::Backspace: return PanelOp{PanelOp::Kind::Back};
    case Kind::Up: return PanelOp{PanelOp::Kind::Move, PanelMove::Up};
    case Kind::Down: return PanelOp{PanelOp::Kind::Move, PanelMove::Down};
    // The direction is only a filler here, needed to reach the character's place; operation_action
    // looks at it for Move alone.
    case Kind::Char: return PanelOp{PanelOp::Kind::Shortcut, PanelMove::Down, code.ch};
    default: return std::nullopt;
  }
}

std::optional<WorkflowKeyAction> WorkflowUiState::key_action(const kelvo_term::KeyCode& code,
                                                             std::optional<Instant> now) {
  return operation_action(operation_of(code), now);
}

// Translates an operation into an action, and is not a pure lookup: it arms and disarms "always"
// and flips the script view. Call it once per key.
std::optional<WorkflowKeyAction> WorkflowUiState::operation_action(const std::optional<PanelOp>& op,
                                                                   std::optional<Instant> now) {
  using OpKind = PanelOp::Kind;
  const bool accept = op && op->kind == OpKind::Accept;
  const bool close = op && op->kind == OpKind::Close;
  // 0 stands for "no letter" and matches none of the shortcuts below.
  const char32_t ch = op && op->kind == OpKind::Shortcut ? op->shortcut : 0;
  const auto moved = [&](PanelMove direction) { return op && op->kind == OpKind::Move && op->move == direction; };
  if (pending_approval) {
    // Runs before anything is changed, so a key held back neither arms nor disarms "always".
    // Without `now` nothing is held back.
    if (now && pending_approval->opened_at && *now - *pending_approval->opened_at < kApprovalKeyGuard) {
      return std::nullopt;
    }
    const bool always = ch == U'a' || ch == U'A';
    // Reads the flag and clears it in one step, so the two presses must follow each other
    // directly. "a", "v", "a" only arms again, while "a", "a" approves.
    const bool armed = std::exchange(pending_approval->always_armed, false);
    if (always) {
      // A stray "a" must not allow every future run of the script.
      if (!armed) {
        pending_approval->always_armed = true;
        return std::nullopt;
      }
      return key_action::Approve{WorkflowApprovalDecision::AlwaysForScriptAndWorkspace};
    }
    if (accept || ch == U'y' || ch == U'Y') {
      return key_action::Approve{WorkflowApprovalDecision::RunOnce};
    }
    // Escape denies the run here; it does not merely hide the approval.
    if (close || ch == U'd' || ch == U'D' || ch == U'n' || ch == U'N') return key_action::Deny{};
    if (ch == U'e' || ch == U'E') return key_action::EditPrompt{};
    if (ch == U'v' || ch == U'V') {
      pending_approval->show_script = !pending_approval->show_script;
      // The view has already changed; the action is returned so that the caller counts the key as
      // taken.
      return key_action::ToggleScript{};
    }
    return std::nullopt;
  }
  if (std::holds_alternative<panel::Hidden>(panel)) return std::nullopt;
  // In the detail panel this fetches the same run again, because selected_run_id returns the one
  // shown.
  if (accept) return key_action::OpenDetail{};
  if (moved(PanelMove::Up)) return key_action::Move{-1};
  if (moved(PanelMove::Down)) return key_action::Move{1};
  if (op && op->kind == OpKind::Back) return key_action::Back{};
  if (close) return key_action::Close{};
  // Unlike the approval's letters, these are matched in lower case only. "v" saves here, while in
  // an approval it shows the script.
  switch (ch) {
    case U'k': return key_action::Move{-1};
    case U'j': return key_action::Move{1};
    case U'b': return key_action::Back{};
    case U'q': return key_action::Close{};
    case U'r': return key_action::Refresh{};
    case U'p': return key_action::Pause{};
    case U'u': return key_action::Resume{};
    case U's': return key_action::Stop{};
    case U'v': return key_action::Save{};
    case U'x':
      // Only the detail panel has agent rows to restart.
      if (std::holds_alternative<panel::Detail>(panel)) return key_action::RestartAgent{};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Describes what is open for a front end that draws its own controls: an approval, the list or a
// detail. The keys named here have to match operation_action, or a button would trigger something
// else.
std::optional<NativePanel> WorkflowUiState::native() const {
  const auto actions = [](NativePanel& out, std::initializer_list<std::pair<const char*, const char*>> keys) {
    for (const auto& [label, key] : keys) out.keys.push_back(NativePanelKey{key, label});
  };
  if (pending_approval) {
    NativePanel out;
    const auto& script = pending_approval->run.script;
    out.title = script.name;
    // Falls back to the prompt when the script was asked for but the run carries no body.
    out.body = pending_approval->show_script && script.body ? *script.body : pending_approval->prompt;
    out.request_id = pending_approval->approval_id;
    for (const char* label : {"Run once", "Always allow this script", "View script", "Edit prompt", "Deny"}) {
      out.options.push_back(NativePanelOption{label, true});
    }
    // Preselects "Run once", which is also what Enter does in an approval.
    out.selected = 0;
    actions(out, {{"Run once", "y"}, {"Always allow this script", "a"}, {"View script", "v"}, {"Edit prompt", "e"},
                  {"Deny", "n"}});
    return out;
  }
  if (std::holds_alternative<panel::Hidden>(panel)) return std::nullopt;
  if (std::holds_alternative<panel::List>(panel)) {
    NativePanel out;
    out.title = "Workflows";
    // In the order that `list_selected` counts in, so the index below points at the right row.
    for (const auto* summary : run_summaries()) {
      out.options.push_back(NativePanelOption{summary->title + " · " + std::string(status_title(summary->status)), true});
    }
    out.selected = list_selected;
    actions(out, {{"Refresh", "r"}, {"Pause", "p"}, {"Resume", "u"}, {"Stop", "s"}, {"Save", "v"}});
    return out;
  }
  const auto& detail = std::get<panel::Detail>(panel);
  auto run = runs.find(detail.run_id);
  // Without the cached run there are no rows to show, so the panel is reported as absent.
  if (run == runs.end()) return std::nullopt;
  NativePanel out;
  out.title = run->second.script.name;
  if (run->second.summary && run->second.summary->report_preview) out.body = *run->second.summary->report_preview;
  // Phases before agents, as selected_agent_id expects; changing the order would make "x" restart
  // the wrong agent.
  for (const auto& phase : run->second.phases) {
    out.options.push_back(NativePanelOption{phase.name + " · " + std::string(phase_status_title(phase.status)), true});
  }
  for (const auto& agent : run->second.agents) {
    out.options.push_back(
        NativePanelOption{agent.description + " · " + std::string(agent_status_title(agent.status)), true});
  }
  out.selected = detail_selected;
  actions(out, {{"Restart selected agent", "x"}, {"All workflows", "Backspace"}, {"Refresh", "r"}, {"Pause", "p"},
                {"Resume", "u"}, {"Stop", "s"}, {"Save", "v"}});
  return out;
}

}  // namespace kelvo_tui::app::workflows
