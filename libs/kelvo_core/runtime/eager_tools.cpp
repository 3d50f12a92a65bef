/*
 * Starts qualifying tool calls ahead of the tool round and keeps their outcomes until the round
 * asks for them. The constructor fixes the names that qualify; scheduling then checks the policy,
 * records the call and spawns a task that routes it. Tasks and owner meet in one mutex-guarded
 * block, which each task co-owns, while the sets of eligible and started calls stay on the owner's
 * side without a lock. A finished task files its result by call id, moves the counters and wakes
 * the waiters. Results are complete only once draining has returned.
 */
#include "kelvo_core/runtime/eager_tools.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "kelvo_api/tools.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::transcript::ToolResultRecord;

// Routes one early call exactly as the tool round would and stores its
// outcome for the round.
template <typename Shared>
kelvo_base::Task<void> run_eager_call(tool_calls::ToolRouting routing, std::string thread_id, std::string turn_id,
                                      kelvo_api::inference_events::ToolCallCompleted call,
                                      std::optional<kelvo_base::DateTime> deadline, std::string workspace,
                                      std::shared_ptr<Shared> shared) {
  std::optional<ToolResultRecord> result;
  std::exception_ptr error;
  try {
    result = co_await tool_calls::route_tool_call(*routing.host, *routing.state, std::move(thread_id),
                                                  std::move(turn_id), std::move(call), deadline, std::move(workspace),
                                                  nullptr);
  } catch (...) {
    // Carried to the waiters through the shared block, so that a failure surfaces in whoever
    // waits.
    error = std::current_exception();
  }
  {
    std::lock_guard lock(shared->mutex);
    if (result) {
      // Copied out first, so that both the map key and the stored record keep the id.
      std::string id = result->id;
      shared->results.insert_or_assign(std::move(id), std::move(*result));
    } else if (!shared->error) {
      // The first error wins and is not cleared, so every later wait or drain throws it again.
      shared->error = error;
    }
    // Changed under the same lock as the result, so whoever sees `running` at zero also finds
    // every outcome stored.
    ++shared->finished;
    --shared->running;
  }
  shared->changed.notify_waiters();
}

}  // namespace

EagerTools::EagerTools(const tool_calls::RoutingHost& host, const std::vector<kelvo_api::tools::ToolSpec>& offered,
                       const std::vector<kelvo_api::tools::ToolSpec>& external, bool parallel) {
  for (const auto& spec : offered) {
    // Looked for in the whole list before any name is made eligible, so its position does not
    // matter. An empty set makes the first scheduled call close the round.
    if (spec.name == "agent_swarm") return;
  }
  if (!parallel || !host.policy_contributors().empty()) return;
  for (const auto& spec : offered) {
    bool shadowed = false;
    for (const auto& client : external) shadowed = shadowed || client.name == spec.name;
    if (shadowed) continue;
    auto tool = host.find_tool(spec.name);
    if (tool && tool->execution_mode() == kelvo_api::tools::ToolExecutionMode::Parallel) eligible_.insert(spec.name);
  }
}

EagerTools::~EagerTools() = default;

bool EagerTools::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running > 0;
}

kelvo_base::Task<void> EagerTools::schedule(tool_calls::ToolRouting routing, TurnState& turn,
                                            kelvo_api::inference_events::ToolCallCompleted call) {
  // A repeated id is ignored. For calls A, B and C where only B is not eligible, A starts, B
  // closes the round and C waits although its tool qualifies.
  if (started_.contains(call.id) || closed_) co_return;
  if (!eligible_.contains(call.name)) {
    // The barrier: no later call of the round overtakes this one.
    closed_ = true;
    co_return;
  }
  tool_calls::RoutingHost& host = *routing.host;
  const auto mode = co_await host.effective_policy_mode(turn.thread_id());
  kelvo_api::tools::ToolCall probe;
  probe.id = call.id;
  probe.name = call.name;
  try {
    probe.arguments = kelvo_base::parse_json(call.arguments);
  } catch (const std::exception&) {
    // Malformed arguments become null for the policy probe only; the raw text goes along, and the
    // routed call keeps its original arguments.
    probe.arguments = kelvo_base::Json(nullptr);
  }
  probe.raw_arguments = call.arguments;
  probe.thread_id = turn.thread_id();
  probe.turn_id = turn.turn_id;
  const auto tool = host.find_tool(call.name);
  const auto decision = tool_calls::DefaultPolicyGate{}.decide(
      probe, mode, tool_calls::policy_facts(tool.get(), host.settings(), mode));
  if (!decision.is_allowed() && !decision.is_auto_approved()) {
    // Unlike an ineligible call, this one leaves the round open, so later eligible calls may still
    // start early.
    co_return;  // waits for the tool round
  }
  // Marked before the writes below, so started() is already true while they are awaited.
  started_.insert(call.id);
  kelvo_api::transcript::TranscriptItem record = kelvo_api::transcript::ToolCallRecord{call.id, call.name, call.arguments};
  // Awaited before the task is spawned, so the call is on record before its tool can act.
  co_await turn_engine::persist_and_append(host, turn, std::move(record));
  kelvo_api::transcript::TranscriptItem segment = kelvo_api::transcript::ProviderMetadata{
      model_policy::model_profile_segment_metadata(turn.harness_profile, turn.provider, turn.model, "tool_call")};
  co_await host.persist_turn_item(turn.thread_id(), turn.turn_id, std::move(segment));

  {
    std::lock_guard lock(shared_->mutex);
    // Counted here rather than in the task; otherwise drain() could see zero and return before a
    // spawned task had begun.
    ++shared_->running;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // The task gets its own copies of the ids, deadline and workspace and a share of the state, so
  // it holds no reference to `turn`.
  tasks_.add(kelvo_base::spawn(executor, run_eager_call(std::move(routing), turn.thread_id(), turn.turn_id,
                                                        std::move(call), turn.deadline, turn.request.workspace,
                                                        shared_)));
}

kelvo_base::Task<bool> EagerTools::wait_one_or_cancelled() {
  for (;;) {
    // Taken before the state is checked, so a task that finishes between the check and the await
    // still wakes this waiter.
    auto woken = shared_->changed.notified_or_cancelled();
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->error) std::rethrow_exception(shared_->error);
      // Several finishes can fold into one true: with 1 seen and 3 finished, this returns once and
      // marks all 3 as seen. Callers should look at the results, not count the returns.
      if (shared_->finished > seen_finished_) {
        seen_finished_ = shared_->finished;
        co_return true;
      }
    }
    const bool notified = co_await std::move(woken);
    if (!notified) co_return false;
  }
}

kelvo_base::Task<void> EagerTools::drain() {
  for (;;) {
    auto woken = shared_->changed.notified();
    {
      std::lock_guard lock(shared_->mutex);
      // Tested before the running count, so an error is thrown even while other tasks are still at
      // work. seen_finished_ is not moved here, so a later wait may report finishes that drain()
      // already waited for.
      if (shared_->error) std::rethrow_exception(shared_->error);
      if (shared_->running == 0) co_return;
    }
    co_await std::move(woken);
  }
}

std::vector<ToolResultRecord> EagerTools::take_results(
    const std::vector<kelvo_api::inference_events::ToolCallCompleted>& calls) {
  std::vector<ToolResultRecord> taken;
  std::lock_guard lock(shared_->mutex);
  for (const auto& call : calls) {
    auto found = shared_->results.find(call.id);
    // Calls without a stored result are skipped, so the output can be shorter than `calls` and
    // must be matched by id: a, b, c with b missing gives a, c.
    if (found == shared_->results.end()) continue;
    taken.push_back(std::move(found->second));
    shared_->results.erase(found);
  }
  return taken;
}

std::vector<ToolResultRecord> EagerTools::results_snapshot(
    const std::vector<kelvo_api::inference_events::ToolCallCompleted>& calls) const {
  std::vector<ToolResultRecord> copies;
  std::lock_guard lock(shared_->mutex);
  for (const auto& call : calls) {
    auto found = shared_->results.find(call.id);
    if (found != shared_->results.end()) copies.push_back(found->second);
  }
  return copies;
}

}  // namespace kelvo_core::runtime
