/*
 * Parks a tool call that needs a yes or no until an answer arrives from a client or from policy.
 * Both request functions register a pending entry holding a oneshot sender, run one automatic pass
 * over everything pending, announce the approval only if its entry is still there, then wait on
 * the receiver. An answer comes through resolve_tool_approval or a later automatic pass; either
 * takes the entry out of the shared ToolCallState, emits the resolved event and then wakes the
 * waiter. Taking the entry decides who answers, so it must come before any event or send.
 */
#include "kelvo_core/tool_calls/approvals.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_core/tool_calls/emit_payload.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;
using kelvo_api::policy_mode::PolicyDecision;
using kelvo_api::policy_mode::PolicyMode;
using kelvo_base::DateTime;
using kelvo_base::Json;

namespace {

// The third part is the call's own id, not the approval id shown to clients, so the key stays the
// same when register_approval hands out a suffixed id.
ApprovalKey key_of(const kelvo_api::tools::ToolCall& call) { return ApprovalKey(call.thread_id, call.turn_id, call.id); }

kelvo_api::events::core_events::ApprovalRequested request_event(const kelvo_api::tools::ToolCall& call,
                                                                std::optional<std::string> reason) {
  kelvo_api::events::core_events::ApprovalRequested request;
  request.thread_id = call.thread_id;
  request.turn_id = call.turn_id;
  // A first proposal: register_approval may still change it, while tool_id keeps the call's id.
  request.approval_id = call.id;
  request.tool_id = call.id;
  request.tool_name = call.name;
  request.reason = std::move(reason);
  request.timestamp = DateTime::now_utc();
  return request;
}

// Serialises the choice of an approval id with its insertion, so that two
// approvals registered at once never take the same id.
kelvo_base::AsyncMutex& approval_naming() {
  // Allocated once and never destroyed, so a coroutine still finishing during process exit cannot
  // meet a dead mutex.
  static auto* mutex = new kelvo_base::AsyncMutex;
  return *mutex;
}

// Registers the approval; a displaced one is dropped, which cancels its waiter.
// Clients answer an approval by its id alone, which is the call's id; a model
// may reuse a call id that another thread or turn still waits on, and an
// answer meant for one would then run the other's call. Such an approval
// gets the call's id with "#2" (then "#3", ...) instead; `request` holds the
// id it was given.
kelvo_base::Task<kelvo_base::OneshotReceiver<bool>> register_approval(
    ToolCallState& state, std::shared_ptr<const kelvo_api::tools::ToolCall> call,
    std::optional<kelvo_api::tools::ToolExecutionContext> context,
    std::shared_ptr<kelvo_api::events::core_events::ApprovalRequested> request) {
  auto [sender, receiver] = kelvo_base::oneshot<bool>();
  ApprovalKey key = key_of(*call);
  auto naming = co_await approval_naming().lock();
  std::set<std::string> taken_ids;
  for (const auto& [other, entry] : co_await state.approval_snapshot()) {
    // An entry under the same key is about to be displaced, so its id does not count as taken and
    // a call registered again can keep its id.
    if (other != key) taken_ids.insert(entry.request.approval_id);
  }
  // With "c1" and "c1#2" pending under other keys, a new call "c1" tries "c1", then "c1#2", and
  // settles on "c1#3".
  for (int n = 2; taken_ids.contains(request->approval_id); ++n) {
    request->approval_id = call->id + "#" + std::to_string(n);
  }
  // The entry gets a copy of the request, made after the id is final; the caller emits its own
  // copy, which carries the same id through the shared pointer.
  runtime::PendingToolApproval pending{*request, std::move(call), std::move(context), std::move(sender)};
  auto displaced = co_await state.insert_approval(std::move(key), std::move(pending));
  // Released before the displaced entry is destroyed, so nothing that its cancelled waiter sets
  // off runs under the naming lock.
  naming.unlock();
  displaced.reset();
  co_return std::move(receiver);
}

kelvo_base::Task<ApprovalOutcome> wait_for_answer(kelvo_base::OneshotReceiver<bool>& receiver) {
  try {
    const bool approved = co_await receiver.recv();
    co_return approved ? ApprovalOutcome::Approved : ApprovalOutcome::Refused;
  } catch (const kelvo_base::ChannelClosed&) {
    // the asker went away: the approval is cancelled below
  }
  co_return ApprovalOutcome::Cancelled;
}

// Answers the waiting call once this side holds no share of it: the call
// then hands its arguments to the tool instead of copying them.
void wake(runtime::PendingToolApproval taken, runtime::PendingToolApproval seen, bool approved) {
  // The sender is moved out first because the shares of the call must be gone before the send, and
  // the send can resume the waiter.
  std::optional<kelvo_base::OneshotSender<bool>> responder = std::move(taken.responder);
  taken.call.reset();
  seen.call.reset();
  if (responder) responder->send(approved);
}

kelvo_base::Task<void> emit_resolved(RoutingHost& host, const kelvo_api::tools::ToolCall& call,
                                     std::string approval_id, bool approved) {
  kelvo_api::events::core_events::ApprovalResolved resolved;
  resolved.thread_id = call.thread_id;
  resolved.turn_id = call.turn_id;
  resolved.approval_id = std::move(approval_id);
  resolved.tool_id = call.id;
  resolved.tool_name = call.name;
  resolved.approved = approved;
  resolved.timestamp = DateTime::now_utc();
  co_await emit_payload<EventKind::ApprovalResolved>(host, std::move(resolved));
}

}  // namespace

kelvo_base::Task<ApprovalOutcome> request_tool_approval(
    RoutingHost& host, ToolCallState& state, std::shared_ptr<const kelvo_api::tools::ToolCall> shared_call,
    kelvo_api::tools::ToolExecutionContext context, std::optional<std::string> reason,
    std::optional<std::string> hook_root, std::optional<kelvo_api::events::core_events::ApprovalSubject> subject) {
  const kelvo_api::tools::ToolCall& call = *shared_call;
  auto request = std::make_shared<kelvo_api::events::core_events::ApprovalRequested>(request_event(call, reason));
  // Set before registration, since the pending entry copies the request and pending_tool_approvals
  // serves that copy.
  request->subject = std::move(subject);
  auto receiver = co_await register_approval(state, shared_call, context, request);
  // Judges the new entry under the policy mode in force now, so a call that policy already settles
  // raises no prompt.
  co_await auto_resolve_pending_tool_approvals(host, state);
  ApprovalKey key = key_of(call);
  // When the entry is gone, it was answered or displaced in the meantime; the hook and the event
  // are skipped and the receiver below yields the outcome.
  if (co_await state.has_approval(std::move(key))) {
    Json payload{{"toolName", call.name}, {"toolInput", call.arguments}, {"reason", reason ? Json(*reason) : Json()}};
    co_await host.run_permission_request(hook_root, call.thread_id, call.turn_id, call.name, std::move(payload));
    co_await emit_payload<EventKind::ApprovalRequested>(host, std::move(*request));
  }
  co_return co_await wait_for_answer(receiver);
}

kelvo_base::Task<bool> request_app_server_tool_approval(RoutingHost& host, ToolCallState& state,
                                                        kelvo_api::tools::ToolCall call,
                                                        std::optional<std::string> reason) {
  auto request = std::make_shared<kelvo_api::events::core_events::ApprovalRequested>(
      request_event(call, std::move(reason)));
  // Taken before the call is moved into shared ownership two statements down; the request above
  // reads the call for the same reason.
  ApprovalKey key = key_of(call);
  auto receiver =
      co_await register_approval(state, std::make_shared<const kelvo_api::tools::ToolCall>(std::move(call)),
                                 std::nullopt, request);
  co_await auto_resolve_pending_tool_approvals(host, state);
  if (co_await state.has_approval(std::move(key))) {
    co_await emit_payload<EventKind::ApprovalRequested>(host, std::move(*request));
  }
  // A cancelled wait counts as false here, just like a refusal.
  co_return co_await wait_for_answer(receiver) == ApprovalOutcome::Approved;
}

kelvo_base::Task<void> auto_resolve_pending_tool_approvals(RoutingHost& host, ToolCallState& state) {
  // Works on a snapshot, because the awaits below let other coroutines answer or add approvals
  // during the loop.
  auto pending = co_await state.approval_snapshot();
  for (auto& [key, entry] : pending) {
    const auto& call = *entry.call;
    const PolicyMode mode = co_await host.effective_policy_mode(call.thread_id);
    kelvo_api::tools::ToolExecutionContext context =
        entry.context ? *entry.context
                      : host.tool_execution_context(call.thread_id, call.turn_id, mode, host.settings().workspace_root,
                                                    host.settings().command_shell);
    // A stored context still carries the mode from when the call was registered, so the current
    // one replaces it.
    context.policy_mode = mode;
    const auto tool = host.find_tool(call.name);
    PolicyFacts facts = policy_facts(tool.get(), host.settings(), mode, context);
    // Outside Bypass, only calls the default gate approves by itself go on; the rest stay pending.
    // In Bypass the gate is skipped, but contributors are still asked below.
    if (mode != PolicyMode::Bypass && !DefaultPolicyGate().decide(call, mode, facts).is_auto_approved()) continue;
    std::optional<PolicyDecision> decision;
    try {
      decision = co_await DefaultPolicyGate::decide_with_contributors(
          entry.call, context, mode, host.policy_contributors(),
          std::move(facts));
    } catch (const std::exception&) {
      continue;  // a failing contributor leaves the approval to the user
    }
    if (decision->is_requires_approval()) continue;
    // The mode may have changed while contributors were deciding; a decision made under the old
    // mode is dropped and the approval stays pending.
    if (co_await host.effective_policy_mode(call.thread_id) != mode) continue;
    auto taken = co_await state.take_approval(key);
    // Someone else answered first, so this pass emits nothing for it.
    if (!taken) continue;
    // A contributor's denial also settles the approval: the waiter gets false and ends as Refused.
    const bool approved = !decision->is_denied();
    kelvo_api::policy_mode::PolicyDecisionRecorded recorded;
    recorded.thread_id = call.thread_id;
    recorded.turn_id = call.turn_id;
    recorded.tool_id = call.id;
    recorded.tool_name = call.name;
    recorded.mode = mode;
    recorded.decision = *decision;
    recorded.timestamp = DateTime::now_utc();
    co_await emit_payload<EventKind::PolicyDecisionRecorded>(host, std::move(recorded));
    if (approved && mode == PolicyMode::Bypass) {
      kelvo_api::policy_mode::PolicyBypassActive bypass;
      bypass.thread_id = call.thread_id;
      bypass.turn_id = call.turn_id;
      bypass.tool_id = call.id;
      bypass.tool_name = call.name;
      bypass.timestamp = DateTime::now_utc();
      co_await emit_payload<EventKind::PolicyBypassActive>(host, std::move(bypass));
    }
    co_await emit_resolved(host, call, taken->request.approval_id, approved);
    // Must stay last: `call` refers to the object `entry` shares, and this gives up both shares.
    wake(std::move(*taken), std::move(entry), approved);
  }
}

kelvo_base::Task<bool> resolve_tool_approval(RoutingHost& host, ToolCallState& state, std::string thread_id,
                                             std::string turn_id, std::string approval_id, bool approved) {
  ApprovalKey key(thread_id, turn_id, approval_id);
  // Works directly when the approval id equals the call's id, which holds unless a suffix was
  // added.
  auto taken = co_await state.take_approval(std::move(key));
  if (!taken) {
    // Named by an approval id that differs from its call's id (see
    // register_approval).
    for (auto& [other, entry] : co_await state.approval_snapshot()) {
      const bool same_turn = std::get<0>(other) == thread_id && std::get<1>(other) == turn_id;
      if (same_turn && entry.request.approval_id == approval_id) {
        // For call "c1" registered as "c1#2", the lookup above misses and this scan finds it by
        // the stored request. The take can still come back empty if another answer got in since
        // the snapshot; the function then returns false.
        taken = co_await state.take_approval(other);
        break;
      }
    }
  }
  if (!taken) co_return false;
  co_await emit_resolved(host, *taken->call, taken->request.approval_id, approved);
  wake(std::move(*taken), {}, approved);
  co_return true;
}

kelvo_base::Task<std::vector<kelvo_api::events::core_events::ApprovalRequested>> pending_tool_approvals(
    ToolCallState& state, std::string thread_id) {
  std::vector<kelvo_api::events::core_events::ApprovalRequested> out;
  auto pending = co_await state.approval_snapshot();
  for (auto& [key, entry] : pending) {
    // Matches on the thread alone, so approvals from different turns of it are listed together.
    if (std::get<0>(key) == thread_id) out.push_back(std::move(entry.request));
  }
  co_return out;
}

}  // namespace kelvo_core::tool_calls
