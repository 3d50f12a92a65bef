// Typed readings of stylesheet value text: colours, padding, border shapes
// and the border shorthand. Each reader is a pure function of one value: it
// gives a value or nothing, and never fails otherwise. Every reader first
// trims Unicode white space from both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvo_term/style.hpp"
#include "kelvo_term/widgets/block.hpp"

namespace kelvo_theme {

using kelvo_term::Color;

// None asks for no border; the others are the terminal's line styles.
enum class BorderShape : std::uint8_t { None, Plain, Rounded, Double, Thick };

// The terminal's border line style, or nothing for BorderShape::None.
std::optional<kelvo_term::BorderType> border_type(BorderShape shape);

struct Padding {
  std::uint16_t top = 0;
  std::uint16_t right = 0;
  std::uint16_t bottom = 0;
  std::uint16_t left = 0;
  friend bool operator==(const Padding&, const Padding&) = default;
};

struct BorderShorthand {
  std::optional<BorderShape> shape;
  std::optional<Color> color;
  friend bool operator==(const BorderShorthand&, const BorderShorthand&) = default;
};

// "#rrggbb", "#rgb", "rgb(r, g, b)", "ansi(n)", "reset"/"transparent" and
// the 16 terminal colour names plus orange, purple, silver and pink. The 16
// named colours are the palette's indices 0 to 15.
std::optional<Color> parse_color(std::string_view text);
// One to four counts, as CSS spreads them over top, right, bottom, left.
std::optional<Padding> parse_padding(std::string_view text);
// none/hidden, plain/solid/single, rounded, double, bold/thick/heavy, in any case.
std::optional<BorderShape> parse_border_shape(std::string_view text);
// A count: 0 is Plain, anything larger Rounded.
std::optional<BorderShape> parse_border_radius(std::string_view text);
// The first token that is a shape, and the first other token that is a
// colour; widths and extra tokens are ignored.
BorderShorthand parse_border_shorthand(std::string_view text);

// An unsigned decimal: an optional "+", then ASCII digits only, at most
// `max`. The text is taken as it is (callers trim).
std::optional<std::uint32_t> parse_count(std::string_view text, std::uint32_t max);

}  // namespace kelvo_theme
