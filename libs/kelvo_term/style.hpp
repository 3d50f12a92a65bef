// Colours, text modifiers and styles of terminal cells.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvo_term {

// The terminal's default colour, one of the 256 indexed colours, or 24-bit
// RGB. The first 16 indices are the named ANSI colours.
struct Color {
  enum class Kind : std::uint8_t { Reset, Indexed, Rgb };
  // Tells which of the fields below count; the default is the terminal's own colour.
  Kind kind = Kind::Reset;
  std::uint8_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color reset() { return {}; }
  // The fields a kind does not use are set to 0, since the defaulted comparison looks at every
  // field and leftovers would make equal colours differ.
  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, 0, r, g, b}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

namespace colors {
inline constexpr Color kBlack = Color::indexed(0);
inline constexpr Color kRed = Color::indexed(1);
inline constexpr Color kGreen = Color::indexed(2);
inline constexpr Color kYellow = Color::indexed(3);
inline constexpr Color kBlue = Color::indexed(4);
inline constexpr Color kMagenta = Color::indexed(5);
inline constexpr Color kCyan = Color::indexed(6);
// ANSI calls index 7 white; here it is the gray, and kWhite is the bright white at 15.
inline constexpr Color kGray = Color::indexed(7);
inline constexpr Color kDarkGray = Color::indexed(8);
inline constexpr Color kLightRed = Color::indexed(9);
inline constexpr Color kLightGreen = Color::indexed(10);
inline constexpr Color kLightYellow = Color::indexed(11);
inline constexpr Color kLightBlue = Color::indexed(12);
inline constexpr Color kLightMagenta = Color::indexed(13);
inline constexpr Color kLightCyan = Color::indexed(14);
inline constexpr Color kWhite = Color::indexed(15);
}  // namespace colors

// Bit set of SGR text attributes.
enum class Modifier : std::uint16_t {
  None = 0,
  Bold = 1 << 0,
  Dim = 1 << 1,
  Italic = 1 << 2,
  Underlined = 1 << 3,
  SlowBlink = 1 << 4,
  RapidBlink = 1 << 5,
  Reversed = 1 << 6,
  Hidden = 1 << 7,
  CrossedOut = 1 << 8,
};
constexpr Modifier operator|(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint16_t>(a) & static_cast<std::uint16_t>(b));
}
// Also sets the bits that no attribute uses (~Bold is 0xFFFE), so the result serves as a mask for
// & and not as a set of attributes.
constexpr Modifier operator~(Modifier a) { return static_cast<Modifier>(~static_cast<std::uint16_t>(a)); }
// With several bits in `bit`, one in common is enough; with None the answer is false.
constexpr bool has(Modifier set, Modifier bit) { return (set & bit) != Modifier::None; }

// A style patch: what is unset leaves the cell's value as it was.
struct Style {
  // Unset is not the same as Color::reset(): unset keeps the colour underneath, while reset
  // replaces it with the terminal's default.
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  // Attributes to switch on and to switch off. add and remove keep the two sets disjoint, and
  // patch does so when both of its inputs are; setting the fields directly bypasses this.
  Modifier add_modifier = Modifier::None;
  Modifier sub_modifier = Modifier::None;

  constexpr Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
  constexpr Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
  constexpr Style with_underline_color(Color c) const { Style s = *this; s.underline_color = c; return s; }
  constexpr Style add(Modifier m) const {
    Style s = *this;
    s.add_modifier = s.add_modifier | m;
    // The latest call wins: remove(Bold) followed by add(Bold) leaves Bold in add_modifier only.
    s.sub_modifier = s.sub_modifier & ~m;
    return s;
  }
  constexpr Style remove(Modifier m) const {
    Style s = *this;
    // Removal is recorded and not just dropped from the added set, so the patch also switches the
    // attribute off in what it is laid over.
    s.sub_modifier = s.sub_modifier | m;
    s.add_modifier = s.add_modifier & ~m;
    return s;
  }
  // `other` laid over this one.
  constexpr Style patch(const Style& other) const {
    Style s = *this;
    if (other.fg) s.fg = other.fg;
    if (other.bg) s.bg = other.bg;
    if (other.underline_color) s.underline_color = other.underline_color;
    // The other style wins each conflict. Bold and Italic added here, under a patch that removes
    // Bold and adds Underlined, give Italic and Underlined added and Bold removed.
    s.add_modifier = (s.add_modifier & ~other.sub_modifier) | other.add_modifier;
    s.sub_modifier = (s.sub_modifier & ~other.add_modifier) | other.sub_modifier;
    return s;
  }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace kelvo_term
