// The component catalogue: every component name a surface may hold, by the
// renderer family that draws it. Document::update refuses any other name.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo_a2ui::render {

enum class ComponentCategory { Layout, Input, Pressable, Text, Data, Media, Composite, Overlay, Tabs };

// Names compare byte for byte, case-sensitively.
std::optional<ComponentCategory> category(std::string_view name);

}  // namespace kelvo_a2ui::render
