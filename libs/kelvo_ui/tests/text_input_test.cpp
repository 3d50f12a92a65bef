#include "kelvo_ui/anchored.hpp"
#include "kelvo_ui/text.hpp"
#include "kelvo_ui/text_input.hpp"

#include <gtest/gtest.h>

namespace kelvo_ui {
namespace {

TEST(Utf16Offsets, ConvertBothWaysAndClamp) {
  const std::string text = "a\u00e9\U0001F600\nb";  // a é 😀 \n b: bytes 1,2,4,1,1; units 1,1,2,1,1
  struct Case {
    std::size_t units;
    std::size_t bytes;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 7}, {5, 8}, {6, 9}, {99, 9}};
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_byte(text, c.units), c.bytes) << c.units;
  }
  EXPECT_EQ(byte_to_utf16(text, 7), 4u);
  EXPECT_EQ(byte_to_utf16(text, 5), 2u);  // inside the emoji: its start
  EXPECT_EQ(utf16_length(text), 6u);
  EXPECT_EQ(utf16_to_bytes(text, {1, 4}), (Range{1, 7}));
  EXPECT_EQ(bytes_to_utf16(text, {3, 9}), (Range{2, 6}));
  EXPECT_TRUE(is_char_boundary(text, 3));
  EXPECT_FALSE(is_char_boundary(text, 4));
}

TEST(MonospaceText, WrapsTruncatesAndAnswersCaretQueries) {
  MonospaceTextSystem ts;
  TextStyle::Resolved st;
  st.font_size = 10;  // 5 px per character, 12.5 px lines
  auto wrapped = ts.shape("hello big world", st, 40.0f);
  ASSERT_EQ(wrapped->lines.size(), 3u);
  EXPECT_EQ(wrapped->lines[1].display, "big ");
  EXPECT_FLOAT_EQ(wrapped->size.height, 37.5f);

  st.truncate = true;
  auto cut = ts.shape("a long title", st, 30.0f);
  ASSERT_EQ(cut->lines.size(), 1u);
  EXPECT_EQ(cut->lines[0].display, "a lon\u2026");
  EXPECT_TRUE(cut->truncated);
  EXPECT_LE(cut->size.width, 30.0f);
  auto fits = ts.shape("short", st, 30.0f);
  EXPECT_EQ(fits->lines[0].display, "short");
  EXPECT_FALSE(fits->truncated);

  st.truncate = false;
  auto two = ts.shape("ab\ncd", st, std::nullopt);
  EXPECT_EQ(two->position_for_index(4), (Point{5, 12.5f}));
  EXPECT_EQ(two->closest_index_for_point({6, 13}), 4u);
  EXPECT_EQ(two->closest_index_for_point({-50, -50}), 0u);
  EXPECT_EQ(two->position_for_index(9), std::nullopt);
}

TEST(Anchored, FlipsOrSnapsIntoTheWindow) {
  const Bounds window{{0, 0}, {400, 300}};
  struct Case {
    AnchoredPlacement placement;
    Size size;
    Point origin;
  };
  const Case cases[] = {
      {{{10, 10}, Corner::TopLeft, FitMode::SwitchAnchor, 0, false}, {100, 50}, {10, 10}},
      {{{380, 10}, Corner::TopLeft, FitMode::SwitchAnchor, 0, false}, {100, 50}, {280, 10}},   // flips left
      {{{10, 290}, Corner::TopLeft, FitMode::SwitchAnchor, 0, false}, {100, 50}, {10, 240}},   // flips up
      {{{380, 290}, Corner::TopLeft, FitMode::SnapToWindow, 8, false}, {100, 50}, {292, 242}}, // pushed in
      {{{50, 50}, Corner::BottomRight, FitMode::SwitchAnchor, 0, false}, {100, 80}, {50, 50}}, // flips both
      {{{10, 10}, Corner::TopLeft, FitMode::SnapToWindow, 0, false}, {500, 50}, {0, 10}},      // wider than window
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_anchored(c.placement, c.size, window).origin, c.origin)
        << c.placement.position.x << "," << c.placement.position.y;
  }
}

}  // namespace
}  // namespace kelvo_ui

// The line cursor gives what the whole-text conversion gives, offsets asked
// rising (as a layout's lines come), repeated, inside a surrogate pair, past
// the end and falling back.
TEST(Utf16ByteCursorTest, AgreesWithTheWholeTextConversion) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z\x80\xE2\x82\xAC!";
  kelvo_ui::Utf16ByteCursor cursor(text);
  for (std::size_t offset : {0u, 1u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 40u, 2u, 0u, 5u}) {
    EXPECT_EQ(cursor.to_byte(offset), kelvo_ui::utf16_to_byte(text, offset)) << offset;
  }
  // Bytes to units, asked the same way and mixed with the other direction.
  for (std::size_t offset : {0u, 1u, 2u, 2u, 3u, 5u, 7u, 8u, 9u, 10u, 11u, 13u, 14u, 40u, 4u, 0u, 12u}) {
    EXPECT_EQ(cursor.to_utf16(offset), kelvo_ui::byte_to_utf16(text, offset)) << offset;
    EXPECT_EQ(cursor.to_byte(offset / 2), kelvo_ui::utf16_to_byte(text, offset / 2)) << offset;
  }
}
