// Sub-agent dispatch: the sub-agent types a dispatcher offers, the request
// for one child run, its result, and the `SubagentDispatcher` interface
// behind which the services that run children sit.
//
// Keys are the field names (snake_case). Definitions are read from process
// extensions and written by the discovery catalogue; requests are written
// into dispatch calls to process extensions; results are read from their
// completion messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/subagents/dispatcher_enums.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::tools {
struct ToolExecutionHandles;
}
namespace kelvo_api::trace {
class SubagentTraceSink;
}

namespace kelvo_api::subagents::dispatcher {

// One sub-agent type. Every key is always written, absent optionals as null;
// an absent limit or model means the dispatcher's own setting applies.
struct SubagentDefinition {
  std::string agent_type;  // what a request's subagent_type selects
  std::string description;
  std::vector<std::string> tools;  // the type's tool whitelist
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  SubagentPermissionMode permission_mode = SubagentPermissionMode::Default;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_result_chars;  // cap on the final message handed back
  friend bool operator==(const SubagentDefinition&, const SubagentDefinition&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentDefinition>) {
  using kelvo_base::field;
  using D = SubagentDefinition;
  return kelvo_base::record<D>("SubagentDefinition", field("agent_type", &D::agent_type),
                               field("description", &D::description), field("tools", &D::tools),
                               field("model", &D::model), field("system_prompt", &D::system_prompt),
                               field("permission_mode", &D::permission_mode), field("max_turns", &D::max_turns),
                               field("max_result_chars", &D::max_result_chars));
}

// One child run asked of a dispatcher. A reader always finds
// "subagent_type", "model", "tools" and "timeout_seconds" (null when
// absent); the other optional keys only when set. The record imposes no
// bounds: callers check what they put in.
struct SubagentRequest {
  std::string description;  // short label of the child task
  std::string prompt;       // full instructions for the child
  std::optional<std::string> subagent_type;  // none: the dispatcher chooses
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::vector<std::string>> tools;  // narrows the definition's whitelist
  std::optional<SubagentLane> lane;
  // Raises the lane's default number of parallel children, capped by the
  // dispatcher's global limit.
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::uint64_t> parent_deadline_seconds;  // what is left of the parent's deadline
  std::optional<kelvo_base::Json> inputs;                // free-form context for the child
  std::optional<std::uint64_t> timeout_seconds;
  friend bool operator==(const SubagentRequest&, const SubagentRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentRequest>) {
  using kelvo_base::field;
  using R = SubagentRequest;
  return kelvo_base::record<R>(
      "SubagentRequest", field("description", &R::description), field("prompt", &R::prompt),
      field("subagent_type", &R::subagent_type), field("model", &R::model),
      field("provider", &R::provider).skip_if_absent(), field("tools", &R::tools),
      field("lane", &R::lane).skip_if_absent(), field("max_concurrent", &R::max_concurrent).skip_if_absent(),
      field("allowed_tools", &R::allowed_tools).skip_if_absent(),
      field("parent_deadline_seconds", &R::parent_deadline_seconds).skip_if_absent(),
      field("inputs", &R::inputs).skip_if_absent(), field("timeout_seconds", &R::timeout_seconds));
}

// The outcome of one child run; a missing "metadata" reads as null.
struct SubagentResult {
  std::string thread_id;  // the child's thread
  std::string turn_id;    // the child's turn
  std::string agent_type;
  std::optional<std::string> model;
  std::string final_message;
  std::optional<inference_events::TokenUsage> usage;
  SubagentExitReason exit_reason = SubagentExitReason::Completed;
  std::optional<kelvo_base::Json> transcript;  // in the dispatcher's own shape
  kelvo_base::Json metadata;                   // dispatcher-specific details
  friend bool operator==(const SubagentResult&, const SubagentResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentResult>) {
  using kelvo_base::field;
  using R = SubagentResult;
  return kelvo_base::record<R>("SubagentResult", field("thread_id", &R::thread_id), field("turn_id", &R::turn_id),
                               field("agent_type", &R::agent_type), field("model", &R::model),
                               field("final_message", &R::final_message), field("usage", &R::usage),
                               field("exit_reason", &R::exit_reason), field("transcript", &R::transcript),
                               field("metadata", &R::metadata).with_default());
}

// A service that runs sub-agents. Dispatchers are shared by every turn and
// tool of the runtime: every operation may be called from any task at any
// time, and any number of dispatches may run at once.
//
// Arguments are handed over by value and belong to the run. The parent ids
// name the turn on whose behalf the child runs; the child's own ids come back
// in the result. A dispatch throws kelvo_base::Error when the run cannot be
// carried out; how a child ended otherwise is its result's exit_reason.
// Cancelling a dispatch cancels the child at its next suspension point.
class SubagentDispatcher {
 public:
  virtual ~SubagentDispatcher() = default;

  // Tells dispatchers apart.
  virtual std::string id() const = 0;

  // The types offered now, from what the dispatcher already holds: one that
  // learns its definitions from elsewhere returns those received so far
  // (possibly none) instead of waiting.
  virtual std::vector<SubagentDefinition> definitions() const = 0;

  // Runs one child for the parent turn; reports no progress.
  virtual kelvo_base::Task<SubagentResult> dispatch(std::string parent_thread_id, std::string parent_turn_id,
                                                    SubagentRequest request) = 0;

  // As dispatch, and reports the run's trace to `sink` (never null).
  virtual kelvo_base::Task<SubagentResult> dispatch_traced(std::string parent_thread_id,
                                                           std::string parent_turn_id, SubagentRequest request,
                                                           std::shared_ptr<trace::SubagentTraceSink> sink) = 0;

  // As dispatch_traced (as dispatch when `sink` is null), handing the child
  // the calling tool's services. This default is for dispatchers that have
  // no use for the handles: it drops them.
  virtual kelvo_base::Task<SubagentResult> dispatch_with_context(std::string parent_thread_id,
                                                                 std::string parent_turn_id,
                                                                 SubagentRequest request,
                                                                 std::shared_ptr<trace::SubagentTraceSink> sink,
                                                                 tools::ToolExecutionHandles handles);
};

// The exact tool names a lane lets through, in one table for every
// dispatcher and workflow: a scout's and a reviewer's read and search tools
// (also under Claude Code's names), an editor's those and the file-changing
// tools, a runner's the command tools alone.
const std::vector<std::string_view>& lane_tools(SubagentLane lane);
// Whether a tool name a sub-agent asks for changes state: one of an
// editor's file-changing tools or a runner's command tools.
bool is_state_changing_tool(std::string_view name) noexcept;

// Every sub-agent type available to the runtime: the dispatchers'
// definitions concatenated in registration order.
std::vector<SubagentDefinition> all_definitions(const std::vector<std::shared_ptr<SubagentDispatcher>>& dispatchers);

}  // namespace kelvo_api::subagents::dispatcher
