#include "kelvo_core/teams/members.hpp"

#include <map>
#include <memory>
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

std::string member_label(const TeamMemberDescriptor& member) {
  if (member.agent_path) return *member.agent_path;
  if (member.task_name) return *member.task_name;
  return member.name;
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
  return "Idle";
}

std::function<std::optional<std::string>(const std::string&)> team_parent_lookup(
    const std::vector<kelvo_api::teams::TeamState>& teams) {
  std::vector<const kelvo_api::teams::TeamState*> listed;
  listed.reserve(teams.size());
  for (const auto& team : teams) listed.push_back(&team);
  return team_parent_lookup(listed);
}

std::function<std::optional<std::string>(const std::string&)> team_parent_lookup(
    const std::vector<const kelvo_api::teams::TeamState*>& teams) {
  // Each thread's first member (team order, then member order) answers.
  std::map<std::string, std::optional<std::string>, std::less<>> parents;
  for (const kelvo_api::teams::TeamState* team : teams) {
    for (const auto& member : team->members) {
      if (parents.contains(member.thread_id)) continue;
      std::optional<std::string> parent = member.parent_thread_id;
      if (!parent && team->lead_thread_id != member.thread_id) parent = team->lead_thread_id;
      parents.emplace(member.thread_id, std::move(parent));
    }
  }
  auto kept = std::make_shared<const decltype(parents)>(std::move(parents));
  return [kept](const std::string& thread_id) -> std::optional<std::string> {
    const auto found = kept->find(thread_id);
    return found == kept->end() ? std::nullopt : found->second;
  };
}

}  // namespace kelvo_core::teams::members
