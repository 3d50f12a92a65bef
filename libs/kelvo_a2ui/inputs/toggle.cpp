/*
 * Derives the look of a check box or radio button, and the value a click sends, from the
 * properties alone.
 */
#include "kelvo_a2ui/inputs/toggle.hpp"

#include "kelvo_a2ui/inputs/input.hpp"

namespace kelvo_a2ui::inputs {

Indicator toggle_indicator(std::string_view kind, const kelvo_base::Json& props) {
  bool radio = kind == "Radio";
  const std::string* shape = text(props, "shape");
  return Indicator{flag(props, "value"), radio || (shape && *shape == "round"), radio};
}

bool toggle_struck(const kelvo_base::Json& props) { return flag(props, "value") && flag(props, "lineThrough"); }

kelvo_base::Json toggle_click(std::string_view kind, const kelvo_base::Json& props) {
  if (kind == "Radio") return kelvo_base::Json(true);
  // A missing or non-boolean value counts as unchecked, so the first click on it sends true.
  return kelvo_base::Json(!flag(props, "value"));
}

}  // namespace kelvo_a2ui::inputs
