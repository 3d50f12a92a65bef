// The transcript's own scrollbar, as arithmetic: the track a list gives in
// a bar of some height, where its thumb sits, what a press on the track and
// a drag make of the position (0 at the top, 1 at the end), the percentage
// badge's place; and the small thumb of the little scroll containers.
#pragma once

#include <optional>

namespace kelvo_desktop::conversation::scrollbar {

// Inside the bar: 3 px above the track, 8 below.
inline constexpr float kTrackInset = 3;
inline constexpr float kBadgeHeight = 22;

struct Track {
  float length = 0;      // the usable track: bar height − 11
  float thumb = 0;       // the thumb's length
  float max_offset = 0;  // how far the list scrolls
};

// No track unless the list scrolls, has a viewport and the track is longer
// than 2 px.
std::optional<Track> read(float bar_height, float viewport, float max_offset);

// The position shown: a drag's while dragging, 1 while following the end,
// else the scroll offset over the maximum; 0 without a track.
float position(const std::optional<Track>& track, std::optional<float> dragging, bool follows_end, float offset);
int percent(float position);

// The thumb's top from the bar's top.
float thumb_top(const Track& t, float position);

// A press at y (from the bar's top): where in the thumb it took it (0.5
// when outside), and the position to jump to when it missed the thumb.
struct Press {
  float grab = 0.5F;
  std::optional<float> jump;
};
Press press(const Track& t, float y, float position);
// The position a drag at y reaches with the thumb held at `grab`.
float drag(const Track& t, float y, float grab);
// One step of the accessible increment (+0.01) or decrement.
float step(float position, bool up);

// The badge's top beside the thumb, kept inside the viewport.
float badge_top(const Track& t, float position, float viewport_height);

// The small thumb of a container `height` high (its viewport), content
// scrolled by `offset` of `max_offset`: its top (from the canvas top) and
// height; nothing when nothing scrolls.
struct SmallThumb {
  float top = 0;
  float height = 0;
};
std::optional<SmallThumb> small_thumb(float height, float viewport, float max_offset, float offset);

}  // namespace kelvo_desktop::conversation::scrollbar
