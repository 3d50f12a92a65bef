// What every renderer of the drawing half shares: the surface theme, the
// per-frame budget and the lenient value reads of agent properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_ui/color.hpp"

namespace kelvo_a2ui::render {

using kelvo_base::Json;

// Eight colours as hue, saturation, lightness and alpha.
struct SurfaceTheme {
  kelvo_ui::Hsla background{0, 0, 0.08f, 1};
  kelvo_ui::Hsla surface{0, 0, 0.12f, 1};
  kelvo_ui::Hsla text{0, 0, 0.92f, 1};
  kelvo_ui::Hsla muted{0, 0, 0.62f, 1};
  kelvo_ui::Hsla border{0, 0, 0.24f, 1};
  kelvo_ui::Hsla accent{0.6f, 0.8f, 0.6f, 1};
  kelvo_ui::Hsla accent_text{0, 0, 0.05f, 1};
  kelvo_ui::Hsla danger{0.0f, 0.75f, 0.62f, 1};

  // Every component equal in the total order of floats (so -0 differs
  // from 0, and a NaN equals only itself).
  bool same(const SurfaceTheme& other) const;
  bool light() const { return background.l > 0.5f; }
};

kelvo_ui::Rgba rgba(const kelvo_ui::Hsla& c);
// The colour with its alpha multiplied by `factor`.
kelvo_ui::Rgba tint(const kelvo_ui::Hsla& c, float factor);

// The work of one frame of one view, shared by all of its surfaces. Every
// take saturates at 0.
struct RenderBudget {
  std::uint64_t items = 8192;
  std::uint64_t media_bytes = 16'777'216;
  std::uint64_t nodes = 1024;
  std::uint64_t props_bytes = 4'194'304;

  static void take(std::uint64_t& counter, std::uint64_t amount) { counter = counter > amount ? counter - amount : 0; }
  bool exhausted() const { return items == 0 || media_bytes == 0 || nodes == 0 || props_bytes == 0; }
};

// A length from a JSON number or a text with trailing "px" (all of them
// removed), clamped to 0..1200; nothing for anything else or a non-finite
// value.
std::optional<float> number(const Json& value);
float number(const Json& value, float fallback);
// "true"/"false", a number's JSON text, a string itself, else empty.
std::string string(const Json& value);

// The member, or a shared null when absent.
const Json& member(const Json& object, std::string_view name);
bool is_true(const Json& object, std::string_view name);

}  // namespace kelvo_a2ui::render
