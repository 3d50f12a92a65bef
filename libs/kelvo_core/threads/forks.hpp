// Workspace forks and forked conversations: the part of a parent thread's
// event log that a forked child starts with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::conversation_forks {

// Whether a child keeps this parent event: turn starts and ends, user
// messages and final assistant messages.
bool seeded_in_child(const kelvo_api::events::EventEnvelope& envelope);

// The parent's turn starts and ends, user messages and final assistant
// messages, up to and including the given turn (all turns without one), in
// log order. Throws "turn {id} was not found in the parent thread".
std::vector<kelvo_api::events::EventEnvelope> seed_events_for_child(
    const std::vector<kelvo_api::events::EventEnvelope>& parent_events, const std::optional<std::string>& turn_id);

// The seeded events of a forked thread with every turn that started but has
// no end (it still runs in the parent, or its process died) closed by a
// "turn.interrupted" right after its last record: in the fork nothing will
// ever end it, and it must not show as running for good.
std::vector<kelvo_api::events::EventEnvelope> end_open_turns_as_interrupted(
    std::vector<kelvo_api::events::EventEnvelope> events);

// What a forked child inherits from its parent: the model and its selection,
// the service tier, the instructions and the tools, with the parent and the
// turn it was forked at named, created and updated `now`. Its title is the
// caller's. Without `fork_folder` (a branch) it stays in the parent's folder
// and keeps the workspace and root ids that register it there; in a folder
// of its own those ids would name the parent's folder, so it has none.
kelvo_api::thread::ThreadMetadata child_metadata(const kelvo_api::thread::ThreadMetadata& parent,
                                                 std::string child_id, std::optional<std::string> from_turn_id,
                                                 std::optional<std::string> fork_folder, kelvo_base::DateTime now);

}  // namespace kelvo_core::conversation_forks
