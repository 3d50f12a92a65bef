#include "kelvo_tui/app/scroll_accel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kelvo_tui::app {
namespace {

constexpr std::chrono::nanoseconds kBurstWindow = std::chrono::milliseconds(160);
constexpr float kBurstWindowMs = 160.0f;
constexpr float kGain = 0.35f;
constexpr float kCap = 2.4f;

// Nearest integer, halves away from zero, within 1..kMaxLines. A base step
// that is not a number or huge must not reach an out-of-range conversion.
std::uint32_t whole_lines(float step) {
  if (!(step >= 1.0f)) return 1;
  const float rounded = std::round(step);
  if (!(rounded < static_cast<float>(ScrollAccelState::kMaxLines))) return ScrollAccelState::kMaxLines;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

std::uint32_t ScrollAccelState::tick(ScrollDirection direction, Instant at) {
  if (!enabled) return whole_lines(base_step);

  // Not a number or below 1 counts as 1; a huge base is held to the line cap
  // so that the growth below stays finite.
  const float base = (std::isnan(base_step) || base_step < 1.0f)
                         ? 1.0f
                         : std::min(base_step, static_cast<float>(kMaxLines));
  // An event stamped before the previous one counts as right after it.
  const auto gap = last_at ? std::max(at - *last_at, Instant::duration::zero()) : Instant::duration::zero();
  if (!last_at || last_direction != direction || gap > kBurstWindow) {
    step = base;
  } else {
    const float elapsed_ms =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count()) / 1.0e6f;
    const float closeness = std::clamp((kBurstWindowMs - elapsed_ms) / kBurstWindowMs, 0.0f, 1.0f);
    step = std::min(step + base * closeness * kGain, base * kCap);
  }
  last_at = at;
  last_direction = direction;
  return whole_lines(step);
}

}  // namespace kelvo_tui::app
