/*
 * Turns a text replacement into a hunk record by cutting both texts into lines, listing the old
 * ones as removed and the new ones as added, and building the undo patch from the same two lists.
 * No diff is computed, so a line present in both texts appears twice.
 */
#include "kelvo_edit_core/hunks.hpp"

namespace kelvo_edit_core::hunks {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The end > start test keeps an empty line from looking at the byte before it, which belongs
    // to the previous line or lies before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::string reverse_codex_patch(std::string_view path, const std::vector<std::string>& old_lines,
                                const std::vector<std::string>& new_lines) {
  std::string out = "*** Begin Patch\n*** Update File: ";
  out.append(path);
  out += "\n@@\n";
  // The new lines are what the file holds after the edit, so undoing it removes them and adds the
  // old ones back.
  for (const auto& line : new_lines) {
    out += '-';
    out += line;
    out += '\n';
  }
  for (const auto& line : old_lines) {
    out += '+';
    out += line;
    out += '\n';
  }
  out += "*** End Patch\n";
  return out;
}

EditHunk text_edit_hunk(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::size_t index) {
  std::vector<std::string> old_lines = split_lines(old_text);
  std::vector<std::string> new_lines = split_lines(new_text);
  EditHunk hunk;
  hunk.path = std::string(path);
  hunk.lines.reserve(old_lines.size() + new_lines.size());
  for (std::size_t k = 0; k < old_lines.size(); ++k) {
    // Numbers count within the replaced text, not within the whole file.
    hunk.lines.push_back(
        HunkDiffLine{HunkDiffLineKind::Removed, old_lines[k], static_cast<std::uint32_t>(k + 1), std::nullopt});
  }
  for (std::size_t k = 0; k < new_lines.size(); ++k) {
    hunk.lines.push_back(
        HunkDiffLine{HunkDiffLineKind::Added, new_lines[k], std::nullopt, static_cast<std::uint32_t>(k + 1)});
  }
  // The index counts from 0, so the first edit becomes hunk-1.
  hunk.id = "hunk-" + std::to_string(index + 1);
  hunk.reverse_patch = reverse_codex_patch(path, old_lines, new_lines);
  hunk.old_start = 1;
  hunk.old_lines = static_cast<std::uint32_t>(old_lines.size());
  hunk.new_start = 1;
  hunk.new_lines = static_cast<std::uint32_t>(new_lines.size());
  return hunk;
}

}  // namespace kelvo_edit_core::hunks
