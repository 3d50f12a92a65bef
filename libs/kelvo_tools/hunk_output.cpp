/*
 * Turns edits into hunk records for review. Both public functions start from base, which fills in
 * the ids and marks rollback as available, then add path, line ranges, diff and reverse patch. One
 * builds the diff itself from plain old and new lines; the other takes over a finished core hunk
 * and withdraws the rollback when that hunk has no reverse patch.
 */
#include "kelvo_tools/hunk_output.hpp"

namespace kelvo_tools::hunk_output {

namespace pr = kelvo_api::plan_review;

namespace {

pr::HunkRecord base(const kelvo_api::tools::ToolExecutionContext& context, const kelvo_api::tools::ToolCall& call,
                    std::size_t index) {
  pr::HunkRecord r;
  // A caller must give each hunk of one call its own index, since nothing else tells the ids
  // apart: index 0 of call c1 gives c1-hunk-1.
  r.id = call.id + "-hunk-" + std::to_string(index + 1);
  r.thread_id = context.thread_id;
  r.turn_id = context.turn_id;
  r.tool_call_id = call.id;
  r.tool_name = call.name;
  r.rollback = pr::Available{};
  r.created_at = kelvo_base::DateTime{};
  return r;
}

}  // namespace

pr::HunkRecord record(const kelvo_api::tools::ToolExecutionContext& context, const kelvo_api::tools::ToolCall& call,
                      std::size_t index, std::string_view path, const std::vector<std::string>& old_lines,
                      const std::vector<std::string>& new_lines) {
  pr::HunkRecord r = base(context, call, index);
  r.path = std::string(path);
  r.old_start = 1;
  r.old_lines = static_cast<std::uint32_t>(old_lines.size());
  r.new_start = 1;
  r.new_lines = static_cast<std::uint32_t>(new_lines.size());
  for (std::size_t k = 0; k < old_lines.size() && r.diff.size() < pr::kMaxHunkDiffLines; ++k) {
    r.diff.push_back(
        pr::HunkDiffLine{pr::HunkDiffLineKind::Removed, old_lines[k], static_cast<std::uint32_t>(k + 1), std::nullopt});
  }
  // Removed and added lines share one cap. At 400, an edit of 390 old and 20 new lines shows all
  // 390 removals and the first 10 additions.
  for (std::size_t k = 0; k < new_lines.size() && r.diff.size() < pr::kMaxHunkDiffLines; ++k) {
    r.diff.push_back(
        pr::HunkDiffLine{pr::HunkDiffLineKind::Added, new_lines[k], std::nullopt, static_cast<std::uint32_t>(k + 1)});
  }
  r.reverse_patch = kelvo_edit_core::hunks::reverse_codex_patch(path, old_lines, new_lines);
  return r;
}

pr::HunkRecord from_core(const kelvo_api::tools::ToolExecutionContext& context, const kelvo_api::tools::ToolCall& call,
                         std::size_t index, kelvo_edit_core::hunks::EditHunk hunk) {
  pr::HunkRecord r = base(context, call, index);
  r.path = std::move(hunk.path);
  r.old_start = hunk.old_start;
  r.old_lines = hunk.old_lines;
  r.new_start = hunk.new_start;
  r.new_lines = hunk.new_lines;
  // The counts were copied from the hunk's own fields, so this cut shortens the diff without
  // changing them.
  if (hunk.lines.size() > pr::kMaxHunkDiffLines) hunk.lines.resize(pr::kMaxHunkDiffLines);
  r.diff = std::move(hunk.lines);
  if (hunk.reverse_patch) {
    r.reverse_patch = std::move(hunk.reverse_patch);
  } else {
    r.rollback = pr::Unavailable{std::string(pr::kNoExactReversePatchReason)};
  }
  return r;
}

}  // namespace kelvo_tools::hunk_output
