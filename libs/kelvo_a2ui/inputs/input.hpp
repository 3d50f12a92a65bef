// What every input component shares, without drawing: which builder draws
// a kind, the frame's label and dimming, the accessible name, and lenient
// property reads (a flag counts only when it is JSON true).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::inputs {

using kelvo_base::Json;

enum class Builder { Editor, Toggle, Slider, Choices, Select, Date };

// The builder of a kind name (exact comparison); any other name is drawn as
// a text field.
Builder builder(std::string_view kind);
// Check boxes, radio buttons and sliders draw their label themselves.
bool draws_own_label(std::string_view kind);

bool flag(const Json& props, std::string_view name);
const std::string* text(const Json& props, std::string_view name);
std::optional<double> number(const Json& props, std::string_view name);

// The "label", with " *" when "required" is set and the label not empty.
std::string label(const Json& props);
// "accessibility"."label", "label", "name", "placeholder", else "Input".
std::string accessible(const Json& props);
// The whole frame is drawn at this opacity: 0.53 for a disabled slider or
// text field, else 1.
float frame_opacity(std::string_view kind, const Json& props);

}  // namespace kelvo_a2ui::inputs
