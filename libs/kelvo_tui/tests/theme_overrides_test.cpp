// A theme stylesheet laid over the built-in terminal theme: role colours,
// background, borders and hidden timeline classes.
#include <gtest/gtest.h>

#include "kelvo_theme/parser.hpp"
#include "kelvo_tui/theme/overrides.hpp"

namespace kelvo_tui::theme {
namespace {

using app::Theme;
using kelvo_theme::BorderShape;

// Parses and collects overrides without touching a theme, for tests that look at what was read
// from the stylesheet.
ThemeOverrides overrides_of(const std::string& css) { return ThemeOverrides::from_sheet(kelvo_theme::parse(css)); }

Theme builtin() { return Theme::builtin(true, true); }

// Lays the overrides over a fresh builtin theme, so a field the stylesheet does not set can be
// compared with builtin() directly.
Theme themed(const std::string& css) { return with_overrides(builtin(), overrides_of(css)); }

TEST(ThemeOverrides, RootColoursSetTheirRoles) {
  Theme t = themed(":root { --text: #ff0000; --tool: red; --thinking: #00ff00; --user-message-bg: ansi(7) }");
  EXPECT_EQ(t.text, Color::rgb(255, 0, 0));
  // One property may feed two roles: --text also sets text_strong, and --tool also sets
  // tool_secondary.
  EXPECT_EQ(t.text_strong, Color::rgb(255, 0, 0));
  EXPECT_EQ(t.tool, kelvo_term::colors::kRed);
  EXPECT_EQ(t.tool_secondary, kelvo_term::colors::kRed);
  EXPECT_EQ(t.thinking, Color::rgb(0, 255, 0));
  EXPECT_EQ(t.user_message_bg, Color::indexed(7));

  const ThemeOverrides twice = overrides_of(":root { --accent: #111111; --accent: #222222; }");
  // Both declarations are kept in order. The later one wins when the theme is built and when the
  // colour is looked up by name, so #222222 gives 34, 34, 34.
  EXPECT_EQ(twice.colors.size(), 2u);
  EXPECT_EQ(with_overrides(builtin(), twice).accent, Color::rgb(34, 34, 34));
  EXPECT_EQ(twice.color("accent"), Color::rgb(34, 34, 34));
  EXPECT_EQ(twice.color("text"), std::nullopt);
}

TEST(ThemeOverrides, ReferencesBetweenRootProperties) {
  const Color builtin_accent = builtin().accent;
  // A property may refer to one declared after it. Spaces, extra dashes and text after the closing
  // bracket are tolerated, while a missing name, a bad colour or a loop leaves the builtin accent
  // in place.
  struct Case {
    const char* css;
    Color accent;
  } cases[] = {
      {":root { --accent: var(--brand); --brand: #123456; }", Color::rgb(18, 52, 86)},
      {":root { --accent: var( ----brand ) trailing; --brand: #123456; }", Color::rgb(18, 52, 86)},
      {":root { --accent: var(--missing) }", builtin_accent},
      {":root { --accent: nonsense }", builtin_accent},
      {":root { --accent: var(--accent) }", builtin_accent},
      {":root { --accent: var(--a); --a: var(--b); --b: var(--a) }", builtin_accent},
  };
  for (const Case& c : cases) EXPECT_EQ(themed(c.css).accent, c.accent) << c.css;
  // Nine references are followed, no more.
  std::string chain = ":root { --accent: var(--p1);";
  // The loop links p1 to p2 and so on up to p8 to p9. With accent's own reference to p1 that makes
  // nine steps, and p9 then holds a colour.
  for (int i = 1; i < 9; ++i) chain += " --p" + std::to_string(i) + ": var(--p" + std::to_string(i + 1) + ");";
  EXPECT_EQ(themed(chain + " --p9: #010101 }").accent, Color::rgb(1, 1, 1));
  // Here p9 refers on to p10, which makes a tenth step, so the accent falls back to the builtin
  // one although the chain ends in a valid colour.
  chain += " --p9: var(--p10); --p10: #010101 }";
  EXPECT_EQ(themed(chain).accent, builtin_accent);

  // Only accepted names become colours, though others may be referred to.
  EXPECT_TRUE(overrides_of(":root { --brand: #123456; }").colors.empty());
  const ThemeOverrides dialog = overrides_of(":root { --dialog-bg: #333333; }");
  EXPECT_EQ(dialog.color("dialog-bg"), Color::rgb(51, 51, 51));
  // The name is accepted and can be queried, but it does not set the theme's dialog_bg. That field
  // follows the background, and none is set here.
  EXPECT_EQ(with_overrides(builtin(), dialog).dialog_bg, Color::reset());
}

TEST(ThemeOverrides, BackgroundFromBodyThenRootProperty) {
  // #body wins over :root. Its reset also wins: it leaves the background unset and does not let
  // #202020 through. A selector with a class added, #body.x, is not taken for the body.
  struct Case {
    const char* css;
    std::optional<Color> background;
  } cases[] = {
      {"#body { background: #101010 } :root { --background: #202020; }", Color::rgb(16, 16, 16)},
      {":root { --background: #202020; }", Color::rgb(32, 32, 32)},
      {":root { background-color: #303030 }", Color::rgb(48, 48, 48)},
      {"#body { background: reset } :root { --background: #202020; }", std::nullopt},
      {":root { --background: reset }", std::nullopt},
      {"#body.x { background: #101010 }", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overrides_of(c.css).background, c.background) << c.css;
    const Theme t = themed(c.css);
    EXPECT_EQ(t.background, c.background) << c.css;
    // The dialog background and shadow take the theme's background, or the terminal's own colour
    // when there is none.
    EXPECT_EQ(t.dialog_bg, c.background.value_or(Color::reset())) << c.css;
    EXPECT_EQ(t.dialog_shadow, c.background.value_or(Color::reset())) << c.css;
  }
}

TEST(ThemeOverrides, Borders) {
  // A radius of 0 means plain and 3 means rounded. A value that cannot be read is passed over, so
  // "border-radius: x" leaves the decision to border-style, and a shape from #body beats one from
  // :root.
  struct Case {
    const char* css;
    std::optional<BorderShape> border;
    bool borders;
    kelvo_term::BorderType shape;
  } cases[] = {
      {":root { border: none }", BorderShape::None, false, kelvo_term::BorderType::Rounded},
      {":root { border-style: double }", BorderShape::Double, true, kelvo_term::BorderType::Double},
      {":root { border-radius: 0 }", BorderShape::Plain, true, kelvo_term::BorderType::Plain},
      {":root { border-radius: 3 }", BorderShape::Rounded, true, kelvo_term::BorderType::Rounded},
      {":root { border-radius: x; border-style: double }", BorderShape::Double, true, kelvo_term::BorderType::Double},
      {":root { border: thick; border-style: nonsense }", BorderShape::Thick, true, kelvo_term::BorderType::Thick},
      {"#body { border-style: heavy } :root { border: none }", BorderShape::Thick, true, kelvo_term::BorderType::Thick},
      {":root { border: red }", std::nullopt, true, kelvo_term::BorderType::Rounded},
      {"", std::nullopt, true, kelvo_term::BorderType::Rounded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overrides_of(c.css).border, c.border) << c.css;
    // With "border: none" just the borders flag goes off; border_shape keeps the builtin rounded
    // value, so the two fields must be read together.
    const Theme t = themed(c.css);
    EXPECT_EQ(t.borders, c.borders) << c.css;
    EXPECT_EQ(t.border_shape, c.shape) << c.css;
  }
  // The shorthand's shape does not make the whole value a border colour.
  const Theme rounded_red = themed(":root { border: rounded #ff0000 }");
  // Only the --border property sets the colour. The shorthand gives its shape and leaves the
  // colour as it was.
  EXPECT_EQ(rounded_red.border, builtin().border);
  EXPECT_EQ(themed(":root { --border: #ff0000 }").border, Color::rgb(255, 0, 0));
}

TEST(ThemeOverrides, HiddenTimelineClasses) {
  const ThemeOverrides o = overrides_of(
      ".timeline-user { display: none } .timeline-thinking { display: none } .timeline-tool:hover { display: none }"
      ".timeline-error { display: none } .timeline-error { display: inline }");
  // The later "display: inline" makes errors visible again, and the :hover rule does not hide
  // tools. The set holds names without the leading dot.
  EXPECT_EQ(o.hidden_classes, (std::set<std::string>{"timeline-thinking", "timeline-user"}));
  EXPECT_TRUE(with_overrides(builtin(), o).hide_thinking);
  // Hiding the user class is recorded in the overrides but changes no field of the theme; hiding
  // the thinking class sets hide_thinking.
  EXPECT_EQ(themed(".timeline-user { display: none }"), builtin());
}

TEST(ThemeOverrides, EmptyStylesheetChangesNothingAndOverridesStartFromTheGivenTheme) {
  EXPECT_EQ(themed(""), builtin());
  const Theme light = Theme::builtin(false, false);
  // A light theme goes in and comes out, so the overrides build on the theme they are given and
  // not on a builtin dark one.
  EXPECT_EQ(with_overrides(light, overrides_of("")), light);
  // A copy of the stylesheet is kept for later queries.
  const ThemeOverrides o = overrides_of(":root { --brand: #123456 } .a { color: red }");
  // The :root block is not counted among the rules. Its properties are kept apart, with the
  // leading dashes removed, even when the name is not an accepted colour.
  EXPECT_EQ(o.rules.size(), 1u);
  EXPECT_EQ(o.root_properties, (std::vector<kelvo_theme::Property>{{"brand", "#123456"}}));
}

}  // namespace
}  // namespace kelvo_tui::theme
