// The option lists of "RadioGroup", "SegmentedControl", "ChoicePicker" and
// "Select": which options show, which are selected, what a click writes and
// the dropdown's trigger. The drawing half builds one row per shown index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::inputs {

using kelvo_base::Json;

// At most this many option rows are built; longer lists get a filter field.
inline constexpr std::size_t MAX_OPTION_ROWS = 192;

struct ChoiceFlags {
  bool dropdown = false;  // "Select"
  bool picker = false;    // "ChoicePicker": the value is a list
  bool multiple = false;  // picker with "variant" "multipleSelection"
  bool chips = false;
  bool boxed = false;
  bool row = false;  // options run in wrapping rows
};
ChoiceFlags choice_flags(std::string_view kind, const Json& props);

const Json& option_value(const Json& option);
std::string option_label(const Json& option);
bool option_disabled(const Json& option, const Json& props);
bool option_selected(const Json& option, const Json& value, bool picker);

// The new "value" after a click on an option with value `option`.
Json choose(const Json& current, const Json& option, bool picker, bool multiple);

bool filter_shown(const Json& props);
// The filter text kept for a filter field's edited value.
std::string filter_query(const Json& edited);

enum class ChoiceNote { None, FilterToShowMore, NoMatchingOptions };
struct ChoiceRows {
  std::vector<std::size_t> indices;  // into "options", in order
  ChoiceNote note = ChoiceNote::None;
};
// The options whose lower-cased label contains the lower-cased query.
ChoiceRows choice_rows(const Json& props, std::string_view query);
std::string_view note_text(ChoiceNote note);

// The "Select" trigger: the first matching option's label, else the
// placeholder (muted), else "Select…" (muted).
struct Trigger {
  std::string text;
  bool muted = false;
};
Trigger select_trigger(const Json& props);
// The list shows only while open and enabled.
bool select_list_shown(bool open, const Json& props);
std::string clear_label(const Json& props);

// Lower-cases with full Unicode case mapping.
std::string lower(std::string_view text);

}  // namespace kelvo_a2ui::inputs
