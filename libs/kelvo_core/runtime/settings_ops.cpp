// Changing and reading the runtime's settings while it runs. Each takes the
// settings lock only for the copy or the change, never across an await.
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"

namespace kelvo_core::runtime {

using kelvo_api::events::EventKind;

kelvo_base::Task<RuntimeConfig> Runtime::status() { co_return config(); }

kelvo_base::Task<RuntimeConfig> Runtime::set_policy_mode(kelvo_api::policy_mode::PolicyMode mode, std::string reason) {
  kelvo_api::policy_mode::PolicyMode previous{};
  RuntimeConfig copy;
  {
    std::unique_lock lock(config_mutex_);
    previous = config_.policy_mode;
    config_.policy_mode = mode;
    copy = config_;
  }
  kelvo_api::policy_mode::PolicyModeChanged changed;
  changed.thread_id = "runtime";  // the mode is runtime-wide
  changed.previous_mode = previous;
  changed.new_mode = mode;
  changed.reason = std::move(reason);
  changed.timestamp = kelvo_base::DateTime::now_utc();
  co_await emit(kelvo_api::events::make_event<EventKind::PolicyModeChanged>(std::move(changed)));
  co_await auto_resolve_pending_tool_approvals();
  co_return copy;
}

kelvo_base::Task<void> Runtime::set_remote_runner_destination(
    std::optional<kelvo_api::remote_runner::RunnerDestination> destination) {
  kelvo_api::events::domain_events::RunnerLifecycle lifecycle;
  if (destination) {
    lifecycle.destination_id = destination->id;
    lifecycle.provider_id = destination->provider_id;
    lifecycle.state = "configured";
  } else {
    lifecycle.destination_id = "local";
    lifecycle.provider_id = "local";
    lifecycle.state = "local_fallback";
  }
  {
    std::unique_lock lock(config_mutex_);
    config_.remote_runner_destination = std::move(destination);
  }
  lifecycle.timestamp = kelvo_base::DateTime::now_utc();
  co_await emit(kelvo_api::events::make_event<EventKind::RunnerLifecycle>(std::move(lifecycle)));
}

kelvo_base::Task<RuntimeConfig> Runtime::preview_provider_selection(std::string provider,
                                                                    std::optional<std::string> model,
                                                                    std::optional<std::string> reasoning) {
  (void)engine_for(provider);
  RuntimeConfig copy = config();
  copy.provider = std::move(provider);
  if (model) copy.model = std::move(*model);
  if (reasoning) {
    const bool ignore = *reasoning == "none" && !model_policy::model_supports_reasoning(copy.provider, copy.model, "none");
    if (!ignore) {
      model_policy::validate_reasoning_effort(copy.provider, copy.model, *reasoning);
      copy.reasoning = std::move(reasoning);
    }
  }
  co_return copy;
}

std::string Runtime::effective_reasoning_for_config(const RuntimeConfig& config) {
  return model_policy::effective_reasoning_for_model(config, config.provider, config.model);
}

namespace {

std::optional<bool> lookup(std::shared_mutex& mutex, const std::map<std::string, bool, std::less<>>& map,
                           std::string_view thread_id) {
  std::shared_lock lock(mutex);
  const auto found = map.find(thread_id);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void store(std::shared_mutex& mutex, std::map<std::string, bool, std::less<>>& map, std::string thread_id,
           bool enabled) {
  std::unique_lock lock(mutex);
  map.insert_or_assign(std::move(thread_id), enabled);
}

}  // namespace

void Runtime::set_agent_swarm_mode(std::optional<std::string> thread_id, bool enabled) {
  if (!thread_id) {
    std::unique_lock lock(config_mutex_);
    config_.agent_swarm_mode = enabled;
    return;
  }
  store(turns_->agent_swarm_mutex, turns_->agent_swarm_overrides, std::move(*thread_id), enabled);
}

void Runtime::set_ultra_mode(std::optional<std::string> thread_id, bool enabled) {
  if (!thread_id) {
    std::unique_lock lock(config_mutex_);
    config_.ultra_mode = enabled;
    return;
  }
  store(turns_->ultra_mutex, turns_->ultra_overrides, std::move(*thread_id), enabled);
}

std::optional<bool> Runtime::thread_agent_swarm_override(std::string_view thread_id) const {
  return lookup(turns_->agent_swarm_mutex, turns_->agent_swarm_overrides, thread_id);
}

std::optional<bool> Runtime::thread_ultra_override(std::string_view thread_id) const {
  return lookup(turns_->ultra_mutex, turns_->ultra_overrides, thread_id);
}

bool Runtime::agent_swarm_mode_for_thread(std::string_view thread_id) const {
  if (auto own = thread_agent_swarm_override(thread_id)) return *own;
  std::shared_lock lock(config_mutex_);
  return config_.agent_swarm_mode;
}

bool Runtime::ultra_mode_for_thread(std::string_view thread_id) const {
  if (auto own = thread_ultra_override(thread_id)) return *own;
  std::shared_lock lock(config_mutex_);
  return config_.ultra_mode;
}

}  // namespace kelvo_core::runtime
