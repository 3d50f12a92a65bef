/*
 * Splits an area along one axis into back-to-back rectangles. split trims the margins, sets aside
 * the spacing, and writes what each constraint asks for into a scratch list of Segments. If the
 * asks exceed the space, distribute rewrites the sizes kind by kind; if they fall short, cells are
 * added. A last pass walks the list in constraint order and turns sizes into positions. The steps
 * share each segment's weight and remainder, which change meaning along the way, so their order
 * matters.
 */
#include "kelvo_term/layout.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo_term {

namespace {

using Kind = Constraint::Kind;

struct Segment {
  Kind kind;
  std::uint64_t size;
  std::uint64_t weight;  // share when cells are handed out or taken back
  double remainder;      // Percentage, Ratio: the fraction lost to rounding down
};

// Hands `total` cells to the segments of `kind` in proportion to their
// weights (equal parts when all weights are 0), the cells lost to rounding
// going to the largest remainders, earlier segments first on ties. Sizes are
// replaced when `replace`, else increased.
void distribute(std::vector<Segment>& segs, Kind kind, std::uint64_t total, bool replace) {
  std::uint64_t weight_sum = 0;
  std::size_t count = 0;
  for (const Segment& s : segs) {
    if (s.kind != kind) continue;
    weight_sum += s.weight;
    ++count;
  }
  // Besides having nothing to do, this keeps weight_sum from being 0 in the divisions below.
  if (count == 0) return;
  bool equal = weight_sum == 0;
  if (equal) weight_sum = count;
  std::uint64_t given = 0;
  for (Segment& s : segs) {
    if (s.kind != kind) continue;
    std::uint64_t w = equal ? 1 : s.weight;
    // Ten cells over weights 1 and 2 give 10/3 = 3 and 20/3 = 6, with remainders 1 and 2; the one
    // cell left goes to the second, making 3 and 7.
    std::uint64_t share = total * w / weight_sum;
    s.size = (replace ? 0 : s.size) + share;
    s.remainder = static_cast<double>(total * w % weight_sum);
    given += share;
  }
  // Fewer cells than segments are left, so one pass per cell is cheap.
  for (std::uint64_t left = total - given; left > 0; --left) {
    // A candidate is always found: the remainders add up to left times weight_sum and each is
    // below weight_sum, so more segments have a remainder than there are cells left.
    Segment* best = nullptr;
    for (Segment& s : segs) {
      if (s.kind == kind && s.remainder >= 0 && (best == nullptr || s.remainder > best->remainder)) best = &s;
    }
    best->size += 1;
    // Marks the segment as served, so that it gets at most one extra cell.
    best->remainder = -1;
  }
}

}  // namespace

std::vector<Rect> Layout::split(Rect area) const {
  std::vector<Rect> out;
  split(area, out);
  return out;
}

void Layout::split(Rect area, std::vector<Rect>& out) const {
  out.clear();
  // Past this point n is at least 1, so the n - 1 used for the gaps cannot wrap.
  if (constraints_.empty()) return;

  auto shrink = [](std::uint16_t& pos, std::uint16_t& extent, std::uint16_t m) {
    // With an extent of 5, a margin of 2 leaves 1 cell, while a margin of 3 moves the position by
    // 2 and leaves none.
    if (std::uint32_t{m} * 2 > extent) {
      pos = static_cast<std::uint16_t>(pos + extent / 2);
      extent = 0;
    } else {
      pos = static_cast<std::uint16_t>(pos + m);
      extent = static_cast<std::uint16_t>(extent - 2 * m);
    }
  };
  // Keep the area inside the 16-bit plane so that no edge wraps.
  area.width = static_cast<std::uint16_t>(area.right() - area.x);
  area.height = static_cast<std::uint16_t>(area.bottom() - area.y);
  shrink(area.x, area.width, horizontal_margin_);
  shrink(area.y, area.height, vertical_margin_);

  const bool horizontal = direction_ == Direction::Horizontal;
  const std::uint16_t start = horizontal ? area.x : area.y;
  const std::uint16_t total = horizontal ? area.width : area.height;
  const std::size_t n = constraints_.size();
  const std::uint64_t gaps = std::uint64_t{spacing_} * (n - 1);
  // When the gaps alone need more than the total, the space becomes 0 instead of wrapping around.
  const std::uint64_t space = total - std::min<std::uint64_t>(total, gaps);

  std::vector<Segment> segs;
  segs.reserve(n);
  std::uint64_t asked = 0;
  for (const Constraint& c : constraints_) {
    Segment s{c.kind, 0, 0, 0};
    switch (c.kind) {
      case Kind::Length:
      case Kind::Min:
      case Kind::Max:
        s.size = std::min<std::uint64_t>(c.value, 0xFFFF);
        break;
      case Kind::Percentage: {
        std::uint64_t exact = space * std::min<std::uint32_t>(c.value, 100);
        s.size = exact / 100;
        s.remainder = static_cast<double>(exact % 100) / 100.0;
        break;
      }
      case Kind::Ratio:
        if (c.denominator != 0) {
          std::uint64_t exact = space * c.value;
          s.size = exact / c.denominator;
          s.remainder = static_cast<double>(exact % c.denominator) / c.denominator;
          // A ratio above one, such as 3/2, is held to the whole space, and clearing its remainder
          // keeps it from claiming a rounding cell.
          if (s.size >= space) {
            s.size = space;
            s.remainder = 0;
          }
        }
        break;
      case Kind::Fill:
        s.weight = c.value;
        break;
    }
    asked += s.size;
    segs.push_back(s);
  }

  if (asked > space) {
    std::uint64_t excess = asked - space;
    for (Kind kind : {Kind::Ratio, Kind::Percentage, Kind::Length, Kind::Max, Kind::Min}) {
      std::uint64_t kind_total = 0;
      for (Segment& s : segs) {
        if (s.kind != kind) continue;
        // The ask becomes the weight, so the cut is proportional. With 10 cells for Length 8 and
        // Min 6, the excess is 4: Length drops to 4 and Min is not touched.
        s.weight = s.size;
        kind_total += s.size;
      }
      if (kind_total == 0) continue;
      std::uint64_t cut = std::min(excess, kind_total);
      distribute(segs, kind, kind_total - cut, true);
      excess -= cut;
      if (excess == 0) break;
    }
  } else if (asked < space) {
    std::uint64_t left = space - asked;
    bool has_fill = false;
    bool has_min = false;
    for (const Segment& s : segs) {
      has_fill = has_fill || s.kind == Kind::Fill;
      has_min = has_min || s.kind == Kind::Min;
    }
    if (has_fill) {
      distribute(segs, Kind::Fill, left, false);
    } else if (has_min) {
      // Zero weights make distribute use equal parts, which are added to the minimum each segment
      // already holds.
      for (Segment& s : segs) s.weight = 0;
      distribute(segs, Kind::Min, left, false);
    } else {
      // The cells that rounding each share down lost, to the largest
      // fractions first.
      double lost = 0;
      for (const Segment& s : segs) {
        if (s.kind == Kind::Percentage || s.kind == Kind::Ratio) lost += s.remainder;
      }
      // Two 25% shares of 10 cells lose 0.5 each, so one cell comes back and they get 3 and 2. The
      // small addend keeps a sum such as three thirds from falling just under a whole number and
      // losing its cell.
      auto extra = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(std::floor(lost + 1e-9)));
      for (; extra > 0; --extra) {
        Segment* best = nullptr;
        for (Segment& s : segs) {
          bool share = s.kind == Kind::Percentage || s.kind == Kind::Ratio;
          if (share && s.remainder > 0 && (best == nullptr || s.remainder > best->remainder)) best = &s;
        }
        if (best == nullptr) break;
        best->size += 1;
        best->remainder = 0;
      }
    }
  }

  out.reserve(n);
  const std::uint32_t end = std::uint32_t{start} + total;
  std::uint32_t pos = start;
  for (std::size_t i = 0; i < n; ++i) {
    // Capping at the end keeps end - pos from wrapping below. With 10 cells, a spacing of 4 and
    // four segments, the offsets are 0, 4, 8 and 10, all with size 0.
    if (i > 0) pos = std::min<std::uint32_t>(end, pos + spacing_);
    auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(segs[i].size, end - pos));
    Rect r = area;
    if (horizontal) {
      r.x = static_cast<std::uint16_t>(pos);
      r.width = static_cast<std::uint16_t>(size);
    } else {
      r.y = static_cast<std::uint16_t>(pos);
      r.height = static_cast<std::uint16_t>(size);
    }
    out.push_back(r);
    pos += size;
  }
}

}  // namespace kelvo_term
