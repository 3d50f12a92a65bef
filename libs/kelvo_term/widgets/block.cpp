/*
 * Draws a frame in layers, each over the one before: the style on the area, the edges, the corners
 * where edges cross, then the title. Block::inner gives the rectangle left for content by the same
 * border flags, so a widget calls both with the same area. Neither changes the block.
 */
#include "kelvo_term/widgets/block.hpp"

namespace kelvo_term {

namespace {

constexpr BorderSet kPlain{"┌", "┐", "└", "┘", "│", "─"};
constexpr BorderSet kRounded{"╭", "╮", "╰", "╯", "│", "─"};
constexpr BorderSet kDouble{"╔", "╗", "╚", "╝", "║", "═"};
constexpr BorderSet kThick{"┏", "┓", "┗", "┛", "┃", "━"};

// Stops at zero instead of wrapping round: sub(1, 2) is 0, not 65535.
std::uint16_t sub(std::uint16_t a, std::uint32_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }

}  // namespace

const BorderSet& border_set(BorderType type) {
  switch (type) {
    case BorderType::Plain:
      return kPlain;
    case BorderType::Rounded:
      return kRounded;
    case BorderType::Double:
      return kDouble;
    case BorderType::Thick:
      return kThick;
  }
  // Reached only by a value outside the enumerators.
  return kPlain;
}

Rect Block::inner(Rect area) const {
  std::uint32_t left = (borders_ & borders::kLeft) ? 1 : 0;
  std::uint32_t right = (borders_ & borders::kRight) ? 1 : 0;
  std::uint32_t top = ((borders_ & borders::kTop) || title_) ? 1 : 0;
  std::uint32_t bottom = (borders_ & borders::kBottom) ? 1 : 0;
  Rect r = area;
  // The origin moves at most to the area's far edge. With both side borders, x 4 and width 10 give
  // x 5 and width 8; width 1 gives x 5 and width 0.
  r.x = static_cast<std::uint16_t>(area.x + std::min<std::uint32_t>(left, area.width));
  r.width = sub(area.width, left + right);
  r.y = static_cast<std::uint16_t>(area.y + std::min<std::uint32_t>(top, area.height));
  r.height = sub(area.height, top + bottom);
  return r;
}

void Block::render(Rect area, Buffer& buf) const {
  Rect visible = area.intersection(buf.area());
  if (visible.empty()) return;
  buf.set_style(visible, style_);
  const BorderSet& set = border_set(type_);
  const Style bs = style_.patch(border_style_);
  // Edges come from the whole area, not its visible part, so a clipped frame doesn't gain a border
  // at the cut. The early return rules out an empty area, where the subtraction would wrap.
  const std::uint16_t last_x = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t last_y = static_cast<std::uint16_t>(area.bottom() - 1);
  auto put = [&](std::uint16_t x, std::uint16_t y, std::string_view symbol) { buf.set_stringn(x, y, symbol, 1, bs); };

  const bool top = borders_ & borders::kTop;
  const bool bottom = borders_ & borders::kBottom;
  const bool left = borders_ & borders::kLeft;
  const bool right = borders_ & borders::kRight;
  for (std::uint16_t x = visible.left(); x < visible.right(); ++x) {
    if (top) put(x, area.y, set.horizontal);
    if (bottom) put(x, last_y, set.horizontal);
  }
  for (std::uint16_t y = visible.top(); y < visible.bottom(); ++y) {
    if (left) put(area.x, y, set.vertical);
    if (right) put(last_x, y, set.vertical);
  }
  if (top && left) put(area.x, area.y, set.top_left);
  if (top && right) put(last_x, area.y, set.top_right);
  if (bottom && left) put(area.x, last_y, set.bottom_left);
  if (bottom && right) put(last_x, last_y, set.bottom_right);

  if (title_) {
    std::uint32_t l = left ? 1 : 0;
    std::uint32_t r = right ? 1 : 0;
    // Leaves out the side columns even without a top border, since the side edges run through this
    // row too.
    Rect room{static_cast<std::uint16_t>(area.x + std::min<std::uint32_t>(l, area.width)), area.y,
              sub(area.width, l + r), 1};
    detail::draw_line(*title_, room, title_alignment_, buf);
  }
}

}  // namespace kelvo_term
