/*
 * Turns a model's tool call into one child run, and the child's answer back into a tool result.
 * execute decodes and checks the arguments, builds a SubagentRequest, lets plan_mode_refusal
 * inspect it in plan mode, awaits the dispatcher and packs the outcome. Refusals and failed
 * dispatches go through error_result, so the model sees them as results; a boost system_error from
 * the dispatch instead leaves execute as an exception. spec describes the same arguments to the
 * model, and the contributor registers tools that share one dispatcher.
 */
#include "kelvo_ext_subagents/tool.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_subagents/agent_swarm/tool.hpp"
#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"
#include "kelvo_ext_subagents/dispatcher/policy.hpp"
#include "kelvo_ext_subagents/role_selection.hpp"

namespace kelvo_ext_subagents::tool {

namespace {

using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentLane;
using kelvo_api::subagents::dispatcher::SubagentRequest;
using kelvo_api::subagents::dispatcher::SubagentResult;
using kelvo_api::tools::ToolResult;
using kelvo_base::Json;

// Holds the decoded arguments until execute has checked them and moved them into a
// SubagentRequest. The two plain strings are the keys that spec lists as required; the optional
// members are the rest. A new argument needs a member here, a field in json_record, a property in
// spec and a line in execute.
struct TaskToolArguments {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> tools;
  std::optional<SubagentLane> lane;
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::uint64_t> parent_deadline_seconds;
  std::optional<Json> inputs;
  std::optional<std::uint64_t> timeout_seconds;
};
// Refusing unknown fields matches additionalProperties being false in spec, so a misspelt key is
// reported as invalid_arguments instead of being silently ignored.
constexpr auto json_record(kelvo_base::JsonTag<TaskToolArguments>) {
  using kelvo_base::field;
  using A = TaskToolArguments;
  return kelvo_base::record<A>("TaskToolArguments", field("description", &A::description),
                               field("prompt", &A::prompt), field("subagent_type", &A::subagent_type),
                               field("model", &A::model), field("tools", &A::tools), field("lane", &A::lane),
                               field("max_concurrent", &A::max_concurrent),
                               field("allowed_tools", &A::allowed_tools),
                               field("parent_deadline_seconds", &A::parent_deadline_seconds),
                               field("inputs", &A::inputs), field("timeout_seconds", &A::timeout_seconds))
      .deny_unknown_fields();
}

Json string_property(std::string description) {
  return Json{{"type", "string"}, {"description", std::move(description)}};
}
Json string_array_property(std::string description) {
  return Json{{"type", "array"}, {"description", std::move(description)}, {"items", Json{{"type", "string"}}}};
}
// The minimum is only declared to the model here; execute tests timeout_seconds and max_concurrent
// for zero itself.
Json integer_property(std::string description) {
  return Json{{"type", "integer"}, {"description", std::move(description)}, {"minimum", 1}};
}

// Derives the error kind from the wording of an exception's message, so rewording such a message
// can change the kind the model sees. The first match wins: a message holding both "subagent tool"
// and "timeout" becomes tool_whitelist. Anything unmatched, an empty message included, is
// dispatch_failed.
std::string failure_code(std::string_view message) {
  auto has = [&](std::string_view needle) { return message.find(needle) != std::string_view::npos; };
  if (has("unknown subagent type")) return "unknown_subagent_type";
  if (has("not allowed by subagent") || has("subagent tool") || has("unavailable tool") ||
      has("has no tools compatible with")) {
    return "tool_whitelist";
  }
  if (has("timed out") || has("timeout")) return "timeout";
  return "dispatch_failed";
}

}  // namespace

ToolResult error_result(std::string call_id, std::string tool_name, std::string_view code, std::string message) {
  ToolResult result;
  result.call_id = std::move(call_id);
  result.name = std::move(tool_name);
  // The message is copied into the data before the next line moves it into the output; swapping
  // the two would leave the data with a moved-from string.
  result.data = Json{{"error", Json{{"kind", code}, {"message", message}}}};
  result.output = std::move(message);
  result.is_error = true;
  return result;
}

// Works from the cheapest evidence to the dearest: first the lane, then the tool names in the
// request, then the tools the role would really hold once the request's limits are applied. The
// last step repeats the dispatcher's narrowing on a copy of the role's list, so nothing is changed
// by asking.
std::optional<std::string> plan_mode_refusal(const kelvo_api::subagents::dispatcher::SubagentDispatcher& dispatcher,
                                             const std::optional<std::string>& agent_type,
                                             const SubagentRequest& request) {
  constexpr std::string_view kLanes = "plan mode only allows scout or reviewer subagent lanes";
  constexpr std::string_view kTools = "plan mode blocks editor, runner, write, and process subagent tools";
  // These two lanes are refused outright, even if the role itself declares only read-only tools.
  if (request.lane && (*request.lane == SubagentLane::Editor || *request.lane == SubagentLane::Runner)) {
    return std::string(kLanes);
  }
  // A state-changing name in either list is refused even when the role does not declare that tool.
  for (const auto* list : {&request.tools, &request.allowed_tools}) {
    if (!*list) continue;
    for (const std::string& name : **list) {
      if (is_state_changing_tool(name)) return std::string(kTools);
    }
  }
  // The request alone is not enough: a role that declares a state-changing
  // tool would still get it unless the request's lists or lane take it away.
  std::optional<std::string> type = agent_type;
  // A request without a type falls back to the in-process dispatcher's default agent, so that this
  // role's declared tools are examined too.
  if (!type) {
    if (const auto* in_process = dynamic_cast<const dispatcher::InProcessDispatcher*>(&dispatcher)) {
      type = in_process->config().default_agent;
    }
  }
  if (!type) return std::nullopt;
  for (const auto& definition : dispatcher.definitions()) {
    if (definition.agent_type != *type) continue;
    // Narrowed in place by the calls below, hence a copy. For example, a role declaring one
    // reading and one writing tool passes if the request's tools list names only the reading one,
    // and is refused if there are no lists or lane to remove the writer.
    std::vector<std::string> names = definition.tools;
    try {
      dispatcher::policy::apply_explicit_tool_restriction(definition, names, request.tools);
      dispatcher::policy::apply_explicit_tool_restriction(definition, names, request.allowed_tools);
    } catch (const kelvo_base::Error&) {
      return std::nullopt;  // the dispatcher refuses the request itself
    }
    // Applied after both explicit lists, so the check below sees only what survives all three
    // limits.
    if (request.lane) dispatcher::policy::apply_lane_tool_restriction(*request.lane, names);
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_state_changing_tool(n); })) {
      return std::string(kTools);
    }
  }
  return std::nullopt;
}

kelvo_api::tools::ToolSpec TaskTool::spec() const {
  // Built from the dispatcher's definitions on each call, so the text follows the roles it
  // currently reports.
  const std::string catalog = role_selection::configured_role_catalog(dispatcher_->definitions());
  std::string description;
  if (fixed_type_) {
    description = "Dispatch the " + *fixed_type_ + " subagent and return its final message.";
  } else {
    description =
        "Dispatch a configured subagent and return its final message. Children inherit the parent thread's live "
        "provider/model unless model is overridden. When fanout is large, set max_concurrent to the requested "
        "parallel count. Available exact role IDs and declared tools: " +
        catalog +
        ". Lanes only restrict a selected role's tools; they do not create a role or grant tools. Use spawn_agent "
        "for generic repository work when available.";
  }
  // Properties by name and keys in the order models are offered them, so
  // that the spec needs no reordering.
  Json properties{
      {"allowed_tools", string_array_property("Optional explicit allowed-tool cap in addition to the subagent definition.")},
      {"description", string_property("Short label for the child task.")},
      {"inputs", Json{{"type", "object"}, {"description", "Optional freeform structured context for the child task."}}},
      {"lane", Json{{"type", "string"},
                    {"description",
                     "Optional restrictive execution lane for policy, concurrency, and summary expectations. It "
                     "intersects the selected role's declared tools and never grants additional tools."},
                    {"enum", Json::array({"scout", "editor", "reviewer", "runner"})}}},
      {"max_concurrent",
       integer_property("Optional concurrency target for this request's lane. Raises the lane default when the user "
                        "asks to spawn many agents in parallel (for example 10-20). Capped by the dispatcher global "
                        "limit.")},
      {"model", string_property("Optional model override.")},
      {"parent_deadline_seconds", integer_property("Optional remaining parent deadline budget in seconds.")},
      {"prompt", string_property("Full instructions for the child agent.")},
      {"subagent_type", string_property("Optional exact configured role ID. Available roles: " + catalog +
                                        ". Lane names such as scout are not role IDs.")},
      {"timeout_seconds", integer_property("Optional timeout for the child run.")},
      {"tools", string_array_property("Optional additional restriction over the subagent tool whitelist.")},
  };
  // A role tool offers the same parameters as the general one; its fixed type overrides any
  // subagent_type in execute.
  Json parameters{{"type", "object"},
                  {"required", Json::array({"description", "prompt"})},
                  {"properties", std::move(properties)},
                  {"additionalProperties", false}};
  return {name_, std::move(description), std::move(parameters)};
}

// Checks run from cheap to costly and each one ends the call with its own error kind, so no child
// is started for a request that fails here. The type is validated before the plan mode check,
// which looks the role up by that type.
kelvo_base::Task<ToolResult> TaskTool::execute(kelvo_api::tools::ToolCall call,
                                               kelvo_api::tools::ToolExecutionContext context) const {
  TaskToolArguments args;
  try {
    args = kelvo_base::from_json<TaskToolArguments>(call.arguments);
  } catch (const std::exception& error) {
    co_return error_result(call.id, call.name, "invalid_arguments", error.what());
  }
  auto invalid = [&](const char* message) { return error_result(call.id, call.name, "invalid_arguments", message); };
  // Trimming is only for the test: text made of blanks is refused, but accepted text is passed on
  // with its surrounding blanks.
  if (kelvo_base::trim(args.description).empty()) co_return invalid("description must not be empty");
  if (kelvo_base::trim(args.prompt).empty()) co_return invalid("prompt must not be empty");
  if (args.timeout_seconds && *args.timeout_seconds < 1) co_return invalid("timeout_seconds must be at least 1");
  if (args.max_concurrent && *args.max_concurrent < 1) co_return invalid("max_concurrent must be at least 1");

  SubagentRequest request;
  request.description = std::move(args.description);
  request.prompt = std::move(args.prompt);
  // A role tool's fixed type wins over whatever the model sent. It is copied, since the tool
  // object serves further calls.
  request.subagent_type = fixed_type_ ? fixed_type_ : std::move(args.subagent_type);
  request.tools = std::move(args.tools);
  request.lane = args.lane;
  request.max_concurrent = args.max_concurrent;
  request.allowed_tools = std::move(args.allowed_tools);
  request.parent_deadline_seconds = args.parent_deadline_seconds;
  request.inputs = std::move(args.inputs);
  request.timeout_seconds = args.timeout_seconds;
  if (context.parent_model_selection) {
    // The provider comes from the parent even when the model is overridden: a parent on provider P
    // with model A and an argument of B gives P with B.
    request.provider = context.parent_model_selection->provider;
    request.model = args.model ? std::move(args.model) : std::optional<std::string>(context.parent_model_selection->model);
  } else {
    request.model = std::move(args.model);
  }

  try {
    role_selection::validate_configured_subagent_type(dispatcher_->definitions(), request.subagent_type);
  } catch (const kelvo_base::Error& error) {
    co_return error_result(call.id, call.name, "unknown_subagent_type", error.what());
  }
  if (context.policy_mode == kelvo_api::policy_mode::PolicyMode::Plan) {
    if (auto refusal = plan_mode_refusal(*dispatcher_, request.subagent_type, request)) {
      co_return error_result(call.id, call.name, "policy_mode", *refusal);
    }
  }

  // Copied because the request is moved into the dispatcher below, while the output's heading
  // still needs the description.
  const std::string description = request.description;
  // Stays empty if the dispatch throws, which is how the code after the try block tells a failed
  // dispatch from a child that ran and ended badly.
  std::optional<SubagentResult> outcome;
  std::string failure;
  try {
    auto dispatching = dispatcher_->dispatch_with_context(context.thread_id, context.turn_id, std::move(request),
                                                          context.subagent_trace_sink, dispatcher::handles_of(context));
    outcome = co_await std::move(dispatching);
  } catch (const boost::system::system_error&) {
    throw;  // the call itself was cancelled
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!outcome) co_return error_result(call.id, call.name, failure_code(failure), failure);

  SubagentResult& result = *outcome;
  Json data{{"thread_id", result.thread_id},
            {"turn_id", result.turn_id},
            {"agent_type", result.agent_type},
            {"model", result.model ? Json(*result.model) : Json(nullptr)},
            {"usage", result.usage ? kelvo_base::to_json(*result.usage) : Json(nullptr)},
            {"exit_reason", kelvo_base::to_json(result.exit_reason)}};
  // Refers into data, so the insertions through it must be done before data is moved into the tool
  // result. The keys added below are left out when there is no value, whereas model and usage
  // above are present as null.
  auto& object = data.get_object();
  if (result.transcript) object.insert_or_assign("transcript", *result.transcript);
  if (const Json* lane = result.metadata.find("lane")) object.insert_or_assign("lane", *lane);
  if (const Json* contract = result.metadata.find("summary_contract")) {
    object.insert_or_assign("summary_contract", *contract);
  }
  // A child that stopped early still returns its final message, usage and any transcript; only the
  // error flag and the added error entry set it apart.
  const bool completed = result.exit_reason == SubagentExitReason::Completed;
  if (!completed) {
    // An error recorded by the dispatcher takes precedence, as it can say more than a kind derived
    // from the exit reason.
    if (const Json* error = result.metadata.find("error")) {
      object.insert_or_assign("error", *error);
    } else {
      // Remains the kind for an exit reason not named below.
      std::string kind = "dispatch_failed";
      if (result.exit_reason == SubagentExitReason::Cancelled) kind = "cancelled";
      if (result.exit_reason == SubagentExitReason::MaxTurns) kind = "max_turns";
      if (result.exit_reason == SubagentExitReason::Timeout) kind = "timeout";
      object.insert_or_assign("error", Json{{"kind", kind}});
    }
  }
  ToolResult tool_result;
  tool_result.call_id = call.id;
  tool_result.name = call.name;
  tool_result.output = result.agent_type + ": " + description + "\n\n" + result.final_message;
  tool_result.data = std::move(data);
  tool_result.is_error = !completed;
  co_return tool_result;
}

// The general tool is registered unconditionally, the others by configuration. Role tools are made
// from the definitions present at this moment, so a role that appears later gets none until
// contribute runs again. A role called reviewer is offered as task_reviewer.
void TaskToolContributor::contribute(kelvo_api::tools::ToolRegistry& registry) const {
  registry.register_tool(std::make_shared<TaskTool>("task", std::nullopt, dispatcher_));
  if (config_.agent_swarm_enabled) {
    registry.register_tool(std::make_shared<agent_swarm::AgentSwarmTool>(config_.agent_swarm.clamped(), dispatcher_));
  }
  if (config_.register_role_tools) {
    for (const auto& definition : dispatcher_->definitions()) {
      registry.register_tool(std::make_shared<TaskTool>("task_" + definition.agent_type, definition.agent_type, dispatcher_));
    }
  }
}

}  // namespace kelvo_ext_subagents::tool
