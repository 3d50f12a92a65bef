// Domain event payloads about code reviews: a review runs in a review thread
// of its own on behalf of the reviewed thread, and its findings may then be
// published. camelCase keys; every record ends with "timestamp" and the
// rules of domain_events_tools.hpp hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/review.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::domain_events {

// "review.started"
struct ReviewStarted {
  std::string thread_id;  // the reviewed thread
  std::string turn_id;
  std::string review_id;
  std::string review_thread_id;  // the thread in which the review runs
  review::ReviewTarget target;
  std::string label;  // the review's display label
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReviewStarted&, const ReviewStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewStarted>) {
  using kelvo_base::field;
  using E = ReviewStarted;
  return kelvo_base::record<E>("ReviewStarted", field("threadId", &E::thread_id), field("turnId", &E::turn_id),
                               field("reviewId", &E::review_id), field("reviewThreadId", &E::review_thread_id),
                               field("target", &E::target), field("label", &E::label),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "review.completed"
struct ReviewCompleted {
  std::string thread_id;
  std::string turn_id;
  std::string review_id;
  std::string review_thread_id;
  review::ReviewOutput output;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReviewCompleted&, const ReviewCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewCompleted>) {
  using kelvo_base::field;
  using E = ReviewCompleted;
  return kelvo_base::record<E>("ReviewCompleted", field("threadId", &E::thread_id), field("turnId", &E::turn_id),
                               field("reviewId", &E::review_id), field("reviewThreadId", &E::review_thread_id),
                               field("output", &E::output), field("timestamp", &E::timestamp))
      .objects_only();
}

// "review.failed"; the turn and the review thread are left out when absent.
struct ReviewFailed {
  std::string thread_id;
  std::optional<std::string> turn_id;
  std::string review_id;
  std::optional<std::string> review_thread_id;
  std::string error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReviewFailed&, const ReviewFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewFailed>) {
  using kelvo_base::field;
  using E = ReviewFailed;
  return kelvo_base::record<E>("ReviewFailed", field("threadId", &E::thread_id),
                               field("turnId", &E::turn_id).skip_if_absent(), field("reviewId", &E::review_id),
                               field("reviewThreadId", &E::review_thread_id).skip_if_absent(),
                               field("error", &E::error), field("timestamp", &E::timestamp))
      .objects_only();
}

// "review.published": findings were published, or a dry run prepared them.
// `skipped` is always written and reads as empty when missing.
struct ReviewPublished {
  std::optional<std::string> thread_id;
  std::string review_id;
  std::string publisher_id;
  std::optional<std::string> url;  // where the findings were published
  std::uint64_t published_findings = 0;
  std::vector<review::ReviewPublishSkip> skipped;
  bool dry_run = false;  // nothing was actually published
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ReviewPublished&, const ReviewPublished&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewPublished>) {
  using kelvo_base::field;
  using E = ReviewPublished;
  return kelvo_base::record<E>("ReviewPublished", field("threadId", &E::thread_id).skip_if_absent(),
                               field("reviewId", &E::review_id), field("publisherId", &E::publisher_id),
                               field("url", &E::url).skip_if_absent(),
                               field("publishedFindings", &E::published_findings),
                               field("skipped", &E::skipped).with_default(), field("dryRun", &E::dry_run),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::domain_events
