// The plain text that every match of a regular expression must hold, read
// off the pattern, and a finder for it: a search looks for the text first
// (memchr on its rarest byte) and tries the expression only around it.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_search {

// The longest run of plain characters that every match of the RE2 pattern
// must hold, or "" when none can be read off safely. Groups, classes and
// optional pieces only end runs; top-level alternation, inline flags and
// \Q...\E give up.
std::string required_literal(std::string_view pattern);

// Every run of plain characters of `least` bytes or more that every match
// must hold (required_literal's candidates); empty when none can be read off.
std::vector<std::string> required_runs(std::string_view pattern, std::size_t least);

// The texts of which every match holds at least one: one per branch of a
// top-level alternation ("TODO|FIXME" gives both), each the branch's
// required literal. Empty when some branch has none of `least` bytes or
// more, or when there are more than `most_branches` branches.
std::vector<std::string> required_literals(std::string_view pattern, std::size_t least, std::size_t most_branches);

// Finds a literal by its two rarest bytes, looked for together many places
// at a time, and a compare where both stand (memchr on the rarest byte for a
// literal of one byte or a short text).
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string literal);
  bool empty() const noexcept { return literal_.empty(); }
  // The first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const;

 private:
  std::size_t find_by_rarest(std::string_view text, std::size_t from) const;

  std::string literal_;
  std::size_t rare_ = 0;
  std::size_t second_ = 0;  // the next rarest byte's place; rare_ when there is one byte
};

// Several literals at once: the earliest occurrence of any. Each literal's
// next occurrence is remembered in `next` (one slot per literal, reset per
// text), so every literal is scanned for once per text.
class LiteralSet {
 public:
  static constexpr std::size_t kMost = 8;

  explicit LiteralSet(std::vector<std::string> literals);
  bool empty() const noexcept { return finders_.empty(); }

  using Next = std::array<std::size_t, kMost>;
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max() - 1;
  void reset(Next& next) const { next.fill(kUnknown); }
  std::size_t find(std::string_view text, std::size_t from, Next& next) const;

 private:
  std::vector<LiteralFinder> finders_;
};

}  // namespace kelvo_search
