#include "kelvo_ui/scene.hpp"

#include <algorithm>
#include <type_traits>

namespace kelvo_ui {

namespace {

// Antialiased edges reach into the next pixel.
constexpr float kEdgeReach = 1;

Bounds grown(const Bounds& b, float left, float top, float right, float bottom) {
  return {{b.origin.x - left, b.origin.y - top},
          {std::max(0.0f, b.size.width + left + right), std::max(0.0f, b.size.height + top + bottom)}};
}

bool is_push(const Primitive& p) {
  return std::holds_alternative<PushClip>(p) || std::holds_alternative<PushOpacity>(p);
}
bool is_pop(const Primitive& p) { return std::holds_alternative<PopClip>(p) || std::holds_alternative<PopOpacity>(p); }

// Each primitive's reach: what it can touch within the clips open around it;
// for a push, all that its group can touch. The painter pairs pops with
// pushes by nesting alone (save and restore), and so does this.
struct SceneReach {
  std::vector<Bounds> reach;
  bool balanced = true;
};

SceneReach reach_of(const Scene& scene, const Bounds& window) {
  const auto& prims = scene.primitives;
  SceneReach out;
  out.reach.assign(prims.size(), Bounds{});
  struct Open {
    std::size_t index;
    Bounds clip_before;
  };
  std::vector<Open> open;
  Bounds clip = window;
  auto add_to_group = [&](const Bounds& b) {
    if (open.empty()) return;
    Bounds& group = out.reach[open.back().index];
    group = unite(group, b);
  };
  for (std::size_t i = 0; i < prims.size(); ++i) {
    const Primitive& p = prims[i];
    if (const auto* c = std::get_if<PushClip>(&p)) {
      open.push_back({i, clip});
      clip = clip.intersect(c->bounds);
    } else if (std::holds_alternative<PushOpacity>(p)) {
      open.push_back({i, clip});
    } else if (is_pop(p)) {
      if (open.empty()) {
        out.balanced = false;
        continue;
      }
      const Open o = open.back();
      open.pop_back();
      clip = o.clip_before;
      add_to_group(out.reach[o.index]);
    } else {
      out.reach[i] = visual_bounds(p).intersect(clip);
      add_to_group(out.reach[i]);
    }
  }
  if (!open.empty()) out.balanced = false;
  return out;
}

// The pushes still open before primitive `end`, outermost first.
std::vector<std::size_t> open_before(const Scene& scene, std::size_t end) {
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < end; ++i) {
    const Primitive& p = scene.primitives[i];
    if (is_push(p)) {
      open.push_back(i);
    } else if (is_pop(p) && !open.empty()) {
      open.pop_back();
    }
  }
  return open;
}

bool opaque_fill(const QuadPrimitive& q) {
  if (q.background.a < 1) return false;
  if (q.background_bottom && q.background_bottom->a < 1) return false;
  if (q.background_right && q.background_right->a < 1) return false;
  return true;
}

}  // namespace

ShadowLayers shadow_layers(Shadow shadow) {
  switch (shadow) {
    case Shadow::None: return {0, 0};
    case Shadow::Small: return {2, 1};
    case Shadow::Medium: return {4, 2};
    case Shadow::Large: return {8, 4};
  }
  return {0, 0};
}

Bounds unite(const Bounds& a, const Bounds& b) {
  if (a.empty()) return b.empty() ? Bounds{} : b;
  if (b.empty()) return a;
  const float l = std::min(a.left(), b.left());
  const float t = std::min(a.top(), b.top());
  const float r = std::max(a.right(), b.right());
  const float bo = std::max(a.bottom(), b.bottom());
  return {{l, t}, {r - l, bo - t}};
}

Bounds visual_bounds(const Primitive& p) {
  return std::visit(
      [](const auto& x) -> Bounds {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, QuadPrimitive>) {
          // The shadow's outlines grow one pixel a layer and sit lower by its offset.
          const ShadowLayers s = shadow_layers(x.shadow);
          const auto grow = static_cast<float>(s.layers);
          return grown(x.bounds, grow + kEdgeReach, std::max(0.0f, grow - s.offset) + kEdgeReach, grow + kEdgeReach,
                       grow + s.offset + kEdgeReach);
        } else if constexpr (std::is_same_v<T, TextPrimitive>) {
          if (!x.text) return {};
          // Lines may run past the element's box, and glyphs past their
          // advance and line (italics, accents, emoji; a line set tighter
          // than its font centres the font's height on it).
          const Bounds lines = unite(x.bounds, Bounds{x.bounds.origin, x.text->size});
          const float m = std::max(x.text->style.font_size, x.text->line_height) * 0.75f + kEdgeReach;
          return grown(lines, m, m, m, m);
        } else if constexpr (std::is_same_v<T, SvgPrimitive> || std::is_same_v<T, ImagePrimitive>) {
          return grown(x.bounds, kEdgeReach, kEdgeReach, kEdgeReach, kEdgeReach);
        } else if constexpr (std::is_same_v<T, PushClip>) {
          return x.bounds;
        } else {
          return Bounds{};
        }
      },
      p);
}

std::optional<Bounds> scene_damage(const Scene& before, const Scene& after, const Bounds& window) {
  const auto& a = before.primitives;
  const auto& b = after.primitives;
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
  if (prefix == a.size() && prefix == b.size()) return std::nullopt;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;

  const SceneReach ra = reach_of(before, window);
  const SceneReach rb = reach_of(after, window);
  if (!ra.balanced || !rb.balanced) {
    if (window.empty()) return std::nullopt;
    return window;
  }
  Bounds damage;
  for (std::size_t i = prefix; i < a.size() - suffix; ++i) damage = unite(damage, ra.reach[i]);
  for (std::size_t i = prefix; i < b.size() - suffix; ++i) damage = unite(damage, rb.reach[i]);
  // The shared primitives at the end may now sit in other groups (a clip or
  // an opacity of the start that the change closed earlier or later): every
  // group open around them that the two frames do not share counts whole.
  const auto oa = open_before(before, a.size() - suffix);
  const auto ob = open_before(after, b.size() - suffix);
  std::size_t shared = 0;
  while (shared < oa.size() && shared < ob.size() && oa[shared] == ob[shared] && oa[shared] < prefix) ++shared;
  for (std::size_t l = shared; l < oa.size(); ++l) damage = unite(damage, ra.reach[oa[l]]);
  for (std::size_t l = shared; l < ob.size(); ++l) damage = unite(damage, rb.reach[ob[l]]);
  damage = damage.intersect(window);
  if (damage.empty()) return std::nullopt;
  return damage;
}

std::optional<std::size_t> opaque_cover(const Scene& scene, const Bounds& region) {
  std::optional<std::size_t> found;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < scene.primitives.size(); ++i) {
    const Primitive& p = scene.primitives[i];
    if (is_push(p)) {
      ++depth;
    } else if (is_pop(p)) {
      if (depth > 0) --depth;
    } else if (const auto* q = std::get_if<QuadPrimitive>(&p)) {
      if (depth == 0 && opaque_fill(*q) && q->radius == Corners{} && q->bounds.encloses(region)) found = i;
    }
  }
  return found;
}

}  // namespace kelvo_ui
