/*
 * Builds a window's frame from an element tree and routes input back into that tree. draw()
 * renders the elements into nodes_, lays them out, paints them into scene_ while recording hit
 * boxes, and derives the accessibility tree. The dispatch methods work on the nodes and hit boxes
 * the last draw left behind: they find a target, run its listeners from the root down and back up,
 * and then apply the default behaviour. Node indices end with their frame, so hover, press,
 * drag-over and tooltip state is kept as global id strings. Changes of state go through refresh(),
 * which asks for another draw.
 */
#include "kelvo_ui/window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kelvo_ui {

namespace {
// Starts at 1 because Node::focus_id() returns 0 for an element without a focus handle.
std::atomic<FocusId> next_focus_id{1};
constexpr int kTooltipPriority = 1000;
constexpr int kDragPriority = 2000;
}  // namespace

FocusHandle::FocusHandle() : state_(std::make_shared<State>()) { state_->id = next_focus_id.fetch_add(1); }
bool FocusHandle::is_focused(const Window& window) const { return window.focused() == id(); }
bool FocusHandle::contains_focused(const Window& window) const { return window.is_focus_within(id()); }
void FocusHandle::focus(Window& window) const { window.focus(*this); }

// One element of the current frame. Nodes refer to each other by their index in nodes_, which
// holds until the next build_frame(); a parent has a lower index than its children.
struct Window::Node {
  Element el;
  std::string gid;  // empty for elements without an id
  GlobalElementId path;
  int parent = -1;
  std::vector<int> children;
  TextStyle::Resolved text;
  // The id within the LayoutTree this node was last added to. Those trees are local to one layout
  // step, so it means nothing after that step.
  int layout = -1;
  Bounds bounds;
  std::shared_ptr<const ShapedText> shaped;
  // The wrap width that shaped was made with. Text is shaped again when the wanted width differs
  // from it.
  std::optional<float> shaped_wrap;
  bool layer = false;   // laid out on its own (anchored)
  bool no_hit = false;  // tooltips and drag previews never take the pointer
  FocusId focus_id() const {
    return el.focus_ ? std::static_pointer_cast<FocusHandle::State>(el.focus_)->id : 0;
  }
};

Window::Window(std::shared_ptr<TextSystem> text_system, std::shared_ptr<UiExecutor> executor)
    : text_system_(std::move(text_system)), executor_(std::move(executor)) {}

Window::~Window() = default;

void Window::set_render(Render render) {
  render_ = std::move(render);
  refresh();
}

void Window::set_size(Size size) {
  if (size == size_) return;
  size_ = size;
  refresh();
}

// Calls on_invalidate_ only on the change from clean to dirty, so several refreshes during one
// event ask for one draw.
void Window::refresh() {
  bool was = dirty_;
  dirty_ = true;
  if (!was && on_invalidate_) on_invalidate_();
}

// ---- Frame -----------------------------------------------------------------

void Window::draw() {
  // Cleared at the start, not the end: a refresh() made while the frame is being built, by an
  // animation or a hover change, then counts as a request for the next frame.
  dirty_ = false;
  ++frames_;
  input_handler_.reset();
  capped_interval_ = Duration::zero();
  build_frame();
  layout_frame();
  // Paint.
  std::swap(drawn_scene_, scene_);
  // After the swap drawn_scene_ holds the previous frame, which the damage is worked out against
  // further down.
  scene_.clear();
  hitboxes_.clear();
  culling_ = true;
  const Bounds window_box{{0, 0}, size_};
  if (!nodes_.empty()) {
    std::vector<int> deferred;
    paint_node(0, deferred, window_box);
    // Deferred elements escape their parents' clips; nested ones follow.
    int order = 0;
    while (!deferred.empty()) {
      std::vector<int> batch;
      batch.swap(deferred);
      // Painted in rising priority, so a higher priority lies on top. The stable sort keeps
      // elements of equal priority in the order painting met them.
      std::stable_sort(batch.begin(), batch.end(), [&](int a, int b) {
        return nodes_[static_cast<std::size_t>(a)].el.deferred_.value_or(0) <
               nodes_[static_cast<std::size_t>(b)].el.deferred_.value_or(0);
      });
      for (int n : batch) {
        auto saved = nodes_[static_cast<std::size_t>(n)].el.deferred_;
        // Taken off for the call, as paint_node() would otherwise just put the node back on the
        // deferred list. It is restored because hit_test() reads it to tell which nodes escape
        // their ancestors' clips.
        nodes_[static_cast<std::size_t>(n)].el.deferred_.reset();
        paint_node(n, deferred, window_box);
        nodes_[static_cast<std::size_t>(n)].el.deferred_ = saved;
      }
      if (++order > 64) break;  // a cycle cannot happen, but never loop forever
    }
  }
  const std::pair<Size, float> geometry{size_, scale_};
  if (drawn_geometry_ != geometry) {
    // A new size or scale damages the whole window, since comparing the two scenes says nothing
    // about pixels drawn for another geometry. An empty window has no damage.
    damage_ = window_box.empty() ? std::nullopt : std::optional<Bounds>(window_box);
  } else {
    damage_ = scene_damage(drawn_scene_, scene_, window_box);
  }
  drawn_geometry_ = geometry;
  // Accessibility.
  a11y_ = AccessNode{};
  a11y_.info.role = Role::Window;
  a11y_.bounds = {{0, 0}, size_};
  if (!nodes_.empty()) {
    build_access(0, a11y_.children);
    // Layers that have a parent are reached through that parent's children; only those without one
    // need adding here.
    for (int l : layers_) {
      if (nodes_[static_cast<std::size_t>(l)].parent < 0) build_access(l, a11y_.children);
    }
  }
  // Keyed state and animations not used by this frame are dropped.
  for (auto it = keyed_.begin(); it != keyed_.end();) {
    if (!it->second.used) {
      it = keyed_.erase(it);
    } else {
      // The mark is taken off each survivor, so the state has to be used again in the next frame
      // to live on.
      it->second.used = false;
      ++it;
    }
  }
  for (auto it = animations_.begin(); it != animations_.end();) {
    // An animation whose element was gone for a frame loses its start time and begins anew when
    // the element returns.
    it = animations_seen_.count(it->first) ? std::next(it) : animations_.erase(it);
  }
  animations_seen_.clear();
  if (tooltip_) {
    bool owner_drawn = std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.gid == tooltip_->owner; });
    if (!owner_drawn) tooltip_.reset();
  }
  // The pointer may have stood still while elements moved beneath it, so hover is worked out again
  // from the new nodes and hit boxes.
  if (mouse_inside_) update_hover();
  // A capped animation draws its next frame from a timer, unless another
  // one already asked for the next display frame.
  if (capped_interval_ > Duration::zero() && !dirty_ && !capped_frame_.pending()) {
    capped_frame_ = executor_->post_after(capped_interval_, [this] { refresh(); });
  }
  text_system_->end_frame();
}

void Window::build_frame() {
  nodes_.clear();
  layers_.clear();
  if (!render_) return;
  Element root = render_(*this);
  TextStyle::Resolved base;
  prepare(std::move(root), -1, GlobalElementId{}, base, false);
  if (drag_ && drag_->started && drag_->preview) {
    Element preview = div().anchored({drag_->position, Corner::TopLeft, FitMode::SnapToWindow, 0, false})
                          .deferred(kDragPriority)
                          .child(drag_->preview());
    int n = prepare(std::move(preview), -1, GlobalElementId{}, base, true);
    nodes_[static_cast<std::size_t>(n)].no_hit = true;
  }
}

// Moves an element into nodes_, returns its index and does the same for its children. State styles
// go on first, then animations, and only then is the text style resolved against the inherited
// one, so changes made by either reach the node's text and what its children inherit. An id
// extends the path; an element without one has an empty gid and passes its parent's path on
// unchanged.
int Window::prepare(Element&& e, int parent, const GlobalElementId& parent_gid, const TextStyle::Resolved& text,
                    bool hidden_layer) {
  GlobalElementId path = parent_gid;
  std::string gid;
  if (e.id_) {
    path.path.push_back(*e.id_);
    gid = path.to_string();
  }
  if (!gid.empty()) {
    // These three states are looked up by global id, so an element without an id takes none of the
    // styles.
    if (e.hover_ && hovered_.count(gid)) e.hover_->apply(e.style_);
    if (e.active_ && pressed_ == gid) e.active_->apply(e.style_);
    if (e.drag_over_ && drag_over_ == gid) e.drag_over_->apply(e.style_);
  }
  if (e.focus_visible_ && e.focus_ && focus_visible_ && focused_ &&
      std::static_pointer_cast<FocusHandle::State>(e.focus_)->id == *focused_) {
    e.focus_visible_->apply(e.style_);
  }
  if (!e.animations_.empty()) {
    auto anims = std::move(e.animations_);
    e.animations_.clear();
    const Instant now = executor_->now();
    for (auto& a : anims) {
      // Without an id of its own the element uses its parent's path. Two such siblings with the
      // same animation id therefore share one key and one start time.
      std::string key = (gid.empty() ? path.to_string() : gid) + "::" + a.id;
      animations_seen_.insert(key);
      // emplace leaves an existing entry alone, so the start stays that of the first frame with
      // this key. With a duration of 200 ms, t is 0.25 after 50 ms. After 500 ms a repeating
      // animation is at fmod(2.5, 1) = 0.5, and any other is held at 1.
      Instant start = animations_.emplace(key, now).first->second;
      double d = static_cast<double>(std::max<std::int64_t>(1, a.animation.duration.count()));
      double t = static_cast<double>(std::chrono::duration_cast<Duration>(now - start).count()) / d;
      bool running = true;
      // Reduced motion goes straight to the end state, for repeating animations too, and asks for
      // no further frame.
      if (reduced_motion_) {
        t = 1;
        running = false;
      } else if (a.animation.repeat) {
        t = std::fmod(t, 1.0);
      } else if (t >= 1) {
        t = 1;
        running = false;
      }
      if (running && a.animation.max_fps > 0) {
        const auto interval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / a.animation.max_fps));
        // The shortest interval wins, so one timer serves all capped animations: with caps of 10
        // and 30 frames a second, the next frame comes after about 33 ms.
        if (capped_interval_ == Duration::zero() || interval < capped_interval_) capped_interval_ = interval;
      } else if (running) {
        request_animation_frame();
      }
      float p = static_cast<float>(t);
      if (a.animation.easing) p = a.animation.easing(p);
      a.apply(e, p);
    }
  }
  int index = static_cast<int>(nodes_.size());
  nodes_.push_back(Node{});
  {
    // The reference must not outlive this block: preparing the children appends to nodes_, which
    // can move its storage. The lines below index the vector anew for the same reason.
    Node& n = nodes_.back();
    n.gid = gid;
    n.path = path;
    n.parent = parent;
    n.text = e.style_.text.resolve(text);
    n.layer = e.anchored_.has_value();
  }
  // An outer layer is listed before the layers inside it, which layout_frame() relies on when it
  // places one relative to its parent.
  if (nodes_[static_cast<std::size_t>(index)].layer) layers_.push_back(index);
  // A shown tooltip is drawn as a layer of the element that owns it.
  if (tooltip_ && tooltip_->shown && !gid.empty() && gid == tooltip_->owner && e.tooltip_) {
    Element tip = div()
                      .role(Role::Tooltip)
                      .anchored({tooltip_->position + Point{0, 20}, Corner::TopLeft, FitMode::SnapToWindow, 8, false})
                      .deferred(kTooltipPriority)
                      .child(e.tooltip_());
    e.children_.push_back(std::move(tip));
  }
  (void)hidden_layer;
  auto children = std::move(e.children_);
  e.children_.clear();
  TextStyle::Resolved child_text = nodes_[static_cast<std::size_t>(index)].text;
  // The element is stored without its children, which were moved out above and become nodes of
  // their own.
  nodes_[static_cast<std::size_t>(index)].el = std::move(e);
  std::vector<int> ids;
  ids.reserve(children.size());
  for (auto& c : children) {
    bool tooltip_layer = c.a11y_.role == Role::Tooltip && c.deferred_ == kTooltipPriority;
    int ci = prepare(std::move(c), index, path, child_text, false);
    if (tooltip_layer) nodes_[static_cast<std::size_t>(ci)].no_hit = true;
    ids.push_back(ci);
  }
  nodes_[static_cast<std::size_t>(index)].children = std::move(ids);
  return index;
}

// Adds the node's subtree to the tree, children first, as tree.add() takes their ids. A layer is
// skipped with everything below it: it takes no room in its parent and gets a tree of its own in
// layout_frame().
int Window::add_layout(int ni, LayoutTree& tree) {
  std::vector<int> kids;
  for (int c : nodes_[static_cast<std::size_t>(ni)].children) {
    if (nodes_[static_cast<std::size_t>(c)].layer) continue;
    kids.push_back(add_layout(c, tree));
  }
  Node& n = nodes_[static_cast<std::size_t>(ni)];
  LayoutTree::Measure measure;
  if (n.el.text_) {
    // Layout may ask for several widths, and the text is shaped again only when the wrap width
    // changes. Truncated text uses the given width alone, so without one it reports its natural
    // size. Normal text falls back on the available width, and other text is shaped without a
    // width.
    measure = [this, ni](std::optional<float> kw, std::optional<float>, Size avail) {
      Node& t = nodes_[static_cast<std::size_t>(ni)];
      std::optional<float> wrap;
      if (t.text.truncate) {
        wrap = kw;
      } else if (t.text.white_space == WhiteSpace::Normal) {
        wrap = kw ? kw : std::optional<float>(avail.width);
      }
      if (!t.shaped || t.shaped_wrap != wrap) {
        t.shaped = text_system_->shape(*t.el.text_, t.text, wrap, t.el.highlights_);
        t.shaped_wrap = wrap;
      }
      return t.shaped->size;
    };
  }
  n.layout = tree.add(n.el.style_, std::move(kids), std::move(measure));
  return n.layout;
}

// Turns the tree's bounds into window coordinates by adding shift, and hands scroll offsets down
// to the descendants on the way.
void Window::copy_bounds(int ni, const LayoutTree& tree, Point shift) {
  Node& n = nodes_[static_cast<std::size_t>(ni)];
  n.bounds = tree.bounds(n.layout).offset(shift);
  Point child_shift = shift;
  if (n.el.scroll_) {
    const Style& s = n.el.style_;
    Size pad{n.bounds.size.width - s.border.left - s.border.right, n.bounds.size.height - s.border.top - s.border.bottom};
    Size content = tree.content_size(n.layout);
    // The limit is the content beyond the space inside the borders. A box 202 high with borders of
    // 1 shows 200, so content 500 high can be scrolled by up to 300.
    n.el.scroll_->max_offset = {std::max(0.0f, content.width - pad.width), std::max(0.0f, content.height - pad.height)};
    n.el.scroll_->scroll_by({0, 0});  // re-clamps after the content shrank
    // Only the children move: an offset of 30 down draws them 30 higher, while the scrolling box
    // stays in place.
    child_shift = child_shift - n.el.scroll_->offset;
  }
  for (int c : nodes_[static_cast<std::size_t>(ni)].children) {
    if (nodes_[static_cast<std::size_t>(c)].layer) continue;
    copy_bounds(c, tree, child_shift);
  }
}

void Window::lay_out_root(int ni, Size available, Point origin, bool fit) {
  LayoutTree tree;
  int id = add_layout(ni, tree);
  if (fit) {
    tree.compute_fit(id, available, {});
  } else {
    tree.compute(id, available, {});
  }
  copy_bounds(ni, tree, origin);
}

void Window::expand_lists(int ni) {
  // Rows exist only for the viewport, so they are built after the list's
  // own bounds are known.
  Node& n = nodes_[static_cast<std::size_t>(ni)];
  // Everything needed from n and s is copied or worked out before the first row is prepared.
  // prepare() appends to nodes_, after which both references may point into freed storage.
  const Bounds b = n.bounds;
  const Style& s = n.el.style_;
  const float w = std::max(0.0f, b.size.width - s.padding.left - s.padding.right - s.border.left - s.border.right);
  const float h = std::max(0.0f, b.size.height - s.padding.top - s.padding.bottom - s.border.top - s.border.bottom);
  const Point origin = b.origin + Point{s.padding.left + s.border.left, s.padding.top + s.border.top};
  const GlobalElementId path = n.path;
  const TextStyle::Resolved text = n.text;
  // Attaches a row to the list node and lays it out in a tree of its own, at the list's inner
  // width. With a height given the row is laid out to exactly that size; without one it takes the
  // height its content needs.
  auto add_row = [&](Element&& row, float top, std::optional<float> height) {
    int ci = prepare(std::move(row), ni, path, text, false);
    nodes_[static_cast<std::size_t>(ni)].children.push_back(ci);
    if (height) {
      lay_out_root(ci, {w, *height}, origin + Point{0, top}, false);
    } else {
      LayoutTree tree;
      int id = add_layout(ci, tree);
      tree.compute_fit(id, {w, 1e9f}, {}, w);
      copy_bounds(ci, tree, origin + Point{0, top});
    }
    return ci;
  };
  if (auto ul = nodes_[static_cast<std::size_t>(ni)].el.uniform_list_) {
    float item_h = ul->item_height;
    // An item height of zero or less asks for measuring: the first row is built without a parent,
    // laid out at the inner width with height to spare, and thrown away again.
    if (item_h <= 0 && ul->count > 0) {
      // Measure the first row in a scratch frame of its own.
      auto rows = ul->render({0, 1});
      if (!rows.empty()) {
        std::size_t mark = nodes_.size();
        std::size_t layer_mark = layers_.size();
        int ci = prepare(std::move(rows.front()), -1, path, text, false);
        LayoutTree tree;
        int id = add_layout(ci, tree);
        item_h = tree.compute_fit(id, {w, 1e9f}, {}, w).height;
        // Cuts off the scratch row and all that was prepared with it. layers_ has to shrink as
        // well, or it would keep indices past the end of nodes_.
        nodes_.resize(mark);
        layers_.resize(layer_mark);
      }
    }
    // The visible range is worked out from these numbers, so they must be set before it is asked
    // for. Only the rows in that range are rendered.
    ul->state->set_metrics(ul->count, item_h, h);
    Range r = ul->state->visible_range();
    if (!r.empty()) {
      auto rows = ul->render(r);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        add_row(std::move(rows[i]), ul->state->item_top(r.start + i), item_h);
      }
    }
  } else if (auto ml = nodes_[static_cast<std::size_t>(ni)].el.list_) {
    // Gives layout() the height of a row it asks about. Each call leaves nodes_ and layers_ as
    // long as it found them, so a visible row measured here is rendered once more below to be
    // kept.
    auto measure = [&](std::size_t i) {
      std::size_t mark = nodes_.size();
      std::size_t layer_mark = layers_.size();
      int ci = prepare(ml->render(i), -1, path, text, false);
      LayoutTree tree;
      int id = add_layout(ci, tree);
      float height = tree.compute_fit(id, {w, 1e9f}, {}, w).height;
      nodes_.resize(mark);
      layers_.resize(layer_mark);
      return height;
    };
    auto visible = ml->state->layout(h, measure);
    for (const auto& v : visible) add_row(ml->render(v.index), v.top, v.height);
  }
}

// Lays out the root's tree first, then expands lists and places layers, and last settles the text
// for its final width and reports bounds.
void Window::layout_frame() {
  if (nodes_.empty()) return;
  lay_out_root(0, size_, {}, false);
  // Lists and layers may hold further lists and layers: work until none is left.
  std::size_t done_lists = 0;
  std::size_t done_layers = 0;
  for (;;) {
    bool progressed = false;
    // The size is read again on every turn because expand_lists() appends rows to nodes_; a list
    // inside a row is thus met later in this same loop. The reference n is not used after the
    // call, which may move the nodes.
    for (; done_lists < nodes_.size(); ++done_lists) {
      const Node& n = nodes_[done_lists];
      if (n.el.uniform_list_ || n.el.list_) {
        expand_lists(static_cast<int>(done_lists));
        progressed = true;
      }
    }
    // Rows can bring layers with them, so this runs after the lists. A layer is measured at its
    // own fitting size first, since its placement in the window depends on that size.
    for (; done_layers < layers_.size(); ++done_layers) {
      int l = layers_[done_layers];
      const Node& n = nodes_[static_cast<std::size_t>(l)];
      AnchoredPlacement place = *n.el.anchored_;
      if (place.relative_to_parent && n.parent >= 0) {
        place.position = place.position + nodes_[static_cast<std::size_t>(n.parent)].bounds.origin;
      }
      LayoutTree tree;
      int id = add_layout(l, tree);
      Size sz = tree.compute_fit(id, size_, {});
      Bounds at = place_anchored(place, sz, {{0, 0}, size_});
      copy_bounds(l, tree, at.origin);
      progressed = true;
    }
    // A round that found neither a new list nor a new layer ends the work, as nothing was added
    // that could hold more.
    if (!progressed) break;
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& n = nodes_[i];
    if (n.el.text_) {
      const Style& s = n.el.style_;
      float cw = n.bounds.size.width - s.padding.left - s.padding.right - s.border.left - s.border.right;
      std::optional<float> wrap;
      if (n.text.truncate || n.text.white_space == WhiteSpace::Normal) wrap = std::max(0.0f, cw);
      // A one-line text measured at its natural width that fits is final.
      const bool fits = n.shaped && n.text.truncate && !n.shaped_wrap && !n.shaped->truncated &&
                        n.shaped->size.width <= std::max(0.0f, cw) + 0.01f;
      // The final inner width can differ from the one the text was last measured with. A box 122
      // wide with padding 10 and border 1 on each side leaves 100; a text shaped for another width
      // is shaped again, one already shaped for 100 is kept.
      if (!fits && (!n.shaped || n.shaped_wrap != wrap)) {
        n.shaped = text_system_->shape(*n.el.text_, n.text, wrap, n.el.highlights_);
        n.shaped_wrap = wrap;
      }
    }
    // Called once the whole layout is settled and before painting, so a callback gets the bounds
    // this frame is painted with.
    if (n.el.on_bounds_) n.el.on_bounds_(n.bounds);
  }
}

// Appends the node's own primitives and then its children's, so children lie over their parent,
// and records hit boxes in the same order for hit_test(). The clip argument serves only to leave
// out what cannot show; the cutting itself is done by the PushClip entries in the scene. A node
// that is not displayed returns at once, so nothing below it is drawn, hit or reached by Tab.
void Window::paint_node(int ni, std::vector<int>& deferred, const Bounds& clip) {
  Node& n = nodes_[static_cast<std::size_t>(ni)];
  const Style& s = n.el.style_;
  if (s.display == Display::None) return;
  if (n.el.deferred_) {
    // Painting of the whole subtree is put off until draw() comes back to it with the full window
    // as its clip.
    deferred.push_back(ni);
    return;
  }
  // What cannot show within the clips is left out of the scene; the node
  // still takes its hit box, and its children and painting callback run
  // (they may escape the clips or install the input handler).
  auto push_visible = [&](Primitive p, const Bounds& within) {
    if (culling_ && visual_bounds(p).intersect(within).empty()) return;
    scene_.primitives.push_back(std::move(p));
  };
  const Bounds b = n.bounds;
  const bool faded = s.opacity < 1;
  const std::size_t opacity_at = scene_.primitives.size();
  if (faded) scene_.push(PushOpacity{s.opacity});
  if (s.background || s.shadow != Shadow::None || !s.border_color.transparent()) {
    QuadPrimitive q;
    q.bounds = b;
    q.background = s.background.value_or(kTransparent);
    q.border_color = s.border_color;
    q.border = s.border;
    q.radius = s.radius;
    q.shadow = s.shadow;
    push_visible(q, clip);
  }
  if (!n.no_hit) hitboxes_.emplace_back(ni, static_cast<int>(scene_.primitives.size()));
  // Overflow set on one axis clips both, as the clip is the node's whole box.
  const bool clips = s.overflow_x != Overflow::Visible || s.overflow_y != Overflow::Visible;
  const std::size_t clip_at = scene_.primitives.size();
  if (clips) scene_.push(PushClip{b, s.radius});
  const Bounds inner = clips ? clip.intersect(b) : clip;
  if (n.el.text_ && n.shaped) {
    Bounds content{{b.origin.x + s.padding.left + s.border.left, b.origin.y + s.padding.top + s.border.top},
                   {b.size.width - s.padding.left - s.padding.right, b.size.height - s.padding.top - s.padding.bottom}};
    push_visible(TextPrimitive{content, n.shaped, n.text.color, n.el.selection_}, inner);
    if (n.el.caret_) {
      const ShapedText& shaped = *n.shaped;
      std::optional<Point> at = shaped.position_for_index(std::min(n.el.caret_->first, shaped.text.size()));
      // Cut off by an ellipsis: at the end of what shows.
      if (!at && !shaped.lines.empty()) at = Point{shaped.lines.back().width, shaped.lines.back().y};
      if (at) {
        QuadPrimitive bar;
        bar.bounds = {{content.origin.x + at->x, content.origin.y + at->y}, {1.5F, shaped.line_height}};
        bar.background = n.el.caret_->second;
        push_visible(bar, inner);
      }
    }
  }
  if (n.el.svg_) {
    SvgPrimitive p = *n.el.svg_;
    p.bounds = b;
    push_visible(std::move(p), inner);
  }
  if (n.el.image_ && n.el.image_->rgba && n.el.image_->width > 0 && n.el.image_->height > 0) {
    Bounds content{{b.origin.x + s.padding.left + s.border.left, b.origin.y + s.padding.top + s.border.top},
                   {std::max(0.0f, b.size.width - s.padding.left - s.padding.right - s.border.left - s.border.right),
                    std::max(0.0f, b.size.height - s.padding.top - s.padding.bottom - s.border.top - s.border.bottom)}};
    const Size natural{static_cast<float>(n.el.image_->width), static_cast<float>(n.el.image_->height)};
    push_visible(ImagePrimitive{fit_image(natural, content), n.el.image_}, inner);
  }
  if (n.el.paint_) {
    auto paint = n.el.paint_;  // may install the input handler
    const std::size_t before = scene_.primitives.size();
    paint(b, scene_, *this);
    // Counts the pushes the callback left open. The scan stops once the count falls below zero,
    // because a later push cannot make up for popping something opened outside: a pop followed by
    // a push ends at -1, not at 0.
    std::ptrdiff_t open = 0;
    for (std::size_t i = before; i < scene_.primitives.size() && open >= 0; ++i) {
      const Primitive& p = scene_.primitives[i];
      if (std::holds_alternative<PushClip>(p) || std::holds_alternative<PushOpacity>(p)) ++open;
      if (std::holds_alternative<PopClip>(p) || std::holds_alternative<PopOpacity>(p)) --open;
    }
    // From here on the scene's real clips may differ from the clip tracked in these calls, so
    // culling by it could drop visible things. It stays off until draw() turns it on for the next
    // frame.
    if (open != 0) culling_ = false;
  }
  std::vector<int> kids = nodes_[static_cast<std::size_t>(ni)].children;
  for (int c : kids) paint_node(c, deferred, inner);
  // A clip or an opacity around nothing is dropped with its push.
  if (clips) {
    // Empty pairs disappear from the inside out. A faded, clipping node that drew nothing has
    // pushed an opacity and a clip: the clip is removed here, which leaves the opacity as the last
    // entry, so the check below removes that too.
    if (scene_.primitives.size() == clip_at + 1) {
      scene_.primitives.pop_back();
    } else {
      scene_.push(PopClip{});
    }
  }
  if (faded) {
    if (scene_.primitives.size() == opacity_at + 1) {
      scene_.primitives.pop_back();
    } else {
      scene_.push(PopOpacity{});
    }
  }
}

// Appends what the subtree has to say to out; the return value is empty on every path. An element
// without a role adds no node and passes its children on to the nearest ancestor that has one. A
// text without a role becomes static text named by its content. around_focused says whether the
// nearest ancestor with a focus handle has the focus.
AccessNode Window::build_access(int ni, std::vector<AccessNode>& out, bool around_focused) {
  const Node& n = nodes_[static_cast<std::size_t>(ni)];
  if (n.el.style_.display == Display::None) return {};
  Accessibility info = n.el.a11y_;
  if (info.role == Role::None && n.el.text_) {
    info.role = Role::StaticText;
    info.name = *n.el.text_;
  }
  std::vector<AccessNode>* target = &out;
  AccessNode self;
  const bool has_node = info.role != Role::None;
  if (has_node) {
    // Moved: a long reply's text is its node's name.
    self.info = std::move(info);
    self.id = n.gid;
    self.bounds = n.bounds;
    self.focusable = n.el.focus_ != nullptr;
    self.focused = self.focusable && focused_ == n.focus_id();
    if (self.info.active && around_focused) {
      // The focused container's active item is what has the keys for a reader.
      self.focusable = true;
      self.focused = true;
    }
    self.adjustable = n.el.increment_ || n.el.decrement_;
    target = &self.children;
  }
  // An element with a focus handle answers for its own subtree. The active item of an unfocused
  // list inside a focused panel is therefore not reported as focused.
  const bool inner_around = n.el.focus_ ? focused_ == n.focus_id() : around_focused;
  for (int c : n.children) {
    build_access(c, *target, inner_around);
  }
  if (has_node && self.info.role == Role::Tooltip) {
    // The shown tooltip's layer around a tooltip of the element's own is
    // one tooltip, not two; a tooltip is read as what it says.
    if (self.children.size() == 1 && self.children.front().info.role == Role::Tooltip) {
      out.push_back(std::move(self.children.front()));
      return {};
    }
    // Needs the children to be built already, as the name is gathered from their text.
    if (self.info.name.empty()) self.info.name = self.all_text();
    if (self.info.name.empty()) {
      // Nothing to say (a tooltip with no text): no node for it.
      for (AccessNode& child : self.children) out.push_back(std::move(child));
      return {};
    }
  }
  if (has_node) out.push_back(std::move(self));
  return {};
}

// ---- Hit testing -----------------------------------------------------------

int Window::hit_test(Point p) const {
  // Topmost first; a clip hides what lies outside it.
  for (auto it = hitboxes_.rbegin(); it != hitboxes_.rend(); ++it) {
    int ni = it->first;
    const Node& n = nodes_[static_cast<std::size_t>(ni)];
    if (!n.bounds.contains(p)) continue;
    // Deferred elements and layers escape the clips of their ancestors.
    bool clipped = false;
    // The node's own box is known to hold the point, so only the boxes of its ancestors are
    // checked. A child that sticks out of a clipping parent is not hit outside that parent, and
    // the search goes on to what was painted before it.
    for (int c = ni;;) {
      const Node& cn = nodes_[static_cast<std::size_t>(c)];
      if (cn.layer || cn.el.deferred_ || cn.parent < 0) break;
      const Node& an = nodes_[static_cast<std::size_t>(cn.parent)];
      const Style& s = an.el.style_;
      if ((s.overflow_x != Overflow::Visible || s.overflow_y != Overflow::Visible) && !an.bounds.contains(p)) {
        clipped = true;
        break;
      }
      c = cn.parent;
    }
    if (!clipped) return ni;
  }
  return -1;
}

std::vector<int> Window::path_to(int ni) const {
  std::vector<int> path;
  for (int a = ni; a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) path.push_back(a);
  std::reverse(path.begin(), path.end());  // root first
  return path;
}

// Gives -1 when nothing is focused and also when the focused element is not in the current tree.
// focused_ is kept in that case, so the element has the focus again when it returns.
int Window::focused_node() const {
  if (!focused_) return -1;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].focus_id() == *focused_) return static_cast<int>(i);
  }
  return -1;
}

bool Window::focus_in_text_input() const {
  const int n = focused_node();
  return n >= 0 && nodes_[static_cast<std::size_t>(n)].el.a11y_.role == Role::TextInput;
}

// The focused element counts as within itself, as the walk starts there.
bool Window::is_focus_within(FocusId id) const {
  for (int a = focused_node(); a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) {
    if (nodes_[static_cast<std::size_t>(a)].focus_id() == id) return true;
  }
  return false;
}

// Leaves focus_visible_ alone; dispatch_key_down() turns it on when a key listener moved the
// focus.
void Window::focus(const FocusHandle& handle) {
  if (focused_ != handle.id()) {
    focused_ = handle.id();
    refresh();
  }
}

void Window::blur() {
  if (focused_) {
    focused_.reset();
    refresh();
  }
}

// Read from the hit boxes, so only elements that painting reached in the last frame take part. The
// stable sort goes by tab_index and keeps paint order among equals.
std::vector<int> Window::tab_stops() const {
  std::vector<int> stops;
  for (const auto& [ni, order] : hitboxes_) {
    const Node& n = nodes_[static_cast<std::size_t>(ni)];
    if (n.el.focus_ && std::static_pointer_cast<FocusHandle::State>(n.el.focus_)->tab_stop) stops.push_back(ni);
  }
  std::stable_sort(stops.begin(), stops.end(), [&](int a, int b) {
    return std::static_pointer_cast<FocusHandle::State>(nodes_[static_cast<std::size_t>(a)].el.focus_)->tab_index <
           std::static_pointer_cast<FocusHandle::State>(nodes_[static_cast<std::size_t>(b)].el.focus_)->tab_index;
  });
  return stops;
}

void Window::focus_next() {
  auto stops = tab_stops();
  if (stops.empty()) return;
  auto it = std::find_if(stops.begin(), stops.end(), [&](int n) { return nodes_[static_cast<std::size_t>(n)].focus_id() == focused_; });
  // Wraps around: with three stops the last one, 2, leads to 3 % 3 = 0. When no stop has the
  // focus, the first one gets it.
  std::size_t next = it == stops.end() ? 0 : (static_cast<std::size_t>(it - stops.begin()) + 1) % stops.size();
  focused_ = nodes_[static_cast<std::size_t>(stops[next])].focus_id();
  focus_visible_ = true;
  refresh();
}

void Window::focus_prev() {
  auto stops = tab_stops();
  if (stops.empty()) return;
  auto it = std::find_if(stops.begin(), stops.end(), [&](int n) { return nodes_[static_cast<std::size_t>(n)].focus_id() == focused_; });
  std::size_t cur = it == stops.end() ? 0 : static_cast<std::size_t>(it - stops.begin());
  // Adding the size before taking 1 keeps the unsigned value from wrapping below zero. With three
  // stops, focus on the first one or on none gives (0 + 3 - 1) % 3 = 2, the last.
  std::size_t prev = (cur + stops.size() - 1) % stops.size();
  focused_ = nodes_[static_cast<std::size_t>(stops[prev])].focus_id();
  focus_visible_ = true;
  refresh();
}

// draw() drops the handler at the start of a frame, so an element that takes text has to install
// it again each time it is painted.
void Window::set_input_handler(std::shared_ptr<InputHandler> handler, Bounds element_bounds) {
  input_handler_ = std::move(handler);
  input_bounds_ = element_bounds;
}

// Null until the pointer has moved past the threshold: a mere press on a draggable element is not
// a drag yet.
const std::any* Window::active_drag_payload() const {
  return drag_ && drag_->started ? &drag_->payload : nullptr;
}

std::optional<ExternalDrag> Window::take_external_drag() {
  auto out = std::move(external_drag_);
  // A moved-from optional still holds a value, so it is reset for the next call to find nothing.
  external_drag_.reset();
  return out;
}

void Window::stop_drag() {
  if (drag_) {
    drag_.reset();
    drag_over_.clear();
    refresh();
  }
}

std::optional<Bounds> Window::bounds_of(std::string_view global_id) const {
  for (const auto& n : nodes_) {
    if (n.gid == global_id) return n.bounds;
  }
  return std::nullopt;
}

// Compares the element's own id without its path. When the same id occurs under two parents, the
// node with the lower index is the one returned.
std::optional<Bounds> Window::bounds_of_id(const ElementId& id) const {
  for (const auto& n : nodes_) {
    if (n.el.id_ && *n.el.id_ == id) return n.bounds;
  }
  return std::nullopt;
}

bool Window::is_hovered(std::string_view global_id) const { return hovered_.count(std::string(global_id)) > 0; }

std::string Window::hit_id(Point p) const {
  for (int a = hit_test(p); a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) {
    if (!nodes_[static_cast<std::size_t>(a)].gid.empty()) return nodes_[static_cast<std::size_t>(a)].gid;
  }
  return {};
}

// ---- Dispatch --------------------------------------------------------------

namespace {

// Runs capture from the root down, then bubble back up, until stopped.
template <typename E, typename Get>
bool run_phases(const std::vector<int>& path, const E& event, EventContext& cx, Get&& listeners_of) {
  // For the path 0, 3, 7 the order is 0, 3, 7 and then 7, 3, 0. A listener is called in both
  // phases unless the event is stopped before, and tells them apart by the phase it is given. The
  // result is true when a listener stopped the event.
  for (DispatchPhase phase : {DispatchPhase::Capture, DispatchPhase::Bubble}) {
    for (std::size_t k = 0; k < path.size() && cx.propagating(); ++k) {
      int ni = phase == DispatchPhase::Capture ? path[k] : path[path.size() - 1 - k];
      auto listeners = listeners_of(ni);  // copied: a listener may change the tree
      for (auto& l : listeners) {
        if (!cx.propagating()) break;
        l(event, phase, cx);
      }
    }
  }
  return !cx.propagating();
}

}  // namespace

// Sends the key along the path to the focused element, or to the root alone when there is none. A
// key that nobody stopped and that carries text is typed into the input handler, unless Control or
// the platform key is held.
bool Window::dispatch_key_down(const KeyDownEvent& e) {
  modifiers_ = e.keystroke.modifiers;
  if (nodes_.empty()) return false;
  int target = focused_node();
  std::vector<int> path = path_to(target >= 0 ? target : 0);
  EventContext cx(*this);
  auto before = focused_;
  bool handled = run_phases(path, e, cx, [&](int ni) { return nodes_[static_cast<std::size_t>(ni)].el.key_down_; });
  if (focused_ != before) focus_visible_ = true;  // focus moved by the keyboard
  if (!handled && !e.keystroke.key_char.empty() && !e.keystroke.modifiers.control && !e.keystroke.modifiers.platform &&
      input_handler_ && input_handler_->accepts_text_input()) {
    // The copy keeps the handler alive should the call lead to a draw, which resets
    // input_handler_.
    auto handler = input_handler_;
    handler->replace_text_in_range(std::nullopt, e.keystroke.key_char);
    handled = true;
  }
  return handled;
}

bool Window::dispatch_key_up(const KeyUpEvent& e) {
  modifiers_ = e.keystroke.modifiers;
  if (nodes_.empty()) return false;
  int target = focused_node();
  std::vector<int> path = path_to(target >= 0 ? target : 0);
  EventContext cx(*this);
  return run_phases(path, e, cx, [&](int ni) { return nodes_[static_cast<std::size_t>(ni)].el.key_up_; });
}

void Window::dispatch_modifiers_changed(const ModifiersChangedEvent& e) {
  modifiers_ = e.modifiers;
  if (nodes_.empty()) return;
  int target = focused_node();
  std::vector<int> path = path_to(target >= 0 ? target : 0);
  EventContext cx(*this);
  run_phases(path, e, cx, [&](int ni) { return nodes_[static_cast<std::size_t>(ni)].el.modifiers_; });
}

// Runs the listeners for this button and then the default steps: moving the focus and, for the
// left button, recording the press that a click or a drag can grow from. Stopping the event holds
// neither back; preventing the default holds back only the focus.
bool Window::dispatch_mouse_down(const MouseDownEvent& e) {
  mouse_ = e.position;
  modifiers_ = e.modifiers;
  mouse_inside_ = true;
  hide_tooltip();
  int target = hit_test(e.position);
  if (target < 0) return false;
  std::vector<int> path = path_to(target);
  EventContext cx(*this);
  bool handled = run_phases(path, e, cx, [&](int ni) {
    std::vector<Listener<MouseDownEvent>> out;
    for (auto& [b, l] : nodes_[static_cast<std::size_t>(ni)].el.mouse_down_) {
      if (b == e.button) out.push_back(l);
    }
    return out;
  });
  if (!cx.default_prevented()) {
    // The innermost element with a focus handle takes the focus. A press where the path has none
    // leaves the focus as it was.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const Node& n = nodes_[static_cast<std::size_t>(*it)];
      if (n.el.focus_) {
        FocusId id = n.focus_id();
        if (focused_ != id) {
          focused_ = id;
          refresh();
        }
        focus_visible_ = false;
        break;
      }
    }
  }
  if (e.button == MouseButton::Left) {
    last_down_ = e;
    // Ids are kept because the tree can be rebuilt before the button is released. pressed_ is the
    // innermost one and selects the active style; pressed_path_ holds all of them for the click
    // test in dispatch_mouse_up().
    pressed_path_.clear();
    pressed_.clear();
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const Node& n = nodes_[static_cast<std::size_t>(*it)];
      if (n.gid.empty()) continue;
      if (pressed_.empty()) pressed_ = n.gid;
      pressed_path_.push_back(n.gid);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const Node& n = nodes_[static_cast<std::size_t>(*it)];
      if (n.el.drag_payload_.has_value()) {
        // The drag is only prepared here. It counts as started once dispatch_mouse_move() sees the
        // pointer far enough from the press.
        drag_ = Drag{n.gid, e.position, e.position, n.el.drag_payload_, n.el.drag_preview_, false, n.el.drag_out_};
        break;
      }
    }
    refresh();
  }
  return handled;
}

// Ends the gesture under way. A captured pointer comes first, then a started drag; both return
// early, so the elements get neither a mouse-up nor a click from them. Otherwise the listeners
// under the pointer run, and a click may follow.
bool Window::dispatch_mouse_up(const MouseUpEvent& e) {
  mouse_ = e.position;
  modifiers_ = e.modifiers;
  if (capture_ && e.button == MouseButton::Left) {
    auto up = std::move(capture_->up);
    // The callback was moved out before and is called after everything is cleared, so it can
    // capture the pointer again without that being undone here.
    capture_.reset();
    drag_.reset();
    last_down_.reset();
    pressed_.clear();
    pressed_path_.clear();
    refresh();
    if (up) up(e, *this);
    return true;
  }
  int target = hit_test(e.position);
  bool handled = false;
  if (e.button == MouseButton::Left && drag_ && drag_->started) {
    // A drop ends the gesture: no click.
    auto drag = std::move(*drag_);
    // Cleared before the drop listener runs, so active_drag_payload() is null by then; the
    // listener gets the payload from the local copy.
    drag_.reset();
    drag_over_.clear();
    pressed_.clear();
    pressed_path_.clear();
    refresh();
    if (target >= 0) {
      // Innermost first: the nearest element that accepts the payload and has a drop listener
      // takes it, and its ancestors are not asked.
      for (int ni : [&] { auto p = path_to(target); std::reverse(p.begin(), p.end()); return p; }()) {
        const Node& n = nodes_[static_cast<std::size_t>(ni)];
        if (n.el.drop_accepts_ && n.el.drop_ && n.el.drop_accepts_(drag.payload)) {
          auto drop = n.el.drop_;
          EventContext cx(*this);
          drop(drag.payload, cx);
          return true;
        }
      }
    }
    return false;
  }
  if (target >= 0) {
    std::vector<int> path = path_to(target);
    EventContext cx(*this);
    handled = run_phases(path, e, cx, [&](int ni) {
      std::vector<Listener<MouseUpEvent>> out;
      for (auto& [b, l] : nodes_[static_cast<std::size_t>(ni)].el.mouse_up_) {
        if (b == e.button) out.push_back(l);
      }
      return out;
    });
    if (e.button == MouseButton::Left && last_down_) {
      ClickEvent click{*last_down_, e};
      // The click has a context of its own, so a listener that stopped the mouse-up does not stop
      // the click.
      EventContext ccx(*this);
      for (auto it = path.rbegin(); it != path.rend() && ccx.propagating(); ++it) {
        const Node& n = nodes_[static_cast<std::size_t>(*it)];
        if (n.gid.empty() || n.el.click_.empty()) continue;
        // The press must have been inside the element as well. Pressing one button and releasing
        // over its sibling clicks neither, but it does click the parent of both if that has an id
        // and a click listener.
        if (std::find(pressed_path_.begin(), pressed_path_.end(), n.gid) == pressed_path_.end()) continue;
        auto listeners = n.el.click_;
        for (auto& l : listeners) {
          if (!ccx.propagating()) break;
          l(click, ccx);
        }
        handled = true;
      }
    }
  }
  if (e.button == MouseButton::Left) {
    drag_.reset();
    last_down_.reset();
    if (!pressed_.empty()) refresh();
    pressed_.clear();
    pressed_path_.clear();
  }
  return handled;
}

// While captured, moves and the left release go to these callbacks instead of the elements,
// wherever the pointer is. The left release ends the capture.
void Window::capture_pointer(std::function<void(const MouseMoveEvent&, Window&)> move,
                             std::function<void(const MouseUpEvent&, Window&)> up) {
  capture_ = Capture{std::move(move), std::move(up)};
}

// Ends the capture early, without calling its release callback.
void Window::release_pointer() { capture_.reset(); }

bool Window::accessibility_adjust(std::string_view global_id, bool up) {
  for (const auto& n : nodes_) {
    if (n.gid != global_id) continue;
    auto f = up ? n.el.increment_ : n.el.decrement_;  // copied: it may redraw
    if (!f) return false;
    f(*this);
    return true;
  }
  return false;
}

// A captured pointer takes the move alone. Otherwise a drag is brought up to date first, then
// hover, then the listeners under the pointer, which hear of moves during a drag inside the window
// too.
void Window::dispatch_mouse_move(const MouseMoveEvent& e) {
  mouse_ = e.position;
  modifiers_ = e.modifiers;
  mouse_inside_ = true;
  if (capture_) {
    auto move = capture_->move;  // copied: the listener may release
    if (move) move(e, *this);
    return;
  }
  if (drag_) {
    drag_->position = e.position;
    if (!drag_->started) {
      float dx = e.position.x - drag_->start.x;
      float dy = e.position.y - drag_->start.y;
      // The distance is measured in a straight line: 3 across and 4 down count as 5. The left
      // button must still be reported as held for the drag to start.
      if (e.pressed_button == MouseButton::Left && std::sqrt(dx * dx + dy * dy) >= kDragThreshold) {
        drag_->started = true;
        hide_tooltip();
      }
    }
    const bool outside = e.position.x < 0 || e.position.y < 0 || e.position.x >= size_.width ||
                         e.position.y >= size_.height;
    if (drag_->started && drag_->out && outside) {
      // The gesture is the system's from here: no drop, click or preview
      // of ours follows, and the release will not come to this window.
      ExternalDrag out = drag_->out();
      drag_.reset();
      drag_over_.clear();
      last_down_.reset();
      pressed_.clear();
      pressed_path_.clear();
      // The drag has ended either way; only one that offers paths is left for
      // take_external_drag().
      if (!out.paths.empty()) external_drag_ = std::move(out);
      refresh();
      update_hover();
      return;
    }
    if (drag_->started) {
      std::string over;
      int target = hit_test(e.position);
      for (int a = target; a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) {
        const Node& n = nodes_[static_cast<std::size_t>(a)];
        if (n.el.drop_accepts_ && n.el.drop_accepts_(drag_->payload)) {
          over = n.gid;
          break;
        }
      }
      // Holds the id of the nearest element that accepts the payload, or nothing. prepare() turns
      // it into the drag-over style in the next frame.
      drag_over_ = over;
      refresh();  // the preview follows the pointer
    }
  }
  update_hover();
  int target = hit_test(e.position);
  if (target < 0) return;
  std::vector<int> path = path_to(target);
  EventContext cx(*this);
  run_phases(path, e, cx, [&](int ni) { return nodes_[static_cast<std::size_t>(ni)].el.mouse_move_; });
}

void Window::dispatch_mouse_exited() {
  mouse_inside_ = false;
  // With the pointer marked as outside, update_hover() finds no target, so all hovered elements
  // are left and the cursor goes back to the default.
  mouse_ = {-1, -1};
  hide_tooltip();
  update_hover();
}

// Works out the hovered ids and the cursor from the node under the pointer and its ancestors,
// tells the listeners whose state changed and keeps the tooltip in step. As draw() calls it too,
// it asks for a refresh only when the hovered set changed; otherwise each frame would bring on
// another.
void Window::update_hover() {
  std::unordered_set<std::string> now;
  int target = mouse_inside_ ? hit_test(mouse_) : -1;
  Cursor cursor = Cursor::Default;
  bool cursor_set = false;
  for (int a = target; a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) {
    const Node& n = nodes_[static_cast<std::size_t>(a)];
    // The walk goes outwards, so the innermost element that sets a cursor decides.
    if (!cursor_set && n.el.style_.cursor) {
      cursor = *n.el.style_.cursor;
      cursor_set = true;
    }
    // An ancestor is hovered only when the pointer is in its own box. One whose child sticks out,
    // or is placed elsewhere as a layer, is not hovered through that child.
    if (!n.gid.empty() && n.bounds.contains(mouse_)) now.insert(n.gid);
  }
  cursor_ = cursor;
  if (now != hovered_) {
    // Listeners of entered and left elements, as drawn in this frame.
    std::vector<std::pair<int, bool>> changes;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.gid.empty() || n.el.hover_listeners_.empty()) continue;
      bool was = hovered_.count(n.gid) > 0;
      bool is = now.count(n.gid) > 0;
      if (was != is) changes.emplace_back(static_cast<int>(i), is);
    }
    // Replaced after the changes were collected, which needs both sets, and before the listeners
    // run, so that is_hovered() gives them the new state.
    hovered_ = std::move(now);
    refresh();
    for (auto [ni, is] : changes) {
      auto listeners = nodes_[static_cast<std::size_t>(ni)].el.hover_listeners_;
      EventContext cx(*this);
      for (auto& l : listeners) l(is, cx);
    }
  }
  // No tooltip is scheduled while something is being dragged.
  if (!drag_ || !drag_->started) schedule_tooltip(target);
}

// The nearest element with a tooltip and an id, from the target outwards, becomes the owner.
// Without one, a tooltip that is shown or waiting is dropped.
void Window::schedule_tooltip(int target) {
  int owner = -1;
  for (int a = target; a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) {
    const Node& n = nodes_[static_cast<std::size_t>(a)];
    if (n.el.tooltip_ && !n.gid.empty()) {
      owner = a;
      break;
    }
  }
  if (owner < 0) {
    hide_tooltip();
    return;
  }
  const std::string& gid = nodes_[static_cast<std::size_t>(owner)].gid;
  // Moving about within the same owner neither restarts the delay nor moves a tooltip already
  // shown.
  if (tooltip_ && tooltip_->owner == gid) return;
  hide_tooltip();
  tooltip_ = Tooltip{gid, mouse_, false, {}};
  tooltip_->timer = executor_->post_after(kTooltipDelay, [this] {
    if (!tooltip_) return;
    tooltip_->shown = true;
    // Taken when the delay ends, so the tooltip appears where the pointer has come to rest rather
    // than where it entered.
    tooltip_->position = mouse_;
    refresh();
  });
}

void Window::hide_tooltip() {
  if (!tooltip_) return;
  bool shown = tooltip_->shown;
  tooltip_.reset();
  // A tooltip still waiting for its delay was never drawn, so dropping it needs no new frame.
  if (shown) refresh();
}

// Listeners come first and can stop the wheel. After that the innermost element on the path that
// can use it scrolls, and the outer ones stay still.
bool Window::dispatch_scroll_wheel(const ScrollWheelEvent& e) {
  mouse_ = e.position;
  int target = hit_test(e.position);
  if (target < 0) return false;
  std::vector<int> path = path_to(target);
  EventContext cx(*this);
  if (run_phases(path, e, cx, [&](int ni) { return nodes_[static_cast<std::size_t>(ni)].el.wheel_; })) return true;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Node& n = nodes_[static_cast<std::size_t>(*it)];
    // Both kinds of list take the wheel even when they are at their end; only plain scrollers pass
    // it on.
    if (n.el.uniform_list_) {
      n.el.uniform_list_->state->scroll_by(e.delta.y);
    } else if (n.el.list_) {
      n.el.list_->state->scroll_by(e.delta.y);
    } else if (n.el.scroll_) {
      // Each axis moves only where the element scrolls; a wheel it cannot
      // use goes on to the scroller around it (a code block inside the
      // transcript passes the vertical wheel to the transcript).
      const Style& s = n.el.style_;
      Point d = e.delta;
      // With Shift held, a vertical wheel drives an element that scrolls only sideways: a delta of
      // (0, -40) becomes (-40, 0). A delta that already has a sideways part is left as it is.
      const bool turned = s.overflow_x == Overflow::Scroll && s.overflow_y != Overflow::Scroll && d.x == 0 &&
                          e.modifiers.shift;
      if (turned) d = {d.y, 0};
      if (s.overflow_x != Overflow::Scroll) d.x = 0;
      if (s.overflow_y != Overflow::Scroll) d.y = 0;
      if (d.x == 0 && d.y == 0) continue;
      // At its end the wheel goes on too: a scrolled panel in the
      // transcript would otherwise stop the transcript under the pointer.
      // A wheel turned sideways stays: it was never meant for the scroller
      // around it.
      const Point was = n.el.scroll_->offset;
      n.el.scroll_->scroll_by(d);
      if (n.el.scroll_->offset == was && !turned) continue;
    } else {
      continue;
    }
    refresh();
    return true;
  }
  return false;
}

// Marks the nearest element that takes dropped files as the one dragged over, for its style in the
// next frame. A drag that stays over the same element asks for no redraw.
void Window::dispatch_file_drag(const ExternalPaths&, Point position) {
  mouse_ = position;
  std::string over;
  for (int a = hit_test(position); a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) {
    const Node& n = nodes_[static_cast<std::size_t>(a)];
    if (n.el.drop_paths_) {
      over = n.gid;
      break;
    }
  }
  if (over != drag_over_) {
    drag_over_ = over;
    refresh();
  }
}

// The drag-over mark goes first, so it disappears whether or not an element takes the files. The
// innermost element with a handler gets them, and its ancestors are not asked.
bool Window::dispatch_file_drop(const ExternalPaths& paths, Point position) {
  drag_over_.clear();
  refresh();
  for (int a = hit_test(position); a >= 0; a = nodes_[static_cast<std::size_t>(a)].parent) {
    const Node& n = nodes_[static_cast<std::size_t>(a)];
    if (n.el.drop_paths_) {
      // Copied, so that it survives a handler that causes the tree to be rebuilt.
      auto f = n.el.drop_paths_;
      EventContext cx(*this);
      f(paths, cx);
      return true;
    }
  }
  return false;
}

void Window::dispatch_file_drag_exited() {
  // Refreshes only when an element was marked, as otherwise nothing on screen changes.
  if (!drag_over_.empty()) {
    drag_over_.clear();
    refresh();
  }
}

}  // namespace kelvo_ui
