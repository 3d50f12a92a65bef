// The application's sub-states that later features fill in (timeline, team
// view, prompt queues, panels), each in the form the runtime and start-up
// use: an idle or empty state with the few operations they call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/agent_activity.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/panels/remote_controller.hpp"
#include "kelvo_tui/app/roadmap/mode_state.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/voice/state.hpp"

namespace kelvo_tui::app {

struct TimelineSettings {
  bool scroll_acceleration = true;
  bool message_folding = false;
  float scroll_speed = 10.0F;
  friend bool operator==(const TimelineSettings&, const TimelineSettings&) = default;
};

using timeline::TimelineItem;
using timeline::TimelineState;

inline TimelineState make_timeline(const TimelineSettings& settings, const TuiClock& clock) {
  return TimelineState(settings.scroll_acceleration, settings.message_folding, settings.scroll_speed, clock);
}

// One member of the agent team as the team view shows it.
struct TeamUiMember {
  std::string id;
  std::string name;
  std::string thread_id;
  // Activity events seen while the member was not in focus.
  std::uint64_t unread = 0;
  bool is_mate = false;  // false for the lead
  kelvo_api::teams::TeamMemberStatus status = kelvo_api::teams::TeamMemberStatus::Idle;

  static TeamUiMember from(const kelvo_api::teams::TeamMemberDescriptor& descriptor);
};

// The agent team shown by the UI: its members, which one is in focus and
// how much the others did meanwhile.
struct TeamUiState {
  std::vector<TeamUiMember> members;
  std::optional<std::string> team_id;
  std::unordered_map<std::string, std::string> thread_members;  // thread id -> member id
  std::size_t focused = 0;

  void set_team(std::optional<std::string> id, const std::vector<kelvo_api::teams::TeamMemberDescriptor>& list);
  std::size_t member_count() const { return members.size(); }
  const TeamUiMember* focused_member() const { return focused < members.size() ? &members[focused] : nullptr; }
  // Each wraps around; false (and nothing changed) with fewer than two members.
  bool focus_next();
  bool focus_previous();
  bool focus_member(std::string_view member_id);
  // "team mate:NAME +N" with N the unread activity of the other members.
  std::optional<std::string> focused_label() const;
  std::vector<NativeTeamMember> native_members() const;
  // (team id, focused member id).
  std::optional<std::pair<std::string, std::string>> native_location() const;
  void set_member_status(std::string_view member_id, kelvo_api::teams::TeamMemberStatus status);
  std::optional<std::string> member_id_for_thread(std::string_view thread_id) const;
  void record_thread_activity(std::string_view thread_id);
};

namespace team_ui {
bool is_team_focus_next_key(const kelvo_term::KeyEvent& key);      // Shift+Down
bool is_team_focus_previous_key(const kelvo_term::KeyEvent& key);  // Shift+Up
// "Idle", "Running", …
std::string_view status_title(kelvo_api::teams::TeamMemberStatus status);
}  // namespace team_ui

// Roadmap mode, present while it is on.
struct RoadmapModeState {
  std::optional<std::string> name;
  std::optional<std::string> focused_thread_id;
  // The project's plans as loaded at mode entry; empty when loading failed.
  roadmap::RoadmapModeState state;
};



using VoiceState = voice::VoiceState;

struct Welcome {
  // The status frame at which the welcome screen was first drawn.
  std::optional<std::uint64_t> first_frame;
};

}  // namespace kelvo_tui::app
