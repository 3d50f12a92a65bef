#include "kelvo_search/query.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <set>
#include <string>

#include "kelvo_base/text.hpp"
#include "kelvo_search/search_error.hpp"

namespace kelvo_search {

namespace {

bool ascii_only(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Literal runs of a regular expression without alternatives, optional parts
// or repetitions: every one of them must occur in a matching line.
std::vector<Trigram> regex_trigrams(std::string_view query) {
  if (query.find_first_of("?[{|*") != std::string_view::npos) return {};
  std::set<Trigram> out;
  std::string run;
  auto flush_run = [&] {
    if (run.size() >= 3 && ascii_only(run)) {
      for (const Trigram& t : trigrams(run, false)) out.insert(t);
    }
    run.clear();
  };
  for (std::size_t i = 0; i < query.size(); ++i) {
    char c = query[i];
    switch (c) {
      case '$':
      case '(':
      case ')':
      case '+':
      case '.':
      case '^':
        flush_run();
        break;
      case '\\': {
        if (i + 1 >= query.size()) {
          // A lone trailing backslash: the engine refuses the pattern anyway.
          flush_run();
          break;
        }
        char next = query[++i];
        if (std::string_view("ABDSWZbdswz").find(next) != std::string_view::npos) {
          flush_run();
        } else if (std::isalnum(static_cast<unsigned char>(next))) {
          // Any other letter or digit stands for something else than
          // itself (\t, \n, \x41, \101, \pL, \C, \Q...): the run ends, and
          // the escape's operand is no text of its own.
          flush_run();
          if (next == 'Q') return {};
          if (next == 'x') {
            i = std::min(query.size() - 1, i + 2);
          } else if (next == 'p' || next == 'P') {
            i = std::min(query.size() - 1, i + 1);
          } else if (next >= '0' && next <= '7') {
            for (int k = 0; k < 2 && i + 1 < query.size() && query[i + 1] >= '0' && query[i + 1] <= '7'; ++k) ++i;
          }
        } else {
          // The escaped character may be a multi-byte one: take all of it.
          std::size_t length = kelvo_base::decode_utf8(query, i).length;
          run.append(query.substr(i, length));
          i += length - 1;
        }
        break;
      }
      default:
        run.push_back(c);
    }
  }
  flush_run();
  return {out.begin(), out.end()};
}

// Whether the text has a word boundary at byte `at`, judged by the Unicode
// word-ness of the characters on either side.
bool word_boundary_at(std::string_view text, std::size_t at) {
  bool before = false;
  if (at > 0) {
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    before = is_word_char(kelvo_base::decode_utf8(text, start).value);
  }
  bool after = at < text.size() && is_word_char(kelvo_base::decode_utf8(text, at).value);
  return before != after;
}

}  // namespace

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (c == 0x200C || c == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

CompiledQuery CompiledQuery::compile(const SearchRequest& request) {
  if (request.query.empty()) throw SearchError::invalid_query("query must not be empty");
  std::string pattern = request.regex ? request.query : RE2::QuoteMeta(request.query);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(request.case_sensitive);
  auto regex = std::make_shared<const RE2>(pattern, options);
  if (!regex->ok()) throw SearchError::invalid_query(regex->error());
  CompiledQuery out;
  out.regex_ = std::move(regex);
  if (request.whole_word) {
    // Whole words are checked at the match ends instead of with \b, which
    // RE2 reads in ASCII only.
    options.set_longest_match(true);
    out.longest_ = std::make_shared<const RE2>(pattern, options);
  }
  // "\A" and "\z" mean a line's ends only when lines are searched alone.
  if (pattern.find("\\A") == std::string::npos && pattern.find("\\z") == std::string::npos) {
    RE2::Options multi = options;
    multi.set_longest_match(false);
    auto multiline = std::make_shared<const RE2>("(?m)" + pattern, multi);
    if (multiline->ok()) out.multiline_ = std::move(multiline);
  }
  // Case-insensitive searches leave it all to RE2.
  if (request.case_sensitive) {
    std::vector<std::string> literals;
    if (request.regex) {
      literals = required_literals(request.query, 3, LiteralSet::kMost);
    } else if (request.query.size() >= 3) {
      literals.push_back(request.query);
    }
    if (!literals.empty()) out.literals_ = std::make_shared<const LiteralSet>(std::move(literals));
  }
  out.required_ = request.regex ? regex_trigrams(request.query) : trigrams(request.query, false);
  // An expression with repetitions or classes still narrows by the text
  // every match holds, when there is one such text (no alternation).
  if (out.required_.empty() && request.regex && request.case_sensitive) {
    auto literals = required_literals(request.query, 3, 1);
    if (literals.size() == 1) out.required_ = trigrams(literals.front(), false);
  }
  out.narrowing_ = out.required_;
  if (!request.case_sensitive) drop_case_folded_trigrams(out.narrowing_);
  return out;
}

void drop_case_folded_trigrams(std::vector<Trigram>& trigrams) {
  std::erase_if(trigrams, [](const Trigram& t) {
    return std::find_if(t.bytes.begin(), t.bytes.end(), [](std::uint8_t b) { return b == 'k' || b == 's'; }) !=
           t.bytes.end();
  });
}

bool CompiledQuery::is_match(std::string_view line) const {
  if (!longest_) return RE2::PartialMatch(line, *regex_);
  // For each start on a word boundary, some match from it must end on one:
  // the longest match's end, else a boundary before it.
  re2::StringPiece input(line.data(), line.size());
  std::size_t from = 0;
  while (from <= line.size()) {
    re2::StringPiece found;
    if (!regex_->Match(input, from, line.size(), RE2::UNANCHORED, &found, 1)) return false;
    auto start = static_cast<std::size_t>(found.data() - line.data());
    if (word_boundary_at(line, start)) {
      re2::StringPiece longest;
      if (longest_->Match(input, start, line.size(), RE2::ANCHOR_START, &longest, 1)) {
        std::size_t end = start + longest.size();
        if (word_boundary_at(line, end)) return true;
        for (std::size_t cut = end; cut > start;) {
          --cut;
          while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
          if (word_boundary_at(line, cut) && regex_->Match(input, start, cut, RE2::ANCHOR_BOTH, nullptr, 0)) {
            return true;
          }
        }
      }
    }
    if (start >= line.size()) return false;
    from = start + kelvo_base::decode_utf8(line, start).length;
  }
  return false;
}

void CompiledQuery::matching_lines(std::string_view text, std::vector<LineHit>& out) const {
  auto each_line = [&] {
    std::uint64_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::size_t end = lf == std::string_view::npos ? text.size() : lf;
      std::string_view line = text.substr(start, end - start);
      // Only a line ended by '\n' loses a '\r' before it.
      if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++number;
      if (is_match(line)) out.push_back(LineHit{number, start, line.size()});
      start = end + 1;
    }
  };
  if (literals_) {
    // Only the lines holding one of the texts are tried; a text without any
    // costs a memchr pass per literal.
    std::size_t pos = 0;  // always a line start
    std::size_t counted_to = 0;
    std::uint64_t number = 1;
    LiteralSet::Next next;
    literals_->reset(next);
    for (;;) {
      std::size_t hit = literals_->find(text, pos, next);
      if (hit == std::string_view::npos) return;
      std::size_t begin = pos;
      if (hit > pos) {
        if (const void* lf = ::memrchr(text.data() + pos, '\n', hit - pos)) {
          begin = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
        }
      }
      const void* lf = std::memchr(text.data() + hit, '\n', text.size() - hit);
      std::size_t end =
          lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
      std::string_view line = text.substr(begin, end - begin);
      if (lf != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (is_match(line)) {
        number += static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                        text.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
        counted_to = begin;
        out.push_back(LineHit{number, begin, line.size()});
      }
      if (end >= text.size()) return;
      pos = end + 1;
    }
  }
  // A '\r' ends a line's text but not the line, which the multi-line form
  // cannot tell.
  if (!multiline_ || text.find('\r') != std::string_view::npos) {
    each_line();
    return;
  }
  // Leftmost matches over the whole text: the line holding a match's start
  // is tried alone, then the search goes on from the next line. A line that
  // matches alone also holds a match of the whole text that starts in it or
  // earlier, so none is missed.
  const re2::StringPiece input(text.data(), text.size());
  std::size_t line_start = 0;
  std::size_t counted_to = 0;
  std::uint64_t number = 1;
  while (line_start < text.size()) {
    re2::StringPiece found;
    if (!multiline_->Match(input, line_start, text.size(), RE2::UNANCHORED, &found, 1)) return;
    auto at = static_cast<std::size_t>(found.data() - text.data());
    std::size_t begin = line_start;
    if (at > line_start) {
      std::size_t lf = text.rfind('\n', at - 1);
      if (lf != std::string_view::npos && lf >= line_start) begin = lf + 1;
    }
    if (begin >= text.size()) return;  // past the final line end there is no line
    number += static_cast<std::uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                    text.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
    counted_to = begin;
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    // A match inside the line is the line's own, unless whole words must be
    // checked; one that runs across a line end is tried again on the line.
    bool inside = !longest_ && static_cast<std::size_t>(found.data() + found.size() - text.data()) <= end;
    if (inside || is_match(line)) out.push_back(LineHit{number, begin, line.size()});
    line_start = end + 1;
  }
}

}  // namespace kelvo_search
