/*
 * Converts between scroll positions from 0 to 1 and pixels in the bar. read sizes the thumb,
 * thumb_top places it, and drag is the inverse of thumb_top. The grab that press returns has to be
 * passed to the drags that follow, or the thumb would slip under the pointer.
 */
#include "kelvo_desktop/conversation/scrollbar.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo_desktop::conversation::scrollbar {

std::optional<Track> read(float bar_height, float viewport, float max_offset) {
  const float length = bar_height - 11;
  // Written as negations so that NaN is refused too. A length above 2 also keeps the clamp's lower
  // bound below its upper one.
  if (!(max_offset > 0) || !(viewport > 0) || !(length > 2)) return std::nullopt;
  const float least = std::min(length / 2, 26.0F);
  // A bar of 211 with viewport 300 and maximum 700 has length 200 and a thumb of 60.
  const float thumb = std::clamp(length * viewport / (viewport + max_offset), least, length - 1);
  return Track{length, thumb, max_offset};
}

float position(const std::optional<Track>& track, std::optional<float> dragging, bool follows_end, float offset) {
  if (dragging) return std::clamp(*dragging, 0.0F, 1.0F);
  if (!track) return 0;
  if (follows_end) return 1;
  return std::clamp(offset / track->max_offset, 0.0F, 1.0F);
}

int percent(float position) { return static_cast<int>(std::lround(std::clamp(position, 0.0F, 1.0F) * 100)); }

float thumb_top(const Track& t, float position) { return kTrackInset + (t.length - t.thumb) * position; }

Press press(const Track& t, float y, float position) {
  Press out;
  const float top = thumb_top(t, position);
  const float grab = (y - top) / t.thumb;
  out.grab = grab >= 0 && grab <= 1 ? grab : 0.5F;
  // On a miss the grab is 0.5, so the jump centres the thumb on y as far as the ends allow.
  if (y < top || y > top + t.thumb) out.jump = drag(t, y, out.grab);
  return out;
}

float drag(const Track& t, float y, float grab) {
  const float room = t.length - t.thumb;
  if (room <= 0) return 0;
  return std::clamp((y - kTrackInset - grab * t.thumb) / room, 0.0F, 1.0F);
}

float step(float position, bool up) { return std::clamp(position + (up ? 0.01F : -0.01F), 0.0F, 1.0F); }

float badge_top(const Track& t, float position, float viewport_height) {
  const float centre = t.thumb / 2 + (t.length - t.thumb) * position + kTrackInset;
  return std::clamp(centre - kBadgeHeight / 2, 0.0F, std::max(viewport_height - 82, 0.0F));
}

std::optional<SmallThumb> small_thumb(float height, float viewport, float max_offset, float offset) {
  if (!(max_offset > 0)) return std::nullopt;
  const float thumb = std::max(20.0F, height * viewport / (max_offset + viewport));
  return SmallThumb{std::clamp(offset / max_offset, 0.0F, 1.0F) * (height - thumb), thumb};
}

}  // namespace kelvo_desktop::conversation::scrollbar
