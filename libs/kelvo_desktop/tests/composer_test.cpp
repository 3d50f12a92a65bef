/*
 * Checks how the composer converts between UTF-16 units, byte offsets and row and column
 * positions, and how a draft becomes what is drawn. A document is built from text, a caret and an
 * optional composition, and the shown text with its caret and underline is derived from it.
 * Offsets inside documents are bytes.
 */
#include "kelvo_desktop/composer/composer.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::composer {
namespace {

TEST(ComposerPositions, Utf16ToBytesFallsToCharacterStarts) {
  const std::string text = "a\U0001F600b";
  // The emoji takes two UTF-16 units and four bytes. Unit 2 falls inside its pair and drops back
  // to byte 1, while units 5 and 6 lie past the end and stop at 6.
  const std::size_t want[] = {0, 1, 1, 5, 6, 6, 6};
  for (std::size_t u = 0; u < std::size(want); ++u) EXPECT_EQ(bytes(text, {u, u}).start, want[u]) << u;
  EXPECT_EQ(bytes("", {0, 3}), (TextRange{0, 0}));
  // The ends are converted on their own, never reordered.
  EXPECT_EQ(bytes(text, {4, 1}), (TextRange{6, 1}));
}

TEST(ComposerPositions, BytesToUtf16) {
  EXPECT_EQ(units("\u00e9\U0001F600", {0, 6}), (TextRange{0, 3}));
  EXPECT_EQ(units("ab\n\u00e9", {1, 5}), (TextRange{1, 4}));
}

TEST(ComposerPositions, RowsAndColumns) {
  const std::string text = "ab\ncd";
  EXPECT_EQ(byte_offset(text, 1, 1), 4u);
  EXPECT_EQ(byte_offset(text, 0, 5), 5u);  // past its row: the end of the text
  EXPECT_EQ(byte_offset(text, 3, 0), 5u);
  EXPECT_EQ(byte_offset(text, 0, 2), 2u);
  EXPECT_EQ(byte_offset("", 0, 0), 0u);
  EXPECT_EQ(position(text, 4), (RowColumn{1, 1}));
  EXPECT_EQ(position(text, 3), (RowColumn{1, 0}));
  // Columns count scalars, not bytes.
  const std::string wide = "\u00e9\U0001F600x\n";
  EXPECT_EQ(position(wide, 6), (RowColumn{0, 2}));
  EXPECT_EQ(byte_offset(wide, 0, 2), 6u);
  EXPECT_EQ(byte_offset(wide, 1, 0), 8u);
  // These are all character starts, so converting to a position and back must lose nothing. Byte 8
  // is the empty row after the line feed.
  for (std::size_t b : {0u, 2u, 6u, 7u, 8u}) {
    const RowColumn rc = position(wide, b);
    EXPECT_EQ(byte_offset(wide, rc.first, rc.second), b) << b;
  }
}

TEST(ComposerDocument, CompositionSitsAtTheCaret) {
  // The caret is row 0, column 2, which is byte 3 because é takes two bytes. The composed ô then
  // fills bytes 3 to 5.
  Document d = document("héllo", {0, 2}, std::string("ô"));
  EXPECT_EQ(d.text, "héôllo");
  EXPECT_EQ(d.marked, (TextRange{3, 5}));
  EXPECT_EQ(d.selection, (TextRange{5, 5}));
  Shown s = shown(d, true);
  EXPECT_EQ(s.text, "héôllo");
  EXPECT_EQ(s.caret, 5u);
  EXPECT_EQ(s.underline, (TextRange{3, 5}));

  Document plain = document("ab\n", {1, 0}, std::nullopt);
  EXPECT_EQ(plain.selection, (TextRange{3, 3}));
  EXPECT_FALSE(plain.marked);
  // The trailing space gives the caret after a final line feed a glyph.
  EXPECT_EQ(shown(plain, true).text, "ab\n ");
  // Not live: the plain draft, no caret, no underline.
  const Shown idle = shown(d, false);
  EXPECT_FALSE(idle.caret);
  EXPECT_FALSE(idle.underline);

  const Shown empty = shown(document("", {0, 0}, std::nullopt), true);
  EXPECT_TRUE(empty.placeholder);
  EXPECT_EQ(empty.text, kPlaceholder);
  EXPECT_EQ(empty.caret, 0u);
}

TEST(ComposerDocument, MaxHeight) {
  EXPECT_FLOAT_EQ(max_height(300, 2, 1), 19);
  // 32 % of 720 is 230.4. The same share of 2000 would be 640, but the result is held at 264.
  EXPECT_FLOAT_EQ(max_height(720, 0, 0), 230.4F);
  EXPECT_FLOAT_EQ(max_height(2000, 0, 0), 264);
  EXPECT_FLOAT_EQ(max_height(400, 5, 3), 38);
}

}  // namespace
}  // namespace kelvo_desktop::composer
