/*
 * Makes the shared ThreadsState and turns a bound ToolCallState's execution lock into permits that
 * tool calls hold while they run. A permit carries both the lock guard and a reference to the
 * state, so dropping the permit is what releases the lock.
 */
#include "kelvo_core/threads/state.hpp"

#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::threads {

std::shared_ptr<ThreadsState> new_threads_state() { return std::make_shared<ThreadsState>(); }

namespace {

// Keeps the state alive for as long as its lock is held.
class LockPermit final : public kelvo_api::tools::ToolGate::Permit {
 public:
  LockPermit(std::shared_ptr<tool_calls::ToolCallState> state, tool_calls::ToolExecutionLock::Guard guard)
      : state_(std::move(state)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<tool_calls::ToolCallState> state_;
  // Declared after state_ so that it is destroyed first: the lock is released while the state that
  // owns it still exists.
  tool_calls::ToolExecutionLock::Guard guard_;
};

}  // namespace

void RuntimeToolExecutionBarrier::bind(std::shared_ptr<tool_calls::ToolCallState> state) {
  std::call_once(bound_, [&] { state_ = std::move(state); });
}

kelvo_base::Task<std::unique_ptr<kelvo_api::tools::ToolGate::Permit>> RuntimeToolExecutionBarrier::acquire_shared() {
  // This copy keeps the state alive while the coroutine waits for the lock.
  std::shared_ptr<tool_calls::ToolCallState> state = state_;
  if (!state) co_return std::make_unique<Permit>();
  auto guard = co_await state->execution_lock().lock_shared();
  co_return std::make_unique<LockPermit>(state, std::move(guard));
}

kelvo_base::Task<std::unique_ptr<kelvo_api::tools::ToolGate::Permit>>
RuntimeToolExecutionBarrier::acquire_exclusive() {
  std::shared_ptr<tool_calls::ToolCallState> state = state_;
  // Before a binding the permit holds no lock, so even exclusive callers do not exclude each
  // other.
  if (!state) co_return std::make_unique<Permit>();
  auto guard = co_await state->execution_lock().lock_exclusive();
  co_return std::make_unique<LockPermit>(state, std::move(guard));
}

}  // namespace kelvo_core::threads
