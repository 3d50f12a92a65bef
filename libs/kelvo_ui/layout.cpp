/*
 * Computes a one-line flexbox layout over nodes stored in a flat vector and addressed by index.
 * compute() and compute_fit() clear the measurement caches, run the recursive layout() and finish
 * with place(). layout() works in two modes: measuring returns a size and caches it, while writing
 * also stores sizes and origins relative to the parent's border box. place() then turns those
 * relative origins into final coordinates, so it has to run once after each writing pass.
 */
#include "kelvo_ui/layout.hpp"

#include <cmath>
#include <limits>

namespace kelvo_ui {

namespace {

// Lets the same code serve rows and columns: main is the direction in which children follow each
// other, cross the other one. In a row, main is the width and cross the height.
struct Axis {
  bool row;
  float main(Size s) const { return row ? s.width : s.height; }
  float cross(Size s) const { return row ? s.height : s.width; }
  Size make(float main, float cross) const { return row ? Size{main, cross} : Size{cross, main}; }
};

// Min is applied last and so has the final say: v = 50 with min 80 and max 60 gives 80.
float clamp_opt(float v, std::optional<float> mn, std::optional<float> mx) {
  // max wins over min only when they contradict, as in CSS min beats max.
  if (mx && v > *mx) v = *mx;
  if (mn && v < *mn) v = *mn;
  return v;
}

float resolve_or(const Length& l, std::optional<float> parent, float fallback) {
  auto v = l.resolve(parent);
  return v ? *v : fallback;
}

// Two unknown sizes match, but an unknown size doesn't match a known 0; the cache check in
// layout() relies on that difference.
bool opt_eq(std::optional<float> a, std::optional<float> b) { return a == b; }

}  // namespace

// The id is the node's index, so children have to be added before their parent, and ids hold until
// clear(). layout() keeps references into nodes_ while it recurses, so a measure callback must not
// add nodes to this tree.
LayoutTree::NodeId LayoutTree::add(const Style& style, std::vector<NodeId> children, Measure measure) {
  nodes_.push_back(Node{style, std::move(children), std::move(measure), {}, {}, false, {}, {}, {}, {}});
  return static_cast<NodeId>(nodes_.size() - 1);
}

void LayoutTree::clear() { nodes_.clear(); }

void LayoutTree::compute(NodeId root, Size available, Point origin) {
  // Cached sizes may come from an earlier call with other space, so none is carried over.
  for (auto& n : nodes_) {
    n.cached = false;
  }
  const Style& s = nodes_[static_cast<std::size_t>(root)].style;
  std::optional<float> aw = available.width;
  std::optional<float> ah = available.height;
  float w = clamp_opt(resolve_or(s.width, aw, available.width), s.min_width.resolve(aw), s.max_width.resolve(aw));
  float h = clamp_opt(resolve_or(s.height, ah, available.height), s.min_height.resolve(ah), s.max_height.resolve(ah));
  layout(root, w, h, available, true, aw, ah);
  place(root, origin);
}

Size LayoutTree::compute_fit(NodeId root, Size available, Point origin, std::optional<float> width) {
  for (auto& n : nodes_) {
    n.cached = false;
  }
  const Style& s = nodes_[static_cast<std::size_t>(root)].style;
  std::optional<float> aw = available.width;
  std::optional<float> ah = available.height;
  std::optional<float> w = width ? width : s.width.resolve(aw);
  std::optional<float> h = s.height.resolve(ah);
  // The first pass only finds the size; the second gets that size as fixed and writes the bounds.
  // An explicit width takes precedence over the style's own.
  Size sz = layout(root, w, h, available, false, aw, ah);
  layout(root, sz.width, sz.height, available, true, aw, ah);
  place(root, origin);
  return sz;
}

void LayoutTree::place(NodeId id, Point origin) {
  Node& n = nodes_[static_cast<std::size_t>(id)];
  // The stored origin is relative to the parent until this line adds the parent's final one, so
  // parents are handled before their children. A second call without a new layout would shift the
  // tree again.
  n.bounds.origin = n.bounds.origin + origin;
  for (NodeId c : n.children) {
    place(c, n.bounds.origin);
  }
}

// Width and height are border-box sizes, empty where the content is to decide. parent_w and
// parent_h serve to resolve this node's own min and max fractions.
Size LayoutTree::layout(NodeId id, std::optional<float> width, std::optional<float> height, Size avail, bool write,
                        std::optional<float> parent_w, std::optional<float> parent_h) {
  Node& node = nodes_[static_cast<std::size_t>(id)];
  // A writing pass doesn't take this shortcut, because the bounds of the whole subtree have to be
  // stored.
  if (!write && node.cached && opt_eq(node.cache_w, width) && opt_eq(node.cache_h, height) && node.cache_avail == avail) {
    return node.cache_result;
  }
  const Style& s = node.style;
  const float pl = s.padding.left + s.border.left;
  const float pr = s.padding.right + s.border.right;
  const float pt = s.padding.top + s.border.top;
  const float pb = s.padding.bottom + s.border.bottom;
  auto clamp_w = [&](float v) { return clamp_opt(v, s.min_width.resolve(parent_w), s.max_width.resolve(parent_w)); };
  auto clamp_h = [&](float v) { return clamp_opt(v, s.min_height.resolve(parent_h), s.max_height.resolve(parent_h)); };

  // A known width of 100 with 10 of padding and 1 of border on each side leaves 78 for the
  // content. An unknown size stays unknown.
  std::optional<float> inner_w = width ? std::optional<float>(std::max(0.0f, *width - pl - pr)) : std::nullopt;
  std::optional<float> inner_h = height ? std::optional<float>(std::max(0.0f, *height - pt - pb)) : std::nullopt;
  Size inner_avail{std::max(0.0f, (inner_w ? *inner_w : avail.width - pl - pr)),
                   std::max(0.0f, (inner_h ? *inner_h : avail.height - pt - pb))};

  Size result;
  // The callback is used for leaves only; a node with children is sized from them even if it has
  // one.
  if (node.measure && node.children.empty()) {
    Size content = node.measure(inner_w, inner_h, inner_avail);
    result = {width ? *width : clamp_w(content.width + pl + pr), height ? *height : clamp_h(content.height + pt + pb)};
    node.content = content;
  } else {
    const Axis ax{s.direction == FlexDirection::Row};
    const std::optional<float> inner_main = ax.row ? inner_w : inner_h;
    const std::optional<float> inner_cross = ax.row ? inner_h : inner_w;
    const float avail_main = ax.main(inner_avail);
    const float gap = ax.row ? s.gap_x : s.gap_y;

    // basis is the size before flexing, hypo the same after min and max, and target the final main
    // size. An item is frozen once its target is settled.
    struct Item {
      NodeId id;
      float basis = 0;
      float hypo = 0;
      float target = 0;
      float cross = 0;
      float m_main_start = 0, m_main_end = 0, m_cross_start = 0, m_cross_end = 0;
      bool auto_main_start = false, auto_main_end = false, auto_cross_start = false, auto_cross_end = false;
      std::optional<float> min_main, max_main, min_cross, max_cross;
      bool frozen = false;
      bool stretch = false;
    };
    std::vector<Item> items;
    for (NodeId c : node.children) {
      const Style& cs = nodes_[static_cast<std::size_t>(c)].style;
      // Hidden and absolute children take no space and add no gap. Absolute ones are placed at the
      // end of the writing pass.
      if (cs.display == Display::None || cs.position == Position::Absolute) continue;
      Item it;
      it.id = c;
      // Margins resolve against the parent's inner width on both axes, as in CSS.
      auto margin = [&](const Length& l, bool& is_auto) {
        // An auto margin counts as 0 while sizes are worked out; the flag lets it take free space
        // at placement.
        is_auto = l.is_auto();
        return resolve_or(l, inner_w, 0.0f);
      };
      const Length& ms = ax.row ? cs.margin.left : cs.margin.top;
      const Length& me = ax.row ? cs.margin.right : cs.margin.bottom;
      const Length& mcs = ax.row ? cs.margin.top : cs.margin.left;
      const Length& mce = ax.row ? cs.margin.bottom : cs.margin.right;
      it.m_main_start = margin(ms, it.auto_main_start);
      it.m_main_end = margin(me, it.auto_main_end);
      it.m_cross_start = margin(mcs, it.auto_cross_start);
      it.m_cross_end = margin(mce, it.auto_cross_end);
      const Length& main_len = ax.row ? cs.width : cs.height;
      const Length& cross_len = ax.row ? cs.height : cs.width;
      it.min_main = (ax.row ? cs.min_width : cs.min_height).resolve(inner_main);
      it.max_main = (ax.row ? cs.max_width : cs.max_height).resolve(inner_main);
      it.min_cross = (ax.row ? cs.min_height : cs.min_width).resolve(inner_cross);
      it.max_cross = (ax.row ? cs.max_height : cs.max_width).resolve(inner_cross);
      Align align = cs.align_self == Align::Auto ? s.align_items : cs.align_self;
      std::optional<float> cross_def = cross_len.resolve(inner_cross);
      // A cross size of its own or an auto cross margin turns stretching off.
      it.stretch = align == Align::Stretch && !cross_def && !it.auto_cross_start && !it.auto_cross_end;
      std::optional<float> cross_known = cross_def;
      // With the container's cross size known, the stretched size is known before measuring: 40
      // inside, less margins of 5 and 5, gives 30. Otherwise it has to wait until the siblings are
      // measured.
      if (!cross_known && it.stretch && inner_cross) {
        cross_known = std::max(0.0f, *inner_cross - it.m_cross_start - it.m_cross_end);
      }
      if (cross_known) cross_known = clamp_opt(*cross_known, it.min_cross, it.max_cross);
      std::optional<float> main_def = main_len.resolve(inner_main);
      // The basis comes first, then the main-axis size, and only without both is the content
      // measured.
      if (auto b = cs.basis.resolve(inner_main)) {
        it.basis = *b;
      } else if (main_def) {
        it.basis = *main_def;
      } else {
        Size sz = ax.row ? layout(c, std::nullopt, cross_known, inner_avail, false, inner_w, inner_h)
                         : layout(c, cross_known, std::nullopt, inner_avail, false, inner_w, inner_h);
        it.basis = ax.main(sz);
      }
      // Children of a container that scrolls along the main axis keep their
      // content size instead of shrinking into the viewport.
      const Overflow main_overflow = ax.row ? s.overflow_x : s.overflow_y;
      // Three children of 100 in a viewport of 200 thus stay at 100 each, and the content is 300
      // long.
      if (main_overflow == Overflow::Scroll && !it.min_main) it.min_main = it.basis;
      it.hypo = clamp_opt(it.basis, it.min_main, it.max_main);
      it.target = it.hypo;
      items.push_back(it);
    }

    const float gaps = items.size() > 1 ? gap * static_cast<float>(items.size() - 1) : 0.0f;
    float used = gaps;
    for (const auto& it : items) used += it.hypo + it.m_main_start + it.m_main_end;

    if (inner_main) {
      // Whether items grow or shrink is decided once, from the clamped sizes, and holds for every
      // pass below.
      const float sign_free = *inner_main - used;
      for (auto& it : items) {
        const Style& cs = nodes_[static_cast<std::size_t>(it.id)].style;
        it.frozen = sign_free >= 0 ? cs.grow <= 0 : cs.shrink <= 0;
        if (it.frozen) it.target = it.hypo;
      }
      // Each pass shares out the space and then freezes items that hit a limit, so the others can
      // take up the difference. Inner size 300, two items of basis 50 and grow 1, the first with
      // max 100: pass one gives 150 each, cut to 100 and 150; the first freezes, and pass two
      // gives the second 50 + 150 = 200.
      for (std::size_t iter = 0; iter <= items.size(); ++iter) {
        float remaining = *inner_main - gaps;
        float factors = 0;
        bool any = false;
        for (const auto& it : items) {
          const Style& cs = nodes_[static_cast<std::size_t>(it.id)].style;
          remaining -= it.m_main_start + it.m_main_end + (it.frozen ? it.target : it.basis);
          if (!it.frozen) {
            any = true;
            // Shrinking is weighted by basis, so large items give up more: bases 200 and 100 in
            // 240 with shrink 1 lose 40 and 20.
            factors += sign_free >= 0 ? cs.grow : cs.shrink * it.basis;
          }
        }
        if (!any) break;
        float violation = 0;
        for (auto& it : items) {
          if (it.frozen) continue;
          const Style& cs = nodes_[static_cast<std::size_t>(it.id)].style;
          float share = 0;
          // Factors can be 0 while items are unfrozen, as when shrinking items all have basis 0;
          // the share then stays 0 instead of dividing by zero.
          if (factors > 0) {
            share = (sign_free >= 0 ? cs.grow : cs.shrink * it.basis) / factors;
          }
          float unclamped = std::max(0.0f, it.basis + remaining * share);
          // A single item with grow 0.5, basis 0 and 200 free gets 100.
          if (sign_free >= 0 && factors > 0 && factors < 1) {
            // Grow factors that sum below one take only that part of the space.
            unclamped = it.basis + remaining * (sign_free >= 0 ? cs.grow : 0);
          }
          it.target = clamp_opt(unclamped, it.min_main, it.max_main);
          // A positive sum means that minimums added more than maximums took away, so the items at
          // their minimum freeze; a negative sum freezes those at their maximum.
          violation += it.target - unclamped;
        }
        if (violation == 0) break;
        for (auto& it : items) {
          if (it.frozen) continue;
          bool unclamped_min = it.min_main && it.target == *it.min_main;
          bool unclamped_max = it.max_main && it.target == *it.max_main;
          if ((violation > 0 && unclamped_min) || (violation < 0 && unclamped_max)) it.frozen = true;
        }
      }
    }

    // Cross sizes.
    float max_cross = 0;
    // Runs after the main sizes are settled, because a leaf's height can depend on its final
    // width, as with wrapped text.
    for (auto& it : items) {
      const Style& cs = nodes_[static_cast<std::size_t>(it.id)].style;
      const Length& cross_len = ax.row ? cs.height : cs.width;
      if (auto d = cross_len.resolve(inner_cross)) {
        it.cross = clamp_opt(*d, it.min_cross, it.max_cross);
      } else if (it.stretch && inner_cross) {
        it.cross = clamp_opt(std::max(0.0f, *inner_cross - it.m_cross_start - it.m_cross_end), it.min_cross, it.max_cross);
      } else {
        Size sz = ax.row ? layout(it.id, it.target, std::nullopt, inner_avail, false, inner_w, inner_h)
                         : layout(it.id, std::nullopt, it.target, inner_avail, false, inner_w, inner_h);
        it.cross = clamp_opt(ax.cross(sz), it.min_cross, it.max_cross);
      }
      max_cross = std::max(max_cross, it.cross + it.m_cross_start + it.m_cross_end);
    }
    float used_main = gaps;
    for (const auto& it : items) used_main += it.target + it.m_main_start + it.m_main_end;
    (void)avail_main;

    // With no known main size nothing was flexed, so the container takes the sum of its items'
    // clamped sizes, margins and gaps.
    const float final_inner_main = inner_main ? *inner_main : used_main;
    const float final_inner_cross = inner_cross ? *inner_cross : max_cross;
    // Stretched items could only be measured so far; now they grow to the largest one. Heights 20
    // and 35 in a row without margins both become 35.
    if (!inner_cross) {
      for (auto& it : items) {
        if (it.stretch) {
          it.cross = clamp_opt(std::max(0.0f, final_inner_cross - it.m_cross_start - it.m_cross_end), it.min_cross,
                               it.max_cross);
        }
      }
    }
    Size inner = ax.make(final_inner_main, final_inner_cross);
    // A size passed in is kept as it is; only a size derived from the content is clamped here.
    result = {width ? *width : clamp_w(inner.width + pl + pr), height ? *height : clamp_h(inner.height + pt + pb)};

    if (write) {
      // Taken from the result and not from the content, since a minimum may have enlarged the box:
      // content of 60 in a box with min width 100 leaves 40 to distribute.
      const float box_inner_main = ax.main(result) - (ax.row ? pl + pr : pt + pb);
      const float box_inner_cross = ax.cross(result) - (ax.row ? pt + pb : pl + pr);
      const float start_main = ax.row ? pl : pt;
      const float start_cross = ax.row ? pt : pl;
      float remaining = box_inner_main - used_main;
      int auto_margins = 0;
      for (const auto& it : items) auto_margins += int(it.auto_main_start) + int(it.auto_main_end);
      float lead = 0;
      float between = gap;
      float auto_share = 0;
      const std::size_t n = items.size();
      // Auto margins take all the free space, so justify has an effect only when there are none or
      // no space is left.
      if (auto_margins > 0 && remaining > 0) {
        auto_share = remaining / static_cast<float>(auto_margins);
      } else if (n > 0) {
        switch (s.justify) {
          case Justify::Start: break;
          // When items overflow, remaining is negative: End then spills past the start edge, and
          // Center past both edges equally. The Space cases fall back to the start.
          case Justify::End: lead = remaining; break;
          case Justify::Center: lead = remaining / 2; break;
          case Justify::SpaceBetween:
            if (n > 1 && remaining > 0) between += remaining / static_cast<float>(n - 1);
            break;
          case Justify::SpaceAround:
            if (remaining > 0) {
              // With 60 free and three items, the ends get 10 each and the gaps 20 more.
              lead = remaining / static_cast<float>(n) / 2;
              between += remaining / static_cast<float>(n);
            }
            break;
          case Justify::SpaceEvenly:
            if (remaining > 0) {
              // With 60 free and three items, all four spaces get 15, on top of the normal gap
              // between items.
              lead = remaining / static_cast<float>(n + 1);
              between += lead;
            }
            break;
        }
      }
      float cursor = start_main + lead;
      Size extent{0, 0};
      for (const auto& it : items) {
        const Style& cs = nodes_[static_cast<std::size_t>(it.id)].style;
        cursor += it.m_main_start + (it.auto_main_start ? auto_share : 0);
        Align align = cs.align_self == Align::Auto ? s.align_items : cs.align_self;
        float free_cross = box_inner_cross - it.cross - it.m_cross_start - it.m_cross_end;
        float cross_pos = start_cross + it.m_cross_start;
        // Auto cross margins win over alignment: two of them centre the item, one at the start
        // pushes it to the end, and one at the end keeps it at the start.
        if (it.auto_cross_start && it.auto_cross_end) {
          cross_pos += free_cross / 2;
        } else if (it.auto_cross_start) {
          cross_pos += free_cross;
        } else if (!it.auto_cross_end) {
          if (align == Align::End) cross_pos += free_cross;
          if (align == Align::Center) cross_pos += free_cross / 2;
        }
        Size sz = ax.make(it.target, it.cross);
        // Has to come before the origin is set below, because a writing layout() resets the
        // child's origin to zero.
        layout(it.id, sz.width, sz.height, inner_avail, true, inner_w ? inner_w : std::optional<float>(inner.width),
               inner_h ? inner_h : std::optional<float>(inner.height));
        Node& cn = nodes_[static_cast<std::size_t>(it.id)];
        cn.bounds.origin = ax.row ? Point{cursor, cross_pos} : Point{cross_pos, cursor};
        cn.bounds.size = sz;
        // Trailing margins count towards the extent, so they can be scrolled into view.
        extent.width = std::max(extent.width, cn.bounds.right() + (ax.row ? it.m_main_end : it.m_cross_end));
        extent.height = std::max(extent.height, cn.bounds.bottom() + (ax.row ? it.m_cross_end : it.m_main_end));
        cursor += it.target + it.m_main_end + (it.auto_main_end ? auto_share : 0) + between;
      }
      // Absolute children, against the padding box.
      const float pad_w = result.width - s.border.left - s.border.right;
      const float pad_h = result.height - s.border.top - s.border.bottom;
      for (NodeId c : node.children) {
        Node& cn = nodes_[static_cast<std::size_t>(c)];
        const Style& cs = cn.style;
        if (cs.display == Display::None) {
          // Clears what an earlier layout may have left; place() later moves this empty box to the
          // parent's origin.
          cn.bounds = {};
          continue;
        }
        if (cs.position != Position::Absolute) continue;
        auto l = cs.inset.left.resolve(pad_w);
        auto r = cs.inset.right.resolve(pad_w);
        auto t = cs.inset.top.resolve(pad_h);
        auto b = cs.inset.bottom.resolve(pad_h);
        std::optional<float> w = cs.width.resolve(pad_w);
        std::optional<float> h = cs.height.resolve(pad_h);
        // Opposite insets give the size when the style doesn't: 200 of padding box with left 10
        // and right 30 gives 160. A style width takes precedence.
        if (!w && l && r) w = std::max(0.0f, pad_w - *l - *r);
        if (!h && t && b) h = std::max(0.0f, pad_h - *t - *b);
        if (w) w = clamp_opt(*w, cs.min_width.resolve(pad_w), cs.max_width.resolve(pad_w));
        if (h) h = clamp_opt(*h, cs.min_height.resolve(pad_h), cs.max_height.resolve(pad_h));
        if (!w || !h) {
          // Only a dimension still unknown is measured, with the other one held fixed.
          Size sz = layout(c, w, h, Size{pad_w, pad_h}, false, pad_w, pad_h);
          if (!w) w = sz.width;
          if (!h) h = sz.height;
        }
        layout(c, *w, *h, Size{pad_w, pad_h}, true, pad_w, pad_h);
        // Left wins over right, and with neither the child starts at the content edge. Right 10,
        // width 50 and border 1 in a box of 200 give x = 139.
        float x = l ? s.border.left + *l : (r ? result.width - s.border.right - *r - *w : pl);
        float y = t ? s.border.top + *t : (b ? result.height - s.border.bottom - *b - *h : pt);
        cn.bounds = {{x, y}, {*w, *h}};
      }
      // The extent is measured from the border box and already holds the leading padding, so the
      // leading border comes off and the trailing padding goes on. One child of 100 with padding 8
      // and border 1 all round: 109 + 8 - 1 = 116. Absolute children don't count.
      node.content = {std::max(0.0f, extent.width + s.padding.right - s.border.left),
                      std::max(0.0f, extent.height + s.padding.bottom - s.border.top)};
    }
  }
  if (write) {
    node.bounds.size = result;
    // The parent sets the real origin after this returns; for the root, place() supplies it.
    node.bounds.origin = {};
  } else {
    // Only measurements are cached, and a new one replaces the last.
    node.cached = true;
    node.cache_w = width;
    node.cache_h = height;
    node.cache_avail = avail;
    node.cache_result = result;
  }
  return result;
}

}  // namespace kelvo_ui
