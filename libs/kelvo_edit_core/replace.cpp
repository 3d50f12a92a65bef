/*
 * Applies text edits in order to a working copy and hands the copy out only after the last edit
 * has matched exactly once. The first edit that matches nowhere or several times ends the run with
 * its index and a list of similar places. A single edit goes through the same loop as a list of
 * one.
 */
#include "kelvo_edit_core/replace.hpp"

namespace kelvo_edit_core::replace {

std::variant<EditApplied, EditApplyError> apply_multi_edit(std::string path, const std::string& text,
                                                           const std::vector<TextEdit>& edits) {
  constexpr std::size_t kCandidates = 3;
  std::string working = text;
  std::vector<hunks::EditHunk> made;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const TextEdit& edit = edits[i];
    std::vector<std::size_t> at = fuzzy::match_positions(working, edit.old_string);
    if (at.empty()) {
      return EditApplyError(NotFound{i, fuzzy::diagnostic_candidates(working, edit.old_string, kCandidates)});
    }
    if (at.size() > 1) {
      return EditApplyError(
          MultipleMatches{i, at.size(), fuzzy::diagnostic_candidates(working, edit.old_string, kCandidates)});
    }
    // Matching is exact, so the matched span is as long as the old string. Starting from "x", the
    // edits x to y and y to z give "z".
    working.replace(at.front(), edit.old_string.size(), edit.new_string);
    made.push_back(hunks::text_edit_hunk(path, edit.old_string, edit.new_string, i));
  }
  EditApplied applied;
  applied.text = std::move(working);
  applied.result = EditToolResult{std::move(path), std::move(made), edits.size()};
  return applied;
}

std::variant<EditApplied, EditApplyError> apply_edit(std::string path, const std::string& text,
                                                     std::string old_string, std::string new_string) {
  std::vector<TextEdit> edits;
  edits.push_back(TextEdit{std::move(old_string), std::move(new_string)});
  return apply_multi_edit(std::move(path), text, edits);
}

std::size_t edit_index_of(const EditApplyError& error) {
  return std::visit([](const auto& e) { return e.edit_index.value_or(0); }, error);
}

}  // namespace kelvo_edit_core::replace
