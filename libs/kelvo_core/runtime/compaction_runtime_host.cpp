// The runtime's side of the compaction host: each operation is the runtime's
// own, over the runtime the host refers to.
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime::transcript_compaction {

// Passes compaction's requests on to the runtime. Apart from the usage recording at the end, the
// operations are plain forwarding calls: the ones that return a task hand back the runtime's own,
// so awaiting it runs the runtime's coroutine with no extra frame here. Usage recording is a
// coroutine itself, because it has steps that must run in order: the thread's own figures first,
// then the charge to goals.
kelvo_base::Task<void> RuntimeCompactionHost::persist_turn_item(std::string thread_id, std::string turn_id,
                                                                kelvo_api::transcript::TranscriptItem item) {
  return runtime_.persist_turn_item(std::move(thread_id), std::move(turn_id), std::move(item));
}

// No caller here needs the envelope back: it moves into the bus.
kelvo_base::Task<void> RuntimeCompactionHost::emit(kelvo_api::events::KelvoEvent event) {
  return runtime_.emit_only(std::move(event));
}

const kelvo_api::tools::ToolRegistry& RuntimeCompactionHost::tool_registry() const { return runtime_.tool_registry(); }

std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> RuntimeCompactionHost::engine_for(
    std::string_view provider) const {
  return runtime_.engine_for(provider);
}

// Returned by value, so the caller holds its own copy, which a later change to the runtime's
// settings does not reach.
RuntimeConfig RuntimeCompactionHost::config() const { return runtime_.config(); }

bool RuntimeCompactionHost::withholds_tool_result_images(std::string_view engine, std::string_view model) const {
  return runtime_.withholds_tool_result_images(engine, model);
}

// A reference to the shared registry, not a copy: callers take the registry's own mutex for each
// map before they read it.
TurnRegistry& RuntimeCompactionHost::turn_registry() { return runtime_.turn_registry(); }

kelvo_base::Task<ThreadTurnOverrides> RuntimeCompactionHost::thread_turn_overrides(std::string thread_id) {
  return runtime_.thread_turn_overrides(std::move(thread_id));
}

kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> RuntimeCompactionHost::effective_policy_mode_for_thread(
    std::string thread_id) {
  return runtime_.effective_policy_mode_for_thread(std::move(thread_id));
}

std::shared_ptr<goals::RuntimeGoalController> RuntimeCompactionHost::goal_controller() const {
  return runtime_.goal_controller();
}

std::shared_ptr<kelvo_api::artifacts::ContextArtifactAccess> RuntimeCompactionHost::context_artifact_access() {
  return runtime_.context_artifact_access();
}

std::shared_ptr<const compaction::CompactionClock> RuntimeCompactionHost::compaction_clock() const {
  return runtime_.compaction_clock();
}

void RuntimeCompactionHost::record_compaction_hysteresis(const std::string& thread_id, std::uint32_t tokens) {
  runtime_.record_compaction_hysteresis(thread_id, tokens);
}

std::shared_ptr<goals::TurnUsageAccounting> RuntimeCompactionHost::turn_usage_accounting(
    std::string_view turn_id) const {
  return runtime_.turn_usage_accounting(turn_id);
}

kelvo_base::Task<void> RuntimeCompactionHost::sync_turn_goal_usage(std::string thread_id, std::string turn_id) {
  return runtime_.sync_turn_goal_usage(std::move(thread_id), std::move(turn_id));
}

// Charges tokens spent by a request that was made on behalf of a thread but not as one of its
// turns, such as the idle summary.
kelvo_base::Task<void> RuntimeCompactionHost::record_usage_outside_turn(std::string thread_id, std::string turn_id,
                                                                        kelvo_api::inference_events::TokenUsage usage) {
  // Thread and usage are passed as they stand, not moved, since the goal charge below still needs
  // both.
  co_await runtime_.record_thread_usage_metadata(thread_id, usage);
  // Without a goal controller the thread's metadata is still recorded and the charge is left out.
  // The local pointer keeps the controller alive across the awaits.
  if (auto goals = runtime_.goal_controller()) {
    // Team ancestors are charged too, as for a turn's usage.
    auto reading = runtime_.team_manager().parent_chain_lookup(thread_id);
    // The lookup has to finish before the next call, which moves the thread id away.
    goals::TeamParentLookup parents = co_await std::move(reading);
    co_await goals::record_goal_token_usage(goals, std::move(parents), std::move(thread_id), std::move(turn_id),
                                            static_cast<std::int64_t>(usage.total_tokens));
  }
}

}  // namespace kelvo_core::runtime::transcript_compaction
