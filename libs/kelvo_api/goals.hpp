// Thread goals: the one objective a thread may carry across turns, its token
// budget and usage, the checks every writer of a goal applies, and the
// `ThreadGoalController` through which tools, the app server and the UI read
// and change goals.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::goals {

// Written in camelCase, unlike most of the core enumerations.
enum class ThreadGoalStatus { Active, Paused, Blocked, UsageLimited, BudgetLimited, Complete };
constexpr auto json_enum(kelvo_base::JsonTag<ThreadGoalStatus>) {
  using S = ThreadGoalStatus;
  return kelvo_base::enum_names<S>("ThreadGoalStatus", {{S::Active, "active"},
                                                        {S::Paused, "paused"},
                                                        {S::Blocked, "blocked"},
                                                        {S::UsageLimited, "usageLimited"},
                                                        {S::BudgetLimited, "budgetLimited"},
                                                        {S::Complete, "complete"}});
}

// The member's name, e.g. "UsageLimited".
std::string_view debug_name(ThreadGoalStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, ThreadGoalStatus status);

// A record that embeds a goal flattened into its own object (the runtime's
// saved goal file adds "resumeOnOpen") appends the goal's keys with
// kelvo_base::JsonCodec<ThreadGoal>::write_fields and reads the goal back from
// the same object; the goal's reader skips the extra keys.
struct ThreadGoal {
  std::string thread_id;
  std::string objective;
  ThreadGoalStatus status = ThreadGoalStatus::Active;
  std::optional<std::int64_t> token_budget;
  std::int64_t tokens_used = 0;
  std::int64_t time_used_seconds = 0;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  // Why the runtime itself stopped pursuing the goal (it made no progress),
  // for every front end to say; none when the status is a person's or the
  // budget's doing. Cleared by any later change of the status.
  std::optional<std::string> status_reason;
  friend bool operator==(const ThreadGoal&, const ThreadGoal&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoal>) {
  using kelvo_base::field;
  using G = ThreadGoal;
  return kelvo_base::record<G>("ThreadGoal", field("threadId", &G::thread_id), field("objective", &G::objective),
                               field("status", &G::status), field("tokenBudget", &G::token_budget).skip_if_absent(),
                               field("tokensUsed", &G::tokens_used).with_default(),
                               field("timeUsedSeconds", &G::time_used_seconds).with_default(),
                               field("createdAt", &G::created_at), field("updatedAt", &G::updated_at),
                               field("statusReason", &G::status_reason).skip_if_absent());
}

// Event payload: a goal was created or changed. Snake_case keys around the
// camelCase goal.
struct ThreadGoalUpdated {
  std::string thread_id;
  ThreadGoal goal;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadGoalUpdated&, const ThreadGoalUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoalUpdated>) {
  using kelvo_base::field;
  using U = ThreadGoalUpdated;
  return kelvo_base::record<U>("ThreadGoalUpdated", field("thread_id", &U::thread_id), field("goal", &U::goal),
                               field("timestamp", &U::timestamp));
}

// Event payload: a thread's goal was removed.
struct ThreadGoalCleared {
  std::string thread_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const ThreadGoalCleared&, const ThreadGoalCleared&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ThreadGoalCleared>) {
  using kelvo_base::field;
  using C = ThreadGoalCleared;
  return kelvo_base::record<C>("ThreadGoalCleared", field("thread_id", &C::thread_id),
                               field("timestamp", &C::timestamp));
}

// What `set_thread_goal` does with the token budget.
struct KeepTokenBudget {
  friend bool operator==(const KeepTokenBudget&, const KeepTokenBudget&) = default;
};
struct RemoveTokenBudget {
  friend bool operator==(const RemoveTokenBudget&, const RemoveTokenBudget&) = default;
};
struct SetTokenBudget {
  std::int64_t tokens = 0;
  friend bool operator==(const SetTokenBudget&, const SetTokenBudget&) = default;
};
using TokenBudgetChange = std::variant<KeepTokenBudget, RemoveTokenBudget, SetTokenBudget>;

// The changes `set_thread_goal` applies; absent parts are left as they are.
struct ThreadGoalSetRequest {
  std::optional<std::string> objective;
  std::optional<ThreadGoalStatus> status;
  TokenBudgetChange token_budget;
  friend bool operator==(const ThreadGoalSetRequest&, const ThreadGoalSetRequest&) = default;
};

inline constexpr std::size_t kMaxGoalObjectiveChars = 4000;

// Throws kelvo_base::Error "goal objective cannot be empty" when nothing but
// Unicode white space is given, or "goal objective cannot exceed 4000
// characters" when the trimmed text has more scalar values than that. It does
// not change the text: writers store the trimmed objective themselves.
void validate_thread_goal_objective(std::string_view objective);

// Throws kelvo_base::Error "goal token budget must be positive" for a budget
// of zero or less; no budget passes.
void validate_thread_goal_budget(std::optional<std::int64_t> token_budget);

// Access to threads' goals. Shared between the runtime, the tools and the app
// server: implementations accept concurrent calls and apply the changes to
// one thread's goal one after another. Every change is stored and announced
// (ThreadGoalUpdated, or ThreadGoalCleared for a clear) before the operation
// completes. Failures throw kelvo_base::Error with a message; objectives and
// budgets are validated with the functions above before anything changes.
class ThreadGoalController {
 public:
  virtual ~ThreadGoalController() = default;

  // The thread's goal, or nothing.
  virtual kelvo_base::Task<std::optional<ThreadGoal>> get_thread_goal(std::string thread_id) = 0;
  // A new active goal; fails while the thread holds a goal that is not complete.
  virtual kelvo_base::Task<ThreadGoal> create_thread_goal(std::string thread_id, std::string objective,
                                                          std::optional<std::int64_t> token_budget) = 0;
  // The goal as changed; a new active goal when the thread had none and the
  // request brings an objective; nothing when it had none and brings none.
  virtual kelvo_base::Task<std::optional<ThreadGoal>> set_thread_goal(std::string thread_id,
                                                                      ThreadGoalSetRequest request) = 0;
  // Whether a goal was removed.
  virtual kelvo_base::Task<bool> clear_thread_goal(std::string thread_id) = 0;
};

}  // namespace kelvo_api::goals
