/*
 * Pure arithmetic and text splitting for the mention popup; nothing is kept between calls, so the
 * current offset comes in as an argument and the new one goes back as the result.
 */
#include "kelvo_desktop/conversation/mentions.hpp"

#include <algorithm>

namespace kelvo_desktop::conversation::mentions {

float list_height(float conversation_height, std::size_t rows) {
  // Only the cap is clamped: a height of 500 caps at 180, so four rows (216) stop there, while
  // zero rows still give 0.
  const float most = std::clamp(conversation_height * 0.36F, kRowHeight, 270.0F);
  return std::min(static_cast<float>(rows) * kRowHeight, most);
}

Row row(std::string_view label, std::string_view display) {
  Row out;
  const auto br = display.find('\n');
  // Without a line feed `br` is npos, so the title takes the entire text.
  out.title = std::string(display.substr(0, br));
  if (br != std::string_view::npos) out.detail = std::string(display.substr(br + 1));
  if (label.starts_with("$")) {
    out.kind = Kind::Skill;
  } else if (out.detail.starts_with("File \u00B7 ")) {
    out.kind = Kind::File;
  }
  return out;
}

float scroll_to(float offset, float viewport, std::size_t index) {
  const float top = static_cast<float>(index) * kRowHeight;
  const float bottom = top + kRowHeight;
  if (top < offset) return top;
  // Row 4 ends at 270; with a viewport of 180 at offset 0 the list moves to 90.
  if (bottom > offset + viewport) return std::max(0.0F, bottom - viewport);
  return offset;
}

}  // namespace kelvo_desktop::conversation::mentions
