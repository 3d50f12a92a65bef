#include "kelvo_api/subagents/dispatcher.hpp"

#include <utility>

#include "kelvo_api/tools.hpp"

namespace kelvo_api::subagents::dispatcher {

kelvo_base::Task<SubagentResult> SubagentDispatcher::dispatch_with_context(
    std::string parent_thread_id, std::string parent_turn_id, SubagentRequest request,
    std::shared_ptr<trace::SubagentTraceSink> sink, tools::ToolExecutionHandles handles) {
  { [[maybe_unused]] tools::ToolExecutionHandles dropped = std::move(handles); }
  if (sink) {
    co_return co_await dispatch_traced(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request),
                                       std::move(sink));
  }
  co_return co_await dispatch(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request));
}

std::vector<SubagentDefinition> all_definitions(const std::vector<std::shared_ptr<SubagentDispatcher>>& dispatchers) {
  std::vector<SubagentDefinition> out;
  for (const auto& d : dispatchers) {
    if (!d) continue;
    std::vector<SubagentDefinition> defs = d->definitions();
    out.insert(out.end(), std::make_move_iterator(defs.begin()), std::make_move_iterator(defs.end()));
  }
  return out;
}

}  // namespace kelvo_api::subagents::dispatcher
