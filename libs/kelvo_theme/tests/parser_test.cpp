// The stylesheet parser: what it keeps, what it drops silently, and the two
// failures that refuse a whole stylesheet.
#include "kelvo_theme/parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_theme {
namespace {

// If the text parses after all, the failure is recorded with that text and a default error is
// returned, so the caller's comparisons still run.
ParseError parse_error_of(std::string_view text) {
  ParseError error;
  EXPECT_FALSE(try_parse(text, &error).has_value()) << text;
  return error;
}

// Fields other than the classes keep their defaults, so comparing with the result also catches a
// stray id or attribute.
SimpleSelector classes(std::initializer_list<const char*> names) {
  SimpleSelector s;
  for (const char* n : names) s.classes.emplace_back(n);
  return s;
}

TEST(StylesheetParser, ReadsRootPropertiesRulesSelectorsAndDeclarations) {
  const Stylesheet sheet = parse(
      ":root { --accent: #5f87ff }\n"
      ".timeline-user, #body.dim { color: var(--accent) !important; padding: 0 1; }\n");
  // The name loses its dashes, and the ":root" block leaves no entry among the rules, which is why
  // the next rule has order 0.
  ASSERT_EQ(sheet.root_properties, (std::vector<Property>{{"accent", "#5f87ff"}}));
  ASSERT_EQ(sheet.rules.size(), 1u);
  const Rule& rule = sheet.rules[0];
  EXPECT_EQ(rule.order, 0u);
  ASSERT_EQ(rule.selectors.size(), 2u);
  // Specificity is kept per selector: ".timeline-user" counts one class, "#body.dim" one id and
  // one class.
  EXPECT_EQ(rule.selectors[0].specificity(), (Specificity{0, 1, 0}));
  EXPECT_EQ(rule.selectors[1].specificity(), (Specificity{1, 1, 0}));
  EXPECT_EQ(rule.selectors[1].parts[0].simple.id, "body");
  // The importance marker is taken off the value and kept as a flag; the reference itself stays
  // unresolved at this stage.
  EXPECT_EQ(rule.declarations, (std::vector<Declaration>{{"color", "var(--accent)", true}, {"padding", "0 1", false}}));
}

TEST(StylesheetParser, RootRulesStoreOnlyTheNamesTheThemeReads) {
  const Stylesheet sheet = parse(
      ":root { --accent: #ff0000; background-color: blue; color: red; --: x; border-radius: 2 !important }"
      ":root, .a { color: red }");
  // "color" is dropped, "background-color" is stored under the shorter name, a bare "--" gives an
  // empty name, and the importance marker is removed without being recorded.
  EXPECT_EQ(sheet.root_properties,
            (std::vector<Property>{{"accent", "#ff0000"}, {"background", "blue"}, {"", "x"}, {"border-radius", "2"}}));
  ASSERT_EQ(sheet.rules.size(), 1u);  // mixing ":root" with another selector makes an ordinary rule
  EXPECT_EQ(sheet.rules[0].selectors.size(), 2u);
  EXPECT_EQ(sheet.rules[0].order, 0u);
}

TEST(StylesheetParser, DeclarationValuesAsWritten) {
  // Comments before a name are skipped, but those after the colon stay in the value. Quotes
  // protect ";" and "}". "!important" counts only when written without a blank inside. An empty
  // value is kept, whereas a missing name or colon drops the declaration. Upper and lower case are
  // preserved.
  struct Case {
    const char* block;
    std::vector<Declaration> expected;
  } cases[] = {
      {"color: red /* note */;", {{"color", "red /* note */", false}}},
      {"content: 'a;b}'; x: \"q}\"", {{"content", "'a;b}'", false}, {"x", "\"q}\"", false}}},
      {"color: red!important", {{"color", "red", true}}},
      {"color: red  !important", {{"color", "red", true}}},
      {"color: red ! important", {{"color", "red ! important", false}}},
      {"color: !important", {{"color", "", true}}},
      {"color:;", {{"color", "", false}}},
      {": red; color red; b: 1", {{"b", "1", false}}},
      {"color red", {}},
      {"/* c */ a: 1; /* d */ b: 2 /* e */", {{"a", "1", false}, {"b", "2 /* e */", false}}},
      {"Color : Red", {{"Color", "Red", false}}},
  };
  for (const Case& c : cases) {
    const Stylesheet sheet = parse(std::string(".a { ") + c.block + " }");
    // The rule must exist even when its block holds no readable declaration, as with "color red".
    ASSERT_EQ(sheet.rules.size(), 1u) << c.block;
    EXPECT_EQ(sheet.rules[0].declarations, c.expected) << c.block;
  }
}

TEST(StylesheetParser, DropsUnreadablePiecesAndKeepsGoing) {
  // A rule goes when none of its selectors can be read, and type selectors and "*" are not
  // readable here. A comment left open between rules is tolerated, unlike one left open inside a
  // rule.
  struct Case {
    const char* text;
    std::size_t rules;
  } cases[] = {
      {"", 0},
      {"  /* only a comment */ \n", 0},
      {".a { } /* open comment at the end", 1},
      {".a { color: red } } .b { color: blue } .c { }", 2},  // "} .b" is no selector
      {"p { } * { } .ok { }", 1},
      {"{ color: red } .b { }", 1},
      {".a, , .b { }", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.text).rules.size(), c.rules) << c.text;
  }
  const Stylesheet sheet = parse(".a, 9b, , .c { } .d { }");
  ASSERT_EQ(sheet.rules.size(), 2u);
  // Bad entries are dropped one by one: "9b" and the empty entry go, ".a" and ".c" remain, and the
  // rule survives.
  EXPECT_EQ(sheet.rules[0].selectors.size(), 2u);
  EXPECT_EQ(sheet.rules[1].order, 1u);  // dropped rules take no index
}

TEST(StylesheetParser, CommentsInSelectorTextEatTheBlankAfterThem) {
  Stylesheet sheet = parse(".a /* x */ .b { }");
  ASSERT_EQ(sheet.rules.size(), 1u);
  // The blank before the comment survives and acts as the descendant combinator, giving two parts.
  EXPECT_EQ(sheet.rules[0].selectors[0].parts.size(), 2u);
  sheet = parse(".a/* x */ .b { }");
  ASSERT_EQ(sheet.rules.size(), 1u);
  // With no blank before the comment, nothing separates the two classes once the blank after it is
  // eaten, so they merge into the single compound ".a.b".
  EXPECT_EQ(sheet.rules[0].selectors[0].parts[0].simple, classes({"a", "b"}));
}

TEST(StylesheetParser, FailsOnlyWhenTooLargeOrCutInsideARule) {
  // For a cut inside a block the line is the one where the text ends, such as 3 for the second
  // case. The first case also shows that the cut is fatal even though "a" is no readable selector
  // and a complete rule with it would just be dropped.
  struct Case {
    const char* text;
    std::size_t line;
  } cases[] = {
      {"a { color: red", 1},
      {".x {\n  color: red;\n  padding: 1", 3},
      {".ok { }\n\n.a", 3},                   // no "{": the line where the rule began
      {".a /* open", 1},                      // comment open inside selector text
      {".a {\n /* open", 2},                  // comment open inside a block
      {".a { content: 'open; }\n.b { }", 2},  // the quote runs to the end
      {".x { .a { color: red } }", 1},        // the extra "}" starts a selector that never ends
  };
  for (const Case& c : cases) {
    const ParseError error = parse_error_of(c.text);
    EXPECT_EQ(error.kind, ParseError::Kind::UnexpectedEnd) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
  }
  // The throwing form reports the same failure as an exception, for callers that pass no error
  // object.
  EXPECT_THROW(parse("a { color: red"), StylesheetError);
}

TEST(StylesheetParser, SizeLimitIsExact) {
  std::string text(kMaxStylesheetBytes, ' ');
  // The rule with its line feed is 7 characters and replaces 7 blanks, so the length stays exactly
  // at the limit.
  text.replace(0, 7, ".a { }\n");
  EXPECT_EQ(parse(text).rules.size(), 1u);
  text.push_back(' ');
  const ParseError error = parse_error_of(text);
  // One extra blank is enough to refuse the text, since size is judged on the raw bytes. The error
  // carries the actual size and the limit, and its line stays 0.
  EXPECT_EQ(error, (ParseError{ParseError::Kind::TooLarge, kMaxStylesheetBytes + 1, kMaxStylesheetBytes, 0}));
  EXPECT_EQ(error.message(), "stylesheet too large: 262145 bytes (limit 262144)");
}

TEST(SelectorParser, CombinatorsAndCompounds) {
  const std::optional<Selector> s = parse_selector(".a .b > .c");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->parts.size(), 3u);
  // A combinator is stored on the part to its left and describes the link to the next part; the
  // last part has End.
  EXPECT_EQ(s->parts[0].combinator, Combinator::Descendant);
  EXPECT_EQ(s->parts[1].combinator, Combinator::Child);
  EXPECT_EQ(s->parts[2].combinator, Combinator::End);

  // A leading ">" is dropped but its flag reaches the first combinator.
  const std::optional<Selector> lead = parse_selector("> .a .b");
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->parts[0].combinator, Combinator::Child);
  // Blanks around ">" are optional.
  const std::optional<Selector> tight = parse_selector(".a>.b");
  ASSERT_TRUE(tight);
  EXPECT_EQ(tight->parts[0].combinator, Combinator::Child);

  const std::optional<Selector> compound = parse_selector(".a.b#x#y:root[lang='en'][x=']['k'][]");
  ASSERT_TRUE(compound);
  const SimpleSelector& c = compound->parts[0].simple;
  EXPECT_EQ(c.classes, (std::vector<std::string>{"a", "b"}));
  // A second id replaces the first, whereas classes accumulate.
  EXPECT_EQ(c.id, "y");
  EXPECT_EQ(c.pseudo_classes, (std::vector<std::string>{"root"}));
  // Matching quotes are removed from a value, but a lone quote is kept, as are quotes around a
  // name. Without "=" the value is absent, and empty brackets give an empty name.
  EXPECT_EQ(c.attributes,
            (std::vector<AttrSelector>{{"lang", "en"}, {"x", "'"}, {"'k'", std::nullopt}, {"", std::nullopt}}));
  // The two ids count once because one is kept; two classes, one pseudo-class and four attributes
  // make 7.
  EXPECT_EQ(compound->specificity(), (Specificity{1, 7, 0}));
  // Specificity adds up over all parts: the id from the first, then class, pseudo-class and
  // attribute from the second.
  EXPECT_EQ(parse_selector("#top .a:root[x]")->specificity(), (Specificity{1, 3, 0}));
}

TEST(SelectorParser, InvalidSelectors) {
  // "> .a > .b" is refused although a leading ">" alone is tolerated: its flag carries over to a
  // combinator that already has one. Blanks inside brackets are refused, and the no-break space in
  // the last text is not accepted as a separator.
  for (const char* text : {"", "> .a > .b", ".a > > .b", ".a >", "p", "*", ".", "#", ".a!", "[x", "[data-x = a]",
                           "[x>y]", "9b", ".a\xc2\xa0.b"}) {
    EXPECT_FALSE(parse_selector(text).has_value()) << text;
  }
  // A comma inside square brackets does not split the selector list.
  const Stylesheet sheet = parse("[a=b,c], .d { }");
  ASSERT_EQ(sheet.rules.size(), 1u);
  ASSERT_EQ(sheet.rules[0].selectors.size(), 2u);
  // The comma stays inside the attribute value, so the list has two selectors and not three.
  EXPECT_EQ(sheet.rules[0].selectors[0].parts[0].simple.attributes[0].value, "b,c");
}

}  // namespace
}  // namespace kelvo_theme
