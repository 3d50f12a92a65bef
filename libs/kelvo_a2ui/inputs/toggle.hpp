// "CheckBox" and "Radio": the indicator's look and what a click writes.
#pragma once

#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::inputs {

struct Indicator {
  bool checked = false;
  bool round = false;
  bool radio = false;
  friend bool operator==(const Indicator&, const Indicator&) = default;
};
Indicator toggle_indicator(std::string_view kind, const kelvo_base::Json& props);
// The label is struck through when checked and "lineThrough" is set.
bool toggle_struck(const kelvo_base::Json& props);
// A radio button always sends true; a check box the negation of its value.
kelvo_base::Json toggle_click(std::string_view kind, const kelvo_base::Json& props);

}  // namespace kelvo_a2ui::inputs
