// Workspace forks and forked conversations: the part of a parent thread's
// event log that a forked child starts with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"

namespace kelvo_core::conversation_forks {

// The parent's turn starts and ends, user messages and final assistant
// messages, up to and including the given turn (all turns without one), in
// log order. Throws "turn {id} was not found in the parent thread".
std::vector<kelvo_api::events::EventEnvelope> seed_events_for_child(
    const std::vector<kelvo_api::events::EventEnvelope>& parent_events, const std::optional<std::string>& turn_id);

}  // namespace kelvo_core::conversation_forks
