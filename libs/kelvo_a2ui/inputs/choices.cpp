/*
 * Turns the JSON properties of an option component into layout flags, row indices and trigger
 * text, and computes the value that a click writes. An option may be a bare value or an object, so
 * matching goes through option_value and display through option_label. The rows are positions in
 * "options", not copies. No choice is kept between calls: the caller passes in the current value
 * and the filter text.
 */
#include "kelvo_a2ui/inputs/choices.hpp"

#include <utf8proc.h>

#include "kelvo_a2ui/inputs/input.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::inputs {

using kelvo_base::JsonArray;

namespace {

// The shared empty list lets callers loop over a missing or non-array "options" without a check.
// Otherwise the result refers into `props`, which must outlive it.
const JsonArray& options_of(const Json& props) {
  static const JsonArray none;
  const Json* o = props.find("options");
  return o && o->is_array() ? *o->if_array() : none;
}

bool is(const Json& props, std::string_view name, std::string_view value) {
  const std::string* s = text(props, name);
  return s && *s == value;
}

}  // namespace

ChoiceFlags choice_flags(std::string_view kind, const Json& props) {
  ChoiceFlags f;
  f.dropdown = kind == "Select";
  f.picker = kind == "ChoicePicker";
  f.multiple = f.picker && is(props, "variant", "multipleSelection");
  // Set before `boxed` and `row`, because chips imply both.
  f.chips = is(props, "displayStyle", "chips") || is(props, "variant", "pills") || kind == "SegmentedControl";
  f.boxed = f.chips || f.dropdown || is(props, "variant", "cards");
  f.row = f.chips || is(props, "direction", "row");
  return f;
}

// An object without "value" stands for itself as a whole. The result refers into `option`, so it
// must not outlive it.
const Json& option_value(const Json& option) {
  if (const Json* v = option.is_object() ? option.find("value") : nullptr) return *v;
  return option;
}

// Non-string values get an empty label: a bare 5 shows no text and drops out as soon as the query
// is non-empty.
std::string option_label(const Json& option) {
  if (option.is_object()) {
    if (const std::string* l = text(option, "label")) return *l;
    if (const std::string* v = text(option, "value")) return *v;
    return {};
  }
  if (const std::string* s = option.if_string()) return *s;
  return {};
}

bool option_disabled(const Json& option, const Json& props) {
  return flag(props, "disabled") || (option.is_object() && flag(option, "disabled"));
}

// A picker matches strings only, so a numeric option is not selected even when the list holds the
// same number.
bool option_selected(const Json& option, const Json& value, bool picker) {
  const Json& v = option_value(option);
  if (!picker) return v == value;
  const std::string* s = v.if_string();
  const JsonArray* list = value.if_array();
  if (!s || !list) return false;
  for (const Json& e : *list) {
    if (e.is_string() && *e.if_string() == *s) return true;
  }
  return false;
}

// With `multiple` a click toggles: "a" on ["a","b"] gives ["b"], and a second click gives
// ["b","a"], since additions go last. Every equal entry is removed, and a current value that is
// not a list counts as empty. A single-choice picker still writes a list, and clicking its
// selected option keeps it.
Json choose(const Json& current, const Json& option, bool picker, bool multiple) {
  if (!picker) return option;
  if (!multiple) return Json::array({option});
  JsonArray out;
  bool removed = false;
  if (const JsonArray* list = current.if_array()) {
    for (const Json& e : *list) {
      // Json equality keeps integers and floats apart: 1.0 is not 1.
      if (e == option) {
        removed = true;
      } else {
        out.push_back(e);
      }
    }
  }
  if (!removed) out.push_back(option);
  return Json(std::move(out));
}

bool filter_shown(const Json& props) {
  return options_of(props).size() > MAX_OPTION_ROWS || flag(props, "searchable") || flag(props, "filterable");
}

std::string filter_query(const Json& edited) {
  const std::string* s = edited.if_string();
  return s ? *s : std::string();
}

// Maps one code point to one code point. The byte length can change, so the reserved size is only
// an estimate.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    kelvo_base::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.value))));
    i += c.length;
  }
  return out;
}

ChoiceRows choice_rows(const Json& props, std::string_view query) {
  ChoiceRows rows;
  std::string q = lower(query);
  const JsonArray& options = options_of(props);
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (!q.empty() && lower(option_label(options[i])).find(q) == std::string::npos) continue;
    // Tested after the filter, so the note needs a 193rd match; exactly 192 matches show without
    // it.
    if (rows.indices.size() == MAX_OPTION_ROWS) {
      rows.note = ChoiceNote::FilterToShowMore;
      break;
    }
    rows.indices.push_back(i);
  }
  if (rows.indices.empty()) rows.note = ChoiceNote::NoMatchingOptions;
  return rows;
}

std::string_view note_text(ChoiceNote note) {
  switch (note) {
    case ChoiceNote::FilterToShowMore: return "Filter to show more options";
    case ChoiceNote::NoMatchingOptions: return "No matching options";
    case ChoiceNote::None: break;
  }
  return {};
}

Trigger select_trigger(const Json& props) {
  // A missing "value" is compared as null, so an option whose value is null supplies the label.
  static const Json null_value;
  const Json* value = props.find("value");
  for (const Json& option : options_of(props)) {
    if (option_value(option) == (value ? *value : null_value)) return Trigger{option_label(option), false};
  }
  if (const std::string* p = text(props, "placeholder")) return Trigger{*p, true};
  return Trigger{"Select\u2026", true};
}

bool select_list_shown(bool open, const Json& props) { return open && !flag(props, "disabled"); }

std::string clear_label(const Json& props) {
  const std::string* l = text(props, "clearLabel");
  return l ? *l : "Clear";
}

}  // namespace kelvo_a2ui::inputs
