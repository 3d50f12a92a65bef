// The runtime's goal controller: each thread's one goal, kept in goal.json in
// the thread's folder of the thread store (in memory only for a store without
// folders), cached per thread, announced on the event bus, and charged with
// the tokens and turn time of the turns that work on it.
//
// Two locks: `operation_lock` serialises every goal change and every
// accounting step (so counters are read, changed and written by one
// operation at a time); `state` guards the in-memory maps for short steps.
// The order is always operation_lock, then state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvo_api/goals.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_core/runtime/turn_types.hpp"

namespace kelvo_api::thread {
class ThreadStore;
}  // namespace kelvo_api::thread

namespace kelvo_core::goals {

using kelvo_api::goals::ThreadGoal;
using kelvo_api::goals::ThreadGoalStatus;

inline constexpr std::string_view kGoalFile = "goal.json";

// goal.json: the goal's keys and "resumeOnOpen", pretty-printed.
std::string saved_goal_text(const ThreadGoal& goal, bool resume_on_open);
struct SavedGoal {
  ThreadGoal goal;
  bool resume_on_open = false;
};
// Throws kelvo_base::JsonError; a repeated key or anything after the object
// is refused.
SavedGoal parse_saved_goal(std::string_view text);

// One running turn's accounting record.
struct GoalTurnProgress {
  std::string thread_id;
  std::chrono::steady_clock::time_point started_at;
  std::optional<kelvo_base::DateTime> goal_created_at;  // none: detached, charges nothing
  std::int64_t accounted_seconds = 0;
  bool goal_attached = false;
  bool continuation = false;
  bool had_activity = false;
  // The turn's tool calls, and how many of them were denied, refused or
  // failed: a turn whose every call failed made no progress.
  std::uint32_t tool_calls = 0;
  std::uint32_t failed_tool_calls = 0;

  bool matches_goal(const ThreadGoal& goal) const;
};

// The clocks the controller reads; tests give their own.
struct GoalClocks {
  std::function<kelvo_base::DateTime()> now_utc = [] { return kelvo_base::default_clock()->now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The next thread up from a thread in its agent team (the member's parent
// thread, else the team's lead), or none.
using TeamParentLookup = std::function<std::optional<std::string>(const std::string& thread_id)>;

class RuntimeGoalController final : public kelvo_api::goals::ThreadGoalController {
 public:
  RuntimeGoalController(event_bus::EventBus events, std::shared_ptr<kelvo_api::thread::ThreadStore> thread_store,
                        GoalClocks clocks = {});

  // thread root / thread id / goal.json; none without a thread root.
  std::optional<std::filesystem::path> goal_path(std::string_view thread_id) const;

  // The cached goal, or the file read once; none without a file.
  kelvo_base::Task<std::optional<ThreadGoal>> load_goal(std::string thread_id);
  kelvo_base::Task<void> store_goal(ThreadGoal goal);
  kelvo_base::Task<void> store_goal_for_resume(ThreadGoal goal, bool resume_on_open);
  // Publishing never fails an operation.
  kelvo_base::Task<void> emit_goal_updated(ThreadGoal goal);
  kelvo_base::Task<void> emit_goal_event(kelvo_api::events::KelvoEvent event);

  kelvo_base::Task<std::optional<ThreadGoal>> get_thread_goal(std::string thread_id) override;
  kelvo_base::Task<ThreadGoal> create_thread_goal(std::string thread_id, std::string objective,
                                                  std::optional<std::int64_t> token_budget) override;
  kelvo_base::Task<std::optional<ThreadGoal>> set_thread_goal(std::string thread_id,
                                                              kelvo_api::goals::ThreadGoalSetRequest request) override;
  kelvo_base::Task<bool> clear_thread_goal(std::string thread_id) override;

  // Held while a thread is moved or retired; throws "pause the active goal
  // before moving or removing the thread" for an active goal.
  kelvo_base::Task<kelvo_base::AsyncMutexGuard> idle_goal_guard(std::string thread_id);
  kelvo_base::Task<void> forget_thread(std::string thread_id);
  // Closing pauses an active goal (to be resumed on open); opening resumes it.
  kelvo_base::Task<void> set_goal_open_state(std::string thread_id, bool open);
  kelvo_base::Task<void> inherit_thread_goal_snapshot(std::string source_thread_id, std::string new_thread_id);

  // ---- accounting

  kelvo_base::Task<void> begin_turn(std::string thread_id, std::string turn_id, bool continuation);
  kelvo_base::Task<void> record_activity(std::string turn_id);
  // A tool round of the turn: `calls` results, `failed` of them errors.
  kelvo_base::Task<void> record_tool_results(std::string turn_id, std::uint32_t calls, std::uint32_t failed);
  kelvo_base::Task<bool> goal_owns_turn_continuation(std::string turn_id);
  // Charges the turn's thread goal with the tokens and the seconds elapsed.
  kelvo_base::Task<std::optional<ThreadGoal>> record_turn_usage(std::string thread_id, std::string turn_id,
                                                                std::int64_t tokens);
  // Charges an ancestor's goal with a descendant's tokens (no time).
  kelvo_base::Task<std::optional<ThreadGoal>> record_descendant_usage(std::string thread_id, std::int64_t tokens);
  // The last charge of a turn and its effect on the goal: `finishing` paused,
  // blocked or usage_limited; blocked on the third continuation in a row
  // without message text; paused (not to resume on open) on the third
  // continuation in a row whose every tool call failed. The last two say why
  // in the goal's status reason.
  kelvo_base::Task<void> finish_turn(std::string thread_id, std::string turn_id, std::int64_t tokens,
                                     std::optional<ThreadGoalStatus> finishing);
  kelvo_base::Task<std::vector<std::string>> turn_ids_for_thread(std::string thread_id);

  // The start request the turn engine used for the thread's latest turn,
  // kept (without prompt and images) for goal continuations to reuse.
  kelvo_base::Task<void> record_continuation_request(std::string thread_id, runtime::StartTurnRequest request);
  kelvo_base::Task<std::optional<runtime::StartTurnRequest>> continuation_request(std::string thread_id);
  // Whether a continuation turn may still start: the goal, brought up to
  // date, is active.
  kelvo_base::Task<bool> admit_continuation(std::string thread_id);

  // The request's instructions with the goal block (prompt and permission
  // text) after the developer instructions: the continuation prompt for an
  // active goal, the budget-limit prompt for a goal out of budget that one
  // of the thread's running turns was charging; unchanged otherwise.
  kelvo_base::Task<kelvo_api::inference_request::InstructionBundle> apply_goal_instructions(
      std::string thread_id, kelvo_api::inference_request::InstructionBundle instructions,
      kelvo_api::policy_mode::PolicyMode mode);

 private:
  // Expect the caller to hold operation_lock.
  kelvo_base::Task<std::optional<ThreadGoal>> flush_progress(std::string thread_id, std::string turn_id,
                                                             std::int64_t tokens);
  kelvo_base::Task<void> flush_thread_progress(std::string thread_id);
  kelvo_base::Task<void> attach_goal_to_turns(ThreadGoal goal);
  kelvo_base::Task<void> persist_usage_goal(ThreadGoal goal);
  kelvo_base::Task<bool> remove_goal(std::string thread_id);

  std::optional<std::filesystem::path> goal_root_;
  event_bus::EventBus events_;
  std::shared_ptr<kelvo_api::thread::ThreadStore> thread_store_;
  GoalClocks clocks_;

  kelvo_base::AsyncMutex operation_lock_;
  kelvo_base::AsyncMutex state_lock_;
  // Guarded by state_lock_.
  std::set<std::string, std::less<>> resume_on_open_threads_;
  std::map<std::string, std::optional<ThreadGoal>, std::less<>> goals_;
  std::map<std::string, GoalTurnProgress, std::less<>> turn_progress_;
  std::map<std::string, std::uint8_t, std::less<>> no_progress_streaks_;
  // Continuations in a row whose every tool call failed, per thread.
  std::map<std::string, std::uint8_t, std::less<>> futile_streaks_;
  std::map<std::string, runtime::StartTurnRequest, std::less<>> continuation_requests_;
};

// Charges a turn's tokens (compaction requests) to its thread's goal and once
// to each team ancestor's goal; the walk ends at a thread seen before.
kelvo_base::Task<void> record_goal_token_usage(std::shared_ptr<RuntimeGoalController> controller,
                                               TeamParentLookup parent_of, std::string thread_id, std::string turn_id,
                                               std::int64_t tokens);

// The thread and its ancestors, in order, without repeats.
std::vector<std::string> goal_ancestry(const std::string& thread_id, const TeamParentLookup& parent_of);

}  // namespace kelvo_core::goals
