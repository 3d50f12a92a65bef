// A search request compiled for matching: the regular expression that decides
// whether a line matches, and the trigrams every matching line must contain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kelvo_search/literals.hpp"
#include "kelvo_search/postings.hpp"
#include "kelvo_search/search_request.hpp"

namespace re2 {
class RE2;
}

namespace kelvo_search {

// A line of a text that matches: its number (from 1) and where it lies,
// without its terminator.
struct LineHit {
  std::uint64_t number;
  std::size_t begin;
  std::size_t size;
};

class CompiledQuery {
 public:
  // Throws SearchError: InvalidQuery "query must not be empty" or the
  // engine's message for a pattern it rejects.
  static CompiledQuery compile(const SearchRequest& request);

  // Whether the expression matches anywhere in one line (no terminator).
  bool is_match(std::string_view line) const;

  // The lines of `text` that match, cut as a line-by-line reading cuts them
  // (split at '\n', a trailing '\r' dropped, no line after a final '\n'),
  // appended in order. The whole text is searched at once and only the lines
  // holding a match are tried alone, so a text without one costs one pass.
  void matching_lines(std::string_view text, std::vector<LineHit>& out) const;

  // Whether whole texts are searched for a plain text every match holds,
  // the expression then trying only the lines that hold it: few enough that
  // threads can share one compiled query without waiting on its cache.
  bool filters_by_literal() const noexcept { return literals_ != nullptr; }

  // Ascending, lower-case; empty when the query gives nothing to narrow by.
  const std::vector<Trigram>& required_trigrams() const noexcept { return required_; }
  // Those of them that every match holds as the index reads texts: without
  // case, the ones with "k" or "s" are left out (drop_case_folded_trigrams).
  const std::vector<Trigram>& narrowing_trigrams() const noexcept { return narrowing_; }

 private:
  std::shared_ptr<const re2::RE2> regex_;
  std::shared_ptr<const re2::RE2> longest_;  // whole-word queries only
  // The pattern in multi-line form for whole texts ("^" and "$" at line
  // ends); null when lines must be tried one by one.
  std::shared_ptr<const re2::RE2> multiline_;
  // Texts of which every matching line holds one; null when none is known.
  std::shared_ptr<const LiteralSet> literals_;
  std::vector<Trigram> required_;
  std::vector<Trigram> narrowing_;
};

// Leaves out the trigrams that cannot narrow a search without case: "k" and
// "s" then also match the Kelvin sign and the long s, whose bytes are not
// ASCII, so a match need not hold a trigram with either.
void drop_case_folded_trigrams(std::vector<Trigram>& trigrams);

// Whether a Unicode scalar value is a word character as Unicode regular
// expressions read \w: letters, marks, decimal digits, connector punctuation
// and the joiners.
bool is_word_char(char32_t c) noexcept;

}  // namespace kelvo_search
