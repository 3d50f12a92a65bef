// A search request compiled for matching: the regular expression that decides
// whether a line matches, and the trigrams every matching line must contain.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "kelvo_search/postings.hpp"
#include "kelvo_search/search_request.hpp"

namespace re2 {
class RE2;
}

namespace kelvo_search {

class CompiledQuery {
 public:
  // Throws SearchError: InvalidQuery "query must not be empty" or the
  // engine's message for a pattern it rejects.
  static CompiledQuery compile(const SearchRequest& request);

  // Whether the expression matches anywhere in one line (no terminator).
  bool is_match(std::string_view line) const;

  // Ascending, lower-case; empty when the query gives nothing to narrow by.
  const std::vector<Trigram>& required_trigrams() const noexcept { return required_; }

 private:
  std::shared_ptr<const re2::RE2> regex_;
  std::shared_ptr<const re2::RE2> longest_;  // whole-word queries only
  std::vector<Trigram> required_;
};

// Whether a Unicode scalar value is a word character as Unicode regular
// expressions read \w: letters, marks, decimal digits, connector punctuation
// and the joiners.
bool is_word_char(char32_t c) noexcept;

}  // namespace kelvo_search
