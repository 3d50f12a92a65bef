/*
 * Turns requests that a tool left in its result's data into events and pending entries for the
 * thread. One handler replaces a question to the user with the answer, one reports the child turn
 * that a result names, and one records a wish to leave plan mode. Each first looks for its own
 * keys and leaves a result without them alone. Where a reply is expected, the entry goes into the
 * shared call state before the event goes out, so that whoever reacts at once finds it there.
 */
#include "kelvo_core/tool_calls/result_handlers.hpp"

#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_core/tool_calls/emit_payload.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/results.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_api::tools::ToolResult;
using kelvo_base::DateTime;
using kelvo_base::Json;

namespace {

// A value of another type counts as missing, so a numeric "request_id" makes the handlers below
// stop just as an absent one does.
std::optional<std::string> string_at(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value && value->is_string()) return value->get_string();
  return std::nullopt;
}

}  // namespace

// Suspends until the answer arrives or the request is dropped, so `host` and `state` must outlive
// the wait. The replacement keeps the call id and name, which still tie it to the original call.
kelvo_base::Task<ToolResult> resolve_user_input_request(RoutingHost& host, ToolCallState& state,
                                                        std::string thread_id, std::string turn_id,
                                                        ToolResult result) {
  const Json* request = result.data.find("user_input_request");
  if (!request) co_return result;
  auto request_id = string_at(*request, "request_id");
  if (!request_id) co_return result;
  const Json* questions_value = request->find("questions");
  Json questions = questions_value ? *questions_value : Json::array();

  ToolResult answered;
  answered.call_id = result.call_id;
  answered.name = result.name;
  // Decided before anything is stored or announced: this profile leaves no pending entry behind
  // and never reaches the wait below.
  if (host.settings().runtime_profile != kelvo_api::inference_request::RuntimeProfile::Interactive) {
    answered.output =
        "User input is unavailable in the current non-interactive runtime profile. Continue with reasonable "
        "defaults or fail with a clear blocker.";
    answered.data = Json{{"request_id", *request_id},
                         {"questions", questions},
                         {"unavailable", true},
                         {"reason", "runtime_profile_non_interactive"}};
    answered.is_error = true;
    co_return answered;
  }

  // The sender travels with the pending entry while the receiver stays here, so the fate of that
  // entry alone ends the wait.
  auto [sender, receiver] = kelvo_base::oneshot<Json>();
  kelvo_api::events::core_events::UserInputRequested requested;
  requested.thread_id = thread_id;
  requested.turn_id = turn_id;
  requested.request_id = *request_id;
  requested.questions = questions;
  requested.timestamp = DateTime::now_utc();
  // `requested` is copied here, since the event below still needs it.
  runtime::PendingUserInput pending{requested, std::move(sender)};
  // A displaced request's responder is dropped here, which fails its waiter.
  ApprovalKey key(thread_id, turn_id, *request_id);
  auto displaced = co_await state.insert_user_input(std::move(key), std::move(pending));
  // Held until this coroutine ended, the old entry would keep its waiter suspended for as long as
  // the new request waits.
  displaced.reset();
  co_await emit_payload<EventKind::UserInputRequested>(host, std::move(requested));

  std::optional<Json> answers;
  try {
    answers = co_await receiver.recv();
  } catch (const kelvo_base::ChannelClosed&) {
    // the asker went away: handled as unanswered below
  }
  if (!answers) {
    // The error helper takes a call, and only the id and name are known here; the arguments stay
    // at their default.
    kelvo_api::tools::ToolCall call;
    call.id = result.call_id;
    call.name = result.name;
    co_return tool_execution_error(call, "user_input_cancelled",
                                   "user input request " + *request_id + " was cancelled before an answer arrived");
  }
  answered.output = "User input received:\n" + kelvo_base::to_json_string(*answers);
  // The "user_input_request" key is not carried over, so the answered result would not be taken
  // for a new question.
  answered.data = Json{{"request_id", *request_id}, {"answers", *answers}};
  answered.is_error = false;
  co_return answered;
}

// Sends started, then a message if there is output, then either failed or completed. Output "done"
// without an error gives started, message, completed; an empty output with an error gives started,
// failed. All share one timestamp, because the result is already there when the first is sent.
kelvo_base::Task<void> emit_subagent_events(RoutingHost& host, std::string thread_id, std::string turn_id,
                                            const ToolResult& result) {
  if (is_agent_control_tool(result.name)) co_return;
  const Json& metadata = result.data;
  auto child_thread = string_at(metadata, "thread_id");
  auto child_turn = string_at(metadata, "turn_id");
  // Both ids are required; a result with just one of them reports nothing.
  if (!child_thread || !child_turn) co_return;
  const std::string agent_type = string_at(metadata, "agent_type").value_or("unknown");
  const auto now = DateTime::now_utc();

  kelvo_api::events::workspace_events::SubagentStarted started;
  // The plain ids are the child's; the calling thread and turn go into the parent fields.
  started.thread_id = *child_thread;
  started.turn_id = *child_turn;
  started.parent_thread_id = thread_id;
  started.parent_turn_id = turn_id;
  started.agent_type = agent_type;
  started.description = string_at(metadata, "description").value_or("");
  started.model = string_at(metadata, "model");
  started.timestamp = now;
  co_await emit_payload<EventKind::SubagentStarted>(host, std::move(started));

  if (!result.output.empty()) {
    kelvo_api::events::workspace_events::SubagentMessage message;
    message.thread_id = *child_thread;
    message.turn_id = *child_turn;
    message.parent_thread_id = thread_id;
    message.parent_turn_id = turn_id;
    message.agent_type = agent_type;
    message.text = result.output;
    message.timestamp = now;
    co_await emit_payload<EventKind::SubagentMessage>(host, std::move(message));
  }
  // The output has already gone out as a message, so the failure carries only the kind read from
  // the data. Returning here keeps a completed event from following.
  if (result.is_error) {
    kelvo_api::events::workspace_events::SubagentFailed failed;
    failed.thread_id = *child_thread;
    failed.turn_id = *child_turn;
    failed.parent_thread_id = thread_id;
    failed.parent_turn_id = turn_id;
    failed.agent_type = agent_type;
    failed.error = subagent_error_kind(metadata);
    failed.timestamp = now;
    co_await emit_payload<EventKind::SubagentFailed>(host, std::move(failed));
    co_return;
  }
  using kelvo_api::subagents::dispatcher::SubagentExitReason;
  // Also stands when the data has no "exit_reason".
  SubagentExitReason reason = SubagentExitReason::Completed;
  if (const Json* value = metadata.find("exit_reason")) {
    try {
      reason = kelvo_base::from_json<SubagentExitReason>(*value);
    } catch (const std::exception&) {
      // an unknown exit reason counts as completed
    }
  }
  kelvo_api::events::workspace_events::SubagentCompleted completed;
  completed.thread_id = *child_thread;
  completed.turn_id = *child_turn;
  completed.parent_thread_id = thread_id;
  completed.parent_turn_id = turn_id;
  completed.agent_type = agent_type;
  completed.exit_reason = reason;
  completed.timestamp = now;
  co_await emit_payload<EventKind::SubagentCompleted>(host, std::move(completed));
}

// Unlike the user input handler this does not wait for the decision: it stores the request,
// announces it and leaves the result as it is.
kelvo_base::Task<void> record_plan_exit_request(RoutingHost& host, ToolCallState& state, std::string thread_id,
                                                std::string turn_id, const ToolResult& result) {
  const Json* request = result.data.find("policy_exit_plan_request");
  if (!request) co_return;
  auto request_id = string_at(*request, "request_id");
  if (!request_id) co_return;
  // Also used when the request names no mode.
  auto target = kelvo_api::policy_mode::PolicyMode::Default;
  if (const Json* mode = request->find("target_mode")) {
    try {
      target = kelvo_base::from_json<kelvo_api::policy_mode::PolicyMode>(*mode);
    } catch (const std::exception&) {
      // an unknown mode asks for the default one
    }
  }
  runtime::PendingPlanExit exit;
  exit.thread_id = thread_id;
  exit.turn_id = turn_id;
  exit.request_id = *request_id;
  exit.target_mode = target;
  exit.plan_summary = string_at(*request, "summary");
  exit.next_steps = json_string_array(request->find("next_steps"));
  const auto now = kelvo_base::default_clock()->now();  // tests move this clock past the expiry
  // Ten minutes from the event's own timestamp: a request made at 12:00:00 expires at 12:10:00.
  exit.expires_at = now.plus(std::chrono::seconds(600));
  kelvo_api::policy_mode::PolicyExitPlanRequested requested;
  requested.thread_id = exit.thread_id;
  requested.turn_id = exit.turn_id;
  requested.request_id = exit.request_id;
  requested.target_mode = exit.target_mode;
  requested.plan_summary = exit.plan_summary;
  requested.next_steps = exit.next_steps;
  requested.timestamp = now;
  // Moves `exit` away, so the event's fields have to be copied from it before this point.
  state.set_plan_exit(std::move(exit));
  co_await emit_payload<EventKind::PolicyExitPlanRequested>(host, std::move(requested));
}

}  // namespace kelvo_core::tool_calls
