/*
 * Keeps one timeline, title and status for each background thread and shows them as a list or as a
 * single inspected agent. Session routes an event here, and record files it under its thread,
 * creating the agent at the first event seen. The map holds the agents, while the order list keeps
 * their thread ids in order of arrival and is what the selected index refers to. The inspected id
 * switches between the two views, and keys, panel moves, terminal drawing and the native panel all
 * go by it.
 */
#include "kelvo_tui/app/agent_activity.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/turn_recording.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::get_if;
using kelvo_term::KeyCode;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;
namespace inference = kelvo_api::inference_events;


// The title's white-space-separated words joined by single spaces, so that a
// description with line breaks stays on its row.
std::string one_line(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = kelvo_base::decode_utf8(text, pos);
    // Counts at least one byte, so the loop moves on even where decoding reports no length. Bytes
    // that do not decode are copied unchanged.
    const std::size_t length = std::max<std::size_t>(c.length, 1);
    if (c.valid && kelvo_base::is_whitespace(c.value)) {
      // A gap is only remembered here and written before the next visible character. Leading and
      // trailing white space therefore vanish: "  a \n b " becomes "a b".
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

void draw_text(kelvo_term::Buffer& buf, Rect area, std::uint16_t row, std::string_view text, Style style) {
  // Areas can be too short for the row asked for; such a row is left out instead of being drawn
  // below the area.
  if (row >= area.bottom()) return;
  buf.set_stringn(area.x, row, text, area.width, style);
}

}  // namespace

std::string_view team_status_word(kelvo_api::teams::TeamMemberStatus status) {
  using S = kelvo_api::teams::TeamMemberStatus;
  switch (status) {
    case S::Idle: return "idle";
    case S::Running: return "running";
    case S::Blocked: return "blocked";
    case S::Completed: return "completed";
    case S::Failed: return "failed";
    case S::Interrupted: return "interrupted";
    case S::Closed: return "closed";
  }
  // Reached only by a value outside the named statuses. Leaving out a default case lets a compiler
  // point out a status added later without a word.
  return "idle";
}

// Applies one event to one timeline. Both the team member timelines and the activity panel go
// through here, so the same event may be applied to two separate timelines. Where a system or
// error line is pushed, the streaming animation is flushed first; the plain end events do nothing
// but flush.
void record_timeline_event(timeline::TimelineState& timeline, const kelvo_api::events::KelvoEvent& event) {
  switch (event.variant()) {
    case EventKind::TurnStarted:
      timeline.flush_streaming_animation();
      timeline.push_system("Turn started");
      break;
    case EventKind::InferenceEventReceived: {
      // The result of get_if is used without a null test, here and in the other cases, because the
      // switch has already settled which kind the event is.
      const auto& received = get_if<EventKind::InferenceEventReceived>(event)->event;
      if (const auto* delta = std::get_if<inference::MessageDelta>(&received)) {
        timeline.push_assistant_delta_streaming(delta->text, delta->phase);
      } else if (const auto* reasoning = std::get_if<inference::ReasoningDelta>(&received)) {
        timeline.push_reasoning_delta_streaming(reasoning->text);
      } else if (const auto* hosted = std::get_if<inference::HostedToolCallStarted>(&received)) {
        timeline.record_tool_requested(hosted->id, hosted->name, "");
      } else if (const auto* done = std::get_if<inference::HostedToolCallCompleted>(&received)) {
        // The start was recorded with empty arguments, so the call is recorded again under the
        // same id with the real ones before it is completed. It is completed as no error and
        // without output text.
        timeline.record_tool_requested(done->id, done->name, done->arguments);
        timeline.record_tool_completed(done->id, false, std::nullopt);
      }
      break;
    }
    case EventKind::ToolCallRequested: {
      const auto& requested = *get_if<EventKind::ToolCallRequested>(event);
      // The server's display payload may hold less than the model's
      // arguments; those shown stay, and the payload is not written out.
      const auto* known = timeline.tool(requested.tool_id);
      // Arguments made of white space count as missing, so an entry that was first recorded with
      // an empty text still takes the display payload.
      const bool keep = known != nullptr && !kelvo_base::trim(known->arguments).empty();
      static const std::optional<kelvo_base::Json> kNoPayload;
      auto [name, arguments] = turn_recording::tool_entry_from_display_payload(
          requested.tool_name, keep ? kNoPayload : requested.display_payload);
      timeline.record_tool_requested(requested.tool_id, name, std::move(arguments));
      break;
    }
    case EventKind::ApprovalRequested: {
      const auto& requested = *get_if<EventKind::ApprovalRequested>(event);
      timeline.record_tool_awaiting_approval(requested.tool_id, requested.tool_name);
      break;
    }
    case EventKind::ApprovalResolved: {
      const auto& resolved = *get_if<EventKind::ApprovalResolved>(event);
      if (resolved.approved) {
        timeline.record_tool_approved(resolved.tool_id);
      } else {
        timeline.record_tool_declined(resolved.tool_id);
      }
      break;
    }
    case EventKind::ToolCallCompleted: {
      const auto& completed = *get_if<EventKind::ToolCallCompleted>(event);
      timeline.record_tool_completed(completed.tool_id, completed.is_error, completed.output);
      break;
    }
    case EventKind::ToolOutputDelta: {
      const auto& delta = *get_if<EventKind::ToolOutputDelta>(event);
      timeline.record_tool_output_delta(delta.tool_id, delta.delta);
      break;
    }
    case EventKind::SubagentFailed:
      timeline.flush_streaming_animation();
      timeline.push_error(get_if<EventKind::SubagentFailed>(event)->error);
      break;
    case EventKind::TurnFailed:
      timeline.flush_streaming_animation();
      timeline.push_error(get_if<EventKind::TurnFailed>(event)->error);
      break;
    case EventKind::SubagentCompleted:
    case EventKind::TurnCompleted:
    case EventKind::TurnInterrupted:
    case EventKind::TeamMemberCompleted:
      timeline.flush_streaming_animation();
      break;
    default:
      break;
  }
}

void AgentActivityState::record(const kelvo_api::events::KelvoEvent& event, bool scroll_acceleration,
                                bool message_folding, float scroll_speed, const TuiClock& clock) {
  const auto thread = event.thread_id();
  // An event without a thread belongs to no agent and is ignored.
  if (!thread) return;
  auto found = agents.find(*thread);
  if (found == agents.end()) {
    // The id is added to the order list and the map together. The list rows, the selection and the
    // native options rely on both holding the same ids.
    order.emplace_back(*thread);
    // The scroll and folding settings are used only when the agent is created; later calls for the
    // same thread do not apply them. The short id serves as the title until a start event brings a
    // better one.
    AgentActivity fresh{timeline::TimelineState(scroll_acceleration, message_folding, scroll_speed, clock),
                        short_id(*thread), "idle"};
    found = agents.emplace(std::string(*thread), std::move(fresh)).first;
  }
  AgentActivity& agent = found->second;
  record_timeline_event(agent.timeline, event);
  // Derives the status word from the latest event that says something about it; other kinds leave
  // it as it was. native compares these words literally, so a changed spelling here must be
  // changed there too.
  switch (event.variant()) {
    case EventKind::TurnStarted:
    case EventKind::InferenceEventReceived:
    case EventKind::ApprovalResolved:
    case EventKind::UserInputResolved:
      // A resolved approval means running again whether it was granted or declined. An inference
      // event does the same, even for an agent that was blocked before.
      agent.status = "running";
      break;
    case EventKind::SubagentStarted: {
      const auto& started = *get_if<EventKind::SubagentStarted>(event);
      // Type "explore" with description "find tests" gives the title "explore: find tests". The
      // description may hold line breaks, which the list takes out when it draws the row.
      agent.title = started.agent_type + ": " + started.description;
      agent.status = "running";
      break;
    }
    case EventKind::ApprovalRequested:
    case EventKind::UserInputRequested:
      agent.status = "blocked";
      break;
    case EventKind::SubagentCompleted:
    case EventKind::TurnCompleted:
      agent.status = "completed";
      break;
    case EventKind::SubagentFailed:
    case EventKind::TurnFailed:
      agent.status = "failed";
      break;
    case EventKind::TurnInterrupted:
      agent.status = "interrupted";
      break;
    case EventKind::TeamMemberStarted: {
      const auto& member = get_if<EventKind::TeamMemberStarted>(event)->member;
      agent.title = member.agent_path.value_or(member.name);
      agent.status = std::string(team_status_word(member.status));
      break;
    }
    case EventKind::TeamMemberStatusChanged:
      agent.status = std::string(team_status_word(get_if<EventKind::TeamMemberStatusChanged>(event)->status));
      break;
    case EventKind::TeamMemberCompleted:
      agent.status = std::string(team_status_word(get_if<EventKind::TeamMemberCompleted>(event)->status));
      break;
    default:
      break;
  }
}

void AgentActivityState::open() {
  // Opening starts at the list, even if an agent was being inspected before, but keeps the
  // selected row.
  visible = true;
  inspecting.reset();
}

void AgentActivityState::handle_key(const kelvo_term::KeyEvent& key) {
  const auto kind = key.code.kind;
  // Tested before the inspection branch, so these two keys step back from either view and never
  // reach the timeline.
  if (kind == KeyCode::Kind::Left || kind == KeyCode::Kind::Esc) {
    close();
    return;
  }
  // While an agent is inspected every other key ends in this branch, so the selection in the
  // hidden list cannot move. A key for an id that is not in the map is dropped.
  if (inspecting) {
    auto found = agents.find(*inspecting);
    if (found != agents.end()) {
      // The view is read-only: the timeline's keys only move within it, and
      // Shift is dropped so that no team-focus meaning leaks in.
      kelvo_term::KeyEvent plain = key;
      plain.modifiers = kelvo_term::kNone;
      found->second.timeline.handle_key(plain);
    }
    return;
  }
  if (kind == KeyCode::Kind::Enter || kind == KeyCode::Kind::Right) {
    accept();
  } else if (kind == KeyCode::Kind::Down) {
    move(PanelMove::Down);
  } else if (kind == KeyCode::Kind::Up) {
    move(PanelMove::Up);
  } else if (kind == KeyCode::Kind::Char) {
    shortcut(key.code.ch);
  }
}

void AgentActivityState::move(PanelMove direction) {
  // Left is handled ahead of the inspection test for the same reason as in handle_key: it has to
  // leave both views.
  if (direction == PanelMove::Left) {
    close();
    return;
  }
  if (inspecting) {
    if (auto found = agents.find(*inspecting); found != agents.end()) {
      // Not every direction needs to have a timeline step; one without is ignored.
      if (const auto moved = timeline_step_of_move(direction)) found->second.timeline.take_key(*moved);
    }
    return;
  }
  if (direction == PanelMove::Right) {
    accept();
  } else if (direction == PanelMove::Down) {
    // The empty test guards the subtraction: with no agents, size() - 1 would wrap to a huge
    // number. With three agents the selection stops at index 2.
    if (!agents.empty()) selected = std::min(selected + 1, agents.size() - 1);
  } else if (direction == PanelMove::Up) {
    if (selected > 0) --selected;
  }
}

void AgentActivityState::accept() {
  // Accepting works on two levels: in the list it starts inspecting the selected agent, and during
  // inspection it is passed to the timeline as Open.
  if (inspecting) {
    if (auto found = agents.find(*inspecting); found != agents.end()) {
      found->second.timeline.take_key(timeline::TimelineKey::Open);
    }
    return;
  }
  // The range test is needed because the list may be empty and select_native stores its index
  // unchecked. Without a matching row nothing happens.
  if (selected < order.size()) {
    // The thread id is kept, not the row, so the inspected agent does not depend on where the
    // selection stands.
    inspecting = order[selected];
    if (auto found = agents.find(*inspecting); found != agents.end()) found->second.timeline.focus_latest();
  }
}

void AgentActivityState::close() {
  // Goes back one level per call: from an inspected agent to the list, then from the list to
  // hidden. Leaving an inspected agent altogether takes two calls.
  if (inspecting) {
    inspecting.reset();
  } else {
    visible = false;
  }
}

void AgentActivityState::shortcut(char32_t key) {
  if (inspecting) {
    if (auto found = agents.find(*inspecting); found != agents.end()) {
      // "k" and "j" step its items, as a focused timeline's letters do.
      if (key == U'k') found->second.timeline.take_key(timeline::TimelineKey::Previous);
      if (key == U'j') found->second.timeline.take_key(timeline::TimelineKey::Next);
    }
    return;
  }
  if (key == U'j') move(PanelMove::Down);
  if (key == U'k') move(PanelMove::Up);
}

void AgentActivityState::select_native(std::size_t index) {
  // The index counts the options that native lists, which follow the order list, so it can serve
  // as the selection directly. An index past the end is stopped by the range test in accept.
  selected = index;
  accept();
}

bool AgentActivityState::has_visible_animation() const {
  // The list draws only titles and statuses, so streaming text counts only for the agent being
  // inspected.
  if (!visible || !inspecting) return false;
  auto found = agents.find(*inspecting);
  return found != agents.end() && found->second.timeline.has_streaming_text();
}

void AgentActivityState::render(kelvo_term::Buffer& buf, Rect area, const Theme& theme, std::uint64_t tick) {
  // Cut to the buffer first, because the loop below addresses cells directly and must not reach
  // outside it.
  area = area.intersection(buf.area());
  if (area.empty()) return;
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    // Clears what was drawn here before, so that short rows do not leave old text beside them.
    for (std::uint16_t x = area.x; x < area.right(); ++x) buf.at(x, y).reset();
  }
  // The header gets up to two rows, the second left blank, and the footer one if a row remains.
  // Height 10 gives 2 + 7 + 1, height 3 leaves no body, and height 2 has no footer either. The
  // subtraction for the body therefore cannot fall below zero.
  const std::uint16_t header_rows = std::min<std::uint16_t>(2, area.height);
  const std::uint16_t footer_rows = area.height > header_rows ? 1 : 0;
  const Rect body{area.x, static_cast<std::uint16_t>(area.y + header_rows), area.width,
                  static_cast<std::uint16_t>(area.height - header_rows - footer_rows)};
  // Stays null in the list view and also for an inspected id that is not in the map; in that last
  // case the header is the list's and the body stays empty.
  AgentActivity* inspected = nullptr;
  if (inspecting) {
    if (auto found = agents.find(*inspecting); found != agents.end()) inspected = &found->second;
  }
  const Style header_style = fg(theme.accent).add(Modifier::Bold);
  if (inspected != nullptr) {
    draw_text(buf, area, area.y, " Agent: " + inspected->title + " [" + inspected->status + "]", header_style);
  } else {
    draw_text(buf, area, area.y, " Agents (" + std::to_string(agents.size()) + ")", header_style);
  }
  if (!body.empty()) {
    if (inspected != nullptr) {
      // The animation is advanced before the frame is made, so the frame shows the new state.
      // Drawing thus changes the timeline, which is why render is not const.
      inspected->timeline.tick_streaming_animation(body.width);
      timeline::TimelineFrame drawn = inspected->timeline.render_with_frame(body, theme, tick);
      std::vector<Line> lines = std::move(drawn.text);
      for (auto& line : lines) {
        for (auto& span : line.spans) {
          // Only spans without a colour of their own take the theme's text colour; colours set by
          // the timeline are kept.
          if (!span.style.fg) span.style.fg = theme.text;
        }
      }
      frame::draw_wrapped_rows(lines, body, drawn.window_scroll, buf);
    } else if (inspecting) {
      // An agent that is not known: nothing to show.
    } else if (!agents.empty()) {
      std::uint16_t row = body.y;
      for (std::size_t i = 0; i < order.size() && row < body.bottom(); ++i, ++row) {
        auto found = agents.find(order[i]);
        if (found == agents.end()) continue;
        const bool chosen = i == selected;
        const std::string text = std::string(chosen ? "> " : "  ") + " " + one_line(found->second.title) + "  [" +
                                 found->second.status + "]  " + short_id(order[i]);
        const Style style = chosen ? Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg) : fg(theme.text);
        // The style is laid over the full width first, so the highlight reaches the right edge
        // even where the text is shorter.
        if (chosen) buf.set_style(Rect{body.x, row, body.width, 1}, style);
        buf.set_stringn(body.x, row, text, body.width, style);
      }
    } else {
      draw_text(buf, body, body.y, " No background agents yet.", fg(theme.muted));
    }
  }
  // The test also protects the header: at a height of 1 or 2 the bottom row belongs to it, and the
  // footer would overwrite it.
  if (footer_rows > 0) {
    draw_text(buf, area, static_cast<std::uint16_t>(area.bottom() - 1),
              " up/down select  enter/right inspect  left/esc back  (read-only)", fg(theme.muted));
  }
}

namespace {

// The agent's messages as the desktop lists them: "{role}  {text}\n{detail}".
std::string native_messages(const timeline::TimelineState& timeline) {
  using Kind = timeline::TimelineItem::Kind;
  std::string out;
  for (const auto& item : timeline.items()) {
    std::string role;
    std::string text(item.text());
    std::string detail;
    switch (item.kind()) {
      case Kind::User: role = "user"; break;
      case Kind::Assistant: role = "agent"; break;
      case Kind::Reasoning: role = "reasoning"; break;
      case Kind::Error: role = "error"; break;
      case Kind::Tool: {
        const auto& tool = *item.get<timeline::ToolTimelineTool>();
        role = "tool";
        // For a tool the item's own text gives way to the tool's name, and its output, if there is
        // some yet, becomes the detail.
        text = tool.name;
        detail = tool.output.value_or("");
        break;
      }
      case Kind::TurnSummary:
      case Kind::SubagentTrace:
      case Kind::PlanReview:
        // Continues the loop over the items, not just the switch, so these kinds add neither a
        // line nor a separator.
        continue;
      default: role = "notice"; break;
    }
    if (!out.empty()) out.push_back('\n');
    // The line break before the detail is written even if the detail is empty. Two messages
    // without detail thus read "user  hi", a blank line, then "agent  ok".
    out += role + "  " + text + "\n" + detail;
  }
  return out;
}

}  // namespace

std::optional<NativePanel> AgentActivityState::native() const {
  if (!visible) return std::nullopt;
  NativePanel panel;
  if (inspecting) {
    if (auto found = agents.find(*inspecting); found != agents.end()) {
      const AgentActivity& agent = found->second;
      panel.title = agent.title + " · " + agent.status;
      panel.body = native_messages(agent.timeline);
      // Each listed item writes at least its role, so the body is empty only if the timeline has
      // no items or just the skipped kinds. The status then picks the text shown instead.
      if (kelvo_base::trim(panel.body).empty()) {
        panel.body = agent.status == "failed"    ? "The agent failed before producing output."
                     : agent.status == "running" ? "Waiting for the agent’s first update…"
                     : agent.status == "blocked" ? "Waiting for input or approval."
                                                 : "This agent has no recorded output.";
      }
      // Returns only when the inspected agent was found; an unknown id falls through to the list
      // below.
      return panel;
    }
  }
  panel.title = "Agent activity";
  // A notice takes precedence over the hint for an empty list.
  if (notice) {
    panel.subtitle = *notice;
  } else if (agents.empty()) {
    panel.subtitle = "No agents running. Background agents appear here when they start work on this thread.";
  } else {
    panel.subtitle = "";
  }
  // Options follow the order list, so the position of each one is the index that the selection and
  // select_native use.
  for (const auto& id : order) {
    auto found = agents.find(id);
    if (found == agents.end()) continue;
    panel.options.push_back({found->second.title + " · " + found->second.status, true});
  }
  panel.selected = selected;
  return panel;
}

// --- Routing ----------------------------------------------------------------

bool Session::owns_native_event(const kelvo_api::events::KelvoEvent& event) const {
  std::optional<std::string_view> thread;
  // A starting subagent is judged by its parent's thread, because its own thread need not be known
  // here yet; the tests below could then not recognise it.
  if (const auto* started = get_if<EventKind::SubagentStarted>(event)) {
    thread = started->parent_thread_id;
  } else {
    thread = event.thread_id();
  }
  // An event that names no thread counts as owned. Otherwise the thread must be the session's own,
  // the focused one, a recorded agent's or a team member's.
  if (!thread) return true;
  if (*thread == thread_id || *thread == focused_thread_id()) return true;
  if (agent_activity.agents.find(*thread) != agent_activity.agents.end()) return true;
  return team.member_id_for_thread(*thread).has_value();
}

bool Session::route_background_agent_event(const kelvo_api::events::KelvoEvent& event) {
  const auto thread_view = event.thread_id();
  // Events of the main thread, or of none, are handed back unrecorded, so the main thread never
  // shows up among the background agents.
  if (!thread_view || *thread_view == thread_id) return false;
  const std::string thread(*thread_view);
  switch (event.variant()) {
    case EventKind::InferenceEventReceived:
      team.record_thread_activity(thread);
      break;
    case EventKind::TeamMemberStatusChanged: {
      const auto& changed = *get_if<EventKind::TeamMemberStatusChanged>(event);
      team.set_member_status(changed.member_id, changed.status);
      break;
    }
    case EventKind::TeamMemberCompleted: {
      const auto& completed = *get_if<EventKind::TeamMemberCompleted>(event);
      team.set_member_status(completed.member_id, completed.status);
      break;
    }
    default:
      break;
  }
  // A thread with a team timeline is recorded there and in the activity panel; one without it
  // appears in the panel alone.
  if (TimelineState* member = team_timeline_for_thread_mut(thread)) record_timeline_event(*member, event);
  agent_activity.record(event, timeline_settings.scroll_acceleration, timeline_settings.message_folding,
                        timeline_settings.scroll_speed, *clock);
  // The result tells the caller whether the event is finished with. These kinds return false
  // although they were recorded above, so that the caller goes on to handle them as well; the rest
  // of the background events end here.
  switch (event.variant()) {
    case EventKind::ApprovalRequested:
    case EventKind::ApprovalResolved:
    case EventKind::UserInputRequested:
    case EventKind::UserInputResolved:
    // The model of a focused member's thread is the one the UI shows.
    case EventKind::BackendModelUpdated:
      return false;
    default:
      return true;
  }
}

}  // namespace kelvo_tui::app
