// Records of the plan-review, version-control, code-review and recorded-hunk
// methods.
// The domain records inside are embedded unchanged. The five mutating
// version-control params records are also written, as the arguments of the
// tool call that the policy gate is asked about, so they write exactly the
// keys they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/hunks.hpp"
#include "kelvo_api/review.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_api/version_control/types.hpp"
#include "kelvo_api/workspace_changes.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// ---------------------------------------------------------------------------
// Plan review (the read, comment and rewrite results live in thread_work.hpp).

// true in every successful answer
struct PlanReviewApproveResult {
  // Starts at true, so a default-built answer is already the successful one and writes
  // {"approved":true} without anyone setting the member.
  bool approved = true;
  friend bool operator==(const PlanReviewApproveResult&, const PlanReviewApproveResult&) = default;
};
// The unnamed JsonTag parameter carries no data; it selects the overload for one record type.
// Because the tag is a template over that type, argument-dependent lookup also searches the type's
// namespace, so each json_record must stay in the same namespace as its struct. constexpr makes
// the function implicitly inline, which lets many source files include this header without
// duplicate definitions.
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewApproveResult>) {
  return kelvo_base::record<PlanReviewApproveResult>("PlanReviewApproveResult",
                                                     kelvo_base::field("approved", &PlanReviewApproveResult::approved));
}

// true in every successful answer
struct PlanReviewRejectResult {
  // Uses a key of its own rather than a shared flag, so the body {"rejected":true} alone tells a
  // client which of the two answers it holds.
  bool rejected = true;
  friend bool operator==(const PlanReviewRejectResult&, const PlanReviewRejectResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewRejectResult>) {
  return kelvo_base::record<PlanReviewRejectResult>("PlanReviewRejectResult",
                                                    kelvo_base::field("rejected", &PlanReviewRejectResult::rejected));
}

// ---------------------------------------------------------------------------
// Version control.

struct VcsChangesTotals {
  std::uint32_t files = 0;
  std::uint32_t additions = 0;  // summed over all changed files, also those cut from the list
  // The counts are unsigned 32-bit values, so a sum past 4294967295 wraps to a small number
  // instead of failing.
  std::uint32_t deletions = 0;
  friend bool operator==(const VcsChangesTotals&, const VcsChangesTotals&) = default;
};
// The two line counts have the same type, so pairing a key with the wrong member pointer still
// compiles and silently swaps the numbers in the JSON.
constexpr auto json_record(kelvo_base::JsonTag<VcsChangesTotals>) {
  using kelvo_base::field;
  return kelvo_base::record<VcsChangesTotals>("VcsChangesTotals", field("files", &VcsChangesTotals::files),
                                              field("additions", &VcsChangesTotals::additions),
                                              field("deletions", &VcsChangesTotals::deletions));
}

// One page of changes together with the totals of the whole change set. With five changed files
// and a limit of two, `files` has at most two entries and `truncated` is true, while
// `totals.additions` still sums all five. A client must therefore not recompute the totals from
// the list.
struct VcsChangesListResult {
  kelvo_api::version_control::VcsStatus status;
  std::vector<kelvo_api::version_control::VcsChangedFile> files;  // at most the request's limit
  VcsChangesTotals totals;
  bool truncated = false;  // `files` holds fewer entries than there are changed files
  // The defaulted comparison covers every member in declaration order and needs an equality
  // operator on each nested record. A new member joins the comparison by itself, but it reaches
  // the JSON only once a field line is added to json_record.
  friend bool operator==(const VcsChangesListResult&, const VcsChangesListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<VcsChangesListResult>) {
  using kelvo_base::field;
  using R = VcsChangesListResult;
  return kelvo_base::record<R>("VcsChangesListResult", field("status", &R::status), field("files", &R::files),
                               field("totals", &R::totals), field("truncated", &R::truncated));
}

// Names the files whose selection is to change within one workspace, with the root and the
// provider as optional narrowing.
struct VcsSelectionParams {
  std::string workspace_id;
  // An unset value and an empty string are different: unset drops "rootId" from the written
  // object, while an empty string is written as "rootId":"".
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
  std::vector<std::string> paths;
  // The initialiser keeps a default-built value defined; without it the enum would hold an
  // indeterminate value and comparing or writing it would be undefined behaviour.
  kelvo_api::version_control::VcsSelectionGranularity granularity =
      kelvo_api::version_control::VcsSelectionGranularity::None;
  friend bool operator==(const VcsSelectionParams&, const VcsSelectionParams&) = default;
};
// These keys serve both the request and the arguments shown to the policy gate, so renaming one
// changes both. With neither root nor provider set, the object holds three keys: "workspaceId",
// "paths" and "granularity".
constexpr auto json_record(kelvo_base::JsonTag<VcsSelectionParams>) {
  using kelvo_base::field;
  using P = VcsSelectionParams;
  return kelvo_base::record<P>("VcsSelectionParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(),
                               field("providerId", &P::provider_id).skip_if_absent(), field("paths", &P::paths),
                               field("granularity", &P::granularity));
}

// Has the same three leading members as the other mutating params here, followed by what is
// particular to a snapshot.
struct VcsSnapshotCreateParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
  std::string message;  // written also when empty
  std::vector<std::string> paths;
  friend bool operator==(const VcsSnapshotCreateParams&, const VcsSnapshotCreateParams&) = default;
};
// `paths` is the one list in these version-control params marked with_default: a request without
// the key reads as an empty list, so the receiver can't tell a missing list from an empty one.
// `message` has no such mark.
constexpr auto json_record(kelvo_base::JsonTag<VcsSnapshotCreateParams>) {
  using kelvo_base::field;
  using P = VcsSnapshotCreateParams;
  return kelvo_base::record<P>("VcsSnapshotCreateParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(),
                               field("providerId", &P::provider_id).skip_if_absent(), field("message", &P::message),
                               field("paths", &P::paths).with_default());
}

// Holds the same members as VcsSelectionParams without the granularity. They remain separate types
// because each has its own record name and overload.
struct VcsRestoreParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
  std::vector<std::string> paths;
  friend bool operator==(const VcsRestoreParams&, const VcsRestoreParams&) = default;
};
// `paths` isn't marked with_default here, unlike in VcsSnapshotCreateParams, so a restore has to
// spell out its list rather than leave the key away.
constexpr auto json_record(kelvo_base::JsonTag<VcsRestoreParams>) {
  using kelvo_base::field;
  using P = VcsRestoreParams;
  return kelvo_base::record<P>("VcsRestoreParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(),
                               field("providerId", &P::provider_id).skip_if_absent(), field("paths", &P::paths));
}

struct VcsLineSwitchParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
  std::string line_id;  // as "vcs/lines/list" names it
  friend bool operator==(const VcsLineSwitchParams&, const VcsLineSwitchParams&) = default;
};
// "lineId" is a plain string in the record; whether such a line exists is for the code handling
// the request to find out.
constexpr auto json_record(kelvo_base::JsonTag<VcsLineSwitchParams>) {
  using kelvo_base::field;
  using P = VcsLineSwitchParams;
  return kelvo_base::record<P>("VcsLineSwitchParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(),
                               field("providerId", &P::provider_id).skip_if_absent(), field("lineId", &P::line_id));
}

struct VcsSyncParams {
  std::string workspace_id;
  std::optional<std::string> root_id;
  std::optional<std::string> provider_id;
  // Fetch is the value of a params object built in code without choosing an operation. The field
  // below isn't marked with_default, so this isn't a fallback for a request that lacks the key.
  kelvo_api::version_control::VcsSyncOperation operation = kelvo_api::version_control::VcsSyncOperation::Fetch;
  friend bool operator==(const VcsSyncParams&, const VcsSyncParams&) = default;
};
// `operation` is written even when it equals the initial Fetch, so the policy gate sees which
// operation is asked for in every case.
constexpr auto json_record(kelvo_base::JsonTag<VcsSyncParams>) {
  using kelvo_base::field;
  using P = VcsSyncParams;
  return kelvo_base::record<P>("VcsSyncParams", field("workspaceId", &P::workspace_id),
                               field("rootId", &P::root_id).skip_if_absent(),
                               field("providerId", &P::provider_id).skip_if_absent(),
                               field("operation", &P::operation));
}

// ---------------------------------------------------------------------------
// Code review.

struct ReviewStartResult {
  std::string turn_id;  // the turn that ran the review
  std::string review_id;
  // Third of three adjacent strings of the same type. Positional initialisation with two of them
  // swapped compiles without complaint, so name the members when building this result.
  std::string review_thread_id;
  // Independent of `published`: the type allows either, both or neither to be set, so a reader has
  // to test each one before using it.
  std::optional<kelvo_api::review::ReviewOutput> output;
  std::optional<kelvo_api::review::ReviewPublishResult> published;
  friend bool operator==(const ReviewStartResult&, const ReviewStartResult&) = default;
};
// The three ids are written in every answer, while an unset output or publish result loses its
// key. A review with neither gives an object of exactly three keys.
constexpr auto json_record(kelvo_base::JsonTag<ReviewStartResult>) {
  using kelvo_base::field;
  using R = ReviewStartResult;
  return kelvo_base::record<R>("ReviewStartResult", field("turnId", &R::turn_id), field("reviewId", &R::review_id),
                               field("reviewThreadId", &R::review_thread_id),
                               field("output", &R::output).skip_if_absent(),
                               field("published", &R::published).skip_if_absent());
}

struct ReviewPublishersListResult {
  std::vector<kelvo_api::review::ReviewPublisherDescriptor> publishers;
  friend bool operator==(const ReviewPublishersListResult&, const ReviewPublishersListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewPublishersListResult>) {
  return kelvo_base::record<ReviewPublishersListResult>(
      "ReviewPublishersListResult", kelvo_base::field("publishers", &ReviewPublishersListResult::publishers));
}

// ---------------------------------------------------------------------------
// Recorded hunks and the workspace change log.

struct HunkListResult {
  // An empty vector is a valid answer and is written as "hunks":[], since the field has no skip
  // mark.
  std::vector<kelvo_api::plan_review::HunkRecord> hunks;
  friend bool operator==(const HunkListResult&, const HunkListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HunkListResult>) {
  return kelvo_base::record<HunkListResult>("HunkListResult", kelvo_base::field("hunks", &HunkListResult::hunks));
}

struct HunkReadResult {
  std::optional<kelvo_api::plan_review::PagedHunkDiff> page;  // null when there is nothing to show
  friend bool operator==(const HunkReadResult&, const HunkReadResult&) = default;
};
// required_key keeps "page" in the object although the member is optional, so an empty result is
// {"page":null} and not {}. Replacing it with skip_if_absent would change the wire format for
// clients that look for the key.
constexpr auto json_record(kelvo_base::JsonTag<HunkReadResult>) {
  return kelvo_base::record<HunkReadResult>("HunkReadResult",
                                            kelvo_base::field("page", &HunkReadResult::page).required_key());
}

// Reports a failed rollback as data inside a normal result. A default-built value has neither
// success nor an error text, so the code filling it must set exactly one of the two members.
struct HunkRollbackResult {
  bool rolled_back = false;  // true exactly when there is no error
  std::optional<std::string> error;
  friend bool operator==(const HunkRollbackResult&, const HunkRollbackResult&) = default;
};
// A success writes {"rolledBack":true} and a failure adds the text, as in
// {"rolledBack":false,"error":"conflict"}. The flag is written in both cases, so clients needn't
// infer the outcome from a missing key.
constexpr auto json_record(kelvo_base::JsonTag<HunkRollbackResult>) {
  using kelvo_base::field;
  return kelvo_base::record<HunkRollbackResult>("HunkRollbackResult",
                                                field("rolledBack", &HunkRollbackResult::rolled_back),
                                                field("error", &HunkRollbackResult::error).skip_if_absent());
}

// Wraps the list in an object instead of sending a bare array, which leaves room for further keys
// beside "changes" later.
struct WorkspaceChangesListResult {
  std::vector<kelvo_api::workspace_changes::WorkspaceChangeObservation> changes;
  friend bool operator==(const WorkspaceChangesListResult&, const WorkspaceChangesListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkspaceChangesListResult>) {
  return kelvo_base::record<WorkspaceChangesListResult>(
      "WorkspaceChangesListResult", kelvo_base::field("changes", &WorkspaceChangesListResult::changes));
}

}  // namespace kelvo_protocol
