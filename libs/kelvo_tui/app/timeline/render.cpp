// One timeline item as styled lines: prompts as shaded blocks, assistant text
// as markdown, reasoning as an italic block, notices and errors as prefixed
// lines, tool calls as a headline row with an optional body.
#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>
#include <utility>

#include "kelvo_api/trace.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/markdown.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/prompt_rows.hpp"
#include "kelvo_tui/app/timeline/tool_text.hpp"
#include "kelvo_tui/app/timeline/render.hpp"
#include "kelvo_tui/app/timeline/text.hpp"
#include "kelvo_tui/app/tool_timeline/args.hpp"
#include "kelvo_tui/app/tool_timeline/patch_preview.hpp"
#include "kelvo_tui/app/tool_timeline/shell_summary.hpp"
#include "kelvo_tui/app/tool_timeline/tools.hpp"

namespace kelvo_tui::app::timeline {

using kelvo_term::Color;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;

namespace {

Style selection(const Theme& theme) {
  return Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg).add(Modifier::Bold);
}

// The pieces between line feeds: an empty text is one empty piece and a
// final line feed gives a final empty piece.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The lines of a text: a final line feed starts no line.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The largest size_t as the limit asks for all the lines.
  return render::tail_lines(text, static_cast<std::size_t>(-1));
}

// Words a user copies off the screen whole: paths and links.
bool is_path_or_link(std::string_view word) { return word.find_first_of("/\\") != std::string_view::npos; }

bool is_read_search(std::string_view name) { return render::tools::is_read_search_tool(name); }

std::string lower(std::string_view text) { return kelvo_base::to_ascii_lower(text); }

tool_timeline::DiffPreviewTheme diff_theme(const Theme& theme) {
  tool_timeline::DiffPreviewTheme t;
  t.text = theme.text;
  t.muted = theme.muted;
  t.subtle = theme.subtle;
  t.accent = theme.accent;
  t.accent_soft = theme.accent_soft;
  t.commentary = theme.commentary;
  t.diff_added = theme.diff_added;
  t.diff_added_bg = theme.diff_added_bg;
  t.diff_removed = theme.diff_removed;
  t.diff_removed_bg = theme.diff_removed_bg;
  t.gutter = theme.diff_gutter;
  return t;
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Pads on the left to seven bytes, so "1.2s" gets three spaces in front. Longer text passes uncut.
std::string right7(const std::string& text) {
  return text.size() >= 7 ? text : std::string(7 - text.size(), ' ') + text;
}

// Removes C0 and C1 controls and turns tabs into four spaces.
std::string command_display(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    // Decoded by character because C1 controls take two bytes in UTF-8: a test on single bytes
    // would also hit the continuation bytes of ordinary letters. DEL (0x7F) is dropped as well.
    const auto c = kelvo_base::decode_utf8(line, i);
    if (c.value == '\t') {
      out.append("    ");
    } else if (!(c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F))) {
      out.append(line.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

void fold_notice(std::vector<Line>& lines, std::size_t hidden, const Theme& theme, bool message_folding) {
  render::push_fold_notice(lines, hidden, theme, message_folding);
}

// The first of `lines` that the fading tail of `count` characters colours
// (it skips empty lines; lines.size() when it colours none), and whether
// the lines hold all `count` characters.
std::pair<std::size_t, bool> tail_start(const std::vector<Line>& lines, std::size_t count) {
  // Walks back from the last line. With lines of 10, 0 and 6 characters and a count of 14, the
  // last takes 6, the empty one is skipped and the first takes the other 8: the result is {0,
  // true}. A count of 20 gives {0, false}, and a count of 0 gives {3, true}.
  std::size_t first = lines.size();
  std::size_t remaining = count;
  for (std::size_t l = lines.size(); l-- > 0 && remaining > 0;) {
    std::size_t chars = 0;
    for (const Span& span : lines[l].spans) chars += kelvo_base::char_count(span.content);
    if (chars == 0) continue;
    remaining -= std::min(remaining, chars);
    first = l;
  }
  return {first, remaining == 0};
}

// --- Tool calls -------------------------------------------------------------

// Lines of a finished shell command's output shown below its collapsed row.
constexpr std::size_t kFinishedShellTailLines = 3;

// Draws the headline row, then the command when expanded, then any diff preview, and after those
// at most one kind of output: swarm progress, swarm result, the short tail of a finished shell
// command, or the longer output preview. The output branches depend on their order, as the earlier
// ones return.
void render_tool(const ToolTimelineTool& tool, bool selected, bool expanded, const Theme& theme, std::uint16_t width,
                 std::uint64_t tick, const LocalTime& now, std::vector<Line>& lines) {
  const bool shell = tool_timeline::is_shell_like_tool(tool.name, tool.effect);
  const auto [symbol, symbol_style] = render::tools::tool_status_symbol_and_style(tool.name, tool.status, tick, theme);
  Color accent = theme.text;
  if (tool.status == ToolStatus::Failed) {
    accent = theme.error;
  } else if (tool.status == ToolStatus::Succeeded) {
    accent = is_read_search(tool.name) ? theme.diff_added : theme.mode_plan;
  }
  // Kept on the call: parsing a long command's arguments per frame cost
  // their size in time and memory every frame.
  const std::shared_ptr<const std::optional<std::string>> kept_command = tool.command();
  // A reference into the shared object, so `kept_command` has to stay alive as long as `command`
  // is read.
  const std::optional<std::string>& command = *kept_command;
  auto [title, detail] = ToolTimelineTool::headline(tool, command);
  // The row's state in words where the symbol alone says too little.
  std::string note;
  Style note_style = fg(theme.muted);
  switch (tool.note) {
    case ToolNote::None:
      break;
    case ToolNote::AwaitingApproval:
      note = "needs approval";
      note_style = fg(theme.accent).add(Modifier::Bold);
      break;
    case ToolNote::Declined:
      note = "declined";
      note_style = fg(theme.error).add(Modifier::Bold);
      break;
    case ToolNote::Interrupted:
      note = "interrupted";
      note_style = fg(theme.error);
      break;
  }

  // A call without a completion time is timed against `now`, so its elapsed time grows from frame
  // to frame.
  const LocalTime end = tool.completed_at.value_or(now);
  const std::string elapsed = render::tools::format_tool_elapsed(end - tool.started_at);
  std::string time_text;
  // A collapsed shell row shows a bare elapsed time while it runs and no time once it has ended.
  // Other rows show the start time and the elapsed time.
  if (shell && !expanded) {
    if (tool.status == ToolStatus::Running) time_text = "  " + elapsed;
  } else {
    time_text = two(tool.started_at.hour) + ":" + two(tool.started_at.minute) + ":" + two(tool.started_at.second) +
                "  " + right7(elapsed);
  }
  // The 2 is the gap before the note. Counting the note in bytes works because the notes set above
  // are plain ASCII.
  const std::size_t tw = kelvo_term::text_width(title) + (note.empty() ? 0 : note.size() + 2);
  std::size_t tl = time_text.size();
  // A narrow shell row gives up its time before its detail: with a title of 3 cells and a time of
  // 8, the time goes at any width below 31.
  if (shell && tl + tw + 20 > width) {
    time_text.clear();
    tl = 0;
  }
  // The 8 is four pairs of cells: selection mark, status symbol, triangle, and the gap before the
  // detail. The extra 1 keeps a blank between detail and time. At width 80, with a title of 4 and
  // a time of 17, 30 cells are reserved and the detail may take 50; `used` is then 79 and the fill
  // 1.
  const std::size_t reserved = tw + 8 + tl + (tl > 0 ? 1 : 0);
  const std::string shown_detail =
      render::tools::truncate_argument(std::move(detail), width > reserved ? width - reserved : 0);
  const std::size_t dw = kelvo_term::text_width(shown_detail);
  const std::size_t used = dw + tw + 8 + tl;
  // Both are unsigned, so the comparison keeps a row that is too narrow from wrapping round to a
  // huge fill.
  const std::size_t fill = width > used ? width - used : 0;

  // The triangle promises something to expand, so it is blank when there is neither a command nor
  // output that holds more than white space.
  const bool has_body = command.has_value() || (tool.output && !kelvo_base::trim(*tool.output).empty());
  const char* triangle = has_body ? (expanded ? "▼" : "▶") : " ";
  // A selected row changes every span's background, but the foreground only where `recolour` is
  // set: the status symbol keeps its own colour.
  const auto sel = [&](Style s, bool recolour) {
    if (!selected) return s;
    s.bg = theme.selection_bg;
    if (recolour) s.fg = theme.selection_fg;
    return s;
  };
  Line row;
  if (selected) {
    row.spans.emplace_back("▶ ", fg(theme.mode_plan).with_bg(theme.selection_bg).add(Modifier::Bold));
  } else {
    row.spans.emplace_back("  ");
  }
  row.spans.emplace_back(std::string(symbol) + " ", sel(symbol_style, false));
  row.spans.emplace_back(std::string(triangle) + " ", sel(fg(theme.subtle), true));
  row.spans.emplace_back(title, sel(fg(accent).add(Modifier::Bold), true));
  if (!note.empty()) row.spans.emplace_back("  " + note, sel(note_style, true));
  row.spans.emplace_back("  ", sel(Style{}, false));
  row.spans.emplace_back(shown_detail, sel(fg(theme.muted), true));
  // Blank cells push the time to the right edge. A selected row needs them even without a time, so
  // that its background reaches the edge.
  if (tl > 0 || selected) row.spans.emplace_back(std::string(fill, ' '), sel(Style{}, false));
  if (tl > 0) row.spans.emplace_back(time_text, sel(fg(theme.muted), true));
  lines.push_back(std::move(row));

  if (command && expanded) {
    const auto command_lines = text_lines(*command);
    for (std::size_t i = 0; i < command_lines.size(); ++i) {
      Line line;
      line.spans.emplace_back(i == 0 ? "  $ " : "    ", fg(theme.subtle));
      line.spans.emplace_back(command_display(command_lines[i]), fg(theme.muted));
      lines.push_back(std::move(line));
    }
  }
  // Drawn collapsed as well as expanded and whatever the status. There is no return here, so
  // output can still follow the diff.
  if (auto previews = tool_timeline::tool_diff_preview(tool.name, tool.arguments)) {
    auto diff = tool_timeline::tool_diff_preview_lines(previews->files, diff_theme(theme), width);
    lines.insert(lines.end(), std::make_move_iterator(diff.begin()), std::make_move_iterator(diff.end()));
  }
  const bool output_blank = !tool.output || kelvo_base::trim(*tool.output).empty();
  // Progress stands in until the call has output of its own. Children that failed or were aborted
  // count as done: 3 completed and 1 failed out of 8 reads "swarm: 4/8 done (3 ok, 1 failed, 0
  // aborted)".
  if (tool.name == "agent_swarm" && tool.status == ToolStatus::Running && output_blank && tool.swarm_progress) {
    const auto& p = *tool.swarm_progress;
    std::string text =
        "swarm: " + std::to_string(p.completed + p.failed + p.aborted) + "/" + std::to_string(p.total) + " done";
    if (p.failed != 0 || p.aborted != 0) {
      text += " (" + std::to_string(p.completed) + " ok, " + std::to_string(p.failed) + " failed, " +
              std::to_string(p.aborted) + " aborted)";
    }
    lines.push_back(Line(std::vector<Span>{Span("  ↳ ", fg(theme.subtle)),
                                           Span(std::move(text), fg(theme.muted).add(Modifier::Bold))}));
    return;
  }
  // The result is recognised by its tag in the output, not by the call's status.
  if (tool.name == "agent_swarm" && tool.output && tool.output->find("<agent_swarm_result>") != std::string::npos) {
    const auto output_lines = text_lines(*tool.output);
    std::string summary = "no children";
    for (const auto raw : output_lines) {
      const std::string_view line = kelvo_base::trim(raw);
      const auto open = line.find("<summary>");
      if (open == std::string_view::npos) continue;
      // 9 is the length of "<summary>". Both tags have to be on one line; a line with just the
      // opening tag is passed over, and the first complete pair wins. With no pair the text stays
      // "no children".
      const auto close = line.find("</summary>", open + 9);
      if (close == std::string_view::npos) continue;
      summary = tool_text::unescape_xml(line.substr(open + 9, close - open - 9));
      break;
    }
    lines.push_back(Line(std::vector<Span>{Span("  ↳ ", fg(theme.subtle)),
                                           Span("swarm: " + summary, fg(theme.muted).add(Modifier::Bold))}));
    if (expanded) {
      for (const auto raw : output_lines) {
        const std::string_view line = kelvo_base::trim(raw);
        // Reads children line by line, so each one's tag has to start its own line, with the
        // attributes on that line too.
        if (!line.starts_with("<subagent")) continue;
        const std::string outcome = tool_text::xml_attr(line, "outcome").value_or("unknown");
        const auto item = tool_text::xml_attr(line, "item");
        const auto agent = tool_text::xml_attr(line, "agent_id");
        std::string label = "(resume)";
        if (item) {
          // Unescaped before it is measured and cut, so the 60 cells count what is shown and the
          // cut cannot split an escape such as "&amp;".
          const std::string unescaped = tool_text::unescape_xml(*item);
          label = unescaped;
          if (render::cell_len(unescaped) > 60) {
            label = unescaped.substr(0, render::cell_prefix_bytes(unescaped, 60)) + "...";
          }
        }
        std::string id_part;
        if (agent) id_part = "  (" + std::string(kelvo_base::truncate_chars(*agent, 8)) + ")";
        const char* glyph = "•";
        Style style = fg(theme.subtle);
        // An outcome that matches none of these, a missing one included, keeps the dot and the
        // subtle style set above.
        if (outcome == "completed") {
          glyph = "✓";
          style = fg(theme.muted);
        } else if (outcome == "aborted") {
          glyph = "⊘";
        } else if (outcome == "failed") {
          glyph = "✗";
          style = fg(theme.error).add(Modifier::Bold);
        }
        lines.push_back(Line(std::vector<Span>{
            Span("    ", fg(theme.subtle)), Span(std::string(glyph) + " " + label + id_part, style)}));
      }
    }
    return;
  }
  if (shell && !expanded && tool.status != ToolStatus::Running && !output_blank) {
    // A finished command keeps its last lines in view; expanding shows more.
    const Style base = tool.status == ToolStatus::Failed ? fg(theme.error).add(Modifier::Bold) : fg(theme.muted);
    const std::size_t total = text_lines(*tool.output).size();
    const auto tail = render::tail_lines(*tool.output, kFinishedShellTailLines);
    // With 10 lines of output the row reads "… 7 earlier lines hidden" and the last 3 follow. The
    // notice stands above the tail because the hidden lines come before it.
    if (total > tail.size()) {
      lines.push_back(Line(Span("… " + std::to_string(total - tail.size()) + " earlier lines hidden",
                                fg(theme.muted).add(Modifier::Italic))));
    }
    for (const auto line : tail) lines.push_back(render::tools::terminal_output_line(line, base));
    return;
  }
  // A finished, collapsed shell call with output has already returned, so what arrives here is any
  // expanded call or a shell call still running. Other tools show no output while collapsed.
  if (tool.output && (expanded || (tool.status == ToolStatus::Running && shell))) {
    const Style base = tool.status == ToolStatus::Failed ? fg(theme.error).add(Modifier::Bold) : fg(theme.muted);
    const std::size_t total = text_lines(*tool.output).size();
    // Shell output keeps its last 24 lines, where the newest text is; other tools keep their first
    // 24. For a shell output of 30 lines the notice counts 6 hidden.
    if (shell) {
      const auto tail = render::tail_lines(*tool.output, 24);
      for (const auto line : tail) lines.push_back(render::tools::terminal_output_line(line, base));
      if (total > 24) {
        lines.push_back(Line(Span("… output scrolled, " + std::to_string(total - tail.size()) + " earlier lines hidden",
                                  fg(theme.muted).add(Modifier::Italic))));
      }
    } else {
      const auto all = text_lines(*tool.output);
      const std::size_t shown = std::min<std::size_t>(all.size(), 24);
      for (std::size_t i = 0; i < shown; ++i) {
        lines.push_back(Line(std::vector<Span>{Span("  ↳ ", fg(theme.subtle)), Span(all[i], base)}));
      }
      if (total > 24) {
        lines.push_back(Line(std::vector<Span>{Span("  ↳ ", fg(theme.subtle)),
                                               Span("output preview truncated in timeline",
                                                    fg(theme.muted).add(Modifier::Italic))}));
      }
    }
  }
}

// --- Messages ---------------------------------------------------------------

// The body folded as fold_message_body folds it, counted on from `tally`
// when there is one.
render::FoldedBody fold(std::string_view text, bool show_all, std::size_t from, render::LineTally* tally) {
  // The tally is used just for a folded body. With `show_all` set it is left as it was, even when
  // one is passed. `from` is the offset of `text` within the visible text it was cut from.
  return tally != nullptr && !show_all ? render::fold_growing_body(text, from, *tally)
                                       : render::fold_message_body(text, show_all);
}

// Draws an assistant message in one of two ways: at rest from the message's own text, or during
// the reveal from the animator's visible part with a fading tail. Both fold before the markdown is
// laid out, so hidden lines cost no layout.
void render_assistant(const AssistantMessage& message, bool selected, bool expanded, const Theme& theme,
                      std::uint16_t width, bool message_folding, std::vector<Line>& lines, LinkTargets& links,
                      render::LineTally* tally = nullptr) {
  const Style base = render::assistant_base(message, selected, theme);
  const std::size_t md_width = width == 0 ? 0 : width - 1u;
  const bool show_all = expanded || !message_folding;
  const std::size_t visible_chars = std::min(message.animator->revealed_chars, message.animator->total_chars);
  // The tail cannot cover more characters than are shown.
  const std::size_t tail = std::min(message.animator->tail_frames, visible_chars);
  // The reveal goes on after the last character has appeared, until the tail has run down to 0.
  const bool animating = message.animator->revealed_chars < message.animator->total_chars || tail != 0;
  std::vector<Line> rendered;
  std::size_t hidden = 0;
  if (!animating) {
    auto [body, cut] = fold(message.text, show_all, 0, tally);
    hidden = cut;
    rendered = markdown::markdown_with_links(body, base, theme, md_width, links);
  } else {
    // Counted out only while the reveal runs: a text shown whole is the
    // message's own, and counting its characters costs its length.
    const std::string_view visible = message.animator->visible_text();
    auto [body, cut] = fold(visible, show_all, 0, tally);
    hidden = cut;
    rendered = markdown::markdown_with_links(body, base, theme, md_width, links);
    // The gradient colours the last characters drawn, which are the newest ones only when folding
    // removed nothing. On a folded body it would colour the lines before the cut.
    if (cut == 0 && body == visible && std::min<std::size_t>(tail, 14) != 0) {
      stream_animation::apply_gradient_to_tail(rendered, std::min<std::size_t>(tail, 14), theme,
                                               message.phase == std::optional<std::string>("commentary") ? 1 : 0);
    }
  }
  // The empty prefix adds no indent, on the first line or on later ones.
  render::blocks::push_rendered_body_lines(lines, "", rendered, fg(theme.subtle));
  fold_notice(lines, hidden, theme, message_folding);
}

// Draws reasoning as a shaded block: cut to the visible part, strip to the body, fold, wrap, then
// colour. reasoning_lines_from has to give the same rows for a body shown whole, so a change to
// wrapping, style or gradient belongs in both.
void render_reasoning(const Reasoning& reasoning, bool selected, bool expanded, const Theme& theme,
                      std::uint16_t width, bool message_folding, std::vector<Line>& lines,
                      render::LineTally* tally = nullptr) {
  const StreamAnimator& animator = *reasoning.animator;
  const std::size_t tail = std::min(animator.tail_frames, std::min(animator.revealed_chars, animator.total_chars));
  const bool animating = animator.revealed_chars < animator.total_chars || tail != 0;
  const std::string_view visible = animating ? animator.visible_text() : std::string_view(reasoning.text);
  // Has to be a view into `visible`: the fold below gets the body's offset by subtracting the two
  // data pointers.
  const std::string_view body = messages::reasoning_visible_body(visible);
  // A blank body draws nothing at all, not even the block's edges.
  if (kelvo_base::trim(body).empty()) return;
  auto [folded, hidden] =
      fold(body, expanded || !message_folding, static_cast<std::size_t>(body.data() - visible.data()), tally);
  // Four columns go to the bar and the three-cell inset, and a width below 4 must not wrap round
  // below zero. The rows are joined again with line feeds because the block functions split text
  // into pieces. No rows at all leave an empty string, which still makes one blank row.
  const auto rows = render::wrap_text(folded, width < 4 ? 0 : width - 4u);
  std::string joined;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(rows[i]);
  }
  Style text_style = fg(theme.thinking).add(Modifier::Italic);
  if (selected) text_style = selection(theme).add(Modifier::Italic);
  if (!animating) {
    render::blocks::push_reasoning_body_lines(lines, joined, text_style, selected, theme, width);
  } else {
    std::vector<Line> rendered;
    for (const auto piece : pieces(joined)) rendered.emplace_back(Span(std::string(piece), text_style));
    // At most 14 characters fade, however long the tail is.
    if (std::min<std::size_t>(tail, 14) != 0) {
      stream_animation::apply_gradient_to_tail(rendered, std::min<std::size_t>(tail, 14), theme, 2);
    }
    render::blocks::push_reasoning_rendered_lines(lines, rendered, selected, theme, width);
  }
  fold_notice(lines, hidden, theme, message_folding);
}

// Draws a title row with the status, up to 4 steps, a count of the comments, and, when expanded,
// up to 12 lines of the plan's markdown as plain text. The first three parts look the same
// collapsed and expanded, apart from the step marks that follow each step's state.
void render_plan_review(const kelvo_api::plan_review::PlanReview& review, bool selected, bool expanded, const Theme& theme,
                        std::vector<Line>& lines) {
  using S = kelvo_api::plan_review::PlanReviewStatus;
  std::string word;
  // The colour for a plan still under way; the approved, completed and rejected cases replace it.
  Color colour = theme.accent_soft;
  switch (review.status) {
    case S::Drafted: word = "drafted"; break;
    case S::AwaitingReview: word = "awaiting review"; break;
    case S::Rewritten: word = "rewritten"; break;
    case S::Approved: word = "approved"; colour = theme.tool; break;
    case S::Executing: word = "executing"; break;
    case S::Completed: word = "completed"; colour = theme.tool; break;
    case S::Rejected: word = "rejected"; colour = theme.error; break;
  }
  Style title_style = fg(theme.text);
  if (selected) title_style = title_style.add(Modifier::Bold);
  lines.push_back(Line(std::vector<Span>{Span("  ◇ ", fg(colour).add(Modifier::Bold)),
                                         Span("plan review: " + review.title + " (" + word + ")", title_style)}));
  for (std::size_t i = 0; i < review.steps.size() && i < 4; ++i) {
    const auto& step = review.steps[i];
    lines.push_back(Line(std::vector<Span>{Span("    ", fg(theme.subtle)),
                                           Span(step.completed ? "[x]" : "[ ]",
                                                fg(theme.subtle)),
                                           Span(" " + step.title, fg(theme.muted))}));
  }
  if (!review.comments.empty()) {
    lines.push_back(Line(Span("    " + std::to_string(review.comments.size()) + " comments", fg(theme.subtle))));
  }
  if (expanded) {
    const auto md = text_lines(review.markdown);
    for (std::size_t i = 0; i < md.size() && i < 12; ++i) {
      lines.push_back(Line(std::vector<Span>{Span("    ", fg(theme.subtle)), Span(md[i], fg(theme.muted))}));
    }
  }
}

// Gets coarser as the time grows: 850 gives "850ms", 4200 gives "4.2 sec", 42500 gives "42 sec"
// and 125000 gives "2 min 5 sec". The one-decimal form rounds, the later ones drop the fraction,
// so 9960 reads "10.0 sec".
std::string trace_elapsed(std::uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 10000) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f sec", static_cast<double>(ms) / 1000.0);
    return buf;
  }
  if (ms < 60000) return std::to_string(ms / 1000) + " sec";
  return std::to_string(ms / 60000) + " min " + std::to_string(ms / 1000 % 60) + " sec";
}

void render_trace(const SubagentTraceRow& row, bool selected, bool expanded, const Theme& theme, std::uint64_t tick,
                  std::vector<Line>& lines) {
  using S = kelvo_api::trace::SubagentTraceStatus;
  static constexpr std::array<std::uint8_t, 6> kPulse{33, 39, 45, 81, 45, 39};
  // Stands in for a row that has no summary. It is a named local because `summary` is a reference
  // that may bind to it for the rest of the function.
  const kelvo_api::trace::SubagentTraceSummary empty;
  const auto& summary = row.summary ? *row.summary : empty;
  Style diamond = fg(theme.subtle);
  Style text = fg(theme.muted);
  switch (summary.status) {
    case S::Running:
      // One palette entry per tick, starting over after the sixth, so a running trace pulses as
      // `tick` advances.
      diamond = fg(Color::indexed(kPulse[tick % kPulse.size()])).add(Modifier::Bold);
      text = fg(theme.text);
      break;
    case S::Completed:
      diamond = fg(theme.tool).add(Modifier::Bold);
      break;
    case S::Failed:
      diamond = fg(theme.error).add(Modifier::Bold);
      text = fg(theme.error).add(Modifier::Bold);
      break;
    case S::WaitingForApproval:
      text = fg(theme.text);
      break;
    default:
      break;
  }
  // Set after the switch so that selection wins over the status colour. The diamond keeps its
  // status colour.
  if (selected) text = selection(theme);
  std::string header = " " + summary.role + ": " + summary.title + "  " + std::string(trace_status_word(summary.status)) +
                       "  " + trace_elapsed(summary.elapsed_ms) + "  " +
                       (summary.destination ? summary.destination->label : std::string("workspace"));
  if (summary.latest_activity && !kelvo_base::trim(*summary.latest_activity).empty()) {
    header += " - " + *summary.latest_activity;
  }
  // Blank when there are no lines to open, as with the triangle of a tool call.
  const char* marker = row.lines.empty() ? " " : expanded ? "▾" : "▸";
  lines.push_back(Line(std::vector<Span>{Span("  ◇ ", diamond), Span(marker, fg(theme.subtle)),
                                         Span(std::move(header), text)}));
  if (!expanded) return;
  // Shows the first 24 lines, not the newest. The newest is still in view, since push_delta also
  // puts it in the header as the latest activity.
  for (std::size_t i = 0; i < row.lines.size() && i < 24; ++i) {
    lines.push_back(Line(std::vector<Span>{Span("    ", fg(theme.subtle)), Span(row.lines[i], fg(theme.muted))}));
  }
  if (row.lines.size() > 24) {
    lines.push_back(Line(Span("    trace preview truncated in timeline", fg(theme.muted).add(Modifier::Italic))));
  }
}

}  // namespace

// Picks the title and detail in order of how much is known: a command is summarised, a shell tool
// without one is just "Run", and other tools show their title and formatted arguments. The command
// is passed in so that the copy kept on the call is used and the arguments are not parsed again.
std::pair<std::string, std::string> ToolTimelineTool::headline(const ToolTimelineTool& tool,
                                                               const std::optional<std::string>& command) {
  if (command) {
    auto summary = tool_timeline::summarize(*command);
    return {std::string(summary.label), std::move(summary.text)};
  }
  if (tool_timeline::is_shell_like_tool(tool.name, tool.effect)) return {"Run", ""};
  return {tool_text::tool_title(tool.name), tool_timeline::format_tool_arguments(tool.arguments)};
}

// Appends one item's rows to `lines`, with the drawing picked at compile time by the item's type.
// A type without a branch here compiles and draws nothing. Text that folds is cut before it is
// drawn and its notice comes last, outside any block.
void TimelineItem::render(bool selected, bool expanded, const Theme& theme, std::uint16_t width, std::uint64_t tick,
                          bool message_folding, const LocalTime& now, std::vector<Line>& lines,
                          LinkTargets& links) const {
  const bool show_all = expanded || !message_folding;
  visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, User>) {
          auto [body, hidden] = render::fold_message_body(v.text, show_all);
          render::blocks::push_user_block_lines(lines, body, selected, theme, width);
          fold_notice(lines, hidden, theme, message_folding);
        } else if constexpr (std::is_same_v<T, AssistantMessage>) {
          render_assistant(v, selected, expanded, theme, width, message_folding, lines, links);
        } else if constexpr (std::is_same_v<T, Reasoning>) {
          render_reasoning(v, selected, expanded, theme, width, message_folding, lines);
        } else if constexpr (std::is_same_v<T, System> || std::is_same_v<T, Notice>) {
          auto [body, hidden] = render::fold_message_body(v.text, show_all);
          const Style style = selected ? selection(theme) : fg(theme.muted);
          // True means the text was drawn as a table of entry points. False means that nothing was
          // pushed, so the text can be drawn plainly here.
          if (!render::blocks::push_entrypoint_hint_lines(lines, body, selected, theme, width)) {
            // Wrapped here at word boundaries: the layout would cut words
            // and start the further rows at the edge, not under the text.
            // A path or link wider than a row is left whole to run on at the
            // edge, so that copying it picks up no indent.
            const std::size_t text_width = width > 4 ? width - 4u : 0u;
            for (const std::string_view piece : pieces(body)) {
              for (std::string& row : markdown::wrap_line(piece, text_width, &is_path_or_link)) {
                lines.push_back(Line(std::vector<Span>{Span("    ", fg(theme.subtle)), Span(std::move(row), style)}));
              }
            }
          }
          fold_notice(lines, hidden, theme, message_folding);
        } else if constexpr (std::is_same_v<T, ShellOutput>) {
          auto [body, hidden] = render::fold_message_body(v.output, show_all);
          render::blocks::push_body_lines(lines, "↳ ", body, fg(theme.subtle),
                                          selected ? selection(theme) : fg(theme.muted));
          fold_notice(lines, hidden, theme, message_folding);
        } else if constexpr (std::is_same_v<T, Error>) {
          auto [body, hidden] = render::fold_message_body(v.text, show_all);
          const Style style = fg(theme.error).add(Modifier::Bold);
          // Wrapped here at word boundaries: the layout would cut words.
          const std::size_t text_width = width > 5 ? width - 4u : 1u;
          // Declared outside both loops so that the "!" marks the message once, not each of its
          // lines.
          bool first = true;
          for (const std::string_view piece : pieces(body)) {
            for (std::string& row : render::wrap_text(piece, text_width)) {
              lines.push_back(Line(std::vector<Span>{Span(first ? "! " : "    ", style),
                                                     Span(std::move(row), selected ? selection(theme) : style)}));
              first = false;
            }
          }
          // `first` is still set when no piece wrapped to a row; the mark is then drawn alone so
          // that the error keeps a row.
          if (first) lines.push_back(Line(std::vector<Span>{Span("! ", style), Span("", style)}));
          fold_notice(lines, hidden, theme, message_folding);
        } else if constexpr (std::is_same_v<T, ShellCommand>) {
          render::blocks::push_body_lines(lines, "$ ", "!" + v.command, fg(theme.shell).add(Modifier::Bold),
                                          selected ? selection(theme) : fg(theme.text));
        } else if constexpr (std::is_same_v<T, TurnSummary>) {
          std::string thinking;
          // The thinking part is left out both when the count is unknown and when it is zero.
          if (v.reasoning_tokens && *v.reasoning_tokens != 0) {
            thinking = "  thinking " + render::format_compact_count(*v.reasoning_tokens);
          }
          std::string text = "  Turn completed in " + render::format_duration(v.elapsed) + ".  ↑ " +
                             render::format_compact_count(v.prompt_tokens) + "  ↓ " +
                             render::format_compact_count(v.completion_tokens) + thinking + "  thread " +
                             render::format_compact_count(v.thread_tokens) + " tokens";
          // Padded to the full width so that a selected row's background reaches the edge.
          lines.push_back(Line(Span(render::pad_to_width(text, width), selected ? selection(theme) : fg(theme.muted))));
        } else if constexpr (std::is_same_v<T, ToolTimelineTool>) {
          render_tool(v, selected, expanded, theme, width, tick, now, lines);
        } else if constexpr (std::is_same_v<T, SubagentTraceRow>) {
          render_trace(v, selected, expanded, theme, tick, lines);
        } else if constexpr (std::is_same_v<T, kelvo_api::plan_review::PlanReview>) {
          render_plan_review(v, selected, expanded, theme, lines);
        }
      });
}

// --- Blocks and small pieces ------------------------------------------------

namespace render {

// The whole drawing and assistant_lines_from both take their style here, so lines kept from one
// match lines added by the other. The phase has no effect on a selected message.
Style assistant_base(const AssistantMessage& message, bool selected, const Theme& theme) {
  const Color colour = message.phase == std::optional<std::string>("commentary") ? theme.commentary : theme.text;
  return selected ? selection(theme) : fg(colour);
}

// Redraws just the end of a growing message. Layout starts at the last settled point that still
// serves, and the return value is that point: the caller's first `used.lines` lines stand, and
// `out` replaces what came after them. `points` must hold at least one entry on entry, and its
// first entry is never dropped, as it is the last resort of the search.
markdown::SettledPoint assistant_lines_from(const AssistantMessage& message, bool selected, const Theme& theme,
                                            std::uint16_t width, std::vector<markdown::SettledPoint>& points,
                                            LinkTargets& links, std::vector<Line>& out) {
  // As render_assistant draws a message that shows whole.
  const Style base = assistant_base(message, selected, theme);
  const std::size_t md_width = width == 0 ? 0 : width - 1u;
  const StreamAnimator& animator = *message.animator;
  const std::size_t tail = std::min(animator.tail_frames, std::min(animator.revealed_chars, animator.total_chars));
  const bool animating = animator.revealed_chars < animator.total_chars || tail != 0;
  const std::string_view body = animating ? animator.visible_text() : std::string_view(message.text);
  const std::size_t gradient = animating ? std::min<std::size_t>(tail, 14) : 0;

  // Points that lie past the end of the body are of no use, which can happen when less text is
  // visible than when they were found.
  std::size_t at = points.size() - 1;
  while (at > 0 && points[at].bytes > body.size()) --at;
  std::vector<Line> rendered;
  std::vector<markdown::SettledPoint> found;
  // The first line the gradient colours: it takes the last characters
  // drawn, skipping empty lines, and they must all be in the lines laid out
  // now (the lines from there on are not settled as drawn).
  std::size_t coloured = 0;
  // Goes back a point at a time until the lines laid out hold every character of the gradient.
  // With a gradient of 14 and only 5 characters after the last point, 9 would fall on lines not
  // laid out now, so an earlier point is tried. At the first point it stops even if the text is
  // shorter than the gradient.
  for (;;) {
    rendered.clear();
    found.clear();
    // Drops the links recorded after this point, by an earlier frame or an earlier try, because
    // the layout below adds them again.
    links.truncate(points[at].links);
    markdown::append_markdown_from(body, points[at], base, theme, md_width, links, rendered, &found);
    bool held = false;
    std::tie(coloured, held) = tail_start(rendered, gradient);
    if (held || at == 0) break;
    --at;
  }
  // A copy, not a reference: the resize, insert and erase below can move or remove the element.
  const markdown::SettledPoint used = points[at];
  const std::size_t settled_lines = used.lines + coloured;
  std::erase_if(found, [&](const markdown::SettledPoint& point) { return point.lines > settled_lines; });
  // Points after the one used are replaced by those just found, or they would be in the list
  // twice.
  points.resize(at + 1);
  points.insert(points.end(), found.begin(), found.end());
  if (points.size() > kKeptPoints) {
    // Keeps the first point and the newest ones. If kKeptPoints were 4, six points 0 to 5 would
    // become 0, 3, 4 and 5.
    points.erase(points.begin() + 1, points.end() - static_cast<std::ptrdiff_t>(kKeptPoints - 1));
  }
  if (gradient != 0) {
    stream_animation::apply_gradient_to_tail(rendered, gradient, theme,
                                             message.phase == std::optional<std::string>("commentary") ? 1 : 0);
  }
  blocks::push_rendered_body_lines(out, "", std::move(rendered), fg(theme.subtle));
  return used;
}

// Draws a collapsed message or reasoning with folding on, the one case in which fold() makes use
// of the tally. Any other kind of item adds nothing.
void folded_item_lines(const TimelineItem& item, bool selected, const Theme& theme, std::uint16_t width,
                       LineTally& tally, std::vector<Line>& lines, LinkTargets& links) {
  if (const auto* message = item.get<AssistantMessage>()) {
    render_assistant(*message, selected, false, theme, width, true, lines, links, &tally);
  } else if (const auto* reasoning = item.get<Reasoning>()) {
    render_reasoning(*reasoning, selected, false, theme, width, true, lines, &tally);
  }
}

// The counterpart of assistant_lines_from for reasoning, with the block's edges to care for. It
// returns how many rows of the block drawn before still stand, the top edge included; `out` gets
// the rows that follow them. A return of 0 means that `out` is the whole block, or that it got
// nothing because the body is blank.
std::size_t reasoning_lines_from(const Reasoning& reasoning, bool selected, const Theme& theme, std::uint16_t width,
                                 ReasoningRows& kept, std::vector<Line>& out) {
  // As render_reasoning draws a body that shows whole: its rows wrapped
  // piece by piece, the reveal's fading tail on the last characters.
  const StreamAnimator& animator = *reasoning.animator;
  const std::size_t tail = std::min(animator.tail_frames, std::min(animator.revealed_chars, animator.total_chars));
  const bool animating = animator.revealed_chars < animator.total_chars || tail != 0;
  const std::string_view visible = animating ? animator.visible_text() : std::string_view(reasoning.text);
  const std::string_view body = messages::reasoning_visible_body(visible);
  if (kelvo_base::trim(body).empty()) {
    // Forgets the drawn state, so that the next body with text in it counts as fresh and gets its
    // top edge.
    kept = ReasoningRows{};
    return 0;
  }
  const std::size_t offset = static_cast<std::size_t>(body.data() - visible.data());
  // Points hold byte offsets into the body. If the body now starts elsewhere in the visible text,
  // they no longer fit and the block is drawn from its beginning.
  const bool fresh = !kept.drawn || kept.body_offset != offset || kept.points.empty();
  if (fresh) kept = ReasoningRows{true, offset, {ReasoningPoint{}}};
  auto& points = kept.points;
  const std::size_t wrap = width < 4 ? 0 : width - 4u;
  const std::size_t gradient = animating ? std::min<std::size_t>(tail, 14) : 0;
  Style text_style = fg(theme.thinking).add(Modifier::Italic);
  if (selected) text_style = selection(theme).add(Modifier::Italic);

  std::size_t at = points.size() - 1;
  while (at > 0 && points[at].bytes > body.size()) --at;
  std::vector<Line> rendered;
  std::vector<ReasoningPoint> found;
  // As for a message: the rows the gradient colours must all be laid out
  // now, and points inside them are not settled.
  std::size_t coloured = 0;
  for (;;) {
    rendered.clear();
    found.clear();
    // Wraps from the point to the end of the body, one piece at a time. A point is added where a
    // line feed has ended a piece; the last piece gets none, since further text may still change
    // how it wraps.
    for (std::size_t start = points[at].bytes;;) {
      const std::size_t feed = body.find('\n', start);
      const std::string_view piece =
          body.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
      for (std::string& row : wrap_text(piece, wrap)) rendered.emplace_back(Span(std::move(row), text_style));
      if (feed == std::string_view::npos) break;
      start = feed + 1;
      // Rows are counted from the top of the body, not from this point: starting at row 5, a first
      // piece that wraps to 2 rows gives a point at row 7.
      found.push_back(ReasoningPoint{start, points[at].rows + rendered.size()});
    }
    bool held = false;
    std::tie(coloured, held) = tail_start(rendered, gradient);
    if (held || at == 0) break;
    --at;
  }
  const ReasoningPoint used = points[at];
  // A body wrapped to no rows at all still shows one empty row.
  if (used.rows == 0 && rendered.empty()) rendered.emplace_back(Span(std::string(), text_style));
  // The same rule as for a message: points beyond the first coloured row are dropped, because the
  // rows before them will be coloured anew.
  const std::size_t settled_rows = used.rows + coloured;
  std::erase_if(found, [&](const ReasoningPoint& point) { return point.rows > settled_rows; });
  points.resize(at + 1);
  points.insert(points.end(), found.begin(), found.end());
  if (points.size() > kKeptPoints) {
    points.erase(points.begin() + 1, points.end() - static_cast<std::ptrdiff_t>(kKeptPoints - 1));
  }
  if (gradient != 0) stream_animation::apply_gradient_to_tail(rendered, gradient, theme, 2);
  // The first drawing needs both edges, and there is nothing earlier for it to follow.
  if (fresh) {
    blocks::push_reasoning_rendered_lines(out, rendered, selected, theme, width);
    return 0;
  }
  blocks::push_reasoning_rendered_rows(out, rendered, selected, theme, width);
  // An empty list of rows with the edge flag set draws the edge row alone, here as the bottom
  // edge.
  blocks::push_reasoning_rendered_rows(out, {}, selected, theme, width, true);
  // The 1 is the top edge: with 20 rows before the point the caller keeps 21 and puts `out` after
  // them.
  return 1 + used.rows;
}

void push_fold_notice(std::vector<Line>& lines, std::size_t hidden_lines, const Theme& theme, bool message_folding) {
  // With folding turned off there is no notice, whatever the count says.
  if (hidden_lines == 0 || !message_folding) return;
  std::string text = hidden_lines == 1 ? "  … 1 more line" : "  … " + std::to_string(hidden_lines) + " more lines";
  lines.push_back(Line(Span(std::move(text), fg(theme.muted).add(Modifier::Italic))));
}

namespace blocks {

void push_body_lines(std::vector<Line>& lines, std::string_view prefix, std::string_view text, Style prefix_style,
                     Style text_style) {
  const auto parts = pieces(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Later lines are indented by four spaces whatever the prefix's width, and not at all when the
    // prefix is empty. Nothing is wrapped here.
    const std::string_view lead = i == 0 ? prefix : (prefix.empty() ? std::string_view() : std::string_view("    "));
    lines.push_back(Line(std::vector<Span>{Span(lead, prefix_style), Span(parts[i], text_style)}));
  }
}

// Takes the lines by value, so a caller that is done with them can move them in; each line is then
// moved on with the prefix put in front.
void push_rendered_body_lines(std::vector<Line>& lines, std::string_view prefix, std::vector<Line> rendered,
                              Style prefix_style) {
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const std::string_view lead = i == 0 ? prefix : (prefix.empty() ? std::string_view() : std::string_view("    "));
    Line line = std::move(rendered[i]);
    line.spans.insert(line.spans.begin(), Span(lead, prefix_style));
    lines.push_back(std::move(line));
  }
}

// Builds one row of a shaded block: the bar, the spans, then blanks in the fill style up to
// `width`. Nothing is cut here, so a caller whose text may be too wide has to cut it to `width -
// 1` cells first.
void push_timeline_block_row(std::vector<Line>& lines, std::vector<Span> spans, Style fill_style, Style bar_style,
                             std::uint16_t width) {
  // A row is still pushed at width 0, so the number of rows does not depend on this case.
  if (width == 0) {
    lines.push_back(Line(Span("", fill_style)));
    return;
  }
  // Cells, not characters: a wide character takes two, and a row counted
  // short would spill onto the next one without its bar.
  std::size_t used = 0;
  for (const auto& span : spans) used += kelvo_term::text_width(span.content);
  const std::size_t inner = width - 1u;
  // The std::min keeps the unsigned subtraction from going below zero. At width 20, spans of 7
  // cells leave a fill of 12; spans of 19 or more leave none.
  const std::size_t fill = inner - std::min(used, inner);
  // The fill joins a last span of its own style: the same cells, and a
  // pasted prompt's ten thousand rows hold one string each rather than two.
  const bool join = !spans.empty() && spans.back().style == fill_style;
  Line line;
  line.spans.reserve(spans.size() + (join ? 1 : 2));
  line.spans.emplace_back("▌", bar_style);
  for (auto& span : spans) line.spans.push_back(std::move(span));
  if (join) {
    line.spans.back().content.append(fill, ' ');
  } else {
    line.spans.emplace_back(std::string(fill, ' '), fill_style);
  }
  lines.push_back(std::move(line));
}

// Draws a whole prompt at once, where PromptRows draws a range of the same rows. Markers, wrap
// width, cut and edges have to stay the same in both, or a prompt would change its look or its row
// count with the way it is drawn.
void push_user_block_lines(std::vector<Line>& lines, std::string_view text, bool selected, const Theme& theme,
                           std::uint16_t width) {
  if (push_entrypoint_hint_lines(lines, text, selected, theme, width)) return;
  const auto [fill, bar] = prompt_styles(selected, theme);
  const std::size_t cut = width == 0 ? 0 : width - 1u;
  push_timeline_block_row(lines, {}, fill, bar, width);
  const auto parts = pieces(text);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::string_view piece = parts[p];
    // wrap_text's rows are not asked for here: a blank piece gets one row of its marker, so empty
    // lines inside a prompt keep their height.
    if (kelvo_base::trim(piece).empty()) {
      push_timeline_block_row(lines, {Span(truncate_end(p == 0 ? " ❯ " : "   ", cut), fill)}, fill, bar, width);
      continue;
    }
    const auto rows = wrap_text(piece, width < 4 ? 0 : width - 4u);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const char* marker = p == 0 && r == 0 ? " ❯ " : "   ";
      push_timeline_block_row(lines, {Span(truncate_end(std::string(marker) + rows[r], cut), fill)}, fill, bar,
                              width);
    }
  }
  push_timeline_block_row(lines, {}, fill, bar, width);
}

namespace {

struct ReasoningStyles {
  Style fill;
  Style bar;
};
ReasoningStyles reasoning_styles(bool selected, const Theme& theme) {
  if (selected) return {selection(theme), selection(theme)};
  return {fg(theme.text).with_bg(theme.user_message_bg), fg(theme.thinking).with_bg(theme.user_message_bg)};
}

}  // namespace

void push_reasoning_body_lines(std::vector<Line>& lines, std::string_view text, Style text_style, bool selected,
                               const Theme& theme, std::uint16_t width) {
  const auto [fill, bar] = reasoning_styles(selected, theme);
  push_timeline_block_row(lines, {}, fill, bar, width);
  for (const auto piece : pieces(text)) {
    Style style = text_style;
    style.bg = theme.user_message_bg;
    push_timeline_block_row(lines, {Span("   ", fill), Span(piece, style)}, fill, bar, width);
  }
  push_timeline_block_row(lines, {}, fill, bar, width);
}

// Draws the inner rows of a reasoning block, with an edge row above them when `edge` is set.
// Called with no rows it gives the edge alone, which is how push_reasoning_rendered_lines makes
// both the top and the bottom.
void push_reasoning_rendered_rows(std::vector<Line>& lines, const std::vector<Line>& rendered, bool selected,
                                  const Theme& theme, std::uint16_t width, bool edge) {
  const auto [fill, bar] = reasoning_styles(selected, theme);
  if (edge) push_timeline_block_row(lines, {}, fill, bar, width);
  for (const auto& line : rendered) {
    std::vector<Span> spans{Span("   ", fill)};
    for (const auto& span : line.spans) {
      Span copy = span;
      // Replaces whatever background the span came with, so that the text has the shade of the
      // message block.
      copy.style.bg = theme.user_message_bg;
      spans.push_back(std::move(copy));
    }
    push_timeline_block_row(lines, std::move(spans), fill, bar, width);
  }
}

void push_reasoning_rendered_lines(std::vector<Line>& lines, const std::vector<Line>& rendered, bool selected,
                                   const Theme& theme, std::uint16_t width) {
  push_reasoning_rendered_rows(lines, {}, selected, theme, width, true);
  push_reasoning_rendered_rows(lines, rendered, selected, theme, width);
  push_reasoning_rendered_rows(lines, {}, selected, theme, width, true);
}

// Reads a row such as "2. src/main.cpp - starts the loop" into rank "2", path "src/main.cpp" and
// reason "starts the loop". Returns nothing for a line of another shape, which the caller skips.
std::optional<EntrypointHintRow> parse_entrypoint_hint_row(std::string_view line) {
  const std::string_view trimmed = kelvo_base::trim(line);
  const auto dot = trimmed.find(". ");
  // A dot at position 0 has to be turned away here, because the digit test below passes for an
  // empty rank.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view rank = trimmed.substr(0, dot);
  if (!std::all_of(rank.begin(), rank.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const std::string_view rest = trimmed.substr(dot + 2);
  EntrypointHintRow row;
  row.rank = std::string(rank);
  // The first " - " divides path and reason, so later ones stay in the reason. Without one the
  // rest is all path and the reason gets a fixed text.
  if (const auto dash = rest.find(" - "); dash != std::string_view::npos) {
    row.path = std::string(kelvo_base::trim(rest.substr(0, dash)));
    row.reason = std::string(kelvo_base::trim(rest.substr(dash + 3)));
  } else {
    row.path = std::string(kelvo_base::trim(rest));
    row.reason = "workspace evidence";
  }
  if (row.path.empty()) return std::nullopt;
  return row;
}

// Draws a text headed "Likely entry points:" as a table and returns true. All the checks come
// before the first push, so a false result leaves `lines` as it was and the caller can draw the
// text another way.
bool push_entrypoint_hint_lines(std::vector<Line>& lines, std::string_view text, bool selected, const Theme& theme,
                                std::uint16_t width) {
  const std::size_t feed = text.find('\n');
  std::string_view first = text.substr(0, feed);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (kelvo_base::trim(first) != "Likely entry points:" || feed == std::string_view::npos) return false;
  std::vector<EntrypointHintRow> rows;
  for (const auto line : text_lines(text.substr(feed + 1))) {
    // Lines that do not parse are left out of the table; if none parse, the text is not taken as a
    // table.
    if (auto row = parse_entrypoint_hint_row(line)) rows.push_back(std::move(*row));
  }
  if (rows.empty()) return false;
  const auto pick = [&](Style normal) { return selected ? selection(theme) : normal; };
  lines.push_back(Line(std::vector<Span>{
      Span("  ⌖ ", pick(fg(theme.accent_soft).add(Modifier::Bold))),
      Span("Likely entry points", pick(fg(theme.text).add(Modifier::Bold))),
      Span(" (" + std::to_string(rows.size()) + ")", pick(fg(theme.muted)))}));
  std::size_t longest = 0;
  for (const auto& row : rows) longest = std::max(longest, cell_len(row.path));
  // The path column follows the longest path but stops at 48 cells. `column`, the limit for
  // cutting, is at least 12, which leaves room for the dots and some of both ends.
  longest = std::min<std::size_t>(longest, 48);
  const std::size_t column = std::max<std::size_t>(longest, 12);
  // The dots take 3 cells and the end gets the odd one: a column of 48 splits into 22 + 3 + 23,
  // one of 12 into 4 + 3 + 5.
  const std::size_t head = (column - 3) / 2;
  const std::size_t tail = column - 3 - head;
  // Indent of 4, a rank of 4 ("%2s. " with up to two digits), the path and a gap of 2. With paths
  // of 30 cells, a width of 100 leaves 60 for the reason. At width 40 nothing is left, and the
  // minimum of 16 lets the row run wider than `width`.
  const std::size_t minus = 8 + longest + 2;
  const std::size_t reason_width = std::max<std::size_t>(16, width > minus ? width - minus : 0);
  for (const auto& row : rows) {
    std::string path = row.path;
    if (cell_len(row.path) > column) {
      const std::string_view whole(row.path);
      path = std::string(whole.substr(0, cell_prefix_bytes(whole, head))) + "..." +
             std::string(whole.substr(cell_suffix_start(whole, tail)));
    }
    const std::size_t path_chars = cell_len(path);
    char rank[16];
    // Ranks are right-aligned to two places so that 9 and 10 line up. snprintf bounds the write,
    // so a rank with many digits is cut to the buffer.
    std::snprintf(rank, sizeof rank, "%2s. ", row.rank.c_str());
    lines.push_back(Line(std::vector<Span>{
        Span("    ", pick(fg(theme.muted))), Span(std::string(rank), pick(fg(theme.accent_soft).add(Modifier::Bold))),
        Span(std::move(path), pick(fg(theme.text).add(Modifier::Bold))),
        Span(std::string(path_chars < longest ? longest - path_chars : 0, ' '), pick(fg(theme.muted))),
        Span("  ", pick(fg(theme.muted))), Span(truncate_end(row.reason, reason_width), pick(fg(theme.muted)))}));
  }
  return true;
}

}  // namespace blocks

namespace tools {

// Matches a word anywhere in the name, in any case of letters: "grep_files" counts, and so does
// "preview", since it contains "view".
bool is_read_search_tool(std::string_view name) {
  const std::string n = lower(name);
  for (const char* word : {"read", "search", "grep", "glob", "list", "view", "find"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

// Running and failed calls get a symbol by status alone; a succeeded one leaves the switch and
// gets its symbol by name. The read and search test comes first, so a name that fits both lists,
// such as "find_and_edit", gets the tick.
std::pair<std::string_view, Style> tool_status_symbol_and_style(std::string_view name, ToolStatus status,
                                                               std::uint64_t tick, const Theme& theme) {
  static constexpr std::array<std::uint8_t, 6> kSpinner{54, 91, 129, 135, 129, 91};
  switch (status) {
    case ToolStatus::Running:
      return {"↻", fg(Color::indexed(kSpinner[tick % kSpinner.size()])).add(Modifier::Bold)};
    case ToolStatus::Failed:
      return {"✘", fg(theme.error).add(Modifier::Bold)};
    case ToolStatus::Succeeded:
      break;
  }
  if (is_read_search_tool(name)) return {"✔", fg(theme.diff_added)};
  const std::string n = lower(name);
  if (n.find("patch") != std::string::npos || n.find("edit") != std::string::npos ||
      n.find("write") != std::string::npos) {
    return {"◆", fg(theme.mode_plan)};
  }
  return {"●", fg(theme.mode_plan)};
}

namespace {

// Reads one SGR parameter. An empty part, one with anything but digits, or a value above 65535
// gives 0, which apply_sgr treats as a reset. Testing the limit after every digit also keeps the
// 32-bit value from overflowing.
std::uint32_t sgr_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return 0;
  }
  return value;
}

// Applies the parameters of one SGR sequence to `style`, from left to right, so later codes win.
// Codes without a branch are ignored.
void apply_sgr(std::string_view params, Style& style, const Style& base) {
  std::vector<std::uint32_t> codes;
  for (const auto part : kelvo_base::split(params, ";")) codes.push_back(sgr_number(part));
  if (codes.empty()) codes.push_back(0);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::uint32_t code = codes[i];
    // A reset goes back to the row's base style and not to the terminal's default, so the output
    // of a failed call keeps its error colour.
    if (code == 0) {
      style.fg = base.fg;
      style.bg = base.bg;
      style.add_modifier = base.add_modifier;
    } else if (code == 1) {
      style.add_modifier = style.add_modifier | Modifier::Bold;
    } else if (code == 22) {
      style.add_modifier = style.add_modifier & ~Modifier::Bold;
    } else if (code == 3) {
      style.add_modifier = style.add_modifier | Modifier::Italic;
    } else if (code == 23) {
      style.add_modifier = style.add_modifier & ~Modifier::Italic;
    } else if (code >= 30 && code <= 37) {
      style.fg = Color::indexed(static_cast<std::uint8_t>(code - 30));
    } else if (code >= 90 && code <= 97) {
      // The bright colours follow the eight plain ones in the palette: 91 becomes index 9, where
      // 31 is index 1.
      style.fg = Color::indexed(static_cast<std::uint8_t>(code - 90 + 8));
    } else if (code >= 40 && code <= 47) {
      style.bg = Color::indexed(static_cast<std::uint8_t>(code - 40));
    } else if (code >= 100 && code <= 107) {
      style.bg = Color::indexed(static_cast<std::uint8_t>(code - 100 + 8));
    } else if (code == 38 || code == 48) {
      std::optional<Color> colour;
      // Extended colours carry their values in the codes that follow, and `i` is moved past them
      // so that they are not read as codes themselves: "48;5;200" sets the background to palette
      // entry 200. If values are missing, no colour is set and what is there is read as ordinary
      // codes.
      if (i + 2 < codes.size() && codes[i + 1] == 5) {
        colour = Color::indexed(static_cast<std::uint8_t>(codes[i + 2] % 256));
        i += 2;
      } else if (i + 4 < codes.size() && codes[i + 1] == 2) {
        colour = Color::rgb(static_cast<std::uint8_t>(codes[i + 2] % 256), static_cast<std::uint8_t>(codes[i + 3] % 256),
                            static_cast<std::uint8_t>(codes[i + 4] % 256));
        i += 4;
      }
      if (colour) (code == 38 ? style.fg : style.bg) = colour;
    } else if (code == 39) {
      style.fg = base.fg;
    } else if (code == 49) {
      style.bg = base.bg;
    }
  }
}

}  // namespace

// Turns one line of terminal output into styled spans. Colour and weight sequences change the
// style of the text after them; other escape sequences are removed. The style starts from `base`
// for each line, so nothing carries over from the line before.
Line terminal_output_line(std::string_view text, Style base) {
  if (text.find('\x1b') == std::string_view::npos) return Line(Span(text, base));
  Line line;
  Style style = base;
  std::string pending;
  const auto flush = [&] {
    // Has to run before the style changes, as the pending text belongs to the style in force when
    // it was read. std::exchange leaves `pending` empty for the next run.
    if (!pending.empty()) line.spans.emplace_back(std::exchange(pending, {}), style);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      pending.push_back(text[i++]);
      continue;
    }
    flush();
    // An escape character at the very end begins nothing and is dropped.
    if (i + 1 >= text.size()) break;
    const char kind = text[i + 1];
    if (kind == '[') {
      // Control sequence: parameters and intermediates, then one final byte.
      std::size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3F) {
        ++j;
      }
      // Just the final byte "m" changes the style; cursor moves and erasing are skipped. In ESC
      // "[31mred" ESC "[0m" the first sequence sets palette colour 1, and "red" is flushed with it
      // when the second begins.
      if (j < text.size() && text[j] == 'm') apply_sgr(text.substr(i + 2, j - i - 2), style, base);
      // A sequence cut off by the end of the line swallows the rest of it.
      i = j < text.size() ? j + 1 : text.size();
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
      // String sequences (titles, device controls) end at BEL or ESC "\".
      std::size_t j = i + 2;
      while (j < text.size() && text[j] != '\x07' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\')) {
        ++j;
      }
      // Skips the terminator with the sequence: one byte for BEL, two for ESC "\". Without a
      // terminator the rest of the line is dropped.
      i = j >= text.size() ? text.size() : (text[j] == '\x07' ? j + 1 : j + 2);
    } else {
      // Any other escape is taken to be two bytes long.
      i += 2;
    }
  }
  flush();
  // A line made up of sequences alone still gets one empty span.
  if (line.spans.empty()) line.spans.emplace_back(std::string(), style);
  return line;
}

}  // namespace tools

}  // namespace render


}  // namespace kelvo_tui::app::timeline
