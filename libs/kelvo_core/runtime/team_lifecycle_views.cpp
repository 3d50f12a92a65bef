#include <algorithm>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/runtime/team_mailbox.hpp"

namespace kelvo_core::runtime {

using kelvo_api::teams::TeamMailboxMessage;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;

namespace team_lifecycle {

void runtime_local_member_view(TeamMemberDescriptor& member, const std::set<std::string, std::less<>>& active_threads) {
  if (member.status == TeamMemberStatus::Running && !active_threads.contains(member.thread_id)) {
    member.status = TeamMemberStatus::Interrupted;
    member.current_turn_id.reset();
  }
}

TeamState runtime_local_team_view(TeamState team, const std::set<std::string, std::less<>>& active_threads) {
  for (auto& member : team.members) runtime_local_member_view(member, active_threads);
  return team;
}

bool is_codex_v2_team(const TeamState& team) {
  // Most members share their model: each catalog answer is asked for once
  // per run of equal models (this runs for every spawn and turn start).
  const TeamMemberDescriptor* last = nullptr;
  return std::any_of(team.members.begin(), team.members.end(), [&](const TeamMemberDescriptor& member) {
    if (!member.model_provider || !member.model) return false;
    if (last != nullptr && *last->model_provider == *member.model_provider && *last->model == *member.model) {
      return false;
    }
    last = &member;
    const auto ref = kelvo_api::model_ref::ModelRef::kelvo(*member.model_provider, *member.model);
    return kelvo_api::catalog::model_supports_reasoning_effort(ref, "ultra");
  });
}

std::string canonical_team_member_path(const TeamMemberDescriptor& member) {
  if (member.agent_path && (*member.agent_path == "/root" || member.agent_path->starts_with("/root/"))) {
    return *member.agent_path;
  }
  if (member.role == kelvo_api::teams::TeamMemberRole::Teammate) {
    if (member.task_name) {
      std::string_view name = kelvo_base::trim(*member.task_name);
      if (!name.empty()) {
        while (!name.empty() && name.front() == '/') name.remove_prefix(1);
        while (!name.empty() && name.back() == '/') name.remove_suffix(1);
        return "/root/" + std::string(name);
      }
    }
    return "/root/" + member.id;
  }
  return "/root";
}

std::string canonical_agent_path(std::string_view caller_path, std::string_view target) {
  std::string_view trimmed = kelvo_base::trim(target);
  if (trimmed.starts_with('/')) {
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return trimmed.empty() ? std::string("/") : std::string(trimmed);
  }
  while (!caller_path.empty() && caller_path.back() == '/') caller_path.remove_suffix(1);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(caller_path) + "/" + std::string(trimmed);
}

}  // namespace team_lifecycle

namespace team_mailbox {

namespace {

const TeamMemberDescriptor* member_by_id(const TeamState& team, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  const auto it = std::find_if(team.members.begin(), team.members.end(),
                               [&](const TeamMemberDescriptor& member) { return member.id == *id; });
  return it == team.members.end() ? nullptr : &*it;
}

// The payload with every line that could open a message block of its own
// ("Message Type: …", however indented) quoted, so a sender can never forge
// a second message in the recipient's prompt. The stored mail is unchanged.
// Appended to `out` (grown once), not returned: a final answer may be huge.
void append_quoted_payload(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t' || line[lead] == '\r')) ++lead;
    if (line.substr(lead).starts_with("Message Type:")) out += "> ";
    out += line;
    if (end == text.size()) break;
    out += '\n';
    at = end + 1;
  }
}

}  // namespace

std::string format_mailbox_messages(const TeamState& team, const std::vector<TeamMailboxMessage>& messages) {
  std::string out;
  for (const auto& message : messages) {
    if (!out.empty()) out += "\n\n";
    const TeamMemberDescriptor* recipient = member_by_id(team, message.to_member_id);
    const TeamMemberDescriptor* sender = member_by_id(team, message.from_member_id);
    out += "Message Type: ";
    out += kelvo_base::to_json(message.kind).as_str().value_or("MESSAGE");
    out += "\nTask name: ";
    out += recipient ? team_lifecycle::canonical_team_member_path(*recipient) : "/root/" + message.to_member_id;
    out += "\nSender: ";
    out += sender ? team_lifecycle::canonical_team_member_path(*sender) : std::string("/root");
    out += "\nPayload:\n";
    append_quoted_payload(out, message.text);
  }
  return out;
}

}  // namespace team_mailbox
}  // namespace kelvo_core::runtime
