/*
 * Builds the lead's descriptor and answers questions about a member by falling through its
 * optional fields in a fixed order. The functions keep no state and change none of their
 * arguments.
 */
#include "kelvo_core/teams/members.hpp"

#include <utility>
#include <vector>

namespace kelvo_core::teams::members {

using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberStatus;

TeamMemberDescriptor lead_member(std::string thread_id, std::optional<std::string> model_provider,
                                 std::optional<std::string> model, kelvo_api::policy_mode::PolicyMode policy_mode) {
  TeamMemberDescriptor lead;
  lead.id = "lead";
  lead.role = kelvo_api::teams::TeamMemberRole::Lead;
  lead.name = "Lead";
  lead.task_name = "root";
  lead.agent_path = "/root";
  lead.thread_id = std::move(thread_id);
  lead.model_provider = std::move(model_provider);
  lead.model = std::move(model);
  lead.policy_mode = policy_mode;
  lead.status = TeamMemberStatus::Idle;
  return lead;
}

// Unlike member_agent_path this has an answer for every member, and it gives a lead no special
// case: a lead without a path is labelled by its task name, not by "/root".
std::string member_label(const TeamMemberDescriptor& member) {
  if (member.agent_path) return *member.agent_path;
  if (member.task_name) return *member.task_name;
  return member.name;
}

std::optional<std::string_view> member_agent_path(const TeamMemberDescriptor& member) {
  if (member.agent_path) return std::string_view(*member.agent_path);
  if (member.role == kelvo_api::teams::TeamMemberRole::Lead) return std::string_view("/root");
  return std::nullopt;
}

std::optional<std::string> member_parent_thread(const kelvo_api::teams::TeamState& team,
                                                const TeamMemberDescriptor& member) {
  if (member.parent_thread_id) return member.parent_thread_id;
  // An explicit parent has been ruled out above. Without this comparison the lead's own thread
  // would be reported as its own parent.
  if (team.lead_thread_id != member.thread_id) return team.lead_thread_id;
  return std::nullopt;
}

std::string_view status_display_name(TeamMemberStatus status) noexcept {
  switch (status) {
    case TeamMemberStatus::Idle: return "Idle";
    case TeamMemberStatus::Running: return "Running";
    case TeamMemberStatus::Blocked: return "Blocked";
    case TeamMemberStatus::Completed: return "Completed";
    case TeamMemberStatus::Failed: return "Failed";
    case TeamMemberStatus::Interrupted: return "Interrupted";
    case TeamMemberStatus::Closed: return "Closed";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so a
  // compiler can warn when a new status is not handled.
  return "Idle";
}

}  // namespace kelvo_core::teams::members
