/*
 * Takes one tool call from the model to a recorded result. route_tool_call wraps the call's text
 * and hands it to route_recorded_tool_call, which runs the steps in a fixed order: deadline,
 * announcement, external tools, allowlists, tool lookup, argument validation, hooks, policy,
 * approval, execution. The steps share a RoutedCall, and a step that refuses returns a
 * ToolResultRecord that ends the routing at once. Refusals go through
 * persist_and_emit_tool_result, which persists them before their completion event goes out. A call
 * to an external tool leaves this path early and waits for the client's answer in
 * execute_external_tool_call.
 */
#include "kelvo_core/tool_calls/routing.hpp"

#include <exception>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_api/tool_display.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/tool_calls/approval_subject.hpp"
#include "kelvo_core/tool_calls/approvals.hpp"
#include "kelvo_core/tool_calls/change_baseline.hpp"
#include "kelvo_core/tool_calls/emit_payload.hpp"
#include "kelvo_core/tool_calls/output_limits.hpp"
#include "kelvo_core/tool_calls/plan_review.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"
#include "kelvo_core/tool_calls/validation.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_api::transcript::ToolResultRecord;
using kelvo_base::DateTime;
using kelvo_base::Json;

namespace {

// Wraps the transcript's display payload as Json and passes a missing one on as none, so events
// and records leave the field unset. The callers here leave metadata null: they show a call by its
// name and arguments alone.
std::optional<Json> display_payload(std::optional<std::string_view> name, const Json& arguments,
                                    const Json* metadata = nullptr) {
  auto payload = kelvo_api::transcript::tool_display_payload(name, &arguments, metadata);
  if (!payload) return std::nullopt;
  return Json(std::move(*payload));
}

kelvo_base::Task<void> emit_route_failed(RoutingHost& host, std::string thread_id, std::string turn_id,
                                         std::string tool, std::string reason) {
  auto failed = kelvo_api::retrieval::route_failed_event(thread_id, turn_id, tool, reason);
  co_await emit_payload<EventKind::RetrievalRouteFailed>(host, std::move(failed));
}

// The strings are taken by value because the task may run after the caller's expression has ended,
// and a coroutine keeps a reference parameter as a mere reference. validate_arguments relies on
// this when its reporter returns the task; host alone is borrowed.
kelvo_base::Task<void> emit_validation(RoutingHost& host, std::string thread_id, std::string turn_id,
                                       std::string call_id, std::string tool_name,
                                       ToolCallValidationFailureClass failure_class,
                                       ToolCallValidationRepairStatus repair_status, std::string message) {
  kelvo_api::events::core_events::ToolCallValidationRecorded recorded;
  recorded.thread_id = std::move(thread_id);
  recorded.turn_id = std::move(turn_id);
  recorded.tool_id = std::move(call_id);
  recorded.tool_name = std::move(tool_name);
  recorded.failure_class = failure_class;
  recorded.repair_status = repair_status;
  recorded.message = std::move(message);
  recorded.timestamp = DateTime::now_utc();
  co_await emit_payload<EventKind::ToolCallValidationRecorded>(host, std::move(recorded));
}

// Both lists must let the name through, so a thread's list can narrow what the runtime's list
// permits but cannot widen it.
bool allowlists_permit(const std::vector<std::string>& runtime_list, const std::vector<std::string>& thread_list,
                       std::string_view name) {
  return runtime::model_policy::allowlist_permits(runtime_list, name) &&
         runtime::model_policy::allowlist_permits(thread_list, name);
}

// The client answers calls of the thread's external tools.
kelvo_base::Task<ToolResultRecord> execute_external_tool_call(RoutingHost& host, std::string thread_id, std::string turn_id,
                                                              std::string call_id, std::string tool_name,
                                                              Json display_arguments,
                                                              std::optional<std::string> checked_root);

}  // namespace

// Whole seconds left, rounded down, but at least 1 while the deadline is still ahead, so that 0
// means it has been reached. From 97.9 to 100.2 the seconds differ by 3, the nanoseconds borrow
// one, and the result is 2; from 99.9 to 100.2 the difference of 1 drops to 0 and is raised to 1.
// Without a deadline there is no number.
std::optional<std::uint64_t> deadline_remaining_seconds(std::optional<DateTime> deadline, DateTime now) {
  if (!deadline) return std::nullopt;
  if (*deadline <= now) return 0;
  const std::int64_t seconds = deadline->unix_seconds() - now.unix_seconds();
  std::int64_t whole = seconds;
  if (deadline->nanoseconds() < now.nanoseconds()) --whole;
  return static_cast<std::uint64_t>(whole < 1 ? 1 : whole);
}

// Matches "task" and names such as "task_run", but not a dotted name: "task_ledger.update" has the
// prefix and still yields false, so the deadline rule for sub-agent work does not touch it.
bool is_task_tool(std::string_view name) noexcept {
  if (name == "task") return true;
  return name.starts_with("task_") && name.find('.') == std::string_view::npos;
}

// A JsonError does not leave this function: the text "{a" becomes {"raw": "{a"}, so display and
// events have a value to show before validation has judged the text.
Json display_arguments_of(std::string_view arguments_text) {
  try {
    return kelvo_base::parse_json(arguments_text);
  } catch (const kelvo_base::JsonError&) {
    // Shown as they came: the call itself refuses them.
    return Json{{"raw", std::string(arguments_text)}};
  }
}

// What clients are told the tool does, so that they need not guess it from
// the name; none for a name no registered tool answers to.
std::optional<kelvo_api::tools::ToolEffect> announced_effect_of(const RoutingHost& host, std::string_view name) {
  const std::shared_ptr<kelvo_api::tools::ToolExecutor> tool = host.find_tool(name);
  if (!tool) return std::nullopt;
  return kelvo_api::tools::announced_effect(tool->effect());
}

// Persists first and emits second: if persist_turn_item throws, no completion event is sent, so
// clients are not told of a result the transcript lacks. The ids are given away only after the
// persist call has used them.
kelvo_base::Task<void> persist_and_emit_tool_result(RoutingHost& host, std::string thread_id, std::string turn_id,
                                                    ToolResultRecord record) {
  kelvo_api::transcript::TranscriptItem item = record;
  co_await host.persist_turn_item(thread_id, turn_id, std::move(item));
  kelvo_api::events::core_events::ToolCallCompleted completed;
  completed.thread_id = std::move(thread_id);
  completed.turn_id = std::move(turn_id);
  completed.tool_id = record.id;
  completed.tool_name = record.name;
  completed.display_payload = record.display_payload;
  completed.is_error = record.is_error;
  completed.output = record.result;
  completed.timestamp = DateTime::now_utc();
  if (completed.tool_name) completed.effect = announced_effect_of(host, *completed.tool_name);
  co_await emit_payload<EventKind::ToolCallCompleted>(host, std::move(completed));
}

// name_in_display decides whether the display payload is built with the tool's name.
// refuse_unknown_tool passes false, so its arguments are displayed without reference to a name no
// tool answers to; the record keeps the name either way.
kelvo_base::Task<ToolResultRecord> finish_tool_error(RoutingHost& host, std::string thread_id, std::string turn_id,
                                                     std::string call_id, std::string message,
                                                     std::optional<std::string> tool_name, Json arguments,
                                                     bool name_in_display) {
  ToolResultRecord record;
  record.id = std::move(call_id);
  std::optional<std::string_view> display_name;
  if (tool_name && name_in_display) display_name = *tool_name;
  // Built before tool_name is moved into the record: display_name is a view into that string.
  record.display_payload = display_payload(display_name, arguments);
  record.name = std::move(tool_name);
  record.result = std::move(message);
  record.is_error = true;
  co_await persist_and_emit_tool_result(host, std::move(thread_id), std::move(turn_id), record);
  co_return record;
}

namespace {

// One call on its way through routing: what the steps below read and refine.
struct RoutedCall {
  // host and state are borrowed, so both must outlive the routing coroutine; the id and name
  // strings are the call's own.
  RoutingHost& host;
  ToolCallState& state;
  std::string thread_id;
  std::string turn_id;
  std::string call_id;
  std::string tool_name;
  kelvo_base::SharedText arguments_text;
  // The arguments as read, for display; past validation only what display
  // reads of them (tool_display_arguments). As read, the tree is the one
  // every reader of the call's text shares (its thread item, its preview).
  kelvo_base::SharedJson display_arguments;
  // display_arguments is arguments_text read as JSON (not {"raw": ...}, not
  // a text rewritten since): validation takes that value, not a second read.
  bool arguments_read = false;
  std::optional<DateTime> deadline;

  // Ends the call with an error result under its own name and with the display arguments of that
  // moment. It passes copies, so routed stays readable afterwards: refuse_denied and ask_approval
  // still take the ids for their route event from it.
  kelvo_base::Task<ToolResultRecord> finish(std::string message) {
    return finish_tool_error(host, thread_id, turn_id, call_id, std::move(message), tool_name, display_arguments,
                             true);
  }
};

// The arguments read once: as JSON when they parse, else as display shows
// text that is not JSON.
void read_arguments(RoutedCall& routed) {
  try {
    routed.display_arguments = kelvo_base::SharedJson(kelvo_base::shared_parse(routed.arguments_text));
    routed.arguments_read = true;
  } catch (const kelvo_base::JsonError&) {
    routed.display_arguments = display_arguments_of(routed.arguments_text);
    // With the flag cleared, validation starts from the text, so it judges what the model sent and
    // not the {"raw": ...} wrapper made for display.
    routed.arguments_read = false;
  }
}

// Sub-agent work needs time left in the turn.
kelvo_base::Task<std::optional<ToolResultRecord>> check_task_deadline(RoutedCall& routed) {
  const auto& deadline = routed.deadline;
  const std::string& tool_name = routed.tool_name;
  if (deadline && is_task_tool(tool_name)) {
    const std::uint64_t remaining = *deadline_remaining_seconds(deadline);
    // With 2 seconds or fewer the call ends here, with a message such as "deadline policy skipped
    // subagent work: 2s remaining"; 3 seconds pass.
    if (remaining < 3) {
      std::string message = "deadline policy skipped subagent work: " + std::to_string(remaining) + "s remaining";
      co_return co_await routed.finish(std::move(message));
    }
    if (routed.display_arguments.is_object()) {
      // A tree of its own: the shared one stays the model's.
      Json display_arguments = routed.display_arguments.get();
      // A value the model set itself is kept. Otherwise the tool is told the whole seconds left,
      // for example 42 for a deadline 42.6 seconds away.
      if (!display_arguments.contains("parent_deadline_seconds")) {
        display_arguments.get_object().push_back_new("parent_deadline_seconds", Json(remaining));
      }
      // Text and tree are replaced together, and the flag is cleared so that validation reads the
      // rewritten text. This step runs ahead of announce_requested, whose event is therefore built
      // from the rewritten arguments too.
      routed.arguments_text = kelvo_base::to_json_string(display_arguments);
      routed.display_arguments = std::move(display_arguments);
      routed.arguments_read = false;
    }
  }
  co_return std::nullopt;
}

// The call made known (its requested event) and the retrieval route it
// takes or leaves, before anything can refuse it.
kelvo_base::Task<void> announce_requested(RoutedCall& routed) {
  RoutingHost& host = routed.host;
  const std::string& thread_id = routed.thread_id;
  const std::string& turn_id = routed.turn_id;
  const std::string& tool_name = routed.tool_name;
  const Json& display_arguments = routed.display_arguments;
  kelvo_api::events::core_events::ToolCallRequested requested;
  requested.thread_id = thread_id;
  requested.turn_id = turn_id;
  requested.tool_id = routed.call_id;
  requested.tool_name = tool_name;
  requested.display_payload = display_payload(tool_name, display_arguments);
  requested.timestamp = DateTime::now_utc();
  requested.effect = announced_effect_of(host, tool_name);
  co_await emit_payload<EventKind::ToolCallRequested>(host, std::move(requested));
  auto choice = kelvo_api::retrieval::route_choice_event(thread_id, turn_id, tool_name, display_arguments);
  if (auto* accepted = std::get_if<kelvo_api::retrieval::RetrievalRouteAccepted>(&choice)) {
    co_await emit_payload<EventKind::RetrievalRouteAccepted>(host, std::move(*accepted));
  } else {
    co_await emit_payload<EventKind::RetrievalRouteIgnored>(
        host, std::move(std::get<kelvo_api::retrieval::RetrievalRouteIgnored>(choice)));
  }
}

// The registered tool, or one of a source still starting.
struct FoundTool {
  // Null when no tool answers to the name, which sends the call to refuse_unknown_tool.
  std::shared_ptr<kelvo_api::tools::ToolExecutor> executor;
  std::optional<std::string> late_failure;
};
// Looks in the registry first and turns to late sources only on a miss, so a registered tool costs
// no wait. early and waited_since_read belong to the caller, which awaits this at once. They tell
// it which earlier reads may be stale after a miss: the settings through an emptied early, the
// thread's metadata through the flag.
kelvo_base::Task<FoundTool> find_tool(RoutedCall& routed, std::optional<RoutingSettings>& early,
                                      bool& waited_since_read) {
  RoutingHost& host = routed.host;
  const std::string& tool_name = routed.tool_name;
  std::shared_ptr<kelvo_api::tools::ToolExecutor> executor = host.find_tool(tool_name);
  std::optional<std::string> late_failure;
  if (!executor) {
    early.reset();  // the wait for a late tool may be long: read the settings again after it
    waited_since_read = true;
    // A tool of a source still starting (an MCP server answering late):
    // its source settles, bounded by its own start-up limit.
    if (auto late = host.late_tools()) {
      auto awaiting = late->await_tool(tool_name);
      kelvo_api::tools::LateTools::Found found = co_await std::move(awaiting);
      executor = std::move(found.tool);
      late_failure = std::move(found.failure);
    }
  }
  co_return FoundTool{std::move(executor), std::move(late_failure)};
}

kelvo_base::Task<ToolResultRecord> refuse_unknown_tool(RoutedCall& routed, std::optional<std::string> late_failure) {
  RoutingHost& host = routed.host;
  const std::string& thread_id = routed.thread_id;
  const std::string& turn_id = routed.turn_id;
  const std::string& call_id = routed.call_id;
  const std::string& tool_name = routed.tool_name;
  const Json& display_arguments = routed.display_arguments;
  // The validation event comes first, then the result, and the retrieval events last, as they take
  // the tool's name from the finished record.
  co_await emit_validation(host, thread_id, turn_id, call_id, tool_name, ToolCallValidationFailureClass::UnknownTool,
                           ToolCallValidationRepairStatus::NotNeeded, "tool is not registered");
  // The model reads why a server it was told of offers nothing.
  std::string message = late_failure.value_or("tool not found");
  ToolResultRecord record = co_await finish_tool_error(host, thread_id, turn_id, call_id, std::move(message),
                                                       tool_name, display_arguments, false);
  const std::string name = record.name.value_or("unknown");
  co_await emit_route_failed(host, thread_id, turn_id, name, "tool is not registered");
  auto unknown = kelvo_api::retrieval::unknown_tool_result_event(thread_id, turn_id, name);
  co_await emit_payload<EventKind::RetrievalResultUsed>(host, std::move(unknown));
  co_return record;
}

// A refused argument value: the validation error as the call's result.
kelvo_base::Task<ToolResultRecord> refuse_invalid_arguments(RoutedCall& routed, ToolValidationFailure failure) {
  RoutingHost& host = routed.host;
  // Emits no validation event itself: the hook path emits one before calling, and
  // validate_arguments hands validation a reporter. The record comes from
  // validation_error_tool_result and not from finish, because the former takes the whole failure
  // and not just a message.
  ToolResultRecord record =
      validation_error_tool_result(routed.call_id, routed.tool_name, routed.display_arguments, std::move(failure));
  co_await persist_and_emit_tool_result(host, routed.thread_id, routed.turn_id, record);
  co_await emit_route_failed(host, routed.thread_id, routed.turn_id, routed.tool_name,
                             "tool argument validation failed");
  co_return record;
}

// The validated arguments, or the refusal.
kelvo_base::Task<std::variant<kelvo_base::SharedJson, ToolResultRecord>> validate_arguments(RoutedCall& routed,
                                                                                            const Json& schema) {
  RoutingHost& host = routed.host;
  // The lambda is no coroutine: it returns the task of emit_validation, whose parameters are its
  // own copies of the ids. Validation can therefore await the task without a captured string
  // having to outlive it; host is the one reference the task keeps.
  ValidationReporter reporter = [&host, thread_id = routed.thread_id, turn_id = routed.turn_id,
                                 call_id = routed.call_id, tool_name = routed.tool_name](
                                    ToolCallValidationFailureClass failure_class,
                                    ToolCallValidationRepairStatus repair_status, std::string message) {
    return emit_validation(host, thread_id, turn_id, call_id, tool_name, failure_class, repair_status,
                           std::move(message));
  };
  std::variant<kelvo_base::SharedJson, ToolValidationFailure> validated;
  if (routed.arguments_read) {
    // The one tree goes on to the call; display keeps a small view of it.
    kelvo_base::SharedJson arguments = std::move(routed.display_arguments);
    // The view must be taken before arguments is moved into validation, and it is what a refusal
    // below displays.
    routed.display_arguments = kelvo_api::transcript::tool_display_arguments(arguments.get());
    validated = co_await validate_tool_call_value(std::move(arguments), schema, reporter);
  } else {
    // Starts from the text, which either did not parse as JSON or was rewritten by
    // check_task_deadline. The display tree is not handed to validation here, so it can be reduced
    // afterwards.
    validated = co_await validate_tool_call_arguments(routed.arguments_text, schema, reporter);
    routed.display_arguments = kelvo_api::transcript::tool_display_arguments(routed.display_arguments.get());
  }
  if (auto* failure = std::get_if<ToolValidationFailure>(&validated)) {
    co_return co_await refuse_invalid_arguments(routed, std::move(*failure));
  }
  co_return std::move(std::get<kelvo_base::SharedJson>(validated));
}

// Input that a hook rewrote is validated again: the hook may not hand
// the tool arguments its schema refuses.
kelvo_base::Task<std::optional<ToolResultRecord>> run_pre_tool_use_hooks(
    RoutedCall& routed, const std::optional<std::string>& root, const Json& schema,
    std::shared_ptr<kelvo_api::tools::ToolCall>& tool_call, PreToolUseOutcome& hooks) {
  RoutingHost& host = routed.host;
  // The outcome is written to the caller's object, since route_recorded_tool_call later reads
  // handlers_ran from it to decide what must be read afresh.
  hooks = co_await host.run_pre_tool_use(root, routed.thread_id, routed.turn_id, tool_call);
  // A block wins over a rewrite: updated_input is not looked at when both are set.
  if (hooks.blocked_reason) co_return co_await routed.finish("hook denied tool call: " + *hooks.blocked_reason);
  if (hooks.updated_input) {
    // Serialized before updated_input is moved into the new call, so that the call's raw text and
    // its tree say the same.
    std::string rewritten = kelvo_base::to_json_string(*hooks.updated_input);
    if (auto failure = validate_value_against_schema(*hooks.updated_input, schema)) {
      // The check of a single value is given no reporter, unlike the validation of the model's own
      // arguments, so its event is emitted here, before failure is moved into the refusal.
      co_await emit_validation(host, routed.thread_id, routed.turn_id, routed.call_id, routed.tool_name,
                               failure->failure_class, failure->repair_status, failure->message);
      co_return co_await refuse_invalid_arguments(routed, std::move(*failure));
    }
    // A call of its own: what the hooks were lent keeps the model's input.
    auto next = std::make_shared<kelvo_api::tools::ToolCall>();
    next->id = tool_call->id;
    next->name = tool_call->name;
    next->arguments = std::move(*hooks.updated_input);
    next->raw_arguments = std::move(rewritten);
    next->thread_id = tool_call->thread_id;
    next->turn_id = tool_call->turn_id;
    // Replaces the caller's pointer, so policy, preview, approval and execution see the rewritten
    // input; id, name, thread and turn stay those of the first call.
    tool_call = std::move(next);
  }
  co_return std::nullopt;
}

// The decision under the thread's mode, announced.
kelvo_base::Task<kelvo_api::policy_mode::PolicyDecision> decide_policy(
    RoutedCall& routed, const kelvo_api::tools::ToolExecutor& executor, const RoutingSettings& settings,
    kelvo_api::policy_mode::PolicyMode mode, const kelvo_api::tools::ToolExecutionContext& context,
    std::shared_ptr<const kelvo_api::tools::ToolCall> tool_call) {
  RoutingHost& host = routed.host;
  const std::string& thread_id = routed.thread_id;
  const std::string& turn_id = routed.turn_id;
  const std::string& call_id = routed.call_id;
  const std::string& tool_name = routed.tool_name;
  PolicyFacts policy = policy_facts(&executor, settings, mode, context);
  kelvo_api::policy_mode::PolicyDecision decision = co_await DefaultPolicyGate::decide_with_contributors(
      std::move(tool_call), context, mode, host.policy_contributors(), std::move(policy));
  {
    kelvo_api::policy_mode::PolicyDecisionRecorded recorded;
    recorded.thread_id = thread_id;
    recorded.turn_id = turn_id;
    recorded.tool_id = call_id;
    recorded.tool_name = tool_name;
    recorded.mode = mode;
    recorded.decision = decision;
    recorded.timestamp = DateTime::now_utc();
    co_await emit_payload<EventKind::PolicyDecisionRecorded>(host, std::move(recorded));
  }
  // The mode alone is not enough: under Bypass, a decision that still denies or asks sends no
  // bypass event.
  if (decision.is_auto_approved() && mode == kelvo_api::policy_mode::PolicyMode::Bypass) {
    kelvo_api::policy_mode::PolicyBypassActive bypass;
    bypass.thread_id = thread_id;
    bypass.turn_id = turn_id;
    bypass.tool_id = call_id;
    bypass.tool_name = tool_name;
    bypass.timestamp = DateTime::now_utc();
    co_await emit_payload<EventKind::PolicyBypassActive>(host, std::move(bypass));
  }
  co_return decision;
}

// A call the policy denies: a plan review where the mode blocks its effect,
// then the denial as its result.
kelvo_base::Task<ToolResultRecord> refuse_denied(RoutedCall& routed,
                                                 const kelvo_api::policy_mode::PolicyDecision::Denied& denied,
                                                 const kelvo_api::tools::ToolCall& tool_call,
                                                 kelvo_api::tools::ToolEffect effect,
                                                 kelvo_api::policy_mode::PolicyMode mode) {
  RoutingHost& host = routed.host;
  const std::string& thread_id = routed.thread_id;
  const std::string& turn_id = routed.turn_id;
  // A review, if there is one, is emitted before the denial is recorded, so clients meet the plan
  // entry first; without one the call goes straight to the denial.
  if (auto review = plan_review_for_blocked_tool(thread_id, turn_id, tool_call, effect, mode)) {
    co_await emit_payload<EventKind::PlanReviewCreated>(host, std::move(*review));
  }
  ToolResultRecord record = co_await routed.finish("policy denied tool call: " + denied.reason);
  co_await emit_route_failed(host, thread_id, turn_id, routed.tool_name, "policy denied tool call");
  co_return record;
}

// The user's answer; none when the call is approved.
kelvo_base::Task<std::optional<ToolResultRecord>> ask_approval(
    RoutedCall& routed, const kelvo_api::policy_mode::PolicyDecision::RequiresApproval& ask,
    std::shared_ptr<const kelvo_api::tools::ToolCall> tool_call, const kelvo_api::tools::ToolExecutor& executor,
    const kelvo_api::tools::ToolExecutionContext& context, const std::optional<std::string>& root,
    const RemoteRoute& route) {
  RoutingHost& host = routed.host;
  const std::string& thread_id = routed.thread_id;
  // A call bound to the thread's runner runs there: the user is shown the
  // runner's folders, not this machine's, and told where it runs.
  std::optional<std::string> shown_root = root;
  std::optional<std::string> reason = ask.reason;
  if (const auto* bound = std::get_if<remote_route::Bound>(&route)) {
    // Changes what the user is shown and nothing else: the approval request below still gets root,
    // while the runner's folder goes into the subject.
    shown_root = bound->binding.workspace;
    std::string where = "runs in the thread's " + bound->binding.destination.provider_id + " runner (destination " +
                        kelvo_base::debug_quote(bound->binding.destination.id) + "), in " +
                        bound->binding.workspace;
    // The reason "writes files" becomes "writes files; it runs in the thread's ...", and without a
    // reason the text starts "It runs in the thread's ...". The shared part therefore begins in
    // lower case and has no subject of its own.
    reason = reason ? *reason + "; it " + where : "It " + where;
  }
  auto subject = approval_subject(*tool_call, executor.source(), shown_root);
  // The asking thread is named only when the host has a name for it; otherwise both requester
  // fields stay as approval_subject left them.
  if (auto name = co_await host.requester_name(thread_id)) {
    subject.requester_thread_id = thread_id;
    subject.requester = std::move(*name);
  }
  // Suspends until the request ends one way or another. Approved is the only outcome that lets the
  // call go on, and one added besides Refused would be worded as a cancellation below.
  const ApprovalOutcome outcome =
      co_await request_tool_approval(host, routed.state, tool_call, context, reason, root, std::move(subject));
  if (outcome != ApprovalOutcome::Approved) {
    std::string message = outcome == ApprovalOutcome::Refused
                              ? "policy rejected tool call: approval denied"
                              : "policy rejected tool call: approval request was cancelled before an answer";
    ToolResultRecord record = co_await routed.finish(std::move(message));
    // Refusal and cancellation differ in the message of the result but share this route reason.
    co_await emit_route_failed(host, thread_id, routed.turn_id, routed.tool_name, "approval denied");
    co_return record;
  }
  co_return std::nullopt;
}

// A call that runs in the local workspace shows the change it will make
// before it is decided on.
kelvo_base::Task<void> preview_local_change(RoutingHost& host, const RemoteRoute& route,
                                            const kelvo_api::tools::ToolCall& tool_call,
                                            const std::optional<std::string>& root) {
  // A call to which no remote route applies counts as local; an unbound one does so only where the
  // host allows local execution. A bound call, or another kind of route, shows no preview, since
  // the local files are not what it would change.
  const bool local = std::holds_alternative<remote_route::NotApplicable>(route) ||
                     (std::holds_alternative<remote_route::Unbound>(route) && host.allows_local_workspace_execution());
  if (!local) co_return;
  // The policy has decided by now but the user has not been asked, so the preview reaches clients
  // ahead of the approval request. No preview means no event.
  if (auto preview = file_change_preview(tool_call, root)) {
    co_await emit_payload<EventKind::FileChangePreviewReady>(host, std::move(*preview));
  }
}

}  // namespace

kelvo_base::Task<ToolResultRecord> route_tool_call(RoutingHost& host, ToolCallState& state, std::string thread_id,
                                                   std::string turn_id,
                                                   kelvo_api::inference_events::ToolCallCompleted call,
                                                   std::optional<DateTime> deadline,
                                                   std::optional<std::string> workspace_root,
                                                   std::shared_ptr<ToolResultSlot> slot) {
  co_return co_await route_recorded_tool_call(host, state, std::move(thread_id), std::move(turn_id), std::move(call.id),
                                              std::move(call.name), kelvo_base::SharedText(std::move(call.arguments)),
                                              deadline, std::move(workspace_root), std::move(slot));
}

namespace {

// The client runs a tool that stands in for a command tool, but a command it
// ran changed the workspace as much as the tool itself would have: the
// workspace it is checked in, or none for a tool that runs no commands.
std::optional<std::string> external_changes_root(RoutingHost& host, const std::string& tool_name,
                                                 const std::optional<std::string>& workspace_root) {
  // The registered tool of the same name is consulted although the client will run the call,
  // because it helps tell whether the name stands for a tool that runs commands. Without such a
  // tool the pointer is null.
  if (!runs_unnamed_changes(tool_name, host.find_tool(tool_name).get())) return std::nullopt;
  // The caller's workspace wins over the configured one, the same rule as for registered tools;
  // the result is none when neither is set.
  return workspace_root ? workspace_root : host.settings().workspace_root;
}

}  // namespace

kelvo_base::Task<ToolResultRecord> route_recorded_tool_call(
    RoutingHost& host, ToolCallState& state, std::string thread_id, std::string turn_id, std::string call_id,
    std::string name, kelvo_base::SharedText arguments, std::optional<DateTime> deadline,
    std::optional<std::string> workspace_root, std::shared_ptr<ToolResultSlot> slot) {
  // The execution lease, held until routing returns, whatever the outcome.
  std::optional<RuntimeExecutionLease::Guard> lease_guard;
  if (auto lease = host.execution_lease()) lease_guard.emplace(lease->enter());

  // The initializers must follow the member order of RoutedCall. The string parameters are moved
  // from here, so the code below reads the ids, the name and the arguments from routed;
  // workspace_root and slot are still read as parameters.
  RoutedCall routed{host,
                    state,
                    std::move(thread_id),
                    std::move(turn_id),
                    std::move(call_id),
                    std::move(name),
                    std::move(arguments),
                    {},
                    false,
                    deadline};
  read_arguments(routed);
  const std::string& tool_name = routed.tool_name;

  if (auto refused = co_await check_task_deadline(routed)) co_return std::move(*refused);

  co_await announce_requested(routed);

  // The thread's external tools shadow registered tools of the same name.
  const bool remote_tool = native_tool_uses_remote_workspace(tool_name);
  // Read once for the overrides and kept, since the thread's facts can reuse it further down.
  ThreadCallMetadata thread_metadata = co_await host.thread_call_metadata(routed.thread_id, remote_tool);
  const runtime::ThreadTurnOverrides& overrides = thread_metadata.overrides;
  // Whether the call waited (on a late tool, on a hook) since that read.
  bool waited_since_read = false;
  for (const auto& external : overrides.external_tools) {
    // A match ends routing here: the steps below, from the allowlists to approval, apply to
    // registered tools.
    if (external.name == tool_name) {
      co_return co_await execute_external_tool_call(host, routed.thread_id, routed.turn_id, routed.call_id, tool_name,
                                                    routed.display_arguments,
                                                    external_changes_root(host, tool_name, workspace_root));
    }
  }

  // The allowlists, read before anything waits.
  std::optional<RoutingSettings> early;
  // This one tool skips the allowlists, so early stays empty for it and its settings are read
  // after validation.
  if (tool_name != "task_ledger.update") {
    early = host.settings();
    if (!allowlists_permit(early->tool_allowlist, overrides.tool_allowlist, tool_name)) {
      co_return co_await routed.finish("tool " + tool_name + " is not permitted by the tool allowlist");
    }
  }

  FoundTool found = co_await find_tool(routed, early, waited_since_read);
  std::shared_ptr<kelvo_api::tools::ToolExecutor> executor = std::move(found.executor);
  if (!executor) co_return co_await refuse_unknown_tool(routed, std::move(found.late_failure));

  // The same schema object judges the model's arguments and those a hook rewrites, so both are
  // held to one standard.
  const Json schema = executor->spec().normalized_for_model().parameters;
  auto validated = co_await validate_arguments(routed, schema);
  if (auto* refused = std::get_if<ToolResultRecord>(&validated)) co_return std::move(*refused);

  // Nothing waited since the allowlists were read: their settings are still
  // current.
  const RoutingSettings settings = early ? std::move(*early) : host.settings();
  const kelvo_api::policy_mode::PolicyMode mode = co_await host.effective_policy_mode(routed.thread_id);
  // One call, lent to the hooks and the policy review rather than copied: its
  // arguments may be tens of megabytes. The text is not read past here.
  auto tool_call = std::make_shared<kelvo_api::tools::ToolCall>();
  tool_call->id = routed.call_id;
  tool_call->name = tool_name;
  tool_call->arguments = std::move(std::get<kelvo_base::SharedJson>(validated));
  tool_call->raw_arguments = std::move(routed.arguments_text);
  tool_call->thread_id = routed.thread_id;
  tool_call->turn_id = routed.turn_id;

  const std::optional<std::string> root = workspace_root ? workspace_root : settings.workspace_root;

  PreToolUseOutcome hooks;
  // Hooks may replace tool_call, so policy, preview and approval come after them and look at the
  // call that will really run.
  if (auto refused = co_await run_pre_tool_use_hooks(routed, root, schema, tool_call, hooks)) {
    co_return std::move(*refused);
  }

  // The execution context, and the thread's facts (its metadata read above
  // reused while nothing has waited since).
  kelvo_api::tools::ToolExecutionContext context =
      host.tool_execution_context(routed.thread_id, routed.turn_id, mode, root, settings.command_shell);
  // Counted after the hooks, so their time is already taken off what the tool is given; without a
  // deadline the context keeps the value it came with.
  if (deadline) context.deadline_seconds = deadline_remaining_seconds(deadline);
  std::optional<ThreadCallMetadata> reuse;
  // Moved only when neither a late tool nor a hook may have let time pass; otherwise reuse stays
  // empty and thread_call_facts gets no earlier reading. overrides refers into thread_metadata, so
  // it must not be read from here on.
  if (!waited_since_read && !hooks.handlers_ran) reuse = std::move(thread_metadata);
  ThreadCallFacts facts = co_await host.thread_call_facts(routed.thread_id, settings, remote_tool, std::move(reuse));
  if (facts.parent_selection) {
    context = std::move(context).with_parent_model_selection(std::move(*facts.parent_selection));
  }

  RemoteRoute route = std::move(facts.route);

  kelvo_api::policy_mode::PolicyDecision decision =
      co_await decide_policy(routed, *executor, settings, mode, context, tool_call);

  if (const auto* denied = std::get_if<kelvo_api::policy_mode::PolicyDecision::Denied>(&decision.value)) {
    co_return co_await refuse_denied(routed, *denied, *tool_call, executor->effect(), mode);
  }

  co_await preview_local_change(host, route, *tool_call, root);

  bool waited = hooks.handlers_ran;
  if (const auto* ask = std::get_if<kelvo_api::policy_mode::PolicyDecision::RequiresApproval>(&decision.value)) {
    waited = true;
    // The approval's waiting state shares the call rather than copying it.
    if (auto refused = co_await ask_approval(routed, *ask, tool_call, *executor, context, root, route)) {
      co_return std::move(*refused);
    }
  }
  // The mode may have changed while a hook or the user was answering; read
  // right before, it is still the one the call was decided under.
  if (waited) context.policy_mode = co_await host.effective_policy_mode(routed.thread_id);

  // Call, executor, context and route are moved into one object for execution, so nothing after
  // this may read them. The display arguments are the small view, not the tree the tool gets. The
  // deadline goes along as a point in time, while context holds the seconds counted before an
  // approval may have taken some of them.
  AuthorizedToolCall authorized{routed.thread_id, routed.turn_id, std::move(tool_call),
                                routed.display_arguments.get(), std::move(executor), std::move(context),
                                std::move(route), root, deadline,
                                std::move(slot), settings.artifact_output};
  co_return co_await execute_authorized_tool(host, state, std::move(authorized));
}

namespace {

kelvo_base::Task<ToolResultRecord> execute_external_tool_call(RoutingHost& host, std::string thread_id, std::string turn_id,
                                                              std::string call_id, std::string tool_name,
                                                              Json display_arguments,
                                                              std::optional<std::string> checked_root) {
  {
    kelvo_api::events::core_events::ToolCallStarted started;
    started.thread_id = thread_id;
    started.turn_id = turn_id;
    started.tool_id = call_id;
    started.tool_name = tool_name;
    started.display_payload = display_payload(tool_name, display_arguments);
    started.timestamp = DateTime::now_utc();
    co_await emit_payload<EventKind::ToolCallStarted>(host, std::move(started));
  }
  std::optional<WorkspaceChangeBaseline> baseline;
  if (checked_root) {
    if (auto resolver = host.vcs_resolver()) {
      // Captured before the client hears of the request: a baseline taken later could already
      // contain the command's changes and so hide them. Without checked_root or a resolver there
      // is no baseline, and no changes are reported at the end.
      baseline = co_await WorkspaceChangeBaseline::capture_for_tool(*resolver, *checked_root);
    }
  }
  const std::string request_id = "exttool-" + kelvo_base::new_uuid_v4();
  auto [sender, receiver] = kelvo_base::oneshot<runtime::ExternalToolResolution>();
  auto lease = host.execution_lease();
  // Asked before registration and once more before the event, because registration is a suspension
  // point between them. The second check stands inside the try block, so a throw there also
  // removes the pending entry.
  if (lease) lease->require_live();
  runtime::PendingExternalToolCall pending;
  pending.thread_id = thread_id;
  pending.turn_id = turn_id;
  pending.tool_id = call_id;
  pending.tool_name = tool_name;
  pending.responder.emplace(std::move(sender));
  // Registered before the event is emitted, so that an answer arriving at once finds its entry.
  // The entry holds the sending half of the oneshot channel; this coroutine keeps the receiving
  // half and waits on it.
  co_await host.register_pending_external_tool_call(request_id, std::move(pending));

  std::exception_ptr failure;
  try {
    if (lease) lease->require_live();
    kelvo_api::events::core_events::ExternalToolCallRequested requested;
    requested.thread_id = thread_id;
    requested.turn_id = turn_id;
    requested.request_id = request_id;
    requested.tool_id = call_id;
    requested.tool_name = tool_name;
    requested.arguments = display_arguments;
    requested.timestamp = DateTime::now_utc();
    auto event = make_event<EventKind::ExternalToolCallRequested>(std::move(requested));
    co_await host.emit_durable(std::move(event));
  } catch (...) {
    // Only stored here: C++ does not permit co_await inside a handler, and the clean-up below has
    // to await. The timed_out flag further down moves its work out of the handler in the same way.
    failure = std::current_exception();
  }
  if (failure) {
    // A request whose event failed is withdrawn, so that no entry stays behind without a waiter,
    // before the failure goes on to the caller.
    co_await host.take_pending_external_tool_call(request_id);
    std::rethrow_exception(failure);
  }

  const std::uint64_t timeout_seconds = host.settings().external_tool_timeout_seconds;
  std::string output;
  // True until an answer says otherwise, so that each path without an answer ends as an error.
  bool is_error = true;
  bool answered = false;
  bool timed_out = false;
  try {
    auto answer = co_await kelvo_base::timeout(kelvo_base::seconds_limit(timeout_seconds), receiver.recv());
    output = std::move(answer.output);
    is_error = answer.is_error;
    answered = true;
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  } catch (const kelvo_base::ChannelClosed&) {
    // the resolver went away unanswered: handled below
  }
  if (timed_out) {
    // Taking the entry settles the race between the timeout and an answer: whoever removes it
    // decides the outcome. An entry still present means no resolver has claimed it, so the timeout
    // stands and its event is sent from here.
    auto taken = co_await host.take_pending_external_tool_call(request_id);
    if (taken) {
      kelvo_api::events::core_events::ExternalToolCallResolved resolved;
      resolved.thread_id = thread_id;
      resolved.turn_id = turn_id;
      resolved.request_id = request_id;
      resolved.tool_id = call_id;
      resolved.tool_name = tool_name;
      resolved.outcome = kelvo_api::events::core_events::ExternalToolCallOutcome::TimedOut;
      resolved.is_error = true;
      resolved.timestamp = DateTime::now_utc();
      co_await emit_payload<EventKind::ExternalToolCallResolved>(host, std::move(resolved));
      output = "external tool call " + tool_name + " timed out after " + std::to_string(timeout_seconds) +
               "s waiting for tools/resolve";
      is_error = true;
      answered = true;
    } else {
      // The resolver removed the entry first: its answer is on the way.
      try {
        // This second wait has no time limit; it ends with the answer or when the sending half is
        // dropped.
        auto answer = co_await receiver.recv();
        output = std::move(answer.output);
        is_error = answer.is_error;
        answered = true;
      } catch (const kelvo_base::ChannelClosed&) {
        // the resolver went away unanswered: handled below
      }
    }
  }
  // Reached through a closed channel, in either of the two waits: an answer and a timeout that
  // took the entry both set answered.
  if (!answered) {
    output = "external tool call " + tool_name + " was cancelled";
    is_error = true;
  }
  ToolResultRecord record;
  record.id = call_id;
  record.name = tool_name;
  // As a built-in tool's: a long answer (an editor's MCP server may send
  // tens of MiB) is kept whole as a context artifact, the model reads its
  // preview.
  ToolOutputPlace place{thread_id, turn_id, call_id, tool_name, host.settings().artifact_output, nullptr};
  // The output is formatted before the record is stored, so the transcript and the completed event
  // carry the same, possibly shortened, text.
  record.result = co_await format_tool_output_for_transcript(host, std::move(place), output);
  record.is_error = is_error;
  record.display_payload = display_payload(tool_name, display_arguments);
  // Whatever the client answered, its command may have run.
  if (baseline) co_await emit_observed_changes(host, thread_id, turn_id, call_id, tool_name, *checked_root, *baseline);
  // Comes last, so that observed changes are reported before the completed event that closes the
  // call.
  co_await persist_and_emit_tool_result(host, thread_id, turn_id, record);
  co_return record;
}

}  // namespace

}  // namespace kelvo_core::tool_calls
