// The reasoning-effort control's arithmetic: level names and inks, the
// level a trigger or slider shows, where a pointer lands on the slider, and
// the animated "ultra" track's paint for one moment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"

namespace kelvo_desktop::model::effort {

// "Auto" for the empty id, "Off" for "off" and "none", "Extra high" for
// "xhigh", else the id with its first character upper-cased.
std::string effort_name(std::string_view level);
// The level's ink over the chrome background ("ultra" violet, else blue).
Rgba effort_color(const ChromeColors& colors, std::string_view level);
// The trigger's level ink over `background`: violet for "ultra", else muted.
Rgba trigger_ink(const ChromeColors& colors, std::string_view level, const Rgba& background);

// The level shown: the preview choice, else the panel's selection, else 0,
// clamped to the levels; the current effort when no level is listed.
std::size_t displayed_index(std::optional<std::size_t> choice, std::optional<std::size_t> selected, std::size_t n);
std::string displayed_level(const std::vector<std::string>& levels, const std::string& current,
                            std::optional<std::size_t> choice, std::optional<std::size_t> selected);

// The thumb's travel: 14 px in from each end of the slider.
inline constexpr float kThumbInset = 14;
// The level under a pointer at `x` on a slider starting at `left`.
std::size_t slider_index(float x, float left, float width, std::size_t n);
// Level j's centre from the slider's left edge.
float level_centre(std::size_t j, std::size_t n, float width);

// The "ultra" fill for a box and the 8 s animation's progress t in 0..1:
// two gradient segments and the sparkles that drift right to left.
namespace track {
struct Segment {
  float x = 0, y = 0, w = 0, h = 0;
  Rgba from, to;  // left to right
  bool rounded_left = false;
};
struct Sparkle {
  float cx = 0, cy = 0, r = 0;
  float brightness = 0;  // the core's opacity; the halo (2.5 r) has 0.13 of it
};
struct Paint {
  Segment left, right;
  std::vector<Sparkle> sparkles;
};
Paint paint(float x, float y, float w, float h, float t);
}  // namespace track

}  // namespace kelvo_desktop::model::effort
