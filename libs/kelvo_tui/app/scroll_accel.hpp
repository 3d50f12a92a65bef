// Mouse-wheel acceleration: wheel events that follow each other quickly in
// the same direction scroll further per event, up to 2.4 times the base
// step; a pause of more than 160 ms or a change of direction starts again at
// the base step. One state per scrollable view; event times are monotonic
// instants handed in by the owner.
#pragma once

#include <cstdint>
#include <optional>

#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app {

enum class ScrollDirection : std::uint8_t { Up, Down };

struct ScrollAccelState {
  // Time of the previous wheel event while acceleration is on.
  std::optional<Instant> last_at;
  // Lines per event without acceleration; set by the owner.
  float base_step = 1.0f;
  // Acceleration on; set by the owner.
  bool enabled = false;
  // The current, possibly accelerated, lines per event.
  float step = 1.0f;
  std::optional<ScrollDirection> last_direction;

  // Lines to scroll for a wheel event at `at`, at least 1 (and at most
  // kMaxLines, whatever the base step).
  std::uint32_t tick(ScrollDirection direction, Instant at);

  static constexpr std::uint32_t kMaxLines = 65535;

  friend bool operator==(const ScrollAccelState&, const ScrollAccelState&) = default;
};

}  // namespace kelvo_tui::app
