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
#include <vector>

#include "kelvo_protocol/teams.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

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

// The agent team shown by the UI and which member is focused.
class TeamUiState {
 public:
  void set_team(kelvo_protocol::TeamDescriptor team) {
    team_ = std::move(team);
    focus_ = team_->members.size();
  }
  const std::optional<kelvo_protocol::TeamDescriptor>& team() const { return team_; }
  std::size_t member_count() const { return team_ ? team_->members.size() : 0; }
  // The focused member's index; the member count when the main thread is focused.
  std::size_t focus_index() const { return focus_; }
  const kelvo_api::teams::TeamMemberDescriptor* focused_member() const {
    return focus_ < member_count() ? &team_->members[focus_] : nullptr;
  }
  void focus_member(std::string_view member_id);
  void focus_next();
  void focus_previous();
  // The id of the member whose thread this is, if any.
  std::optional<std::string> member_id_for_thread(std::string_view thread_id) const;
  std::optional<std::string> focused_label() const;

 private:
  std::optional<kelvo_protocol::TeamDescriptor> team_;
  std::size_t focus_ = 0;
};

// Roadmap mode, present while it is on.
struct RoadmapModeState {
  std::optional<std::string> name;
  std::optional<std::string> focused_thread_id;
};

struct AgentActivityState {
  std::optional<std::string> notice;
  bool visible = false;
  bool has_visible_animation() const { return false; }
};

struct RemotePanelController {
  std::optional<std::string> project_label;
  bool attached = false;
  bool running = false;
  bool has_local_server = false;
  std::uint64_t connected_clients = 0;
};

struct VoiceState {
  bool recording = false;
  bool transcribing = false;
  void cancel() {
    recording = false;
    transcribing = false;
  }
};

struct Welcome {
  // The status frame at which the welcome screen was first drawn.
  std::optional<std::uint64_t> first_frame;
};

}  // namespace kelvo_tui::app
