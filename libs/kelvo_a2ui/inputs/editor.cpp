/*
 * Keeps a text field's state in step with its component's properties. refresh runs with the
 * current properties and replaces the text when "value" differs from `remembered` or the field
 * kind changes; commit turns the typed text into a value and stores it in `remembered`. That
 * shared field is how a value coming back from the user's own typing is told from an outside
 * change.
 */
#include "kelvo_a2ui/inputs/editor.hpp"

#include <cmath>

#include "kelvo_a2ui/binding.hpp"
#include "kelvo_a2ui/inputs/input.hpp"
#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::inputs {

// A recognized "variant" outranks the component kind: a "TextArea" with "number" is a number
// field.
EditorKind editor_kind(std::string_view component_kind, const Json& props) {
  const std::string* v = text(props, "variant");
  std::string_view variant = v ? std::string_view(*v) : std::string_view();
  if (variant == "tel") return EditorKind::Phone;
  if (variant == "url") return EditorKind::Url;
  if (variant == "email") return EditorKind::Email;
  if (variant == "number") return EditorKind::Number;
  if (variant == "longText") return EditorKind::MultiLine;
  if (variant == "obscured") return EditorKind::Password;
  return component_kind == "TextArea" ? EditorKind::MultiLine : EditorKind::Text;
}

int editor_rows(const Json& props) {
  const Json* v = props.find("rows");
  if (!v || !v->is_number()) return 3;
  double n = *v->as_f64();
  // Negative and fractional counts fall back to 3, while 0 becomes 1 and 40 becomes 12. The upper
  // limit is tested before the cast, so a huge number never reaches it.
  if (n < 0 || n != std::floor(n)) return 3;
  if (n == 0) return 1;
  return n > 12 ? 12 : static_cast<int>(n);
}

void EditorState::refresh(std::string_view component_kind, const Json& props) {
  EditorKind next_kind = editor_kind(component_kind, props);
  const std::string* p = inputs::text(props, "placeholder");
  placeholder = p ? *p : std::string();
  accessible_name = accessible(props);
  disabled = flag(props, "disabled");
  invalid = flag(props, "invalid");
  rows = editor_rows(props);
  static const Json null_value;
  const Json* found = props.find("value");
  const Json& value = found ? *found : null_value;
  // Compares with `remembered`, not with `text`, so uncommitted typing survives a refresh. `kind`
  // is assigned afterwards because this test needs the previous one.
  if (!(value == remembered) || next_kind != kind) {
    remembered = value;
    if (const std::string* s = value.if_string()) {
      text = *s;
    } else if (value.is_number()) {
      text = json_text::compact(value);
    } else {
      text.clear();
    }
    anchor = head = kelvo_base::char_count(text);
  }
  kind = next_kind;
}

std::optional<Json> EditorState::commit() {
  Json value(text);
  if (kind == EditorKind::Number) {
    if (std::optional<double> n = binding::number(value)) {
      // Whole numbers are sent as integers, since Json keeps 1 and 1.0 apart. The limit lies just
      // under 2^63, which keeps the cast in range. Typing "1.0" sends 1, and when 1 comes back the
      // text stays "1.0".
      value = *n == std::trunc(*n) && std::fabs(*n) < 9.2e18 ? Json(static_cast<std::int64_t>(*n)) : Json(*n);
    }
  }
  if (value == remembered) return std::nullopt;
  remembered = value;
  return value;
}

}  // namespace kelvo_a2ui::inputs
