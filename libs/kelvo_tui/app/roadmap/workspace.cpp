/*
 * Draws the roadmap workspace into a terminal buffer from a read-only view of the mode's state.
 * render_roadmap_workspace clips the area, split_workspace cuts it into a header, a footer and six
 * panes, and one function fills each of them. The list panes find their selected row, let
 * visible_window choose the range around it and turn that range into rows; the others draw
 * scrolled text. Titles, ids and messages from documents and workers are made displayable before
 * they are clipped, so widths are measured on what reaches the screen.
 */
#include "kelvo_tui/app/roadmap/workspace.hpp"

#include <algorithm>
#include <filesystem>

#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_term/layout.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/timeline/text.hpp"

namespace kelvo_tui::app {
// Declared by hand for worker_row; the parameter list must match the definition, or the program
// will not link.
std::string short_id(std::string_view id);
}

namespace kelvo_tui::app::roadmap {

namespace {

using kelvo_term::Constraint;
using kelvo_term::Layout;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;
using kelvo_term::Text;

// The most findings validation_gate lists. The pane title and the header still give the full
// number, so eleven findings show eight rows under "11!".
constexpr std::size_t kShownFindings = 8;
// The leading space matters: a title that is nothing but "Implementation Plan" does not match and
// stays whole.
constexpr std::string_view kPlanSuffix = " Implementation Plan";

Style rm_fg(kelvo_term::Color c) { return Style{}.with_fg(c); }
Style rm_bold(kelvo_term::Color c) { return Style{}.with_fg(c).add(Modifier::Bold); }
// With no theme background the style leaves that colour unset instead of forcing one.
Style rm_base(const Theme& theme) {
  Style s = Style{}.with_fg(theme.text);
  if (theme.background) s = s.with_bg(*theme.background);
  return s;
}
Span rm_badge(std::string text, const Theme& theme) {
  return Span(std::move(text), Style{}.with_fg(theme.text_strong).with_bg(theme.dialog_key_bg).add(Modifier::Bold));
}

// File text shown in a pane: no control may reach the terminal.
std::string shown(std::string_view text) { return frame::display_safe(text); }

// Trims before looking for the suffix, so "Storage Implementation Plan " still becomes "Storage".
// The match is case-sensitive.
std::string without_plan_suffix(std::string_view title) {
  std::string out(kelvo_base::trim(title));
  if (out.ends_with(kPlanSuffix)) out.resize(out.size() - kPlanSuffix.size());
  return out;
}

// Counts terminal cells, not bytes, since marks such as "✓" and "·" take several bytes each. The
// header uses it to see whether the plan path still fits.
std::size_t line_cells(const std::vector<Span>& spans) {
  std::size_t n = 0;
  for (const Span& span : spans) n += cell_count(span.content);
  return n;
}

// Takes off one cell per side for the border. Sizes of 2 or less give 0, where a plain unsigned
// subtraction would wrap to a huge width.
std::size_t inner(std::uint16_t size) { return size > 2 ? size - 2U : 0U; }

// Pads by cells, not bytes, and never shortens: text already at or over the width comes back
// unchanged.
std::string padded_right(std::string text, std::size_t width) {
  const std::size_t n = cell_count(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

// Whether `path` ends with the components of `suffix`.
bool path_ends_with(const std::filesystem::path& path, const std::filesystem::path& suffix) {
  // Compares whole components and not characters, so "/work/roadmap/02-a.md" ends with
  // "roadmap/02-a.md" but "/work/myroadmap/02-a.md" does not.
  std::vector<std::filesystem::path> a(path.begin(), path.end());
  std::vector<std::filesystem::path> b(suffix.begin(), suffix.end());
  // An empty suffix matches nothing. The size check also keeps std::equal from reading past the
  // front of the path, because it is given no end for its second range.
  if (b.empty() || b.size() > a.size()) return false;
  return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

// The list of a pane: the rows of the visible window between its indicator rows.
template <typename MakeRow>
std::vector<Text> window_rows(std::size_t items, std::size_t selected, std::size_t height, const Theme& theme,
                              MakeRow make_row) {
  // The height is that of the whole pane, borders included; visible_window takes the border rows
  // off itself. make_row also receives the window, so a row can tell whether it is the last one on
  // show.
  const VisibleWindow w = visible_window(items, selected, height);
  std::vector<Text> rows;
  // Two extra places for the "more" rows above and below.
  rows.reserve(w.end - w.start + 2);
  if (w.above > 0) rows.emplace_back(Line("  ↑ " + std::to_string(w.above) + " more", rm_fg(theme.subtle)));
  for (std::size_t i = w.start; i < w.end; ++i) rows.emplace_back(make_row(i, w));
  if (w.below > 0) rows.emplace_back(Line("  ↓ " + std::to_string(w.below) + " more", rm_fg(theme.subtle)));
  return rows;
}

void draw_list(std::vector<Text> rows, kelvo_term::Block block, const Theme& theme, Rect area,
               kelvo_term::Buffer& buf) {
  // A fresh list state is enough: the rows are already cut to the window, and the selected row
  // carries its highlight in its own spans.
  kelvo_term::ListState list_state;
  kelvo_term::List(std::move(rows)).block(std::move(block)).style(rm_base(theme)).render(area, buf, list_state);
}

// Counts each attachment that names the task, whatever its status, so a worker that has finished
// still counts as a holder.
std::size_t holders_of(const RoadmapModeState& state, std::string_view task_id) {
  std::size_t n = 0;
  for (const auto& thread : state.threads) {
    if (thread.task_id && *thread.task_id == task_id) ++n;
  }
  return n;
}

// The glyph and word used for a task in both the list and the detail pane. The views point at the
// string literals in task_look, which last as long as the program.
struct TaskLook {
  std::string_view glyph;
  std::string_view word;
  Style style;
};

// The order of the tests sets the priority: done, then assigned, then ready, then pending. A
// checked task with two workers reads "done", and a focused task with one worker reads "assigned",
// not "ready".
TaskLook task_look(bool checked, std::size_t holders, bool focused, const Theme& theme) {
  if (checked) return {"✓", "done", rm_bold(theme.accent_soft)};
  if (holders > 0) return {"●", "assigned", rm_bold(theme.tool_secondary)};
  if (focused) return {"▸", "ready", rm_bold(theme.accent)};
  return {"·", "pending", rm_fg(theme.subtle)};
}

void draw_plans(const RoadmapModeState& state, const Theme& theme, Rect area, kelvo_term::Buffer& buf) {
  kelvo_term::Block block = panel("Plans · " + std::to_string(state.documents.size()), theme,
                                  state.focus == RoadmapPaneFocus::Plans);
  if (state.documents.empty()) {
    draw_list({Text(Line("no roadmap documents", rm_fg(theme.muted)))}, std::move(block), theme, area, buf);
    return;
  }
  // Row 0 counts as selected when no plan is set or none matches, so the window always gets an
  // index inside the list.
  std::size_t selected = 0;
  if (state.plan_path) {
    for (std::size_t i = 0; i < state.documents.size(); ++i) {
      // Matching on trailing components lets a summary path with extra leading folders still meet
      // the shorter plan path.
      if (path_ends_with(state.documents[i].path, *state.plan_path)) {
        selected = i;
        break;
      }
    }
  }
  const std::size_t width = inner(area.width);
  auto row = [&](std::size_t i, const VisibleWindow&) {
    const kelvo_roadmap::DocumentSummary& summary = state.documents[i];
    const std::uint64_t c = summary.checked_tasks;
    const std::uint64_t u = summary.unchecked_tasks;
    const std::uint64_t t = c + u;
    // A plan without tasks is not done: 0/0 gets the plain dot. The half circle needs at least one
    // checked and one unchecked task.
    const bool done = t > 0 && u == 0;
    const bool is_selected = i == selected;
    std::vector<Span> spans;
    spans.emplace_back(is_selected ? ">" : " ", rm_bold(theme.accent));
    if (done) {
      spans.emplace_back("✓ ", rm_bold(theme.accent_soft));
    } else if (c > 0) {
      spans.emplace_back("◐ ", rm_bold(theme.tool_secondary));
    } else {
      spans.emplace_back("· ", rm_fg(theme.subtle));
    }
    const std::string k = std::to_string(c) + "/" + std::to_string(t);
    // The 4 covers the marker (1), the glyph with its space (2) and the space before the count
    // (1). In a pane 40 cells wide inside, "3/12" reserves 8 and leaves 32 for the title.
    const std::size_t reserved = cell_count(k) + 4;
    // The title keeps at least 4 cells however narrow the pane is; the comparison also stops the
    // unsigned subtraction from wrapping.
    const std::size_t w = std::max<std::size_t>(width > reserved ? width - reserved : 0, 4);
    Style title_style = is_selected ? Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg)
                        : done      ? rm_fg(theme.muted)
                                    : rm_fg(theme.text);
    // Clipping and then padding to the same width puts the counts at the right edge and stretches
    // the selection colour over the whole title column.
    spans.emplace_back(padded_right(clip(shown(plan_display_title(summary)), w), w), title_style);
    spans.emplace_back(" " + k, rm_fg(theme.muted));
    return Text(Line(std::move(spans)));
  };
  draw_list(window_rows(state.documents.size(), selected, area.height, theme, row), std::move(block), theme, area,
            buf);
}

void draw_tasks(const RoadmapModeState& state, const Theme& theme, Rect area, kelvo_term::Buffer& buf) {
  const bool focused = state.focus == RoadmapPaneFocus::Tasks;
  if (!state.document || state.document->tasks.empty()) {
    draw_list({Text(Line("select or create a roadmap document", rm_fg(theme.muted)))}, panel("Tasks", theme, focused),
              theme, area, buf);
    return;
  }
  const auto& tasks = state.document->tasks;
  // Falls back to the first task when nothing is focused or the focused id is not in the document.
  // If two tasks share an id, the first one is marked.
  std::size_t f = 0;
  if (state.focused_task_id) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i].id == *state.focused_task_id) {
        f = i;
        break;
      }
    }
  }
  const auto checked = static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), [](const auto& t) {
    return t.checked;
  }));
  auto row = [&](std::size_t i, const VisibleWindow&) {
    const kelvo_roadmap::Task& task = tasks[i];
    const std::size_t holders = holders_of(state, task.id);
    const TaskLook look = task_look(task.checked, holders, i == f, theme);
    std::vector<Span> spans;
    spans.emplace_back(i == f ? ">" : " ", rm_bold(theme.accent));
    spans.emplace_back(std::string(look.glyph) + " ", look.style);
    // Eight cells is the length of "assigned", the longest word task_look returns, so the headings
    // line up.
    spans.emplace_back(padded_right(std::string(look.word), 8) + " ", look.style);
    Style heading_style = i == f        ? Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg)
                          : task.checked ? rm_fg(theme.muted)
                                         : rm_fg(theme.text);
    spans.emplace_back(shown(task.heading), heading_style);
    if (holders > 0) spans.emplace_back("  ●" + std::to_string(holders), rm_bold(theme.tool_secondary));
    return Text(Line(std::move(spans)));
  };
  draw_list(window_rows(tasks.size(), f, area.height, theme, row),
            panel("Tasks · " + std::to_string(checked) + "/" + std::to_string(tasks.size()), theme, focused), theme,
            area, buf);
}

void draw_paragraph(std::vector<Line> lines, kelvo_term::Block block, std::uint16_t scroll, const Theme& theme,
                    Rect area, kelvo_term::Buffer& buf) {
  kelvo_term::Paragraph(Text(std::move(lines)))
      .block(std::move(block))
      .style(rm_base(theme))
      .scroll(scroll, 0)
      .render(area, buf);
}

void draw_task(const RoadmapModeState& state, const Theme& theme, Rect area, kelvo_term::Buffer& buf) {
  const bool focused = state.focus == RoadmapPaneFocus::Task;
  // Points into the document's task list, which stays unchanged while drawing. Unlike the Tasks
  // pane there is no fallback to the first task: an unknown id leaves this null and shows the
  // notice below.
  const kelvo_roadmap::Task* task = nullptr;
  if (state.document && state.focused_task_id) {
    for (const auto& t : state.document->tasks) {
      if (t.id == *state.focused_task_id) {
        task = &t;
        break;
      }
    }
  }
  if (task == nullptr) {
    // Passes 0 instead of the stored scroll, so an offset left from an earlier task cannot push
    // the notice out of view.
    draw_paragraph({Line("No task selected", rm_fg(theme.muted))}, panel("Task", theme, focused), 0, theme, area,
                   buf);
    return;
  }
  const std::size_t holders = holders_of(state, task->id);
  // This pane shows the focused task, hence the fixed true: an open task without workers reads
  // "ready" here.
  const TaskLook look = task_look(task->checked, holders, true, theme);
  const std::size_t width = inner(area.width);
  std::vector<Line> lines;
  lines.emplace_back(Span(shown(task->heading), rm_bold(theme.text_strong)));
  lines.emplace_back(std::vector<Span>{
      Span(std::string(look.glyph) + " " + std::string(look.word), look.style), Span("  workers ", rm_fg(theme.muted)),
      Span(std::to_string(holders), holders > 0 ? rm_bold(theme.tool_secondary) : rm_fg(theme.text))});
  const Style label = rm_bold(theme.accent_soft);
  // The label takes 6 cells and the id gets the rest, but at least 8. An inner width of 48 leaves
  // 42 for the id.
  lines.emplace_back(std::vector<Span>{
      Span("id    ", label),
      Span(clip(shown(task->id), std::max<std::size_t>(width > 6 ? width - 6 : 0, 8)), rm_fg(theme.subtle))});
  if (!task->paths.empty()) {
    std::string paths;
    // Lists at most three paths and counts the others: five paths end in "(+2 more)".
    for (std::size_t i = 0; i < task->paths.size() && i < 3; ++i) {
      if (i != 0) paths += ", ";
      paths += shown(task->paths[i]);
    }
    if (task->paths.size() > 3) paths += " (+" + std::to_string(task->paths.size() - 3) + " more)";
    lines.emplace_back(std::vector<Span>{Span("paths ", label), Span(std::move(paths), rm_fg(theme.text))});
  }
  // Shows only the first run block, folded onto one line. Each run of whitespace, line breaks
  // included, becomes a single space, so "make  all\n  test" reads "make all test".
  if (!task->run_blocks.empty()) {
    std::string command;
    bool gap = false;
    for (const char c : task->run_blocks.front()) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        // Whitespace is only remembered here and written once another character follows, which
        // drops it at both ends of the command.
        gap = !command.empty();
        continue;
      }
      if (gap) command += ' ';
      gap = false;
      command += c;
    }
    lines.emplace_back(std::vector<Span>{Span("run   ", label), Span(shown(command), rm_bold(theme.shell))});
  }
  lines.emplace_back(std::vector<Span>{rm_badge(" s ", theme), Span(" spawn worker  ", rm_fg(theme.muted)),
                                       rm_badge(" e ", theme), Span(" execute  ", rm_fg(theme.muted)),
                                       Span("evidence required to mark done", rm_fg(theme.subtle))});
  draw_paragraph(std::move(lines), panel("Task · " + std::string(look.word), theme, focused), state.task_scroll,
                 theme, area, buf);
}

void draw_agents(const RoadmapModeState& state, const Theme& theme, Rect area, kelvo_term::Buffer& buf,
                 const kelvo_base::DateTime& now) {
  kelvo_term::Block block = panel("Workers · " + std::to_string(state.threads.size()), theme,
                                  state.focus == RoadmapPaneFocus::Agents);
  if (state.threads.empty()) {
    std::vector<Text> rows;
    rows.emplace_back(Line("no workers yet", rm_fg(theme.muted)));
    rows.emplace_back(Line(std::vector<Span>{rm_badge(" s ", theme), Span(" delegates a task", rm_fg(theme.subtle))}));
    rows.emplace_back(Line(std::vector<Span>{rm_badge(" S ", theme), Span(" fans out workers", rm_fg(theme.subtle))}));
    draw_list(std::move(rows), std::move(block), theme, area, buf);
    return;
  }
  std::size_t selected = 0;
  if (state.selected_thread_id) {
    for (std::size_t i = 0; i < state.threads.size(); ++i) {
      if (state.threads[i].thread_id == *state.selected_thread_id) {
        selected = i;
        break;
      }
    }
  }
  const std::size_t width = inner(area.width);
  auto row = [&](std::size_t i, const VisibleWindow& w) {
    // The closing corner belongs to the final worker alone. When a "more" row follows below, the
    // last visible worker keeps the open branch.
    const bool last = i + 1 == w.end && w.below == 0;
    return Text(worker_row(state.threads[i], i == selected, last, width, theme, now));
  };
  draw_list(window_rows(state.threads.size(), selected, area.height, theme, row), std::move(block), theme, area, buf);
}

void draw_validation(const RoadmapModeState& state, const Theme& theme, Rect area, kelvo_term::Buffer& buf) {
  const bool focused = state.focus == RoadmapPaneFocus::Validation;
  if (state.diagnostics.empty()) {
    draw_paragraph({Line(std::vector<Span>{Span("✓ ", rm_bold(theme.accent_soft)),
                                           Span("structure ok", rm_fg(theme.muted))})},
                   panel("Validation · ✓", theme, focused), state.validation_scroll, theme, area, buf);
    return;
  }
  draw_paragraph(validation_gate(state.diagnostics, theme),
                 panel("Validation · " + std::to_string(state.diagnostics.size()) + "!", theme, focused),
                 state.validation_scroll, theme, area, buf);
}

void draw_activity(const RoadmapModeState& state, const Theme& theme, const WorkspaceStatus& status,
                   const ActivityText& activity, Rect area, kelvo_term::Buffer& buf) {
  std::string title = "Activity";
  if (status.running && !status.spinner.empty()) title = "Activity " + status.spinner;
  kelvo_term::Block block = panel(std::move(title), theme, state.focus == RoadmapPaneFocus::Activity);
  // True for no lines at all as well as for lines of pure whitespace, since all_of holds on an
  // empty range. Either way the pane shows a notice instead of an empty box.
  const bool blank = std::all_of(activity.lines.begin(), activity.lines.end(), [](const Line& line) {
    return std::all_of(line.spans.begin(), line.spans.end(),
                       [](const Span& span) { return kelvo_base::trim(span.content).empty(); });
  });
  if (blank) {
    draw_paragraph({Line(status.running ? "worker activity will stream here" : "no worker activity yet",
                         rm_fg(theme.muted))},
                   std::move(block), state.activity_scroll, theme, area, buf);
    return;
  }
  // The timeline's rows, wrapped as the conversation view wraps them.
  block.style(rm_base(theme)).render(area, buf);
  // The clip to the buffer keeps the wrapped rows inside it; a pane with no room between its
  // borders gives an empty area and draws no text.
  const Rect text_area = block.inner(area).intersection(buf.area());
  if (text_area.empty()) return;
  // The user's scroll offset is added to the rows the caller already wants skipped.
  frame::draw_wrapped_rows(activity.lines, text_area, activity.skip + state.activity_scroll, buf);
}

}  // namespace

std::size_t cell_count(std::string_view text) { return kelvo_term::text_width(text); }

// Shortens text to at most limit cells and marks the cut with an ellipsis. One cell is kept for
// the mark, so "storage" at limit 4 becomes "sto…", and a limit of 0 gives an empty string.
std::string clip(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  if (cell_count(text) <= limit) return std::string(text);
  return std::string(text.substr(0, timeline::render::cell_prefix_bytes(text, limit - 1))) + "…";
}

// Rounds the filled part up, so one finished task always shows: 1 of 10 at width 18 gives (18 + 9)
// / 10 = 2 blocks. For the same reason 19 of 20 already fills all 18, and only the numbers beside
// the bar tell it from complete. A zero total returns early, before the division.
std::string progress_bar(std::size_t done, std::size_t total, std::size_t width) {
  if (total == 0 || width == 0) return {};
  const std::size_t filled = std::min(width, (done * width + total - 1) / total);
  std::string out;
  // Each block character takes three bytes in UTF-8.
  out.reserve(width * 3);
  for (std::size_t i = 0; i < filled; ++i) out += "█";
  for (std::size_t i = filled; i < width; ++i) out += "░";
  return out;
}

// Prefers the document's title and falls back to the file name without its extension, so an
// untitled "roadmap/02-storage.md" appears as "02-storage". The result is not yet made
// displayable; draw_plans does that.
std::string plan_display_title(const kelvo_roadmap::DocumentSummary& summary) {
  std::string title = without_plan_suffix(summary.title);
  if (!title.empty()) return title;
  const std::filesystem::path path(summary.path);
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "untitled";
  // File names need not be valid UTF-8, so they are converted before being used as text.
  return kelvo_base::from_utf8_lossy(name.stem().string());
}

// Builds two lines: title and progress on the first, run status, findings, workers and plan path
// on the second. The width serves only to decide how much of the title and whether the path fits.
kelvo_term::Paragraph header(const RoadmapModeState& state, const Theme& theme, const WorkspaceStatus& status,
                             std::uint16_t width) {
  const std::string glyph = status.running && !status.spinner.empty() ? status.spinner : std::string("◆");
  std::size_t done = 0;
  std::size_t total = 0;
  std::string progress;
  if (state.document && !state.document->tasks.empty()) {
    total = state.document->tasks.size();
    for (const auto& task : state.document->tasks) done += task.checked ? 1 : 0;
    // Integer division rounds down, so 2 of 3 reads 66% and 100% appears only when each task is
    // checked. The enclosing test rules out a zero total.
    progress = std::to_string(done) + "/" + std::to_string(total) + " · " + std::to_string(done * 100 / total) + "%";
  }
  const std::string title = state.document ? without_plan_suffix(shown(state.document->title)) : "select a roadmap";
  const std::size_t reserved = cell_count(progress) + 30;
  // Keeps at least 8 cells of title on a narrow terminal.
  const std::size_t limit = std::max<std::size_t>(width > reserved ? width - reserved : 0, 8);
  std::vector<Span> first{Span(" " + glyph + " ", rm_bold(theme.accent)), Span("Roadmap ", rm_bold(theme.accent)),
                          Span(clip(title, limit), rm_bold(theme.text_strong)), Span("  ", rm_fg(theme.text))};
  if (total > 0) {
    first.emplace_back(progress_bar(done, total, 18), rm_bold(theme.accent_soft));
    first.emplace_back(" " + progress, rm_fg(theme.muted));
  }

  const Style dot = rm_fg(theme.subtle);
  std::vector<Span> second{Span("   ", rm_fg(theme.text)), Span(status.activity, rm_fg(theme.muted)), Span(" · ", dot),
                           Span(shown(status.model), rm_fg(theme.muted)), Span(" · ", dot)};
  if (const std::size_t n = state.diagnostics.size(); n > 0) {
    second.emplace_back("! " + std::to_string(n) + " issues", rm_bold(theme.error));
  } else {
    second.emplace_back("✓ valid", rm_bold(theme.accent_soft));
  }
  second.emplace_back(" · ", dot);
  const std::size_t w = state.threads.size();
  second.emplace_back(std::to_string(w) + (w == 1 ? " worker" : " workers"),
                      w > 0 ? rm_bold(theme.tool_secondary) : rm_fg(theme.muted));
  if (state.plan_path) {
    const std::string path = shown(*state.plan_path);
    // The 3 is the width of the separator. The path is shown whole or left out, never clipped.
    if (line_cells(second) + cell_count(path) + 3 <= width) {
      second.emplace_back(" · ", dot);
      second.emplace_back(path, rm_fg(theme.muted));
    }
  }
  std::vector<Line> lines;
  lines.emplace_back(std::move(first));
  lines.emplace_back(std::move(second));
  return kelvo_term::Paragraph(Text(std::move(lines)));
}

// Fills the line with key hints from left to right and stops at the first that does not fit, so
// the order of the table decides which hints survive on a narrow terminal.
kelvo_term::Paragraph footer(const Theme& theme, std::uint16_t width) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"tab", "panes"}, {"j/k", "move"},     {"s", "spawn"}, {"S", "fan-out"}, {"e", "exec"},
      {"v", "validate"}, {"enter", "open"}, {"t", "worker"}, {"esc", "leave"}};
  std::vector<Span> spans{Span(" ", rm_fg(theme.text))};
  std::size_t used = 1;
  for (const auto& [key, label] : kPairs) {
    // The 5 counts the spaces around a pair: two inside the badge, one before the label and two
    // after it. "tab" and "panes" thus take 3 + 5 + 5 = 13 cells.
    used += cell_count(key) + cell_count(label) + 5;
    if (used > width) break;
    spans.push_back(rm_badge(" " + std::string(key) + " ", theme));
    spans.emplace_back(" " + std::string(label) + "  ", rm_fg(theme.muted));
  }
  return kelvo_term::Paragraph(Text(Line(std::move(spans))));
}

// Builds one worker line: branch, status mark, short id, task and age. The time comes in as an
// argument, so all rows of a frame are measured against the same moment.
kelvo_term::Line worker_row(const kelvo_roadmap::ThreadAttachment& attachment, bool selected, bool last,
                            std::size_t width, const Theme& theme, const kelvo_base::DateTime& now) {
  std::vector<Span> spans;
  spans.emplace_back(last ? "╰─" : "├─", rm_fg(theme.border));
  // A missing status and one not named below both get the plain dot.
  const std::string status = attachment.status.value_or("");
  if (status == "done" || status == "completed") {
    spans.emplace_back(" ✓ ", rm_bold(theme.accent_soft));
  } else if (status == "error" || status == "failed") {
    spans.emplace_back(" ! ", rm_bold(theme.error));
  } else {
    spans.emplace_back(" ● ", rm_bold(theme.tool_secondary));
  }
  const std::string id = shown(short_id(attachment.thread_id));
  std::int64_t seconds = now.unix_seconds() - attachment.updated_at.unix_seconds();
  // Borrows a second when the fraction is smaller, so the age counts whole elapsed seconds: from
  // 8.9 to 10.2 is 1, not 2.
  if (now.nanoseconds() < attachment.updated_at.nanoseconds()) --seconds;
  // An update time ahead of the local clock counts as 0 seconds; a negative value would turn into
  // a huge age in the unsigned type.
  const auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
  // Shows the largest fitting unit, rounded down: 119 seconds read "1m" and 7199 read "1h".
  const std::string age = s < 60      ? std::to_string(s) + "s"
                          : s < 3600  ? std::to_string(s / 60) + "m"
                          : s < 86400 ? std::to_string(s / 3600) + "h"
                                      : std::to_string(s / 86400) + "d";
  std::string label = "unassigned";
  if (attachment.task_id) {
    // Drops each leading "task-", even a repeated one, to save room in a narrow pane:
    // "task-task-3" shows as "3".
    std::string_view rest = *attachment.task_id;
    while (rest.starts_with("task-")) rest.remove_prefix(5);
    label = shown(rest);
  }
  // The 8 covers the branch (2), the mark (3) and the spaces before label and age (2), with one
  // cell to spare. An 8-cell id and the age "5m" reserve 18, so a width of 30 leaves 12 for the
  // label.
  const std::size_t reserved = cell_count(id) + cell_count(age) + 8;
  const std::size_t limit = std::max<std::size_t>(width > reserved ? width - reserved : 0, 4);
  spans.emplace_back(id, selected ? Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg)
                                  : rm_fg(theme.text));
  spans.emplace_back(" " + clip(label, limit), rm_fg(theme.muted));
  spans.emplace_back(" " + age, rm_fg(theme.subtle));
  return Line(std::move(spans));
}

// Focus changes only the colours and weight of border and title, so moving between panes never
// shifts their content.
kelvo_term::Block panel(std::string title, const Theme& theme, bool focused) {
  kelvo_term::Block block;
  block.borders(theme.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(theme.border_shape)
      .border_style(focused ? rm_bold(theme.accent) : rm_fg(theme.border))
      .style(rm_base(theme))
      .title(Line(" " + title + " ", rm_bold(focused ? theme.accent : theme.accent_soft)));
  return block;
}

std::vector<kelvo_term::Line> validation_gate(const std::vector<kelvo_roadmap::Diagnostic>& findings,
                                              const Theme& theme) {
  std::vector<Line> lines;
  lines.reserve(std::min(findings.size(), kShownFindings));
  for (std::size_t i = 0; i < findings.size() && i < kShownFindings; ++i) {
    const kelvo_roadmap::Diagnostic& finding = findings[i];
    const bool error = finding.severity == kelvo_roadmap::DiagnosticSeverity::Error;
    std::string head = error ? "!" : "▲";
    if (finding.line) head += ":" + std::to_string(*finding.line);
    head += " ";
    lines.emplace_back(std::vector<Span>{Span(std::move(head), rm_bold(error ? theme.error : theme.shell)),
                                         Span(shown(finding.message), rm_fg(theme.text))});
  }
  return lines;
}

// Chooses the items to show so that the selected one stays visible, and counts those hidden on
// each side. With 20 items, item 10 selected and height 10, there are 8 rows: the range starts as
// 6 to 14, then gives a row at each end to an indicator and returns 7 to 13 with 7 hidden above
// and 7 below.
VisibleWindow visible_window(std::size_t items, std::size_t selected, std::size_t height) {
  // Borders alone use up such a height; returning here also keeps the subtraction below from
  // wrapping.
  if (height <= 2) return {0, items, 0, 0};
  const std::size_t r = height - 2;
  if (items <= r) return {0, items, 0, 0};
  // Centres the selection, unless it lies too near the start of the list.
  std::size_t start = selected > r / 2 ? selected - r / 2 : 0;
  // Near the end the window slides back to stay full: item 19 of 20 with 8 rows would start at 15
  // and is moved to 12.
  if (start + r > items) start = items - r;
  std::size_t end = start + r;
  if (r < 3) return {start, end, start, items - end};
  // Each indicator replaces one item on its side, so items and indicators together still fill
  // exactly the available rows, and the item it replaces joins the hidden count.
  if (start > 0) ++start;
  std::size_t below = 0;
  if (end < items) {
    --end;
    below = items - end;
  }
  return {start, end, start, below};
}

namespace {

struct WorkspaceAreas {
  Rect header, footer, plans, tasks, task, agents, validation, activity;
};

// The single source of the layout, shared by drawing and activity_inner_area so that both agree on
// where the panes lie. The header takes two rows and the footer one; the three columns between
// them are divided by percentage.
WorkspaceAreas split_workspace(Rect area) {
  WorkspaceAreas out;
  const auto rows =
      Layout::vertical({Constraint::length(2), Constraint::min(10), Constraint::length(1)}).split(area);
  out.header = rows[0];
  out.footer = rows[2];
  const auto columns =
      Layout::horizontal({Constraint::percentage(26), Constraint::percentage(44), Constraint::percentage(30)})
          .split(rows[1]);
  out.plans = columns[0];
  const auto middle = Layout::vertical({Constraint::percentage(55), Constraint::percentage(45)}).split(columns[1]);
  out.tasks = middle[0];
  out.task = middle[1];
  const auto right =
      Layout::vertical({Constraint::percentage(34), Constraint::percentage(24), Constraint::percentage(42)})
          .split(columns[2]);
  out.agents = right[0];
  out.validation = right[1];
  out.activity = right[2];
  return out;
}

}  // namespace

// Gives the text area inside the Activity pane's border, so a 40 by 12 pane yields 38 by 10. It
// matches what is drawn only if the caller passes the area given to render_roadmap_workspace,
// which also clips that area to the buffer.
kelvo_term::Rect activity_inner_area(kelvo_term::Rect area) {
  const Rect pane = split_workspace(area).activity;
  return Rect{static_cast<std::uint16_t>(pane.x + 1), static_cast<std::uint16_t>(pane.y + 1),
              static_cast<std::uint16_t>(inner(pane.width)), static_cast<std::uint16_t>(inner(pane.height))};
}

void render_roadmap_workspace(kelvo_term::Buffer& buf, kelvo_term::Rect area, const RoadmapModeState& state,
                              const Theme& theme, const WorkspaceStatus& status, const ActivityText& activity) {
  // Clipping comes before the split, so the panes are laid out within the part of the area that
  // the buffer really has.
  area = area.intersection(buf.area());
  if (area.empty()) return;
  const WorkspaceAreas a = split_workspace(area);
  header(state, theme, status, a.header.width).render(a.header, buf);
  footer(theme, a.footer.width).render(a.footer, buf);
  draw_plans(state, theme, a.plans, buf);
  draw_tasks(state, theme, a.tasks, buf);
  draw_task(state, theme, a.task, buf);
  draw_agents(state, theme, a.agents, buf, status.now);
  draw_validation(state, theme, a.validation, buf);
  draw_activity(state, theme, status, activity, a.activity, buf);
}

}  // namespace kelvo_tui::app::roadmap
