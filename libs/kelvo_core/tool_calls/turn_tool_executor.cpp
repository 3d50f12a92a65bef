/*
 * Records an engine's tool call in the transcript, routes it, and returns either the result left
 * in a shared slot or one built from the routed record. The executor class supplies the turn's
 * ids, workspace and deadline to that function.
 */
#include "kelvo_core/tool_calls/turn_tool_executor.hpp"

#include <utility>

#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::tool_calls {

kelvo_base::Task<kelvo_api::tools::ToolResult> execute_engine_tool_call(
    RoutingHost& host, ToolCallState& state, std::string thread_id, std::string turn_id,
    std::optional<std::string> workspace_root, std::optional<kelvo_base::DateTime> deadline,
    kelvo_api::tools::ToolCall call) {
  // Raw argument text is passed on as it came; the parsed value is serialised only when there is
  // no raw text. With neither, the arguments are an empty string.
  std::string arguments = call.raw_arguments.empty() && !call.arguments.is_null()
                              ? kelvo_base::to_json_string(call.arguments)
                              : call.raw_arguments.str();
  kelvo_api::transcript::ToolCallRecord record{call.id, call.name, arguments};
  kelvo_api::transcript::TranscriptItem item = std::move(record);
  // Written before routing, so the transcript holds the call before the tool can run; if this
  // throws, nothing is routed.
  co_await host.persist_turn_item(thread_id, turn_id, std::move(item));
  auto slot = std::make_shared<ToolResultSlot>();
  kelvo_api::inference_events::ToolCallCompleted completed{call.id, call.name, std::move(arguments)};
  auto routed = co_await route_tool_call(host, state, std::move(thread_id), std::move(turn_id), std::move(completed),
                                         deadline, std::move(workspace_root), slot);
  // A filled slot wins over the routed record, whose text is used only when no result was left.
  if (slot->result) co_return std::move(*slot->result);
  kelvo_api::tools::ToolResult refused;
  refused.call_id = routed.id;
  refused.name = routed.name.value_or(call.name);
  refused.output = std::move(routed.result);
  refused.is_error = routed.is_error;
  co_return refused;
}

kelvo_base::Task<kelvo_api::tools::ToolResult> RuntimeTurnToolExecutor::execute(kelvo_api::tools::ToolCall call) const {
  // The call may outlive the executor: it keeps its own hold on the routing.
  const ToolRouting routing = routing_;
  co_return co_await execute_engine_tool_call(*routing.host, *routing.state, thread_id_, turn_id_, workspace_root_,
                                              deadline_, std::move(call));
}

void RuntimeTurnToolExecutor::register_provider_cleanup(
    std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> cleanup) const {
  // The handle is filed under this executor's turn id; keep_cleanup_ must hold a function, since
  // calling an empty one throws.
  keep_cleanup_(turn_id_, std::move(cleanup));
}

}  // namespace kelvo_core::tool_calls
