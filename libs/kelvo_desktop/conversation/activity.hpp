// The activity line's sweep: a sheen over the working status with a clear
// band that crosses it left to right during the first 84% of each cycle.
// Here as the stretches to paint for one frame.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo_desktop::conversation::activity {

// One cycle of the sweep, and the frames a second it is drawn at.
inline constexpr double kCycleSeconds = 2.05;
inline constexpr float kFramesPerSecond = 30;
// The sheen's strength away from the band.
inline constexpr float kStrength = 0.33F;

// The band's width for a label `width` wide: 0.36 × width within 22 … 76.
float band(float width);

// A left-to-right stretch from x0 to x1 whose sheen strength runs from a0
// to a1 (multiplies the sheen colour's alpha).
struct Stretch {
  float x0 = 0;
  float x1 = 0;
  float a0 = 0;
  float a1 = 0;
  friend bool operator==(const Stretch&, const Stretch&) = default;
};
// The stretches of one frame at progress p (0 … 1), empty ones left out.
std::vector<Stretch> stretches(float width, float progress);

// The status text wants its whole text as a tooltip from this length on.
inline constexpr std::size_t kTooltipBytes = 33;

// The key of a window's sheen for a colour: 0xRRGGBBAA of its channels
// scaled by 255 and truncated.
std::uint32_t packed(float r, float g, float b, float a);

}  // namespace kelvo_desktop::conversation::activity
