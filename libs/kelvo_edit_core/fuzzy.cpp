/*
 * Finds exact occurrences of a needle and, separately, scores regions of a text by the needle
 * lines they share. The scoring slides a window over the content, puts window and needle through
 * the same normalisation, and compares the trimmed, non-blank lines as a set, so line order does
 * not count. The functions share no state.
 */
#include "kelvo_edit_core/fuzzy.hpp"

#include <algorithm>
#include <set>

#include "kelvo_base/text.hpp"
#include "kelvo_edit_core/hunks.hpp"

namespace kelvo_edit_core::fuzzy {

std::vector<std::size_t> match_positions(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> positions;
  // An empty needle is found at every offset and the search would advance by 0, so the loop below
  // would never end.
  if (needle.empty()) return positions;
  std::size_t at = text.find(needle);
  while (at != std::string_view::npos) {
    positions.push_back(at);
    at = text.find(needle, at + needle.size());
  }
  return positions;
}

namespace {

std::string_view trim_ascii_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\f' ||
                        s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string> significant_lines(std::string_view normalized) {
  std::vector<std::string> out;
  for (const auto& line : hunks::split_lines(normalized)) {
    std::string_view t = kelvo_base::trim(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

std::string normalize_for_match(std::string_view text) {
  std::string out;
  bool first = true;
  for (const auto& line : hunks::split_lines(text)) {
    if (!first) out += '\n';
    // A flag and not out.empty(), because a blank first line leaves out empty yet still needs its
    // LF.
    first = false;
    std::string_view kept = kelvo_base::trim_end(trim_ascii_end(line));
    out += kelvo_base::to_ascii_lower(kept);
  }
  return out;
}

std::vector<FuzzyCandidate> diagnostic_candidates(std::string_view content, std::string_view needle,
                                                  std::size_t max) {
  std::size_t count = static_cast<std::size_t>(std::count(needle.begin(), needle.end(), '\n'));
  if (!needle.empty() && needle.back() != '\n') ++count;
  // One line more than the needle, and at least two: a needle of 3 lines is compared with 4 lines
  // of content.
  std::size_t window = count > 1 ? count + 1 : 2;
  std::vector<std::string> wanted = significant_lines(normalize_for_match(needle));
  std::vector<FuzzyCandidate> candidates;
  // A needle of blank lines has nothing to compare, and the score below divides by this size.
  if (wanted.empty()) return candidates;
  std::vector<std::string> lines = hunks::split_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t end = std::min(i + window, lines.size());
    std::string text;
    for (std::size_t k = i; k < end; ++k) {
      if (k > i) text += '\n';
      text += lines[k];
    }
    std::vector<std::string> have = significant_lines(normalize_for_match(text));
    // The views point into have, which must stay alive and unchanged while the set is used.
    std::set<std::string_view> present(have.begin(), have.end());
    std::size_t found = 0;
    for (const auto& w : wanted) found += present.count(w);
    // Rounded down: 2 of 3 lines give 66. A line repeated in the needle counts each time, even if
    // the window holds it once.
    auto score = static_cast<std::uint32_t>(found * 100 / wanted.size());
    if (score == 0) continue;
    candidates.push_back(FuzzyCandidate{std::move(text), "line overlap candidate", i + 1, end, score});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const FuzzyCandidate& a, const FuzzyCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start_line < b.start_line;
  });
  if (candidates.size() > max) candidates.resize(max);
  return candidates;
}

}  // namespace kelvo_edit_core::fuzzy
