/*
 * Spells a plan review status for messages and logs, "AwaitingReview" where the JSON has
 * "awaitingReview"; streaming uses the same switch.
 */
#include "kelvo_api/plan_review.hpp"

#include <ostream>

namespace kelvo_api::plan_review {

std::string_view debug_name(PlanReviewStatus status) noexcept {
  switch (status) {
    case PlanReviewStatus::Drafted: return "Drafted";
    case PlanReviewStatus::AwaitingReview: return "AwaitingReview";
    case PlanReviewStatus::Rewritten: return "Rewritten";
    case PlanReviewStatus::Approved: return "Approved";
    case PlanReviewStatus::Executing: return "Executing";
    case PlanReviewStatus::Completed: return "Completed";
    case PlanReviewStatus::Rejected: return "Rejected";
  }
  // Reached only by a value that matches no enumerator, such as 7 cast to the type, since every
  // case returns.
  return "Unknown";
}

std::ostream& operator<<(std::ostream& out, PlanReviewStatus status) { return out << debug_name(status); }

}  // namespace kelvo_api::plan_review
