// The queued follow-up messages above the composer: the one-line form of a
// message and how many rows show before the list scrolls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo_desktop::conversation::queue {

inline constexpr float kRowHeight = 35;

// The text on one line: its first 512 bytes (cut on a character boundary),
// white space runs as single spaces. `strip_attachment` drops a last line
// that names an attached image (its thumbnail shows it).
std::string compact(std::string_view text, bool strip_attachment);

// 1 row in a compact window, else up to 3.
std::size_t visible_rows(float height, std::size_t count);

// "Click to edit", and "· Drag to reorder" once there are two.
std::string hint(std::size_t count);

}  // namespace kelvo_desktop::conversation::queue
