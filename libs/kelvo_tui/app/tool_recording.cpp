// Tool calls, approvals and user-input requests of the main thread as the
// UI records them: timeline entries, the confirm dialog's queue, and the
// thread's pending requests reloaded from the server.
#include <utility>

#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/tool_timeline/tools.hpp"
#include "kelvo_tui/app/turn_recording.hpp"

namespace kelvo_tui::app {

namespace {

// An open detail view of `call_id` follows the entry as it changes.
void refresh_tool_detail(Session& app, std::string_view call_id) {
  // A detail without a call id can't be matched to an entry and is left alone, as is one of
  // another call.
  if (!app.tool_detail || app.tool_detail->detail.call_id.empty() || app.tool_detail->detail.call_id != call_id) {
    return;
  }
  // When the timeline has no detail for the id, the one on screen stays as it was.
  if (auto detail = app.timeline.detail_for_tool_id(call_id)) app.tool_detail->update_detail(std::move(*detail));
}

}  // namespace

// Takes over a detail that the timeline has opened. A view already on screen is replaced, so its
// scroll position and modes start fresh.
void Session::adopt_tool_detail() {
  auto& opened = timeline.tool_detail_mut();
  if (!opened) return;
  tool_detail.emplace(std::move(*opened), timeline_settings.scroll_speed, timeline_settings.scroll_acceleration);
  // A moved-from optional still holds a value; without the reset the next call would open the view
  // again from what the move left behind.
  opened.reset();
  push_event("tool detail opened");
}

void Session::record_tool_requested_with_id(std::string call_id, std::string name, std::string arguments,
                                            std::optional<kelvo_api::tools::ToolEffect> effect) {
  // The name is kept under the call id because a completion brings just the id, while its handling
  // depends on the name.
  if (turn_recording::is_bare_tool_name(name)) raw_tool_names.insert_or_assign(call_id, name);
  // Calls to a stdin tool get no timeline entry; record_tool_completed uses the session id noted
  // here to pass their result to the call that owns the session.
  if (turn_recording::is_stdin_tool(name)) {
    if (auto session = turn_recording::session_id_from_tool_arguments(arguments)) {
      stdin_session_ids.insert_or_assign(call_id, *session);
    }
    stdin_tool_calls.insert(call_id);
    timeline.remove_tool(call_id);
    return;
  }
  timeline.record_tool_requested(call_id, name, std::move(arguments), effect);
}

// Folds a result into the timeline. For example, call a returns with session 7 still running and
// is stored as its owner; a later stdin call b on session 7 then updates the entry of a, and 7 is
// forgotten once such a result no longer says running.
void Session::record_tool_completed(std::string_view call_id, bool failed, std::optional<std::string> result) {
  const std::string id(call_id);
  std::optional<std::string> raw_name;
  // The name is taken out of the map, so a second completion with the same id finds none and is
  // recorded as it came.
  if (auto found = raw_tool_names.find(id); found != raw_tool_names.end()) {
    raw_name = std::move(found->second);
    raw_tool_names.erase(found);
  }
  const bool stdin_call = stdin_tool_calls.erase(id) > 0;
  std::optional<std::uint64_t> result_session;
  bool running = false;
  // Both facts are read here because the branches below move the result away.
  if (result) {
    result_session = turn_recording::session_id_from_tool_result(*result);
    running = turn_recording::tool_result_is_running(*result);
  }

  if (stdin_call) {
    std::optional<std::uint64_t> session;
    if (auto found = stdin_session_ids.find(id); found != stdin_session_ids.end()) {
      session = found->second;
      stdin_session_ids.erase(found);
    }
    // The session named in the arguments wins and the one in the result is the fallback. With
    // neither, or with a session that has no known owner, the result is dropped.
    if (!session) session = result_session;
    if (!session) return;
    auto owner = exec_session_calls.find(*session);
    if (owner == exec_session_calls.end()) return;
    // This is a copy, because the erase below destroys the string in the map while the id is still
    // needed.
    const std::string owning_call = owner->second;
    std::optional<std::string> output;
    if (result) output = turn_recording::aggregated_output_from_tool_result(*result);
    if (!running) exec_session_calls.erase(owner);
    timeline.record_tool_session_update(owning_call, failed, std::move(output), running);
    refresh_tool_detail(*this, owning_call);
    return;
  }
  if (!raw_name) {
    timeline.record_tool_completed(call_id, failed, std::move(result));
    refresh_tool_detail(*this, call_id);
    return;
  }
  if (turn_recording::is_stdin_tool(*raw_name)) stdin_session_ids.erase(id);
  // The plan panel reads the result as received, so this comes before the move into shown. A
  // failed update leaves the panel as it was.
  if (!failed && result && turn_recording::is_plan_update_tool(*raw_name)) {
    plan_panel.replace_from_update_plan_output(*result);
  }
  std::optional<std::string> shown = std::move(result);
  const auto* entry = timeline.tool(call_id);
  // For shell-like tools the entry shows the output extracted from the result; if none can be
  // extracted, the whole result stays.
  if (shown && tool_timeline::is_shell_like_tool(*raw_name, entry != nullptr ? entry->effect : std::nullopt)) {
    if (auto aggregated = turn_recording::aggregated_output_from_tool_result(*shown)) shown = std::move(aggregated);
  }
  // The call has returned but its session lives on: the entry is kept running and the id is stored
  // as the owner for later stdin calls.
  if (result_session && running && turn_recording::is_exec_session_tool(*raw_name)) {
    exec_session_calls.insert_or_assign(*result_session, id);
    timeline.record_tool_session_update(call_id, failed, std::move(shown), true);
    refresh_tool_detail(*this, call_id);
    return;
  }
  timeline.record_tool_completed(call_id, failed, std::move(shown));
  refresh_tool_detail(*this, call_id);
}

// Approvals are told apart by approval_id, so one that is reported again while shown or waiting is
// ignored.
void Session::open_tool_approval(ConfirmDialogState approval) {
  const auto same = [&](const ConfirmDialogState& other) { return other.approval_id == approval.approval_id; };
  if (confirm_dialog && same(*confirm_dialog)) return;
  if (std::any_of(queued_approvals.begin(), queued_approvals.end(), same)) return;
  // One approval is shown at a time; later ones wait in order of arrival.
  if (confirm_dialog && confirm_dialog->kind == ConfirmDialogState::Kind::ToolApproval) {
    queued_approvals.push_back(std::move(approval));
    return;
  }
  approval.selection = 2;
  // The time is that of appearing on screen, not of arrival; clear_tool_approval_dialog stamps an
  // approval from the queue in the same way.
  approval.opened_at = clock->now();
  confirm_dialog = std::move(approval);
}

// Closes the approval on screen and brings up the next waiting one. An id that is still waiting is
// just taken out of the queue, and an unknown id changes nothing.
void Session::clear_tool_approval_dialog(std::string_view approval_id) {
  if (confirm_dialog && confirm_dialog->kind == ConfirmDialogState::Kind::ToolApproval &&
      confirm_dialog->approval_id == approval_id) {
    confirm_dialog.reset();
    if (!queued_approvals.empty()) {
      ConfirmDialogState next = std::move(queued_approvals.front());
      queued_approvals.pop_front();
      next.selection = 2;
      next.opened_at = clock->now();
      confirm_dialog = std::move(next);
    }
    return;
  }
  std::erase_if(queued_approvals, [&](const ConfirmDialogState& a) { return a.approval_id == approval_id; });
}

kelvo_base::Task<void> Session::refresh_thread_state() {
  if (!client || thread_id.empty()) co_return;
  kelvo_base::Json params = kelvo_base::Json::object();
  params["threadId"] = kelvo_base::Json(thread_id);
  std::optional<kelvo_protocol::ThreadStateResult> state;
  // Sending and decoding share one handler: on failure the error is recorded and the state held so
  // far stays untouched.
  try {
    auto sending = client->send_request(make_request("thread/state", params));
    kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
    state = decode_response<kelvo_protocol::ThreadStateResult>(std::move(response));
  } catch (const std::exception& error) {
    record_error(std::string("thread/state failed: ") + error.what());
    co_return;
  }
  // The server's list replaces the approvals held; a quit or interrupt
  // confirmation being answered stays.
  if (confirm_dialog && confirm_dialog->kind == ConfirmDialogState::Kind::ToolApproval) confirm_dialog.reset();
  // Emptied before the loop, since open_tool_approval would skip ids still in the queue and so
  // keep their older data.
  queued_approvals.clear();
  for (auto& pending : state->pending_approvals) {
    ConfirmDialogState approval{std::move(pending.turn_id), std::move(pending.approval_id),
                                std::move(pending.tool_name), std::move(pending.reason), 2};
    approval.subject = std::move(pending.subject);
    approval.thread_id = std::move(pending.thread_id);
    open_tool_approval(std::move(approval));
  }
  user_input_dialog.reset();
  // The dialog holds a single request, so the first pending one is shown.
  if (!state->pending_user_inputs.empty()) {
    auto& first = state->pending_user_inputs.front();
    user_input_dialog = UserInputDialogState::from_event(first.request_id, first.turn_id, first.questions);
  }
  plan_exit = std::move(state->pending_plan_exit);
  policy_mode = state->mode;
  // Runs last, once the dialogs, the plan exit and the mode hold the server's values.
  sync_active_turn_wait(clock->now());
}

bool Session::user_input_answer_pending(const std::string& request_id) const {
  // The key must be spelled as in resolve_user_input, which sends under it; otherwise a pending
  // answer would not be found.
  return background_request_pending("thread/resolve_user_input " + request_id);
}

kelvo_base::Task<void> Session::resolve_user_input(std::string request_id, kelvo_base::Json answers) {
  if (!client) co_return;
  // Answered already: the dialog stays until that answer is in.
  if (user_input_answer_pending(request_id)) co_return;
  kelvo_protocol::ThreadResolveUserInputParams params{request_id, std::move(answers)};
  // The callback holds its own copy of request_id because it handles an answer that arrives after
  // the request was handed over here.
  send_in_background(
      "thread/resolve_user_input " + request_id,
      make_request("thread/resolve_user_input", kelvo_base::to_json(params)),
      [request_id](Session& app, Answer answer) -> kelvo_base::Task<void> {
        kelvo_protocol::ThreadResolveResult result;
        try {
          result = decode_response<kelvo_protocol::ThreadResolveResult>(answer.take());
        } catch (const std::exception& error) {
          // The dialog stays open: the user can answer again.
          app.record_error(std::string("thread/resolve_user_input failed: ") + error.what());
          co_return;
        }
        // A reply that resolved nothing is reported but still closes the dialog, unlike a failed
        // request.
        if (!result.resolved) app.record_error("user input not pending: " + short_id(request_id));
        // A newer request that replaced the dialog meanwhile stays open.
        if (app.user_input_dialog && app.user_input_dialog->request_id == request_id) app.user_input_dialog.reset();
        app.sync_active_turn_wait(app.clock->now());
      });
}

}  // namespace kelvo_tui::app
