/*
 * Text, menu and pointer arithmetic for the queued messages, without state of its own. Rows are
 * named by id rather than position, so the menu and a drop look their ids up in the current list
 * and give nothing when one has gone. Both describe a move the same way, as a neighbour's id and
 * whether to go after it.
 */
#include "kelvo_desktop/conversation/queue.hpp"

#include <algorithm>

#include "kelvo_desktop/conversation/rows.hpp"

namespace kelvo_desktop::conversation::queue {

std::string compact(std::string_view text, bool strip_attachment) {
  if (strip_attachment) {
    if (const auto br = text.rfind('\n'); br != std::string_view::npos) {
      const std::string_view last = text.substr(br + 1);
      // Checked only after a line feed was found, so a message that is just this one line keeps
      // its text.
      if (last.size() >= 16 && last.starts_with("attached image: ")) text = text.substr(0, br);
    }
  }
  // The limit counts bytes of the source, before white space is collapsed.
  std::size_t end = std::min<std::size_t>(text.size(), 512);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const bool cut = end < text.size();
  text = text.substr(0, end);
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs vanish: "  a \n b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  // A cut message says so.
  if (cut) out += "\u2026";
  return out;
}

std::size_t visible_rows(float height, std::size_t count) {
  return std::min<std::size_t>(count, height < kCompactHeight ? 1 : 3);
}

std::string hint(std::size_t count) { return count < 2 ? "Click to edit" : "Click to edit \u00B7 Drag to reorder"; }

std::optional<std::vector<MenuEntry>> menu_entries(const std::vector<std::uint64_t>& ids, std::uint64_t row) {
  const auto at = std::find(ids.begin(), ids.end(), row);
  if (at == ids.end()) return std::nullopt;
  const auto i = static_cast<std::size_t>(at - ids.begin());
  std::vector<MenuEntry> out{{MenuEntry::Kind::Edit, "Edit", 0, false}};
  // For ids 4, 5, 6 and row 5, moving up means before 4 and moving down means after 6.
  if (i > 0) out.push_back({MenuEntry::Kind::MoveUp, "Move up", ids[i - 1], false});
  if (i + 1 < ids.size()) out.push_back({MenuEntry::Kind::MoveDown, "Move down", ids[i + 1], true});
  return out;
}

std::size_t menu_step(std::size_t selected, int delta, std::size_t count) {
  if (count == 0) return 0;
  const auto n = static_cast<long long>(count);
  // A highlight past the end is first pulled back to the last entry. The remainder keeps its sign,
  // so going up from 0 of 3 gives -1, and adding 3 wraps it to 2.
  const long long next = (static_cast<long long>(std::min(selected, count - 1)) + delta) % n;
  return static_cast<std::size_t>(next < 0 ? next + n : next);
}

std::pair<float, float> menu_origin(float click_x, float click_y, float menu_height, float window_width,
                                    float window_height) {
  // The outer maximum gives the left edge priority when the window is too narrow. In a window 400
  // wide, a click at 390 puts the menu at 234.
  const float x = std::max(kMenuEdge, std::min(click_x + 12, window_width - kMenuEdge - kMenuWidth));
  const float y = std::max(kMenuEdge, std::min(click_y - 16, window_height - kMenuEdge - menu_height));
  return {x, y};
}

std::optional<Drop> drop(const std::vector<std::uint64_t>& ids, std::uint64_t dragged, std::uint64_t target) {
  const auto j = std::find(ids.begin(), ids.end(), dragged);
  const auto k = std::find(ids.begin(), ids.end(), target);
  if (j == ids.end() || k == ids.end() || j == k) return std::nullopt;
  // Positions in the list decide the side: dragging down lands after the target, dragging up
  // before it.
  return Drop{target, j < k};
}

float pill_width(float list_width) { return std::max(list_width - 138, 100.0F); }

float autoscroll(float offset, float max_offset, float pointer_y, float top, float height, bool pointer_inside) {
  if (!pointer_inside || pointer_y < top || pointer_y >= top + height) return offset;
  // The pull grows towards the edge: 5 px below the top `up` is 10, which moves the offset 2.6
  // towards 0 in one frame.
  const float up = std::max(0.0F, 15 - (pointer_y - top));
  const float down = std::max(0.0F, 15 - (top + height - pointer_y));
  // `max_offset` must not be negative, or the clamp's bounds would be reversed.
  return std::clamp(offset + (up - down) * 0.26F, -max_offset, 0.0F);
}

}  // namespace kelvo_desktop::conversation::queue
