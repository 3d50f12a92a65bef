// The words and layout of the terminal UI's confirm and user-input dialogs.
// A tool approval reads "Run `tool`?" over what the call would do (who
// asks, the command and its folder, the files and the change: approval_body),
// cut to the rows the box has (approval_body_lines); what of a call is shown
// comes from kelvo_core's tool_calls/approval_subject.hpp. The other
// confirmations' texts are dialog_copy's table.
#include "kelvo_tui/app/frame/dialogs.hpp"

#include <algorithm>
#include <vector>

#include "kelvo_base/text.hpp"
#include "kelvo_term/layout.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/pickers/types.hpp"

namespace kelvo_tui::app::frame {

namespace {

using kelvo_term::Constraint;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Paragraph;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;
using kelvo_term::Text;

std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF)); }

Style row_style(const Theme& t) { return Style{}.with_fg(t.text).with_bg(t.dialog_bg); }

void clear(kelvo_term::Buffer& buf, Rect area) {
  area = area.intersection(buf.area());
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    for (std::uint16_t x = area.x; x < area.right(); ++x) buf.at(x, y).reset();
  }
}

// Draws the shadow, the box and its block; returns the rectangle inside the
// borders and the side padding.
Rect draw_dialog_frame(kelvo_term::Buffer& buf, Rect area, std::uint16_t wanted_height, std::string title,
                       const Theme& t) {
  const Rect box = dialog_box(area, wanted_height);
  const Rect shadow = dialog_shadow(area, box);
  clear(buf, shadow);
  buf.set_style(shadow.intersection(buf.area()), Style{}.with_bg(t.dialog_shadow));
  clear(buf, box);

  Style border = Style{}.with_fg(t.dialog);
  if (t.background) border = border.with_bg(*t.background);
  kelvo_term::Block block;
  block.borders(t.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(t.border_shape)
      .border_style(border)
      .style(row_style(t))
      .title(Line(Span(std::move(title), Style{}.with_fg(t.accent).add(Modifier::Bold))));
  block.render(box, buf);
  // The block reserves the title row even without borders; the rows then
  // start below it.
  const Rect inner = block.inner(box);
  return Rect{clamp16(std::uint32_t{inner.x} + 2), inner.y,
              static_cast<std::uint16_t>(inner.width > 4 ? inner.width - 4 : 0), inner.height};
}

Paragraph one_line(Line line, const Theme& t) {
  return std::move(Paragraph(Text(std::move(line))).style(row_style(t)));
}

// The button of one answer: highlighted with a ">" marker or plain.
Span button(std::string_view label, bool highlighted, const Theme& t) {
  std::string text = highlighted ? "> " : "  ";
  text += label;
  text += ' ';
  if (highlighted)
    return Span(std::move(text), Style{}.with_fg(t.text_strong).with_bg(t.dialog_key_bg).add(Modifier::Bold));
  return Span(std::move(text), Style{}.with_fg(t.muted));
}

Span key(std::string_view name, const Theme& t) {
  return Span(name, Style{}.with_fg(t.text_strong).with_bg(t.dialog_key_bg).add(Modifier::Bold));
}

// The lines of a question: split at line feeds ("\r\n" counts as one), a
// final break adding no line.
std::vector<std::string> question_lines(std::string_view text) {
  const std::string safe = display_safe(text, true);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < safe.size()) {
    std::size_t end = safe.find('\n', start);
    if (end == std::string::npos) end = safe.size();
    lines.push_back(safe.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

bool has_non_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") != std::string_view::npos; }

// A prompt shows this many lines of a change; the tool's detail has it all.
constexpr std::size_t kApprovalDiffLines = 12;

// The approval's body as one text, a fact a line.
std::string approval_body(const ConfirmDialogState& dialog) {
  const ApprovalFacts facts = approval_facts(dialog);
  std::string body = facts.reason;
  auto line = [&body](std::string_view label, std::string_view value) {
    body += '\n';
    body += label;
    body += value;
  };
  for (const ApprovalFacts::Fact& fact : facts.head) line(fact.label, fact.value);
  // A command's lines stay lines, under the first one's label.
  for (std::size_t i = 0; i < facts.command.size(); ++i) line(i == 0 ? "Command: " : "         ", facts.command[i]);
  if (facts.folder) line(facts.folder->label, facts.folder->value);
  for (const ApprovalFacts::Fact& fact : facts.rest) line(fact.label, fact.value);
  for (const std::string& diff_line : facts.diff) line("", diff_line);
  if (facts.diff_cut) body += "\n…";
  return body;
}

// Rows one line takes in the approval's body at `width` columns.
std::size_t rows_of(const Line& line, std::uint16_t width) {
  return std::max<std::size_t>(1, Paragraph(Text(line)).wrap({false}).line_count(width));
}

// Cuts the text (the last span) of `line` until the line takes at most
// `rows` rows at `width` columns; returns how many characters were cut.
std::size_t cut_to_rows(Line& line, std::uint16_t width, std::size_t rows) {
  std::string& text = line.spans.back().content;
  const std::size_t before = kelvo_base::char_count(text);
  while (!text.empty() && rows_of(line, width) > rows) {
    // Drop about the rows too many, then a character at a time near the end.
    const std::size_t over = (rows_of(line, width) - rows) * width;
    std::size_t keep = text.size() > over + 1 ? text.size() - over : text.size() - 1;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
  }
  return before - kelvo_base::char_count(text);
}

std::size_t rows_of(const std::vector<Line>& lines, std::uint16_t width) {
  std::size_t rows = 0;
  for (const Line& line : lines) rows += rows_of(line, width);
  return rows;
}

// The body of a tool approval as lines for `width` columns and at most
// `room` rows: the facts before the command, the command's lines from its
// scroll position on (with "… N more lines" for those that do not fit), its
// folder, then the rest (files, arguments, change), which gives way first.
std::vector<Line> approval_body_lines(const ConfirmDialogState& dialog, std::uint16_t width, std::size_t room,
                                 const Theme& t) {
  const Style text = Style{}.with_fg(t.muted);
  const Style label = Style{}.with_fg(t.text);
  std::vector<Line> head;
  std::vector<Line> command;
  std::vector<Line> folder;
  std::vector<Line> rest;
  const ApprovalFacts facts = approval_facts(dialog);
  for (std::string& piece : question_lines(facts.reason)) head.emplace_back(Span(std::move(piece), text));
  const auto fact = [&](std::vector<Line>& into, std::string_view name, std::string value) {
    into.emplace_back(std::vector<Span>{Span(std::string(name), label), Span(std::move(value), text)});
  };
  for (const ApprovalFacts::Fact& f : facts.head) fact(head, f.label, f.value);
  for (std::size_t i = 0; i < facts.command.size(); ++i) {
    fact(command, i == 0 ? "Command: " : "         ", facts.command[i]);
  }
  if (facts.folder) fact(folder, facts.folder->label, facts.folder->value);
  for (const ApprovalFacts::Fact& f : facts.rest) fact(rest, f.label, f.value);
  for (const std::string& diff_line : facts.diff) rest.emplace_back(Span(diff_line, text));
  if (facts.diff_cut) rest.emplace_back(Span("…", text));

  const std::size_t fixed = rows_of(head, width) + rows_of(folder, width);
  const std::size_t needed = rows_of(command, width);
  const std::size_t rest_rows = rows_of(rest, width);
  // The command takes what the facts around it leave; the rest below it
  // gives way first.
  std::size_t budget = room > fixed ? room - fixed : 0;
  if (budget >= needed + rest_rows) {
    budget = needed;
  } else if (budget > rest_rows && budget - rest_rows >= std::min<std::size_t>(needed, 3)) {
    budget -= rest_rows;
  } else {
    budget = std::min(needed, std::max<std::size_t>(budget, 1));
  }
  std::vector<Line> body = std::move(head);
  const std::size_t first = std::min(dialog.command_scroll, command.empty() ? 0 : command.size() - 1);
  if (needed <= budget && first == 0) {
    for (Line& line : command) body.push_back(std::move(line));
  } else if (!command.empty()) {
    // Room for the notice rows; at least one line of the command shows.
    if (first > 0 && budget > 1) --budget;
    // A line longer than the box shows what fits and says that it goes on:
    // shown whole it would push its end, and the folder, out of the box.
    std::size_t cut = 0;
    const std::size_t notices = first + 1 < command.size() ? 2 : 1;
    if (rows_of(command[first], width) + notices > budget) {
      cut = cut_to_rows(command[first], width, budget > notices ? budget - notices : 1);
    }
    std::size_t used = 0;
    std::size_t shown = first;
    while (shown < command.size()) {
      const std::size_t rows = rows_of(command[shown], width);
      const bool last = shown + 1 == command.size();
      if (used + rows + (last ? 0 : 1) > budget && shown > first) break;
      used += rows;
      ++shown;
    }
    if (first > 0) body.emplace_back(Span("         … " + std::to_string(first) + " lines above", text));
    for (std::size_t i = first; i < shown; ++i) body.push_back(std::move(command[i]));
    if (cut > 0) {
      body.emplace_back(Span("         … " + std::to_string(cut) + " more characters on this line",
                             Style{}.with_fg(t.accent).add(Modifier::Bold)));
    }
    if (shown < command.size()) {
      const std::size_t more = command.size() - shown;
      body.emplace_back(std::vector<Span>{
          Span("         … " + std::to_string(more) + (more == 1 ? " more line" : " more lines"),
               Style{}.with_fg(t.accent).add(Modifier::Bold)),
          Span("  (Up/Down to scroll)", text)});
    }
  }
  for (Line& line : folder) body.push_back(std::move(line));
  for (Line& line : rest) body.push_back(std::move(line));
  return body;
}


}  // namespace

ApprovalFacts approval_facts(const ConfirmDialogState& dialog) {
  ApprovalFacts facts;
  facts.reason = dialog.reason ? display_safe(*dialog.reason, true) : "Kelvo wants to run a side-effecting tool.";
  if (!dialog.subject) return facts;
  const auto& subject = *dialog.subject;
  if (subject.requester) {
    facts.head.push_back({"Asked by: ", display_safe(*subject.requester)});
  } else if (subject.requester_thread_id) {
    facts.head.push_back({"Asked by thread: ", display_safe(*subject.requester_thread_id)});
  }
  if (subject.server) facts.head.push_back({"MCP server: ", display_safe(*subject.server)});
  if (subject.tool) facts.head.push_back({"MCP tool: ", display_safe(*subject.tool)});
  if (subject.command) {
    for (std::string& line : question_lines(controls_shown(*subject.command))) {
      facts.command.push_back(display_safe(line));
    }
  }
  if (subject.cwd) facts.folder = ApprovalFacts::Fact{"In: ", display_safe(controls_shown(*subject.cwd))};
  for (const std::string& path : subject.paths) facts.rest.push_back({"File: ", display_safe(controls_shown(path))});
  if (subject.arguments && !subject.arguments->is_null()) {
    facts.rest.push_back(
        {"Arguments: ", display_safe(direction_marks_shown(kelvo_base::to_json_string(*subject.arguments)))});
  }
  if (subject.diff && !subject.diff->empty()) {
    std::vector<std::string> lines = question_lines(direction_marks_shown(*subject.diff));
    facts.diff_cut = lines.size() > kApprovalDiffLines;
    if (facts.diff_cut) lines.resize(kApprovalDiffLines);
    for (std::string& line : lines) facts.diff.push_back(display_safe(line));
  }
  return facts;
}

const std::vector<DialogKeyHint>& confirm_key_hints() {
  static const std::vector<DialogKeyHint> hints = {
      {{"Left", "Right"}, " / ", " select   "}, {{"Enter"}, "", " choose   "}, {{"Y", "N"}, "/", ""}};
  return hints;
}

std::string confirm_key_hint_text() {
  std::string out;
  for (const DialogKeyHint& hint : confirm_key_hints()) {
    for (std::size_t i = 0; i < hint.keys.size(); ++i) {
      if (i != 0) out += hint.separator;
      out += hint.keys[i];
    }
    out += hint.meaning;
  }
  return out;
}

DialogCopy dialog_copy(const ConfirmDialogState& dialog) {
  switch (dialog.kind) {
    case ConfirmDialogState::Kind::ToolApproval:
      return {"Approve tool", "tool approval", "Run `" + display_safe(dialog.tool_name) + "`?", approval_body(dialog),
              "Approve"};
    case ConfirmDialogState::Kind::Interrupt:
      return {"Interrupt turn", "running model", "Stop the current response?",
              "Kelvo will ask the provider to stop this turn. The thread stays open and any partial output remains "
              "visible.",
              "Interrupt"};
    case ConfirmDialogState::Kind::Quit:
      return {"Exit Kelvo", "terminal session", "Close the TUI?",
              "Kelvo will leave the alternate screen and return you to the terminal.", "Exit"};
    case ConfirmDialogState::Kind::ReplaceGoal:
      return {"Replace goal", "unfinished goal", "Replace the current goal?",
              "Start a new goal with fresh usage accounting: " + display_safe(dialog.goal_objective), "Replace"};
    case ConfirmDialogState::Kind::AgentSwarmPolicy: {
      const std::string current(pickers::policy_mode_label(dialog.current_mode));
      const std::string target(pickers::policy_mode_label(dialog.target_mode));
      return {"Agent-swarm policy", "agent-swarm mode", "Switch to " + target + " for the swarm?",
              current + " mode approves every side-effecting tool call individually, so each swarm child would block "
                        "waiting for you. Switch to " +
                  target + " so the fan-out can run unattended, or keep " + current +
                  " and approve children yourself.",
              "Switch to " + target};
    }
    case ConfirmDialogState::Kind::OverwriteWorkflowScript:
      return {"Save workflow", "saved workflow script", "Replace the saved script?",
              "A workspace script named `" + display_safe(dialog.workflow_script_name) +
                  "` exists already; saving replaces it.",
              "Replace"};
  }
  return {};
}

Rect dialog_box(Rect area, std::uint16_t height) {
  const std::uint16_t w = std::max<std::uint16_t>(std::min<std::uint16_t>(area.width, 44),
                                                  std::min<std::uint16_t>(area.width > 4 ? area.width - 4 : 0, 64));
  const std::uint16_t h = std::min(height, area.height);
  return Rect{clamp16(std::uint32_t{area.x} + (area.width - w) / 2),
              clamp16(std::uint32_t{area.y} + (area.height - h) / 2), w, h};
}

Rect dialog_shadow(Rect area, Rect box) {
  const std::uint32_t x = std::uint32_t{box.x} + 2;
  const std::uint32_t y = std::uint32_t{box.y} + 1;
  const std::uint32_t right = std::min<std::uint32_t>(std::uint32_t{box.x} + box.width + 2, area.right());
  const std::uint32_t bottom = std::min<std::uint32_t>(std::uint32_t{box.y} + box.height + 1, area.bottom());
  return Rect{clamp16(x), clamp16(y), static_cast<std::uint16_t>(right > x ? right - x : 0),
              static_cast<std::uint16_t>(bottom > y ? bottom - y : 0)};
}

Paragraph context_line(std::string text, const Theme& theme) {
  return one_line(Line(Span(std::move(text), Style{}.with_fg(theme.accent_soft).add(Modifier::Bold))), theme);
}

Paragraph heading_line(std::string text, const Theme& theme) {
  return one_line(Line(Span(std::move(text), Style{}.with_fg(theme.text_strong).add(Modifier::Bold))), theme);
}

void render_confirm_dialog(kelvo_term::Buffer& buf, Rect area, const ConfirmDialogState& dialog, const Theme& t) {
  DialogCopy copy = dialog_copy(dialog);
  const bool approval = dialog.kind == ConfirmDialogState::Kind::ToolApproval;
  // An approval grows with what it shows; the frame takes what fits. Six
  // rows are the borders, the two lines above the body and the two below.
  std::uint16_t height = 9;
  std::vector<Line> body;
  if (approval) {
    const Rect box = dialog_box(area, area.height);
    const auto width = static_cast<std::uint16_t>(box.width > 6 ? box.width - 6 : 1);
    const std::size_t room = area.height > 6 ? area.height - 6u : 1u;
    body = approval_body_lines(dialog, width, room, t);
    height = clamp16(std::min<std::size_t>(6 + rows_of(body, width), area.height));
    if (height < 9) height = std::min<std::uint16_t>(9, area.height);
  }
  const Rect inner = draw_dialog_frame(buf, area, height, " " + copy.title + " ", t);
  std::vector<Rect> rows;
  kelvo_term::Layout::vertical(
      {Constraint::length(1), Constraint::length(1), Constraint::min(1), Constraint::length(1), Constraint::length(1)})
      .split(inner, rows);

  context_line(std::move(copy.context), t).render(rows[0], buf);
  heading_line(std::move(copy.heading), t).render(rows[1], buf);
  if (approval) {
    // Untrimmed, so that a command's later lines keep their indent.
    Paragraph(Text(std::move(body))).style(row_style(t)).wrap({false}).render(rows[2], buf);
  } else {
    Paragraph(Text(copy.body, Style{}.with_fg(t.muted))).style(row_style(t)).wrap({true}).render(rows[2], buf);
  }

  // 0 "Yes", 1 "No", 2 nothing chosen yet: on a tool approval, where Enter
  // then answers nothing, neither button is marked.
  const bool no_focused = dialog.selection == 1;
  const bool yes_focused = dialog.selection == 0 || (dialog.selection == 2 && !approval);
  one_line(
      Line(std::vector<Span>{button("Yes", yes_focused, t),
                             Span(" " + copy.confirm_label + "  ", Style{}.with_fg(t.accent).add(Modifier::Bold)),
                             Span("    "), button("No", no_focused, t), Span(" Cancel", Style{}.with_fg(t.muted))}),
      t)
      .render(rows[3], buf);
  const Style muted = Style{}.with_fg(t.muted);
  std::vector<Span> hints;
  for (const DialogKeyHint& hint : confirm_key_hints()) {
    for (std::size_t i = 0; i < hint.keys.size(); ++i) {
      if (i != 0) hints.emplace_back(std::string(hint.separator), muted);
      hints.push_back(key(hint.keys[i], t));
    }
    if (!hint.meaning.empty()) hints.emplace_back(std::string(hint.meaning), muted);
  }
  one_line(Line(std::move(hints)), t).render(rows[4], buf);
}

void render_user_input_dialog(kelvo_term::Buffer& buf, Rect area, const UserInputDialogState& dialog, const Theme& t) {
  if (dialog.questions.empty()) return;
  const UserInputQuestion& q = dialog.questions[std::min(dialog.current, dialog.questions.size() - 1)];
  const bool multiline = q.text_input && q.text_input->multiline;

  const std::vector<std::string> lines = question_lines(q.question);
  const auto question_rows = static_cast<std::uint16_t>(std::clamp<std::size_t>(lines.size(), 1, 3));
  const std::uint32_t base = multiline ? 10 : 6;
  const std::uint32_t room = area.height > 2 ? area.height - 2u : 0u;
  // The options count even on a text question, where they are not shown.
  const std::uint64_t content = base + 2 * std::uint64_t{q.options.size()} + question_rows;
  const auto wanted = static_cast<std::uint32_t>(std::max<std::uint64_t>(7, std::min<std::uint64_t>(content, room)));
  const std::size_t count = dialog.questions.size();
  const std::string title = count >= 2 ? " Your input (" + std::to_string(dialog.current + 1) + "/" +
                                             std::to_string(count) + ") "
                                       : std::string(" Your input ");
  const Rect inner = draw_dialog_frame(buf, area, clamp16(wanted), title, t);
  std::vector<Rect> rows;
  kelvo_term::Layout::vertical(
      {Constraint::length(1), Constraint::length(question_rows), Constraint::min(1), Constraint::length(1)})
      .split(inner, rows);

  const std::string header = display_safe(q.header);
  context_line(has_non_blank(header) ? header : std::string("model needs your input"), t).render(rows[0], buf);

  std::vector<Line> question;
  for (std::size_t i = 0; i < question_rows && i < lines.size(); ++i) {
    question.emplace_back(Span(lines[i], Style{}.with_fg(t.text_strong).add(Modifier::Bold)));
  }
  Paragraph(Text(std::move(question))).style(row_style(t)).render(rows[1], buf);

  if (dialog.editor) {
    // A copy in the dialog's colours; the cursor is drawn as a reversed cell
    // since the terminal's own cursor stays with the composer.
    kelvo_term::TextArea editor = *dialog.editor;
    editor.style(row_style(t)).placeholder_style(Style{}.with_fg(t.muted)).block(std::nullopt);
    if (q.text_input) editor.placeholder(display_safe(q.text_input->placeholder));
    const Rect body = rows[2].intersection(buf.area());
    if (auto cursor = editor.render(body, buf); cursor && body.contains(cursor->first, cursor->second)) {
      buf.at(cursor->first, cursor->second).set_style(row_style(t).add(Modifier::Reversed));
    }
  } else {
    std::vector<Line> body;
    for (std::size_t i = 0; i < q.options.size(); ++i) {
      const bool selected = i == dialog.selected_choice;
      std::string number = selected ? "› " : "  ";
      number += std::to_string(i + 1) + ". ";
      body.emplace_back(std::vector<Span>{
          Span(std::move(number), Style{}.with_fg(t.accent_soft).add(Modifier::Bold)),
          Span(display_safe(q.options[i].label),
               selected ? Style{}.with_fg(t.accent).add(Modifier::Bold) : row_style(t))});
      const std::string description = display_safe(q.options[i].description);
      if (has_non_blank(description)) body.emplace_back(Span("    " + description, row_style(t)));
    }
    // Wrapped without trimming, so that the option numbers and the
    // descriptions keep their indent.
    Paragraph(Text(std::move(body))).style(row_style(t)).wrap({false}).render(rows[2], buf);
  }

  const char* hint = multiline        ? "Enter newline · F2 send · Esc skip"
                     : !dialog.editor ? "↑/↓ move · 1-9 jump · Enter select · Esc skip"
                                      : "Enter send · Esc skip";
  one_line(Line(Span(hint, Style{}.with_fg(t.muted))), t).render(rows[3], buf);
}

}  // namespace kelvo_tui::app::frame
