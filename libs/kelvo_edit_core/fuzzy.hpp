// Matching for exact edits: where a needle occurs, and, when it does not
// occur exactly once, which regions of the text resemble it (for the error
// the model reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_edit_core::fuzzy {

struct FuzzyCandidate {
  std::string text;  // the region's lines as in the file, joined by LF
  std::string reason;
  std::uint64_t start_line = 0;  // from 1
  std::uint64_t end_line = 0;    // inclusive
  std::uint32_t score = 0;       // percentage of the needle's significant lines found
  friend bool operator==(const FuzzyCandidate&, const FuzzyCandidate&) = default;
};

// Byte offsets of the needle's occurrences, left to right, never
// overlapping; none for an empty needle.
std::vector<std::size_t> match_positions(std::string_view text, std::string_view needle);

// CRLF as LF, trailing white space removed from each line, ASCII lower case.
std::string normalize_for_match(std::string_view text);

// At most `max` regions ranked by how many of the needle's lines (compared
// after normalisation, surrounding white space and blank lines ignored)
// they hold, best first. Never fails.
std::vector<FuzzyCandidate> diagnostic_candidates(std::string_view content, std::string_view needle, std::size_t max);

}  // namespace kelvo_edit_core::fuzzy
