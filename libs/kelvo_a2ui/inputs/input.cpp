/*
 * Reads the properties that inputs share from their JSON object, so that a missing or wrongly
 * typed one falls back to a default. The lookups flag, text and number do the reading for label,
 * accessible and frame_opacity. Builder maps a kind name to the enum that draws_own_label tests,
 * and no state is kept between calls.
 */
#include "kelvo_a2ui/inputs/input.hpp"

namespace kelvo_a2ui::inputs {

Builder builder(std::string_view kind) {
  if (kind == "CheckBox" || kind == "Radio") return Builder::Toggle;
  if (kind == "Slider") return Builder::Slider;
  if (kind == "RadioGroup" || kind == "SegmentedControl" || kind == "ChoicePicker") return Builder::Choices;
  if (kind == "Select") return Builder::Select;
  if (kind == "DateTimeInput") return Builder::Date;
  return Builder::Editor;
}

bool draws_own_label(std::string_view kind) {
  Builder b = builder(kind);
  return b == Builder::Toggle || b == Builder::Slider;
}

bool flag(const Json& props, std::string_view name) {
  const Json* v = props.find(name);
  return v && *v == Json(true);
}

const std::string* text(const Json& props, std::string_view name) {
  const Json* v = props.find(name);
  return v ? v->if_string() : nullptr;
}

std::optional<double> number(const Json& props, std::string_view name) {
  const Json* v = props.find(name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

std::string label(const Json& props) {
  const std::string* l = text(props, "label");
  if (!l || l->empty()) return {};
  return flag(props, "required") ? *l + " *" : *l;
}

// The first key that holds a string wins; a number under "label" is passed over and "name" is
// tried next.
std::string accessible(const Json& props) {
  if (const Json* a = props.find("accessibility")) {
    if (const std::string* l = text(*a, "label")) return *l;
  }
  for (const char* key : {"label", "name", "placeholder"}) {
    if (const std::string* s = text(props, key)) return *s;
  }
  return "Input";
}

float frame_opacity(std::string_view kind, const Json& props) {
  // Other kinds stay at full opacity here even when "disabled" is set.
  bool dims = kind == "Slider" || kind == "TextArea" || kind == "TextField";
  return dims && flag(props, "disabled") ? 0.53f : 1.0f;
}

}  // namespace kelvo_a2ui::inputs
