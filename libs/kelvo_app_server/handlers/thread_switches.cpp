// "thread/set_ultra_mode" and "thread/set_agent_swarm_mode": one thread's
// own switch, or (without a thread id) the runtime-wide one that every thread
// without its own follows. Turns prepared afterwards see the change.
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/thread_operations.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

namespace swarm = kelvo_api::subagents::swarm;
using kelvo_api::events::EventKind;

namespace {

// Changes the ultra-mode or agent-swarm switch in the runtime, announces the change and answers
// with the value then in force. Both handlers take the same steps in the same order: write the
// switch, emit the event, read the switch back. This helper builds their answer, with a null
// threadId for the runtime-wide switch.
kelvo_base::Json switch_result(const std::optional<std::string>& thread_id, bool enabled) {
  kelvo_base::Json result = kelvo_base::Json::object();
  result["threadId"] = thread_id ? kelvo_base::Json(*thread_id) : kelvo_base::Json();
  result["enabled"] = enabled;
  return result;
}

}  // namespace

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_set_ultra_mode(ThreadSetUltraModeParams params) {
  runtime_->set_ultra_mode(params.thread_id, params.enabled);
  // The event needs a thread id, so a runtime-wide change uses the word "runtime" in its place.
  swarm::UltraModeChanged changed{params.thread_id.value_or("runtime"), std::nullopt, params.enabled, params.trigger,
                                  kelvo_base::DateTime::now_utc()};
  auto event = thread_operations::event_from(EventKind::UltraModeChanged, changed);
  co_await runtime_->emit(std::move(event));
  // Read after the emit, which can suspend. If another request flips the switch meanwhile, the
  // answer shows the newer value while the event carries the requested one.
  const bool now = params.thread_id ? runtime_->ultra_mode_for_thread(*params.thread_id) : runtime_->config().ultra_mode;
  co_return MethodOutcome(switch_result(params.thread_id, now));
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_set_agent_swarm_mode(ThreadSetAgentSwarmModeParams params) {
  runtime_->set_agent_swarm_mode(params.thread_id, params.enabled);
  // Follows the ultra-mode event, including "runtime" as the id of a runtime-wide change.
  swarm::AgentSwarmModeChanged changed{params.thread_id.value_or("runtime"), std::nullopt, params.enabled,
                                       params.trigger, kelvo_base::DateTime::now_utc()};
  auto event = thread_operations::event_from(EventKind::AgentSwarmModeChanged, changed);
  co_await runtime_->emit(std::move(event));
  // A thread's value is asked of the runtime by id; the runtime-wide one is read from its config.
  const bool now =
      params.thread_id ? runtime_->agent_swarm_mode_for_thread(*params.thread_id) : runtime_->config().agent_swarm_mode;
  co_return MethodOutcome(switch_result(params.thread_id, now));
}

namespace thread_switches {
void register_methods(RpcRouter& router) {
  register_typed(router, "thread/set_agent_swarm_mode", &AppServer::handle_thread_set_agent_swarm_mode);
  register_typed(router, "thread/set_ultra_mode", &AppServer::handle_thread_set_ultra_mode);
}
}  // namespace thread_switches

}  // namespace kelvo_app_server
