// The request a compaction starts from: the thread's last request when it has
// sent one, else one assembled from its stored settings the way a turn would.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kelvo_api/browser_routing.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"

namespace kelvo_core::runtime::transcript_compaction {

namespace {

using kelvo_api::inference_request::AgentInferenceRequest;

// Builds a request with an empty transcript for a compaction to fill. The policy mode and the
// search settings are read afresh, then the thread's last request is copied out of the registry.
// If there is one, it is refreshed with those settings and its instructions are applied again,
// using the tool names collected here. If not, tools, instructions and model are put together from
// the thread's overrides and the context the turn inherited. The registry's maps are read under
// their mutexes, which are released before the next await.
std::vector<std::string> tool_names(const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& spec : tools) names.push_back(spec.name);
  return names;
}

}  // namespace

// When a last request exists, the given provider and model choose its tool search setting only;
// its stored model, tools and tool choice stay as they were sent.
kelvo_base::Task<AgentInferenceRequest> compaction_request_template(CompactionHost& host, std::string thread_id,
                                                                    std::string turn_id, std::string provider_id,
                                                                    std::string model_id) {
  const auto mode = co_await host.effective_policy_mode_for_thread(thread_id);
  const RuntimeConfig settings = host.config();
  const auto tool_search = model_policy::tool_search_for_provider_model(settings, provider_id, model_id);
  const kelvo_api::inference_request::HostedWebSearchConfig hosted_web_search{settings.hosted_web_search};

  TurnRegistry& turns = host.turn_registry();
  std::optional<AgentInferenceRequest> last;
  {
    // The entry is copied because another turn may replace it once the lock is gone. The block
    // ends before any await, since a coroutine may resume on another thread and a mutex must be
    // unlocked by the thread that locked it.
    std::lock_guard lock(turns.latest_requests_mutex);
    if (auto found = turns.latest_requests.find(thread_id); found != turns.latest_requests.end()) {
      last = found->second;
    }
  }
  const auto goals = host.goal_controller();

  if (last) {
    AgentInferenceRequest request = std::move(*last);
    // Every caller sends a transcript of its own.
    request.transcript.clear();
    request.runtime.tool_search = tool_search;
    request.runtime.hosted_web_search = hosted_web_search;
    if (goals) {
      request.instructions = co_await goals->apply_goal_instructions(thread_id, std::move(request.instructions), mode);
    }
    // Taken from the request's kept tools, so the instructions match what it advertises.
    const auto names = tool_names(request.tools);
    request.instructions = instructions::apply_parallel_web_tools(std::move(request.instructions), names);
    request.instructions = kelvo_api::browser_routing::apply_browser_routing(std::move(request.instructions), names);
    co_return request;
  }

  const ThreadTurnOverrides overrides = co_await host.thread_turn_overrides(thread_id);
  const auto profile = model_policy::model_profile_for_provider_model(settings, provider_id, model_id);

  AgentInferenceRequest request;
  request.tools = tool_advertisement::filtered_tool_specs(host, settings, model_id, provider_id, profile,
                                                         overrides.tool_allowlist, overrides.external_tools);
  std::optional<InheritedTurnContext> inherited;
  {
    // Keyed by turn, unlike the last requests, which are keyed by thread.
    std::shared_lock lock(turns.inherited_mutex);
    if (auto found = turns.inherited.find(turn_id); found != turns.inherited.end()) inherited = found->second;
  }
  if (inherited) {
    request.instructions.system = inherited->system;
    request.instructions.developer = inherited->developer;
    request.instructions.developer_context = inherited->developer_context;
  } else {
    request.instructions.system = instructions::default_instructions().system;
  }
  // Added after inherited developer text, not in its place. With none inherited, an override of
  // "Be brief" becomes a line break followed by "Be brief". Goal instructions come afterwards, so
  // they are applied to the merged text.
  if (overrides.developer_instructions) {
    std::string developer = request.instructions.developer.value_or("");
    developer += '\n';
    developer += *overrides.developer_instructions;
    request.instructions.developer = std::move(developer);
  }
  if (goals) {
    request.instructions = co_await goals->apply_goal_instructions(thread_id, std::move(request.instructions), mode);
  }
  request.model = kelvo_api::model_ref::ModelSelection::kelvo(provider_id, model_id);
  request.tool_choice = kelvo_api::tools::tool_choice::Auto{};
  request.metadata = kelvo_base::Json::object();
  request.runtime.profile = kelvo_api::inference_request::RuntimeProfile::Interactive;
  request.runtime.tool_search = tool_search;
  request.runtime.hosted_web_search = hosted_web_search;
  co_return request;
}

}  // namespace kelvo_core::runtime::transcript_compaction
