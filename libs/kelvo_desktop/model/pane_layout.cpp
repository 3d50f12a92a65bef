/*
 * Keeps a binary tree of panes and turns it into rectangles, focus targets and JSON. A node is
 * either a leaf with an id or a pair owning two children, and edits rewrite nodes in place.
 * place() lays the tree out from the root, and resize() repeats the same arithmetic along one
 * recorded divider path, so that path is good only while the tree keeps its shape. pane_neighbor()
 * needs just the placed rectangles.
 */
#include "kelvo_desktop/model/pane_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace kelvo_desktop::model {

// These names are the saved spelling of a direction, so renaming one breaks stored layouts.
constexpr auto json_enum(kelvo_base::JsonTag<Split>) {
  return kelvo_base::enum_names<Split>("Split", {{Split::Right, "Right"}, {Split::Down, "Down"}});
}

namespace {

// The stored shape of a pair: {"direction", "fraction", "children"}.
struct PairForm {
  Split direction = Split::Right;
  float fraction = 0.5F;
  std::vector<Layout> children;
};
constexpr auto json_record(kelvo_base::JsonTag<PairForm>) {
  using kelvo_base::field;
  return kelvo_base::record<PairForm>("Pair", field("direction", &PairForm::direction),
                                      field("fraction", &PairForm::fraction),
                                      field("children", &PairForm::children));
}

float length_along(const Rect& r, Split axis) { return axis == Split::Right ? r.w : r.h; }

}  // namespace

float round_half_away(float v) { return std::round(v); }

// With room for both minimums, the fraction decides within them: avail 993, minimums 320 and 320,
// fraction 0.5 gives round(496.5) = 497. With less room the fraction is ignored and the minimums
// set the shares: avail 493 gives 320 * 493 / 640 = 246.5, so 247.
float first_length(float avail, float m1, float m2, float fraction) {
  if (avail < m1 + m2) {
    // Rounding up can pass a tiny avail, say a share of 0.6 out of 0.9 becoming 1; the min keeps
    // the second child's length from going negative.
    return std::min(round_half_away(m1 * avail / (m1 + m2)), avail);
  }
  return std::clamp(round_half_away(fraction * avail), m1, avail - m2);
}

Layout Layout::pair(Split direction, float fraction, Layout first, Layout second) {
  Layout l;
  l.direction_ = direction;
  l.fraction_ = fraction;
  l.children_ = std::make_unique<Children>(Children{std::move(first), std::move(second)});
  return l;
}

Layout::Layout(const Layout& other) : id_(other.id_), direction_(other.direction_), fraction_(other.fraction_) {
  if (other.children_) children_ = std::make_unique<Children>(*other.children_);
}

Layout& Layout::operator=(const Layout& other) {
  if (this != &other) {
    // The copy is complete before the old children are freed, so `other` may be a node inside this
    // very tree.
    Layout copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Leaves compare by id alone; pairs compare the fraction exactly, so even a slightly moved divider
// makes two layouts differ.
bool operator==(const Layout& a, const Layout& b) {
  if (a.is_leaf() != b.is_leaf()) return false;
  if (a.is_leaf()) return a.id_ == b.id_;
  return a.direction_ == b.direction_ && a.fraction_ == b.fraction_ && a.first() == b.first() &&
         a.second() == b.second();
}

bool Layout::contains(std::uint64_t id) const {
  if (is_leaf()) return id_ == id;
  return children_->first.contains(id) || children_->second.contains(id);
}

std::vector<std::uint64_t> Layout::ids() const {
  std::vector<std::uint64_t> out;
  std::function<void(const Layout&)> walk = [&](const Layout& l) {
    if (l.is_leaf()) {
      out.push_back(l.id_);
    } else {
      walk(l.first());
      walk(l.second());
    }
  };
  walk(*this);
  return out;
}

void Layout::split(std::uint64_t target, std::uint64_t new_id, Split direction) {
  // Keeps ids unique in the tree, which lets the walk below stop at its first match.
  if (contains(new_id) || !contains(target)) return;
  std::function<bool(Layout&)> go = [&](Layout& l) {
    if (l.is_leaf()) {
      if (l.id_ != target) return false;
      l = pair(direction, 0.5F, Layout(target), Layout(new_id));
      return true;
    }
    return go(l.children_->first) || go(l.children_->second);
  };
  go(*this);
}

namespace {
std::uint64_t edge_leaf(const Layout& l, bool second) {
  const Layout* at = &l;
  while (!at->is_leaf()) at = second ? &at->second() : &at->first();
  return at->leaf_id();
}
}  // namespace

// Works from the parent, because taking out a leaf means putting its sibling in the parent's
// place. With 1 beside a stack of 2 over 3, removing 1 leaves the stack and returns 2, the
// sibling's nearest leaf in ids() order.
std::pair<bool, std::optional<std::uint64_t>> Layout::remove(std::uint64_t id) {
  if (is_leaf()) return {false, std::nullopt};
  Children& c = *children_;
  if (c.first.is_leaf() && c.first.id_ == id) {
    // The sibling moves to a local first, since assigning to *this frees the Children that `c`
    // refers to; `c` must not be used afterwards.
    Layout rest = std::move(c.second);
    *this = std::move(rest);
    return {true, edge_leaf(*this, false)};
  }
  if (c.second.is_leaf() && c.second.id_ == id) {
    Layout rest = std::move(c.first);
    *this = std::move(rest);
    return {true, edge_leaf(*this, true)};
  }
  auto first = c.first.remove(id);
  if (first.first) return first;
  return c.second.remove(id);
}

void Layout::replace(std::uint64_t old_id, std::uint64_t new_id) {
  if (contains(new_id)) return;
  std::function<bool(Layout&)> go = [&](Layout& l) {
    if (l.is_leaf()) {
      if (l.id_ != old_id) return false;
      l.id_ = new_id;
      return true;
    }
    return go(l.children_->first) || go(l.children_->second);
  };
  go(*this);
}

// Lengths add up along the split axis, and the larger child decides across it: two leaves side by
// side need 320 + 7 + 320 = 647 of width but 220 of height.
float Layout::minimum(Split axis) const {
  if (is_leaf()) return axis == Split::Right ? kMinPaneWidth : kMinPaneHeight;
  float a = first().minimum(axis);
  float b = second().minimum(axis);
  if (direction_ == axis) return a + kDividerThickness + b;
  return std::max(a, b);
}

// `path` is one buffer shared by the whole recursion: each pair appends a step, flips it between
// its children and removes it, so the caller gets it back unchanged. Each divider stores its own
// copy.
void Layout::place(Rect area, std::vector<bool>& path, std::vector<PlacedPane>& panes,
                   std::vector<PlacedDivider>& dividers) const {
  if (is_leaf()) {
    panes.push_back({id_, area});
    return;
  }
  const float length = length_along(area, direction_);
  // An area shorter than the divider gives it the whole length, which leaves avail at 0 rather
  // than negative.
  const float gap = std::min(length, kDividerThickness);
  const float avail = length - gap;
  const float first = first_length(avail, children_->first.minimum(direction_),
                                   children_->second.minimum(direction_), fraction_);
  Rect a;
  Rect d;
  Rect b;
  if (direction_ == Split::Right) {
    a = {area.x, area.y, first, area.h};
    d = {area.x + first, area.y, gap, area.h};
    b = {area.x + first + gap, area.y, avail - first, area.h};
  } else {
    a = {area.x, area.y, area.w, first};
    d = {area.x, area.y + first, area.w, gap};
    b = {area.x, area.y + first + gap, area.w, avail - first};
  }
  dividers.push_back({path, d, direction_});
  path.push_back(false);
  children_->first.place(a, path, panes, dividers);
  path.back() = true;
  children_->second.place(b, path, panes, dividers);
  path.pop_back();
}

void Layout::resize(const std::vector<bool>& path, float px, float py, float width, float height) {
  Rect r{0, 0, std::max(width, 0.0F), std::max(height, 0.0F)};
  Layout* node = this;
  // Follows place()'s arithmetic down to the rectangle this split was given; the two must change
  // together, or the divider would drift from the pointer. A path that runs into a leaf changes
  // nothing.
  for (bool step : path) {
    if (node->is_leaf()) return;
    const float length = length_along(r, node->direction_);
    const float gap = std::min(length, kDividerThickness);
    const float avail = length - gap;
    const float first = first_length(avail, node->first().minimum(node->direction_),
                                     node->second().minimum(node->direction_), node->fraction_);
    if (node->direction_ == Split::Right) {
      r = step ? Rect{r.x + first + gap, r.y, avail - first, r.h} : Rect{r.x, r.y, first, r.h};
    } else {
      r = step ? Rect{r.x, r.y + first + gap, r.w, avail - first} : Rect{r.x, r.y, r.w, first};
    }
    node = step ? &node->children_->second : &node->children_->first;
  }
  if (node->is_leaf()) return;
  const Split dir = node->direction_;
  const float avail = length_along(r, dir) - kDividerThickness;
  const float pointer = dir == Split::Right ? px : py;
  // Also keeps the division at the end away from zero.
  if (avail <= 0 || !std::isfinite(pointer)) return;
  const float pos = pointer - (dir == Split::Right ? r.x : r.y);
  const float m1 = node->first().minimum(dir);
  const float m2 = node->second().minimum(dir);
  float first = 0;
  if (avail < m1 + m2) {
    first = std::min(round_half_away(m1 * avail / (m1 + m2)), avail);
  } else {
    // 3.5 is half of kDividerThickness. In a width of 1007 with two leaves, a pointer at 603.5
    // gives 600, within 320 to 680, and a stored fraction of 600 / 1000 = 0.6.
    first = std::clamp(round_half_away(pos - 3.5F), m1, avail - m2);
  }
  node->fraction_ = first / avail;
}

std::optional<Layout> Layout::map_leaves(
    const std::function<std::optional<std::uint64_t>(std::uint64_t)>& f) const {
  if (is_leaf()) {
    auto mapped = f(id_);
    if (!mapped) return std::nullopt;
    return Layout(*mapped);
  }
  // The first side is finished before the second, so `f` sees ids in ids() order, which
  // renumber_for_save() relies on. When one side is dropped, the other replaces the pair, whose
  // direction and fraction are lost.
  auto a = first().map_leaves(f);
  auto b = second().map_leaves(f);
  if (a && b) return pair(direction_, fraction_, std::move(*a), std::move(*b));
  if (a) return a;
  return b;
}

std::optional<Layout> renumber_for_save(const Layout& layout,
                                        const std::function<std::optional<std::uint64_t>(std::uint64_t)>& index_of) {
  // The earlier leaf keeps a repeated index: ids 5, 7, 9 with indexes 0, 1, 0 leave 5 as 0 and 7
  // as 1.
  std::set<std::uint64_t> used;
  return layout.map_leaves([&](std::uint64_t id) -> std::optional<std::uint64_t> {
    auto index = index_of(id);
    if (!index || !used.insert(*index).second) return std::nullopt;
    return index;
  });
}

// The smallest gap along the move wins, then the span closest to this pane's centre, then the
// earlier entry in `panes`. Moving right from y 0 to 447 toward panes at 0 to 220 and 227 to 447,
// the centre 223.5 is 3.5 from both, so the one listed first is taken.
std::optional<std::uint64_t> pane_neighbor(const std::vector<PlacedPane>& panes, std::uint64_t current,
                                           std::string_view direction) {
  const bool horizontal = direction == "left" || direction == "right";
  const bool forward = direction == "right" || direction == "down";
  const PlacedPane* here = nullptr;
  for (const auto& p : panes) {
    if (p.id == current) {
      here = &p;
      break;
    }
  }
  if (!here) return std::nullopt;
  const Rect& c = here->rect;
  // Along the move's axis (a) and across it (b).
  auto a0 = [&](const Rect& r) { return horizontal ? r.x : r.y; };
  auto a1 = [&](const Rect& r) { return horizontal ? r.x + r.w : r.y + r.h; };
  auto b0 = [&](const Rect& r) { return horizontal ? r.y : r.x; };
  auto b1 = [&](const Rect& r) { return horizontal ? r.y + r.h : r.x + r.w; };
  const float centre = (b0(c) + b1(c)) / 2;
  const PlacedPane* best = nullptr;
  float best_gap = 0;
  float best_distance = 0;
  for (const auto& p : panes) {
    if (p.id == current) continue;
    const Rect& r = p.rect;
    const float gap = forward ? a0(r) - a1(c) : a0(c) - a1(r);
    if (gap < 0) continue;
    // The spans must really overlap across the move; panes that only meet at a corner or an edge
    // line do not count.
    if (!(std::min(b1(r), b1(c)) > std::max(b0(r), b0(c)))) continue;
    float distance = 0;
    if (centre < b0(r)) distance = b0(r) - centre;
    if (centre > b1(r)) distance = centre - b1(r);
    if (!best || gap < best_gap || (gap == best_gap && distance < best_distance)) {
      best = &p;
      best_gap = gap;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;
  return best->id;
}

// A leaf becomes {"Leaf": 3}; a pair nests its children the same way under "Pair", with the keys
// that PairForm reads back.
kelvo_base::Json json_write(const Layout& layout) {
  kelvo_base::JsonObject o;
  if (layout.is_leaf()) {
    o.push_back_new("Leaf", kelvo_base::Json(layout.leaf_id()));
    return kelvo_base::Json(std::move(o));
  }
  kelvo_base::JsonObject pair;
  pair.push_back_new("direction", kelvo_base::to_json(layout.direction()));
  pair.push_back_new("fraction", kelvo_base::Json(layout.fraction()));
  kelvo_base::JsonArray children;
  children.push_back(json_write(layout.first()));
  children.push_back(json_write(layout.second()));
  pair.push_back_new("children", kelvo_base::Json(std::move(children)));
  o.push_back_new("Pair", kelvo_base::Json(std::move(pair)));
  return kelvo_base::Json(std::move(o));
}

Layout json_read(kelvo_base::JsonTag<Layout>, const kelvo_base::Json& json) {
  static constexpr std::string_view kNames[] = {"Leaf", "Pair"};
  const kelvo_base::JsonObject* o = json.if_object();
  if (!o) kelvo_base::throw_invalid_type(json, "enum Layout");
  // The single key names the variant, so an empty object or one with both "Leaf" and "Pair" is
  // refused.
  if (o->size() != 1 || o->duplicate_keys()) kelvo_base::throw_invalid_value("map", "map with a single key");
  const auto& [name, payload] = o->member(0);
  if (name == "Leaf") return Layout(kelvo_base::from_json<std::uint64_t>(payload));
  if (name != "Pair") kelvo_base::throw_unknown_variant(name, kNames);
  PairForm form = kelvo_base::from_json<PairForm>(payload);
  if (form.children.size() != 2) kelvo_base::throw_invalid_length(form.children.size(), "an array of length 2");
  return Layout::pair(form.direction, form.fraction, std::move(form.children[0]), std::move(form.children[1]));
}

}  // namespace kelvo_desktop::model
