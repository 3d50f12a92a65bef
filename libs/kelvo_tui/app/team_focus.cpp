// The team view's state: which member is in focus, each member's status and
// the activity the members out of focus produced meanwhile.
#include <limits>

#include "kelvo_tui/app/parts.hpp"

namespace kelvo_tui::app {

using kelvo_api::teams::TeamMemberStatus;

// `is_mate` is true only for the Teammate role; a descriptor with another role is labelled "lead"
// by `focused_label`.
TeamUiMember TeamUiMember::from(const kelvo_api::teams::TeamMemberDescriptor& descriptor) {
  TeamUiMember member;
  member.id = descriptor.id;
  member.name = descriptor.name;
  member.thread_id = descriptor.thread_id;
  member.is_mate = descriptor.role == kelvo_api::teams::TeamMemberRole::Teammate;
  member.status = descriptor.status;
  return member;
}

// Replaces the whole team: focus returns to the first entry, and neither unread counts nor the
// earlier focus carry over, even for a member that is in both lists.
void TeamUiState::set_team(std::optional<std::string> id,
                           const std::vector<kelvo_api::teams::TeamMemberDescriptor>& list) {
  team_id = std::move(id);
  members.clear();
  for (const auto& descriptor : list) members.push_back(TeamUiMember::from(descriptor));
  focused = 0;
  thread_members.clear();
  // Maps thread to member id for `record_thread_activity`. It must be rebuilt with `members`, or
  // activity would be looked up under ids of the old team; if two members share a thread, the
  // later one gets it.
  for (const auto& member : members) thread_members.insert_or_assign(member.thread_id, member.id);
}

// Returns false, changing nothing, when there is no other member to move to. Both the member left
// and the one entered end with no unread activity.
bool TeamUiState::focus_next() {
  if (members.size() < 2) return false;
  if (focused < members.size()) members[focused].unread = 0;
  // Wraps at the end: with three members, 2 goes to 0, and so does an index already out of range.
  focused = focused + 1 >= members.size() ? 0 : focused + 1;
  members[focused].unread = 0;
  return true;
}

bool TeamUiState::focus_previous() {
  if (members.size() < 2) return false;
  if (focused < members.size()) members[focused].unread = 0;
  // With three members, 0 wraps to 2; an index past the end, such as 5, also lands on 2 instead of
  // being decremented to another invalid one.
  focused = focused == 0 || focused > members.size() ? members.size() - 1 : focused - 1;
  members[focused].unread = 0;
  return true;
}

// An unknown id returns false and leaves focus and counts as they were; the member already in
// focus still gives true.
bool TeamUiState::focus_member(std::string_view member_id) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].id != member_id) continue;
    members[i].unread = 0;
    focused = i;
    return true;
  }
  return false;
}

std::optional<std::string> TeamUiState::focused_label() const {
  const TeamUiMember* member = focused_member();
  if (member == nullptr) return std::nullopt;
  std::uint64_t unread = 0;
  for (const auto& other : members) {
    if (other.id == member->id) continue;
    // The sum stops at the maximum instead of wrapping. Others with 2 and 3 unread give 5, so the
    // label ends in " +5".
    unread = other.unread > std::numeric_limits<std::uint64_t>::max() - unread
                 ? std::numeric_limits<std::uint64_t>::max()
                 : unread + other.unread;
  }
  std::string label = std::string("team ") + (member->is_mate ? "mate" : "lead") + ":" + member->name;
  if (unread != 0) label += " +" + std::to_string(unread);
  return label;
}

std::vector<NativeTeamMember> TeamUiState::native_members() const {
  std::vector<NativeTeamMember> out;
  const TeamUiMember* current = focused_member();
  for (const auto& member : members) {
    out.push_back({member.id, member.name + " · " + std::string(team_ui::status_title(member.status)),
                   current != nullptr && current->id == member.id});
  }
  return out;
}

// None unless there is both a team id and a member in focus.
std::optional<std::pair<std::string, std::string>> TeamUiState::native_location() const {
  const TeamUiMember* member = focused_member();
  if (!team_id || member == nullptr) return std::nullopt;
  return std::make_pair(*team_id, member->id);
}

void TeamUiState::set_member_status(std::string_view member_id, TeamMemberStatus status) {
  for (auto& member : members) {
    if (member.id == member_id) {
      member.status = status;
      return;
    }
  }
}

std::optional<std::string> TeamUiState::member_id_for_thread(std::string_view thread_id) const {
  auto found = thread_members.find(std::string(thread_id));
  if (found == thread_members.end()) return std::nullopt;
  return found->second;
}

// Counts one activity for the thread's member, unless the thread belongs to nobody here or its
// member is in focus.
void TeamUiState::record_thread_activity(std::string_view thread_id) {
  const auto member_id = member_id_for_thread(thread_id);
  if (!member_id) return;
  const TeamUiMember* current = focused_member();
  if (current != nullptr && current->id == *member_id) return;
  for (auto& member : members) {
    if (member.id != *member_id) continue;
    // Held at the maximum, since wrapping to 0 would make the activity vanish from the label.
    if (member.unread != std::numeric_limits<std::uint64_t>::max()) ++member.unread;
    return;
  }
}

namespace team_ui {

bool is_team_focus_next_key(const kelvo_term::KeyEvent& key) {
  // Tests the Shift bit alone, so Shift+Down matches with further modifiers held too.
  return key.code.kind == kelvo_term::KeyCode::Kind::Down && (key.modifiers & kelvo_term::kShift) != 0;
}

bool is_team_focus_previous_key(const kelvo_term::KeyEvent& key) {
  return key.code.kind == kelvo_term::KeyCode::Kind::Up && (key.modifiers & kelvo_term::kShift) != 0;
}

std::string_view status_title(TeamMemberStatus status) {
  switch (status) {
    case TeamMemberStatus::Idle: return "Idle";
    case TeamMemberStatus::Running: return "Running";
    case TeamMemberStatus::Blocked: return "Blocked";
    case TeamMemberStatus::Completed: return "Completed";
    case TeamMemberStatus::Failed: return "Failed";
    case TeamMemberStatus::Interrupted: return "Interrupted";
    case TeamMemberStatus::Closed: return "Closed";
  }
  // Reached only by a value outside the cases above.
  return "Idle";
}

}  // namespace team_ui

}  // namespace kelvo_tui::app
