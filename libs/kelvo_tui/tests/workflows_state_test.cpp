/*
 * Drives WorkflowUiState directly, with no client, app or runtime: events, lists, keys and
 * composer text go in, and the tests read back what the state holds. Events update full runs and
 * their summaries, both looked up by run id, and may open or close the pending approval. Keys come
 * back as actions for the caller to carry out, and what a key means depends on the page or
 * approval shown. Times are passed in as plain values, so the approval's key delay is tested
 * without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_tui/app/workflows/state.hpp"

namespace {

using namespace kelvo_tui::app::workflows;
namespace dw = kelvo_api::dynamic_workflows;
using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using Kind = kelvo_term::KeyCode::Kind;

// Starts each run as AwaitingApproval, so a later Failed or Completed must come from an event or
// from the test itself.
WorkflowRun run(std::string id, std::string name = "review", std::optional<std::string> description = std::nullopt) {
  WorkflowRun r;
  r.run_id = std::move(id);
  r.script.name = std::move(name);
  r.script.description = std::move(description);
  r.status = WorkflowRunStatus::AwaitingApproval;
  return r;
}
// The id is copied, not moved, because the name is built from it afterwards. The status keeps its
// default until a test changes it.
dw::WorkflowPhase phase(std::string id) {
  dw::WorkflowPhase p;
  p.phase_id = id;
  p.name = "phase " + id;
  return p;
}
// The description is built from the id as well, so the id must stay intact after the first
// assignment.
dw::WorkflowAgentRun agent(std::string id) {
  dw::WorkflowAgentRun a;
  a.agent_id = id;
  a.description = "agent " + id;
  return a;
}
kelvo_term::KeyCode key_ch(char32_t c) { return kelvo_term::KeyCode::character(c); }
kelvo_term::KeyCode key_code(Kind kind) { return kelvo_term::KeyCode::of(kind); }

TEST(WorkflowState, EventsFoldIntoRunsListAndApproval) {
  WorkflowUiState state;
  // An event that has nothing to do with workflows gives no text for the event log.
  EXPECT_EQ(state.apply_event(make_event<EventKind::TurnStarted>({})), std::nullopt);

  dw::WorkflowRunDrafted drafted;
  drafted.run_id = "run-0123456789";
  drafted.run = run("run-0123456789");
  // The returned text shortens run ids to eight characters: "run-0123456789" becomes "run-0123",
  // while "short" further down fits and stays whole.
  EXPECT_EQ(state.apply_event(make_event<EventKind::WorkflowRunDrafted>(drafted)), "workflow drafted: run-0123");
  EXPECT_EQ(state.summaries.at("run-0123456789").title, "review");

  // The run this UI planned keeps its prompt; another run brings its own.
  state.start_approval("ap-1", run("run-0123456789"), "plan a review");
  dw::WorkflowApprovalRequested requested;
  requested.run_id = "run-0123456789";
  requested.approval_id = "ap-2";
  // The description differs from the planned prompt, so the checks below would notice if the event
  // replaced it. The approval id differs for the same reason: "ap-1" must survive "ap-2".
  requested.run = run("run-0123456789", "review", "described");
  EXPECT_EQ(state.apply_event(make_event<EventKind::WorkflowApprovalRequested>(requested)),
            "workflow approval requested: run-0123");
  EXPECT_EQ(state.approval_prompt(), "plan a review");
  EXPECT_EQ(state.pending_approval->approval_id, "ap-1");
  // Another run id does replace the pending approval. This run has no description, so the prompt
  // becomes empty and "plan a review" does not leak into it.
  requested.run_id = "short";
  requested.run = run("short");
  state.apply_event(make_event<EventKind::WorkflowApprovalRequested>(requested));
  EXPECT_EQ(state.approval_run_id(), "short");
  EXPECT_EQ(state.approval_prompt(), "");

  // The denial names only the run id. The run is already known from the request, so its summary
  // can be marked Failed while the approval is closed.
  dw::WorkflowRunDenied denied;
  denied.run_id = "short";
  EXPECT_EQ(state.apply_event(make_event<EventKind::WorkflowRunDenied>(denied)), "workflow denied: short");
  EXPECT_FALSE(state.pending_approval);
  EXPECT_EQ(state.summaries.at("short").status, WorkflowRunStatus::Failed);

  // Phases and agents are replaced in place or appended; a failure names the agent.
  dw::WorkflowPhaseStarted started;
  started.run_id = "run-0123456789";
  started.phase = phase("p1");
  state.apply_event(make_event<EventKind::WorkflowPhaseStarted>(started));
  // The same phase id is sent a second time with a new status. One phase must remain, now Running,
  // and not two.
  started.phase.status = dw::WorkflowPhaseStatus::Running;
  state.apply_event(make_event<EventKind::WorkflowPhaseStarted>(started));
  dw::WorkflowAgentFailed failed;
  failed.run_id = "run-0123456789";
  // This agent was not announced before, so the failure event itself adds it. The text gives its
  // id in full, unlike the run id.
  failed.agent = agent("agent-with-a-long-id");
  failed.agent.error = "boom";
  EXPECT_EQ(state.apply_event(make_event<EventKind::WorkflowAgentFailed>(failed)),
            "workflow agent failed: run-0123 agent-with-a-long-id");
  const WorkflowRun& cached = state.runs.at("run-0123456789");
  ASSERT_EQ(cached.phases.size(), 1u);
  EXPECT_EQ(cached.phases[0].status, dw::WorkflowPhaseStatus::Running);
  // The agent's status was left at its default above, and the summary still counts one failure.
  EXPECT_EQ(state.summaries.at("run-0123456789").failed_agent_count, 1u);

  // After completion the stored summary stands for the run in the list.
  dw::WorkflowRunCompleted completed;
  completed.run_id = "run-0123456789";
  completed.summary.run_id = "run-0123456789";
  completed.summary.status = WorkflowRunStatus::Completed;
  completed.summary.title = "final title";
  state.apply_event(make_event<EventKind::WorkflowRunCompleted>(completed));
  // A pause that arrives after completion still returns its text, but the summary keeps both the
  // Completed status and the final title.
  dw::WorkflowRunPaused paused;
  paused.run_id = "run-0123456789";
  EXPECT_EQ(state.apply_event(make_event<EventKind::WorkflowRunPaused>(paused)), "workflow paused: run-0123");
  EXPECT_EQ(state.summaries.at("run-0123456789").status, WorkflowRunStatus::Completed);
  EXPECT_EQ(state.summaries.at("run-0123456789").title, "final title");

  // A run known nowhere: only the last touched id moves.
  const auto summaries = state.summaries;
  paused.run_id = "ghost";
  state.apply_event(make_event<EventKind::WorkflowRunPaused>(paused));
  // Compares the whole map with the copy, so an empty entry made for "ghost" would fail here.
  EXPECT_EQ(state.summaries, summaries);
  EXPECT_EQ(state.last_run_id, "ghost");
}

TEST(WorkflowState, PagesSelectionAndKeys) {
  WorkflowUiState state;
  EXPECT_EQ(state.key_action(key_code(Kind::Enter)), std::nullopt);  // nothing shown
  // With no rows, moving up has to stay at 0; the index is unsigned and must not wrap below it.
  state.move_selection(-1);
  EXPECT_EQ(state.list_selected, 0u);

  // Four summaries are built under three ids. The third repeats "a-run" with the title "A", and as
  // the later one it wins over "A old".
  WorkflowRunSummary a{"b-run", WorkflowRunStatus::Running, "B", 0, 0, 0, 0, 0, 0, {}, {}, {}};
  WorkflowRunSummary b = a;
  b.run_id = "a-run";
  b.title = "A old";
  WorkflowRunSummary c = b;
  c.title = "A";
  WorkflowRunSummary d = a;
  d.run_id = "c-run";
  // Starts beyond the end of the list, to show that set_list pulls the selection back.
  state.list_selected = 7;
  state.set_list({a, b, c, d});
  EXPECT_EQ(state.summaries.size(), 3u);
  EXPECT_EQ(state.summaries.at("a-run").title, "A");
  EXPECT_EQ(state.list_selected, 3u);  // clamped by the four received
  state.list_selected = 0;
  // Moving up from the first row wraps to the last. The rows go by id, a-run, b-run, c-run, so the
  // selection lands on c-run.
  state.move_selection(-1);
  EXPECT_EQ(state.selected_run_id(), "c-run");
  EXPECT_EQ(state.native()->options[0].label, "A · Running");
  // On the list "x" means nothing; on the detail page below, the same key restarts an agent.
  EXPECT_EQ(state.key_action(key_ch(U'x')), std::nullopt);
  EXPECT_EQ(state.key_action(key_ch(U'k')), WorkflowKeyAction(key_action::Move{-1}));
  EXPECT_EQ(state.key_action(key_code(Kind::Backspace)), WorkflowKeyAction(key_action::Back{}));

  // The detail page has three rows: phase p1, then agents g1 and g2. The selection starts on the
  // phase, so one step up wraps to g2.
  WorkflowRun shown = run("a-run");
  shown.phases = {phase("p1")};
  shown.agents = {agent("g1"), agent("g2")};
  state.show_detail(shown);
  EXPECT_EQ(state.selected_run_id(), "a-run");
  // The action is returned even while a phase row is selected, so whoever carries it out must
  // handle an empty selected_agent_id.
  EXPECT_EQ(state.key_action(key_ch(U'x')), WorkflowKeyAction(key_action::RestartAgent{}));
  EXPECT_EQ(state.selected_agent_id(), std::nullopt);  // on the phase row
  state.move_selection(-1);
  EXPECT_EQ(state.selected_agent_id(), (std::pair<std::string, std::string>{"a-run", "g2"}));
  // Back goes one page at a time: from detail to list, then from list to hidden.
  state.back_panel();
  EXPECT_TRUE(std::holds_alternative<panel::List>(state.panel));
  state.back_panel();
  EXPECT_TRUE(std::holds_alternative<panel::Hidden>(state.panel));
}

TEST(WorkflowState, ApprovalKeysWaitAMomentAndAlwaysNeedsTwoPresses) {
  WorkflowUiState state;
  state.start_approval("ap", run("r1"), "prompt");
  // A fixed instant stands in for the clock, and the delay counts from the moment given to
  // mark_approval_shown.
  const kelvo_tui::Instant shown{std::chrono::hours(1)};
  state.mark_approval_shown(shown);
  // The limit is inclusive: 299 ms is too early and 300 ms is accepted. Answering only returns the
  // decision; the approval stays pending, so the checks below can go on with the same state.
  EXPECT_EQ(state.key_action(key_ch(U'y'), shown + std::chrono::milliseconds(299)), std::nullopt);
  EXPECT_EQ(state.key_action(key_ch(U'y'), shown + std::chrono::milliseconds(300)),
            WorkflowKeyAction(key_action::Approve{WorkflowApprovalDecision::RunOnce}));

  // Well past the delay, so an empty result from here on is due to the key and not to the time.
  // Both presses of "a" share this instant: no pause is needed between them.
  const auto later = shown + std::chrono::seconds(1);
  EXPECT_EQ(state.key_action(key_ch(U'a'), later), std::nullopt);
  EXPECT_EQ(state.key_action(key_ch(U'a'), later),
            WorkflowKeyAction(key_action::Approve{WorkflowApprovalDecision::AlwaysForScriptAndWorkspace}));
  // Another key between the two presses disarms it.
  EXPECT_EQ(state.key_action(key_ch(U'a'), later), std::nullopt);
  EXPECT_EQ(state.key_action(key_ch(U'v'), later), WorkflowKeyAction(key_action::ToggleScript{}));
  // The flag is set by the time the action comes back, with no further call.
  EXPECT_TRUE(state.pending_approval->show_script);
  // Had "v" left the first press armed, this one would approve. It only arms again, and Esc then
  // denies.
  EXPECT_EQ(state.key_action(key_ch(U'a'), later), std::nullopt);
  EXPECT_EQ(state.key_action(key_code(Kind::Esc), later), WorkflowKeyAction(key_action::Deny{}));
  EXPECT_EQ(state.key_action(key_ch(U'E'), later), WorkflowKeyAction(key_action::EditPrompt{}));
  EXPECT_EQ(state.key_action(key_ch(U'z'), later), std::nullopt);
}

TEST(WorkflowState, SuggestionAndProgressHeight) {
  WorkflowUiState state;
  // Case and a following comma or full stop do not matter. A longer word, a hyphen after it or a
  // slash before it rules the word out, while an underscore or an accented letter beside it does
  // not.
  const std::pair<const char*, bool> texts[] = {
      {"run a Workflow, please", true}, {"  WORKFLOW.", true},       {"workflows for all", false},
      {"a workflow-ish idea", false},  {"work_flow", false},        {"/workflow now", false},
      {"x_workflow_y", true},          {"déjàworkflow", true},      {"", false},
  };
  // Streams the text into the message, since a failure inside the loop would not otherwise show
  // which row it came from.
  for (const auto& [text, active] : texts) EXPECT_EQ(state.trigger_active(text), active) << text;
  // Outer blanks do not count: ignoring the padded text also silences the trimmed one.
  state.ignore_trigger(" plan a workflow ");
  EXPECT_FALSE(state.trigger_active("plan a workflow"));
  state.reset_ignored_trigger_if_changed("plan a workflow");
  EXPECT_FALSE(state.trigger_active("plan a workflow"));
  // A different text drops the ignored one altogether, so even the original wording brings the
  // suggestion back.
  state.reset_ignored_trigger_if_changed("plan a workflow!");
  EXPECT_TRUE(state.trigger_active("plan a workflow"));
  EXPECT_EQ(state.trigger_height("plan a workflow"), 1);

  EXPECT_EQ(state.progress_height(120, 40), 0);
  WorkflowRun done = run("r1");
  // With no unfinished run to show, the progress panel falls back on the run touched last.
  done.status = WorkflowRunStatus::Completed;
  state.record_run(done);
  EXPECT_EQ(state.progress_run()->run_id, "r1");  // the last touched, though finished
  // A narrow or a low terminal gets a single line: 80 columns at 40 rows, or 120 columns at 23
  // rows. At 120 columns the panel takes 9 rows of 29 and 11 rows of 40.
  EXPECT_EQ(state.progress_height(80, 40), 1);
  EXPECT_EQ(state.progress_height(120, 29), 9);
  EXPECT_EQ(state.progress_height(120, 40), 11);
  EXPECT_EQ(state.progress_height(120, 23), 1);
}

}  // namespace
