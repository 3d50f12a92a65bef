// The runtime's side of a turn's host: each operation is the runtime's own,
// or its turn engine module's, over the runtime the host holds.
#include "kelvo_core/runtime/turn_host.hpp"

#include "kelvo_core/hooks/lifecycle.hpp"
#include "kelvo_core/runtime/compaction_flow.hpp"
#include "kelvo_core/runtime/compaction_turn.hpp"
#include "kelvo_core/runtime/context_assembly.hpp"
#include "kelvo_core/runtime/eager_tools.hpp"
#include "kelvo_core/runtime/model_fallback.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/tool_calls/turn_tool_executor.hpp"

namespace kelvo_core::runtime {

namespace {

class RuntimeTurnHost final : public TurnHost {
 public:
  explicit RuntimeTurnHost(std::shared_ptr<Runtime> runtime)
      : runtime_(std::move(runtime)), tool_routing_(runtime_->tool_routing()) {}

  // --- SamplingHost

  kelvo_base::Task<void> persist_turn_item(std::string thread_id, std::string turn_id,
                                           kelvo_api::transcript::TranscriptItem item) override {
    return runtime_->persist_turn_item(std::move(thread_id), std::move(turn_id), std::move(item));
  }

  // No caller here needs the envelope back: it moves into the bus.
  kelvo_base::Task<void> emit(kelvo_api::events::KelvoEvent event) override {
    return runtime_->emit_only(std::move(event));
  }

  std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> turn_tool_executor(const TurnState& turn) override {
    return std::make_shared<tool_calls::RuntimeTurnToolExecutor>(
        turn.thread_id(), turn.turn_id, turn.request.workspace, turn.deadline, tool_routing_,
        [runtime = runtime_](std::string turn_id,
                             std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> cleanup) {
          runtime->register_provider_turn_cleanup(std::move(turn_id), std::move(cleanup));
        });
  }

  kelvo_base::Task<std::pair<kelvo_api::lifecycle::TurnCleanupState, kelvo_api::lifecycle::TurnCleanupOwnership>>
  await_provider_turn_cleanup(std::string turn_id) override {
    return runtime_->await_provider_turn_cleanup(std::move(turn_id));
  }

  kelvo_base::Task<bool> try_recover_from_context_limit(TurnState& turn, std::string message,
                                                        bool known_overflow) override {
    return turn_engine::try_recover_from_context_limit(*this, turn, std::move(message), known_overflow);
  }

  kelvo_base::Task<bool> activate_model_fallback(TurnState& turn, std::string reason, bool exclude_provider_family,
                                                 bool exclude_provider, std::uint32_t round_index,
                                                 bool prune_refused_round) override {
    return model_fallback::activate_model_fallback(*this, turn, std::move(reason), exclude_provider_family,
                                                   exclude_provider, round_index, prune_refused_round);
  }

  kelvo_base::Task<bool> handle_inference_timeout(TurnState& turn, bool finalization) override {
    return turn_engine::handle_inference_timeout(*this, turn, finalization);
  }

  kelvo_base::Task<bool> commit_compaction(TurnCompaction& compaction, TurnState& turn,
                                           std::optional<kelvo_base::SharedJson>& pending_metadata,
                                           std::vector<kelvo_api::transcript::ToolResultRecord> eager_results) override {
    return compaction.commit(*this, turn, pending_metadata, std::move(eager_results));
  }

  const kelvo_api::extension::ExtensionRegistry& extension_registry() const override {
    return runtime_->registry();
  }

  std::shared_ptr<goals::RuntimeGoalController> goal_controller() const override {
    return runtime_->goal_controller();
  }

  kelvo_base::Task<std::optional<teams::TeamMemberRef>> team_membership(std::string thread_id) override {
    return runtime_->team_manager().member_for_thread(std::move(thread_id));
  }

  kelvo_base::Task<void> sync_turn_goal_usage(std::string thread_id, std::string turn_id) override {
    return runtime_->sync_turn_goal_usage(std::move(thread_id), std::move(turn_id));
  }

  bool claim_turn_end(const std::string& turn_id) override { return turn_registry().claim_end(turn_id); }

  kelvo_base::Task<void> close_team_member_turn(std::string thread_id, std::string turn_id,
                                                kelvo_api::teams::TeamMemberStatus status,
                                                std::optional<std::string> final_message,
                                                std::optional<std::string> terminal_error) override {
    return turn_engine::close_team_member_turn(*this, std::move(thread_id), std::move(turn_id), status,
                                               std::move(final_message), std::move(terminal_error));
  }

  // --- Settings

  RuntimeConfig config() const override { return runtime_->config(); }
  bool agent_swarm_mode_for_thread(std::string_view thread_id) const override {
    return runtime_->agent_swarm_mode_for_thread(thread_id);
  }
  bool ultra_mode_for_thread(std::string_view thread_id) const override {
    return runtime_->ultra_mode_for_thread(thread_id);
  }
  void ensure_execution_authority() const override { runtime_->ensure_execution_authority(); }

  // --- Threads

  const std::shared_ptr<kelvo_api::thread::ThreadStore>& thread_store() const override {
    return runtime_->thread_store();
  }
  kelvo_base::Task<ThreadTurnOverrides> thread_turn_overrides(std::string thread_id) override {
    return runtime_->thread_turn_overrides(std::move(thread_id));
  }
  kelvo_base::Task<std::optional<kelvo_api::inference_routing::ModelSelectionMode>> selection_mode_for_thread(
      std::string thread_id) override {
    return runtime_->selection_mode_for_thread(std::move(thread_id));
  }
  kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode_for_thread(
      std::string thread_id) override {
    return runtime_->effective_policy_mode_for_thread(std::move(thread_id));
  }

  // --- Live turns

  TurnRegistry& turn_registry() override { return runtime_->turn_registry(); }

  // --- Models and tools

  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine_for(std::string_view provider) const override {
    return runtime_->engine_for(provider);
  }
  const kelvo_api::tools::ToolRegistry& tool_registry() const override { return runtime_->tool_registry(); }
  bool withholds_tool_result_images(std::string_view engine, std::string_view model) const override {
    return runtime_->withholds_tool_result_images(engine, model);
  }
  const tool_calls::ToolRouting& tool_routing() const override { return tool_routing_; }

  // --- Context, routing and hooks

  kelvo_base::Task<void> run_lifecycle_hooks(std::string thread_id, std::string turn_id, std::string event_name,
                                             std::optional<std::string> workspace_root,
                                             std::function<kelvo_base::Json()> make_input) override {
    return hooks::run_lifecycle_with(hooks_, std::move(thread_id), std::move(turn_id), std::move(event_name),
                                     std::move(workspace_root), std::nullopt, std::move(make_input));
  }
  kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> assemble_context_blocks(
      const StartTurnRequest& request, const std::string& turn_id) override {
    const auto snapshot = runtime_->shared_skills();
    turn_engine::TurnSkills skills{runtime_->skill_context_source(),
                                   {snapshot, &snapshot->skills}};  // shares the snapshot's ownership
    return turn_engine::assemble_context_blocks(*this, runtime_->registry(), std::move(skills), request, turn_id);
  }
  void prepare_context(const StartTurnRequest& request, const std::string& turn_id) override {
    turn_engine::prepare_context_planners(runtime_->registry(), request, turn_id);
  }

  // --- Guards and the turn's ends

  kelvo_base::Task<bool> eval_deadline_guards(TurnState& turn) override {
    return turn_engine::eval_deadline_guards(*this, turn);
  }
  kelvo_base::Task<bool> answer_guards(TurnState& turn, StreamRoundOutput& round, bool verification_tool) override {
    return turn_engine::answer_guards(*this, turn, round, verification_tool);
  }
  kelvo_base::Task<void> fail_turn_due_to_deadline(std::string thread_id, std::string turn_id,
                                                   TranscriptItems transcript, kelvo_base::DateTime deadline) override {
    return turn_engine::fail_turn_due_to_deadline(*this, std::move(thread_id), std::move(turn_id),
                                                  std::move(transcript), deadline);
  }
  kelvo_base::Task<void> fail_turn_due_to_reliability_limit(std::string thread_id, std::string turn_id,
                                                            std::string provider, std::string model,
                                                            turn_engine::ReliabilityLimitHit hit,
                                                            TranscriptItems transcript) override {
    return turn_engine::fail_turn_due_to_reliability_limit(*this, std::move(thread_id), std::move(turn_id),
                                                           std::move(provider), std::move(model), std::move(hit),
                                                           std::move(transcript));
  }
  kelvo_base::Task<void> record_turn_lifecycle_with_ownership(
      std::string thread_id, std::string turn_id, kelvo_api::lifecycle::TurnLifecycleState state,
      std::optional<kelvo_api::lifecycle::TurnLifecycleReason> reason, kelvo_api::lifecycle::TurnCleanupState cleanup,
      kelvo_api::lifecycle::TurnCleanupOwnership ownership) override {
    co_await runtime_->record_turn_lifecycle_with_ownership(std::move(thread_id), std::move(turn_id), state, reason,
                                                            cleanup, ownership);
  }

  kelvo_base::Task<void> emit_stored_turn_end(kelvo_api::events::KelvoEvent event) override {
    return runtime_->emit_stored_turn_end(std::move(event));
  }

  // --- Teams

  kelvo_base::Task<void> mark_mailbox_messages_delivered(std::string team_id, std::vector<std::string> message_ids,
                                                         std::string turn_id) override {
    return runtime_->team_manager().mark_mailbox_messages_delivered(std::move(team_id), std::move(message_ids),
                                                                    std::move(turn_id));
  }
  kelvo_base::Task<void> complete_team_member_turn_with_result(std::string thread_id, std::string turn_id,
                                                               kelvo_api::teams::TeamMemberStatus status,
                                                               std::optional<std::string> final_message,
                                                               std::optional<std::string> terminal_error) override {
    return runtime_->complete_team_member_turn_with_result(std::move(thread_id), std::move(turn_id), status,
                                                           std::move(final_message), std::move(terminal_error));
  }

  // --- Compaction

  std::uint64_t compaction_generation(std::string_view thread_id) const override {
    return runtime_->compaction_generation(thread_id);
  }
  compaction::CompactionOptions compaction_options_for_turn(std::string_view thread_id,
                                                            bool ignore_boundaries) const override {
    return runtime_->compaction_options_for_turn(thread_id, ignore_boundaries);
  }
  transcript_compaction::CompactionHost& compaction_host() override { return compaction_; }
  kelvo_base::Task<void> compact_turn_if_needed(TurnState& turn) override {
    return turn_engine::compact_turn_if_needed(*this, turn);
  }
  kelvo_base::Task<void> persist_provider_metadata_and_trim(TurnState& turn, kelvo_base::SharedJson metadata) override {
    return turn_engine::persist_provider_metadata_and_trim(*this, turn, std::move(metadata));
  }
  void schedule_idle_compaction(std::string thread_id, std::string turn_id, std::string provider_id,
                                std::string model_id, TranscriptItems transcript,
                                std::chrono::steady_clock::time_point expiry) override {
    runtime_->schedule_idle_compaction(std::move(thread_id), std::move(turn_id), std::move(provider_id),
                                       std::move(model_id), std::move(transcript), expiry);
  }

 private:
  std::shared_ptr<Runtime> runtime_;
  const tool_calls::ToolRouting tool_routing_;
  // The hooks' view of the same runtime: its bus and workflow tools.
  hooks::RuntimeHookHost hooks_{*runtime_};
  // Compaction's view of it.
  transcript_compaction::RuntimeCompactionHost compaction_{*runtime_};
};

}  // namespace

std::unique_ptr<TurnHost> make_runtime_turn_host(std::shared_ptr<Runtime> runtime) {
  return std::make_unique<RuntimeTurnHost>(std::move(runtime));
}

}  // namespace kelvo_core::runtime
