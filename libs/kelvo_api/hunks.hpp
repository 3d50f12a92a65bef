// Diff hunk records: the changes that file-changing tools make during a
// turn, one record per hunk, with its diff lines, the call that made it, the
// plan review and step it belongs to, and whether it can be rolled back.
//
// Hunks travel whole in the "hunk/recorded" event and are stored with the
// thread; the hunk-read method of the app server answers one page of a
// hunk's diff as a PagedHunkDiff. Keys are camelCase. The records share the
// plan-review module: a comment's hunk anchor names a HunkRecord id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::plan_review {

// The editing tools that record hunks keep at most this many diff lines.
inline constexpr std::size_t kMaxHunkDiffLines = 400;

// The reason an editing tool records when it has no reverse patch.
inline constexpr std::string_view kNoExactReversePatchReason = "No exact reverse patch is available";

enum class HunkDiffLineKind : std::uint8_t { Context, Added, Removed };
constexpr auto json_enum(kelvo_base::JsonTag<HunkDiffLineKind>) {
  using K = HunkDiffLineKind;
  return kelvo_base::enum_names<K>("HunkDiffLineKind",
                                   {{K::Context, "context"}, {K::Added, "added"}, {K::Removed, "removed"}});
}

struct HunkDiffLine {
  HunkDiffLineKind kind = HunkDiffLineKind::Context;
  std::string text;
  std::optional<std::uint32_t> old_line;  // number in the old text; none for an added line
  std::optional<std::uint32_t> new_line;  // number in the new text; none for a removed line
  friend bool operator==(const HunkDiffLine&, const HunkDiffLine&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkDiffLine>) {
  using kelvo_base::field;
  return kelvo_base::record<HunkDiffLine>("HunkDiffLine", field("kind", &HunkDiffLine::kind),
                                          field("text", &HunkDiffLine::text),
                                          field("oldLine", &HunkDiffLine::old_line).skip_if_absent(),
                                          field("newLine", &HunkDiffLine::new_line).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Whether a hunk can be rolled back. Written externally tagged: "available"
// and "applied" are bare strings, the others {"conflict": {"reason": ...}}.

// The hunk cannot be rolled back; the reason says why.
struct Unavailable {
  std::string reason;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Unavailable>) {
  return kelvo_base::record<Unavailable>("HunkRollbackState::Unavailable",
                                         kelvo_base::field("reason", &Unavailable::reason))
      .struct_variant();
}

struct Available {
  friend bool operator==(const Available&, const Available&) = default;
};

// The rollback has been applied.
struct Applied {
  friend bool operator==(const Applied&, const Applied&) = default;
};

// The rollback met a conflict; the reason says what.
struct Conflict {
  std::string reason;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Conflict>) {
  return kelvo_base::record<Conflict>("HunkRollbackState::Conflict", kelvo_base::field("reason", &Conflict::reason))
      .struct_variant();
}

using HunkRollbackState = std::variant<Unavailable, Available, Applied, Conflict>;
constexpr auto json_variant(kelvo_base::JsonTag<HunkRollbackState>) {
  return kelvo_base::externally_tagged<HunkRollbackState>("HunkRollbackState",
                                                          {"unavailable", "available", "applied", "conflict"});
}

// ---------------------------------------------------------------------------

// One recorded hunk. The start and count pairs are those of a unified-diff
// hunk header: first line and line count in the old and in the new text.
struct HunkRecord {
  std::string id;
  std::string thread_id;
  std::string turn_id;
  std::string path;  // the changed file
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  std::vector<HunkDiffLine> diff;
  std::string tool_call_id;  // the call that made the change
  std::string tool_name;
  std::optional<std::string> plan_review_id;
  std::optional<std::string> plan_step_id;
  std::optional<std::string> timeline_event_id;
  std::optional<std::string> checkpoint_id;
  HunkRollbackState rollback;
  std::optional<std::string> reverse_patch;  // a patch that undoes the hunk
  kelvo_base::DateTime created_at;
  friend bool operator==(const HunkRecord&, const HunkRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkRecord>) {
  using kelvo_base::field;
  using H = HunkRecord;
  return kelvo_base::record<H>(
      "HunkRecord", field("id", &H::id), field("threadId", &H::thread_id), field("turnId", &H::turn_id),
      field("path", &H::path), field("oldStart", &H::old_start), field("oldLines", &H::old_lines),
      field("newStart", &H::new_start), field("newLines", &H::new_lines), field("diff", &H::diff).with_default(),
      field("toolCallId", &H::tool_call_id), field("toolName", &H::tool_name),
      field("planReviewId", &H::plan_review_id).skip_if_absent(),
      field("planStepId", &H::plan_step_id).skip_if_absent(),
      field("timelineEventId", &H::timeline_event_id).skip_if_absent(),
      field("checkpointId", &H::checkpoint_id).skip_if_absent(), field("rollback", &H::rollback),
      field("reversePatch", &H::reverse_patch).skip_if_absent(), field("createdAt", &H::created_at));
}

// One page of one hunk's diff, as the hunk-read method answers it. Only ever
// written.
struct PagedHunkDiff {
  HunkRecord hunk;                         // the whole record, its complete diff included
  std::uint64_t offset = 0;                // first line of the page, after clamping
  std::uint64_t limit = 0;                 // as requested, not the number of lines returned
  std::uint64_t total_lines = 0;           // lines in the hunk's diff
  std::vector<HunkDiffLine> lines;         // the page
  std::optional<std::uint64_t> next_offset;  // null on the last page
  friend bool operator==(const PagedHunkDiff&, const PagedHunkDiff&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PagedHunkDiff>) {
  using kelvo_base::field;
  using P = PagedHunkDiff;
  return kelvo_base::record<P>("PagedHunkDiff", field("hunk", &P::hunk), field("offset", &P::offset),
                               field("limit", &P::limit), field("totalLines", &P::total_lines),
                               field("lines", &P::lines), field("nextOffset", &P::next_offset));
}

// The lines [offset, offset + limit) of the hunk's diff, both ends clamped to
// the diff (the sum saturates rather than wraps). The hunk moves into the
// result; only the page's lines are copied. Never fails. A limit of 0 gives
// an empty page whose next offset is its own offset; callers that page
// through a diff pass at least 1.
PagedHunkDiff page_hunk_diff(HunkRecord hunk, std::uint64_t offset, std::uint64_t limit);

}  // namespace kelvo_api::plan_review
