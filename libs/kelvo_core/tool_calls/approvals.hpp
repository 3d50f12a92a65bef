// Tool approvals: calls that the policy decided `requires_approval` wait in
// the runtime's pending-approval table until a user answers, until the
// automatic resolution settles them after the policy in force changed, or
// until a newer request under the same thread, turn and call id displaces
// them. Whoever removes an entry answers it, so each approval is answered at
// most once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/core_events_waits.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"

namespace kelvo_core::tool_calls {

class ToolCallState;

enum class ApprovalOutcome : std::uint8_t {
  Approved,
  Refused,
  // Displaced by a newer request of the same call, or removed unanswered.
  Cancelled,
};

// Registers the call (never null; kept, not copied), lets the automatic resolution try it, runs the
// "PermissionRequest" hooks in `hook_root`, announces "approval.requested"
// and waits for the answer without a time limit.
// `subject` is what the request shows of the call.
kelvo_base::Task<ApprovalOutcome> request_tool_approval(
    RoutingHost& host, ToolCallState& state, std::shared_ptr<const kelvo_api::tools::ToolCall> call,
    kelvo_api::tools::ToolExecutionContext context, std::optional<std::string> reason,
    std::optional<std::string> hook_root, std::optional<kelvo_api::events::core_events::ApprovalSubject> subject = {});

// The same for an app-server method's own call (no context, no hooks).
// True only when approved.
kelvo_base::Task<bool> request_app_server_tool_approval(RoutingHost& host, ToolCallState& state,
                                                        kelvo_api::tools::ToolCall call,
                                                        std::optional<std::string> reason);

// Decides every pending approval again under its thread's current mode and
// answers those that the rules now settle.
kelvo_base::Task<void> auto_resolve_pending_tool_approvals(RoutingHost& host, ToolCallState& state);

// A user's answer to the thread's pending approval: removes it, announces
// "approval.resolved" and wakes its call. False when no such approval is
// pending (an answer never reaches another thread's or turn's call).
kelvo_base::Task<bool> resolve_tool_approval(RoutingHost& host, ToolCallState& state, std::string thread_id,
                                             std::string turn_id, std::string approval_id, bool approved);

// The request events of the thread's pending approvals, in key order.
kelvo_base::Task<std::vector<kelvo_api::events::core_events::ApprovalRequested>> pending_tool_approvals(
    ToolCallState& state, std::string thread_id);

}  // namespace kelvo_core::tool_calls
