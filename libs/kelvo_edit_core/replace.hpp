// Exact text replacement: one or several edits applied in order to the whole
// text of one file, in memory, all or nothing. Each edit's old text must
// occur exactly once in the text left by the edits before it; nothing is
// normalised before matching (line ends, white space and case must agree).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_edit_core/fuzzy.hpp"
#include "kelvo_edit_core/hunks.hpp"

namespace kelvo_edit_core::replace {

struct TextEdit {
  std::string old_string;
  std::string new_string;
};

struct EditToolResult {
  std::string path;  // the label the caller gave
  std::vector<hunks::EditHunk> hunks;
  std::size_t replacements = 0;
};

// The old text occurs nowhere (or is empty).
struct NotFound {
  std::optional<std::size_t> edit_index;
  std::vector<fuzzy::FuzzyCandidate> candidates;
};
// The old text occurs `matches` (2 or more) times.
struct MultipleMatches {
  std::optional<std::size_t> edit_index;
  std::size_t matches = 0;
  std::vector<fuzzy::FuzzyCandidate> candidates;
};
using EditApplyError = std::variant<NotFound, MultipleMatches>;

struct EditApplied {
  std::string text;
  EditToolResult result;
};

// The new text and a summary, or why the whole change was refused; `text`
// itself is never changed. An empty list gives the text back unchanged.
std::variant<EditApplied, EditApplyError> apply_multi_edit(std::string path, const std::string& text,
                                                           const std::vector<TextEdit>& edits);
std::variant<EditApplied, EditApplyError> apply_edit(std::string path, const std::string& text,
                                                     std::string old_string, std::string new_string);

// The failing edit's index (0 when the refusal carries none).
std::size_t edit_index_of(const EditApplyError& error);

}  // namespace kelvo_edit_core::replace
