/*
 * Turns a parsed stylesheet into theme overrides and lays them over a Theme. from_sheet keeps the
 * root properties that find_accepted knows and that resolve to a colour, then asks the style map
 * for the body's background and border and for the hidden timeline classes. apply_overrides later
 * looks each kept name up in the same table to learn which Theme fields to set. A name absent from
 * kAccepted is therefore dropped at both ends. Order matters throughout: pairs stay in stylesheet
 * order, and the last one of a name counts.
 */
#include "kelvo_tui/theme/overrides.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "kelvo_base/text.hpp"
#include "kelvo_theme/style_map.hpp"

namespace kelvo_tui::theme {
namespace {

using app::Theme;
using kelvo_theme::BorderShape;
using kelvo_theme::Property;
using kelvo_theme::StyledNode;
using kelvo_theme::StyleMap;

using Role = Color Theme::*;

// Ties a property name to the Theme fields it sets, as pointers to members. Two slots are enough
// because "text" and "tool" feed two fields each and the rest one or none. A new row needs the
// array size below raised with it; a size larger than the rows would leave an entry with an empty
// name.
struct AcceptedName {
  std::string_view name;
  std::array<Role, 2> roles;  // null where a name feeds fewer roles
};

// The root properties a theme may colour. "background" feeds the overrides'
// background; "dialog-bg" and "dialog-shadow" are answered by
// ThemeOverrides::color, but the dialog colours follow the background.
constexpr std::array<AcceptedName, 29> kAccepted{{
    {"text", {&Theme::text, &Theme::text_strong}},
    {"commentary", {&Theme::commentary, nullptr}},
    {"thinking", {&Theme::thinking, nullptr}},
    {"muted", {&Theme::muted, nullptr}},
    {"subtle", {&Theme::subtle, nullptr}},
    {"accent", {&Theme::accent, nullptr}},
    {"accent-soft", {&Theme::accent_soft, nullptr}},
    {"tool", {&Theme::tool, &Theme::tool_secondary}},
    {"working", {&Theme::working, nullptr}},
    {"working-sheen", {&Theme::working_sheen, nullptr}},
    {"diff-added", {&Theme::diff_added, nullptr}},
    {"diff-added-bg", {&Theme::diff_added_bg, nullptr}},
    {"diff-removed", {&Theme::diff_removed, nullptr}},
    {"diff-removed-bg", {&Theme::diff_removed_bg, nullptr}},
    {"shell", {&Theme::shell, nullptr}},
    {"error", {&Theme::error, nullptr}},
    {"border", {&Theme::border, nullptr}},
    {"mode-default", {&Theme::mode_default, nullptr}},
    {"mode-accept-all", {&Theme::mode_accept_all, nullptr}},
    {"mode-plan", {&Theme::mode_plan, nullptr}},
    {"mode-bypass", {&Theme::mode_bypass, nullptr}},
    {"dialog", {&Theme::dialog, nullptr}},
    {"dialog-key-bg", {&Theme::dialog_key_bg, nullptr}},
    {"selection-fg", {&Theme::selection_fg, nullptr}},
    {"selection-bg", {&Theme::selection_bg, nullptr}},
    {"user-message-bg", {&Theme::user_message_bg, nullptr}},
    {"background", {nullptr, nullptr}},
    {"dialog-bg", {nullptr, nullptr}},
    {"dialog-shadow", {nullptr, nullptr}},
}};

// The index is built on the first call and only read afterwards. Its keys and pointers refer to
// the constant table, so they stay valid. A result that is not null does not promise a field to
// set: "background" is accepted with both roles null.
const AcceptedName* find_accepted(std::string_view name) {
  static const std::unordered_map<std::string_view, const AcceptedName*> kByName = [] {
    std::unordered_map<std::string_view, const AcceptedName*> map;
    for (const AcceptedName& a : kAccepted) map.emplace(a.name, &a);
    return map;
  }();
  const auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : it->second;
}

// The last root property of each name.
using PropertyIndex = std::unordered_map<std::string_view, std::string_view>;

// Assigning instead of emplacing lets a later property replace an earlier one. The index holds
// views into the properties, so it must not outlive them.
PropertyIndex index_properties(const std::vector<Property>& properties) {
  PropertyIndex index;
  for (const Property& p : properties) index[p.name] = p.value;
  return index;
}

// A value that is a whole "var(--name)" reference is replaced by the named
// property's value, up to nine times; text after the ")" plays no part.
// What is reached after the ninth step is taken as it stands, so a loop
// ends in "var(" text that is no colour.
std::string_view resolve_reference(std::string_view value, const PropertyIndex& index) {
  // With a set to "var(--b)" and b to "#102030", the first round moves to b's value and the second
  // returns it, since it is no reference.
  for (int followed = 0; followed < 9; ++followed) {
    const std::string_view trimmed = kelvo_base::trim(value);
    if (trimmed.size() < 4 || !trimmed.starts_with("var(")) return trimmed;
    const std::size_t close = trimmed.find(')', 4);
    if (close == std::string_view::npos) return trimmed;
    // Spaces go first, then the dashes, so "var( --accent )" is looked up as "accent".
    std::string_view name = kelvo_base::trim(trimmed.substr(4, close - 4));
    while (name.starts_with("--")) name.remove_prefix(2);
    const auto it = index.find(name);
    if (it == index.end()) return trimmed;
    value = it->second;
  }
  return value;
}

// Searches from the back, so the last property of the name wins. The pointer is into the given
// vector.
const Property* last_named(const std::vector<Property>& properties, std::string_view name) {
  const auto it =
      std::find_if(properties.rbegin(), properties.rend(), [&](const Property& p) { return p.name == name; });
  return it == properties.rend() ? nullptr : &*it;
}

std::set<std::string> hidden_classes_of(const StyleMap& map) {
  std::set<std::string> hidden;
  // Each class is asked for on a node that carries nothing else. Classes outside timeline_classes
  // are not asked about, so hiding one of those in a stylesheet leaves no trace here.
  for (std::string_view cls : timeline_classes()) {
    if (map.computed(StyledNode{}.with_class(std::string(cls))).display == kelvo_theme::Display::None) {
      hidden.emplace(cls);
    }
  }
  return hidden;
}

// Tries the most specific property first. A radius or style that does not parse falls through to
// the next one, so a bad "border-radius" beside a valid "border-style" gives the style's shape.
std::optional<BorderShape> root_border(const std::vector<Property>& properties) {
  if (const Property* radius = last_named(properties, "border-radius")) {
    if (std::optional<BorderShape> shape = kelvo_theme::parse_border_radius(radius->value)) return shape;
  }
  if (const Property* style = last_named(properties, "border-style")) {
    if (std::optional<BorderShape> shape = kelvo_theme::parse_border_shape(style->value)) return shape;
  }
  if (const Property* border = last_named(properties, "border")) {
    return kelvo_theme::parse_border_shorthand(border->value).shape;
  }
  return std::nullopt;
}

}  // namespace

// Sets which classes can be reported as hidden. apply_overrides looks for "timeline-thinking" by
// its text, so that spelling has to match there.
const std::vector<std::string_view>& timeline_classes() {
  static const std::vector<std::string_view> kClasses{"timeline-thinking", "timeline-system",    "timeline-error",
                                                      "timeline-tool",     "timeline-assistant", "timeline-user"};
  return kClasses;
}

std::set<std::string> hidden_classes_from(const kelvo_theme::Stylesheet& sheet) {
  return hidden_classes_of(StyleMap(sheet));
}

ThemeOverrides ThemeOverrides::from_sheet(kelvo_theme::Stylesheet sheet) {
  ThemeOverrides out;
  StyleMap map(std::move(sheet));
  // Refers to the sheet held by the map, so every use of it has to come before the sheet is taken
  // out at the end.
  const std::vector<Property>& properties = map.sheet().root_properties;

  const PropertyIndex index = index_properties(properties);
  for (const Property& p : properties) {
    if (find_accepted(p.name) == nullptr) continue;
    // A value that is no colour is skipped, not stored. With "accent" given first as a valid
    // colour and then as nonsense, the first one stays in force; references, in contrast, see only
    // the last value of a name.
    if (std::optional<Color> color = kelvo_theme::parse_color(resolve_reference(p.value, index))) {
      out.colors.push_back(NamedColor{p.name, *color});
    }
  }

  out.hidden_classes = hidden_classes_of(map);

  StyledNode body;
  body.id = "body";
  const kelvo_theme::ComputedStyle body_style = map.computed(body);
  // The body's own background wins over the root property. The fallback reads the colours
  // collected above, so this has to follow that loop.
  const std::optional<Color> background = body_style.background ? body_style.background : out.color("background");
  // A reset colour counts as no background, which later leaves the theme's own in place.
  if (background && *background != Color::reset()) out.background = background;

  out.border = body_style.border ? body_style.border : root_border(properties);

  // Takes the sheet back out of the map to keep its rules and properties without copying them; the
  // map and the reference into it are finished with here.
  kelvo_theme::Stylesheet kept = std::move(map).take_sheet();
  out.rules = std::move(kept.rules);
  out.root_properties = std::move(kept.root_properties);
  return out;
}

std::optional<Color> ThemeOverrides::color(std::string_view name) const {
  // Searches from the back to agree with apply_overrides, where a later pair overwrites an earlier
  // one.
  const auto it = std::find_if(colors.rbegin(), colors.rend(), [&](const NamedColor& c) { return c.name == name; });
  if (it == colors.rend()) return std::nullopt;
  return it->color;
}

app::Theme apply_overrides(app::Theme theme, const ThemeOverrides& overrides) {
  // In stylesheet order, so that the last pair of a name wins.
  for (const NamedColor& pair : overrides.colors) {
    const AcceptedName* accepted = find_accepted(pair.name);
    if (accepted == nullptr) continue;
    for (Role role : accepted->roles) {
      if (role != nullptr) theme.*role = pair.color;
    }
  }
  // Only ever switches hiding on: a theme that already hides thinking keeps doing so. The other
  // hidden classes are left in the overrides and change nothing here.
  if (overrides.hidden_classes.contains("timeline-thinking")) theme.hide_thinking = true;
  if (overrides.background) theme.background = overrides.background;
  // Must follow the background assignment, since it reads the final value, whether from the
  // overrides or the theme. With neither, both dialog colours become reset; what the theme held
  // for them before is replaced in each case.
  theme.dialog_bg = theme.background.value_or(Color::reset());
  theme.dialog_shadow = theme.dialog_bg;
  if (overrides.border) {
    // A shape with no matching border type turns borders off and leaves the stored shape alone.
    // Without a border override, neither field is touched.
    if (std::optional<kelvo_term::BorderType> type = kelvo_theme::border_type(*overrides.border)) {
      theme.borders = true;
      theme.border_shape = *type;
    } else {
      theme.borders = false;
    }
  }
  return theme;
}

// Leaves the caller's theme unchanged, because apply_overrides takes its theme by value and works
// on that copy.
app::Theme with_overrides(const app::Theme& theme, const ThemeOverrides& overrides) {
  return apply_overrides(theme, overrides);
}

}  // namespace kelvo_tui::theme
