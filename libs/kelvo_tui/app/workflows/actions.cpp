/*
 * Turns key presses, slash commands and composer text into JSON-RPC requests about workflow runs,
 * and folds the answers into `app.workflows`. A key travels from take_workflow_key through
 * take_workflow_operation, where the state translates it into an action, to handle_workflow_key,
 * which awaits the matching request. Requests go through workflow_request; the actions catch what
 * it throws and record it with the method's name, so their callers see no exception for a failed
 * call. State is changed only after an answer has been decoded, except that planning empties the
 * composer first. The coroutines hold `app` by reference, so the session must outlive them.
 */
#include "kelvo_tui/app/workflows/actions.hpp"

#include <cctype>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_protocol/workflows_params.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::workflows {

namespace {

// Sends one request and decodes its answer into Result. Nothing is caught here: an exception from
// sending or decoding reaches the awaiting action, which has to catch it. Method and params are
// taken by value so that they live in the coroutine frame.
template <typename Result, typename Params>
kelvo_base::Task<Result> workflow_request(Session& app, std::string method, Params params) {
  auto sending = app.client->send_request(make_request(std::move(method), kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  co_return decode_response<Result>(std::move(response));
}

// The short words of a run's status in notices and the run list.
std::string_view status_label(WorkflowRunStatus status) {
  switch (status) {
    case WorkflowRunStatus::Drafted: return "drafted";
    case WorkflowRunStatus::AwaitingApproval: return "approval";
    case WorkflowRunStatus::Queued: return "queued";
    case WorkflowRunStatus::Running: return "running";
    case WorkflowRunStatus::Paused: return "paused";
    case WorkflowRunStatus::ApprovalWait: return "waiting";
    case WorkflowRunStatus::Completed: return "complete";
    case WorkflowRunStatus::Failed: return "failed";
    case WorkflowRunStatus::Stopped: return "stopped";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status is added but not listed.
  return "drafted";
}

// The decision as its enumerator is spelled, for the status line written after an approval was
// answered.
std::string_view decision_name(WorkflowApprovalDecision decision) {
  switch (decision) {
    case WorkflowApprovalDecision::RunOnce: return "RunOnce";
    case WorkflowApprovalDecision::AlwaysForScriptAndWorkspace: return "AlwaysForScriptAndWorkspace";
    case WorkflowApprovalDecision::Deny: return "Deny";
  }
  return "Deny";
}

// Judges a failed save by its message alone, since the error arrives here as text. Case is
// ignored: "File Exists" is lowered to "file exists" and matches. Other wording counts as an
// ordinary failure, and save_workflow then records it instead of asking.
bool names_existing_script(std::string_view failure) {
  std::string lower(failure);
  // std::tolower is undefined for negative values, which a plain char can have for non-ASCII
  // bytes, hence the cast to unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("file exists") != std::string::npos || lower.find("already exists") != std::string::npos;
}

// One request whose answer is a run that the state takes as it is.
template <typename Params>
kelvo_base::Task<void> run_request(Session& app, std::string method, Params params) {
  try {
    // The method is copied, not moved, because the catch below still needs it for its message.
    auto asking = workflow_request<kelvo_protocol::WorkflowsRunResult>(app, method, params);
    kelvo_protocol::WorkflowsRunResult result = co_await std::move(asking);
    app.workflows.record_run(std::move(result.run));
  } catch (const std::exception& error) {
    app.record_error(method + " failed: " + error.what());
  }
}

}  // namespace

// Fetches the run summaries and opens the list panel through set_list. The event is pushed only
// after success, and it names the slash command even when the Refresh key led here.
kelvo_base::Task<void> show_workflows(Session& app) {
  try {
    kelvo_protocol::WorkflowsListParams params{std::nullopt, true};
    auto asking = workflow_request<kelvo_protocol::WorkflowsListResult>(app, "workflows/list", params);
    kelvo_protocol::WorkflowsListResult result = co_await std::move(asking);
    app.workflows.set_list(std::move(result.runs));
    app.push_event("slash command: /workflows");
  } catch (const std::exception& error) {
    app.record_error(std::string("workflows/list failed: ") + error.what());
  }
}

// Fetches one run in full, caches it and opens its detail panel. A failure leaves the panel that
// was open in place.
kelvo_base::Task<void> show_workflow_detail(Session& app, std::string run_id) {
  try {
    // The id is copied into the params because the event after the await still prints it.
    kelvo_protocol::WorkflowsGetParams params{run_id, true, true};
    auto asking = workflow_request<kelvo_protocol::WorkflowsGetResult>(app, "workflows/get", params);
    kelvo_protocol::WorkflowsGetResult result = co_await std::move(asking);
    app.workflows.show_detail(std::move(result.run));
    app.push_event("workflow detail: " + short_id(run_id));
  } catch (const std::exception& error) {
    app.record_error(std::string("workflows/get failed: ") + error.what());
  }
}

// Pause, resume and stop differ only in method and params. The answered run replaces the cached
// one through record_run, and the open panel and its selection stay as they are.
kelvo_base::Task<void> pause_workflow(Session& app, std::string run_id) {
  auto asking = run_request(app, "workflows/pause",
                            kelvo_protocol::WorkflowsPauseParams{std::move(run_id), false, std::string("TUI pause")});
  co_await std::move(asking);
}

kelvo_base::Task<void> resume_workflow(Session& app, std::string run_id) {
  auto asking = run_request(app, "workflows/resume", kelvo_protocol::WorkflowsResumeParams{std::move(run_id)});
  co_await std::move(asking);
}

kelvo_base::Task<void> stop_workflow(Session& app, std::string run_id) {
  auto asking =
      run_request(app, "workflows/stop", kelvo_protocol::WorkflowsStopParams{std::move(run_id), std::string("TUI stop")});
  co_await std::move(asking);
}

// Has a result type of its own, so it can't go through run_request, but treats the answered run in
// the same way. Both ids are moved into the params; the error message names only the method.
kelvo_base::Task<void> restart_workflow_agent(Session& app, std::string run_id, std::string agent_id) {
  try {
    kelvo_protocol::WorkflowsRestartAgentParams params{std::move(run_id), std::move(agent_id)};
    auto asking =
        workflow_request<kelvo_protocol::WorkflowsRestartAgentResult>(app, "workflows/restartAgent", params);
    kelvo_protocol::WorkflowsRestartAgentResult result = co_await std::move(asking);
    app.workflows.record_run(std::move(result.run));
  } catch (const std::exception& error) {
    app.record_error(std::string("workflows/restartAgent failed: ") + error.what());
  }
}

kelvo_base::Task<void> save_workflow(Session& app, std::string run_id, bool overwrite) {
  // The name to save under comes from the run's script, so the run has to be known first.
  // cached_run returns a copy, which stays valid across the awaits below even if an event changes
  // or replaces the cached run meanwhile.
  std::optional<WorkflowRun> run = app.workflows.cached_run(run_id);
  if (!run) {
    try {
      kelvo_protocol::WorkflowsGetParams params{run_id, true, true};
      auto asking = workflow_request<kelvo_protocol::WorkflowsGetResult>(app, "workflows/get", params);
      kelvo_protocol::WorkflowsGetResult result = co_await std::move(asking);
      // Copied into the cache first and moved into `run` second; the other order would record a
      // moved-from run.
      app.workflows.record_run(result.run);
      run = std::move(result.run);
    } catch (const std::exception& error) {
      app.record_error(std::string("workflows/get failed before save: ") + error.what());
      // Without the run there is no script name, so no save is attempted. Past this block `run`
      // holds a value.
      co_return;
    }
  }
  // Carries the message out of the handler, so that the choice between dialog and error is made
  // after the exception has been dealt with.
  std::string failure;
  try {
    // A script saved earlier under the same name is never replaced unasked.
    kelvo_protocol::WorkflowsSaveParams params{run_id, run->script.name, kelvo_protocol::WorkflowsSaveScope::Workspace,
                                               overwrite};
    auto asking = workflow_request<kelvo_protocol::WorkflowsSaveResult>(app, "workflows/save", params);
    kelvo_protocol::WorkflowsSaveResult result = co_await std::move(asking);
    const auto& script = result.script;
    // Shows the path the script was stored at, or its name if the answer gives no path.
    app.timeline.push_notice("Workflow script saved: " + script.source.path.value_or(script.name));
    app.push_event("workflow saved: " + short_id(run_id));
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The store refuses an existing name with the file system's words.
  if (!overwrite && !app.confirm_dialog && names_existing_script(failure)) {
    ConfirmDialogState dialog = ConfirmDialogState::confirmation(ConfirmDialogState::Kind::OverwriteWorkflowScript);
    // The dialog carries the run id, since the script can be saved again only through its run, and
    // the name to tell the user what would be replaced.
    dialog.workflow_run_id = run_id;
    dialog.workflow_script_name = run->script.name;
    app.confirm_dialog = std::move(dialog);
    app.push_event("workflow script exists: " + short_id(run_id));
    co_return;
  }
  app.record_error("workflows/save failed: " + failure);
}

// Answers the pending approval with any of the decisions, Deny included; the Deny key comes here
// too. The run id is copied out at the start, so the request does not depend on the approval
// staying in place during the await.
kelvo_base::Task<void> approve_pending_workflow(Session& app, WorkflowApprovalDecision decision) {
  const std::optional<std::string> run_id = app.workflows.approval_run_id();
  if (!run_id) co_return;
  try {
    kelvo_protocol::WorkflowsApproveParams params{*run_id, decision, std::string("TUI workflow approval")};
    auto asking = workflow_request<kelvo_protocol::WorkflowsApproveResult>(app, "workflows/approve", params);
    kelvo_protocol::WorkflowsApproveResult result = co_await std::move(asking);
    // Cleared only once the answer has arrived. If the request throws, this line is skipped and
    // the user can answer again.
    app.workflows.clear_approval();
    const WorkflowRunStatus status = result.run.status;
    // Records a copy, because the id is still read from `result.run` below.
    app.workflows.record_run(result.run);
    const std::string id = short_id(result.run.run_id);
    // The notice follows the decision in the answer, not the one that was asked for. An accepted
    // run shows its new status: one that comes back Queued with short id "r1" reads "Workflow
    // queued: r1".
    app.timeline.push_notice(result.approval.decision == WorkflowApprovalDecision::Deny
                                 ? "Workflow denied: " + id
                                 : "Workflow " + std::string(status_label(status)) + ": " + id);
    app.push_event("workflow approval: " + std::string(decision_name(result.approval.decision)));
  } catch (const std::exception& error) {
    app.record_error(std::string("workflows/approve failed: ") + error.what());
  }
}

// Asks for a run drafted from the prompt and opens its approval here, without waiting for an
// event. When an approval-requested event for the same run follows, apply_event keeps this
// approval and with it the prompt.
kelvo_base::Task<void> plan_workflow_from_prompt(Session& app, std::string prompt) {
  app.composer = composer::composer_textarea(app.theme);
  try {
    kelvo_protocol::WorkflowsPlanParams params;
    params.thread_id = app.thread_id;
    // Copied, since the prompt is needed again afterwards: for the approval on success, for the
    // composer on failure.
    params.prompt = prompt;
    params.arguments = kelvo_base::Json(kelvo_base::JsonObject{});
    auto asking = workflow_request<kelvo_protocol::WorkflowsPlanResult>(app, "workflows/plan", params);
    kelvo_protocol::WorkflowsPlanResult result = co_await std::move(asking);
    // Name and id are taken before the run is moved into the approval below.
    const std::string name = result.run.script.name;
    const std::string id = result.run.run_id;
    // The approval id is made up locally from the run id: "r1" gives "approval-r1". Requests to
    // approve send the run id, not this one.
    app.workflows.start_approval("approval-" + id, std::move(result.run), prompt);
    // Starts the time in which operation_action ignores keys, so that typing still under way when
    // the approval opens does not answer it.
    app.workflows.mark_approval_shown(app.clock->now());
    app.timeline.push_notice("Workflow drafted: " + name + " (" + short_id(id) + ")");
    app.push_event("workflow plan drafted");
  } catch (const std::exception& error) {
    app.record_error(std::string("workflows/plan failed: ") + error.what());
    app.composer.insert_text(prompt);
  }
}

// Gives up the approval in this UI only and puts its prompt back for editing. The prompt is a
// copy, so it survives clear_approval.
void edit_pending_workflow_prompt(Session& app) {
  std::optional<std::string> prompt = app.workflows.approval_prompt();
  if (!prompt) return;
  app.workflows.clear_approval();
  app.composer = composer::composer_textarea(app.theme);
  app.composer.insert_text(*prompt);
  app.push_event("workflow prompt restored");
}

// Dispatches in two groups. The first branches need no run or find their own target; the actions
// in the last branch work on the selected run and do nothing if there is none. Requests are
// awaited here, so the caller resumes after the answer has been folded in.
kelvo_base::Task<void> handle_workflow_key(Session& app, WorkflowKeyAction action) {
  namespace ka = key_action;
  WorkflowUiState& state = app.workflows;
  if (const auto* approve = std::get_if<ka::Approve>(&action)) {
    auto approving = approve_pending_workflow(app, approve->decision);
    co_await std::move(approving);
  } else if (std::holds_alternative<ka::Deny>(action)) {
    auto denying = approve_pending_workflow(app, WorkflowApprovalDecision::Deny);
    co_await std::move(denying);
  } else if (std::holds_alternative<ka::EditPrompt>(action)) {
    edit_pending_workflow_prompt(app);
  } else if (std::holds_alternative<ka::Close>(action)) {
    state.close_panel();
  } else if (std::holds_alternative<ka::Back>(action)) {
    state.back_panel();
  } else if (const auto* move = std::get_if<ka::Move>(&action)) {
    state.move_selection(move->step);
  } else if (std::holds_alternative<ka::Refresh>(action)) {
    auto listing = show_workflows(app);
    co_await std::move(listing);
  } else if (std::holds_alternative<ka::RestartAgent>(action)) {
    // Only an agent row of the detail panel yields a pair, the run id first and the agent id
    // second. On a phase row the key has no effect.
    if (auto agent = state.selected_agent_id()) {
      auto restarting = restart_workflow_agent(app, std::move(agent->first), std::move(agent->second));
      co_await std::move(restarting);
    }
  } else if (!std::holds_alternative<ka::ToggleScript>(action)) {
    std::optional<std::string> run_id = state.selected_run_id();
    if (!run_id) co_return;
    if (std::holds_alternative<ka::OpenDetail>(action)) {
      auto opening = show_workflow_detail(app, std::move(*run_id));
      co_await std::move(opening);
    } else if (std::holds_alternative<ka::Pause>(action)) {
      auto pausing = pause_workflow(app, std::move(*run_id));
      co_await std::move(pausing);
    } else if (std::holds_alternative<ka::Resume>(action)) {
      auto resuming = resume_workflow(app, std::move(*run_id));
      co_await std::move(resuming);
    } else if (std::holds_alternative<ka::Stop>(action)) {
      auto stopping = stop_workflow(app, std::move(*run_id));
      co_await std::move(stopping);
    } else if (std::holds_alternative<ka::Save>(action)) {
      // Leaves `overwrite` at false, so a name that is taken leads to the question and not to a
      // replacement.
      auto saving = save_workflow(app, std::move(*run_id));
      co_await std::move(saving);
    }
  }
}

kelvo_base::Task<bool> take_workflow_key(Session& app, const kelvo_term::KeyEvent& key) {
  // operation_of has no operation for Tab, so it is passed on separately. With Shift or another
  // modifier held it does not count.
  const bool tab = key.code.kind == kelvo_term::KeyCode::Kind::Tab && key.modifiers == kelvo_term::kNone;
  auto taking = take_workflow_operation(app, WorkflowUiState::operation_of(key.code), tab);
  co_return co_await std::move(taking);
}

kelvo_base::Task<bool> take_workflow_operation(Session& app, std::optional<PanelOp> op, bool tab) {
  WorkflowUiState& state = app.workflows;
  if (!state.takes_keys()) co_return false;
  // A pending approval is handled before the panel, in the same order as in operation_action.
  if (state.pending_approval) {
    PendingWorkflowApproval& pending = *state.pending_approval;
    const bool draft = !kelvo_base::trim(app.composer.text()).empty();
    if (draft && tab) {
      pending.focused = !pending.focused;
      // Moving the focus also disarms "always": an "a" pressed before the Tab must not count as
      // the first of two.
      pending.always_armed = false;
      app.push_event(pending.focused ? "workflow approval focused" : "composer focused");
      co_return true;
    }
    // Typing in a draft must not answer the approval.
    if (draft && !pending.focused) co_return false;
    // Read before operation_action, which may change the approval, so the return below judges by
    // the focus the key arrived under.
    const bool focused = pending.focused;
    // Gives nothing for a key without meaning here, for one that comes too soon after the approval
    // opened, and for the first "a".
    std::optional<WorkflowKeyAction> action = state.operation_action(op, app.clock->now());
    if (!action) {
      // A first "a" waits for its second; it is not text for the composer.
      co_return focused || (state.pending_approval && state.pending_approval->always_armed);
    }
    auto handling = handle_workflow_key(app, std::move(*action));
    co_await std::move(handling);
    co_return true;
  }
  // With a panel open, an operation that maps to no action is still taken, so stray letters do not
  // end up in the composer behind it.
  if (std::optional<WorkflowKeyAction> action = state.operation_action(op, app.clock->now())) {
    auto handling = handle_workflow_key(app, std::move(*action));
    co_await std::move(handling);
  }
  co_return true;
}

kelvo_base::Task<bool> take_workflow_trigger(Session& app, bool plan) {
  WorkflowUiState& state = app.workflows;
  const std::string text = app.composer.text();
  // Must come before the check: once the text differs from the dismissed one, the dismissal is
  // dropped and the new text can suggest a workflow again.
  state.reset_ignored_trigger_if_changed(text);
  if (!state.trigger_active(text)) co_return false;
  auto answering = answer_workflow_suggestion(app, plan);
  co_await std::move(answering);
  co_return true;
}

// Reads the composer anew, so it also serves callers that have not been through
// take_workflow_trigger. The text is a copy, because planning replaces the composer.
kelvo_base::Task<void> answer_workflow_suggestion(Session& app, bool plan) {
  const std::string text = app.composer.text();
  if (!plan) {
    app.workflows.ignore_trigger(text);
    app.push_event("workflow trigger ignored");
    co_return;
  }
  auto planning = plan_workflow_from_prompt(app, std::string(kelvo_base::trim(text)));
  co_await std::move(planning);
}

}  // namespace kelvo_tui::app::workflows
