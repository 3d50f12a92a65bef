// Containers, tabs and the Button and Pressable components.
#include <algorithm>
#include <cmath>

#include "kelvo_a2ui/view/surface_view.hpp"

namespace kelvo_a2ui::render {

using kelvo_ui::Align;
using kelvo_ui::div;
using kelvo_ui::Justify;
using kelvo_ui::px;

// Turns component props into flex boxes: containers, a tab strip with its panel, and pressable
// buttons. Nested components arrive from children() or node() as finished elements and are moved
// into the box that holds them. What is drawn follows from the props on each call. Clicks in tabs
// and buttons go out through a shared Target, by edit() or activate(), and no selection is stored
// here.
Element Scene::layout(std::string_view kind, const Json& props, std::string_view scope) {
  if (kind == "Divider") {
    const std::string* axis = member(props, "axis").if_string();
    const std::string* orientation = member(props, "orientation").if_string();
    bool vertical = (axis && *axis == "vertical") || (orientation && *orientation == "vertical");
    Element line = div().flex_none().bg(rgba(theme_.border));
    if (vertical) return std::move(line).w(px(1)).h(kelvo_ui::full()).min_h(px(16));
    return std::move(line).h(px(1)).w(kelvo_ui::full());
  }
  if (kind == "Spacer") {
    float side = number(member(props, "size"), 8);
    return div().w(px(side)).h(px(side));
  }

  const std::string* variant = member(props, "variant").if_string();
  // A Card has surface, padding and outline unless its variant is "transparent" or "section";
  // those two lay out like a plain column.
  bool chrome = kind == "Card" && !(variant && (*variant == "transparent" || *variant == "section"));
  bool row = kind == "Row" || kind == "Flow" || kind == "Carousel";
  // Carousel clips without being asked, Row and Flow only with "scrollable" set. The flag has no
  // effect on other kinds.
  bool scrolls = kind == "Carousel" || ((kind == "Row" || kind == "Flow") && is_true(props, "scrollable"));
  float radius = std::min(number(member(props, "radius"), 12), 60.0f);
  float padding = std::min(number(member(props, "padding"), chrome ? 16 : 0), 64.0f);
  float gap = std::min(number(member(props, "gap"), row ? 8 : 12), 64.0f);

  Element box = div().min_w(px(0)).gap(gap).p(padding);
  if (row) {
    box.flex_row().items_center();
  } else {
    box.flex_col();
  }
  if (chrome) box.bg(rgba(theme_.surface)).rounded(radius);
  const Json& border = member(props, "border");
  // An explicit boolean beats the default of the kind: false takes the outline off a Card and true
  // gives one to a Row. Any other value, or none, leaves the choice to chrome.
  if ((border.is_bool() && border.get_bool()) || (!border.is_bool() && chrome)) {
    box.border(1).rounded(radius).border_color(rgba(theme_.border));
  }
  if (is_true(props, "clip")) box.overflow_hidden();
  if (variant && *variant == "elevated") box.shadow(kelvo_ui::Shadow::Small);
  // A value that matches none of the names makes no call, so a row then keeps the items_center set
  // above.
  if (const std::string* align = member(props, "align").if_string()) {
    if (*align == "start") box.items(Align::Start);
    if (*align == "center") box.items(Align::Center);
    if (*align == "end") box.items(Align::End);
    if (*align == "stretch") box.items(Align::Stretch);
  }
  if (const std::string* justify = member(props, "justify").if_string()) {
    if (*justify == "center") box.justify(Justify::Center);
    if (*justify == "end") box.justify(Justify::End);
    if (*justify == "spaceBetween") box.justify(Justify::SpaceBetween);
    if (*justify == "spaceEvenly") box.justify(Justify::SpaceEvenly);
    if (*justify == "spaceAround") box.justify(Justify::SpaceAround);
  }

  std::vector<Element> kids = children(props, scope);
  if (kind == "Grid") {
    // The element layer lays out one flex line: a grid is a column of rows
    // of equal cells.
    double columns = std::trunc(number(member(props, "columns"), 2));
    std::size_t n = static_cast<std::size_t>(std::clamp(columns, 1.0, 12.0));
    for (std::size_t i = 0; i < kids.size(); i += n) {
      Element line = div().flex_row().min_w(px(0)).gap(gap);
      // Runs to the full column count even past the last kid, so a short last line gets empty
      // cells and its items stay as wide as those above. Five kids in two columns make three
      // lines, the third with one kid and one empty cell.
      for (std::size_t j = i; j < i + n; ++j) {
        Element cell = div().flex_col().flex_1().min_w(px(0));
        if (j < kids.size()) cell.child(std::move(kids[j]));
        line.child(std::move(cell));
      }
      box.child(std::move(line));
    }
    return box;
  }
  if (scrolls) {
    // Items keep their natural width; without a horizontal scroller in the
    // element layer the row clips what does not fit.
    box.id("carousel").overflow_hidden();
    // The flex_none wrapper is what stops an item from shrinking to fit the row.
    for (auto& kid : kids) box.child(div().flex_none().child(std::move(kid)));
    return box;
  }
  box.children(std::move(kids));
  return box;
}

// Builds the strip of tab buttons and, below it, the panel of the selected tab. The selection is
// read from "selectedIndex" in the props, and a click hands the new index to the Target under that
// same name, so both sides must keep using one key.
Element Scene::tabs(const Json& props, actions::Target target, std::string_view scope) {
  const Json& all = member(props, "tabs");
  std::size_t n = all.is_array() ? std::min<std::size_t>(all.size(), 64) : 0;
  const Json& selected = member(props, "selectedIndex");
  std::size_t s = 0;
  // Anything but an unsigned integer selects the first tab. The value is capped while still 64
  // bits wide, so the cast cannot wrap a huge index round to a small one.
  if (selected.is_uint()) s = static_cast<std::size_t>(std::min<std::uint64_t>(selected.get_uint(), 1u << 20));
  // With three tabs, an index of 7 becomes 2. The test for n > 0 keeps n - 1 from wrapping when
  // there are no tabs; s is then 0 and the s < n check below skips the panel.
  s = n > 0 ? std::min(s, n - 1) : 0;

  Element strip = div().id("strip").role(kelvo_ui::Role::TabList).flex_row().items_center().gap(0.25f * kelvo_ui::kRem);
  // One Target serves all the tab handlers. They run after this function has returned, so they
  // share ownership of it and capture the index by value.
  auto shared = std::make_shared<actions::Target>(std::move(target));
  for (std::size_t i = 0; i < n; ++i) {
    std::string label = string(member(all[i], "title"));
    kelvo_ui::ElementId id("tab", i);
    Element tab = actions::button(
                      id, label, theme_, false,
                      [shared, i](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) {
                        shared->edit("selectedIndex", Json(static_cast<std::uint64_t>(i)), w);
                      },
                      focus(id))
                      .role(kelvo_ui::Role::Tab)
                      .aria_selected(i == s)
                      .padding(kelvo_ui::Edges{0.25f * kelvo_ui::kRem, 0.5f * kelvo_ui::kRem, 0.25f * kelvo_ui::kRem,
                                               0.5f * kelvo_ui::kRem})
                      .text_color(rgba(theme_.muted));
    if (i == s) {
      tab.text_color(rgba(theme_.text)).font_weight(kelvo_ui::FontWeight::Semibold).bg(tint(theme_.text, 0.08f));
    }
    tab.child(kelvo_ui::text(label));
    strip.child(std::move(tab));
  }
  Element column = div().flex_col().min_w(px(0)).gap(0.5f * kelvo_ui::kRem).child(std::move(strip));
  // Only the selected tab's child is built; the other panels cost nothing.
  if (s < n) {
    if (const std::string* child = member(all[s], "child").if_string()) column.child(node(*child, scope));
  }
  return column;
}

// Builds one button for both components. Its content is the children, or the label text when there
// are none, and a click calls activate() on the Target chosen below.
Element Scene::pressable(const Json& props, actions::Target target, std::string_view scope) {
  std::vector<Element> kids = children(props, scope);
  std::string label_text;
  // A "label" member wins by being present, even when its text comes out empty; "text" is read
  // only when there is no such member.
  if (const Json* label = props.find("label")) {
    label_text = string(*label);
  } else {
    label_text = string(member(props, "text"));
  }
  bool unavailable = actions::disabled(props);
  // Inside a form, a submit button activates the form's Target in place of its own. This has to
  // come before the target is moved into the shared pointer.
  if (is_true(props, "submit") && form_) target = *form_;
  bool styled = member(props, "component") == Json("Button");
  const std::string* colour = member(props, "color").if_string();
  const std::string* variant = member(props, "variant").if_string();
  bool borderless = variant && *variant == "borderless";
  // Only a Button can be filled, and "soft", "borderless" or the secondary colour turns that off.
  // A Button with colour "danger" and variant "soft" thus gets the pale tint, and the danger fill
  // goes unused.
  bool filled = styled && !(variant && (*variant == "soft" || borderless)) && !(colour && *colour == "secondary");
  kelvo_ui::Rgba fill = rgba(colour && *colour == "danger" ? theme_.danger : theme_.accent);

  std::string accessible = label_text;
  // A button with no label of its own borrows the "text" of the component named by "child" as its
  // accessible name. The lookup goes one level deep and adds nothing to what is drawn.
  if (accessible.empty()) {
    if (const std::string* child = member(props, "child").if_string()) {
      if (auto child_props = surface_.props(*child, scope)) accessible = string(member(*child_props, "text"));
    }
  }
  auto shared = std::make_shared<actions::Target>(std::move(target));
  Element button = actions::button(
      "activate", accessible, theme_, unavailable,
      [shared](const kelvo_ui::ClickEvent&, kelvo_ui::Window& w) { shared->activate(w); }, focus("activate"));
  if (styled) {
    button.px_pad(13).min_h(px(32)).justify_center().rounded(is_true(props, "pill") ? 18 : 8).font_weight(
        kelvo_ui::FontWeight::Semibold);
    if (filled) {
      button.bg(fill).text_color(rgba(theme_.accent_text));
    } else if (!borderless) {
      button.bg(tint(theme_.text, 0.06f)).border_color(rgba(theme_.border));
    }
  }
  if (is_true(props, "block")) button.w(kelvo_ui::full());
  // Children take the place of the visible label, while label_text still serves as the accessible
  // name.
  if (kids.empty() && !label_text.empty()) {
    button.child(kelvo_ui::text(label_text));
  } else {
    button.children(std::move(kids));
  }
  return div().flex_row().min_w(px(0)).child(std::move(button));
}

}  // namespace kelvo_a2ui::render
