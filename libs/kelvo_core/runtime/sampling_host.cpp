// The runtime's side of a round's host: each operation is the runtime's own
// (or its turn engine's) over the runtime the host holds.
#include "kelvo_core/runtime/sampling_host.hpp"

#include "kelvo_core/runtime/compaction_turn.hpp"
#include "kelvo_core/runtime/eager_tools.hpp"
#include "kelvo_core/runtime/model_fallback.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/tool_calls/turn_tool_executor.hpp"

namespace kelvo_core::runtime {

namespace {

// Forwards each operation to the runtime, its turn engine or an object the round passes in, and
// keeps no state of its own besides the runtime pointer. The methods are plain functions, not
// coroutines: they hand back the callee's task, so owned arguments are moved straight into the
// call and failures reach whoever awaits that task.
class RuntimeSamplingHost final : public SamplingHost {
 public:
  explicit RuntimeSamplingHost(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

  kelvo_base::Task<void> persist_turn_item(std::string thread_id, std::string turn_id,
                                           kelvo_api::transcript::TranscriptItem item) override {
    return runtime_->persist_turn_item(std::move(thread_id), std::move(turn_id), std::move(item));
  }

  // No caller here needs the envelope back: it moves into the bus.
  kelvo_base::Task<void> emit(kelvo_api::events::KelvoEvent event) override {
    return runtime_->emit_only(std::move(event));
  }

  // Builds a new executor on each call, from the turn's ids, workspace and deadline as they stand
  // at that moment. It gets the shared pointer rather than a reference to the runtime.
  std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> turn_tool_executor(const TurnState& turn) override {
    return std::make_shared<tool_calls::RuntimeTurnToolExecutor>(turn.thread_id(), turn.turn_id,
                                                                 turn.request.workspace, turn.deadline, runtime_);
  }

  // Both eager and turn go through by reference, so the round must keep them alive until the
  // returned task has finished.
  kelvo_base::Task<void> schedule_early_call(EagerTools& eager, TurnState& turn,
                                             kelvo_api::inference_events::ToolCallCompleted call) override {
    return eager.schedule(runtime_, turn, std::move(call));
  }

  kelvo_base::Task<std::pair<kelvo_api::lifecycle::TurnCleanupState, kelvo_api::lifecycle::TurnCleanupOwnership>>
  await_provider_turn_cleanup(std::string turn_id) override {
    return runtime_->await_provider_turn_cleanup(std::move(turn_id));
  }

  // The turn is passed by reference for the recovery to work on, while the message is handed over
  // for good.
  kelvo_base::Task<bool> try_recover_from_context_limit(TurnState& turn, std::string message,
                                                        bool known_overflow) override {
    return runtime_->try_recover_from_context_limit(turn, std::move(message), known_overflow);
  }

  // The fallback gets the runtime as a plain reference. The task does not own the runtime through
  // it, so this host, or another owner, has to outlive the task.
  kelvo_base::Task<bool> activate_model_fallback(TurnState& turn, std::string reason, bool exclude_provider_family,
                                                 bool exclude_provider, std::uint32_t round_index,
                                                 bool prune_refused_round) override {
    return model_fallback::activate_model_fallback(*runtime_, turn, std::move(reason), exclude_provider_family,
                                                   exclude_provider, round_index, prune_refused_round);
  }

  kelvo_base::Task<bool> handle_inference_timeout(TurnState& turn, bool finalization) override {
    return turn_engine::handle_inference_timeout(runtime_, turn, finalization);
  }

  // Here the compaction itself does the work and the host only supplies the runtime. The eager
  // results are moved in, so the caller's vector must not be read afterwards.
  kelvo_base::Task<bool> commit_compaction(TurnCompaction& compaction, TurnState& turn,
                                           std::optional<kelvo_base::Json>& pending_metadata,
                                           std::vector<kelvo_api::transcript::ToolResultRecord> eager_results) override {
    return compaction.commit(*runtime_, turn, pending_metadata, std::move(eager_results));
  }

  // Asked of the runtime on each call and not cached here, so callers have to check every returned
  // pointer for null.
  std::shared_ptr<goals::RuntimeGoalController> goal_controller() const override {
    return runtime_->goal_controller();
  }

  kelvo_base::Task<std::optional<teams::TeamMemberRef>> team_membership(std::string thread_id) override {
    return runtime_->team_manager().member_for_thread(std::move(thread_id));
  }

  kelvo_base::Task<void> sync_turn_goal_usage(std::string thread_id, std::string turn_id) override {
    return runtime_->sync_turn_goal_usage(std::move(thread_id), std::move(turn_id));
  }

  // Both optional texts are moved on as they are; an absent one stays absent and is not turned
  // into an empty string.
  kelvo_base::Task<void> close_team_member_turn(std::string thread_id, std::string turn_id,
                                                kelvo_api::teams::TeamMemberStatus status,
                                                std::optional<std::string> final_message,
                                                std::optional<std::string> terminal_error) override {
    return turn_engine::close_team_member_turn(*runtime_, std::move(thread_id), std::move(turn_id), status,
                                               std::move(final_message), std::move(terminal_error));
  }

 private:
  // Shared ownership keeps the runtime alive as long as the host. It must not be null, as the
  // methods dereference it unchecked.
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace

// Takes over the caller's reference to the runtime and returns the host as its interface, which
// lets the class stay private to this source.
std::unique_ptr<SamplingHost> make_runtime_sampling_host(std::shared_ptr<Runtime> runtime) {
  return std::make_unique<RuntimeSamplingHost>(std::move(runtime));
}

}  // namespace kelvo_core::runtime
