// Small pure helpers over team members.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/teams.hpp"

namespace kelvo_core::teams::members {

// The lead's descriptor of a new team: id "lead", name "Lead", task name
// "root", path "/root", idle, every other optional absent.
kelvo_api::teams::TeamMemberDescriptor lead_member(std::string thread_id, std::optional<std::string> model_provider,
                                                   std::optional<std::string> model,
                                                   kelvo_api::policy_mode::PolicyMode policy_mode);

// The member's agent path when present, else its task name, else its name.
std::string member_label(const kelvo_api::teams::TeamMemberDescriptor& member);

// "Idle", "Running", ... as the completion message writes them.
std::string_view status_display_name(kelvo_api::teams::TeamMemberStatus status) noexcept;

// The next thread up from a thread, over a snapshot of the teams: the first
// member on that thread (team order, then member order) gives its parent
// thread, else its team's lead; none for a thread that is no member's or
// leads its own team.
std::function<std::optional<std::string>(const std::string&)> team_parent_lookup(
    const std::vector<kelvo_api::teams::TeamState>& teams);
// The same over teams read in place (TeamManager::read_all): only each
// thread's answer is kept, not the teams.
std::function<std::optional<std::string>(const std::string&)> team_parent_lookup(
    const std::vector<const kelvo_api::teams::TeamState*>& teams);

}  // namespace kelvo_core::teams::members
