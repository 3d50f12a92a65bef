/*
 * Turns a document's surfaces into an element tree, afresh for each frame. SurfaceView::render
 * makes one RenderBudget for the frame and one Scene per surface; Scene::node resolves a
 * component's properties, charges the budget, and hands over to draw, which picks a renderer by
 * category and may come back to node through children. While a component is drawn, the Scene holds
 * its element id, enclosing form and depth, and node restores them afterwards, because keyed state
 * and focus are looked up under the current id. Click handlers hold the view weakly and do nothing
 * once it is gone.
 */
#include "kelvo_a2ui/view/surface_view.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "kelvo_a2ui/binding.hpp"
#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_a2ui/model.hpp"
#include "kelvo_a2ui/render/category.hpp"

namespace kelvo_a2ui::render {

using kelvo_ui::div;
using kelvo_ui::px;

namespace {

// The root is drawn at depth 0, so 32 levels are drawn and the next yields an empty element. This
// also ends the recursion when a component names itself or an ancestor as its child.
constexpr std::size_t MAX_DRAW_DEPTH = 31;

std::uint64_t array_length(const Json& props, std::string_view name) {
  const Json& m = member(props, name);
  return m.is_array() ? m.size() : 0;
}

// What one drawn component charges to the items counter.
std::uint64_t item_cost(std::string_view name, const Json& props) {
  if (name == "List" || name == "FollowUp") return array_length(props, "items");
  if (name == "Tabs") return array_length(props, "tabs");
  if (name == "Map") return array_length(props, "markers");
  if (name == "ImageGrid") return array_length(props, "images");
  // Rows count only up to 128, which bounds the charge: 3 rows cost 16 + 48 = 64, while 500 rows
  // cost 16 + 2048 = 2064.
  if (name == "Table") return 16 + 16 * std::min<std::uint64_t>(array_length(props, "rows"), 128);
  if (name == "Chart") return 16 + 16 * std::min<std::uint64_t>(array_length(props, "data"), 128);
  return array_length(props, "options");
}

// The counter is shared by the whole process, so two views created without a key cannot share
// element state, even when created on different threads.
std::string fresh_view_key() {
  static std::atomic<std::uint64_t> next{0};
  return "a2ui-view-" + std::to_string(next.fetch_add(1));
}

}  // namespace

SurfaceView::SurfaceView(document::Document document, SurfaceTheme theme, std::string key)
    : document_(std::move(document)), theme_(theme), key_(key.empty() ? fresh_view_key() : std::move(key)) {}

// The constructor is private, which rules out std::make_shared. Views must be owned by a
// shared_ptr, because render() takes weak_from_this() and its handlers could not lock the view
// otherwise.
std::shared_ptr<SurfaceView> SurfaceView::create(document::Document document, SurfaceTheme theme, std::string key) {
  return std::shared_ptr<SurfaceView>(new SurfaceView(std::move(document), theme, std::move(key)));
}

std::size_t SurfaceView::append_json(std::string_view text, bool streaming) {
  std::size_t consumed = document_.append_json(text, streaming);
  // Text that completes nothing leaves the shown error and the redraw count alone. When the
  // document throws, these lines are skipped and the exception goes to the caller.
  if (consumed > 0) {
    error_.reset();
    changed();
  }
  return consumed;
}

void SurfaceView::set_theme(const SurfaceTheme& theme) {
  // An equal theme causes no redraw, so a host may pass its theme again without setting off a
  // chain of refreshes.
  if (theme_.same(theme)) return;
  theme_ = theme;
  changed();
}

void SurfaceView::changed() {
  ++redraws_;
  if (on_change_) on_change_();
}

void SurfaceView::emit(const document::Action& action) {
  // A subscriber may subscribe others while it runs.
  auto subscribers = subscribers_;
  // The loop runs over the copy, so a subscriber added during this call first hears the next
  // action.
  for (auto& s : subscribers) s(action);
}

void SurfaceView::open_url(const std::string& url) const {
  if (url_opener_) url_opener_(url);
}

// The budget is new in each frame but shared by all surfaces in it, so a large early surface can
// leave little for those after it.
Element SurfaceView::render(kelvo_ui::Window& window) {
  Element root = div().w(kelvo_ui::full()).min_w(px(0)).flex_col().gap(12).text_color(rgba(theme_.text)).text_size(13).line_height(19);
  RenderBudget budget;
  // Handlers stored in the elements get this weak reference, so a tree that is still on screen
  // does not keep the view alive.
  std::weak_ptr<SurfaceView> self = weak_from_this();
  for (auto& surface : document_.surfaces()) {
    Scene scene(surface, self, budget, window, theme_, key_);
    // A surface may exist before its "root" component has arrived; an empty element takes its
    // place until then.
    if (surface.component("root")) {
      root.child(scene.node("root", ""));
    } else {
      root.child(div());
    }
  }
  // The limit notice takes precedence, so an error is not shown in a frame that ran out of budget.
  if (budget.exhausted()) {
    root.child(div().text_color(rgba(theme_.danger)).child(kelvo_ui::text("Surface display limit reached")));
  } else if (error_) {
    root.child(div().text_color(rgba(theme_.danger)).child(kelvo_ui::text(*error_)));
  }
  return root;
}

Scene::Scene(document::Surface& surface, std::weak_ptr<SurfaceView> view, RenderBudget& budget,
             kelvo_ui::Window& window, SurfaceTheme theme, std::string view_key)
    : surface_(surface),
      view_(std::move(view)),
      budget_(budget),
      window_(window),
      theme_(theme),
      view_key_(std::move(view_key)) {}

// Joins the view key, the current component's element id and a local name, so two components can
// both use "show" without sharing state. It is meaningful only while node() is drawing a
// component, as current_ is empty outside that.
kelvo_ui::GlobalElementId Scene::state_key(std::string_view local) const {
  return kelvo_ui::GlobalElementId{{kelvo_ui::ElementId(view_key_), kelvo_ui::ElementId(current_),
                                    kelvo_ui::ElementId(std::string(local))}};
}

// The "focus:" prefix keeps handles apart from other state with the same local name. The
// initializer makes the handle a tab stop, and the caller gets a copy of the kept handle.
kelvo_ui::FocusHandle Scene::focus(const kelvo_ui::ElementId& local) {
  auto handle = state<kelvo_ui::FocusHandle>("focus:" + local.to_string(), [] {
    kelvo_ui::FocusHandle h;
    h.tab_stop(true);
    return h;
  });
  return *handle;
}

actions::Target Scene::target(std::string_view component_id, std::string_view scope) const {
  return actions::Target(surface_.id, std::string(component_id), std::string(scope), view_);
}

actions::OnClick Scene::opener(std::string url) const {
  return [view = view_, url = std::move(url)](const kelvo_ui::ClickEvent&, kelvo_ui::Window&) {
    if (auto v = view.lock()) v->open_url(url);
  };
}

// Draws one component inside a wrapper that carries its id, sizing and accessibility label.
// Whatever cannot be drawn, such as an unknown id, a missing "component" name or a spent budget,
// becomes an empty element, so callers need not handle failure.
Element Scene::node(std::string_view id, std::string_view scope) {
  if (depth_ > MAX_DRAW_DEPTH || budget_.nodes == 0 || budget_.props_bytes == 0) return div();
  // Charged before the lookup, so ids that lead to no component also use up the budget.
  RenderBudget::take(budget_.nodes, 1);

  std::optional<Json> props = surface_.props(id, scope);
  if (!props) return div();
  const std::string* name_ptr = member(*props, "component").if_string();
  if (!name_ptr) return div();
  const std::string name = *name_ptr;

  // The charge is the size of the properties after resolution for this scope, so a short binding
  // to a long value costs as much as the value.
  RenderBudget::take(budget_.props_bytes, json_text::compact(*props).size());
  RenderBudget::take(budget_.items, item_cost(name, *props));
  // Checked again after charging: the component whose charge empties a counter is itself left out.
  if (budget_.items == 0 || budget_.props_bytes == 0) return div();

  // Writing the parts as a JSON array quotes them, so no mix of ids and scopes can run together
  // into the same key. A Button "go" in surface "s" becomes ["s","go","","Button"]-0, and a second
  // drawing of it in the same scope ends in -1. The counts start over with each frame's Scene,
  // which keeps ids stable while the drawing order holds.
  std::string key = json_text::compact(Json::array({Json(surface_.id), Json(id), Json(scope), Json(name)}));
  std::uint32_t n = ids_[key]++;
  std::string element_id = key + "-" + std::to_string(n);

  actions::Target own = target(id, scope);
  std::optional<actions::Target> outer_form = form_;
  // Components below a Form see it as their form; the former value comes back after drawing, so
  // siblings of the Form are not affected.
  if (name == "Form") form_ = own;
  std::string outer_current = current_;
  // The renderer may ask for focus or state after drawing a child, as overlay() does for its close
  // button, so the child must leave current_ as it found it.
  current_ = element_id;
  ++depth_;
  Element inner = draw(name, *props, element_id, own, scope);
  --depth_;
  current_ = std::move(outer_current);
  form_ = std::move(outer_form);

  Element wrapped = div().id(kelvo_ui::ElementId(element_id)).min_w(px(0)).max_w(kelvo_ui::full());
  wrapped.mutable_style().direction = kelvo_ui::FlexDirection::Column;
  std::optional<float> weight = number(member(*props, "weight"));
  // "flex" counts only when "weight" is not a number.
  if (!weight) weight = number(member(*props, "flex"));
  float w = weight.value_or(0);
  const Json& width = member(*props, "width");
  // Cells without a width share the row by span: with a zero basis, a cell with colSpan 2 beside
  // one with colSpan 1 gets two thirds of the space.
  if (name == "TableCell" && width.is_null()) {
    wrapped.flex_1().grow(std::clamp(number(member(*props, "colSpan"), 1), 1.0f, 16.0f));
    wrapped.basis(kelvo_ui::relative(0));
  }
  // Comes after the cell rule, so a positive weight replaces the grow factor taken from colSpan.
  if (w > 0) wrapped.flex_1().grow(std::min(w, 100.0f));
  // depth_ is back at this component's own level here, so zero means the outermost component,
  // which fills the width whatever its own "width" says.
  if ((width.is_string() && width.get_string() == "100%") || depth_ == 0) {
    wrapped.w(kelvo_ui::full());
  } else if (width.is_number()) {
    wrapped.w(px(number(width, 0)));
  }
  const Json& max_width = member(*props, "maxWidth");
  if (max_width.is_number()) wrapped.max_w(px(number(max_width, 0)));
  const Json& a11y = member(*props, "accessibility");
  if (const std::string* label = member(a11y, "label").if_string()) {
    // Elements without a role pass their children up; a labelled wrapper
    // is a group so that its label reaches the platform.
    wrapped.role(kelvo_ui::Role::Group).aria_label(*label);
  }
  if (const std::string* description = member(a11y, "description").if_string()) {
    wrapped.role(kelvo_ui::Role::Group).aria_description(*description);
  }
  wrapped.child(std::move(inner));
  return wrapped;
}

Element Scene::draw(std::string_view name, const Json& props, const std::string& element_id, actions::Target own,
                    std::string_view scope) {
  (void)element_id;
  auto kind = category(name);
  // An unknown component name draws nothing, though node() still gives it a wrapper.
  if (!kind) return div();
  switch (*kind) {
    case ComponentCategory::Layout:
      return layout(name, props, scope);
    case ComponentCategory::Text:
      return text(name, props, scope);
    case ComponentCategory::Pressable:
      return pressable(props, std::move(own), scope);
    case ComponentCategory::Tabs:
      return tabs(props, std::move(own), scope);
    case ComponentCategory::Overlay:
      return overlay(name, props, std::move(own), scope);
    case ComponentCategory::Composite:
      return composite(name, props, std::move(own));
    case ComponentCategory::Input: {
      auto shared = std::make_shared<actions::Target>(std::move(own));
      // The callback is copied into the input's handlers and may be called in later events, so it
      // owns the target through the shared pointer.
      inputs::Edit edit = [shared](std::string_view property, const Json& value, kelvo_ui::Window& window) {
        shared->edit(property, value, window);
      };
      Element column = div().flex_col().min_w(px(0)).gap(0.25f * kelvo_ui::kRem);
      column.child(inputs::render(name, props, theme_, edit, *this));
      if (auto failure = binding::validation(member(props, "checks"))) {
        // A failed check is shown only once the user has touched the input, so an untouched form
        // does not open full of messages.
        if (surface_.touched(shared->component_id(), scope)) {
          column.child(div()
                           .text_size(12)
                           .text_color(rgba(failure->blocking ? theme_.danger : theme_.muted))
                           .child(kelvo_ui::text(failure->message)));
        }
      }
      return column;
    }
    case ComponentCategory::Data: {
      std::vector<Element> kids;
      const Json& rows = member(props, "rows");
      if (name == "Table" && rows.is_array()) {
        // A copy of the remaining nodes bounds the number of cells. Once the budget is spent
        // node() still returns an element per call, so without this limit a huge table would go on
        // collecting empty ones.
        std::uint64_t allowed = budget_.nodes;
        for (const std::string& cell : data::cell_ids(props)) {
          if (allowed-- == 0) break;
          kids.push_back(node(cell, scope));
        }
      } else {
        kids = children(props, scope);
      }
      Element drawn = data::render(name, props, theme_, std::move(kids));
      // An item with a deed becomes the child of a button named by its label; one without stays
      // plain.
      if (name == "ListItem" && (props.contains("action") || props.contains("onClick"))) {
        auto target = std::make_shared<actions::Target>(std::move(own));
        return actions::button("item", string(member(props, "label")), theme_, actions::disabled(props),
                               [target](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { target->activate(w); },
                               focus("item"))
            .child(std::move(drawn));
      }
      return drawn;
    }
    case ComponentCategory::Media: {
      // The media counter goes by reference, so all pictures of the frame draw on the same
      // allowance.
      Element drawn = media::render(name, props, theme_, budget_.media_bytes, *this);
      if (name == "CarouselMediaItem") {
        return div().flex_col().min_w(px(0)).child(std::move(drawn)).children(children(props, scope));
      }
      return drawn;
    }
  }
  return div();
}

// A string "child" wins and "children" is then ignored. An object under "children" is a template,
// drawn once per element of the array at its path; an incomplete template or a path to no array
// gives no children.
std::vector<Element> Scene::children(const Json& props, std::string_view scope) {
  std::vector<Element> out;
  if (const std::string* child = member(props, "child").if_string()) {
    out.push_back(node(*child, scope));
    return out;
  }
  const Json& kids = member(props, "children");
  if (kids.is_object()) {
    const std::string* component = member(kids, "componentId").if_string();
    const std::string* path = member(kids, "path").if_string();
    if (!component || !path) return out;
    std::string pointer = binding::pointer(scope, *path);
    const Json* items = model::lookup(surface_.model.data, pointer);
    if (!items || !items->is_array()) return out;
    std::uint64_t count = std::min<std::uint64_t>(items->size(), budget_.nodes);
    out.reserve(count);
    // Each copy gets its element's pointer as scope: a template over "/rows" is drawn in
    // "/rows/0", "/rows/1" and so on, where the relative path "name" reads that row's name.
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(node(*component, pointer + "/" + std::to_string(i)));
    return out;
  }
  if (const auto* list = kids.if_array()) {
    std::uint64_t count = std::min<std::uint64_t>(list->size(), budget_.nodes);
    out.reserve(count);
    // Entries that are not strings are skipped but still count toward the limit.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (const std::string* id = (*list)[i].if_string()) out.push_back(node(*id, scope));
    }
  }
  return out;
}

}  // namespace kelvo_a2ui::render
