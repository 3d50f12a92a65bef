// What the runtime does with the facts a tool result carries in its
// metadata: a question for the user ("user_input_request"), the identity of
// a sub-agent the tool ran ("thread_id" and "turn_id"), and a request to
// leave plan mode ("policy_exit_plan_request"). Values of the wrong shape
// are ignored.
#pragma once

#include <string>

#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"

namespace kelvo_core::tool_calls {

class ToolCallState;

// The result to continue with: unchanged without a request; an error result
// at once in a non-interactive profile; otherwise the user's answers, once
// they arrive (no time limit). A request that is displaced or dropped
// unanswered ends in an error result, never in an empty answer.
kelvo_base::Task<kelvo_api::tools::ToolResult> resolve_user_input_request(RoutingHost& host, ToolCallState& state,
                                                                          std::string thread_id, std::string turn_id,
                                                                          kelvo_api::tools::ToolResult result);

// "subagent.started", "subagent.message" and "subagent.completed" or
// "subagent.failed" for a result that names a sub-agent's thread and turn.
kelvo_base::Task<void> emit_subagent_events(RoutingHost& host, std::string thread_id, std::string turn_id,
                                            const kelvo_api::tools::ToolResult& result);

// Keeps the thread's plan-exit request (replacing its earlier one) and
// announces "policy.exit_plan_requested".
kelvo_base::Task<void> record_plan_exit_request(RoutingHost& host, ToolCallState& state, std::string thread_id,
                                                std::string turn_id, const kelvo_api::tools::ToolResult& result);

}  // namespace kelvo_core::tool_calls
