// Value readers: colours, padding, border shapes and the border shorthand.
#include "kelvo_theme/properties.hpp"

#include <gtest/gtest.h>

namespace kelvo_theme {
namespace {

namespace colors = kelvo_term::colors;

TEST(PropertyValues, Colors) {
  // Short hex doubles its digits: "#f80" reads as ff, 88, 00, giving 255, 136, 0. The text ending
  // in a two-byte character has six bytes after "#", so counting bytes alone would let it through.
  // Names ignore case, but "rgb(" must be lower case. Numbers may carry a plus sign or leading
  // zeros and stop at 255.
  struct Case {
    const char* text;
    std::optional<Color> expected;
  } cases[] = {
      {"#FFF", Color::rgb(255, 255, 255)},
      {"#f80", Color::rgb(255, 136, 0)},
      {" #1a2B3c ", Color::rgb(26, 43, 60)},
      {"#ff000", std::nullopt},
      {"#ff00000", std::nullopt},
      {"#ffff\xc3\xa9", std::nullopt},
      {"#ggg", std::nullopt},
      {"RESET", Color::reset()},
      {"Transparent", Color::reset()},
      {"Grey", colors::kGray},
      {"DARKGREY", colors::kDarkGray},
      {"lightmagenta", colors::kLightMagenta},
      {"orange", Color::rgb(255, 165, 0)},
      {"pink", Color::rgb(255, 192, 203)},
      {"rgb( 10 , 20 , 30 )", Color::rgb(10, 20, 30)},
      {"rgb(010,+20,0)", Color::rgb(10, 20, 0)},
      {"rgb(10,20)", std::nullopt},
      {"rgb(10,20,30,)", std::nullopt},
      {"rgb(256,0,0)", std::nullopt},
      {"rgb(-1,0,0)", std::nullopt},
      {"RGB(1,2,3)", std::nullopt},
      {"rgb(1 2 3)", std::nullopt},
      {"ansi(42)", Color::indexed(42)},
      {"ansi( +042 )", Color::indexed(42)},
      {"ansi(256)", std::nullopt},
      {"ansi()", std::nullopt},
      {"navy", std::nullopt},
      {"darkred", std::nullopt},
      {"lightgray", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_color(c.text), c.expected) << c.text;
}

TEST(PropertyValues, Padding) {
  // Missing sides are filled from the given ones: "1 2 3" takes its fourth value from the second
  // and becomes 1, 2, 3, 2. Numbers end at 65535, and units are refused. The em space literal is
  // split in two because a following "3" would be read as part of the hex escape.
  struct Case {
    const char* text;
    std::optional<Padding> expected;
  } cases[] = {
      {"1", Padding{1, 1, 1, 1}},
      {"1 2", Padding{1, 2, 1, 2}},
      {" 1\t 2\xe2\x80\x83"
       "3 ",
       Padding{1, 2, 3, 2}},  // an em space separates too
      {"1 2 3 4", Padding{1, 2, 3, 4}},
      {"65535 0", Padding{65535, 0, 65535, 0}},
      {"1 2 3 4 5", std::nullopt},
      {"1px", std::nullopt},
      {"65536", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_padding(c.text), c.expected) << c.text;
}

TEST(PropertyValues, BorderShapesAndRadius) {
  struct Case {
    const char* text;
    // An empty optional means the word was not recognised, while BorderShape::None is a valid
    // answer that "none" and "hidden" give.
    std::optional<BorderShape> shape;
  } shapes[] = {
      {"none", BorderShape::None},
      {"Hidden", BorderShape::None},
      {"solid", BorderShape::Plain},
      {"SINGLE", BorderShape::Plain},
      {" rounded ", BorderShape::Rounded},
      {"double", BorderShape::Double},
      {"heavy", BorderShape::Thick},
      {"bold", BorderShape::Thick},
      {"dashed", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : shapes) EXPECT_EQ(parse_border_shape(c.text), c.shape) << c.text;
  // Zero means square corners and a positive number rounded ones, whatever its size, within the
  // same 65535 limit as padding.
  Case radii[] = {
      {"0", BorderShape::Plain}, {"3", BorderShape::Rounded}, {"+3", BorderShape::Rounded},
      {"-1", std::nullopt},      {"3px", std::nullopt},       {"65536", std::nullopt},
  };
  for (const Case& c : radii) EXPECT_EQ(parse_border_radius(c.text), c.shape) << c.text;
  // BorderShape::None has no line type to draw with, so the conversion returns nothing and its
  // result must be checked before use.
  EXPECT_EQ(border_type(BorderShape::None), std::nullopt);
  EXPECT_EQ(border_type(BorderShape::Double), kelvo_term::BorderType::Double);
}

TEST(PropertyValues, BorderShorthand) {
  // Words are tried one at a time in either order, and the first shape and the first colour found
  // are kept: "solid double" stays Plain, "red blue" stays red. Unreadable words such as "1px" are
  // skipped, so the reader does not fail but leaves parts unset, down to both for empty text.
  struct Case {
    const char* text;
    BorderShorthand expected;
  } cases[] = {
      {"rounded red", {BorderShape::Rounded, colors::kRed}},
      {"red rounded", {BorderShape::Rounded, colors::kRed}},
      {"1px solid #ff0000", {BorderShape::Plain, Color::rgb(255, 0, 0)}},
      {"solid double", {BorderShape::Plain, std::nullopt}},
      {"red blue", {std::nullopt, colors::kRed}},
      {"", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_border_shorthand(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kelvo_theme
