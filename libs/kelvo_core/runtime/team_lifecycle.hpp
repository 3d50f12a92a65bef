// Team views as this runtime sees them, and the team facts that depend on
// the model catalogue.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "kelvo_api/teams.hpp"

namespace kelvo_core::runtime::team_lifecycle {

// The team with every "running" member whose thread has no active turn
// here shown as "interrupted" without a current turn (after a restart no
// turn is active, so all of them).
kelvo_api::teams::TeamState runtime_local_team_view(kelvo_api::teams::TeamState team,
                                                    const std::set<std::string, std::less<>>& active_threads);
// The same view of one member, for a caller that copied only it.
void runtime_local_member_view(kelvo_api::teams::TeamMemberDescriptor& member,
                               const std::set<std::string, std::less<>>& active_threads);

// True when some member names a provider and a model whose catalogue entry
// offers the reasoning effort "ultra".
bool is_codex_v2_team(const kelvo_api::teams::TeamState& team);

// "/root" for the lead; a teammate's own canonical path, else "/root/" and
// its trimmed task name, else "/root/" and its id.
std::string canonical_team_member_path(const kelvo_api::teams::TeamMemberDescriptor& member);

// The path a target names for a caller: an absolute target without its
// trailing "/" ("/" when nothing is left), a relative one below the
// caller's path.
std::string canonical_agent_path(std::string_view caller_path, std::string_view target);

}  // namespace kelvo_core::runtime::team_lifecycle
