#pragma once

#include <optional>

#include "kelvo_ui/color.hpp"
#include "kelvo_ui/geometry.hpp"

namespace kelvo_ui {

// A length of the flex layout: auto, pixels, or a fraction of the parent's
// content box.
struct Length {
  enum class Kind : std::uint8_t { Auto, Px, Fraction };
  Kind kind = Kind::Auto;
  float value = 0;
  friend bool operator==(const Length&, const Length&) = default;
  bool is_auto() const { return kind == Kind::Auto; }
  // Resolved against the parent's length; nothing for auto or a fraction of
  // an unknown length.
  std::optional<float> resolve(std::optional<float> parent) const {
    if (kind == Kind::Px) return value;
    if (kind == Kind::Fraction && parent) return value * *parent;
    return std::nullopt;
  }
};
inline constexpr Length auto_length() { return {}; }
inline constexpr Length px(float v) { return {Length::Kind::Px, v}; }
inline constexpr Length rems(float v) { return {Length::Kind::Px, v * kRem}; }
inline constexpr Length relative(float fraction) { return {Length::Kind::Fraction, fraction}; }
inline constexpr Length full() { return relative(1.0f); }

enum class Display : std::uint8_t { Flex, None };
enum class Position : std::uint8_t { Relative, Absolute };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class Align : std::uint8_t { Auto, Start, End, Center, Stretch };
enum class Justify : std::uint8_t { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Overflow : std::uint8_t { Visible, Hidden, Scroll };
enum class FontWeight : std::uint16_t { Normal = 400, Medium = 500, Semibold = 600, Bold = 700 };
enum class Shadow : std::uint8_t { None, Small, Medium, Large };
enum class Cursor : std::uint8_t {
  Default,
  PointingHand,
  IBeam,
  OpenHand,
  ClosedHand,
  ResizeLeftRight,
  ResizeUpDown,
  ResizeUpLeftDownRight,
  ResizeUpRightDownLeft,
};
enum class WhiteSpace : std::uint8_t { Normal, NoWrap };

// Inherited by descendants unless they set their own.
struct TextStyle {
  std::optional<Rgba> color;
  std::optional<float> font_size;
  std::optional<float> line_height;
  std::optional<FontWeight> weight;
  std::optional<WhiteSpace> white_space;
  std::optional<bool> truncate;  // one line, cut with an ellipsis

  struct Resolved {
    Rgba color{0, 0, 0, 1};
    float font_size = 16;
    float line_height = 0;  // 0: the font's own
    FontWeight weight = FontWeight::Normal;
    WhiteSpace white_space = WhiteSpace::Normal;
    bool truncate = false;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  Resolved resolve(const Resolved& parent) const {
    Resolved r = parent;
    if (color) r.color = *color;
    if (font_size) r.font_size = *font_size;
    if (line_height) r.line_height = *line_height;
    if (weight) r.weight = *weight;
    if (white_space) r.white_space = *white_space;
    if (truncate) r.truncate = *truncate;
    return r;
  }
};

struct Style {
  Display display = Display::Flex;
  Position position = Position::Relative;
  EdgesOf<Length> inset;  // absolute placement against the parent's padding box
  Length width, height, min_width, min_height, max_width, max_height;
  FlexDirection direction = FlexDirection::Row;
  float grow = 0;
  float shrink = 1;
  Length basis;
  Align align_items = Align::Stretch;
  Align align_self = Align::Auto;
  Justify justify = Justify::Start;
  float gap_x = 0;  // between columns of a row
  float gap_y = 0;  // between rows of a column
  Edges padding;
  EdgesOf<Length> margin = EdgesOf<Length>::all(px(0));  // auto margins take the free space
  Edges border;
  Overflow overflow_x = Overflow::Visible;
  Overflow overflow_y = Overflow::Visible;

  std::optional<Rgba> background;
  Rgba border_color = kTransparent;
  Corners radius;
  Shadow shadow = Shadow::None;
  float opacity = 1;
  std::optional<Cursor> cursor;
  TextStyle text;
};

// Partial styles laid over the base while hovered, pressed or focused.
struct StyleRefinement {
  std::optional<Rgba> background;
  std::optional<Rgba> border_color;
  std::optional<float> opacity;
  std::optional<Rgba> text_color;
  void apply(Style& s) const {
    if (background) s.background = *background;
    if (border_color) s.border_color = *border_color;
    if (opacity) s.opacity = *opacity;
    if (text_color) s.text.color = *text_color;
  }
};

}  // namespace kelvo_ui
