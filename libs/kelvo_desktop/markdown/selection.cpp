/*
 * Tracks a selection between two points and turns it into plain text. press and drag move the
 * ends, selected_range cuts them down to the bytes of one segment, and copy parses the messages
 * again and joins the selected pieces. A point names a segment by number, so pieces and segments
 * must count a message's blocks the same way.
 */
#include "kelvo_desktop/markdown/selection.hpp"

#include <algorithm>
#include <utility>

namespace kelvo_desktop::markdown::selection {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so an offset at one would split a character.
// The end of the text counts as a boundary.
bool on_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// One selectable piece of a message as the copy rebuilds it.
struct Piece {
  std::string text;
  // Goes before the piece, and only when the copy already holds text.
  const char* separator = "\n";
  std::vector<std::pair<std::size_t, std::size_t>> arrows;  // web-link arrows, cut from the copy
};

std::vector<std::pair<std::size_t, std::size_t>> arrows_of(const Block& b) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const Link& l : b.links) {
    if (l.kind == LinkKind::Web && l.full_end > l.end) out.emplace_back(l.end, l.full_end);
  }
  return out;
}

// Drops one newline at the end of a code block, since the next piece brings its own separator.
std::string block_text(const Block& b) {
  if (std::holds_alternative<kind::Code>(b.kind) && b.text.ends_with('\n')) return b.text.substr(0, b.text.size() - 1);
  return b.text;
}

// A piece's index is its segment number. A marker therefore takes a piece of its own, a rule takes
// none, and a message with tool calls yields nothing.
std::vector<Piece> pieces(const conversation::Message& m, model::Rgba accent) {
  std::vector<Piece> out;
  if (!markdown_body(m)) {
    if (m.tool_calls.empty()) out.push_back({m.text, "\n", {}});
    return out;
  }
  for (const Block& b : parse(m.text, accent)) {
    if (const auto* table = std::get_if<kind::Table>(&b.kind)) {
      const std::size_t columns = table_columns(*table);
      for (const auto& row : table->rows) {
        for (std::size_t c = 0; c < columns; ++c) {
          const char* sep = c == 0 ? "\n" : "\t";
          if (c < row.size()) {
            out.push_back({row[c].text, sep, arrows_of(row[c])});
          } else {
            // A short row is padded with empty pieces so that the numbering stays rows times
            // columns.
            out.push_back({std::string(), sep, {}});
          }
        }
      }
      continue;
    }
    if (std::holds_alternative<kind::Rule>(b.kind)) continue;
    if (b.marker) {
      out.push_back({*b.marker, "\n", {}});
      out.push_back({block_text(b), " ", arrows_of(b)});
    } else {
      out.push_back({block_text(b), "\n", arrows_of(b)});
    }
  }
  return out;
}

// text[a, b) without the bytes of any arrow.
std::string without_arrows(std::string_view text, std::size_t a, std::size_t b,
                           const std::vector<std::pair<std::size_t, std::size_t>>& arrows) {
  // With "see→ x" the arrow fills bytes 3 to 6: the loop appends 0 to 3, jumps to 6 and appends
  // the rest, giving "see x". A range that starts inside an arrow skips to its end.
  std::string out;
  std::size_t at = a;
  while (at < b) {
    std::size_t next = b;
    bool cut = false;
    for (const auto& [s, e] : arrows) {
      if (s <= at && at < e) {
        next = std::min(b, e);
        cut = true;
        break;
      }
      if (s > at) next = std::min(next, s);
    }
    if (!cut) out.append(text.substr(at, next - at));
    at = next;
  }
  return out;
}

}  // namespace

void Selection::press(Point at, bool extend) {
  // Extending keeps the old anchor and moves only the head; without an anchor it starts a new
  // selection.
  if (!extend || !anchor) anchor = at;
  head = at;
}

bool Selection::drag(Point at) {
  // False means that nothing changed.
  if (!anchor || head == at) return false;
  head = at;
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> selected_range(const Selection& selection, std::size_t message,
                                                                  std::size_t segment, std::string_view text) {
  if (!selection.anchor || !selection.head) return std::nullopt;
  const Point start = std::min(*selection.anchor, *selection.head);
  const Point end = std::max(*selection.anchor, *selection.head);
  const auto here = std::pair(message, segment);
  const auto from = std::pair(start.message, start.segment);
  const auto to = std::pair(end.message, end.segment);
  if (here < from || here > to) return std::nullopt;
  // Only the first and last segments are cut. From segment 1 offset 3 to segment 3 offset 4,
  // segment 1 gives byte 3 onwards, segment 2 its whole text and segment 3 its first four bytes.
  const std::size_t a = here == from ? std::min(start.offset, text.size()) : 0;
  const std::size_t b = here == to ? std::min(end.offset, text.size()) : text.size();
  if (a >= b || !on_boundary(text, a) || !on_boundary(text, b)) return std::nullopt;
  return std::pair(a, b);
}

std::size_t table_columns(const kind::Table& table) {
  std::size_t columns = table.alignments.size();
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  return columns;
}

std::size_t segments(const Block& block) {
  if (const auto* table = std::get_if<kind::Table>(&block.kind)) return table->rows.size() * table_columns(*table);
  if (std::holds_alternative<kind::Rule>(block.kind)) return 0;
  return block.marker ? 2 : 1;
}

bool markdown_body(const conversation::Message& message) {
  return message.tool_calls.empty() && (message.role == "Kelvo" || message.role == "Plan");
}

std::optional<std::string> copy(const Selection& selection, const std::vector<conversation::SharedMessage>& messages,
                                const std::function<bool(std::size_t)>& shown, model::Rgba accent) {
  if (!selection.anchor || !selection.head) return std::nullopt;
  const Point start = std::min(*selection.anchor, *selection.head);
  const Point end = std::max(*selection.anchor, *selection.head);
  if (end.message >= messages.size()) return std::nullopt;
  std::string out;
  for (std::size_t m = start.message; m <= end.message; ++m) {
    if (!shown(m) || !messages[m]) continue;
    const std::vector<Piece> list = pieces(*messages[m], accent);
    for (std::size_t s = 0; s < list.size(); ++s) {
      const Piece& p = list[s];
      if (p.text.empty()) {
        // An empty cell still adds its separator, so "a", empty, "b" becomes "a", two tabs, "b".
        // At the selection's last segment it is left out, which avoids a trailing separator.
        if (!out.empty() && std::pair(m, s) < std::pair(end.message, end.segment)) out += p.separator;
        continue;
      }
      const auto range = selected_range(selection, m, s, p.text);
      if (!range) continue;
      const std::size_t before = out.size();
      if (!out.empty()) out += p.separator;
      const std::size_t text_at = out.size();
      out += without_arrows(p.text, range->first, range->second, p.arrows);
      // A range that covers only an arrow leaves no text, so its separator is taken back too.
      if (out.size() == text_at) out.resize(before);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kelvo_desktop::markdown::selection
