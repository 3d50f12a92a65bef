/*
 * Builds the errors of a failed publish and looks up publishers by id. Each named constructor
 * first makes the base error with its full message, then passes kind, detail and error to the one
 * private constructor.
 */
#include "kelvo_api/review_publish.hpp"

#include <utility>

namespace kelvo_api::review {

ReviewPublishError::ReviewPublishError(ReviewPublishErrorKind kind, std::string detail, kelvo_base::Error error)
    : kelvo_base::Error(std::move(error)), kind_(kind), detail_(std::move(detail)) {}

ReviewPublishError ReviewPublishError::destination_unresolved(std::string detail) {
  // The message must be built before `detail` is moved from on the next line.
  kelvo_base::Error error("destination could not be resolved: " + detail);
  return ReviewPublishError(ReviewPublishErrorKind::DestinationUnresolved, std::move(detail), std::move(error));
}

ReviewPublishError ReviewPublishError::publisher_not_configured(std::string detail) {
  kelvo_base::Error error("publisher not configured: " + detail);
  return ReviewPublishError(ReviewPublishErrorKind::PublisherNotConfigured, std::move(detail), std::move(error));
}

ReviewPublishError ReviewPublishError::remote_rejected(std::string detail) {
  kelvo_base::Error error("remote rejected the review: " + detail);
  return ReviewPublishError(ReviewPublishErrorKind::RemoteRejected, std::move(detail), std::move(error));
}

ReviewPublishError ReviewPublishError::other(kelvo_base::Error error) {
  // Copies the message out while `error` still owns it; the error itself is then moved whole into
  // the base class.
  std::string message = error.what();
  return ReviewPublishError(ReviewPublishErrorKind::Other, std::move(message), std::move(error));
}

std::shared_ptr<ReviewPublisher> find_review_publisher(std::span<const std::shared_ptr<ReviewPublisher>> publishers,
                                                       std::string_view id) {
  for (const auto& publisher : publishers) {
    // Empty slots in the list are skipped, and the returned pointer shares ownership with the
    // list.
    if (publisher && publisher->descriptor().id == id) return publisher;
  }
  return nullptr;
}

}  // namespace kelvo_api::review
