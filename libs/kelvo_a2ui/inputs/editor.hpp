// The state a text field keeps between frames and how a rendered instance
// binds to it: the field kind, its settings, and the rule that an outside
// change of "value" replaces the text while the user's own typing does not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::inputs {

using kelvo_base::Json;

enum class EditorKind { Text, MultiLine, Phone, Url, Email, Number, Password };
EditorKind editor_kind(std::string_view component_kind, const Json& props);
// Visible rows of a multi-line field: 1..12, 3 by default.
int editor_rows(const Json& props);

// The editor's part that is not drawing: the value it last took, its text
// and selection (character indices), and the settings of the last frame.
struct EditorState {
  Json remembered;
  std::string text;
  std::size_t anchor = 0;
  std::size_t head = 0;
  bool selecting = false;
  EditorKind kind = EditorKind::Text;
  std::string placeholder;
  std::string accessible_name;
  bool disabled = false;
  bool invalid = false;
  int rows = 3;

  // Takes this frame's settings and, when "value" or the kind changed, the
  // new text with the caret at its end.
  void refresh(std::string_view component_kind, const Json& props);
  // The value to send for the current text (a number for a number field
  // when the text is a finite number), remembered so that it comes back
  // without resetting the caret; nothing when it equals the remembered one.
  std::optional<Json> commit();
};

}  // namespace kelvo_a2ui::inputs
