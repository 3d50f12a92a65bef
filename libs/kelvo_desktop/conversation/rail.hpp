// The turn rail beside the transcript, as arithmetic: a tick per turn down
// a narrow strip (squeezed to one every 8 px when there are many), the turn
// a pointer or the wheel points at, the turn it marks as current, the
// preview card's texts and place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/conversation/message.hpp"

namespace kelvo_desktop::conversation::rail {

inline constexpr float kStripLeft = 8;
inline constexpr float kStripWidth = 20;
inline constexpr float kTickGap = 8;
inline constexpr float kWheelStep = 24;  // px of wheel per turn

// A strip `height` px high for `turns` turns.
struct Geometry {
  float height = 0;
  std::size_t turns = 0;
  float span = 0;
  float margin = 0;
  std::size_t ticks = 0;
};
Geometry geometry(float height, std::size_t turns);
// The tick a turn is drawn at, and a tick's y from the strip's top (unrounded).
std::size_t tick_of(const Geometry& g, std::size_t turn);
float tick_y(const Geometry& g, std::size_t tick);
// The turn under a pointer `y` px below the strip's top.
std::size_t turn_at(const Geometry& g, float y);

// How a tick is drawn.
struct TickLook {
  float opacity = 0;
  float width = 0;
  friend bool operator==(const TickLook&, const TickLook&) = default;
};
TickLook tick_look(std::size_t tick, std::size_t current_tick, std::size_t hovered_tick);

// The turn the rail marks: a pending jump's, the last while following the
// end, else the last that starts at or before the first visible row.
std::size_t current_turn(const std::vector<std::size_t>& turn_starts, std::optional<std::size_t> pending_jump,
                         bool follows_end, std::size_t first_visible);

// A hover kept between frames: the turn previewed and the history's turn
// shift when it was taken.
struct Hover {
  std::optional<std::size_t> hovered;
  std::uint64_t shift = 0;
  float wheel = 0;  // wheel movement not yet applied, in turns
};
// The hovered turn still valid after older turns arrived, if any.
std::optional<std::size_t> valid_hover(const Hover& h, std::uint64_t turn_shift, std::size_t turns);
std::size_t displayed_turn(const Hover& h, std::uint64_t turn_shift, std::size_t turns, std::size_t current);
// "Turn 2 of 5", or "Turn 2 of 5 loaded" while older history is not loaded.
std::string status_text(std::size_t displayed, std::size_t turns, bool more_history);

// A wheel of `delta_px` (positive towards the end) over the strip from
// `base`: the turn previewed next; the fraction stays in `h.wheel`.
std::size_t wheel(Hover& h, float delta_px, std::size_t base, std::size_t turns);

// The one-line preview of a text: its first 240 characters (as markdown:
// only the text and inline code, a space at each break and block end), the
// white space collapsed, "…" when the text went on.
std::string brief(std::string_view text, bool markdown);

// The card's texts for the turn starting at `start` (a message index):
// the prompt ("Image" or "Message" when it has no text) and the start of
// the nearest answer before the next turn's first message (`end`).
struct Preview {
  std::string prompt;
  std::optional<std::string> reply;
};
Preview preview(const std::vector<SharedMessage>& messages, std::size_t start, std::size_t end);
// The card's estimated height and its top inside the strip.
float card_height(bool reply);
float card_top(float tick_y, float card_h, float strip_height);

}  // namespace kelvo_desktop::conversation::rail
