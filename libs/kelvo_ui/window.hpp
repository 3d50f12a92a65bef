#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvo_ui/accessibility.hpp"
#include "kelvo_ui/clipboard.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/executor.hpp"
#include "kelvo_ui/focus.hpp"
#include "kelvo_ui/layout.hpp"
#include "kelvo_ui/platform.hpp"
#include "kelvo_ui/scene.hpp"
#include "kelvo_ui/text.hpp"
#include "kelvo_ui/text_input.hpp"

namespace kelvo_ui {

inline constexpr Duration kTooltipDelay = std::chrono::milliseconds(500);
// How far the pointer moves with the button held before a drag begins.
inline constexpr float kDragThreshold = 3.0f;

// One window's element tree, frame by frame: the view builds the root
// element, the window lays it out, paints it into a scene, and routes
// input through capture and bubble listeners, focus and hover. Everything
// runs on the UI thread; time comes from the executor's clock.
class Window {
 public:
  using Render = std::function<Element(Window&)>;

  Window(std::shared_ptr<TextSystem> text_system, std::shared_ptr<UiExecutor> executor);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void set_render(Render render);
  void set_size(Size size);
  Size size() const { return size_; }
  float scale_factor() const { return scale_; }
  void set_scale_factor(float s) { scale_ = s; }

  // Redraw requests. The host calls draw() when needs_draw() holds and is
  // told through the invalidation callback that one was made.
  void refresh();
  void request_animation_frame() { refresh(); }
  bool needs_draw() const { return dirty_; }
  void set_on_invalidate(std::function<void()> f) { on_invalidate_ = std::move(f); }
  // Builds, lays out and paints one frame.
  void draw();
  std::uint64_t frame_count() const { return frames_; }

  const Scene& scene() const { return scene_; }
  // What the last draw() changed on screen, to be repainted: none when it
  // paints exactly what the frame before it did; the whole window on the
  // first frame and after a resize or a change of scale. A host repaints
  // it after every draw (or adds it to what it will repaint).
  std::optional<Bounds> damage() const { return damage_; }
  const AccessNode& accessibility_tree() const { return a11y_; }
  Cursor cursor() const { return cursor_; }
  UiExecutor& executor() { return *executor_; }
  std::shared_ptr<UiExecutor> shared_executor() { return executor_; }
  TextSystem& text_system() { return *text_system_; }
  Instant now() const { return executor_->now(); }

  // Input, as the platform delivers it. Each returns whether a listener
  // handled the event (stopped it).
  bool dispatch_key_down(const KeyDownEvent& e);
  bool dispatch_key_up(const KeyUpEvent& e);
  void dispatch_modifiers_changed(const ModifiersChangedEvent& e);
  bool dispatch_mouse_down(const MouseDownEvent& e);
  bool dispatch_mouse_up(const MouseUpEvent& e);
  void dispatch_mouse_move(const MouseMoveEvent& e);
  void dispatch_mouse_exited();
  bool dispatch_scroll_wheel(const ScrollWheelEvent& e);
  // External file drags: over (hover highlight), drop, and leaving.
  void dispatch_file_drag(const ExternalPaths& paths, Point position);
  bool dispatch_file_drop(const ExternalPaths& paths, Point position);
  void dispatch_file_drag_exited();
  Modifiers modifiers() const { return modifiers_; }
  Point mouse_position() const { return mouse_; }

  // Focus.
  std::optional<FocusId> focused() const { return focused_; }
  void focus(const FocusHandle& handle);
  void blur();
  bool focus_visible() const { return focus_visible_; }
  // Moves focus along the tab stops of the last frame, wrapping.
  void focus_next();
  void focus_prev();
  bool is_focus_within(FocusId id) const;
  // Whether the focused element is a text field (the text-input role) that
  // takes the typing itself; asked while a frame paints, of that frame.
  bool focus_in_text_input() const;

  // Keyed state: one value per element id and type, kept while the element
  // is drawn every frame, dropped after a frame that does not use it.
  template <typename T>
  std::shared_ptr<T> use_keyed_state(const GlobalElementId& id, const std::function<T()>& init) {
    Key key{id.to_string(), std::type_index(typeid(T))};
    auto it = keyed_.find(key);
    if (it == keyed_.end()) {
      it = keyed_.emplace(key, KeyedSlot{std::make_shared<T>(init()), true}).first;
    }
    it->second.used = true;
    return std::static_pointer_cast<T>(it->second.value);
  }
  std::size_t keyed_state_count() const { return keyed_.size(); }

  // Text input: installed while painting (by an on_paint callback) for
  // the frame; the platform's input method talks to it.
  void set_input_handler(std::shared_ptr<InputHandler> handler, Bounds element_bounds);
  InputHandler* input_handler() const { return input_handler_.get(); }
  Bounds input_bounds() const { return input_bounds_; }

  void set_clipboard(std::shared_ptr<Clipboard> c) { clipboard_ = std::move(c); }
  Clipboard* clipboard() const { return clipboard_.get(); }
  // The hosting window, for the chrome's move, resize and window buttons;
  // none when headless.
  void set_platform(std::shared_ptr<PlatformWindow> p) { platform_ = std::move(p); }
  PlatformWindow* platform() const { return platform_.get(); }

  // Dragging inside the window.
  bool has_active_drag() const { return drag_.has_value() && drag_->started; }
  const std::any* active_drag_payload() const;
  void stop_drag();
  // A drag whose source offers it to other applications (Element::drag_out)
  // ends here once the pointer leaves the window; the host takes what it
  // offers after that move and starts the system's drag with it.
  std::optional<ExternalDrag> take_external_drag();

  // Geometry of the last frame, looked up by global id text
  // ("workspace/tabs/close-tab#7") or by the last id alone.
  std::optional<Bounds> bounds_of(std::string_view global_id) const;
  std::optional<Bounds> bounds_of_id(const ElementId& id) const;
  bool is_hovered(std::string_view global_id) const;

  // Reduced motion, as the desktop asks for it: animations show their end
  // state and ask for no frames.
  void set_reduced_motion(bool on) {
    if (on != reduced_motion_) {
      reduced_motion_ = on;
      refresh();
    }
  }
  bool reduced_motion() const { return reduced_motion_; }

  // Pointer capture: until the left button is released (or release_pointer),
  // every pointer move and the release go to these listeners, wherever the
  // pointer is, and reach no element.
  void capture_pointer(std::function<void(const MouseMoveEvent&, Window&)> move,
                       std::function<void(const MouseUpEvent&, Window&)> up);
  void release_pointer();
  bool pointer_captured() const { return capture_.has_value(); }

  // Assistive technology's increment (up) or decrement action on the node
  // with this global id; whether the element had one.
  bool accessibility_adjust(std::string_view global_id, bool up);

  // Another top-level window for this one's views (a picture viewer): the
  // host makes it; without a host (headless) nothing opens.
  struct WindowRequest {
    std::string title;
    Size size{800, 600};
    Render render;
  };
  void set_window_opener(std::function<bool(WindowRequest)> opener) { opener_ = std::move(opener); }
  bool open_window(WindowRequest request) { return opener_ ? opener_(std::move(request)) : false; }
  std::shared_ptr<TextSystem> shared_text_system() { return text_system_; }
  // The global id of the innermost element with an id that a press at the
  // point would reach in the last frame ("" for none): for tests and
  // diagnostics.
  std::string hit_id(Point p) const;
  // The tooltip being shown, as its own accessibility node (for tests).
  bool tooltip_visible() const { return tooltip_.has_value() && tooltip_->shown; }

 private:
  struct Key {
    std::string id;
    std::type_index type;
    bool operator==(const Key& o) const { return id == o.id && type == o.type; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::string>{}(k.id) ^ k.type.hash_code(); }
  };
  struct KeyedSlot {
    std::shared_ptr<void> value;
    bool used = false;
  };
  struct Node;
  struct Tooltip {
    std::string owner;  // global id of the element whose tooltip it is
    Point position;
    bool shown = false;
    TaskHandle timer;
  };
  struct Drag {
    std::string source;
    Point start;
    Point position;
    std::any payload;
    std::function<Element()> preview;
    bool started = false;
    std::function<ExternalDrag()> out;
  };

  void build_frame();
  int prepare(Element&& e, int parent, const GlobalElementId& parent_gid, const TextStyle::Resolved& text,
              bool hidden_layer);
  void layout_frame();
  int add_layout(int node, LayoutTree& tree);
  void copy_bounds(int node, const LayoutTree& tree, Point shift);
  void lay_out_root(int node, Size available, Point origin, bool fit);
  void expand_lists(int node);
  // clip: the box that the clips open around the node leave visible.
  void paint_node(int node, std::vector<int>& deferred, const Bounds& clip);
  // `around_focused`: the nearest element around `node` that tracks a focus has it.
  AccessNode build_access(int node, std::vector<AccessNode>& out_children, bool around_focused = false);
  int hit_test(Point p) const;
  std::vector<int> path_to(int node) const;
  int focused_node() const;
  void update_hover();
  void schedule_tooltip(int target);
  void hide_tooltip();
  std::vector<int> tab_stops() const;

  std::shared_ptr<TextSystem> text_system_;
  std::shared_ptr<UiExecutor> executor_;
  Render render_;
  Size size_{800, 600};
  float scale_ = 1;
  bool dirty_ = true;
  std::uint64_t frames_ = 0;
  std::function<void()> on_invalidate_;

  std::vector<Node> nodes_;
  std::vector<int> layers_;  // anchored layer roots, laid out after the main tree
  std::vector<std::pair<int, int>> hitboxes_;  // (node, paint order)
  Scene scene_;
  // The frame before, kept to find what changed, with the window's size
  // and scale when it was drawn.
  Scene drawn_scene_;
  std::optional<std::pair<Size, float>> drawn_geometry_;
  std::optional<Bounds> damage_;
  // Off while an element's own painting leaves its clips unpaired: the
  // clips in force are then unknown and nothing more is left out.
  bool culling_ = true;
  AccessNode a11y_;
  Cursor cursor_ = Cursor::Default;

  std::unordered_map<Key, KeyedSlot, KeyHash> keyed_;
  std::unordered_map<std::string, Instant> animations_;
  std::unordered_set<std::string> animations_seen_;
  std::unordered_set<std::string> hovered_;
  std::string pressed_;  // global id of the element under the last left press
  std::vector<std::string> pressed_path_;
  std::optional<MouseDownEvent> last_down_;
  std::string drag_over_;
  Point mouse_{-1, -1};
  bool mouse_inside_ = false;
  Modifiers modifiers_;
  std::optional<FocusId> focused_;
  bool focus_visible_ = false;
  std::shared_ptr<InputHandler> input_handler_;
  Bounds input_bounds_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<PlatformWindow> platform_;
  std::optional<Tooltip> tooltip_;
  std::optional<Drag> drag_;
  std::optional<ExternalDrag> external_drag_;
  bool reduced_motion_ = false;
  struct Capture {
    std::function<void(const MouseMoveEvent&, Window&)> move;
    std::function<void(const MouseUpEvent&, Window&)> up;
  };
  std::optional<Capture> capture_;
  // The frame a capped animation asked for, and its smallest interval.
  TaskHandle capped_frame_;
  Duration capped_interval_{};
  std::function<bool(WindowRequest)> opener_;
};

}  // namespace kelvo_ui
