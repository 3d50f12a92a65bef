// A project tab's colour set, gleam and badge for the chrome's colours and
// the project's label.
#include "kelvo_desktop/model/tab_look.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::model::tab_look {
namespace {

ChromeColors with_accent(std::uint32_t accent) {
  ChromeColors c = chrome_colors(std::nullopt);
  c.selection = rgb_hex(accent);
  return c;
}

TEST(TabLook, ColourSetsOnDarkAndLightBases) {
  const Rgba cream = rgb_hex(0xFFF9ED);
  // The default theme's accent is dark: cream rims and fills, a faint shine.
  const ChromeColors dark = with_accent(0x343330);
  const Surface s = surface(dark, std::nullopt);
  EXPECT_FALSE(s.light);
  EXPECT_EQ(s.rim_top, over(cream, 0.39F, dark.selection));
  EXPECT_EQ(s.rim_bottom, over(cream, 0.15F, dark.selection));
  EXPECT_EQ(s.fill_top, over(cream, 0.115F, dark.selection));
  EXPECT_EQ(s.fill_bottom, over(cream, 0.045F, dark.selection));
  EXPECT_EQ(inner_shine(s), 0.14F);
  EXPECT_EQ(badge_surface(s), s.fill_top);
  EXPECT_GE(contrast(relative_luminance(s.ink), relative_luminance(s.fill_top)), 4.5);

  // A red label on the dark base tints it with the dark column's red.
  const Surface red = surface(dark, Label::Red);
  EXPECT_EQ(red.fill_top, over(cream, 0.115F, over(rgb_hex(0xFF6961), 0.14F, dark.selection)));

  // #767676 is light, but its darkened bottom is not: the inside is flat.
  const Surface grey = surface(with_accent(0x767676), std::nullopt);
  EXPECT_TRUE(grey.light);
  EXPECT_EQ(grey.fill_top, rgb_hex(0x767676));
  EXPECT_EQ(grey.fill_bottom, rgb_hex(0x767676));
  EXPECT_EQ(grey.rim_bottom, over(Rgba{0, 0, 0, 1}, 0.28F, rgb_hex(0x767676)));
  EXPECT_EQ(inner_shine(grey), 0.85F);

  const Surface white = surface(with_accent(0xF0F0F0), std::nullopt);
  EXPECT_TRUE(white.light);
  EXPECT_EQ(white.fill_top, over(cream, 0.44F, rgb_hex(0xF0F0F0)));
  EXPECT_EQ(badge_surface(white), white.fill_bottom);
}

TEST(TabLook, TheGleamIsBrightestHalfWayAndGoneAtItsEnds) {
  EXPECT_EQ(glint(0).strength, 0);
  EXPECT_EQ(glint(1).strength, 0);
  EXPECT_FLOAT_EQ(glint(0.5F).strength, 1);
  EXPECT_FLOAT_EQ(glint(0.5F).left, 0.29F);
  EXPECT_FLOAT_EQ(glint(0.25F).strength, 0.75F);
  EXPECT_EQ(glint(2).strength, 0);  // past the end: nothing
}

TEST(TabLook, BadgesByLabelCountAndKind) {
  const Rgba ink = rgb_hex(0xEFEEEB);
  const Rgba dark = rgb_hex(0x343330);
  const Rgba light = rgb_hex(0xF4F3EF);
  // A label with a count shows the count on the label's colour.
  Badge b = badge(false, 3U, ink, light, Label::Red);
  EXPECT_EQ(b.background, rgb_hex(0xED4245));
  EXPECT_EQ(b.count, "3");
  EXPECT_EQ(b.glyph, Glyph::None);
  b = badge(true, std::nullopt, ink, dark, Label::Red);
  EXPECT_EQ(b.background, rgb_hex(0xFF6961));
  EXPECT_EQ(b.glyph, Glyph::Terminal);
  EXPECT_FALSE(b.border);
  // No label: a count in a faint box; a remote terminal; a local folder.
  b = badge(false, 2U, ink, dark, std::nullopt);
  EXPECT_EQ(b.count, "2");
  EXPECT_TRUE(b.border);
  b = badge(true, std::nullopt, ink, dark, std::nullopt);
  EXPECT_EQ(b.glyph, Glyph::Terminal);
  EXPECT_EQ(b.content, rgb_hex(0x99E5A2));
  EXPECT_EQ(b.gradient_bottom, rgb_hex(0x202223));
  b = badge(false, std::nullopt, ink, dark, std::nullopt);
  EXPECT_EQ(b.glyph, Glyph::Folder);
  EXPECT_EQ(b.glyph_size, 15);
  EXPECT_FALSE(b.background);
  EXPECT_GE(contrast(relative_luminance(b.content), relative_luminance(dark)), 4.5);
}

}  // namespace
}  // namespace kelvo_desktop::model::tab_look
