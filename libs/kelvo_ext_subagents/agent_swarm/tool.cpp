/*
 * Turns one `agent_swarm` call into a run of many children and their outcomes back into one tool
 * result. The call's arguments, role and policy are checked first; then a launcher and, where the
 * context has a progress sink, an observer are built and handed to the runner. The launcher sends
 * each spec to the dispatcher and folds the exit reason, or the text of an exception, into the
 * outcome the runner works with, marking rate limits on the way. The finished result is given
 * twice, as text and as JSON.
 */
#include "kelvo_ext_subagents/agent_swarm/tool.hpp"

#include <boost/system/system_error.hpp>

#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"
#include "kelvo_ext_subagents/role_selection.hpp"
#include "kelvo_ext_subagents/tool.hpp"

namespace kelvo_ext_subagents::agent_swarm {

namespace {

using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentRequest;
using kelvo_api::subagents::swarm::AgentSwarmChildKind;
using kelvo_api::subagents::swarm_spec::AgentSwarmRequest;
using kelvo_api::tools::ToolResult;
using kelvo_base::Json;

// Passes the runner's snapshots to the sink of the calling context, under the ids of the one tool
// call that started the swarm. The sink is used without a null check, so build this only when
// there is one, as execute does.
class SwarmProgressEmitter final : public AgentSwarmProgressObserver {
 public:
  SwarmProgressEmitter(std::string thread_id, std::string turn_id, std::string call_id,
                       std::shared_ptr<kelvo_api::subagents::swarm::AgentSwarmProgressSink> sink)
      : thread_id_(std::move(thread_id)), turn_id_(std::move(turn_id)), call_id_(std::move(call_id)),
        sink_(std::move(sink)) {}
  kelvo_base::Task<void> on_progress(AgentSwarmProgressSnapshot snapshot) const override {
    // The snapshot is a parameter of this coroutine and so lives in its frame until the awaited
    // emit has ended.
    auto emitting = sink_->emit_progress(thread_id_, turn_id_, call_id_, snapshot);
    co_await std::move(emitting);
  }

 private:
  std::string thread_id_, turn_id_, call_id_;
  std::shared_ptr<kelvo_api::subagents::swarm::AgentSwarmProgressSink> sink_;
};

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? kelvo_base::to_json(*value) : Json(nullptr);
}

}  // namespace

bool is_rate_limit_message(std::string_view message) {
  // The needles below are lower case, so the message has to be as well: "Too Many Requests"
  // becomes "too many requests" and matches.
  const std::string lower = kelvo_base::to_ascii_lower(message);
  for (std::string_view needle : {"rate limit", "rate_limit", "ratelimit", "too many requests", "429"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A failure reaches the runner in two ways: as an exit reason of a result the dispatcher returned,
// or as an exception turned into a failed run. Only the second is searched for a rate limit; a
// returned result leaves rate_limited false whatever its message says.
kelvo_base::Task<ChildRun> DispatcherChildLauncher::launch(AgentSwarmChildSpec spec) const {
  // With the swarm description "audit", index 3 and role "explore" the child is described as
  // "audit #3 (explore)". A child of the resume kind reads "resume" even when a role is set, and
  // one without a role reads "swarm".
  std::string label = spec.kind == AgentSwarmChildKind::Resume ? "resume"
                      : settings_.subagent_type                ? *settings_.subagent_type
                                                               : "swarm";
  SubagentRequest request;
  request.description = settings_.swarm_description + " #" + std::to_string(spec.index) + " (" + label + ")";
  request.prompt = spec.prompt;
  request.subagent_type = settings_.subagent_type;
  request.model = settings_.model;
  request.provider = settings_.provider;
  request.timeout_seconds = settings_.child_timeout_seconds;
  ChildRun run;
  try {
    auto dispatching = settings_.dispatcher->dispatch_with_context(settings_.parent_thread_id, settings_.parent_turn_id,
                                                                   std::move(request), settings_.trace_sink,
                                                                   settings_.handles);
    auto result = co_await std::move(dispatching);
    // A child that used up its rounds reached no conclusion, so it counts as failed, while one
    // stopped by time or cancellation counts as aborted. In each case the message, id and usage
    // below are still passed on.
    switch (result.exit_reason) {
      case SubagentExitReason::Completed: run.outcome = AgentSwarmChildOutcome::Completed; break;
      case SubagentExitReason::MaxTurns:
      case SubagentExitReason::Failed: run.outcome = AgentSwarmChildOutcome::Failed; break;
      case SubagentExitReason::Timeout:
      case SubagentExitReason::Cancelled: run.outcome = AgentSwarmChildOutcome::Aborted; break;
    }
    run.body = std::move(result.final_message);
    run.agent_id = std::move(result.thread_id);
    run.usage = std::move(result.usage);
  } catch (const boost::system::system_error&) {
    // This handler has to stand before the one for std::exception, from which system_error
    // derives; otherwise such an error would be reported as a failed child instead of leaving the
    // launch.
    throw;
  } catch (const std::exception& error) {
    // The exception's text is all that is known of the child here, so it serves both as the body
    // and as the input of the rate limit test. The agent id and usage stay empty.
    run.outcome = AgentSwarmChildOutcome::Failed;
    run.body = error.what();
    run.rate_limited = is_rate_limit_message(run.body);
  }
  co_return run;
}

// The three counts are taken from the result as they are, not counted again from the children, and
// the children keep the order they have there.
Json swarm_result_json(const AgentSwarmResult& result) {
  Json children = Json::array();
  for (const auto& child : result.children) {
    children.get_array().push_back(Json{{"index", child.index},
                                        {"kind", kelvo_base::to_json(child.kind)},
                                        {"item", or_null(child.item)},
                                        {"agent_id", or_null(child.agent_id)},
                                        {"outcome", kelvo_base::to_json(child.outcome)},
                                        {"state", or_null(child.state)},
                                        {"body", child.body},
                                        {"usage", or_null(child.usage)}});
  }
  return Json{{"completed", result.completed},
              {"failed", result.failed},
              {"aborted", result.aborted},
              {"children", std::move(children)}};
}

kelvo_api::tools::ToolSpec AgentSwarmTool::spec() const {
  // The roles offered here and the role check in execute both start from the dispatcher's
  // definitions, so a change of those reaches the two together.
  const std::string catalog = role_selection::configured_role_catalog(dispatcher_->definitions());
  std::string description =
      "Launch many subagents from one prompt template, resume existing subagents, or both. Provide a "
      "`prompt_template` containing the exact placeholder `{{item}}` and an `items` array (at least two) whose "
      "values fill the placeholder, or pass `resume_agent_ids` mapping existing agent ids to continuation prompts. "
      "This tool must be the only tool call in the response; issue multiple swarms sequentially. This tool "
      "dispatches configured roles only. Available exact role IDs and declared tools: " +
      catalog + ". Lane names are not role IDs; use spawn_agent for generic repository work when available.";
  // Properties by name and keys in the order models are offered them, so
  // that the spec needs no reordering.
  Json properties{
      {"description", Json{{"type", "string"}, {"description", "Short description for the whole swarm."}}},
      {"items", Json{{"type", "array"},
                     {"description", "Values that fill {{item}}; each launches one new child (at least two unless "
                                     "resume_agent_ids is provided)."},
                     {"items", Json{{"type", "string"}}}}},
      {"prompt_template",
       Json{{"type", "string"},
            {"description",
             "Prompt for each spawned child. The literal {{item}} placeholder is replaced with each item value."}}},
      {"resume_agent_ids",
       Json{{"type", "object"},
            {"additionalProperties", Json{{"type", "string"}}},
            {"description", "Map of existing subagent agent_id to the prompt used to resume it. Resumed children "
                            "are launched before new ones."}}},
      {"subagent_type", Json{{"type", "string"},
                             {"description", "Optional exact configured role ID used for every spawned child. "
                                             "Available roles: " +
                                                 catalog + ". Lane names such as scout are not role IDs."}}},
  };
  // Only the description is required by the schema, because the other fields a call needs depend
  // on whether it spawns, resumes or does both. That is left to the building of the specs in
  // execute, whose errors go back to the model as invalid_arguments.
  Json parameters{{"type", "object"},
                  {"required", Json::array({"description"})},
                  {"properties", std::move(properties)},
                  {"additionalProperties", false}};
  return {"agent_swarm", std::move(description), std::move(parameters)};
}

// The refusals come back as error results with a code, not as exceptions, and they all lie before
// the runner is called, so a refused call has started no child.
kelvo_base::Task<ToolResult> AgentSwarmTool::execute(kelvo_api::tools::ToolCall call,
                                                     kelvo_api::tools::ToolExecutionContext context) const {
  AgentSwarmRequest request;
  try {
    request = kelvo_base::from_json<AgentSwarmRequest>(call.arguments);
  } catch (const std::exception& error) {
    co_return tool::error_result(call.id, call.name, "invalid_arguments", error.what());
  }
  try {
    // Done apart from the building of the specs so that a wrong role gets a code of its own, which
    // the model can tell from malformed arguments.
    role_selection::validate_configured_subagent_type(dispatcher_->definitions(), request.subagent_type);
  } catch (const kelvo_base::Error& error) {
    co_return tool::error_result(call.id, call.name, "unknown_subagent_type", error.what());
  }
  std::vector<AgentSwarmChildSpec> specs;
  try {
    specs = kelvo_api::subagents::swarm_spec::build_agent_swarm_specs(request, config_);
  } catch (const kelvo_base::Error& error) {
    co_return tool::error_result(call.id, call.name, "invalid_arguments", error.what());
  }
  // Plan mode: the children get every tool their role declares, so a role
  // with a state-changing tool is refused before any child starts.
  if (context.policy_mode == kelvo_api::policy_mode::PolicyMode::Plan) {
    // One probe is enough for the whole swarm, since its children share one role. It carries
    // nothing but that role and is never dispatched.
    SubagentRequest probe;
    probe.subagent_type = request.subagent_type;
    if (auto refusal = tool::plan_mode_refusal(*dispatcher_, request.subagent_type, probe)) {
      co_return tool::error_result(call.id, call.name, "policy_mode", *refusal);
    }
  }

  DispatcherChildLauncher::Settings settings;
  settings.child_timeout_seconds = config_.child_timeout_seconds;
  settings.parent_thread_id = context.thread_id;
  settings.parent_turn_id = context.turn_id;
  settings.swarm_description = request.description;
  settings.handles = dispatcher::handles_of(context);
  settings.subagent_type = request.subagent_type;
  // Children follow the model and provider selected for the parent. Without a selection both stay
  // empty, and the in-process child loop then takes the role's model or the default one, and the
  // default provider.
  if (context.parent_model_selection) {
    settings.model = context.parent_model_selection->model;
    settings.provider = context.parent_model_selection->provider;
  }
  settings.dispatcher = dispatcher_;
  settings.trace_sink = context.subagent_trace_sink;
  auto launcher = std::make_shared<DispatcherChildLauncher>(std::move(settings));
  // Stays null when the context has no sink; the runner is then called without an observer.
  std::shared_ptr<const AgentSwarmProgressObserver> observer;
  if (context.swarm_progress_sink) {
    observer = std::make_shared<SwarmProgressEmitter>(context.thread_id, context.turn_id, call.id,
                                                      context.swarm_progress_sink);
  }
  // The handle is local and is not triggered here. An early stop comes from abandoning the awaited
  // run, which takes the child tasks with it.
  AgentSwarmCancel cancel;
  auto running = run_agent_swarm_with_observer(std::move(specs), std::move(launcher), config_, cancel,
                                               std::move(observer), timer_);
  AgentSwarmResult result = co_await std::move(running);

  ToolResult tool_result;
  tool_result.call_id = call.id;
  tool_result.name = call.name;
  tool_result.output = result.render_text();
  // The benchmark of this library reads `completed` under `agent_swarm`, so renaming these keys
  // breaks more than the display.
  tool_result.data = Json{{"summary", result.summary_line()}, {"agent_swarm", swarm_result_json(result)}};
  // Failed children do not make the call itself an error, even if no child completed: the counts
  // and each child's outcome tell what happened.
  tool_result.is_error = false;
  co_return tool_result;
}

}  // namespace kelvo_ext_subagents::agent_swarm
