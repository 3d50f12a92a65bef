#include "kelvo_search/literals.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "kelvo_base/pair_search.hpp"

namespace kelvo_search {

namespace {

// Past a "[...]" class that starts at `at`; npos when it does not close.
std::size_t skip_class(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t close = p.find(":]", i + 2);
      if (close == std::string_view::npos) return close;
      i = close + 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// How rare a byte is in source text: the literal is looked for by its
// rarest byte, so that memchr stops as seldom as possible. ASCII bytes by
// falling frequency, as counted over C++ headers and Python sources; bytes
// not listed (non-ASCII among them) are rarer than any listed.
int byte_rarity(unsigned char c) {
  static constexpr std::string_view kCommonFirst =
      " eta_nsrio\npl,cdmuf)(yT1:h0SAgE2/O.b'C*3NIxLR5Pv4-9;6><78=k\"#wMDBGUFX{}&\\V[]\t+HzqKY`W|j@Q!Z%J?~$^";
  std::size_t at = kCommonFirst.find(static_cast<char>(c));
  return at == std::string_view::npos ? 1000 : static_cast<int>(at);
}

}  // namespace

// The longest run of plain characters that every match of the RE2 pattern
// must hold, or "" when none can be read off safely. Groups, classes and
// optional pieces only end runs; top-level alternation, inline flags and
// \Q...\E give up. Dropping characters is always safe (the run is then only
// shorter), so anything not understood ends the run.
namespace {

// Every run it ended goes to `runs`, when given.
std::string read_required(std::string_view p, std::vector<std::string>* runs) {
  std::string best;
  std::string run;
  std::size_t last = std::string::npos;  // where the run's last character starts
  auto end_run = [&] {
    if (runs != nullptr && !run.empty()) runs->push_back(run);
    if (run.size() > best.size()) best = run;
    run.clear();
    last = std::string::npos;
  };
  auto drop_last = [&] {
    if (last != std::string::npos) run.resize(last);
    end_run();
  };
  auto append = [&](char c) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) last = run.size();
    run += c;
  };
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'Q') return {};
    if (depth > 0) {
      if (c == '\\') {
        i += 2;
      } else if (c == '[') {
        i = skip_class(p, i);
        if (i == std::string_view::npos) return {};
      } else {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '|':
        return {};
      case '(':
        if (i + 1 < p.size() && p[i + 1] == '?' && !(i + 2 < p.size() && (p[i + 2] == ':' || p[i + 2] == 'P'))) {
          return {};  // flags such as (?i) change what follows
        }
        end_run();
        depth = 1;
        ++i;
        break;
      case ')':
        return {};
      case '[':
        end_run();
        i = skip_class(p, i);
        if (i == std::string_view::npos) return {};
        break;
      case '*':
      case '?':
        drop_last();
        ++i;
        break;
      case '{': {
        drop_last();
        std::size_t close = p.find('}', i);
        i = close == std::string_view::npos ? p.size() : close + 1;
        break;
      }
      case '+':
      case '.':
      case '^':
      case '$':
        end_run();
        ++i;
        break;
      case '\\': {
        if (i + 1 >= p.size()) return {};
        char e = p[i + 1];
        if (!std::isalnum(static_cast<unsigned char>(e)) && static_cast<unsigned char>(e) < 0x80) {
          append(e);  // an escaped punctuation character stands for itself
          i += 2;
          break;
        }
        end_run();
        i += 2;
        if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
          std::size_t close = p.find('}', i);
          i = close == std::string_view::npos ? p.size() : close + 1;
        } else if (e == 'p' || e == 'P') {
          ++i;
        } else if (e == 'x') {
          i += 2;
        } else if (e >= '0' && e <= '7') {
          for (int k = 0; k < 2 && i < p.size() && p[i] >= '0' && p[i] <= '7'; ++k) ++i;
        }
        break;
      }
      default:
        append(c);
        ++i;
        break;
    }
  }
  end_run();
  return best;
}

}  // namespace

std::string required_literal(std::string_view p) { return read_required(p, nullptr); }

std::vector<std::string> required_runs(std::string_view p, std::size_t least) {
  std::vector<std::string> runs;
  if (read_required(p, &runs).empty()) return {};
  std::erase_if(runs, [&](const std::string& run) { return run.size() < least; });
  return runs;
}

// The texts of which every match holds at least one: one per branch of a
// top-level alternation ("TODO|FIXME" gives both), each the branch's
// required literal. Empty when some branch has none of `least` bytes or
// more, or when there are too many branches to look for.
std::vector<std::string> required_literals(std::string_view p, std::size_t least, std::size_t most_branches) {
  std::vector<std::string_view> branches;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') return {};
      i += 2;
    } else if (c == '[') {
      i = skip_class(p, i);
      if (i == std::string_view::npos) return {};
    } else {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == '|' && depth == 0) {
        branches.push_back(p.substr(start, i - start));
        start = i + 1;
      }
      ++i;
    }
  }
  branches.push_back(p.substr(start));
  if (branches.size() > most_branches) return {};
  std::vector<std::string> literals;
  for (std::string_view branch : branches) {
    std::string literal = required_literal(branch);
    if (literal.size() < least) return {};
    literals.push_back(std::move(literal));
  }
  return literals;
}

LiteralFinder::LiteralFinder(std::string literal) : literal_(std::move(literal)) {
  auto rarity = [&](std::size_t at) { return byte_rarity(static_cast<unsigned char>(literal_[at])); };
  for (std::size_t k = 0; k < literal_.size(); ++k) {
    if (rarity(k) > rarity(rare_)) rare_ = k;
  }
  // The second byte of the pair: the rarest of the others, and a byte other
  // than the first where there is one (a pair of one byte twice is no
  // rarer than the byte).
  second_ = rare_;
  for (std::size_t k = 0; k < literal_.size(); ++k) {
    if (k == rare_) continue;
    auto better = [&](std::size_t a, std::size_t b) {
      bool a_other = literal_[a] != literal_[rare_];
      bool b_other = literal_[b] != literal_[rare_];
      if (a_other != b_other) return a_other;
      return rarity(a) > rarity(b);
    };
    if (second_ == rare_ || better(k, second_)) second_ = k;
  }
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t n = literal_.size();
  if (text.size() < n || from > text.size() - n) return std::string_view::npos;
  // Two bytes looked for at once pay off only where a block of places fits.
  if (second_ != rare_ && text.size() - n - from + 1 >= 16) {
    return kelvo_base::find_by_byte_pair(text, literal_, from, rare_, second_);
  }
  return find_by_rarest(text, from);
}

std::size_t LiteralFinder::find_by_rarest(std::string_view text, std::size_t from) const {
  const std::size_t n = literal_.size();
  const char* base = text.data();
  const char* at = base + from + rare_;
  const char* stop = base + (text.size() - n) + rare_ + 1;  // one past the last place the rare byte can be
  const char rare = literal_[rare_];
  while (at < stop) {
    const void* hit = std::memchr(at, rare, static_cast<std::size_t>(stop - at));
    if (hit == nullptr) return std::string_view::npos;
    const char* start = static_cast<const char*>(hit) - rare_;
    // The two ends first: most false hits fail there without a call.
    if (start[0] == literal_[0] && start[n - 1] == literal_[n - 1] && std::memcmp(start, literal_.data(), n) == 0) {
      return static_cast<std::size_t>(start - base);
    }
    at = static_cast<const char*>(hit) + 1;
  }
  return std::string_view::npos;
}

LiteralSet::LiteralSet(std::vector<std::string> literals) {
  for (auto& literal : literals) finders_.emplace_back(std::move(literal));
}

std::size_t LiteralSet::find(std::string_view text, std::size_t from, Next& next) const {
  std::size_t best = std::string_view::npos;
  for (std::size_t k = 0; k < finders_.size(); ++k) {
    if (next[k] == kUnknown || (next[k] != std::string_view::npos && next[k] < from)) {
      next[k] = finders_[k].find(text, from);
    }
    best = std::min(best, next[k]);
  }
  return best;
}

}  // namespace kelvo_search

