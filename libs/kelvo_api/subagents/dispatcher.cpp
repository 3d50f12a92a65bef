/*
 * Gives the default context-aware dispatch, which forwards to a dispatcher's own virtual dispatch
 * calls, and keeps the lane tool tables. The same tables decide both what a lane lets through and
 * what counts as state-changing, so an edit to one shifts both answers.
 */
#include "kelvo_api/subagents/dispatcher.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_api/tools.hpp"

namespace kelvo_api::subagents::dispatcher {

kelvo_base::Task<SubagentResult> SubagentDispatcher::dispatch_with_context(
    std::string parent_thread_id, std::string parent_turn_id, SubagentRequest request,
    std::shared_ptr<trace::SubagentTraceSink> sink, tools::ToolExecutionHandles handles) {
  { [[maybe_unused]] tools::ToolExecutionHandles dropped = std::move(handles); }
  // The handles were moved into a block-local above because a coroutine's parameters live as long
  // as its frame; this ends them before the child is awaited.
  if (sink) {
    co_return co_await dispatch_traced(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request),
                                       std::move(sink));
  }
  co_return co_await dispatch(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request));
}

namespace {

const std::vector<std::string_view> kScoutTools = {"Read", "Grep", "Glob", "read_file", "grep", "glob", "list_files"};
// Must repeat each scout name: a read tool listed here alone would count as state-changing.
const std::vector<std::string_view> kEditorTools = {"Read",       "Grep", "Glob",       "read_file",
                                                    "grep",       "glob", "list_files", "write_file",
                                                    "edit",       "multi_edit", "apply_patch"};
const std::vector<std::string_view> kRunnerTools = {"Shell", "shell", "exec_command", "run_command"};

bool listed(const std::vector<std::string_view>& names, std::string_view name) noexcept {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const std::vector<std::string_view>& lane_tools(SubagentLane lane) {
  switch (lane) {
    case SubagentLane::Editor: return kEditorTools;
    case SubagentLane::Runner: return kRunnerTools;
    case SubagentLane::Scout:
    case SubagentLane::Reviewer: break;
  }
  return kScoutTools;
}

// "grep" is in both the editor and scout tables, so false; "edit" is the editor's alone, so true;
// a name in no table is false.
bool is_state_changing_tool(std::string_view name) noexcept {
  return (listed(kEditorTools, name) && !listed(kScoutTools, name)) || listed(kRunnerTools, name);
}

std::vector<SubagentDefinition> all_definitions(const std::vector<std::shared_ptr<SubagentDispatcher>>& dispatchers) {
  std::vector<SubagentDefinition> out;
  for (const auto& d : dispatchers) {
    if (!d) continue;
    // A fresh vector, so its elements can be moved out; repeated agent types are kept.
    std::vector<SubagentDefinition> defs = d->definitions();
    out.insert(out.end(), std::make_move_iterator(defs.begin()), std::make_move_iterator(defs.end()));
  }
  return out;
}

}  // namespace kelvo_api::subagents::dispatcher
