// What one inference round may touch outside its turn's state, as one
// interface: a round reads its engine's stream into the TurnState the driver
// hands it and reaches the rest of the runtime only through this. It is the
// round's part of the turn's host (turn_host.hpp), which the runtime
// implements over its own services; a round's host is used by that round's
// task alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_core/tool_calls/tool_call_state_fwd.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension
namespace kelvo_core::goals {
class RuntimeGoalController;
}  // namespace kelvo_core::goals
namespace kelvo_core::teams {
struct TeamMemberRef;
}  // namespace kelvo_core::teams

namespace kelvo_core::runtime {

class TurnCompaction;
struct TurnState;

// Where a turn's transcript items are stored: each as the turn's next item,
// announced with "turn.transcript_item_appended". Throws when storing fails.
class TurnItemStore {
 public:
  virtual ~TurnItemStore() = default;
  virtual kelvo_base::Task<void> persist_turn_item(std::string thread_id, std::string turn_id,
                                                   kelvo_api::transcript::TranscriptItem item) = 0;
};

// Where a turn's events go: each is published and stored with its thread's
// log. Never fails.
class TurnEvents {
 public:
  virtual ~TurnEvents() = default;
  virtual kelvo_base::Task<void> emit(kelvo_api::events::KelvoEvent event) = 0;
};

// Where a team member's turn results go: its member record and a message
// to its parent. Throws when the team's files cannot be read or written.
class TeamTurnResults {
 public:
  virtual ~TeamTurnResults() = default;
  virtual kelvo_base::Task<void> complete_team_member_turn_with_result(std::string thread_id, std::string turn_id,
                                                                       kelvo_api::teams::TeamMemberStatus status,
                                                                       std::optional<std::string> final_message,
                                                                       std::optional<std::string> terminal_error) = 0;
};

class SamplingHost : public TurnItemStore, public TurnEvents {
 public:
  // --- The engine's side of the round
  // What an engine that runs its own tool loop runs the system's tools
  // through: in the turn's workspace and under its deadline.
  virtual std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> turn_tool_executor(
      const TurnState& turn) = 0;
  // What the turn's calls route through (the tool round, early starts, an
  // engine's own tool loop): one for the whole turn, holding the runtime.
  virtual const tool_calls::ToolRouting& tool_routing() const = 0;
  // Waits for the cleanup of a provider that owns the turn's cleanup
  // (Runtime::await_provider_turn_cleanup).
  virtual kelvo_base::Task<
      std::pair<kelvo_api::lifecycle::TurnCleanupState, kelvo_api::lifecycle::TurnCleanupOwnership>>
  await_provider_turn_cleanup(std::string turn_id) = 0;

  // --- Ends and recoveries of a round
  // Decides the turn's end against an interruption (TurnRegistry::claim_end):
  // false when an interruption took the turn first and so ends it.
  virtual bool claim_turn_end(const std::string& turn_id) = 0;
  // A compaction after a full context window: true when the round is to be
  // sampled again.
  virtual kelvo_base::Task<bool> try_recover_from_context_limit(TurnState& turn, std::string message,
                                                                bool known_overflow) = 0;
  // Another model for the turn (model_fallback::activate_model_fallback).
  virtual kelvo_base::Task<bool> activate_model_fallback(TurnState& turn, std::string reason,
                                                         bool exclude_provider_family, bool exclude_provider,
                                                         std::uint32_t round_index, bool prune_refused_round) = 0;
  // The round waited until its time-out (handle_inference_timeout): true
  // when the turn ended.
  virtual kelvo_base::Task<bool> handle_inference_timeout(TurnState& turn, bool finalization) = 0;
  // Commits the compaction the round streamed (TurnCompaction::commit).
  virtual kelvo_base::Task<bool> commit_compaction(TurnCompaction& compaction, TurnState& turn,
                                                   std::optional<kelvo_base::SharedJson>& pending_metadata,
                                                   std::vector<kelvo_api::transcript::ToolResultRecord> eager_results) = 0;

  // The runtime's engines, for a fallback's candidates; valid while the
  // runtime lives.
  virtual const kelvo_api::extension::ExtensionRegistry& extension_registry() const = 0;

  // --- Goals and teams
  // Null while the runtime has no goal controller.
  virtual std::shared_ptr<goals::RuntimeGoalController> goal_controller() const = 0;
  // The team member the thread is, if any.
  virtual kelvo_base::Task<std::optional<teams::TeamMemberRef>> team_membership(std::string thread_id) = 0;
  // Charges the turn's usage so far to the goals it counts for.
  virtual kelvo_base::Task<void> sync_turn_goal_usage(std::string thread_id, std::string turn_id) = 0;
  // Reports the ended turn to its team (turn_engine::close_team_member_turn).
  virtual kelvo_base::Task<void> close_team_member_turn(std::string thread_id, std::string turn_id,
                                                        kelvo_api::teams::TeamMemberStatus status,
                                                        std::optional<std::string> final_message,
                                                        std::optional<std::string> terminal_error) = 0;
};

}  // namespace kelvo_core::runtime
