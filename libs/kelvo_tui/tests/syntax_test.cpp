/*
 * Checks how code is cut into tokens, how a language is found from a fence's info string, a path
 * or an extension, and how tokens become coloured runs. The two tokenizers keep different
 * contracts: fenced_code_tokens treats each line apart and leaves plain text out, while
 * tokenize_code takes the text as one line and covers every byte, plain pieces included. Tables
 * for both compare through one helper that turns byte offsets back into text, and fenced results
 * also pass a shared check of order, bounds and character boundaries. The word and length helpers
 * are tested directly.
 */
#include "kelvo_tui/syntax/syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/text.hpp"

namespace {

using kelvo_term::Color;
using kelvo_term::Modifier;
using kelvo_tui::syntax::CodeLanguage;
using kelvo_tui::syntax::SyntaxKind;
using kelvo_tui::syntax::SyntaxToken;
namespace syntax = kelvo_tui::syntax;

using Piece = std::pair<std::string, SyntaxKind>;

// The tokens as the text they cover, so that tables read like the code.
std::vector<Piece> pieces(std::string_view code, const std::vector<SyntaxToken>& tokens) {
  // Offsets are bytes and the end is exclusive: {3, 7} in "fn main() {}" gives "main". A start
  // past the end of the code would make substr throw.
  std::vector<Piece> out;
  for (const auto& t : tokens) out.emplace_back(std::string(code.substr(t.start, t.end - t.start)), t.kind);
  return out;
}

// What every caller of fenced_code_tokens relies on.
void expect_fenced_invariants(std::string_view code, const std::vector<SyntaxToken>& tokens) {
  // Starting at 0 lets the first token begin anywhere. Later tokens may touch the one before,
  // since a start equal to last_end passes, but may not reach back into it.
  std::size_t last_end = 0;
  for (const auto& t : tokens) {
    // Plain text shows up as a gap between tokens, never as a token of its own.
    EXPECT_NE(t.kind, SyntaxKind::Plain);
    EXPECT_LT(t.start, t.end);
    EXPECT_GE(t.start, last_end) << "tokens overlap or go backwards";
    EXPECT_LE(t.end, code.size());
    std::string_view text = code.substr(t.start, t.end - t.start);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string_view::npos) << "token spans a line break: " << text;
    // A cut inside a multi-byte character would leave broken UTF-8 on both sides. In the quoted
    // \xC3\xBC of the table, offsets 0 and 4 are fine for the string but 2 would split the letter.
    EXPECT_TRUE(kelvo_base::is_char_boundary(code, t.start));
    EXPECT_TRUE(kelvo_base::is_char_boundary(code, t.end));
    last_end = t.end;
  }
}

TEST(FencedCodeTokens, Table) {
  // The info field is the text after the opening fence, and expected lists only the tokens that
  // are not plain, in order.
  struct Case {
    const char* name;
    std::string code;
    std::string info;
    std::vector<Piece> expected;
  };
  // The language comes from the start of the info string, trimmed, in either case and cut at a
  // comma or space: "rust,no_run" is Rust, but ",rust" leaves nothing before the comma and gives
  // no tokens. An unknown language gives an empty list too, not an error. The same text can differ
  // by language: Foo is plain in Rust but a type in C++, and backticks quote only in the first.
  const std::vector<Case> cases = {
      {"rust fn", "fn main() {}\n", "rust", {{"fn", SyntaxKind::Keyword}, {"main", SyntaxKind::Function}}},
      {"js escaped quote and comment",
       R"(let s = "a\"b"; // done)",
       "JS",
       {{"let", SyntaxKind::Keyword}, {R"("a\"b")", SyntaxKind::String}, {"// done", SyntaxKind::Comment}}},
      {"escaped backslash closes the string",
       R"(x = "a\\" b ")",
       "py",
       {{R"("a\\")", SyntaxKind::String}, {"\"", SyntaxKind::String}}},
      {"rust macro and string",
       R"(println!("hi {}", x);)",
       "rs",
       {{"println", SyntaxKind::Macro}, {R"("hi {}")", SyntaxKind::String}}},
      {"rust generic", "let v: Vec<T> = Vec::new();", "rust",
       {{"let", SyntaxKind::Keyword}, {"Vec", SyntaxKind::Type}, {"Vec", SyntaxKind::Type},
        {"new", SyntaxKind::Function}}},
      {"rust backtick string, f64 plain", "`x` f64 Foo", "rust", {{"`x`", SyntaxKind::String}}},
      {"clike backtick is punctuation", "`x` Foo T", "cpp", {{"Foo", SyntaxKind::Type}, {"T", SyntaxKind::Type}}},
      {"python keyword, call and comment", "x = None\nprint(x)  # note", "python",
       {{"None", SyntaxKind::Keyword}, {"print", SyntaxKind::Function}, {"# note", SyntaxKind::Comment}}},
      {"shell", "echo $HOME # c", "bash", {{"HOME", SyntaxKind::Type}, {"# c", SyntaxKind::Comment}}},
      {"block comment runs to the end of its line only", "/* a */ b\nreturn 1", "c",
       {{"/* a */ b", SyntaxKind::Comment}, {"return", SyntaxKind::Keyword}, {"1", SyntaxKind::Number}}},
      {"markdown comment takes its leading space", "  <!-- hidden -->\n# Title", "md",
       {{"  <!-- hidden -->", SyntaxKind::Comment}, {"Title", SyntaxKind::Type}}},
      {"markdown white space without a comment", "  a  <!--x", "markdown", {{"  <!--x", SyntaxKind::Comment}}},
      {"numbers", "x = 0x1F + 1.5e-3 - 1_000", "py",
       {{"0x1F", SyntaxKind::Number}, {"1.5e-3", SyntaxKind::Number}, {"1_000", SyntaxKind::Number}}},
      {"hyphenated word, space before paren", "foo-bar (1) baz", "ts",
       {{"foo-bar", SyntaxKind::Function}, {"1", SyntaxKind::Number}}},
      {"unterminated string stops at the line end", "s = \"abc\nlet t", "js",
       {{"\"abc", SyntaxKind::String}, {"let", SyntaxKind::Keyword}}},
      {"lone quote at the end", "x = '", "py", {{"'", SyntaxKind::String}}},
      {"toml", "enabled = true # on", "toml", {{"true", SyntaxKind::Keyword}, {"# on", SyntaxKind::Comment}}},
      {"non-ascii text", "let \xC3\xA9 = \"\xC3\xBC\"; // \xE2\x9C\x93", "js",
       {{"let", SyntaxKind::Keyword}, {"\"\xC3\xBC\"", SyntaxKind::String},
        {"// \xE2\x9C\x93", SyntaxKind::Comment}}},
      {"malformed utf-8 is plain", "\xFF\xC3 if", "go", {{"if", SyntaxKind::Keyword}}},
      {"info with attributes", "fn x", "rust,no_run", {{"fn", SyntaxKind::Keyword}}},
      {"info with a title", "def f", "py title=\"a.py\"", {{"def", SyntaxKind::Keyword}}},
      {"padded alias", "class A", "  C++  ", {{"class", SyntaxKind::Keyword}, {"A", SyntaxKind::Type}}},
      {"c# alias", "public int x", "c#", {{"public", SyntaxKind::Keyword}}},
      {"jsonc alias", "{\"a\": true}", "jsonc", {{"\"a\"", SyntaxKind::String}, {"true", SyntaxKind::Keyword}}},
      {"empty info", "fn main() {}", "", {}},
      {"blank info", "fn main() {}", "   ", {}},
      {"unknown language", "fn main() {}", "text", {}},
      {"info cut before comma gives nothing", "fn main() {}", ",rust", {}},
  };
  for (const auto& c : cases) {
    // The shared check reports its own line numbers, so the case name is what ties a failure to
    // its row.
    SCOPED_TRACE(c.name);
    auto tokens = syntax::fenced_code_tokens(c.code, c.info);
    EXPECT_EQ(pieces(c.code, tokens), c.expected);
    expect_fenced_invariants(c.code, tokens);
  }
}

TEST(FencedCodeTokens, OffsetsCountFromTheWholeCode) {
  // "fn" fills bytes 0 to 2, the space is byte 2, and "main" runs from 3 to 7.
  EXPECT_EQ(syntax::fenced_code_tokens("fn main() {}\n", "rust"),
            (std::vector<SyntaxToken>{{0, 2, SyntaxKind::Keyword}, {3, 7, SyntaxKind::Function}}));
  // "\r\n" ends a line at the "\r"; the empty line between is harmless.
  std::string crlf = "let a\r\n// x\r\nlet b";
  // The first line is five bytes and its break two, so the comment starts at 7. It ends at 11,
  // before the "\r", and the last line starts at 13. Offsets counted anew for each line would put
  // the second "let" at 0.
  EXPECT_EQ(syntax::fenced_code_tokens(crlf, "js"),
            (std::vector<SyntaxToken>{
                {0, 3, SyntaxKind::Keyword}, {7, 11, SyntaxKind::Comment}, {13, 16, SyntaxKind::Keyword}}));
  // A lone "\r" ends a comment too.
  auto tokens = syntax::fenced_code_tokens("# a\rx = 1", "py");
  // If "\r" did not end the line, the comment would run on and swallow the 1.
  EXPECT_EQ(pieces("# a\rx = 1", tokens), (std::vector<Piece>{{"# a", SyntaxKind::Comment}, {"1", SyntaxKind::Number}}));
}

TEST(TokenizeCode, CoversTheTextAsOneLine) {
  struct Case {
    std::string text;
    CodeLanguage language;
    std::vector<Piece> expected;
  };
  // In "a b(" only b is a function, because the next character after it is the parenthesis, while
  // a is followed by another word. A malformed byte such as \xFF becomes a plain token of its own,
  // so the text is still covered.
  const std::vector<Case> cases = {
      {"a b(", CodeLanguage::Rust,
       {{"a", SyntaxKind::Plain}, {" ", SyntaxKind::Plain}, {"b", SyntaxKind::Function}, {"(", SyntaxKind::Plain}}},
      // A line break is an ordinary character here: the string runs on.
      {"\"a\nb\" c", CodeLanguage::CLike,
       {{"\"a\nb\"", SyntaxKind::String}, {" ", SyntaxKind::Plain}, {"c", SyntaxKind::Plain}}},
      {"\xC3\xA9\xFFx", CodeLanguage::Toml,
       {{"\xC3\xA9", SyntaxKind::Plain}, {"\xFF", SyntaxKind::Plain}, {"x", SyntaxKind::Plain}}},
      {"", CodeLanguage::Python, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = syntax::tokenize_code(c.text, c.language);
    EXPECT_EQ(pieces(c.text, tokens), c.expected);
    // Each token must start where the last one ended, which rules out gaps and overlaps.
    std::size_t at = 0;
    for (const auto& t : tokens) {
      EXPECT_EQ(t.start, at);
      at = t.end;
    }
    // The loop alone would not notice a missing tail. For empty text there are no tokens and both
    // sides are 0.
    EXPECT_EQ(at, c.text.size());
  }
}

TEST(LanguageLookup, PathsAndExtensions) {
  // Only the last part of the path counts, so the dot in "dir.rs/Makefile" is ignored. A leading
  // dot starts a hidden name, not an extension: ".bashrc" has none, while ".config.toml" has toml.
  // A malformed extension gives no language.
  const std::vector<std::pair<std::string, std::optional<CodeLanguage>>> paths = {
      {"src/main.rs", CodeLanguage::Rust},
      {"main.RS", CodeLanguage::Rust},
      {"a/b/tool.py", CodeLanguage::Python},
      {"web/App.tsx", CodeLanguage::CLike},
      {"notes.markdown", CodeLanguage::Markdown},
      {"run.fish", CodeLanguage::Shell},
      {"cfg/.config.toml", CodeLanguage::Toml},
      {"Makefile", std::nullopt},
      {"archive.tar.gz", std::nullopt},
      {".bashrc", std::nullopt},
      {"home/.zsh", std::nullopt},
      {"dir.rs/Makefile", std::nullopt},
      {"trailing.", std::nullopt},
      {"bad.\xFF", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(syntax::language_for_path(path), expected) << path;

  // This lookup takes the extension without its dot and matches case exactly, unlike the path
  // lookup, which accepts "main.RS".
  EXPECT_EQ(syntax::language_for_extension("kts"), CodeLanguage::CLike);
  EXPECT_EQ(syntax::language_for_extension("pyw"), CodeLanguage::Python);
  EXPECT_EQ(syntax::language_for_extension("RS"), std::nullopt);  // callers lowercase
  EXPECT_EQ(syntax::language_for_extension(""), std::nullopt);
}

TEST(WordClasses, KeywordsAndTypes) {
  struct Case {
    const char* word;
    CodeLanguage language;
    bool keyword;
    bool type;
  };
  // The two flags are independent: None in Python is both, and the fenced table shows that the
  // tokenizer then picks Keyword. Words must match whole, so known words run together or with a
  // trailing underscore are neither.
  const Case cases[] = {
      {"self", CodeLanguage::Rust, true, false},    {"Self", CodeLanguage::Rust, false, true},
      {"HashSet", CodeLanguage::Rust, false, true}, {"f64", CodeLanguage::Rust, false, false},
      {"Foo", CodeLanguage::Rust, false, false},    {"Foo", CodeLanguage::Toml, false, true},
      {"None", CodeLanguage::Python, true, true},   {"none", CodeLanguage::Python, false, false},
      {"esac", CodeLanguage::Shell, true, false},   {"if", CodeLanguage::Markdown, false, false},
      {"func", CodeLanguage::CLike, true, false},   {"Func", CodeLanguage::CLike, false, true},
      {"function_", CodeLanguage::CLike, false, false}, {"protectedprotect", CodeLanguage::CLike, false, false},
      {"protectedprotected", CodeLanguage::CLike, false, false}, {"HashMapHashMapHashMap", CodeLanguage::Rust, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syntax::is_keyword(c.word, c.language), c.keyword) << c.word;
    EXPECT_EQ(syntax::is_type_like(c.word, c.language), c.type) << c.word;
  }
  // The length counts both quotes and the backslash. The quote at index 3 is escaped and skipped,
  // and the one at index 5 closes the string, giving 6.
  EXPECT_EQ(syntax::quoted_len(R"("a\"b" x)", '"'), 6u);
  // With no closing quote the string takes all that is left, here 4 bytes.
  EXPECT_EQ(syntax::quoted_len("'abc", '\''), 4u);
  // A hyphen and an underscore belong to the word; the parenthesis ends it after 9 bytes.
  EXPECT_EQ(syntax::ident_len("foo-bar_1(x)"), 9u);
  EXPECT_TRUE(syntax::next_non_ws_starts_with(" \t(", '('));
  // Only white space is skipped, so the x hides the parenthesis behind it.
  EXPECT_FALSE(syntax::next_non_ws_starts_with("x(", '('));
}

TEST(HighlightCode, RunsCarryThePalette) {
  // Each colour set here has its own index, so a run that took the wrong one fails the comparison.
  syntax::SyntaxPalette palette;
  palette.plain = Color::indexed(1);
  palette.keyword = Color::indexed(2);
  palette.string = Color::indexed(3);
  palette.type = Color::indexed(4);
  palette.background = Color::indexed(9);

  // Without a language the whole text is one run in the plain colour, and the palette's background
  // is not applied.
  auto plain = syntax::highlight_code("fn x", std::nullopt, palette);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].content, "fn x");
  EXPECT_EQ(plain[0].style.fg, palette.plain);
  EXPECT_EQ(plain[0].style.bg, std::nullopt);
  EXPECT_EQ(plain[0].style.add_modifier, Modifier::None);

  // Words sit at the even indexes and spaces at the odd ones. The a stays plain because no
  // parenthesis follows it.
  auto runs = syntax::highlight_code("fn a \"s\" Vec", CodeLanguage::Rust, palette);
  std::vector<std::string> texts;
  for (const auto& r : runs) texts.push_back(r.content);
  EXPECT_EQ(texts, (std::vector<std::string>{"fn", " ", "a", " ", "\"s\"", " ", "Vec"}));  // plain runs unmerged
  // Spaces carry the background as well, so the fill has no holes between words.
  for (const auto& r : runs) EXPECT_EQ(r.style.bg, palette.background);
  EXPECT_EQ(runs[0].style.fg, palette.keyword);
  // Keywords and types are bold; strings and plain words have no modifier at all.
  EXPECT_TRUE(kelvo_term::has(runs[0].style.add_modifier, Modifier::Bold));
  EXPECT_EQ(runs[2].style.fg, palette.plain);
  EXPECT_EQ(runs[2].style.add_modifier, Modifier::None);
  EXPECT_EQ(runs[4].style.fg, palette.string);
  EXPECT_EQ(runs[4].style.add_modifier, Modifier::None);
  EXPECT_EQ(runs[6].style.fg, palette.type);
  EXPECT_TRUE(kelvo_term::has(runs[6].style.add_modifier, Modifier::Bold));
}

}  // namespace
