/*
 * Turns a goal's status into text and rejects unusable goal input by throwing, so a check that
 * returns normally means the value passed.
 */
#include "kelvo_api/goals.hpp"

#include <ostream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::goals {

std::string_view debug_name(ThreadGoalStatus status) noexcept {
  switch (status) {
    case ThreadGoalStatus::Active: return "Active";
    case ThreadGoalStatus::Paused: return "Paused";
    case ThreadGoalStatus::Blocked: return "Blocked";
    case ThreadGoalStatus::UsageLimited: return "UsageLimited";
    case ThreadGoalStatus::BudgetLimited: return "BudgetLimited";
    case ThreadGoalStatus::Complete: return "Complete";
  }
  // Reached only when the value matches no enumerator, such as one cast from the integer 9.
  return "Unknown";
}

// Prints "UsageLimited", not the JSON spelling "usageLimited".
std::ostream& operator<<(std::ostream& out, ThreadGoalStatus status) { return out << debug_name(status); }

void validate_thread_goal_objective(std::string_view objective) {
  // Outer white space doesn't count towards the limit: 4000 letters plus a trailing newline still
  // pass.
  const std::string_view trimmed = kelvo_base::trim(objective);
  if (trimmed.empty()) throw kelvo_base::Error("goal objective cannot be empty");
  // The limit is in characters, not bytes, so that non-Latin objectives get
  // the same room.
  if (kelvo_base::char_count(trimmed) > kMaxGoalObjectiveChars) {
    throw kelvo_base::Error("goal objective cannot exceed " + std::to_string(kMaxGoalObjectiveChars) +
                            " characters");
  }
}

void validate_thread_goal_budget(std::optional<std::int64_t> token_budget) {
  // The presence test must come first, since an empty optional may not be dereferenced; 0 throws,
  // 1 passes.
  if (token_budget && *token_budget <= 0) throw kelvo_base::Error("goal token budget must be positive");
}

}  // namespace kelvo_api::goals
