// What a theme stylesheet sets over the built-in terminal theme: colours of
// named roles (":root { --accent: #ff79c6 }"), the frame's background, the
// border shape and the timeline classes it hides.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_theme/ast.hpp"
#include "kelvo_theme/properties.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::theme {

using kelvo_term::Color;

struct NamedColor {
  std::string name;
  Color color;
  friend bool operator==(const NamedColor&, const NamedColor&) = default;
};

// Built once from a stylesheet and only read afterwards.
struct ThemeOverrides {
  // One pair per accepted root property whose value is a colour, in the
  // stylesheet's order; a name may repeat, the last one counts.
  std::vector<NamedColor> colors;
  std::vector<kelvo_theme::Rule> rules;
  std::vector<kelvo_theme::Property> root_properties;
  // Of the six timeline classes, those whose computed display is none.
  std::set<std::string> hidden_classes;
  std::optional<Color> background;  // never reset
  // Absent when the stylesheet says nothing about borders; None hides them.
  std::optional<kelvo_theme::BorderShape> border;

  static ThemeOverrides from_sheet(kelvo_theme::Stylesheet sheet);

  // The colour of the last pair with exactly that name.
  std::optional<Color> color(std::string_view name) const;

  friend bool operator==(const ThemeOverrides&, const ThemeOverrides&) = default;
};

// "timeline-thinking", "timeline-system", "timeline-error", "timeline-tool",
// "timeline-assistant", "timeline-user".
const std::vector<std::string_view>& timeline_classes();

std::set<std::string> hidden_classes_from(const kelvo_theme::Stylesheet& sheet);

// The theme with the overrides laid over it. dialog_bg and dialog_shadow
// always follow the resulting background (reset when there is none).
app::Theme apply_overrides(app::Theme theme, const ThemeOverrides& overrides);
app::Theme with_overrides(const app::Theme& theme, const ThemeOverrides& overrides);

}  // namespace kelvo_tui::theme
