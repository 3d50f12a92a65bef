// What a turn's driver may touch outside its TurnState, as one interface:
// the driver prepares the turn, runs its rounds (each through the
// SamplingHost part) and ends it, and reaches the runtime only through
// this, grouped below by concern. The runtime implements it over its own
// services and the turn engine's modules (make_runtime_turn_host); a turn's
// host is used by that turn's task alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/runtime/reliability_guard.hpp"
#include "kelvo_core/runtime/sampling_host.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/runtime/turn_types.hpp"
#include "kelvo_core/runtime/types.hpp"
#include "kelvo_core/tool_calls/tool_call_state_fwd.hpp"

namespace kelvo_api::thread {
class ThreadStore;
}  // namespace kelvo_api::thread

namespace kelvo_core::runtime {

class TurnRegistry;
namespace transcript_compaction {
class CompactionHost;
}  // namespace transcript_compaction

class TurnHost : public SamplingHost, public tool_advertisement::ToolCatalog, public TeamTurnResults {
 public:
  // --- Settings: the snapshot a turn starts from
  virtual RuntimeConfig config() const = 0;
  virtual bool agent_swarm_mode_for_thread(std::string_view thread_id) const = 0;
  virtual bool ultra_mode_for_thread(std::string_view thread_id) const = 0;
  // Throws the lease's error when the runtime may not run turns now.
  virtual void ensure_execution_authority() const = 0;

  // --- Threads: the store and each thread's stored choices
  // Null without a thread store.
  virtual const std::shared_ptr<kelvo_api::thread::ThreadStore>& thread_store() const = 0;
  virtual kelvo_base::Task<ThreadTurnOverrides> thread_turn_overrides(std::string thread_id) = 0;
  virtual kelvo_base::Task<std::optional<kelvo_api::inference_routing::ModelSelectionMode>>
  selection_mode_for_thread(std::string thread_id) = 0;
  virtual kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode_for_thread(
      std::string thread_id) = 0;

  // --- Live turns: the engine's maps (steers, selections, kept requests,
  // histories, write failures)
  virtual TurnRegistry& turn_registry() = 0;

  // --- Models and tools (engine_for and tool_registry: ToolCatalog)
  virtual bool withholds_tool_result_images(std::string_view engine, std::string_view model) const = 0;
  // (tool_routing: SamplingHost)

  // --- Context, routing and hooks
  // The hooks of a lifecycle event (no matcher target); `make_input` is
  // called only when a hook will read it.
  virtual kelvo_base::Task<void> run_lifecycle_hooks(std::string thread_id, std::string turn_id,
                                                     std::string event_name, std::optional<std::string> workspace_root,
                                                     std::function<kelvo_base::Json()> make_input) = 0;
  virtual kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> assemble_context_blocks(
      const StartTurnRequest& request, const std::string& turn_id) = 0;
  virtual void prepare_context(const StartTurnRequest& request, const std::string& turn_id) = 0;

  // --- Guards and the turn's ends
  virtual kelvo_base::Task<bool> eval_deadline_guards(TurnState& turn) = 0;
  virtual kelvo_base::Task<bool> answer_guards(TurnState& turn, StreamRoundOutput& round, bool verification_tool) = 0;
  virtual kelvo_base::Task<void> fail_turn_due_to_deadline(std::string thread_id, std::string turn_id,
                                                           TranscriptItems transcript,
                                                           kelvo_base::DateTime deadline) = 0;
  virtual kelvo_base::Task<void> fail_turn_due_to_reliability_limit(std::string thread_id, std::string turn_id,
                                                                    std::string provider, std::string model,
                                                                    turn_engine::ReliabilityLimitHit hit,
                                                                    TranscriptItems transcript) = 0;
  virtual kelvo_base::Task<void> record_turn_lifecycle_with_ownership(
      std::string thread_id, std::string turn_id, kelvo_api::lifecycle::TurnLifecycleState state,
      std::optional<kelvo_api::lifecycle::TurnLifecycleReason> reason, kelvo_api::lifecycle::TurnCleanupState cleanup,
      kelvo_api::lifecycle::TurnCleanupOwnership ownership) = 0;
  // Publishes the turn's end once it is stored; throws, unpublished, when
  // it or a record of its turn before it could not be stored.
  virtual kelvo_base::Task<void> emit_stored_turn_end(kelvo_api::events::KelvoEvent event) = 0;

  // --- Teams (a member's results: TeamTurnResults)
  virtual kelvo_base::Task<void> mark_mailbox_messages_delivered(std::string team_id,
                                                                 std::vector<std::string> message_ids,
                                                                 std::string turn_id) = 0;

  // --- Compaction
  virtual std::uint64_t compaction_generation(std::string_view thread_id) const = 0;
  virtual compaction::CompactionOptions compaction_options_for_turn(std::string_view thread_id,
                                                                    bool ignore_boundaries) const = 0;
  // What the turn's compactions run over (transcript_compaction.hpp), and
  // its compaction clock and memory.
  virtual transcript_compaction::CompactionHost& compaction_host() = 0;
  virtual kelvo_base::Task<void> compact_turn_if_needed(TurnState& turn) = 0;
  virtual kelvo_base::Task<void> persist_provider_metadata_and_trim(TurnState& turn, kelvo_base::SharedJson metadata) = 0;
  virtual void schedule_idle_compaction(std::string thread_id, std::string turn_id, std::string provider_id,
                                        std::string model_id, TranscriptItems transcript,
                                        std::chrono::steady_clock::time_point expiry) = 0;
};

// The runtime's host for one turn; it holds the runtime.
std::unique_ptr<TurnHost> make_runtime_turn_host(std::shared_ptr<Runtime> runtime);

}  // namespace kelvo_core::runtime
