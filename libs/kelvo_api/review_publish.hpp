// Publishing code review findings outside the system, for instance as a
// review on a code host: the ReviewPublisher interface that extensions
// register, the request it receives, and the records of destinations,
// descriptors, results and skipped findings.
//
// ReviewPublishResult is the answer of the app server's publish method and
// ReviewPublishSkip is carried by the review-published event, so both are
// wire and stored forms. Keys are camelCase.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/review.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::review {

// Where to publish. Every key may be missing: an empty object is a valid
// destination (the publisher then chooses, or finds it by itself).
struct ReviewDestination {
  std::optional<std::string> publisher_id;  // the publisher to use
  std::optional<std::string> target;        // the place to publish to, in the publisher's own terms
  kelvo_base::JsonObject options;           // further settings, in the order given
  friend bool operator==(const ReviewDestination&, const ReviewDestination&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewDestination>) {
  using kelvo_base::field;
  return kelvo_base::record<ReviewDestination>(
      "ReviewDestination", field("publisherId", &ReviewDestination::publisher_id).skip_if_absent().with_default(),
      field("target", &ReviewDestination::target).skip_if_absent().with_default(),
      field("options", &ReviewDestination::options).with_default());
}

struct ReviewPublisherCapabilities {
  bool inline_comments = false;         // findings can be placed at their code locations
  bool summary_body = false;            // the review can carry a summary text
  bool autodetect_destination = false;  // the publisher finds the destination by itself
  bool dry_run = false;                 // it can show what it would send without sending
  friend bool operator==(const ReviewPublisherCapabilities&, const ReviewPublisherCapabilities&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewPublisherCapabilities>) {
  using kelvo_base::field;
  using C = ReviewPublisherCapabilities;
  return kelvo_base::record<C>("ReviewPublisherCapabilities", field("inlineComments", &C::inline_comments),
                               field("summaryBody", &C::summary_body),
                               field("autodetectDestination", &C::autodetect_destination),
                               field("dryRun", &C::dry_run));
}

struct ReviewPublisherDescriptor {
  std::string id;  // by which clients and settings choose the publisher
  std::string display_name;
  ReviewPublisherCapabilities capabilities;
  friend bool operator==(const ReviewPublisherDescriptor&, const ReviewPublisherDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewPublisherDescriptor>) {
  using kelvo_base::field;
  using D = ReviewPublisherDescriptor;
  return kelvo_base::record<D>("ReviewPublisherDescriptor", field("id", &D::id),
                               field("displayName", &D::display_name), field("capabilities", &D::capabilities));
}

// A finding that a publish left out, and why.
struct ReviewPublishSkip {
  std::uint64_t finding_index = 0;  // position among the findings handed to the publisher
  std::string reason;
  friend bool operator==(const ReviewPublishSkip&, const ReviewPublishSkip&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewPublishSkip>) {
  using kelvo_base::field;
  return kelvo_base::record<ReviewPublishSkip>("ReviewPublishSkip",
                                               field("findingIndex", &ReviewPublishSkip::finding_index),
                                               field("reason", &ReviewPublishSkip::reason));
}

struct ReviewPublishResult {
  std::string publisher_id;  // the publisher that ran
  std::optional<std::string> url;  // where the published review can be seen
  std::uint64_t published_findings = 0;
  std::vector<ReviewPublishSkip> skipped;
  std::optional<kelvo_base::Json> payload_preview;  // what was, or would be, sent
  friend bool operator==(const ReviewPublishResult&, const ReviewPublishResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewPublishResult>) {
  using kelvo_base::field;
  using R = ReviewPublishResult;
  return kelvo_base::record<R>("ReviewPublishResult", field("publisherId", &R::publisher_id),
                               field("url", &R::url).skip_if_absent(),
                               field("publishedFindings", &R::published_findings),
                               field("skipped", &R::skipped).with_default(),
                               field("payloadPreview", &R::payload_preview).skip_if_absent());
}

// ---------------------------------------------------------------------------
// Failures

enum class ReviewPublishErrorKind : std::uint8_t {
  DestinationUnresolved,   // "destination could not be resolved: " + detail
  PublisherNotConfigured,  // "publisher not configured: " + detail
  RemoteRejected,          // "remote rejected the review: " + detail
  Other,                   // any other failure, shown with its own message only
};

// Why a publish failed; what() is the message the app server passes on to
// the client. An Other error keeps the wrapped error's whole context chain.
class ReviewPublishError : public kelvo_base::Error {
 public:
  static ReviewPublishError destination_unresolved(std::string detail);
  static ReviewPublishError publisher_not_configured(std::string detail);
  static ReviewPublishError remote_rejected(std::string detail);
  static ReviewPublishError other(kelvo_base::Error error);

  ReviewPublishErrorKind kind() const noexcept { return kind_; }
  // The text the error was made with: the part after the fixed prefix, or
  // for Other the wrapped error's own message.
  const std::string& detail() const noexcept { return detail_; }

 private:
  ReviewPublishError(ReviewPublishErrorKind kind, std::string detail, kelvo_base::Error error);

  ReviewPublishErrorKind kind_;
  std::string detail_;
};

// ---------------------------------------------------------------------------
// Publisher

// What a publisher receives for one publish. Built by the publishing method
// from the stored review; it has no JSON form.
struct ReviewPublishRequest {
  std::string review_id;
  std::string thread_id;         // the reviewed thread
  std::string review_thread_id;  // the thread the review ran in
  std::string turn_id;           // the review's turn
  std::string workspace;         // the reviewed thread's folder, where its repository is
  ReviewTarget target;
  ReviewOutput output;
  // The findings of `output` to publish, by position; none means all of
  // them. Skips name positions in `output.findings`.
  std::optional<std::vector<std::uint64_t>> finding_indexes;
  ReviewDestination destination;
  bool dry_run = false;  // prepare and preview the payload, publish nothing
  friend bool operator==(const ReviewPublishRequest&, const ReviewPublishRequest&) = default;
};

// One place to publish reviews to, registered by an extension and shared by
// every task that holds the extension registry: implementations must allow
// their operations to run from several tasks at once.
class ReviewPublisher {
 public:
  virtual ~ReviewPublisher() = default;

  // The publisher's identity, at once. Asked on every listing and lookup, so
  // its id must never change.
  virtual ReviewPublisherDescriptor descriptor() const = 0;

  // Whether the publisher can publish now (credentials, tools present);
  // publishes nothing.
  virtual kelvo_base::Task<bool> is_available() = 0;

  // Publishes the chosen findings, or only prepares them for a dry run.
  // Findings it leaves out are listed in the result's `skipped`. A failed
  // publish throws ReviewPublishError and nothing else.
  virtual kelvo_base::Task<ReviewPublishResult> publish(ReviewPublishRequest request) = 0;
};

// The first publisher, in registration order, whose descriptor id is exactly
// `id` (byte for byte); null when none matches. A later publisher that
// repeats an id is never found. Asks each descriptor in turn until one
// matches.
std::shared_ptr<ReviewPublisher> find_review_publisher(std::span<const std::shared_ptr<ReviewPublisher>> publishers,
                                                       std::string_view id);

}  // namespace kelvo_api::review
