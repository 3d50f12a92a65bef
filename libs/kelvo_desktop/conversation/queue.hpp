// The queued follow-up messages above the composer: the one-line form of a
// message and how many rows show before the list scrolls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_desktop::conversation::queue {

inline constexpr float kRowHeight = 35;

// The text on one line: its first 512 bytes (cut on a character boundary,
// then "…"), white space runs as single spaces. `strip_attachment` drops a last line
// that names an attached image (its thumbnail shows it).
std::string compact(std::string_view text, bool strip_attachment);

// 1 row in a compact window, else up to 3.
std::size_t visible_rows(float height, std::size_t count);

// "Click to edit", and "· Drag to reorder" once there are two.
std::string hint(std::size_t count);

// One entry of a queued row's "More actions" menu and the request it makes.
struct MenuEntry {
  enum class Kind : std::uint8_t { Edit, MoveUp, MoveDown };
  Kind kind = Kind::Edit;
  std::string label;
  std::uint64_t target = 0;  // the neighbour a move goes next to
  bool after = false;        // a move goes after the target, else before it
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
// "Edit", then "Move up" unless first and "Move down" unless last; none
// when `row` is no longer queued.
std::optional<std::vector<MenuEntry>> menu_entries(const std::vector<std::uint64_t>& ids, std::uint64_t row);
// The highlight after Up (-1), Down or Tab (+1), wrapping over the entries.
std::size_t menu_step(std::size_t selected, int delta, std::size_t count);

inline constexpr float kMenuWidth = 158;
inline constexpr float kMenuEdge = 8;
// The menu's top-left corner: 12 px right of and 16 px above the click, then
// kept 8 px inside the window on every side.
std::pair<float, float> menu_origin(float click_x, float click_y, float menu_height, float window_width,
                                    float window_height);

// Dropping the row `dragged` on the row `target`: the move it asks for
// (after the target when dragged downwards), none when either row is gone
// or they are the same.
struct Drop {
  std::uint64_t target = 0;
  bool after = false;
  friend bool operator==(const Drop&, const Drop&) = default;
};
std::optional<Drop> drop(const std::vector<std::uint64_t>& ids, std::uint64_t dragged, std::uint64_t target);
// The drag's pill: the list's width less 138 px, at least 100 px.
float pill_width(float list_width);
// One frame of the drag's scrolling near the list's top or bottom edge (15
// px zones): the new vertical offset (0 is the top, more negative shows later
// rows), clamped to [-max_offset, 0]; the pointer outside the list keeps it.
float autoscroll(float offset, float max_offset, float pointer_y, float top, float height, bool pointer_inside);

}  // namespace kelvo_desktop::conversation::queue
