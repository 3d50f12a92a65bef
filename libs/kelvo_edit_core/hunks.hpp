// Edit hunks: one changed region of one file as removed and added lines,
// with a patch that undoes it. The replacement core makes one per applied
// edit and the patch applier one per changed region; tools turn them into
// the reviewable hunk records they return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/hunks.hpp"

namespace kelvo_edit_core::hunks {

using HunkDiffLine = kelvo_api::plan_review::HunkDiffLine;
using HunkDiffLineKind = kelvo_api::plan_review::HunkDiffLineKind;

struct EditHunk {
  std::string path;  // the path label as given
  std::vector<HunkDiffLine> lines;
  std::string id;  // "hunk-<n>", n counting edits of one call from 1
  std::optional<std::string> reverse_patch;
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  friend bool operator==(const EditHunk&, const EditHunk&) = default;
};

// The text cut at LF (a CR before it dropped), without an empty last line
// after a final line end; the empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);

// Removed lines (old numbers from 1), then added lines (new numbers from 1);
// header 1/old count/1/new count; the reverse patch of both line lists.
EditHunk text_edit_hunk(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::size_t index);

// "*** Begin Patch", "*** Update File: <path>", "@@", "-" per new line, "+"
// per old line, "*** End Patch", every line ending in LF.
std::string reverse_codex_patch(std::string_view path, const std::vector<std::string>& old_lines,
                                const std::vector<std::string>& new_lines);

}  // namespace kelvo_edit_core::hunks
