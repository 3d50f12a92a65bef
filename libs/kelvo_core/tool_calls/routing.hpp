// Tool-call routing: every tool call a model makes passes through
// route_tool_call before anything acts on the workspace. Routing checks the
// allowlists, looks the tool up, validates its arguments, runs the
// "PreToolUse" hooks, decides the call under the thread's policy mode, waits
// for approval where needed and hands the call to execute_authorized_tool.
// Every refusal ends in one persisted error record (is_error set) that the
// model reads in place of the tool's output; only failures of the machinery
// (persistence, the execution lease, the thread store, the policy gate) are
// thrown, and such a failure ends the round.
//
// The host and state must outlive every routing started on them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"

namespace kelvo_core::tool_calls {

class ToolCallState;
class WorkspaceChangeBaseline;

// Where execution leaves the tool's full result (before the output is fitted
// to the transcript), for callers that need more than the record.
struct ToolResultSlot {
  std::optional<kelvo_api::tools::ToolResult> result;
};

// Whole seconds until the deadline: none without one, 0 once it is not in
// the future, otherwise at least 1.
std::optional<std::uint64_t> deadline_remaining_seconds(std::optional<kelvo_base::DateTime> deadline,
                                                        kelvo_base::DateTime now = kelvo_base::DateTime::now_utc());

// "task", or "task_..." without a dot: tools that start sub-agent work.
bool is_task_tool(std::string_view name) noexcept;

// The argument text read as JSON, or {"raw": text} when it does not parse.
kelvo_base::Json display_arguments_of(std::string_view arguments_text);

kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> route_tool_call(
    RoutingHost& host, ToolCallState& state, std::string thread_id, std::string turn_id,
    kelvo_api::inference_events::ToolCallCompleted call, std::optional<kelvo_base::DateTime> deadline,
    std::optional<std::string> workspace_root, std::shared_ptr<ToolResultSlot> slot);

// route_tool_call for a call whose argument text the transcript's record
// holds: the routing and the tool share that text, not copies of it.
kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> route_recorded_tool_call(
    RoutingHost& host, ToolCallState& state, std::string thread_id, std::string turn_id, std::string call_id,
    std::string tool_name, kelvo_base::SharedText arguments, std::optional<kelvo_base::DateTime> deadline,
    std::optional<std::string> workspace_root, std::shared_ptr<ToolResultSlot> slot);

// route_tool_call for a routing that runs as a task of its own: it holds
// the host and the state until it ends.
kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> route_owned_tool_call(
    std::shared_ptr<RoutingHost> host, std::shared_ptr<ToolCallState> state, std::string thread_id,
    std::string turn_id, kelvo_api::inference_events::ToolCallCompleted call,
    std::optional<kelvo_base::DateTime> deadline, std::optional<std::string> workspace_root);

// Routes a round's calls in order: consecutive calls of shared tools start
// together when `concurrent` is on and nothing in the round forbids it
// (a coordinator tool, or a registered tool of the unlocked mode); every
// other call is routed alone. Records come back in the calls' order. The
// first routing error stops the round: calls of its batch still running are
// dropped, no later call starts, and the error is rethrown.
//
// Held by shared pointers: the routings of a batch run as tasks of their own,
// which a dropped round aborts and which may outlive the round's frame by a
// suspension.
kelvo_base::Task<std::vector<kelvo_api::transcript::ToolResultRecord>> route_tool_calls(
    std::shared_ptr<RoutingHost> host, std::shared_ptr<ToolCallState> state, std::string thread_id, std::string turn_id,
    std::vector<kelvo_api::inference_events::ToolCallCompleted> calls, std::optional<kelvo_base::DateTime> deadline,
    std::optional<std::string> workspace_root, bool concurrent);

// Whether a call runs a command whose file changes nobody names, and so is
// compared with version control before and after: a call of a tool named
// "shell" or "exec_command" (whoever provides it: a client's tool of that
// name runs a command as much as the built-in one does), or of a tool that
// declares it runs commands.
bool runs_unnamed_changes(std::string_view tool_name, const kelvo_api::tools::ToolExecutor* executor) noexcept;

// The files a command changed in `root`, against `baseline`, announced as
// the call's observed change; nothing when there is no resolver or nothing
// changed.
kelvo_base::Task<void> emit_observed_changes(RoutingHost& host, const std::string& thread_id,
                                             const std::string& turn_id, const std::string& call_id,
                                             const std::string& tool_name, const std::string& root,
                                             const WorkspaceChangeBaseline& baseline);

// Everything execution needs of an admitted call.
struct AuthorizedToolCall {
  std::string thread_id;
  std::string turn_id;
  // Never null. Lent to whoever reads it on the way; the tool takes its
  // arguments when no one else holds it, and nothing reads them after.
  std::shared_ptr<kelvo_api::tools::ToolCall> call;
  kelvo_base::Json display_arguments;  // what display reads of the model's arguments
  std::shared_ptr<kelvo_api::tools::ToolExecutor> executor;
  kelvo_api::tools::ToolExecutionContext context;
  RemoteRoute route;
  std::optional<std::string> workspace_root;
  std::optional<kelvo_base::DateTime> deadline;
  std::shared_ptr<ToolResultSlot> slot;
  bool artifact_output = true;
};

// Runs the call once under the locks its mode asks for, acts on its result's
// metadata, fits its output to the transcript, persists and announces it.
kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> execute_authorized_tool(RoutingHost& host,
                                                                                  ToolCallState& state,
                                                                                  AuthorizedToolCall authorized);

// Where a tool's output may be kept as a context artifact.
struct ToolOutputPlace {
  std::string thread_id;
  std::string turn_id;
  std::string call_id;
  std::string tool_name;
  bool artifact_output = true;
  // The call's own store; the host's when null.
  std::shared_ptr<kelvo_api::artifacts::ContextArtifactAccess> artifacts;
};

// The text the transcript carries for `output`: capped, or stored whole as
// a context artifact when it is over the inline limits and `place` allows
// that (then the artifact's preview and note). `output` is lent, not kept.
kelvo_base::Task<std::string> format_tool_output_for_transcript(RoutingHost& host, ToolOutputPlace place,
                                                                std::string& output);

// Persists the record as the turn's next transcript item, then announces
// "tool.call_completed". Throws when either fails.
kelvo_base::Task<void> persist_and_emit_tool_result(RoutingHost& host, std::string thread_id, std::string turn_id,
                                                    kelvo_api::transcript::ToolResultRecord record);

// Ends a call that failed before its tool ran: an error record carrying the
// message, persisted and announced. The display payload names the tool only
// when `name_in_display` is set.
kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> finish_tool_error(
    RoutingHost& host, std::string thread_id, std::string turn_id, std::string call_id, std::string message,
    std::optional<std::string> tool_name, kelvo_base::Json arguments, bool name_in_display);

}  // namespace kelvo_core::tool_calls
