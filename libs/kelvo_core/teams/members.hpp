// Small pure helpers over team members.
#pragma once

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

// The member's agent path, or "/root" for a lead without one; none for
// another member without one. Valid while the member is.
std::optional<std::string_view> member_agent_path(const kelvo_api::teams::TeamMemberDescriptor& member);

// The member's parent thread, else its team's lead (none when the member
// is the lead's own thread).
std::optional<std::string> member_parent_thread(const kelvo_api::teams::TeamState& team,
                                                const kelvo_api::teams::TeamMemberDescriptor& member);

// "Idle", "Running", ... as the completion message writes them.
std::string_view status_display_name(kelvo_api::teams::TeamMemberStatus status) noexcept;

}  // namespace kelvo_core::teams::members
