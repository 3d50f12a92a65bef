/*
 * Adds up a child's token usage round by round and reports a child whose dispatch was dropped. The
 * latest report of a round sits in `current` until begin_step folds it into `finished`, and a
 * snapshot adds the two under the same mutex. The guard's destructor takes that snapshot and sends
 * it from a new task.
 */
#include "kelvo_ext_subagents/dispatcher/usage.hpp"

#include <limits>
#include <utility>

#include "kelvo_base/async/runtime.hpp"

namespace kelvo_ext_subagents::dispatcher::usage {

void DispatchUsage::begin_step() {
  std::lock_guard lock(state_->mutex);
  // With no report since the last call there is nothing to fold in, so a second call in a row
  // cannot add a round twice.
  if (!state_->current) return;
  if (state_->finished) {
    state_->finished->add_assign(*state_->current);
  } else {
    state_->finished = std::move(state_->current);
  }
  state_->current.reset();
}

void DispatchUsage::observe(const TokenUsage& usage) {
  std::lock_guard lock(state_->mutex);
  state_->current = usage;
}

std::optional<TokenUsage> DispatchUsage::snapshot() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->finished) return state_->current;
  // Adds to a copy, so a snapshot leaves the running round to be counted by begin_step.
  TokenUsage sum = *state_->finished;
  if (state_->current) sum.add_assign(*state_->current);
  return sum;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) noexcept {
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

kelvo_base::Task<void> send_cancelled(std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink,
                                      kelvo_api::trace::SubagentTraceSummary summary) {
  auto sending = sink->trace_failed(std::move(summary), "subagent cancelled");
  co_await std::move(sending);
}

}  // namespace

CancellationTraceGuard::~CancellationTraceGuard() {
  if (!summary_ || !sink_) return;
  kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
  // A destructor cannot co_await, so without a current runtime the report is skipped.
  if (runtime == nullptr) return;
  summary_->usage = usage_.snapshot();
  summary_->elapsed_ms = elapsed_ms(started_);
  try {
    kelvo_base::spawn(runtime->executor(), send_cancelled(std::move(sink_), std::move(*summary_)));
  } catch (...) {
    // A runtime that is shutting down takes no new task; the report is dropped.
  }
}

}  // namespace kelvo_ext_subagents::dispatcher::usage
