#include "kelvo_desktop/conversation/queue.hpp"

#include <algorithm>

#include "kelvo_desktop/conversation/rows.hpp"

namespace kelvo_desktop::conversation::queue {

std::string compact(std::string_view text, bool strip_attachment) {
  if (strip_attachment) {
    if (const auto br = text.rfind('\n'); br != std::string_view::npos) {
      const std::string_view last = text.substr(br + 1);
      if (last.size() >= 16 && last.starts_with("attached image: ")) text = text.substr(0, br);
    }
  }
  std::size_t end = std::min<std::size_t>(text.size(), 512);
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text = text.substr(0, end);
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::size_t visible_rows(float height, std::size_t count) {
  return std::min<std::size_t>(count, height < kCompactHeight ? 1 : 3);
}

std::string hint(std::size_t count) { return count < 2 ? "Click to edit" : "Click to edit \u00B7 Drag to reorder"; }

}  // namespace kelvo_desktop::conversation::queue
