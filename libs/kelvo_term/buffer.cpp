#include "kelvo_term/buffer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kelvo_term/cell_text.hpp"

namespace kelvo_term {

namespace {

using cell_text::is_control;
using cell_text::kReplacement;

// A cluster longer than this (a stack of hundreds of combining marks) is cut
// at a code point boundary: terminals show only a few marks per cell, and a
// cell should not carry kilobytes from frame to frame.
constexpr std::size_t kMaxSymbolBytes = 64;

// The code point at `pos` and its length in bytes; -1 with length 1 for an
// invalid byte.
std::pair<utf8proc_int32_t, std::size_t> decode(std::string_view text, std::size_t pos) {
  utf8proc_int32_t cp = -1;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  utf8proc_ssize_t n = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Width of one cell's symbol, with the common printable ASCII case first.
inline int symbol_width(const std::string& symbol) {
  if (symbol.size() == 1) {
    auto c = static_cast<unsigned char>(symbol[0]);
    return c >= 0x20 && c < 0x7F ? 1 : 0;
  }
  return grapheme_width(symbol);
}

}  // namespace

Rect Rect::intersection(const Rect& other) const {
  std::uint16_t x1 = std::max(x, other.x);
  std::uint16_t y1 = std::max(y, other.y);
  std::uint16_t x2 = std::min(right(), other.right());
  std::uint16_t y2 = std::min(bottom(), other.bottom());
  return Rect{x1, y1, static_cast<std::uint16_t>(x2 > x1 ? x2 - x1 : 0),
              static_cast<std::uint16_t>(y2 > y1 ? y2 - y1 : 0)};
}

Rect Rect::inner(std::uint16_t horizontal, std::uint16_t vertical) const {
  std::uint32_t h2 = std::uint32_t{horizontal} * 2;
  std::uint32_t v2 = std::uint32_t{vertical} * 2;
  if (width < h2 || height < v2) return Rect{};
  return Rect{static_cast<std::uint16_t>(x + horizontal), static_cast<std::uint16_t>(y + vertical),
              static_cast<std::uint16_t>(width - h2), static_cast<std::uint16_t>(height - v2)};
}

void Cell::set_style(const Style& style) {
  if (style.fg) fg = *style.fg;
  if (style.bg) bg = *style.bg;
  if (style.underline_color) underline_color = *style.underline_color;
  modifier = (modifier | style.add_modifier) & ~style.sub_modifier;
}

Style Cell::style() const { return Style{fg, bg, underline_color, modifier, Modifier::None}; }

int grapheme_width(std::string_view grapheme) {
  int width = 0;
  bool emoji_presentation = false;
  int regional_indicators = 0;
  int controls = 0;
  for (std::size_t pos = 0; pos < grapheme.size();) {
    auto [cp, len] = decode(grapheme, pos);
    pos += len;
    if (cp < 0) {
      // Shown as U+FFFD.
      if (width == 0) width = 1;
      continue;
    }
    if (is_control(cp)) {
      ++controls;
      continue;
    }
    if (cp == 0xFE0F) {
      emoji_presentation = true;
      continue;
    }
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF) ++regional_indicators;
    if (width == 0) width = std::max(0, utf8proc_charwidth(cp));
  }
  // set_stringn draws each control as one cell (CR LF is one cluster).
  if (controls > 0) return std::min(controls, 2);
  // A text-default symbol asked to show as emoji, and a flag, take two cells.
  if ((emoji_presentation && width == 1) || regional_indicators >= 2) width = 2;
  return std::min(width, 2);
}

std::size_t text_width(std::string_view text) {
  std::size_t total = 0;
  GraphemeCursor cursor(text);
  std::string g;
  while (cursor.next(g)) total += static_cast<std::size_t>(grapheme_width(g));
  return total;
}

bool GraphemeCursor::next(std::string& out) {
  out.clear();
  if (pos_ >= text_.size()) return false;
  auto [first, first_len] = decode(text_, pos_);
  if (first < 0) {
    out.assign(kReplacement);
    pos_ += 1;
    return true;
  }
  std::size_t end = pos_ + first_len;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t prev = first;
  while (end < text_.size()) {
    auto [cp, len] = decode(text_, end);
    if (cp < 0) break;
    if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    prev = cp;
    end += len;
  }
  out.assign(text_.substr(pos_, end - pos_));
  pos_ = end;
  return true;
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> result;
  GraphemeCursor cursor(text);
  std::string g;
  while (cursor.next(g)) result.push_back(g);
  return result;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

std::size_t Buffer::index_of(std::uint16_t x, std::uint16_t y) const {
  if (!area_.contains(x, y)) throw std::out_of_range("cell outside the buffer");
  return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + static_cast<std::uint16_t>(x - area_.x);
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index_of(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index_of(x, y)]; }

std::uint32_t Buffer::intern_link(std::string_view url, std::string_view id) {
  const auto same = [&](const Link& link) { return link.url == url && link.id == id; };
  // Neighbouring regions usually repeat the latest link.
  if (!links_.empty() && same(links_.back())) return static_cast<std::uint32_t>(links_.size());
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (same(links_[i])) return static_cast<std::uint32_t>(i + 1);
  }
  links_.push_back(Link{std::string(url), std::string(id)});
  return static_cast<std::uint32_t>(links_.size());
}

std::pair<std::uint16_t, std::uint16_t> Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                                            std::size_t max_width, const Style& style) {
  if (!area_.contains(x, y)) return {x, y};
  std::size_t limit = std::min<std::size_t>(max_width, std::size_t{area_.right()} - x);
  std::size_t row = std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width;
  std::size_t col = x;  // absolute column of the next write
  const std::size_t end_col = x + limit;

  // Puts one grapheme of `width` columns at `col`, mending any wide grapheme
  // it cuts in half so that no orphaned half is left for the flush to skip.
  auto put = [&](std::string_view symbol, int width) {
    auto cell_at = [&](std::size_t c) -> Cell& { return cells_[row + (c - area_.x)]; };
    if (cell_at(col).symbol.empty() && col > area_.x) {
      Cell& owner = cell_at(col - 1);
      if (symbol_width(owner.symbol) > 1) owner.symbol.assign(1, ' ');
    }
    Cell& cell = cell_at(col);
    cell.symbol.assign(symbol);
    cell.set_style(style);
    for (int i = 1; i < width; ++i) {
      Cell& covered = cell_at(col + static_cast<std::size_t>(i));
      covered.symbol.clear();
      covered.set_style(style);
    }
    col += static_cast<std::size_t>(width);
    if (col < area_.right() && cell_at(col).symbol.empty()) cell_at(col).symbol.assign(1, ' ');
  };

  GraphemeCursor cursor(text);
  std::string g;
  while (col < end_col && cursor.next(g)) {
    auto [first, len] = decode(g, 0);
    if (first >= 0 && is_control(first)) {
      // Controls never reach the terminal: each is one visible cell.
      bool full = false;
      for (std::size_t pos = 0; pos < g.size();) {
        auto [cp, n] = decode(g, pos);
        pos += n;
        if (cp < 0 || !is_control(cp)) continue;
        if (col >= end_col) {
          full = true;
          break;
        }
        put(cp == '\t' ? std::string_view(" ") : kReplacement, 1);
      }
      if (full) break;
      continue;
    }
    int width = grapheme_width(g);
    if (width == 0) continue;  // nothing to join to; it would only shift the terminal's cursor
    if (col + static_cast<std::size_t>(width) > end_col) break;
    if (g.size() > kMaxSymbolBytes) {
      std::size_t cut = 0;
      while (cut < g.size()) {
        auto [cp, n] = decode(g, cut);
        if (cut + n > kMaxSymbolBytes) break;
        cut += n;
      }
      g.resize(cut);
    }
    put(g, width);
  }
  return {static_cast<std::uint16_t>(col), y};
}

void Buffer::set_style(const Rect& area, const Style& style) {
  Rect r = area.intersection(area_);
  for (std::uint16_t yy = r.top(); yy < r.bottom(); ++yy) {
    for (std::uint16_t xx = r.left(); xx < r.right(); ++xx) cells_[index_of(xx, yy)].set_style(style);
  }
}

void Buffer::set_link(const Rect& area, std::string_view url, std::string_view id) {
  Rect r = area.intersection(area_);
  if (r.empty()) return;
  std::uint32_t link = url.empty() ? 0 : intern_link(url, id);
  for (std::uint16_t yy = r.top(); yy < r.bottom(); ++yy) {
    for (std::uint16_t xx = r.left(); xx < r.right(); ++xx) cells_[index_of(xx, yy)].link = link;
  }
}

void Buffer::reset() {
  for (Cell& c : cells_) {
    // Assigning in place keeps each symbol's storage.
    c.symbol.assign(1, ' ');
    c.fg = c.bg = c.underline_color = Color{};
    c.modifier = Modifier::None;
    c.link = 0;
  }
  links_.clear();
}

void Buffer::resize(Rect area) {
  if (area == area_) return;
  std::vector<Cell> cells(area.area());
  Rect keep = area.intersection(area_);
  for (std::uint16_t yy = keep.top(); yy < keep.bottom(); ++yy) {
    for (std::uint16_t xx = keep.left(); xx < keep.right(); ++xx) {
      std::size_t to = std::size_t{static_cast<std::uint16_t>(yy - area.y)} * area.width +
                       static_cast<std::uint16_t>(xx - area.x);
      cells[to] = std::move(cells_[index_of(xx, yy)]);
    }
  }
  area_ = area;
  cells_ = std::move(cells);
  // A wide grapheme whose right half fell outside, or a covered half whose
  // owner did, would be drawn wrongly: blank them.
  if (keep.empty()) return;
  for (std::uint16_t yy = keep.top(); yy < keep.bottom(); ++yy) {
    Cell& first = at(keep.left(), yy);
    if (first.symbol.empty()) first.symbol.assign(1, ' ');
    Cell& last = at(static_cast<std::uint16_t>(keep.right() - 1), yy);
    if (symbol_width(last.symbol) > 1 && keep.right() == area_.right()) last.symbol.assign(1, ' ');
  }
}

void Buffer::merge(const Buffer& other) {
  Rect r = area_.intersection(other.area_);
  // Links are interned once per link of `other`, not once per cell.
  std::vector<std::uint32_t> remap(other.links_.size(), 0);
  for (std::uint16_t yy = r.top(); yy < r.bottom(); ++yy) {
    for (std::uint16_t xx = r.left(); xx < r.right(); ++xx) {
      Cell& cell = cells_[index_of(xx, yy)];
      cell = other.cells_[other.index_of(xx, yy)];
      if (cell.link != 0) {
        std::uint32_t& mapped = remap[cell.link - 1];
        if (mapped == 0) mapped = intern_link(other.links_[cell.link - 1].url, other.links_[cell.link - 1].id);
        cell.link = mapped;
      }
    }
  }
}

std::vector<CellUpdate> Buffer::diff(const Buffer& next) const {
  std::vector<CellUpdate> out;
  diff(next, out);
  return out;
}

namespace {

// Whether a cell holds a grapheme two columns wide; every such grapheme
// takes at least three bytes, which settles most cells without a lookup.
inline bool is_wide(const Cell& c) { return c.symbol.size() >= 3 && grapheme_width(c.symbol) > 1; }

// The three colours of a cell are 15 bytes without padding between them on
// every ABI we build for; where they are, the diff compares them as two
// words instead of fifteen fields. Checked once, with a fallback.
struct ColorRun {
  std::size_t offset = 0;
  bool contiguous = false;
};
const ColorRun& color_run() {
  static const ColorRun run = [] {
    static_assert(sizeof(Color) == 5 && alignof(Color) == 1);
    Cell c;
    const auto* base = reinterpret_cast<const unsigned char*>(&c);
    auto at = [&](const Color& m) {
      return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&m) - base);
    };
    ColorRun r;
    r.offset = at(c.fg);
    r.contiguous = at(c.bg) == r.offset + 5 && at(c.underline_color) == r.offset + 10;
    return r;
  }();
  return run;
}

template <bool kContiguous>
inline bool same_colors(const Cell& a, const Cell& b, std::size_t offset) {
  if constexpr (!kContiguous) {
    return a.fg == b.fg && a.bg == b.bg && a.underline_color == b.underline_color;
  }
  const auto* pa = reinterpret_cast<const unsigned char*>(&a) + offset;
  const auto* pb = reinterpret_cast<const unsigned char*>(&b) + offset;
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, pa, 8);
  std::memcpy(&a1, pa + 7, 8);
  std::memcpy(&b0, pb, 8);
  std::memcpy(&b1, pb + 7, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Cell equality with few branches, and without a call to memcmp for the
// usual one-byte symbol: the diff runs it on every cell.
// `remap` turns a link number of `a` (the new frame) into the number of the
// same URL in `b`'s table (never matching when `b` has no such URL); null
// when both tables are the same.
template <bool kContiguous>
inline bool same_cell(const Cell& a, const Cell& b, std::size_t offset, const std::uint32_t* remap) {
  const std::uint32_t link = remap == nullptr || a.link == 0 ? a.link : remap[a.link];
  std::uint64_t differ = static_cast<std::uint64_t>(static_cast<std::uint16_t>(a.modifier) ^
                                                    static_cast<std::uint16_t>(b.modifier)) |
                         (link ^ b.link) | (a.symbol.size() ^ b.symbol.size());
  if (differ != 0 || !same_colors<kContiguous>(a, b, offset)) return false;
  const std::size_t n = a.symbol.size();
  if (n == 1) return a.symbol[0] == b.symbol[0];
  return std::memcmp(a.symbol.data(), b.symbol.data(), n) == 0;
}

// A cell is written when it changed, or when the cell left of it changed
// from a wide grapheme (whose right half it must overwrite); it is not
// written when the new frame has a wide grapheme just left of it. Widths are
// looked up only next to changed cells.
template <bool kContiguous>
void diff_cells(const Rect& area, const Cell* before_cells, const Cell* now_cells, const std::uint32_t* remap,
                std::vector<CellUpdate>& out) {
  const std::size_t offset = color_run().offset;
  const std::uint16_t w = area.width;
  for (std::uint16_t row = 0; row < area.height; ++row) {
    const Cell* now = now_cells + std::size_t{row} * w;
    const Cell* before = before_cells + std::size_t{row} * w;
    bool left_changed = false;
    for (std::uint16_t col = 0; col < w; ++col) {
      bool changed = !same_cell<kContiguous>(now[col], before[col], offset, remap);
      bool write = changed || (left_changed && is_wide(before[col - 1]));
      left_changed = changed;
      if (!write || (col > 0 && is_wide(now[col - 1]))) continue;
      out.push_back(CellUpdate{static_cast<std::uint16_t>(area.x + col), static_cast<std::uint16_t>(area.y + row),
                               &now[col]});
    }
  }
}

}  // namespace

void Buffer::diff(const Buffer& next, std::vector<CellUpdate>& out) const {
  out.clear();
  if (next.area_ != area_) throw std::invalid_argument("diff of buffers of different areas");
  // Each frame numbers its links afresh: where the tables differ, a cell
  // whose number stayed while its URL changed must still be written.
  std::vector<std::uint32_t> remap;
  if (next.links_ != links_) {
    remap.assign(next.links_.size() + 1, 0);
    for (std::size_t i = 0; i < next.links_.size(); ++i) {
      const auto found = std::find(links_.begin(), links_.end(), next.links_[i]);
      remap[i + 1] = found == links_.end() ? UINT32_MAX : static_cast<std::uint32_t>(found - links_.begin()) + 1;
    }
  }
  const std::uint32_t* map = remap.empty() ? nullptr : remap.data();
  if (color_run().contiguous) {
    diff_cells<true>(area_, cells_.data(), next.cells_.data(), map, out);
  } else {
    diff_cells<false>(area_, cells_.data(), next.cells_.data(), map, out);
  }
}

std::string Buffer::plain_text() const {
  std::string out;
  out.reserve(cells_.size() + area_.height);
  for (std::uint16_t row = 0; row < area_.height; ++row) {
    if (row > 0) out.push_back('\n');
    for (std::uint16_t col = 0; col < area_.width; ++col) out += cells_[std::size_t{row} * area_.width + col].symbol;
  }
  return out;
}

}  // namespace kelvo_term
