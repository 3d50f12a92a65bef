/*
 * Checks text components and Markdown from JSON down to the style, colour and click behaviour of
 * the drawn elements. Sizes, weights and line heights are compared through a table, with look_of
 * drawing one component per row. Markdown is tested at two levels: the parser's text, highlights
 * and link ranges directly, and then link clicks through the window. Opened addresses are
 * collected by the Harness and not passed to a browser.
 */
#include <gtest/gtest.h>

#include "kelvo_a2ui/view/tests/support.hpp"

namespace kelvo_a2ui::view_test {
namespace {

using kelvo_ui::FontWeight;

struct Look {
  float size;
  FontWeight weight;
  float line;
};

// The component must have the id "root", since it is the only one in the list. Values are copied
// out because the Harness and its tree end with this call. An unset size or line height comes back
// as 0, which matches no row of the table.
Look look_of(const std::string& component) {
  Harness h(Harness::surface("[" + component + "]"));
  auto text = h.one("text");
  if (!text) return {};
  const auto& t = text->get_style().text;
  return {t.font_size.value_or(0), t.weight.value_or(FontWeight::Normal), t.line_height.value_or(0)};
}

TEST(TextLooks, SizesWeightsAndLineHeights) {
  struct Case {
    const char* component;
    Look want;
  };
  for (const Case& c : {
           // Without a lineHeight, the line is the size times 1.42, rounded: 16 * 1.42 = 22.72
           // gives 23.
           Case{R"({"id":"root","component":"Title"})", {16, FontWeight::Semibold, 23}},
           Case{R"({"id":"root","component":"Text","text":"a","variant":"h2"})", {21, FontWeight::Semibold, 30}},
           Case{R"({"id":"root","component":"Text","text":"a","variant":"h1","size":"sm"})", {12, FontWeight::Semibold, 17}},
           Case{R"({"id":"root","component":"Text","text":"a","variant":"h1","size":"huge"})", {16, FontWeight::Semibold, 23}},
           Case{R"({"id":"root","component":"Text","text":"a","fontSize":80})", {36, FontWeight::Normal, 51}},
           Case{R"({"id":"root","component":"Text","text":"a","fontSize":"8px"})", {10, FontWeight::Normal, 14}},
           Case{R"({"id":"root","component":"Text","text":"a"})", {13, FontWeight::Normal, 18}},
           Case{R"({"id":"root","component":"Text","text":"a","lineHeight":4})", {13, FontWeight::Normal, 13}},
           Case{R"({"id":"root","component":"Text","text":"a","lineHeight":100})", {13, FontWeight::Normal, 64}},
           Case{R"({"id":"root","component":"Text","text":"a","fontWeight":"Bold"})", {13, FontWeight::Normal, 18}},
           Case{R"({"id":"root","component":"Label","text":"a"})", {13, FontWeight::Medium, 18}},
           Case{R"({"id":"root","component":"Label","text":"a","strong":true})", {13, FontWeight::Semibold, 18}},
           Case{R"({"id":"root","component":"Label","text":"a","strong":false})", {13, FontWeight::Medium, 18}},
           Case{R"({"id":"root","component":"Caption","text":"a"})", {12, FontWeight::Normal, 17}},
       }) {
    Look got = look_of(c.component);
    EXPECT_EQ(got.size, c.want.size) << c.component;
    EXPECT_EQ(got.weight, c.want.weight) << c.component;
    EXPECT_EQ(got.line, c.want.line) << c.component;
  }
}

TEST(TextLooks, ColoursContentAndShapes) {
  render::SurfaceTheme dark;
  render::SurfaceTheme light;
  // Raising the background lightness is enough to make the theme count as light.
  light.background.l = 0.95f;
  EXPECT_EQ(render::text::color("success", dark), kelvo_ui::Rgba::hex(0x70D49C));
  EXPECT_EQ(render::text::color("success", light), kelvo_ui::Rgba::hex(0x207750));
  // Only the known names work; a hex value falls back to the text colour.
  EXPECT_EQ(render::text::color("#ff0000", dark), render::rgba(dark.text));
  EXPECT_EQ(render::text::color("secondary", dark), render::rgba(dark.muted));

  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["nul","badge","bad","good","lines","zero"]},
      {"id":"nul","component":"Text","text":null,"value":5},
      {"id":"badge","component":"Badge","text":"new","color":"danger"},
      {"id":"bad","component":"Link","text":"mail me","href":"mailto:a@b.c"},
      {"id":"good","component":"Link","text":"site","href":"https://Example.com"},
      {"id":"lines","component":"Text","text":"x","maxLines":500},
      {"id":"zero","component":"Text","text":"y","maxLines":-1}])"));
  // The first component adds nothing: its text is present but null, and that stops the search
  // before "value" is tried. The arrow belongs to the link that can be opened.
  EXPECT_EQ(h.shown(), "new|mail me|site|\u2197|x|y");
  auto badge = h.one(ElementId(R"(["s","badge","","Badge"]-0)"));
  // The component's wrapper holds a row, and the row holds the pill.
  const Element& pill = badge->get_children()[0].get_children()[0];
  EXPECT_EQ(pill.get_style().background, render::rgba(dark.danger).scaled_alpha(0.11f));
  EXPECT_EQ(pill.get_style().text.color, render::rgba(dark.danger));
  EXPECT_EQ(with_id(h.tree, "link").size(), 1u);  // the mail link is plain text
  h.click("link");
  // The address is normalised before it is opened: the host is in lower case and a slash is added.
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://example.com/"});
  // The boxes named "text" are, in order, nul, bad, lines and zero; the badge and the working link
  // have none. Here 500 lines are cut to 100, each 18 high. The negative count in the last box
  // sets no limit.
  EXPECT_EQ(h.one("text", 2)->get_style().max_height, kelvo_ui::px(100 * 18));
  EXPECT_TRUE(h.one("text", 3)->get_style().max_height.is_auto());
}

TEST(TextMarkdown, StylesListsAndLinks) {
  render::SurfaceTheme theme;
  auto md = render::text::parse_markdown("**a** and *b*", theme);
  EXPECT_EQ(md.text, "a and b");
  ASSERT_EQ(md.highlights.size(), 2u);
  EXPECT_EQ(md.highlights[0].start, 0u);
  EXPECT_EQ(md.highlights[0].end, 1u);
  EXPECT_EQ(md.highlights[0].weight, FontWeight::Semibold);
  EXPECT_TRUE(md.highlights[1].italic);
  // Offsets refer to the text without markers: in "a and b" the b is at 6.
  EXPECT_EQ(md.highlights[1].start, 6u);

  EXPECT_EQ(render::text::parse_markdown("- x\n- y", theme).text, "\u2022 x\n\u2022 y");
  // Numbered lists get the same bullet as unnumbered ones.
  EXPECT_EQ(render::text::parse_markdown("1. x", theme).text, "\u2022 x");
  EXPECT_EQ(render::text::parse_markdown("~~gone~~ `code`", theme).highlights.size(), 2u);

  auto links = render::text::parse_markdown("see [docs](HTTPS://Example.com) or [bad](javascript:x)", theme);
  EXPECT_EQ(links.text, "see docs or bad");
  // The refused address leaves its label as plain text, with neither a link nor a highlight.
  ASSERT_EQ(links.links.size(), 1u);
  EXPECT_EQ(links.links[0].url, "https://example.com/");
  EXPECT_EQ(links.links[0].start, 4u);
  EXPECT_EQ(links.links[0].end, 8u);
  EXPECT_EQ(links.highlights.size(), 1u);
  EXPECT_EQ(links.highlights[0].color, render::rgba(theme.accent));
  EXPECT_TRUE(links.highlights[0].underline);

  // A press and release on the link text opens it; on plain text nothing.
  Harness h(Harness::surface(R"([{"id":"root","component":"Markdown","text":"[docs](https://example.com/x) tail"}])"));
  auto bounds = h.window.bounds_of(h.one("markdown").global);
  ASSERT_TRUE(bounds);
  // Fixed-width text: 6.5 px per character at 13 px.
  h.click_at({bounds->origin.x + 10, bounds->origin.y + 5});
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://example.com/x"});
  h.click_at({bounds->origin.x + 6.5f * 7, bounds->origin.y + 5});
  EXPECT_EQ(h.opened.size(), 1u);
}

TEST(TextMarkdown, BasicCatalogTextIsMarkdown) {
  // Starts with a comma because it is spliced into the createSurface object.
  std::string catalog = R"(,"catalogId":"https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json")";
  Harness basic(Harness::surface(R"([{"id":"root","component":"Text","text":"**x**"}])", "", catalog));
  EXPECT_EQ(basic.shown(), "x");
  Harness standard(Harness::surface(R"([{"id":"root","component":"Text","text":"**x**"}])"));
  EXPECT_EQ(standard.shown(), "**x**");
}

}  // namespace
}  // namespace kelvo_a2ui::view_test
