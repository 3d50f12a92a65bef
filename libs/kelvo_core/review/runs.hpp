// Code review runs: the records of a review that runs in a thread of its own
// (the review thread, a child of the thread that asked for it), the reader
// that follows the review turn on the event bus, and the runtime's bounded
// memory of finished reviews. The runtime operations that drive a review are
// Runtime::begin_review, start_review and run_review.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/receiver.hpp"
#include "kelvo_api/review.hpp"
#include "kelvo_core/review.hpp"

namespace kelvo_api::review {
class ReviewPublisher;
}

namespace kelvo_core::review {

inline constexpr std::size_t kMaxReviewRecords = 64;
inline constexpr std::string_view kInterruptedReviewText =
    "Review was interrupted. Re-run `/review` and wait for it to complete.";
inline constexpr std::string_view kBusClosedMessage = "the runtime event bus closed before the review turn finished";

struct StartReviewRequest {
  std::string thread_id;  // the parent thread
  std::string workspace;
  std::optional<std::string> provider;
  std::optional<std::string> model;  // absent: the configured review model
  kelvo_api::review::ReviewTarget target;
};

// What the review examines, as begin_review resolved it.
struct ReviewRequest {
  std::string label;
  std::string prompt;  // with the repository-root sentence
  std::string repository_root;
  std::optional<std::string> base_commit;
  std::optional<std::string> head_commit;
  kelvo_api::review::ReviewTarget target;
  friend bool operator==(const ReviewRequest&, const ReviewRequest&) = default;
};

// A begun review. The receiver was subscribed before the review turn
// started, so none of the turn's events can be missed; move-only.
struct StartedReview {
  std::string review_id;
  std::string parent_thread_id;
  std::string review_thread_id;
  std::string review_turn_id;
  ReviewRequest request;
  std::shared_ptr<kelvo_api::events::EventReceiver> receiver;
};

struct ReviewCompletion {
  std::string review_id;
  std::string review_thread_id;
  std::string review_turn_id;
  kelvo_api::review::ReviewOutput output;
  friend bool operator==(const ReviewCompletion&, const ReviewCompletion&) = default;
};

// One finished review, as the publishing method reads it.
struct ReviewRecord {
  std::string review_id;
  std::string parent_thread_id;
  std::string review_thread_id;
  std::string review_turn_id;
  ReviewRequest request;
  kelvo_api::review::ReviewOutput output;
  friend bool operator==(const ReviewRecord&, const ReviewRecord&) = default;
};

// The read-only tools of a review thread, in order.
std::vector<std::string> review_tool_allowlist();

// The configured default publisher: none when absent, blank or "none" in any
// case; else the trimmed id.
std::optional<std::string> configured_default_publisher(const RuntimeReviewConfig& config);
// "none" for no publishers, else their ids joined with ", ".
std::string publisher_ids(const std::vector<std::shared_ptr<kelvo_api::review::ReviewPublisher>>& publishers);

// Replaces a record of the same id and keeps the newest kMaxReviewRecords.
void remember_review_record(std::vector<ReviewRecord>& records, ReviewRecord record);

// The prompt sentence that pins findings to absolute paths.
std::string with_repository_root(std::string prompt, std::string_view root);

// Follows one review turn through its envelopes: message deltas build a
// fallback text, a final-answer assistant item is the answer, and the turn's
// end (completed, failed, interrupted) finishes it.
class FinalAnswerCollector {
 public:
  FinalAnswerCollector(std::string thread_id, std::string turn_id)
      : thread_id_(std::move(thread_id)), turn_id_(std::move(turn_id)) {}

  struct Finished {
    std::optional<std::string> answer;   // set when the turn completed
    std::optional<std::string> failure;  // set when it did not
  };
  // Envelopes of other threads or turns are skipped.
  std::optional<Finished> feed(const kelvo_api::events::EventEnvelope& envelope);
  // The answer so far: the final answer when one was seen, else the deltas.
  std::string answer() const { return final_answer_ ? *final_answer_ : buffer_; }

 private:
  std::string thread_id_;
  std::string turn_id_;
  std::string buffer_;
  std::optional<std::string> final_answer_;
};

}  // namespace kelvo_core::review
