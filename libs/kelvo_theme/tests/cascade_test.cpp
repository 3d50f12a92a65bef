// The cascade: matching, ordering of the winning declarations, the effect
// of each known property, and custom-property substitution with its bounds.
#include "kelvo_theme/cascade.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvo_theme/parser.hpp"
#include "kelvo_theme/style_map.hpp"

namespace kelvo_theme {
namespace {

namespace colors = kelvo_term::colors;

// Attributes stay unset here; a test that needs them assigns the field on the returned node.
StyledNode node(std::initializer_list<const char*> classes, std::optional<std::string> id = std::nullopt) {
  StyledNode n;
  for (const char* c : classes) n.with_class(c);
  n.id = std::move(id);
  return n;
}

// The text goes through the throwing parser, so a stylesheet cut inside a rule ends the test with
// an exception instead of a misleading style. The node is computed alone, without ancestors, so
// selectors with combinators find nothing to their left.
ComputedStyle style_of(const std::string& css, const StyledNode& n) { return StyleMap(parse(css)).computed(n); }

// An empty result means that no declaration gave the node a readable colour, which the tests below
// tell apart from a colour that was set.
std::optional<Color> color_of(const std::string& css, const StyledNode& n) { return style_of(css, n).color; }

TEST(Cascade, ImportanceThenSpecificityThenOrder) {
  const StyledNode ab = node({"a", "b"});
  // Importance is compared before specificity: one class, (0,1,0), beats two classes, (0,2,0),
  // because its declaration is marked.
  EXPECT_EQ(color_of(".a { color: red !important } .a.b { color: blue }", ab), colors::kRed);
  // Specificity is compared field by field and not summed: one id, (1,0,0), outranks three
  // classes, (0,3,0).
  EXPECT_EQ(color_of("#x { color: red } .a.b.c { color: blue }", node({"a", "b", "c"}, "x")), colors::kRed);
  // With equal importance and specificity the later declaration wins, first across two rules and
  // then inside one block.
  EXPECT_EQ(color_of(".a { color: red } .a { color: blue }", ab), colors::kBlue);
  EXPECT_EQ(color_of(".a { color: red; color: blue }", ab), colors::kBlue);
  // The rule counts with its most specific matching selector.
  EXPECT_EQ(color_of(".a, #x { color: red } .a.b { color: blue }", node({"a", "b"}, "x")), colors::kRed);
  // Without the id, the first rule matches through ".a" alone and counts as (0,1,0), so it now
  // loses to (0,2,0). An unmatched selector in the list must not lend its weight.
  EXPECT_EQ(color_of(".a, #x { color: red } .a.b { color: blue }", ab), colors::kBlue);
}

TEST(Cascade, InvalidValuesKeepEarlierOnesExceptTextProperties) {
  const StyledNode a = node({"a"});
  EXPECT_EQ(color_of(".a { color: red } .a { color: nonsense }", a), colors::kRed);
  // "700" is not read as bold, and unlike an unreadable colour it does not leave the earlier value
  // standing: the text property falls back to its default.
  EXPECT_FALSE(style_of(".a { font-weight: bold } .a { font-weight: 700 }", a).bold);
  // Display keywords are case-sensitive, so "NONE" is unreadable and the earlier value stays; with
  // no earlier value, as in the next check, the default Block remains.
  EXPECT_EQ(style_of(".a { display: none } .a { display: NONE }", a).display, Display::None);
  EXPECT_EQ(style_of(".a { display: NONE }", a).display, Display::Block);

  // The unknown property at the end must be passed over without disturbing the ones before it.
  const ComputedStyle s = style_of(
      ".a { background-color: #010203; padding: 1 2; font-style: italic; text-decoration: line-through;"
      " display: inline; unknown: 5 }",
      a);
  EXPECT_EQ(s.background, Color::rgb(1, 2, 3));
  EXPECT_EQ(s.padding, (Padding{1, 2, 1, 2}));
  EXPECT_TRUE(s.italic);
  EXPECT_EQ(s.text_decoration, TextDecoration::LineThrough);
  EXPECT_EQ(s.display, Display::Inline);
  // The second value is unreadable and clears the underline, the same fallback as for font-weight.
  EXPECT_EQ(style_of(".a { text-decoration: underline } .a { text-decoration: wavy }", a).text_decoration,
            TextDecoration::None);
}

TEST(Cascade, BorderProperties) {
  const StyledNode a = node({"a"});
  ComputedStyle s = style_of(".a { border: red }", a);
  // A shorthand holding just a colour leaves the shape unset, which differs from the explicit
  // BorderShape::None that "border: none" gives below.
  EXPECT_EQ(s.border, std::nullopt);
  EXPECT_EQ(s.border_color, colors::kRed);
  s = style_of(".a { border: none }", a);
  EXPECT_EQ(s.border, BorderShape::None);
  EXPECT_EQ(s.border_color, std::nullopt);
  EXPECT_EQ(style_of(".a { border-radius: 2 }", a).border, BorderShape::Rounded);
  // An unreadable radius must not overwrite the shape that border-style set just before it.
  EXPECT_EQ(style_of(".a { border-style: double; border-radius: x }", a).border, BorderShape::Double);
  // The shorthand writes the parts it found: "thick" gives a shape and no colour, so the earlier
  // blue survives.
  EXPECT_EQ(style_of(".a { border-color: blue; border: thick }", a).border_color, colors::kBlue);
}

TEST(Cascade, SimpleMatching) {
  StyledNode langs = node({});
  // With a repeated attribute name the first entry is the one compared: "[lang=en]" matches, while
  // "[lang=fr]" does not and the node keeps its default display.
  langs.attributes = {{"lang", "en"}, {"lang", "fr"}};
  const std::string css = "[lang] { font-weight: bold } [lang=en] { font-style: italic } [lang=fr] { display: none }";
  const ComputedStyle s = style_of(css, langs);
  EXPECT_TRUE(s.bold);
  EXPECT_TRUE(s.italic);
  EXPECT_EQ(s.display, Display::Block);

  EXPECT_EQ(color_of(".a:hover { color: red }", node({"a"})), std::nullopt);
  // A node without ancestors satisfies ":root", even with no class or id. The second selector
  // keeps this an ordinary rule rather than a store of root properties.
  EXPECT_EQ(color_of(":root, .b { color: red }", node({})), colors::kRed);
  EXPECT_EQ(color_of("#x { color: red }", node({})), std::nullopt);
  // One node cannot stand for both sides of a combinator, although it carries both classes.
  EXPECT_EQ(color_of(".a .b { color: red } .a > .b { color: red }", node({"a", "b"})), std::nullopt);
  EXPECT_EQ(style_of("", node({"a"}, "x")), ComputedStyle{});
}

TEST(Cascade, SelectorsOnPaths) {
  const StyledNode a = node({"a"}), b = node({"b"}), x = node({"x"}), plain = node({});
  // Paths run from the outermost ancestor to the node being styled, which comes last. The optional
  // is dereferenced unchecked, so the selectors passed in must be valid.
  const auto matches = [](const char* sel, std::vector<const StyledNode*> path) {
    return selector_matches(*parse_selector(sel), path);
  };
  EXPECT_TRUE(matches(".a .b", {&a, &b}));
  EXPECT_TRUE(matches(".a > .b", {&a, &b}));
  // A descendant combinator may skip the plain node in between; the child combinator in the next
  // check may not.
  EXPECT_TRUE(matches(".a .b", {&a, &plain, &b}));
  EXPECT_FALSE(matches(".a > .b", {&a, &plain, &b}));
  EXPECT_FALSE(matches(".b .b", {&b}));
  EXPECT_FALSE(matches(".a", {}));
  // The nearest ".a" ancestor is taken, and its parent is not ".x".
  EXPECT_FALSE(matches(".x > .a .b", {&x, &a, &plain, &a, &b}));
  // Here the nearest ".a" sits directly under ".x", so the same selector matches once the second
  // ".a" is gone.
  EXPECT_TRUE(matches(".x > .a .b", {&x, &a, &plain, &b}));

  const Stylesheet sheet = parse(".a > .b { color: green }");
  const StyledNode* const path[] = {&a, &b};
  EXPECT_EQ(compute(sheet, path).color, colors::kGreen);
}

TEST(Cascade, CustomPropertySubstitution) {
  const StyledNode a = node({"a"});
  // When a property is defined twice, the last definition answers.
  EXPECT_EQ(color_of(":root { --accent: red; --accent: blue } .a { color: var(--accent) }", a), colors::kBlue);
  // A reference to an undefined property does not yield a colour, so the earlier red is kept as
  // for any unreadable colour.
  EXPECT_EQ(color_of(".a { color: red } .a { color: var(--missing) }", a), colors::kRed);
  EXPECT_EQ(color_of(":root { --a: var(--b); --b: green } .a { color: var(--a) }", a), colors::kGreen);
  // A property that names itself must end at the depth bound; what is left is no colour, and red
  // stays.
  EXPECT_EQ(color_of(":root { --a: var(--a) } .a { color: red; color: var(--a) }", a), colors::kRed);
  EXPECT_EQ(color_of(":root { --p: 1 } .a { padding: var(--p) var( ----p ) }", a), std::nullopt);
  // Blanks inside the parentheses and all leading dashes are stripped from the name, so both
  // references find "p" and the value becomes "1 1".
  EXPECT_EQ(style_of(":root { --p: 1 } .a { padding: var(--p) var( ----p ) }", a).padding, (Padding{1, 1, 1, 1}));

  // Names are stored without their dashes. The second name contains a comma because everything up
  // to the closing parenthesis is taken as the name: there is no fallback syntax.
  const std::vector<Property> props = {{"a", "x"}, {"a, red", "y"}};
  EXPECT_EQ(resolve_inner("var(--a, red)", props, 0), "y");
  // A reference that is not closed is copied as it stands, while the complete one before it is
  // still replaced.
  EXPECT_EQ(resolve_inner("[var(--a)] var(--a", props, 0), "[x] var(--a");
  EXPECT_EQ(resolve_inner("var(--a)", props, kMaxVarDepth), "var(--a)");
  // Nine levels are followed; the ninth value is taken literally.
  std::vector<Property> chain;
  for (int i = 0; i < 10; ++i) chain.push_back({"p" + std::to_string(i), "var(--p" + std::to_string(i + 1) + ")"});
  chain.push_back({"p10", "end"});
  // Starting at p1, the ninth value is that of p9, so "var(--p10)" remains as text. Starting at
  // p2, the ninth is that of p10, and "end" is reached.
  EXPECT_EQ(resolve_inner("var(--p1)", chain, 0), "var(--p10)");
  EXPECT_EQ(resolve_inner("var(--p2)", chain, 0), "end");
}

// Each level names the next one eight times: unbounded, eight levels would
// expand to 8^8 copies. The bounds turn such a value into empty text, and
// the rest of the style still computes.
TEST(Cascade, SubstitutionIsBoundedInSizeAndCount) {
  std::string css = ":root { --l8: red;";
  // Level 7 names l8 eight times, level 6 names l7 eight times, and so on down to l0, the one the
  // colour uses.
  for (int level = 7; level >= 0; --level) {
    css += " --l" + std::to_string(level) + ":";
    for (int i = 0; i < 8; ++i) css += " var(--l" + std::to_string(level + 1) + ")";
    css += ";";
  }
  css += " --big: " + std::string(kMaxResolvedBytes, 'x') + "; }";
  css += ".a { color: blue; color: var(--l0); font-weight: bold; background: var(--l8) }";
  const ComputedStyle s = style_of(css, node({"a"}));
  EXPECT_EQ(s.color, colors::kBlue);  // the exploding value resolved to nothing
  EXPECT_TRUE(s.bold);
  EXPECT_EQ(s.background, colors::kRed);

  const Stylesheet sheet = parse(css);
  EXPECT_EQ(resolve_inner("var(--l0)", sheet.root_properties, 0), "");
  // A value of exactly the limit is accepted. One more byte, the "!" in the next check, empties
  // the whole result instead of cutting it short.
  EXPECT_EQ(resolve_inner("var(--big)", sheet.root_properties, 0), std::string(kMaxResolvedBytes, 'x'));
  EXPECT_EQ(resolve_inner("var(--big)!", sheet.root_properties, 0), "");
}

// The map indexes its own root properties: a copy must not answer from the
// original's, which may be gone.
TEST(Cascade, CopiedStyleMapResolvesFromItsOwnProperties) {
  std::optional<StyleMap> original(StyleMap(parse(":root { --accent: green } .a { color: var(--accent) }")));
  const StyleMap copy = *original;
  // The copy is taken before the move and the original is destroyed before either map is asked, so
  // a view still pointing into it would show up here.
  StyleMap moved = std::move(*original);
  original.reset();
  EXPECT_EQ(copy.computed(node({"a"})).color, colors::kGreen);
  EXPECT_EQ(moved.computed(node({"a"})).color, colors::kGreen);
  EXPECT_EQ(copy.resolve("[var(--accent)]"), "[green]");
}

TEST(Cascade, OneComputedStyleSharesOneSubstitutionBudget) {
  // An empty value adds no bytes, so the size bound cannot interfere and the number of
  // substitutions alone decides.
  const std::vector<Property> empty_n = {{"n", ""}};
  std::string refs;
  for (std::size_t i = 0; i < kMaxSubstitutions; ++i) refs += "var(--n)";
  EXPECT_EQ(resolve_inner("k" + refs, empty_n, 0), "k");
  EXPECT_EQ(resolve_inner("k" + refs + "var(--n)", empty_n, 0), "");

  // One reference, "var(--n)", is 8 characters long, so this cuts off exactly one.
  const std::string spent = refs.substr(8);  // one short of the budget
  const std::string css = ":root { --n: ; } .a { color: red" + spent + "; background: var(--n)var(--n)blue }";
  const ComputedStyle s = style_of(css, node({"a"}));
  EXPECT_EQ(s.color, colors::kRed);
  // The colour used all but one substitution and the background needs two, so it fails. The same
  // background computed alone, in the next check, fits and gives blue.
  EXPECT_EQ(s.background, std::nullopt);
  EXPECT_EQ(style_of(":root { --n: ; } .a { background: var(--n)var(--n)blue }", node({"a"})).background,
            colors::kBlue);
}

}  // namespace
}  // namespace kelvo_theme
