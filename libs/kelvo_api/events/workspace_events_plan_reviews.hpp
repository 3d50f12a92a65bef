// Workspace event payloads about the review of a plan: the review created
// whole, then its changes. The change records use camelCase keys and begin
// with the review's thread, turn and id. Every record ends with "timestamp";
// the rules of workspace_events_turns.hpp hold.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/plan_review.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::workspace_events {

// "plan/reviewCreated"; the review carries its own thread and turn ids.
struct PlanReviewCreated {
  // The whole review travels here, and the later events carry one change each plus the review's
  // id. A consumer can store this record and apply the changes to it as they arrive.
  plan_review::PlanReview review;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PlanReviewCreated&, const PlanReviewCreated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewCreated>) {
  using kelvo_base::field;
  using E = PlanReviewCreated;
  // There is no "threadId", "turnId" or "reviewId" at this level, unlike in the change records
  // below. Code that routes all review events by those keys has to look inside "review" for this
  // one.
  return kelvo_base::record<E>("PlanReviewCreated", field("review", &E::review), field("timestamp", &E::timestamp))
      .objects_only();
}

// "plan/reviewStatusChanged"
struct PlanReviewStatusChanged {
  std::string thread_id;
  std::string turn_id;
  std::string review_id;
  // The initializer keeps a default-built record from holding an indeterminate enum value. It is
  // no fallback for reading: JSON without "status" is refused, not taken as Drafted.
  plan_review::PlanReviewStatus status = plan_review::PlanReviewStatus::Drafted;
  // Optional text to go with the new status. The record does not carry the status before the
  // change, so a consumer that shows the transition has to remember it.
  std::optional<std::string> detail;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PlanReviewStatusChanged&, const PlanReviewStatusChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewStatusChanged>) {
  using kelvo_base::field;
  using E = PlanReviewStatusChanged;
  // An absent detail leaves its key out, so the object has five keys instead of six and never
  // "detail": null.
  return kelvo_base::record<E>("PlanReviewStatusChanged", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("reviewId", &E::review_id),
                               field("status", &E::status), field("detail", &E::detail).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "plan/reviewCommentAdded"
struct PlanReviewCommentAdded {
  std::string thread_id;
  std::string turn_id;
  std::string review_id;
  // One comment per event: three comments added to a review take three events, each with the same
  // review id.
  plan_review::PlanComment comment;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PlanReviewCommentAdded&, const PlanReviewCommentAdded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewCommentAdded>) {
  using kelvo_base::field;
  using E = PlanReviewCommentAdded;
  return kelvo_base::record<E>("PlanReviewCommentAdded", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("reviewId", &E::review_id),
                               field("comment", &E::comment), field("timestamp", &E::timestamp))
      .objects_only();
}

// "plan/reviewRewritten"
struct PlanReviewRewritten {
  std::string thread_id;
  std::string turn_id;
  std::string review_id;
  // The rewrite is carried as a record of its own type, not as a new PlanReview, so it does not
  // replace the stored review whole.
  plan_review::PlanRewrite rewrite;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PlanReviewRewritten&, const PlanReviewRewritten&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewRewritten>) {
  using kelvo_base::field;
  using E = PlanReviewRewritten;
  return kelvo_base::record<E>("PlanReviewRewritten", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("reviewId", &E::review_id),
                               field("rewrite", &E::rewrite), field("timestamp", &E::timestamp))
      .objects_only();
}

// "plan/reviewApproved"
struct PlanReviewApproved {
  std::string thread_id;
  std::string turn_id;
  std::string review_id;
  // Apart from the ids, the time is all an approval carries; there is no member for a remark.
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PlanReviewApproved&, const PlanReviewApproved&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewApproved>) {
  using kelvo_base::field;
  using E = PlanReviewApproved;
  return kelvo_base::record<E>("PlanReviewApproved", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("reviewId", &E::review_id),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "plan/reviewRejected"
struct PlanReviewRejected {
  std::string thread_id;
  std::string turn_id;
  std::string review_id;
  // A rejection need not give a reason, so a consumer must allow for nullopt before it shows one.
  std::optional<std::string> reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const PlanReviewRejected&, const PlanReviewRejected&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReviewRejected>) {
  using kelvo_base::field;
  using E = PlanReviewRejected;
  // Without a reason this writes "threadId", "turnId", "reviewId" and "timestamp", exactly the
  // keys of PlanReviewApproved. The absence of "reason" therefore must not be read as approval;
  // the event's name decides.
  return kelvo_base::record<E>("PlanReviewRejected", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id), field("reviewId", &E::review_id),
                               field("reason", &E::reason).skip_if_absent(), field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::workspace_events
