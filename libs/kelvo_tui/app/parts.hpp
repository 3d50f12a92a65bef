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

namespace kelvo_tui::app {

struct TimelineSettings {
  bool scroll_acceleration = true;
  bool message_folding = false;
  float scroll_speed = 10.0F;
  friend bool operator==(const TimelineSettings&, const TimelineSettings&) = default;
};

// One item of a conversation timeline.
struct TimelineItem {
  enum class Kind : std::uint8_t { User, Agent, Reasoning, Notice, Error, TurnSummary };
  Kind kind = Kind::Notice;
  std::string text;
  // Streamed text still arriving into this item.
  bool open = false;
  friend bool operator==(const TimelineItem&, const TimelineItem&) = default;
};

// The items of one thread's conversation and the view over them.
class TimelineState {
 public:
  TimelineState() = default;
  explicit TimelineState(TimelineSettings settings) : settings_(settings) {}

  const std::vector<TimelineItem>& items() const { return items_; }
  void push(TimelineItem item) { items_.push_back(std::move(item)); }
  void push_notice(std::string text) { push({TimelineItem::Kind::Notice, std::move(text)}); }
  void push_prompt(std::string text) {
    close_streams();
    push({TimelineItem::Kind::User, std::move(text)});
  }
  // Streamed text goes to the open item of its kind at the end, or starts one.
  void push_assistant_delta_streaming(std::string_view text) { push_streaming(TimelineItem::Kind::Agent, text); }
  void push_reasoning_delta_streaming(std::string_view text) { push_streaming(TimelineItem::Kind::Reasoning, text); }
  void close_streams() {
    for (auto& item : items_) item.open = false;
  }

  const TimelineSettings& settings() const { return settings_; }
  void set_settings(TimelineSettings settings) { settings_ = settings; }

  // Streamed text still waiting to be revealed; the streaming animation
  // advances it (nothing streams here yet).
  bool has_streaming_text() const { return false; }
  bool tick_streaming_animation(std::uint16_t /*width*/) { return false; }
  bool flush_streaming_animation() {
    const bool any = !items_.empty() && items_.back().open;
    close_streams();
    return any;
  }

  // No item selected, no manual scroll, and the view jumps to the newest
  // item when next drawn.
  void reset_view() {
    selected_.reset();
    scroll_.reset();
    follow_ = true;
  }
  bool following() const { return follow_; }
  std::optional<std::size_t> selected() const { return selected_; }

  void set_image_origin(std::optional<std::string> origin) { image_origin_ = std::move(origin); }
  const std::optional<std::string>& image_origin() const { return image_origin_; }

 private:
  void push_streaming(TimelineItem::Kind kind, std::string_view text) {
    if (items_.empty() || !items_.back().open || items_.back().kind != kind) {
      close_streams();
      items_.push_back({kind, std::string(), true});
    }
    items_.back().text.append(text);
  }
  TimelineSettings settings_;
  std::vector<TimelineItem> items_;
  std::optional<std::size_t> selected_;
  std::optional<std::size_t> scroll_;
  bool follow_ = true;
  std::optional<std::string> image_origin_;
};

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
