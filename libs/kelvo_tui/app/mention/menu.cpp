/*
 * Turns mention rows into styled terminal lines, a title with key hints first and then one line
 * per row until the row cap, keeping no state between calls. Label and detail both pass through
 * display_safe, and the detail is shortened only afterwards, so the cut counts the characters that
 * are left to draw.
 */
#include "kelvo_tui/app/mention/menu.hpp"

#include <algorithm>
#include <string>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::size_t kDetailChars = 64;

// The first 63 characters and "…" for a detail longer than 64.
std::string cut_detail(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Here i is the first byte of the 64th character. A text of exactly 64 characters comes back
    // whole, while one of 65 keeps 63 and gains the ellipsis, so the result stays within 64.
    if (count == kDetailChars - 1) {
      // Cut only when more than one character is left.
      std::size_t next = i + kelvo_base::decode_utf8(text, i).length;
      if (next >= text.size()) return std::string(text);
      return std::string(text.substr(0, i)) + "…";
    }
    i += kelvo_base::decode_utf8(text, i).length;
    ++count;
  }
  return std::string(text);
}

}  // namespace

std::vector<Line> mention_menu(bool skill, const std::vector<mention::MentionMatch>& rows, std::size_t selected,
                               const Theme& theme) {
  std::vector<Line> out;
  if (rows.empty()) return out;
  out.emplace_back(std::vector<Span>{
      Span(skill ? " Skills " : " Files ", Style{}.with_fg(theme.text_strong).add(Modifier::Bold)),
      Span(std::string(skill ? "$" : "@") + " mention  tab/enter insert  up/down select",
           Style{}.with_fg(theme.subtle))});
  // The early return leaves at least one row, so the subtraction cannot wrap. A selected of 9 with
  // 4 rows marks row 3.
  const std::size_t marked = std::min(selected, rows.size() - 1);
  const Style chosen = Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg).add(Modifier::Bold);
  for (std::size_t i = 0; i < rows.size() && i < mention::kTerminalRows; ++i) {
    const mention::MentionMatch& row = rows[i];
    const bool mark = i == marked;
    std::vector<Span> spans;
    // Paths and skill texts come from disk and the server: no controls.
    spans.emplace_back(mark ? " > " : "   ", mark ? chosen : Style{}.with_fg(theme.subtle));
    spans.emplace_back(frame::display_safe(row.label), mark ? chosen : Style{}.with_fg(theme.text));
    if (row.detail) {
      spans.emplace_back("  " + cut_detail(frame::display_safe(*row.detail)), Style{}.with_fg(theme.muted));
    }
    out.emplace_back(std::move(spans));
  }
  return out;
}

}  // namespace kelvo_tui::app
