// Params and results of the methods on a thread's derived work: context
// artifacts ("artifact/*"), the thread goal ("thread/goal/*") and plan
// reviews ("plan/review/*").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/goals.hpp"
#include "kelvo_api/plan_review.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/named_params.hpp"

namespace kelvo_protocol {

// ---------------------------------------------------------------------------
// Context artifacts

struct ArtifactListParams {
  std::string thread_id;
  std::optional<kelvo_api::artifacts::ContextArtifactKind> kind;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ArtifactListParams&, const ArtifactListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactListParams>) {
  using kelvo_base::field;
  using P = ArtifactListParams;
  // An empty kind or limit leaves its key out, so the plainest request is {"threadId":"t1"}; what
  // then applies is for the handler to choose.
  return kelvo_base::record<P>("ArtifactListParams", field("threadId", &P::thread_id),
                               field("kind", &P::kind).skip_if_absent(), field("limit", &P::limit).skip_if_absent());
}
struct ArtifactListResult {
  std::vector<kelvo_api::artifacts::ContextArtifactDescriptor> artifacts;
  friend bool operator==(const ArtifactListResult&, const ArtifactListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactListResult>) {
  // With no artifacts the key is still written, as {"artifacts":[]}, unlike the pending lists of
  // ThreadStateResult, which drop out when empty.
  return kelvo_base::record<ArtifactListResult>("ArtifactListResult",
                                                kelvo_base::field("artifacts", &ArtifactListResult::artifacts));
}

struct ArtifactReadParams {
  std::string thread_id;
  std::string artifact_id;
  // Passed on as sent: the record does not say whether lines count from 0 or 1, and does not clamp
  // the value to the artifact's length.
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ArtifactReadParams&, const ArtifactReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactReadParams>) {
  using kelvo_base::field;
  using P = ArtifactReadParams;
  return kelvo_base::record<P>("ArtifactReadParams", field("threadId", &P::thread_id),
                               field("artifactId", &P::artifact_id),
                               field("startLine", &P::start_line).skip_if_absent(),
                               field("limit", &P::limit).skip_if_absent());
}
struct ArtifactGrepParams {
  std::string thread_id;
  std::string artifact_id;
  std::string query;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ArtifactGrepParams&, const ArtifactGrepParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactGrepParams>) {
  using kelvo_base::field;
  using P = ArtifactGrepParams;
  return kelvo_base::record<P>("ArtifactGrepParams", field("threadId", &P::thread_id),
                               field("artifactId", &P::artifact_id), field("query", &P::query),
                               field("offset", &P::offset).skip_if_absent(),
                               field("limit", &P::limit).skip_if_absent());
}
struct ArtifactTailParams {
  std::string thread_id;
  std::string artifact_id;
  // The key is `lines`, where read and grep use `limit`; a `limit` sent with a tail request does
  // not reach this field.
  std::optional<std::uint64_t> lines;
  friend bool operator==(const ArtifactTailParams&, const ArtifactTailParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactTailParams>) {
  using kelvo_base::field;
  using P = ArtifactTailParams;
  return kelvo_base::record<P>("ArtifactTailParams", field("threadId", &P::thread_id),
                               field("artifactId", &P::artifact_id), field("lines", &P::lines).skip_if_absent());
}
// Both ids are required, so a delete names one artifact of one thread; there is no form that
// deletes several.
struct ArtifactDeleteParams {
  std::string thread_id;
  std::string artifact_id;
  friend bool operator==(const ArtifactDeleteParams&, const ArtifactDeleteParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactDeleteParams>) {
  using kelvo_base::field;
  using P = ArtifactDeleteParams;
  return kelvo_base::record<P>("ArtifactDeleteParams", field("threadId", &P::thread_id),
                               field("artifactId", &P::artifact_id));
}

// {"page": page} of read, grep and tail.
template <class Page>
struct ArtifactPageResult {
  // Held by value and not optional, so a failed lookup cannot be expressed as an empty page and
  // has to be reported some other way.
  Page page;
  friend bool operator==(const ArtifactPageResult&, const ArtifactPageResult&) = default;
};
// Page is deduced from the tag, so this one overload covers the three aliases below, which share
// the record name "ArtifactPageResult". A new page type needs its own JSON mapping, and an
// operator== for the comparison above.
template <class Page>
constexpr auto json_record(kelvo_base::JsonTag<ArtifactPageResult<Page>>) {
  return kelvo_base::record<ArtifactPageResult<Page>>("ArtifactPageResult",
                                                      kelvo_base::field("page", &ArtifactPageResult<Page>::page));
}
using ArtifactReadResult = ArtifactPageResult<kelvo_api::artifacts::ArtifactReadPage>;
using ArtifactGrepResult = ArtifactPageResult<kelvo_api::artifacts::ArtifactGrepPage>;
using ArtifactTailResult = ArtifactPageResult<kelvo_api::artifacts::ArtifactTailPage>;

struct ArtifactDeleteResult {
  bool deleted = false;
  friend bool operator==(const ArtifactDeleteResult&, const ArtifactDeleteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ArtifactDeleteResult>) {
  return kelvo_base::record<ArtifactDeleteResult>("ArtifactDeleteResult",
                                                  kelvo_base::field("deleted", &ArtifactDeleteResult::deleted));
}

// ---------------------------------------------------------------------------
// Thread goals

using ThreadGoalGetParams = ThreadIdParamsOf<"ThreadGoalGetParams">;
using ThreadGoalClearParams = ThreadIdParamsOf<"ThreadGoalClearParams">;

// `tokenBudget` has three states on the wire: key absent keeps the budget
// (outer optional empty), null removes it (inner optional empty), a number
// sets it. A plain optional would merge the first two and lose a request to
// remove the budget.
using TokenBudgetPatch = std::optional<std::optional<std::int64_t>>;
// Handles the two states that have a key; for an absent key the patch keeps its empty starting
// state.
inline TokenBudgetPatch read_token_budget_patch(const kelvo_base::Json& value) {
  // The inner type has to be spelt out: an empty inner optional gives a set patch holding nothing,
  // which means remove. Returning std::nullopt or {} would leave the outer optional empty, which
  // means keep.
  if (value.is_null()) return std::optional<std::int64_t>{};
  // A number fills both layers: 5000 becomes a set patch around a set 5000. Zero and negative
  // numbers pass too, as no range is checked here.
  return std::optional<std::int64_t>{kelvo_base::JsonCodec<std::int64_t>::read(value)};
}
// Turns both empty states into null, so on its own it cannot tell keep from remove; the
// ThreadGoalSetParams record relies on skip_if_absent to drop the key for keep.
inline kelvo_base::Json write_token_budget_patch(const TokenBudgetPatch& patch) {
  // `&&` binds tighter than `?:`, and `*patch` tests whether the inner optional is set, not
  // whether the number is nonzero: a budget of 0 is written as 0, not null. Testing `patch` first
  // keeps `*patch` from reading an empty outer optional.
  return patch && *patch ? kelvo_base::Json(**patch) : kelvo_base::Json();
}

struct ThreadGoalSetParams {
  std::string thread_id;
  std::optional<std::string> objective;
  std::optional<kelvo_api::goals::ThreadGoalStatus> status;
  // Comparison sees the three states as well: a patch that keeps the budget and one that removes
  // it are unequal.
  TokenBudgetPatch token_budget;
  friend bool operator==(const ThreadGoalSetParams&, const ThreadGoalSetParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoalSetParams>) {
  using kelvo_base::field;
  using P = ThreadGoalSetParams;
  // skip_if_absent has to stay beside the codec. Without it, an update that changes just the
  // objective would be written with "tokenBudget":null, and the receiver would remove the budget.
  return kelvo_base::record<P>(
      "ThreadGoalSetParams", field("threadId", &P::thread_id), field("objective", &P::objective).skip_if_absent(),
      field("status", &P::status).skip_if_absent(),
      field("tokenBudget", &P::token_budget)
          .skip_if_absent()
          .with_codec(write_token_budget_patch, read_token_budget_patch));
}

// One type stands behind the two aliases below, so overloads cannot tell a get result from a set
// result, and a field added for one appears in both.
struct ThreadGoalResult {
  std::optional<kelvo_api::goals::ThreadGoal> goal;  // written as null when there is none
  friend bool operator==(const ThreadGoalResult&, const ThreadGoalResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoalResult>) {
  return kelvo_base::record<ThreadGoalResult>("ThreadGoalResult", kelvo_base::field("goal", &ThreadGoalResult::goal));
}
using ThreadGoalGetResult = ThreadGoalResult;
using ThreadGoalSetResult = ThreadGoalResult;

struct ThreadGoalClearResult {
  bool cleared = false;
  friend bool operator==(const ThreadGoalClearResult&, const ThreadGoalClearResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoalClearResult>) {
  return kelvo_base::record<ThreadGoalClearResult>("ThreadGoalClearResult",
                                                   kelvo_base::field("cleared", &ThreadGoalClearResult::cleared));
}

// ---------------------------------------------------------------------------
// Plan reviews

// "plan/review/read" and "plan/review/approve": one layout, a record each.
template <RecordName Name>
struct PlanReviewParamsOf {
  std::string thread_id;
  std::string review_id;
  friend bool operator==(const PlanReviewParamsOf&, const PlanReviewParamsOf&) = default;
};
// Name is part of the type, so read and approve params are distinct types that do not convert into
// each other despite their equal members.
template <RecordName Name>
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewParamsOf<Name>>) {
  using kelvo_base::field;
  using P = PlanReviewParamsOf<Name>;
  // The record name comes from the template argument, which has static storage, so a view of it
  // stays valid for the whole program.
  return kelvo_base::record<P>(Name.view(), field("threadId", &P::thread_id), field("reviewId", &P::review_id));
}
using PlanReviewReadParams = PlanReviewParamsOf<"PlanReviewReadParams">;
using PlanReviewApproveParams = PlanReviewParamsOf<"PlanReviewApproveParams">;

struct PlanReviewCommentParams {
  std::string thread_id;
  std::string review_id;
  std::string body;
  // Not optional: a comment without an anchor is refused on reading, so a remark on the whole plan
  // would need a value that PlanCommentAnchor can express.
  kelvo_api::plan_review::PlanCommentAnchor anchor;
  friend bool operator==(const PlanReviewCommentParams&, const PlanReviewCommentParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewCommentParams>) {
  using kelvo_base::field;
  using P = PlanReviewCommentParams;
  return kelvo_base::record<P>("PlanReviewCommentParams", field("threadId", &P::thread_id),
                               field("reviewId", &P::review_id), field("body", &P::body),
                               field("anchor", &P::anchor));
}
struct PlanReviewRewriteParams {
  std::string thread_id;
  std::string review_id;
  // Comes without an anchor, unlike a comment, so the request itself does not say which part of
  // the plan the text replaces.
  std::string replacement_markdown;
  friend bool operator==(const PlanReviewRewriteParams&, const PlanReviewRewriteParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewRewriteParams>) {
  using kelvo_base::field;
  using P = PlanReviewRewriteParams;
  return kelvo_base::record<P>("PlanReviewRewriteParams", field("threadId", &P::thread_id),
                               field("reviewId", &P::review_id),
                               field("replacementMarkdown", &P::replacement_markdown));
}
struct PlanReviewRejectParams {
  std::string thread_id;
  std::string review_id;
  // When empty the key is left out, giving {"threadId":"t1","reviewId":"v1"}. That is the same
  // shape as the read and approve params, so the method name and not the payload tells them apart.
  std::optional<std::string> reason;
  friend bool operator==(const PlanReviewRejectParams&, const PlanReviewRejectParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewRejectParams>) {
  using kelvo_base::field;
  using P = PlanReviewRejectParams;
  return kelvo_base::record<P>("PlanReviewRejectParams", field("threadId", &P::thread_id),
                               field("reviewId", &P::review_id), field("reason", &P::reason).skip_if_absent());
}

struct PlanReviewReadResult {
  std::optional<kelvo_api::plan_review::PlanReview> review;  // null when the thread holds no such review
  friend bool operator==(const PlanReviewReadResult&, const PlanReviewReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewReadResult>) {
  // Without skip_if_absent a miss arrives as {"review":null}, which a client can tell from a reply
  // that lacks the key.
  return kelvo_base::record<PlanReviewReadResult>("PlanReviewReadResult",
                                                  kelvo_base::field("review", &PlanReviewReadResult::review));
}
struct PlanReviewCommentResult {
  // Has no empty state, so a comment request that failed cannot be reported through this result.
  kelvo_api::plan_review::PlanComment comment;
  friend bool operator==(const PlanReviewCommentResult&, const PlanReviewCommentResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewCommentResult>) {
  return kelvo_base::record<PlanReviewCommentResult>("PlanReviewCommentResult",
                                                     kelvo_base::field("comment", &PlanReviewCommentResult::comment));
}
struct PlanReviewRewriteResult {
  // As with a comment, there is no way to say "no rewrite" here; a handler needs one in hand to
  // build the result.
  kelvo_api::plan_review::PlanRewrite rewrite;
  friend bool operator==(const PlanReviewRewriteResult&, const PlanReviewRewriteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewRewriteResult>) {
  return kelvo_base::record<PlanReviewRewriteResult>("PlanReviewRewriteResult",
                                                     kelvo_base::field("rewrite", &PlanReviewRewriteResult::rewrite));
}

}  // namespace kelvo_protocol
