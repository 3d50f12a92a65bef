// Modal, Popover and FlashcardFlip: their open state is the component's own
// "open" member, changed through its target.
#include <algorithm>

#include "kelvo_a2ui/view/surface_view.hpp"

namespace kelvo_a2ui::render {

using kelvo_ui::div;
using kelvo_ui::px;

// Builds the toggle first, then returns one of four shapes: the toggle itself as the card for
// FlashcardFlip, a box with only the toggle while closed, the box with its content inline when
// already inside an overlay, or the box with a dialog over the window. Nothing here stores the
// open state; the handlers write "open" through the target and a later frame draws the result.
Element Scene::overlay(std::string_view kind, const Json& props, actions::Target target, std::string_view scope) {
  // The handlers outlive this call and several of them need the same target, so they share it by
  // pointer.
  auto shared = std::make_shared<actions::Target>(std::move(target));
  bool open = is_true(props, "open");
  if (kind != "FlashcardFlip" && open) {
    // An "open" from the agent alone does not pop a dialog over the
    // conversation: the user must have pressed the trigger once.
    const std::string* instance = member(props, "id").if_string();
    // The flag is replaced, not just checked: with "open" true in the data but no touch yet, it
    // becomes false here, and the first click then writes true rather than false. A flashcard
    // skips this, as its flag only picks a face.
    open = surface_.touched(instance ? *instance : std::string(), scope);
  }
  // The handler captures the state this frame shows, so a click writes the opposite of what the
  // user sees.
  Element toggle = actions::button(
      "show", open ? "Close" : "Open", theme_, false,
      [shared, open](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { shared->edit("open", Json(!open), w); },
      focus("show"));

  if (kind == "FlashcardFlip") {
    return std::move(toggle)
        .w(kelvo_ui::full())
        .min_h(px(90))
        .justify_center()
        .p(0.75f * kelvo_ui::kRem)
        .bg(rgba(theme_.surface))
        .border_color(rgba(theme_.border))
        .child(kelvo_ui::text(string(member(props, open ? "back" : "front"))));
  }

  const Json& list = member(props, "children");
  // Gives null when "children" is no array, is too short or holds something other than a string at
  // that place, so the fallbacks below need no checks of their own.
  auto list_entry = [&](std::size_t i) -> const std::string* {
    return list.is_array() && list.size() > i ? list[i].if_string() : nullptr;
  };
  const std::string* trigger = member(props, "trigger").if_string();
  if (!trigger) trigger = list_entry(0);
  if (trigger) {
    std::optional<Json> trigger_props = surface_.props(*trigger, scope);
    // A Button trigger lends only its label and children to the toggle. Drawn through node() it
    // would be a button of its own inside this one, with its own click.
    if (trigger_props && member(*trigger_props, "component") == Json("Button")) {
      toggle.padding(kelvo_ui::Edges{0.25f * kelvo_ui::kRem, 0.75f * kelvo_ui::kRem, 0.25f * kelvo_ui::kRem,
                                     0.75f * kelvo_ui::kRem})
          .bg(tint(theme_.text, 0.08f))
          .child(kelvo_ui::text(string(member(*trigger_props, "label"))))
          .children(children(*trigger_props, scope));
    } else {
      toggle.child(node(*trigger, scope));
    }
  } else {
    const std::string* title = member(props, "title").if_string();
    toggle.child(kelvo_ui::text(title ? *title : "Open"));
  }
  Element box = div().flex_col().min_w(px(0)).child(std::move(toggle));
  // Closed content is not drawn at all, so it charges nothing to the frame's budget.
  if (!open) return box;

  Element header = div()
                       .flex_row()
                       .items_center()
                       .justify(kelvo_ui::Justify::SpaceBetween)
                       .child(div().font_weight(kelvo_ui::FontWeight::Semibold).child(kelvo_ui::text(string(member(props, "title")))))
                       .child(actions::button(
                                  "close", "Close", theme_, false,
                                  [shared](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { shared->edit("open", Json(false), w); },
                                  focus("close"))
                                  .size(px(25))
                                  .justify_center()
                                  .child(kelvo_ui::text("\u00d7")));
  const std::string* content_id = member(props, "content").if_string();
  if (!content_id) content_id = list_entry(1);
  std::optional<Element> content;
  // The flag is set only while the content is drawn and then put back, so an overlay inside the
  // content sees it, while a sibling drawn afterwards does not.
  bool outer = in_overlay_;
  if (content_id) {
    in_overlay_ = true;
    content = node(*content_id, scope);
    in_overlay_ = outer;
  }
  // An overlay within an overlay unfolds under its toggle, with no second backdrop, header or
  // Escape handler; its toggle closes it.
  if (outer) {
    if (content) box.child(std::move(*content));
    return box;
  }

  kelvo_ui::Size window = window_.size();
  // The window limit wins over "maxWidth", but never falls below 100: a window 1000 wide gives
  // min(968, 420) = 420, one 400 wide gives 368, and one 120 wide gives 100.
  float width = std::min(std::max(100.0f, window.width - 32), number(member(props, "maxWidth"), 420));
  // Written by the panel's bounds callback and read by the backdrop's mouse handler, both of which
  // run after this function has returned.
  auto panel_bounds = std::make_shared<kelvo_ui::Bounds>();
  Element panel = div()
                      .id("dialog")
                      .role(kelvo_ui::Role::Dialog)
                      .flex_col()
                      .gap(0.75f * kelvo_ui::kRem)
                      .p(1 * kelvo_ui::kRem)
                      .rounded(14)
                      .border(1)
                      .border_color(rgba(theme_.border))
                      .bg(rgba(theme_.surface))
                      .shadow(kelvo_ui::Shadow::Large)
                      .w(px(width))
                      .max_h(px(std::max(100.0f, window.height - 32)))
                      .overflow_y_scroll(state<kelvo_ui::ScrollHandle>("dialog-scroll", [] { return kelvo_ui::ScrollHandle{}; }))
                      .occlude()
                      .on_bounds([panel_bounds](kelvo_ui::Bounds b) { *panel_bounds = b; })
                      .child(std::move(header));
  if (content) panel.child(std::move(*content));
  Element backdrop = div()
                         .w(px(window.width))
                         .h(px(window.height))
                         .bg(kelvo_ui::Rgba{0, 0, 0, 0.36f})
                         .flex_col()
                         .items_center()
                         .justify_center()
                         .occlude()
                         .on_mouse_down(kelvo_ui::MouseButton::Left,
                                        [shared, panel_bounds](const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase,
                                                               kelvo_ui::EventContext& cx) {
                                          // The capture phase lets the backdrop judge a press
                                          // before the panel's own elements do. A press inside the
                                          // panel returns without stopping the event, so it still
                                          // reaches them.
                                          if (phase != kelvo_ui::DispatchPhase::Capture) return;
                                          if (panel_bounds->contains(e.position)) return;
                                          cx.stop_propagation();
                                          shared->edit("open", Json(false), cx.window());
                                        })
                         .child(std::move(panel));
  // The backdrop has the size of the window, so it is anchored at the window's origin instead of
  // where the toggle happens to lie.
  kelvo_ui::AnchoredPlacement at;
  at.position = {0, 0};
  box.child(div().anchored(at).deferred().child(std::move(backdrop)));
  // The handler sits on the box, which holds both toggle and dialog, and acts in the capture
  // phase, so Escape closes the dialog before an input inside it can use the key.
  box.on_key_down([shared](const kelvo_ui::KeyDownEvent& key, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
    if (phase != kelvo_ui::DispatchPhase::Capture || key.keystroke.key != "escape") return;
    cx.stop_propagation();
    cx.prevent_default();
    shared->edit("open", Json(false), cx.window());
  });
  return box;
}

}  // namespace kelvo_a2ui::render
