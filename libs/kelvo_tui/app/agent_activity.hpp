// Work that other agents do for the main thread (sub-agents, team members,
// any other thread whose events reach this client): one small timeline per
// agent and a read-only view of them, an overlay in the terminal and an
// option panel on the desktop.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_api::events {
class KelvoEvent;
}

namespace kelvo_tui::app {

// "idle", "running", "blocked", "completed", "failed", "interrupted", "closed".
std::string_view team_status_word(kelvo_api::teams::TeamMemberStatus status);

struct AgentActivity {
  timeline::TimelineState timeline;
  std::string title;  // the thread's short id until the agent names itself
  std::string status = "idle";
};

// Folds one event of a background agent's thread into that agent's timeline.
void record_timeline_event(timeline::TimelineState& timeline, const kelvo_api::events::KelvoEvent& event);

struct AgentActivityState {
  std::vector<std::string> order;  // thread ids, first seen first
  std::optional<std::string> inspecting;
  std::map<std::string, AgentActivity, std::less<>> agents;
  std::size_t selected = 0;
  // Shown on the desktop panel after the event stream lagged or closed.
  std::optional<std::string> notice;
  bool visible = false;  // the view is open

  // Adds the agent on its first event, folds the event into its timeline and
  // moves its title and status.
  void record(const kelvo_api::events::KelvoEvent& event, bool scroll_acceleration, bool message_folding,
              float scroll_speed, const TuiClock& clock = SystemClock::instance());
  // Opens the view at its list.
  void open();
  void handle_key(const kelvo_term::KeyEvent& key);
  // Over the list: Up and Down select, Right inspects; inspecting, the
  // moves go to the agent's timeline. Left is Escape.
  void move(PanelMove direction);
  // Return: inspects the selected agent (inspecting, the timeline's Return).
  void accept();
  // Escape: back to the list, else the view closes.
  void close();
  // k and j as Up and Down; inspecting, the timeline's own letters.
  void shortcut(char32_t key);
  // A desktop option choice: select it and inspect.
  void select_native(std::size_t index);
  bool has_visible_animation() const;
  void render(kelvo_term::Buffer& buf, kelvo_term::Rect area, const Theme& theme, std::uint64_t tick);
  std::optional<NativePanel> native() const;
};

}  // namespace kelvo_tui::app
