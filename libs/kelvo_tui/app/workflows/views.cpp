/*
 * Draws the workflow overlay pages, the one-line composer suggestion and the progress panel from a
 * read-only WorkflowUiState, changing nothing but the buffer it is given. render_overlay picks one
 * page, and each page first calls popup_frame, which clears and borders a centred box, then writes
 * its lines inside and lays a key hint or a choices row over them. The trigger line and the
 * progress panel are only built here and returned as a Paragraph for the caller to render. Strings
 * that come with a run pass through safe before they reach a span, and widths are cut or padded in
 * cells so that columns stay aligned.
 */
#include "kelvo_tui/app/workflows/views.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "kelvo_base/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app {
// Declared in the enclosing app namespace, so the workflow code below can call it unqualified.
std::string short_id(std::string_view id);
}

namespace kelvo_tui::app::workflows {

namespace {

namespace dw = kelvo_api::dynamic_workflows;
using kelvo_term::Buffer;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Paragraph;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;
using kelvo_term::Text;

Style bold(kelvo_term::Color c) { return Style{}.with_fg(c).add(Modifier::Bold); }

// Server text without controls, on one row.
std::string safe(std::string_view text) { return frame::display_safe(text); }

std::string pad(std::string text, std::size_t width) { return frame::pad_cells(std::move(text), width); }

// Cut to at most `width` cells, "..." included: a table cell or a panel
// line that spilled over would wrap and shift every row below it.
std::string fit(std::string_view text, std::size_t width) {
  if (kelvo_term::text_width(text) <= width) return std::string(text);
  // Under three cells there is no room for the whole "...", so the cell is filled with dots
  // instead: "abcdef" at width 2 becomes "..", and at width 0 the result is empty.
  if (width < 3) return std::string(width, '.');
  return frame::fit_cells(text, width);
}

// The word is a view, so it must refer to text that outlives the look; run_look hands out string
// literals only.
struct StatusLook {
  std::string_view word;
  Style style;
};

// Word and colour of a run status, shared by the list, the detail header and the progress panel so
// that they agree. The longest words, "approval" and "complete", take eight cells, which stays
// inside the nine-cell column that workflow_summary_row pads to; a longer word would shift the
// rest of its row.
StatusLook run_look(WorkflowRunStatus status, const Theme& t) {
  switch (status) {
    case WorkflowRunStatus::Drafted: return {"drafted", fg(t.muted)};
    case WorkflowRunStatus::AwaitingApproval: return {"approval", fg(t.muted)};
    case WorkflowRunStatus::Queued: return {"queued", bold(t.tool_secondary)};
    case WorkflowRunStatus::Running: return {"running", bold(t.tool_secondary)};
    case WorkflowRunStatus::Paused: return {"paused", bold(t.shell)};
    case WorkflowRunStatus::ApprovalWait: return {"waiting", bold(t.shell)};
    case WorkflowRunStatus::Completed: return {"complete", bold(t.accent_soft)};
    case WorkflowRunStatus::Failed: return {"failed", bold(t.error)};
    case WorkflowRunStatus::Stopped: return {"stopped", bold(t.error)};
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new status lacks a case.
  return {"drafted", fg(t.muted)};
}

struct Glyph {
  std::string_view glyph;
  Style style;
  // What the time column of an agent row says while the agent has no start and end time to
  // measure. Phase rows have no such column, so phase_glyph leaves it empty.
  std::string_view time_word;
};

Glyph phase_glyph(dw::WorkflowPhaseStatus status, const Theme& t) {
  switch (status) {
    case dw::WorkflowPhaseStatus::Queued: return {"·", fg(t.muted), ""};
    case dw::WorkflowPhaseStatus::Running: return {"●", bold(t.tool_secondary), ""};
    case dw::WorkflowPhaseStatus::Completed: return {"✓", bold(t.accent_soft), ""};
    case dw::WorkflowPhaseStatus::Failed: return {"!", bold(t.error), ""};
    case dw::WorkflowPhaseStatus::Skipped: return {"-", fg(t.muted), ""};
  }
  return {"·", fg(t.muted), ""};
}

// Failed and Timeout share glyph and colour, so the time word is what tells them apart in a
// progress row. An agent that has both times shows its duration there instead.
Glyph agent_glyph(dw::WorkflowAgentStatus status, const Theme& t) {
  switch (status) {
    case dw::WorkflowAgentStatus::Queued: return {"·", fg(t.muted), "queued"};
    case dw::WorkflowAgentStatus::Running: return {"●", bold(t.tool_secondary), "running"};
    case dw::WorkflowAgentStatus::Completed: return {"✓", bold(t.accent_soft), "done"};
    case dw::WorkflowAgentStatus::Failed: return {"!", bold(t.error), "failed"};
    case dw::WorkflowAgentStatus::Timeout: return {"!", bold(t.error), "timeout"};
    case dw::WorkflowAgentStatus::Cancelled: return {"-", bold(t.shell), "cancelled"};
  }
  return {"·", fg(t.muted), "queued"};
}

// Name for a lane that is set; render_detail prints "default" itself for an agent without a lane.
std::string_view lane_name(kelvo_api::subagents::dispatcher::SubagentLane lane) {
  using L = kelvo_api::subagents::dispatcher::SubagentLane;
  switch (lane) {
    case L::Scout: return "Scout";
    case L::Editor: return "Editor";
    case L::Reviewer: return "Reviewer";
    case L::Runner: return "Runner";
  }
  return "Scout";
}

// Resets the cells so that what was drawn under a popup does not show through its gaps. The area
// is first cut to the buffer, which keeps the loops on existing cells even when a popup reaches
// past the screen.
void clear(Buffer& buf, Rect area) {
  area = area.intersection(buf.area());
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint16_t x = area.x; x < area.right(); ++x) buf.at(x, y).reset();
  }
}

// Neither rectangle is clipped to the buffer, so users of outer and inner intersect them with
// buf.area() before rendering.
struct Popup {
  Rect outer;
  Rect inner;
};

// Centred, cleared, bordered in "dialog" with the title in "accent".
Popup popup_frame(Buffer& buf, Rect area, std::uint16_t max_width, std::uint16_t max_height, std::string title,
                  const Theme& t) {
  // The maximum is a limit, not a demand: on a smaller area the popup shrinks to fit. A 96-wide
  // popup in a 121-wide area starts at column 12, and the odd spare column falls to its right.
  const std::uint16_t w = std::min(area.width, max_width);
  const std::uint16_t h = std::min(area.height, max_height);
  // Computed in 32 bits and capped, because an offset plus half the free space could exceed 16
  // bits. Width and height are then limited to what is left up to 0xFFFF, so x + width and y +
  // height still fit the Rect's fields.
  const std::uint32_t x = std::min<std::uint32_t>(area.x + (area.width - w) / 2u, 0xFFFF);
  const std::uint32_t y = std::min<std::uint32_t>(area.y + (area.height - h) / 2u, 0xFFFF);
  const Rect outer = Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                          static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 0xFFFF - x)),
                          static_cast<std::uint16_t>(std::min<std::uint32_t>(h, 0xFFFF - y))};
  // Must come before the block is drawn, since it would wipe the border and title otherwise.
  clear(buf, outer);
  Style border = fg(t.dialog);
  Style body = fg(t.text);
  // A theme without a background colour leaves the cells with the background that clear gave them.
  if (t.background) {
    border = border.with_bg(*t.background);
    body = body.with_bg(*t.background);
  }
  kelvo_term::Block block;
  block.borders(kelvo_term::borders::kAll)
      .border_type(t.border_shape)
      .border_style(border)
      .style(body)
      .title(Line(Span(std::move(title), bold(t.accent))));
  block.render(outer.intersection(buf.area()), buf);
  return {outer, block.inner(outer)};
}

// Writes over the popup's bottom border, so it has to run after popup_frame. The text starts two
// columns in and ends two columns before the right edge, which leaves the corners standing.
void hint_row(Buffer& buf, const Rect& popup, std::string_view text, const Theme& t) {
  // Without a row, the height - 1 below would point above the popup.
  if (popup.height == 0) return;
  const Rect row{static_cast<std::uint16_t>(std::min<std::uint32_t>(popup.x + 2u, 0xFFFF)),
                 static_cast<std::uint16_t>(popup.y + popup.height - 1),
                 static_cast<std::uint16_t>(popup.width >= 4 ? popup.width - 4 : 0), 1};
  // One row without wrapping: in a narrow popup the end of the hint is cut off.
  Paragraph(Text(Line(std::string(text), fg(t.muted)))).render(row.intersection(buf.area()), buf);
}

Line label_line(std::string_view label, std::string value, const Theme& t, Style value_style) {
  return Line(std::vector<Span>{Span(std::string(label), bold(t.accent_soft)), Span(std::move(value), value_style)});
}

// Lines of a script body: split at line feeds, a trailing carriage return
// dropped.
std::vector<std::string> body_lines(std::string_view body, std::size_t most) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Stops at the limit without scanning the rest of a long script. A final line feed adds no empty
  // line, while empty lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
  while (start < body.size() && out.size() < most) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(std::string(line));
    // Steps over the line feed. When none was found, this lands past the end of the body and
    // finishes the loop.
    start = end + 1;
  }
  return out;
}

// Builds the page as one list of lines from the drafted run. Ten lines are always there; the
// script preview adds a blank line, a heading and up to ten script lines, 22 in total, which is
// exactly the inside of the 24-row popup. A further line, or one that wraps, pushes the last ones
// out of view.
void render_approval(const PendingWorkflowApproval& pending, Buffer& buf, Rect area, const Theme& t) {
  const Popup popup = popup_frame(buf, area, 96, pending.show_script ? 24 : 15, " workflow approval ", t);
  const WorkflowRun& run = pending.run;
  std::vector<Line> lines;
  lines.emplace_back(std::vector<Span>{Span(safe(run.script.name), bold(t.text_strong)),
                                       Span("  " + safe(short_id(run.run_id)), fg(t.muted))});
  lines.emplace_back(safe(run.script.description.value_or("")), fg(t.muted));
  lines.emplace_back();
  std::string phases;
  for (const WorkflowPhase& phase : run.phases) {
    if (!phases.empty()) phases += ", ";
    phases += safe(phase.name);
  }
  lines.push_back(label_line("Phases ", std::move(phases), t, fg(t.text)));
  lines.push_back(label_line("Scope ", "child agents only; normal policy and lane limits apply", t, fg(t.text)));
  // Stays when the run carries no estimate. With one, a range of 2 to 5 agents and 1200 tokens
  // reads "2-5 child agents, ~1200 prompt tokens".
  std::string scale = "unknown child-agent estimate";
  if (const auto& e = run.cost_estimate) {
    scale = std::to_string(e->min_child_agents) + "-" + std::to_string(e->max_child_agents) + " child agents, ~" +
            std::to_string(e->estimated_prompt_tokens.value_or(0)) + " prompt tokens";
  }
  lines.push_back(label_line("Scale ", std::move(scale), t, fg(t.text)));
  lines.push_back(label_line("Limits ",
                             std::to_string(run.limits.max_concurrent_agents) + " concurrent, " +
                                 std::to_string(run.limits.max_agents_per_run) + " agents max",
                             t, fg(t.text)));
  lines.push_back(label_line("Approval ", safe(pending.approval_id), t, fg(t.subtle)));
  lines.emplace_back();
  const Style badge = Style{}.with_fg(t.text_strong).with_bg(t.dialog_key_bg).add(Modifier::Bold);
  std::vector<Span> choices;
  // Labels only: what a key does is decided by WorkflowUiState::key_action, so a change to the
  // keys there needs the same change here.
  for (const auto& [key, label] : {std::pair{" Enter ", " run once  "}, std::pair{" a ", " always  "},
                                   std::pair{" v ", " script  "}, std::pair{" e ", " edit prompt  "},
                                   std::pair{" Esc ", " deny"}}) {
    choices.emplace_back(key, badge);
    choices.emplace_back(label, fg(t.muted));
  }
  lines.emplace_back(std::move(choices));
  if (pending.show_script) {
    lines.emplace_back();
    lines.emplace_back("Script preview", bold(t.accent_soft));
    // A script without a body shows the heading with nothing under it. Lines are made displayable
    // before they are cut, so the cut counts what is really shown.
    for (const std::string& line : body_lines(run.script.body.value_or(""), 10)) {
      lines.emplace_back(frame::truncate(safe(line), 100), fg(t.subtle));
    }
  }
  Paragraph(Text(std::move(lines))).wrap(kelvo_term::Wrap{false}).render(popup.inner.intersection(buf.area()), buf);
}

void render_list(const WorkflowUiState& state, Buffer& buf, Rect area, const Theme& t) {
  const Popup popup = popup_frame(buf, area, 96, 20, " workflows ", t);
  const Rect inner = popup.inner.intersection(buf.area());
  // The same id order that list_selected indexes, which is why the index can be compared directly
  // below.
  const auto summaries = state.run_summaries();
  std::vector<Line> rows;
  if (summaries.empty()) rows.emplace_back("No workflow runs yet.", fg(t.muted));
  // Builds no more rows than the popup can show, so a long run list costs nothing extra per frame.
  for (std::size_t i = 0; i < summaries.size() && rows.size() < inner.height; ++i) {
    rows.push_back(workflow_summary_row(*summaries[i], i == state.list_selected, t));
  }
  // The height is tested again because the message for an empty list is added without looking at
  // it. Each row gets its own one-row rectangle, so a long title is cut at the edge and cannot
  // push the rows below it down.
  for (std::size_t i = 0; i < rows.size() && i < inner.height; ++i) {
    const Rect row{inner.x, static_cast<std::uint16_t>(inner.y + i), inner.width, 1};
    Paragraph(Text(std::move(rows[i]))).render(row, buf);
  }
  hint_row(buf, popup.outer, "Enter detail · p pause · u resume · s stop · v save · r refresh · Esc close", t);
}

// Detail page form, with a space and without hours: 59999 ms is "59s", 61500 ms is "1m 1s" and an
// hour is "60m 0s". The progress panel uses the tighter elapsed_label.
std::string detail_elapsed(std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000;
  if (ms < 60000) return std::to_string(seconds) + "s";
  return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
}

// Both times must be set, as they are read without a test; the callers check first. The result has
// whole-second steps, so 100 to 163 gives 63000, and an end before the start gives 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t span_ms(const std::optional<kelvo_base::DateTime>& from, const std::optional<kelvo_base::DateTime>& to) {
  const std::int64_t seconds = to->unix_seconds() - from->unix_seconds();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) * 1000 : 0;
}

// Short token count for a table cell: 999 is "999 tok", 12345 is "12.3k tok" and 123999 is "123k
// tok". One decimal is rounded below 100000; from there on the thousands are cut, not rounded.
std::string token_text(const std::optional<kelvo_api::inference_events::TokenUsage>& usage) {
  if (!usage) return "tokens pending";
  const std::uint64_t n = usage->total_tokens;
  std::string text;
  if (n <= 999) {
    text = std::to_string(n);
  } else if (n < 100000) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1fk", static_cast<double>(n) / 1000.0);
    text = buffer;
  } else {
    text = std::to_string(n / 1000) + "k";
  }
  return text + " tok";
}

}  // namespace

// The same condition as WorkflowUiState::takes_keys. The two have to stay equal, or the overlay
// would take keys while nothing is drawn, or be drawn without reacting.
bool overlay_shown(const WorkflowUiState& state) {
  return state.pending_approval || !std::holds_alternative<panel::Hidden>(state.panel);
}

// An approval wins over an open page. The panel stays as it was in the state, so the page shows
// again once clear_approval has run. With the panel hidden and no approval, nothing is drawn and
// the area is not cleared.
void render_overlay(const WorkflowUiState& state, Buffer& buf, Rect area, const Theme& theme) {
  if (state.pending_approval) {
    render_approval(*state.pending_approval, buf, area, theme);
  } else if (std::holds_alternative<panel::List>(state.panel)) {
    render_list(state, buf, area, theme);
  } else if (const auto* detail = std::get_if<panel::Detail>(&state.panel)) {
    render_detail(buf, area, state, detail->run_id, theme);
  }
}

// Only the title carries the selection colours; status, id and counts look the same on each row.
// The counts come from the summary, so a run can be listed before its phases and agents are
// loaded.
Line workflow_summary_row(const WorkflowRunSummary& summary, bool selected, const Theme& t) {
  const StatusLook look = run_look(summary.status, t);
  return Line(std::vector<Span>{
      Span(pad(std::string(look.word), 9), look.style), Span(" " + safe(short_id(summary.run_id)) + " ", fg(t.muted)),
      Span(safe(summary.title), selected ? Style{}.with_fg(t.selection_fg).with_bg(t.selection_bg) : fg(t.text)),
      Span("  phases " + std::to_string(summary.completed_phase_count) + "/" + std::to_string(summary.phase_count) +
               " agents " + std::to_string(summary.completed_agent_count) + "/" + std::to_string(summary.agent_count),
           fg(t.muted))});
}

// One unwrapped line, matching the single row that trigger_height reserves for it.
Paragraph trigger_line(const Theme& t) {
  return Paragraph(Text(Line(std::vector<Span>{Span(" workflow trigger ", bold(t.accent_soft)),
                                               Span("Enter plans a workflow", fg(t.muted)), Span(" · ", fg(t.subtle)),
                                               Span("Esc ignores once", fg(t.muted))})));
}

// Shows one run with its phases, a window of its agents and the details of the selected row.
// detail_selected is a single index that runs over the phases first and then the agents: with 3
// phases and 10 agents, 2 is the last phase, 3 the first agent and 12 the last.
void render_detail(Buffer& buf, Rect area, const WorkflowUiState& state, std::string_view run_id, const Theme& t) {
  const Popup popup = popup_frame(buf, area, 104, 28, " workflow detail ", t);
  const Rect inner = popup.inner.intersection(buf.area());
  // The map compares plain std::string keys, so the view has to be copied for the lookup. The id
  // of the open page may have no full run in the map, which leaves only the note and the key hint.
  auto found = state.runs.find(std::string(run_id));
  std::vector<Line> lines;
  if (found == state.runs.end()) {
    lines.emplace_back("Run not loaded.", fg(t.muted));
  } else {
    const WorkflowRun& run = found->second;
    const std::size_t phase_count = run.phases.size();
    const std::size_t selected = state.detail_selected;
    const Style heading = bold(t.accent_soft);
    const Style highlight = Style{}.with_fg(t.selection_fg).with_bg(t.selection_bg);
    lines.emplace_back(std::vector<Span>{
        Span(safe(run.script.name), bold(t.text)),
        Span("  " + safe(short_id(run.run_id)) + "  " + std::string(run_look(run.status, t).word), fg(t.muted))});
    lines.emplace_back(safe(run.script.description.value_or("")), fg(t.muted));
    // Guards both optionals, so the usage may be read through them further down without another
    // test.
    const bool has_usage = run.summary && run.summary->usage;
    // Text built before the spans: GCC 12 at -O3 reports the optional read
    // in a conditional as maybe uninitialized.
    std::string elapsed_text = "elapsed pending";
    if (run.summary && run.summary->elapsed_ms) elapsed_text = detail_elapsed(*run.summary->elapsed_ms);
    lines.emplace_back(std::vector<Span>{
        Span("Usage ", heading),
        Span(has_usage ? std::to_string(run.summary->usage->total_tokens) + " tokens" : std::string("tokens pending"),
             fg(t.text)),
        Span(" · ", fg(t.subtle)), Span(std::move(elapsed_text), fg(t.muted))});
    lines.emplace_back();
    lines.emplace_back("Phases", heading);
    for (std::size_t i = 0; i < phase_count; ++i) {
      const WorkflowPhase& phase = run.phases[i];
      lines.emplace_back(std::vector<Span>{
          Span("  ", fg(t.subtle)), Span(pad(std::string(phase_status_title(phase.status)), 10), fg(t.muted)),
          Span(safe(phase.name), i == selected ? highlight : fg(t.text)),
          Span("  agents queued " + std::to_string(phase.queued_agents) + " done " +
                   std::to_string(phase.completed_agents) + " failed " + std::to_string(phase.failed_agents),
               fg(t.muted))});
    }
    lines.emplace_back();
    lines.emplace_back("Agents", heading);
    const std::size_t agent_count = run.agents.size();
    // False both for a phase row and for an index past the last agent. In those cases s is just 0
    // and means nothing, so it is used only together with this flag.
    const bool agent_selected = selected >= phase_count && selected < phase_count + agent_count;
    const std::size_t s = agent_selected ? selected - phase_count : 0;
    // Shows eight agents at most, with the selected one kept in sight. Up to s = 7 the window
    // starts at the first agent; after that the selected agent is the bottom row. With 10 agents
    // and s = 9 it covers 2 to 9 under the line "2 earlier agents".
    const std::size_t start = agent_selected && s >= 7 ? s - 7 : 0;
    const std::size_t end = std::min(start + 8, agent_count);
    if (start > 0) lines.emplace_back("  " + std::to_string(start) + " earlier agents", fg(t.subtle));
    for (std::size_t i = start; i < end; ++i) {
      const WorkflowAgentRun& agent = run.agents[i];
      lines.emplace_back(std::vector<Span>{
          Span("  ", fg(t.subtle)), Span(pad(std::string(agent_status_title(agent.status)), 10), fg(t.muted)),
          Span(safe(agent.agent_id) + " ", agent_selected && i == s ? highlight : fg(t.text)),
          Span(frame::truncate(safe(agent.description), 62), fg(t.muted))});
    }
    // True exactly when the window stops short of the list, where end equals start + 8: 10 agents
    // from the start leave "2 more agents".
    if (start + 8 < agent_count) {
      lines.emplace_back("  " + std::to_string(agent_count - end) + " more agents", fg(t.subtle));
    }
    lines.emplace_back();
    lines.emplace_back("Selected detail", heading);
    // The order of the tests matters: phases first, then an index that matches no row, so the last
    // branch can rely on s being a valid agent index.
    if (selected < phase_count) {
      const WorkflowPhase& phase = run.phases[selected];
      lines.emplace_back(std::vector<Span>{Span("Phase ", fg(t.muted)), Span(safe(phase.phase_id), fg(t.text)),
                                           Span("  " + std::string(phase_status_title(phase.status)), fg(t.muted))});
      if (phase.description) lines.emplace_back(frame::truncate(safe(*phase.description), 180), fg(t.text));
    } else if (!agent_selected) {
      lines.emplace_back("Select a phase or agent with j/k.", fg(t.muted));
    } else {
      const WorkflowAgentRun& agent = run.agents[s];
      lines.emplace_back(std::vector<Span>{Span("Agent ", fg(t.muted)), Span(safe(agent.agent_id), fg(t.text)),
                                           Span("  phase " + safe(agent.phase_id), fg(t.muted))});
      // The thread id, with "/" and the turn id behind it when there is one. A turn id without a
      // thread still reads "pending".
      std::string trace = "pending";
      if (agent.thread_id) trace = agent.turn_id ? *agent.thread_id + "/" + *agent.turn_id : *agent.thread_id;
      lines.emplace_back("lane " + std::string(agent.lane ? lane_name(*agent.lane) : "default") + " · model " +
                             safe(agent.model.value_or("session")) + " · trace " + safe(trace),
                         fg(t.muted));
      if (agent.usage) {
        lines.emplace_back("usage " + std::to_string(agent.usage->prompt_tokens) + " prompt + " +
                               std::to_string(agent.usage->completion_tokens) + " completion = " +
                               std::to_string(agent.usage->total_tokens) + " total",
                           fg(t.muted));
      }
      if (agent.error) lines.emplace_back(frame::truncate(safe(*agent.error), 180), bold(t.error));
    }
  }
  Paragraph(Text(std::move(lines))).wrap(kelvo_term::Wrap{false}).render(inner, buf);
  hint_row(buf, popup.outer, "j/k select · x restart agent · b back · p pause · u resume · s stop · v save · Esc close",
           t);
}

// Compact form for table cells, dropping the smallest unit from an hour on: 125000 ms is "2m5s"
// and 3725000 ms is "1h2m".
std::string elapsed_label(std::uint64_t ms) {
  const std::uint64_t seconds = ms / 1000;
  if (ms < 60000) return std::to_string(seconds) + "s";
  if (ms < 3600000) return std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
  return std::to_string(seconds / 3600) + "h" + std::to_string(seconds % 3600 / 60) + "m";
}

// Fills the whole column even when nothing is hidden, so the separator beside it stays in line.
// The early return also keeps the unsigned subtraction from wrapping. With 9 in total and 5 shown
// it reads "4 more phases".
std::string overflow_cell(std::size_t total, std::size_t shown, std::size_t width, std::string_view label) {
  if (total <= shown) return std::string(width, ' ');
  return pad(std::to_string(total - shown) + " " + std::string(label), width);
}

// The agents of the current phase, or all agents of the run when there is no current phase or none
// belongs to it. The pointers lead into run.agents and hold only as long as that vector is
// unchanged.
std::vector<const WorkflowAgentRun*> agents_for_progress(const WorkflowRun& run, const WorkflowPhase* current) {
  std::vector<const WorkflowAgentRun*> out;
  if (current != nullptr) {
    for (const WorkflowAgentRun& agent : run.agents) {
      if (agent.phase_id == current->phase_id) out.push_back(&agent);
    }
  }
  if (out.empty()) {
    for (const WorkflowAgentRun& agent : run.agents) out.push_back(&agent);
  }
  // Agents without a start time come first, the others follow by start time. The missing times are
  // settled before the comparison reads either value, and the stable sort keeps the run's own
  // order among equals, so rows do not jump between frames.
  std::stable_sort(out.begin(), out.end(), [](const WorkflowAgentRun* a, const WorkflowAgentRun* b) {
    if (!a->started_at || !b->started_at) return !a->started_at && b->started_at;
    return *a->started_at < *b->started_at;
  });
  return out;
}

// Lays out the run chosen by progress_run for an area of this size: a bordered two-column table,
// or a single line when space is short. Column widths are worked out from area, so the paragraph
// has to be rendered into a rectangle of the same size.
Paragraph progress_panel(const WorkflowUiState& state, Rect area, const Theme& t) {
  const WorkflowRun* found = state.progress_run();
  // With no run to show, the result is one empty line without a border.
  if (found == nullptr) return Paragraph(Text(Line()));
  const WorkflowRun& run = *found;
  const StatusLook look = run_look(run.status, t);
  // For the short line, an item counts as completed once it has a completion time, whatever its
  // status. It works for phases and agents alike, as both have completed_at.
  const auto completed = [](const auto& list) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [](const auto& x) { return x.completed_at.has_value(); }));
  };

  // Returning here for narrow areas also protects the arithmetic below: inner_width is at least
  // 94, so none of the column subtractions can wrap.
  if (area.width < 96 || area.height < 2) {
    return Paragraph(Text(Line(std::vector<Span>{
        Span(" workflow ", bold(t.accent_soft)), Span(std::string(look.word) + " ", look.style),
        Span(safe(run.script.name), fg(t.text)),
        Span(" · phases " + std::to_string(completed(run.phases)) + "/" + std::to_string(run.phases.size()) +
                 " · agents " + std::to_string(completed(run.agents)) + "/" + std::to_string(run.agents.size()) +
                 " · " + safe(short_id(run.run_id)),
             fg(t.muted))})));
  }

  const std::size_t inner_width = area.width - 2u;
  // The phase column takes a quarter of the width between 24 and 42 cells; the agents get the rest
  // less three cells for " | ". At width 96 that is 24 and 67 cells, at width 200 it is 42 and
  // 153.
  const std::size_t c = std::clamp<std::size_t>(inner_width / 4, 24, 42);
  const std::size_t a = inner_width - c - 3;
  // Six rows are taken: two borders, the title line, the description, a blank line and the column
  // heading. A height of 12 leaves 6 table rows, and a height of 7 or less still counts as one.
  const std::size_t table_room = area.height > 7 ? area.height - 6u : 1;

  // Counts for the header.
  const std::size_t phase_total = run.phases.size();
  std::size_t done_phases = 0;
  std::size_t done_agents = 0;
  std::size_t agent_total = 0;
  // The run's own summary is preferred to counting, because it carries totals apart from the
  // phases and agents held here.
  if (run.summary) {
    done_phases = run.summary->completed_phase_count;
    done_agents = run.summary->completed_agent_count;
    agent_total = run.summary->agent_count;
  } else {
    done_phases = static_cast<std::size_t>(std::count_if(run.phases.begin(), run.phases.end(), [](const auto& p) {
      return p.status == dw::WorkflowPhaseStatus::Completed;
    }));
    done_agents = static_cast<std::size_t>(std::count_if(run.agents.begin(), run.agents.end(), [](const auto& x) {
      return x.status == dw::WorkflowAgentStatus::Completed;
    }));
  }
  // Without a total so far, the planned maximum is used, and the agents known by now only when
  // there is no estimate. Two finished agents under an estimate of at most 6 therefore show as
  // "2/6".
  if (agent_total == 0) {
    agent_total = run.cost_estimate && run.cost_estimate->max_child_agents > 0 ? run.cost_estimate->max_child_agents
                                                                               : run.agents.size();
  }
  const std::string phase_text =
      phase_total == 0 ? std::string("0") : std::to_string(done_phases) + "/" + std::to_string(phase_total);
  const std::string agent_text =
      agent_total == 0 ? std::string("0") : std::to_string(done_agents) + "/" + std::to_string(agent_total);
  // No clock is read here: a run without a reported duration that has not completed keeps "elapsed
  // pending".
  std::string elapsed = "elapsed pending";
  if (run.summary && run.summary->elapsed_ms) {
    elapsed = elapsed_label(*run.summary->elapsed_ms);
  } else if (run.started_at && run.completed_at) {
    elapsed = elapsed_label(span_ms(run.started_at, run.completed_at));
  }

  // The current phase: the first running, else the first queued, else the last.
  const WorkflowPhase* current = nullptr;
  for (auto wanted : {dw::WorkflowPhaseStatus::Running, dw::WorkflowPhaseStatus::Queued}) {
    for (const WorkflowPhase& phase : run.phases) {
      if (phase.status == wanted) {
        current = &phase;
        break;
      }
    }
    if (current != nullptr) break;
  }
  if (current == nullptr && !run.phases.empty()) current = &run.phases.back();
  const std::vector<const WorkflowAgentRun*> listed = agents_for_progress(run, current);

  // Rows under the heading: the table, and one row kept for the overflow
  // line when either column has more than fits.
  const bool overflow = table_room < phase_total || table_room < listed.size();
  // The overflow line takes the place of a table row, unless there is only one. With room for 6, 9
  // phases and 6 agents show 5 rows, followed by "4 more phases" and "1 more agents".
  const std::size_t rows = overflow && table_room > 1 ? table_room - 1 : table_room;

  std::vector<Line> lines;
  lines.emplace_back(std::vector<Span>{
      Span(safe(run.script.name), bold(t.accent)), Span("  "), Span(std::string(look.word), look.style),
      Span("  " + phase_text + " phases  " + agent_text + " agents  " + elapsed, fg(t.muted))});
  lines.emplace_back(fit(safe(run.script.description.value_or("")), inner_width), fg(t.muted));
  lines.emplace_back();
  const std::string agent_heading =
      current != nullptr ? safe(current->name) + " · " + std::to_string(listed.size()) + " agents" : "Agents";
  lines.emplace_back(std::vector<Span>{Span(pad("Phases", c), fg(t.text)), Span(" | ", fg(t.border)),
                                       Span(fit(agent_heading, a), fg(t.text))});
  // Leaves 38 cells of the agent column for the glyph, model, tokens and time. Should those need
  // more, fit cuts the finished cell.
  const std::size_t a_desc = a >= 38 ? a - 38 : 0;
  // Runs over table rows, not items: the shorter list gets blank cells, so the separator goes all
  // the way down.
  for (std::size_t j = 0; j < rows; ++j) {
    std::vector<Span> spans;
    if (j < phase_total) {
      const WorkflowPhase& phase = run.phases[j];
      // Compares addresses, so exactly one row is marked even if two phases were to share a name
      // or id.
      const bool is_current = &phase == current;
      Glyph glyph = phase_glyph(phase.status, t);
      if (is_current) glyph = {">", bold(t.accent), ""};
      // The current phase also gets its position counted from 1, so the second phase reads "2 "
      // and its name. Since c is at least 24, c - 8 cannot wrap.
      const std::string name =
          frame::truncate(is_current ? std::to_string(j + 1) + " " + safe(phase.name) : safe(phase.name), c - 8);
      // Added in 64 bits so that two large counters cannot wrap, then capped at the 32-bit
      // maximum.
      const std::uint64_t finished = std::min<std::uint64_t>(
          std::uint64_t{phase.completed_agents} + phase.failed_agents, std::numeric_limits<std::uint32_t>::max());
      const auto own = static_cast<std::uint64_t>(std::count_if(
          run.agents.begin(), run.agents.end(), [&](const WorkflowAgentRun& x) { return x.phase_id == phase.phase_id; }));
      // The counters and the agent list may disagree, so the largest figure serves as the total
      // and the finished count cannot exceed it. With 2 completed, 1 failed, 4 queued and 5 listed
      // agents, the cell ends in "2/5".
      const std::uint64_t total = std::max({finished, std::uint64_t{phase.queued_agents}, own});
      // fit caps the cell and pad fills it, which makes it exactly c cells wide; without either,
      // the separator would move from row to row.
      spans.emplace_back(pad(fit(std::string(glyph.glyph) + " " + name + " " +
                                         std::to_string(phase.completed_agents) + "/" + std::to_string(total),
                                     c),
                             c),
                         glyph.style);
    } else {
      spans.emplace_back(std::string(c, ' '), fg(t.subtle));
    }
    spans.emplace_back(" | ", fg(t.border));
    if (j < listed.size()) {
      const WorkflowAgentRun& agent = *listed[j];
      const Glyph glyph = agent_glyph(agent.status, t);
      const std::string model = agent.model ? frame::truncate(safe(*agent.model), 22) : std::string("model pending");
      // A duration needs both times, and this test is what span_ms relies on. Otherwise the status
      // word stands in.
      const std::string time = agent.started_at && agent.completed_at
                                   ? elapsed_label(span_ms(agent.started_at, agent.completed_at))
                                   : std::string(glyph.time_word);
      spans.emplace_back(pad(fit(std::string(glyph.glyph) + " " + frame::truncate(safe(agent.description), a_desc) +
                                         "  " + model + "  " + token_text(agent.usage) + " · " + time,
                                     a),
                             a),
                         glyph.style);
    } else {
      spans.emplace_back(std::string(a, ' '), fg(t.subtle));
    }
    lines.emplace_back(std::move(spans));
  }
  if (overflow) {
    // Counts from rows, not table_room, so the items that gave way to this line are included.
    lines.emplace_back(std::vector<Span>{Span(overflow_cell(phase_total, rows, c, "more phases"), fg(t.subtle)),
                                         Span(" | ", fg(t.border)),
                                         Span(overflow_cell(listed.size(), rows, a, "more agents"), fg(t.subtle))});
  }
  kelvo_term::Block block;
  block.borders(kelvo_term::borders::kAll)
      .border_type(t.border_shape)
      .border_style(fg(t.border))
      .title(Line(Span(" workflow progress ", bold(t.accent_soft))));
  Paragraph paragraph{Text(std::move(lines))};
  // Wrapping applies to the whole panel, which is why the description and the cells above are cut
  // to their width beforehand: one wrapped line would push the table rows out of the bottom.
  paragraph.block(std::move(block)).wrap(kelvo_term::Wrap{false});
  return paragraph;
}

}  // namespace kelvo_tui::app::workflows
