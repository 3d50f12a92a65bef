// The tool and sub-agent trace methods outside a turn: the tools a turn
// would be offered, a direct call of a goal tool, and the sub-agent traces a
// turn left in its thread's stored events.
#include <algorithm>
#include <limits>

#include "kelvo_api/events/kind.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"

namespace kelvo_app_server {

using kelvo_api::events::EventKind;
namespace trace = kelvo_api::trace;

namespace {

// Page size, in deltas, of a trace read that names no limit.
constexpr std::uint64_t kTracePage = 100;
// The turn id of a tool call that no turn runs.
constexpr const char* kDirectTurn = "slash-command";

// Exact, case-sensitive list of the tools a client may run directly. handle_tool_call consults it
// before it looks at anything else in the request.
bool is_goal_tool(std::string_view name) { return name == "create_goal" || name == "update_goal" || name == "get_goal"; }

// Decodes one member of an event's payload as T. A missing key and a failed decode both give
// nullopt, so one bad record is skipped by the callers' loops and doesn't fail the whole request.
template <class T>
std::optional<T> payload_field(const kelvo_api::events::EventEnvelope& envelope, std::string_view key) {
  try {
    auto payload = envelope.event.payload_json();
    // The pointer refers into the local payload, so T has to be built before this function
    // returns.
    const auto* value = payload.find(key);
    if (value == nullptr) return std::nullopt;
    return kelvo_base::from_json<T>(*value);
  } catch (const std::exception&) {
    return std::nullopt;  // a record this build cannot read is left out
  }
}

}  // namespace

kelvo_base::Task<MethodOutcome> AppServer::handle_tools_list() {
  // A local copy, so the profile, provider and model used below all come from the same
  // configuration.
  const auto config = runtime_->config();
  const auto profile = kelvo_core::runtime::model_policy::model_profile_for_provider_model(config, config.provider,
                                                                                          config.model);
  auto specs = kelvo_core::runtime::tool_advertisement::filtered_tool_specs(runtime_->tool_catalog(), config,
                                                                           config.model, config.provider, profile,
                                                                           {}, {});
  kelvo_base::Json result = kelvo_base::Json::object();
  result["tools"] = kelvo_base::to_json(specs);
  co_return MethodOutcome(std::move(result));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_tool_call(ToolCallParams params) {
  // Tested before the thread id, so a request that is wrong in both ways gets the invalid-params
  // answer about the tool.
  if (!is_goal_tool(params.tool_name)) {
    co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "tool cannot be called directly: " + params.tool_name,
                           std::nullopt};
  }
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  // A name on the allowed list can still be absent from the registry. That is answered as an
  // internal error, since the client's name was acceptable.
  auto tool = runtime_->tool_registry().get(params.tool_name);
  if (!tool) co_return internal_error("tool not found: " + params.tool_name);
  kelvo_api::tools::ToolCall call;
  // Derived from the name alone: get_goal gives "slash-get_goal".
  call.id = "slash-" + params.tool_name;
  call.name = params.tool_name;
  // The text form must be made before the next line moves the arguments out of params.
  call.raw_arguments = kelvo_base::to_json_string(params.arguments);
  call.arguments = std::move(params.arguments);
  call.thread_id = params.thread_id;
  call.turn_id = kDirectTurn;
  const auto config = runtime_->config();
  // Stays empty when no workspace is configured, and the context is then built without one.
  std::optional<std::string> workspace;
  if (config.workspace) workspace = config.workspace->string();
  // Gets the same thread and turn ids as the call, so the tool sees one identity in both.
  auto context = runtime_->tool_execution_context(params.thread_id, kDirectTurn, config.policy_mode, workspace,
                                                  config.command_shell);
  std::optional<JsonRpcError> failure;
  kelvo_api::tools::ToolResult output;
  try {
    // Gives up both call and context; neither may be used after this line.
    output = co_await tool->execute(std::move(call), std::move(context));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  kelvo_base::Json result = kelvo_base::Json::object();
  result["text"] = output.output;
  // A tool that ran and reported a failure still gets a normal result with this flag set. Only a
  // thrown exception becomes a JSON-RPC error.
  result["is_error"] = output.is_error;
  co_return MethodOutcome(std::move(result));
}

// Folds the thread's created, completed and failed events into one summary per trace. Traces keep
// the order in which they were first seen, each with its latest summary: created A, created B,
// completed A gives A as completed, then B as created.
kelvo_base::Task<MethodOutcome> AppServer::handle_subagent_traces_list(SubagentTracesListParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot;
  try {
    snapshot = co_await runtime_->load_thread(params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  std::vector<trace::SubagentTraceSummary> traces;
  // A thread with no snapshot gives an empty list, not an error.
  if (snapshot) {
    for (const auto& envelope : snapshot->events) {
      const auto kind = envelope.event.variant();
      if (kind != EventKind::SubagentTraceCreated && kind != EventKind::SubagentTraceCompleted &&
          kind != EventKind::SubagentTraceFailed) {
        continue;
      }
      auto summary = payload_field<trace::SubagentTraceSummary>(envelope, "summary");
      // The thread may hold traces of many turns, so the parent recorded in the summary decides
      // whether a trace belongs to the requested one.
      if (!summary || summary->parent.thread_id != params.thread_id || summary->parent.turn_id != params.turn_id) {
        continue;
      }
      // Compares by trace id while summary is still intact; it is moved from only after the
      // search.
      auto seen = std::find_if(traces.begin(), traces.end(),
                               [&](const trace::SubagentTraceSummary& s) { return s.trace_id == summary->trace_id; });
      if (seen == traces.end()) {
        traces.push_back(std::move(*summary));
      } else {
        *seen = std::move(*summary);
      }
    }
  }
  kelvo_base::Json result = kelvo_base::Json::object();
  result["traces"] = kelvo_base::to_json(traces);
  co_return MethodOutcome(std::move(result));
}

// Collects all deltas of the trace in stored order, then cuts one page out of them. An unknown
// thread or trace gives no events and a null nextOffset.
kelvo_base::Task<MethodOutcome> AppServer::handle_subagent_trace_read(SubagentTraceReadParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot;
  try {
    snapshot = co_await runtime_->load_thread(params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  std::vector<trace::SubagentTraceDelta> deltas;
  if (snapshot) {
    for (const auto& envelope : snapshot->events) {
      if (envelope.event.variant() != EventKind::SubagentTraceDelta) continue;
      // Deltas that can't be decoded are dropped here, before counting, so offsets number only the
      // decoded ones.
      auto delta = payload_field<trace::SubagentTraceDelta>(envelope, "delta");
      if (delta && delta->trace_id == params.trace_id) deltas.push_back(std::move(*delta));
    }
  }
  const std::uint64_t count = deltas.size();
  // Clamped so the window's first iterator never passes the end of the vector.
  const std::uint64_t start = std::min(params.offset, count);
  // At least 1, so following nextOffset moves forward on each read.
  const std::uint64_t page = params.limit ? std::max<std::uint64_t>(*params.limit, 1) : kTracePage;
  // Addition that stops at the maximum. With start 5 and the largest 64-bit limit, a plain sum
  // would wrap to 4, putting the window's end before its start.
  const std::uint64_t reach = start > std::numeric_limits<std::uint64_t>::max() - page
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start + page;
  const std::uint64_t end = std::min(reach, count);
  std::vector<trace::SubagentTraceDelta> window(deltas.begin() + static_cast<std::ptrdiff_t>(start),
                                                deltas.begin() + static_cast<std::ptrdiff_t>(end));
  kelvo_base::Json result = kelvo_base::Json::object();
  result["traceId"] = params.trace_id;
  result["events"] = kelvo_base::to_json(window);
  // Null once the page reaches the last delta. With 250 deltas and the default page, offset 100
  // gives 200, while offsets 150 and 200 both give null.
  result["nextOffset"] = reach < count ? kelvo_base::Json(end) : kelvo_base::Json();
  co_return MethodOutcome(std::move(result));
}

namespace turn_tools {
// Binds each method name to its handler. tools/list is registered as taking no params; the other
// three have their params decoded into a record first.
void register_methods(RpcRouter& router) {
  register_no_params(router, "tools/list", &AppServer::handle_tools_list);
  register_typed(router, "tools/call", &AppServer::handle_tool_call);
  register_typed(router, "turn/subagentTraces/list", &AppServer::handle_subagent_traces_list);
  register_typed(router, "turn/subagentTrace/read", &AppServer::handle_subagent_trace_read);
}
}  // namespace turn_tools

}  // namespace kelvo_app_server
