#include "kelvo_search/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_search/literals.hpp"
#include "kelvo_search/postings.hpp"
#include "kelvo_search/search_error.hpp"

namespace kelvo_search {
namespace {

std::vector<std::string> keys(const std::vector<Trigram>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.key());
  return out;
}

TEST(Trigrams, LowerAsciiOnlyAndSkipNonAsciiWindows) {
  EXPECT_EQ(keys(trigrams("Foo.Bar", false)), (std::vector<std::string>{".ba", "bar", "foo", "o.b", "oo."}));
  EXPECT_EQ(keys(trigrams("AbC", true)), (std::vector<std::string>{"AbC"}));
  EXPECT_TRUE(trigrams("ab", false).empty());
  // "é" is two bytes above 0x7f: no window holding one counts.
  EXPECT_EQ(keys(trigrams("abé", false)), std::vector<std::string>{});
  EXPECT_EQ(keys(trigrams("aaaa", false)), std::vector<std::string>{"aaa"});
  // A long text takes the marking path; the result is the same set.
  std::string big(5000, 'x');
  big += "yz";
  EXPECT_EQ(keys(trigrams(big, false)), (std::vector<std::string>{"xxx", "xxy", "xyz"}));
  EXPECT_EQ(keys(trigrams(big, false)), (std::vector<std::string>{"xxx", "xxy", "xyz"}));
}

TEST(Trigrams, FromWindowAndIntersection) {
  EXPECT_TRUE(Trigram::from_window("abc"));
  EXPECT_FALSE(Trigram::from_window("ab"));
  EXPECT_FALSE(Trigram::from_window("ab\xc3"));
  PostingSet a{1, 2, 3, 5}, b{2, 3, 4}, c{3, 9}, empty;
  std::vector<const PostingSet*> sets{&a, &b, &c};
  EXPECT_EQ(intersect_postings(sets), (PostingSet{3}));
  std::vector<const PostingSet*> none;
  EXPECT_TRUE(intersect_postings(none).empty());
  std::vector<const PostingSet*> with_empty{&a, &empty, &b};
  EXPECT_TRUE(intersect_postings(with_empty).empty());
}

TEST(CompiledQuery, RequiredTrigrams) {
  struct Case {
    std::string query;
    bool regex;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"fn", false, {}},
      {"Foo.Bar", false, {".ba", "bar", "foo", "o.b", "oo."}},
      {"foo.*bar", true, {}},
      {"foo\\d+bar", true, {"bar", "foo"}},
      {"a\\.b", true, {"a.b"}},
      {"(get|set)Name", true, {}},
      {"^struct Config$", true, {" co", "con", "ct ", "fig", "nfi", "onf", "ruc", "str", "t c", "tru", "uct"}},
      {"héllo", false, {"llo"}},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", true, {}},
      // Escapes that stand for other characters, and their operands, are no
      // text of their own.
      {"foo\\tbar", true, {"bar", "foo"}},
      {"ab\\x41cde", true, {"cde"}},
      {"\\101bcd", true, {"bcd"}},
      {"\\pLabc", true, {"abc"}},
      {"abc\\Qdef", true, {}},
  };
  for (const auto& c : cases) {
    SearchRequest request;
    request.query = c.query;
    request.regex = c.regex;
    EXPECT_EQ(keys(CompiledQuery::compile(request).required_trigrams()), c.want) << c.query;
  }
}

TEST(CompiledQuery, MatchingSwitches) {
  struct Case {
    std::string query;
    bool regex, case_sensitive, whole_word;
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"log", false, false, true, "catalog", false},
      {"log", false, false, true, "log(x)", true},
      {"note", false, false, false, "NOTE", true},
      {"note", false, true, false, "NOTE", false},
      {"a.b", false, false, false, "axb", false},
      {"a.b", true, false, false, "axb", true},
      // Unicode letters are word characters at the ends of a whole word.
      {"über", false, false, true, "grüßeüber", false},
      {"über", false, false, true, "das über alles", true},
      {"cat", false, false, true, "cat_", false},
      {"log|logger", true, false, true, "logger x", true},
      // A shorter match from the same start can end on the boundary.
      {"a[a-z ]*", true, false, true, "ab cd_", true},
  };
  for (const auto& c : cases) {
    SearchRequest request;
    request.query = c.query;
    request.regex = c.regex;
    request.case_sensitive = c.case_sensitive;
    request.whole_word = c.whole_word;
    EXPECT_EQ(CompiledQuery::compile(request).is_match(c.line), c.want) << c.query << " / " << c.line;
  }
  // Case never changes the candidates.
  SearchRequest insensitive{.query = "Note"}, sensitive{.query = "Note", .case_sensitive = true};
  EXPECT_EQ(keys(CompiledQuery::compile(insensitive).required_trigrams()),
            keys(CompiledQuery::compile(sensitive).required_trigrams()));
}

// Whole texts are searched at once (by a literal every match holds, or by
// the multi-line expression); the lines found must be those that a
// line-by-line reading finds, whatever the pattern and line ends.
TEST(CompiledQuery, MatchingLinesEqualsLineByLine) {
  const std::vector<std::string> texts = {
      "alpha beta\ngamma\n\nbeta alpha\nlast without end",
      "one\r\ntwo beta\r\nthree\r",
      "x\n  \n\t\nclass Foo\n  template <class FooAllocator>\ntemplate\n<class BarAllocator>\n",
      "\n\n\n",
      "caf\xc3\xa9 beta caf\xc3\xa9s\nbetamax beta_x xbeta\n",
      "",
  };
  struct Pattern {
    std::string query;
    bool regex;
    bool case_sensitive;
    bool whole_word;
  };
  const std::vector<Pattern> patterns = {
      {"beta", false, true, false},
      {"BETA", false, false, false},
      {"beta", false, true, true},
      {"caf\xc3\xa9", false, true, true},
      {"^beta", true, true, false},
      {"alpha$", true, true, false},
      {"\\Abeta", true, true, false},
      {"end\\z", true, true, false},
      {"template\\s*<\\s*class\\s+\\w+Allocator", true, true, false},
      {"\\s+", true, true, false},
      {"^$", true, true, false},
      {"x*", true, true, false},
      {"alpha|three", true, true, false},
      {"(?i)ALPHA", true, true, false},
      {"gamma\\n", true, true, false},
      {"beta", true, true, true},
  };
  for (const auto& pattern : patterns) {
    SearchRequest request{.query = pattern.query, .regex = pattern.regex, .case_sensitive = pattern.case_sensitive,
                          .whole_word = pattern.whole_word};
    CompiledQuery query = CompiledQuery::compile(request);
    for (const auto& text : texts) {
      std::vector<LineHit> expected;
      std::uint64_t number = 0;
      for (std::size_t start = 0; start < text.size();) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        std::string_view line = std::string_view(text).substr(start, end - start);
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++number;
        if (query.is_match(line)) expected.push_back(LineHit{number, start, line.size()});
        start = end + 1;
      }
      std::vector<LineHit> got;
      query.matching_lines(text, got);
      ASSERT_EQ(got.size(), expected.size()) << pattern.query << " in " << ::testing::PrintToString(text);
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].number, expected[i].number) << pattern.query << " #" << i;
        EXPECT_EQ(got[i].begin, expected[i].begin) << pattern.query << " #" << i;
        EXPECT_EQ(got[i].size, expected[i].size) << pattern.query << " #" << i;
      }
    }
  }
}

// The finder looks at many places at once for the literal's two rarest
// bytes: whatever the text's length, where the literal stands (at block
// edges, at the very end, overlapping itself) and where the search starts,
// it must find what a plain find does.
TEST(LiteralFinder, FindsWhatAPlainFindFinds) {
  const std::vector<std::string> literals = {"A", "aa", "Allocator", "ab", "xAx", "caf\xc3\xa9",
                                             "a_rather_long_literal_of_more_than_thirty_two_bytes"};
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (const std::string& literal : literals) {
    LiteralFinder finder(literal);
    // An alphabet of the literal's own bytes and a few others, so that most
    // places hold one of its bytes and near misses abound.
    std::string alphabet = literal + "xyz \n";
    for (std::size_t length : {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 130, 257}) {
      for (int round = 0; round < 20; ++round) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += alphabet[next() % alphabet.size()];
        // Sometimes the literal itself, at the start, the end or anywhere.
        if (round % 4 == 1 && length >= literal.size()) text.replace(0, literal.size(), literal);
        if (round % 4 == 2 && length >= literal.size()) text.replace(length - literal.size(), literal.size(), literal);
        if (round % 4 == 3 && length >= literal.size()) {
          text.replace(next() % (length - literal.size() + 1), literal.size(), literal);
        }
        for (std::size_t from : {std::size_t{0}, std::size_t{1}, length / 2, length > 0 ? length - 1 : 0, length}) {
          ASSERT_EQ(finder.find(text, from), std::string_view(text).find(literal, from))
              << literal << " in " << ::testing::PrintToString(text) << " from " << from;
        }
      }
    }
  }
}

TEST(CompiledQuery, BadQueries) {
  try {
    CompiledQuery::compile(SearchRequest{});
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.kind(), SearchErrorKind::InvalidQuery);
    EXPECT_STREQ(e.what(), "query must not be empty");
  }
  try {
    CompiledQuery::compile(SearchRequest{.query = "(unclosed", .regex = true});
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.kind(), SearchErrorKind::InvalidQuery);
    EXPECT_STREQ(e.what(), "missing ): (unclosed");
  }
}

}  // namespace
}  // namespace kelvo_search
