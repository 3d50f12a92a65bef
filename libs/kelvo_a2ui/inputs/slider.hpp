// The "Slider" input without drawing: its normalised range, the value at a
// track position, keyboard steps, the shown value text and the geometry of
// rail, fill and thumb. The drawing half keeps a Track per element id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::inputs::slider {

using kelvo_base::Json;

struct Scale {
  double min = 0;
  double max = 100;
  double step = 1;

  static Scale from(const Json& props);
  // The value at a track fraction (0 the left end, 1 the right end).
  double at(double fraction) const;
};

// "value" when it is a number, else the minimum, clamped into the range.
double shown_value(const Scale& scale, const Json& props);
// The shown value in plain decimal followed by "unit" (50%).
std::string value_text(const Scale& scale, const Json& props);

// Keyed element state of one slider.
struct Track {
  float left = 0, top = 0, width = 0, height = 0;  // last painted bounds
  bool dragging = false;
};
// The track fraction under a pointer at window x.
double fraction_at(const Track& track, double x);

enum class Key { Right, Up, Left, Down, Home, End };
std::optional<Key> key_from_name(std::string_view name);
// The value a key sends; it is sent even when unchanged.
double key_value(const Scale& scale, double shown, Key key);

struct Rect {
  float left = 0, top = 0, width = 0, height = 0, radius = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
struct Paint {
  Rect rail, fill, thumb;
};
// Rail, fill and thumb inset 7 px in the track's bounds.
Paint paint(const Track& track, const Scale& scale, double shown);

}  // namespace kelvo_a2ui::inputs::slider
