// The runtime-wide state of tool-call routing and execution: the table of
// pending tool approvals, the tool execution lock, the runner tool locks,
// the runtime execution lease and the local-execution switch.
//
// Thread-safe: each table has its own lock, held only for single insertions,
// look-ups and removals, never across an event, a hook, a decision or a wait.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_core/runtime/pending_interactions.hpp"
#include "kelvo_core/tool_calls/execution_lease.hpp"
#include "kelvo_core/tool_calls/execution_lock.hpp"
#include "kelvo_core/tool_calls/tool_call_state_fwd.hpp"

namespace kelvo_core::tool_calls {

// thread id, turn id, approval id.
using ApprovalKey = std::tuple<std::string, std::string, std::string>;

class ToolCallState {
 public:
  ToolCallState() = default;
  ToolCallState(const ToolCallState&) = delete;
  ToolCallState& operator=(const ToolCallState&) = delete;

  ToolExecutionLock& execution_lock() noexcept { return execution_lock_; }

  // The session's runner tool lock: one per (provider id, session id), kept
  // only while someone holds it.
  std::shared_ptr<kelvo_base::AsyncMutex> runner_tool_lock(const std::string& provider_id,
                                                           const std::string& session_id);

  // Inserts the approval, returning the one it displaced (whose responder the
  // caller drops, which tells its waiter it was cancelled).
  kelvo_base::Task<std::optional<runtime::PendingToolApproval>> insert_approval(ApprovalKey key,
                                                                               runtime::PendingToolApproval approval);
  kelvo_base::Task<std::optional<runtime::PendingToolApproval>> take_approval(ApprovalKey key);
  kelvo_base::Task<bool> has_approval(ApprovalKey key);
  // Copies of every pending approval (without responders), in key order.
  kelvo_base::Task<std::vector<std::pair<ApprovalKey, runtime::PendingToolApproval>>> approval_snapshot();

  // Pending user inputs, keyed like approvals (thread, turn, request id).
  kelvo_base::Task<std::optional<runtime::PendingUserInput>> insert_user_input(ApprovalKey key,
                                                                              runtime::PendingUserInput input);
  kelvo_base::Task<std::optional<runtime::PendingUserInput>> take_user_input(ApprovalKey key);
  // The first pending input of the thread with this request id (any turn).
  kelvo_base::Task<std::optional<runtime::PendingUserInput>> take_user_input_for_thread(std::string thread_id,
                                                                                       std::string request_id);
  // Copies of every pending input's request (without responders), in key order.
  kelvo_base::Task<std::vector<std::pair<ApprovalKey, kelvo_api::events::core_events::UserInputRequested>>>
  user_input_snapshot();

  // The thread's pending plan exit, replacing the thread's earlier one.
  void set_plan_exit(runtime::PendingPlanExit exit);
  std::optional<runtime::PendingPlanExit> plan_exit(const std::string& thread_id) const;
  std::optional<runtime::PendingPlanExit> take_plan_exit(const std::string& thread_id);

  std::shared_ptr<RuntimeExecutionLease> execution_lease() const;
  void set_execution_lease(std::shared_ptr<RuntimeExecutionLease> lease);

  bool allows_local_workspace_execution() const noexcept { return allow_local_.load(std::memory_order_acquire); }
  void set_allows_local_workspace_execution(bool allowed) noexcept {
    allow_local_.store(allowed, std::memory_order_release);
  }

 private:
  ToolExecutionLock execution_lock_;

  std::mutex runner_locks_mutex_;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<kelvo_base::AsyncMutex>> runner_locks_;

  kelvo_base::AsyncMutex approvals_mutex_;
  std::map<ApprovalKey, runtime::PendingToolApproval> approvals_;

  kelvo_base::AsyncMutex user_inputs_mutex_;
  std::map<ApprovalKey, runtime::PendingUserInput> user_inputs_;

  mutable std::mutex plan_exits_mutex_;
  std::map<std::string, runtime::PendingPlanExit, std::less<>> plan_exits_;

  mutable std::mutex lease_mutex_;
  std::shared_ptr<RuntimeExecutionLease> lease_;
  std::atomic<bool> allow_local_{true};
};

}  // namespace kelvo_core::tool_calls
