/*
 * Keeps what a runtime's turns are waiting on, together with the runner locks and the execution
 * lease. Approvals and user inputs follow one pattern: insert hands back the entry it displaced,
 * take removes the entry it returns, and a snapshot copies without removing. Those two tables use
 * asynchronous mutexes, while plan exits, runner locks and the lease use ordinary ones in methods
 * that never suspend. No method takes two of these locks, so there is no lock order to keep.
 */
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::tool_calls {

std::shared_ptr<ToolCallState> make_tool_call_state() { return std::make_shared<ToolCallState>(); }

// The map holds only weak pointers, so callers for the same pair share a mutex just as long as one
// of them keeps the returned pointer. A caller must therefore hold that pointer for as long as it
// relies on the exclusion.
std::shared_ptr<kelvo_base::AsyncMutex> ToolCallState::runner_tool_lock(const std::string& provider_id,
                                                                        const std::string& session_id) {
  std::lock_guard lock(runner_locks_mutex_);
  auto key = std::make_pair(provider_id, session_id);
  if (auto found = runner_locks_.find(key); found != runner_locks_.end()) {
    // Locking the weak pointer tests it and takes ownership in one step, so the mutex cannot
    // vanish between the two.
    if (auto live = found->second.lock()) return live;
  }
  // Dead entries are swept only when a new mutex is needed, which keeps pairs no longer in use
  // from piling up. It may erase the entry found above, so that iterator must not be used after
  // this.
  std::erase_if(runner_locks_, [](const auto& entry) { return entry.second.expired(); });
  auto created = std::make_shared<kelvo_base::AsyncMutex>();
  runner_locks_[std::move(key)] = created;
  return created;
}

kelvo_base::Task<std::optional<runtime::PendingToolApproval>> ToolCallState::insert_approval(
    ApprovalKey key, runtime::PendingToolApproval approval) {
  std::optional<runtime::PendingToolApproval> displaced;
  auto guard = co_await approvals_mutex_.lock();
  if (auto found = approvals_.find(key); found != approvals_.end()) {
    // The old approval is moved out before the new one overwrites it. A plain emplace would keep
    // the old entry and not store the new one.
    displaced = std::move(found->second);
    found->second = std::move(approval);
  } else {
    approvals_.emplace(std::move(key), std::move(approval));
  }
  co_return displaced;
}

// Look-up and removal happen under one lock, so of two callers racing for a key one gets the
// approval and the other gets nothing.
kelvo_base::Task<std::optional<runtime::PendingToolApproval>> ToolCallState::take_approval(ApprovalKey key) {
  std::optional<runtime::PendingToolApproval> taken;
  auto guard = co_await approvals_mutex_.lock();
  if (auto found = approvals_.find(key); found != approvals_.end()) {
    taken = std::move(found->second);
    approvals_.erase(found);
  }
  co_return taken;
}

// The answer can be out of date once the lock is released; to act on an approval, take it and
// check the result.
kelvo_base::Task<bool> ToolCallState::has_approval(ApprovalKey key) {
  auto guard = co_await approvals_mutex_.lock();
  co_return approvals_.contains(key);
}

kelvo_base::Task<std::vector<std::pair<ApprovalKey, runtime::PendingToolApproval>>>
ToolCallState::approval_snapshot() {
  std::vector<std::pair<ApprovalKey, runtime::PendingToolApproval>> out;
  auto guard = co_await approvals_mutex_.lock();
  out.reserve(approvals_.size());
  for (const auto& [key, approval] : approvals_) {
    // The last member is left empty in the copy, so the responder stays with the stored entry
    // alone.
    runtime::PendingToolApproval copy{approval.request, approval.call, approval.context, std::nullopt};
    out.emplace_back(key, std::move(copy));
  }
  co_return out;
}

// Displaces like insert_approval, but under its own mutex, so the two tables do not wait on each
// other.
kelvo_base::Task<std::optional<runtime::PendingUserInput>> ToolCallState::insert_user_input(
    ApprovalKey key, runtime::PendingUserInput input) {
  std::optional<runtime::PendingUserInput> displaced;
  auto guard = co_await user_inputs_mutex_.lock();
  if (auto found = user_inputs_.find(key); found != user_inputs_.end()) {
    displaced = std::move(found->second);
    found->second = std::move(input);
  } else {
    user_inputs_.emplace(std::move(key), std::move(input));
  }
  co_return displaced;
}

kelvo_base::Task<std::optional<runtime::PendingUserInput>> ToolCallState::take_user_input(ApprovalKey key) {
  std::optional<runtime::PendingUserInput> taken;
  auto guard = co_await user_inputs_mutex_.lock();
  if (auto found = user_inputs_.find(key); found != user_inputs_.end()) {
    taken = std::move(found->second);
    user_inputs_.erase(found);
  }
  co_return taken;
}

kelvo_base::Task<std::optional<runtime::PendingUserInput>> ToolCallState::take_user_input_for_thread(
    std::string thread_id, std::string request_id) {
  std::optional<runtime::PendingUserInput> taken;
  auto guard = co_await user_inputs_mutex_.lock();
  // The turn id sits between the two known parts of the key, so the map is scanned instead of
  // searched. If turns "a" and "b" both hold request "r", the one of "a" is taken and the other
  // stays.
  for (auto it = user_inputs_.begin(); it != user_inputs_.end(); ++it) {
    if (std::get<0>(it->first) == thread_id && std::get<2>(it->first) == request_id) {
      taken = std::move(it->second);
      // Erasing invalidates the iterator, so the loop must end here and not advance it.
      user_inputs_.erase(it);
      break;
    }
  }
  co_return taken;
}

kelvo_base::Task<std::vector<std::pair<ApprovalKey, kelvo_api::events::core_events::UserInputRequested>>>
ToolCallState::user_input_snapshot() {
  std::vector<std::pair<ApprovalKey, kelvo_api::events::core_events::UserInputRequested>> out;
  auto guard = co_await user_inputs_mutex_.lock();
  out.reserve(user_inputs_.size());
  for (const auto& [key, input] : user_inputs_) out.emplace_back(key, input.request);
  co_return out;
}

void ToolCallState::set_plan_exit(runtime::PendingPlanExit exit) {
  std::lock_guard lock(plan_exits_mutex_);
  // Copied out first, so that the key does not refer into the object being moved into the map.
  std::string thread_id = exit.thread_id;
  plan_exits_.insert_or_assign(std::move(thread_id), std::move(exit));
}

// Returns a copy and leaves the plan exit pending; take_plan_exit is the one that consumes it.
std::optional<runtime::PendingPlanExit> ToolCallState::plan_exit(const std::string& thread_id) const {
  std::lock_guard lock(plan_exits_mutex_);
  if (auto found = plan_exits_.find(thread_id); found != plan_exits_.end()) return found->second;
  return std::nullopt;
}

std::optional<runtime::PendingPlanExit> ToolCallState::take_plan_exit(const std::string& thread_id) {
  std::lock_guard lock(plan_exits_mutex_);
  auto found = plan_exits_.find(thread_id);
  if (found == plan_exits_.end()) return std::nullopt;
  auto exit = std::move(found->second);
  plan_exits_.erase(found);
  return exit;
}

// The returned pointer keeps the lease alive for the caller even if another replaces it meanwhile.
// It is null until a lease is set.
std::shared_ptr<RuntimeExecutionLease> ToolCallState::execution_lease() const {
  std::lock_guard lock(lease_mutex_);
  return lease_;
}

void ToolCallState::set_execution_lease(std::shared_ptr<RuntimeExecutionLease> lease) {
  std::lock_guard lock(lease_mutex_);
  lease_ = std::move(lease);
}

}  // namespace kelvo_core::tool_calls
