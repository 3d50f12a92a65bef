/*
 * Lays a text out into lines and answers two questions about the result: where a byte index sits,
 * and which index lies nearest to a point. Shaping walks the text for line breaks and hands each
 * finished byte range to emit, which measures it, cuts it if needed and moves down one line
 * height. Both lookups read caret positions through carets(), so lines filled late and lines
 * filled while shaping behave alike.
 */
#include "kelvo_ui/text.hpp"

#include <cmath>

#include "kelvo_ui/text_input.hpp"

namespace kelvo_ui {

const std::vector<std::pair<std::size_t, float>>& ShapedText::carets(std::size_t line) const {
  const ShapedLine& shaped = lines.at(line);
  // Every line has a caret at its start once filled.
  if (caret_source && shaped.carets.empty()) caret_source(*this, line);
  return shaped.carets;
}

// Both ends of a line's range count, so an index at a soft wrap, which ends one line and starts
// the next, gives the end of the upper line. An index inside a character or behind an ellipsis
// matches no caret.
std::optional<Point> ShapedText::position_for_index(std::size_t index) const {
  if (index > text.size()) return std::nullopt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (index < line.start || index > line.end) continue;
    for (const auto& [offset, x] : carets(i)) {
      if (offset == index) return Point{x, line.y};
    }
  }
  return std::nullopt;
}

std::size_t ShapedText::closest_index_for_point(Point p) const {
  if (lines.empty()) return 0;
  std::size_t li = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (p.y >= lines[i].y) li = i;
  }
  std::size_t best = lines[li].start;
  float best_d = INFINITY;
  for (const auto& [offset, x] : carets(li)) {
    float d = std::fabs(x - p.x);
    if (d < best_d) {
      best_d = d;
      best = offset;
    }
  }
  return best;
}

namespace {

std::size_t next_char(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && !is_char_boundary(s, i)) ++i;
  return i;
}

}  // namespace

std::shared_ptr<const ShapedText> MonospaceTextSystem::shape(std::string_view text, const TextStyle::Resolved& style,
                                                             std::optional<float> wrap_width,
                                                             const std::vector<TextHighlight>& highlights) {
  auto out = std::make_shared<ShapedText>();
  out->highlights = highlights;
  out->text = std::string(text);
  out->style = style;
  const float cw = style.font_size * 0.5f;
  const float lh = style.line_height > 0 ? style.line_height : style.font_size * 1.25f;
  out->line_height = lh;
  out->ascent = style.font_size * 0.8f;
  out->descent = style.font_size * 0.2f;
  const bool wrap = wrap_width && !style.truncate && style.white_space == WhiteSpace::Normal;
  const bool single = style.truncate || style.white_space == WhiteSpace::NoWrap;
  std::size_t start = 0;
  float max_w = 0;
  float y = 0;
  auto emit = [&](std::size_t s, std::size_t e) {
    ShapedLine line;
    line.start = s;
    line.end = e;
    line.y = y;
    float x = 0;
    for (std::size_t i = s; i <= e; i = (i == e ? e + 1 : next_char(text, i))) {
      line.carets.emplace_back(i, x);
      if (i < e) x += cw;
    }
    line.display = std::string_view(out->text).substr(s, e - s);
    line.width = x;
    if (style.truncate && wrap_width && x > *wrap_width) {
      // Keep the characters that fit in front of the ellipsis.
      float room = *wrap_width - cw;
      std::size_t cut = s;
      line.carets.clear();
      float cx = 0;
      // At font size 16 a character is 8 wide. With a width of 40, eight letters leave room for
      // 32: four stay, the last caret is at 32, and the ellipsis brings the line to 40.
      while (cut < e && cx + cw <= room + 0.001f) {
        line.carets.emplace_back(cut, cx);
        cut = next_char(text, cut);
        cx += cw;
      }
      line.carets.emplace_back(cut, cx);
      line.display = out->cuts.emplace_back(std::string(text.substr(s, cut - s)) + std::string(kEllipsis));
      line.width = cx + cw;
      out->truncated = true;
    }
    max_w = std::max(max_w, line.width);
    out->lines.push_back(std::move(line));
    y += lh;
  };
  std::size_t i = 0;
  std::size_t line_chars = 0;
  std::size_t last_space = std::string_view::npos;
  while (i < text.size()) {
    if (text[i] == '\n' && !single) {
      emit(start, i);
      start = i + 1;
      i = start;
      line_chars = 0;
      last_space = std::string_view::npos;
      continue;
    }
    // A line takes at least one character, or a narrow width would stop the loop from advancing.
    // At 8 per character and a width of 64, "hello world" overflows at its ninth character and
    // goes back to the space: the lines are bytes 0 to 6 and 6 to 11.
    if (wrap && static_cast<float>(line_chars + 1) * cw > *wrap_width + 0.001f && line_chars > 0) {
      std::size_t brk = last_space != std::string_view::npos ? last_space + 1 : i;
      emit(start, brk);
      start = brk;
      i = brk;
      line_chars = 0;
      last_space = std::string_view::npos;
      continue;
    }
    if (text[i] == ' ') last_space = i;
    i = next_char(text, i);
    ++line_chars;
  }
  // Runs for an empty text too, so there is at least one line; a trailing newline gives an empty
  // last one.
  emit(start, text.size());
  out->size = {max_w, y};
  return out;
}

}  // namespace kelvo_ui
