/*
 * Hands out link numbers as underline colours, then turns the tagged cells of a drawn frame into
 * hits that both the terminal output and clicks read. A number only has meaning for the table that
 * issued it. `extract` has to run after drawing and before `encode_osc8` or `clicked`, since these
 * look at the hits alone. Hits share ownership of their URLs and so outlive a truncated table.
 */
#include "kelvo_tui/app/timeline/hyperlinks.hpp"

#include <algorithm>
#include <array>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::timeline {

using kelvo_term::Color;

// Only the low 24 bits survive: 300 becomes RGB(0, 1, 44), while 0x1000000 would come out as 0,
// which `link_number` reads as no link.
Color link_tag(std::size_t number) {
  return Color::rgb(static_cast<std::uint8_t>(number >> 16 & 0xFF), static_cast<std::uint8_t>(number >> 8 & 0xFF),
                    static_cast<std::uint8_t>(number & 0xFF));
}

std::optional<std::size_t> link_number(const Color& color) {
  if (color.kind != Color::Kind::Rgb) return std::nullopt;
  const std::size_t n = std::size_t{color.r} << 16 | std::size_t{color.g} << 8 | color.b;
  if (n == 0) return std::nullopt;
  return n;
}

bool is_link_target(std::string_view url) {
  static constexpr std::array<std::string_view, 3> kPrefixes = {"https://", "http://", "mailto:"};
  const auto prefix = std::find_if(kPrefixes.begin(), kPrefixes.end(),
                                   [&](std::string_view p) { return url.starts_with(p); });
  // A bare prefix such as "mailto:" names nothing and is refused; the match is case-sensitive.
  if (prefix == kPrefixes.end() || url.size() == prefix->size()) return false;
  for (std::size_t i = 0; i < url.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(url, i);
    if (!c.valid || c.value <= 32 || (c.value >= 127 && c.value <= 159) || kelvo_base::is_whitespace(c.value)) {
      return false;
    }
    i += c.length;
  }
  return true;
}

kelvo_term::Style LinkTargets::tag_url(std::string_view url, const kelvo_term::Style& style) {
  if (targets_.size() >= kCapacity || !is_link_target(url)) return style;
  targets_.push_back(std::make_shared<const std::string>(url));
  return style.with_underline_color(link_tag(targets_.size()));
}

void LinkTargets::truncate(std::size_t count) {
  // Without the test a larger `count` would grow the table with null targets.
  if (count < targets_.size()) targets_.resize(count);
}

void LinkTargets::append_from(const LinkTargets& other, std::size_t from) {
  if (from >= other.targets_.size()) return;
  // Positions shift: with 3 targets here and `from` 2, the other's target 2 lands at position 3,
  // so its tag 3 has to become 4.
  targets_.insert(targets_.end(), other.targets_.begin() + static_cast<std::ptrdiff_t>(from), other.targets_.end());
}

void LinkTargets::extract(kelvo_term::Buffer& buffer, kelvo_term::Rect area, LinkHits& hits) const {
  hits.clear();
  if (targets_.empty()) return;
  // Only the part of the area the buffer holds; Rect's edges stop at 65535.
  const kelvo_term::Rect r = area.intersection(buffer.area());
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
    for (std::uint16_t x = r.left(); x < r.right(); ++x) {
      kelvo_term::Cell& cell = buffer.at(x, y);
      std::optional<std::size_t> n = link_number(cell.underline_color);
      if (!n || *n > targets_.size()) continue;
      // Cleared before the width test, so that covered cells lose their tag too.
      cell.underline_color = Color::reset();
      const std::size_t width = static_cast<std::size_t>(kelvo_term::grapheme_width(cell.symbol));
      const auto end = static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{x} + width, r.right()));
      if (end == x) continue;  // covered by a wide grapheme: its owner counted it
      const std::size_t index = *n - 1;
      if (!hits.hits.empty()) {
        LinkHit& last = hits.hits.back();
        // A gap, a new row or another target starts a new hit. A two-column grapheme at column 4
        // ends its hit at 6; the covered cell 5 is skipped and cell 6 still joins.
        if (last.row == y && last.end == x && last.index == index) {
          last.end = end;
          continue;
        }
      }
      hits.hits.push_back(LinkHit{targets_[index], index, x, end, y});
    }
  }
}

void LinkHits::encode_osc8(kelvo_term::Buffer& buffer) const {
  for (const LinkHit& hit : hits) {
    if (hit.end <= hit.start || !hit.url) continue;
    // One id per target: the rows of a wrapped link stay one link.
    buffer.set_link(kelvo_term::Rect{hit.start, hit.row, static_cast<std::uint16_t>(hit.end - hit.start), 1}, *hit.url,
                    "kelvo-" + std::to_string(hit.index));
  }
}

SharedUrl LinkHits::clicked(const kelvo_term::MouseEvent& event) const {
  using Kind = kelvo_term::MouseEvent::Kind;
  if (event.kind != Kind::Down || event.button != kelvo_term::MouseButton::Left) return nullptr;
  if ((event.modifiers & (kelvo_term::kControl | kelvo_term::kSuper)) == 0) return nullptr;
  for (const LinkHit& hit : hits) {
    // `end` is exclusive: a hit from 4 to 6 takes columns 4 and 5.
    if (hit.row == event.row && event.column >= hit.start && event.column < hit.end) return hit.url;
  }
  return nullptr;
}

}  // namespace kelvo_tui::app::timeline
