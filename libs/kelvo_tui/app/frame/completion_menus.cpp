/*
 * Turns completion matches into styled lines and paints them into bands of the frame.
 * CompletionMenus::read takes a snapshot of the session, set_heights derives the band heights from
 * it, and render draws it into a finished layout. Heights and contents agree as long as both calls
 * use the same snapshot. The menu builders touch neither session nor buffer: they take matches and
 * a selection and return lines, and draw does the painting.
 */
#include "kelvo_tui/app/frame/completion_menus.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/composer.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/mention/menu.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::frame {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;


Line heading(std::string_view title, std::string_view hint, const Theme& theme) {
  return Line(std::vector<Span>{Span(title, fg(theme.text_strong).add(Modifier::Bold)), Span(hint, fg(theme.subtle))});
}

// The marker and the main text of one menu row.
std::vector<Span> row_start(bool selected, std::string text, const Theme& theme) {
  std::vector<Span> spans;
  // Both markers are three columns wide, so the text does not shift when the selection moves. The
  // highlight covers this main text alone; spans that callers append keep their own colours.
  spans.emplace_back(selected ? " > " : "   ", fg(theme.subtle));
  spans.emplace_back(std::move(text), selected ? Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg)
                                               : fg(theme.text));
  return spans;
}

// A selection past the end lands on the last row: 15 with 12 rows gives 11. The test for zero rows
// keeps the subtraction from wrapping round to a huge index.
std::size_t clamp_selection(std::size_t selection, std::size_t rows) {
  return std::min(selection, rows == 0 ? 0 : rows - 1);
}

void draw(std::vector<Line> lines, const std::optional<kelvo_term::Rect>& area, kelvo_term::Buffer& buf,
          const Theme& theme) {
  // Callers need not ask whether their band got any room, since a missing or empty area paints
  // nothing.
  if (!area || area->empty()) return;
  kelvo_term::Paragraph(kelvo_term::Text(std::move(lines))).style(fg(theme.text)).render(*area, buf);
}

}  // namespace

std::vector<Line> inline_completion_menu(std::optional<InlineCompletionKind> kind,
                                         const std::vector<InlineCompletionItem>& matches, std::size_t selection,
                                         const Theme& theme) {
  std::vector<Line> out;
  if (!kind) return out;
  const std::size_t rows = std::min(matches.size(), inline_completions::kMaxMatches);
  // Clamped to the rows drawn, not to the number of matches, so a row is highlighted whenever
  // there is at least one.
  const std::size_t selected = clamp_selection(selection, rows);
  out.push_back(*kind == InlineCompletionKind::File
                    ? heading(" File mentions", "  tab/enter insert @file  up/down select", theme)
                    : heading(" Skills", "  tab/enter insert $skill  up/down select", theme));
  for (std::size_t i = 0; i < rows; ++i) {
    if (const auto* file = std::get_if<inline_completion_item::File>(&matches[i])) {
      out.emplace_back(row_start(i == selected, "@" + display_safe(file->item.path), theme));
      continue;
    }
    // Reached for items that are not files. std::get throws on a mismatch, so a further kind of
    // item would need its own branch before this line.
    const auto& skill = std::get<inline_completion_item::Skill>(matches[i]).skill;
    std::vector<Span> spans = row_start(i == selected, "$" + display_safe(skill.name), theme);
    // The cut comes after display_safe, so the limit applies to the text as it is shown.
    spans.emplace_back(" - " + truncate(display_safe(skill.description), 72), fg(theme.muted));
    out.emplace_back(std::move(spans));
  }
  return out;
}

Line slash_preview_line(const std::vector<kelvo_protocol::CommandDescriptor>& matches, std::size_t selection,
                        const Theme& theme) {
  if (matches.empty()) return Line();
  // The return for an empty list above is what keeps size() - 1 from wrapping here.
  const kelvo_protocol::CommandDescriptor& command = matches[std::min(selection, matches.size() - 1)];
  std::vector<Span> spans;
  spans.emplace_back(" Preview collapsed ", fg(theme.subtle));
  spans.emplace_back("/" + display_safe(command.name), fg(theme.accent).add(Modifier::Bold));
  if (command.description) {
    spans.emplace_back(" -> " + truncate(display_safe(*command.description), 96), fg(theme.muted));
  }
  if (auto warning = commands::command_warning(command)) {
    spans.emplace_back("  " + *warning, fg(theme.shell).add(Modifier::Bold));
  }
  return Line(std::move(spans));
}

std::vector<Line> slash_command_menu(const std::vector<kelvo_protocol::CommandDescriptor>& matches,
                                     std::size_t selection, const Theme& theme) {
  std::vector<Line> out;
  const std::size_t rows = std::min(matches.size(), commands::kMaxMenuRows);
  const std::size_t selected = clamp_selection(selection, rows);
  // The heading is added even when there are no matches, so an empty list still gives one line.
  out.push_back(heading(" Slash commands", "  tab complete  enter run  up/down select", theme));
  for (std::size_t i = 0; i < rows; ++i) {
    const kelvo_protocol::CommandDescriptor& command = matches[i];
    std::vector<Span> spans = row_start(i == selected, "/" + display_safe(command.name), theme);
    // The hint, description and warning are independent of each other, and a missing one leaves no
    // gap. A command "x" with the hint "<n>" and the description "text" reads "/x <n> - text".
    if (command.argument_hint) spans.emplace_back(" " + display_safe(*command.argument_hint), fg(theme.subtle));
    if (command.description) {
      spans.emplace_back(" - " + truncate(display_safe(*command.description), 72), fg(theme.muted));
    }
    if (auto warning = commands::command_warning(command)) {
      spans.emplace_back("  " + *warning, fg(theme.shell).add(Modifier::Bold));
    }
    out.emplace_back(std::move(spans));
  }
  return out;
}

// Matches and selections are stored in the struct's own fields, so the heights and the drawing
// work from one reading. The selections are taken unclamped; the menu builders clamp them.
CompletionMenus CompletionMenus::read(const Session& app) {
  CompletionMenus menus;
  const std::string text = composer::composer_text(app.composer);
  // The kind comes from the composer's text, apart from the matches. When the text holds no query
  // it stays empty, and inline_completion_menu then returns no lines, not even a heading.
  if (auto query = inline_completions::inline_completion_query(text)) menus.inline_kind = query->kind;
  menus.inline_matches = app.inline_completion_matches();
  menus.slash_matches = app.slash_command_matches();
  menus.mention = app.mention_matches();
  menus.inline_selection = app.inline_completion_selection;
  menus.slash_selection = app.slash_selection;
  return menus;
}

void CompletionMenus::set_heights(BandHeights& heights) const {
  // The mention popup, when it shows, is served instead of the inline menu.
  heights.inline_menu = mention ? 0 : inline_menu_height(inline_matches ? inline_matches->size() : 0);
  // A missing list and an empty one count the same here: no preview row, and a menu height worked
  // out for zero commands.
  const std::size_t slash = slash_matches ? slash_matches->size() : 0;
  heights.slash_preview = slash > 0 ? 1 : 0;
  heights.slash_menu = slash_menu_height(slash);
  heights.mention_menu = mention_menu_height(mention ? mention->rows.size() : 0);
}

void CompletionMenus::render(const FrameLayout& layout, kelvo_term::Buffer& buf, const Theme& theme) const {
  // Empty lists with static lifetime let the choices below yield a reference in both cases, so no
  // match list is copied for drawing.
  static const std::vector<InlineCompletionItem> kNoItems;
  static const std::vector<kelvo_protocol::CommandDescriptor> kNoCommands;
  // The inline lines are built even while the mention popup shows. Hiding them is left to the zero
  // height that set_heights asks for.
  draw(inline_completion_menu(inline_kind, inline_matches ? *inline_matches : kNoItems, inline_selection, theme),
       layout[Band::InlineMenu], buf, theme);
  const auto& slash = slash_matches ? *slash_matches : kNoCommands;
  std::vector<Line> preview;
  if (!slash.empty()) preview.push_back(slash_preview_line(slash, slash_selection, theme));
  draw(std::move(preview), layout[Band::SlashPreview], buf, theme);
  // This tests for the presence of a list, not for its being non-empty, unlike the preview above,
  // which needs at least one command.
  if (slash_matches) draw(slash_command_menu(slash, slash_selection, theme), layout[Band::SlashMenu], buf, theme);
  if (mention) draw(mention_menu(mention->skill, mention->rows, mention->selected, theme), layout[Band::MentionMenu], buf, theme);
}

}  // namespace kelvo_tui::app::frame
