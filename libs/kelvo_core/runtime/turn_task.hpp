// The task of one admitted turn: it runs the driver under an abort switch
// and then, whatever the driver's end, records the outcome, removes the
// turn's live state and replays steers that came too late.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/watch.hpp"
#include "kelvo_core/runtime/turn_types.hpp"

namespace kelvo_core::threads {
class TurnClaim;
}  // namespace kelvo_core::threads

namespace kelvo_core::runtime {

class Runtime;

// Everything the admitted start moves into the turn task.
struct TurnTaskInputs {
  std::shared_ptr<Runtime> runtime;
  std::string thread_id;
  std::string turn_id;
  StartTurnRequest request;  // the driver's copy; its prompt is in prompt_text
  StartTurnRequest kept;     // kept for a replay of late steers
  std::optional<MailboxDeliveryAck> mailbox_ack;
  bool goal_continuation = false;
  std::shared_ptr<TurnAbortSwitch> abort_switch;
  kelvo_base::WatchReceiver<std::uint64_t> steer_signal;
  std::vector<kelvo_api::events::EventEnvelope> start_events;  // lifecycle, start, user message
  // For a team member's thread: its team id and member record.
  std::optional<std::pair<std::string, kelvo_api::teams::TeamMemberDescriptor>> team_member;
  // The prompt as logged, shared with its event (the driver keeps it for
  // the verification gate without a copy of its own).
  std::shared_ptr<const std::string> prompt_text;
  // This process's claim on the turn, released once its last record is
  // stored (threads/turn_claims.hpp).
  std::shared_ptr<threads::TurnClaim> claim;
  // Shared with the turn's registration: tells the task a stop was asked
  // even when the driver had already finished.
  std::shared_ptr<TurnDrainHandle> drain;
};

kelvo_base::Task<void> run_turn_task(TurnTaskInputs inputs);

}  // namespace kelvo_core::runtime
