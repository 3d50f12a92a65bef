/*
 * Admits a sub-agent request, runs its child under a time-out and turns the outcome into a trace
 * report plus a result or an exception. The three public dispatch calls meet in run_dispatch,
 * which checks depth, agent type and tools before a trace is created, then takes a permit and
 * after it a lane place. Permits are counted in the dispatcher under mutex_, lane places in the
 * shared LaneMap. Depth travels in the handles: run_dispatch wraps the caller's barrier in a
 * ChildToolGate, and dispatch_depth reads it back when a child dispatches in turn.
 */
#include "kelvo_ext_subagents/dispatcher/dispatcher.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_ext_subagents/dispatcher/child_run.hpp"

namespace kelvo_ext_subagents::dispatcher {

namespace {

using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::trace::SubagentTraceStatus;
using kelvo_base::Error;
using kelvo_base::Json;

// Beyond this a deadline is taken as none (a steady-clock time point would
// overflow long before).
constexpr std::uint64_t kMaxRepresentableTimeoutSeconds = 100ULL * 365 * 24 * 3600;

// Rethrows the stored exception to look at its type, which an exception_ptr does not expose. The
// pointer must not be null, so run_dispatch tests `failure` before calling.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    // any other failure is not a cancellation
  }
  return false;
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // not a std::exception: the generic text below
  }
  return "subagent failed";
}

}  // namespace

// A null engine is ignored. The default is kept as an id, not a pointer: a later engine with the
// same id replaces the first for get and default_engine alike.
void InferenceEngineRegistry::insert(std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine) {
  if (!engine) return;
  std::string id = engine->id();
  if (!default_id_) default_id_ = id;
  // The moves come last because the id is read from the engine and copied into the default above.
  engines_.insert_or_assign(std::move(id), std::move(engine));
}

// Gives null for an unknown id, and default_engine does the same while the registry is empty.
std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> InferenceEngineRegistry::get(
    const std::string& id) const {
  auto it = engines_.find(id);
  return it == engines_.end() ? nullptr : it->second;
}

std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> InferenceEngineRegistry::default_engine() const {
  return default_id_ ? get(*default_id_) : nullptr;
}

// Copies field by field, so a handle without a line here reaches the child with its default value.
kelvo_api::tools::ToolExecutionHandles handles_of(const kelvo_api::tools::ToolExecutionContext& context) {
  kelvo_api::tools::ToolExecutionHandles handles;
  handles.workspace = context.workspace;
  handles.remote_workspace = context.remote_workspace;
  handles.process_runner = context.process_runner;
  handles.subagent_trace_sink = context.subagent_trace_sink;
  handles.context_artifacts = context.context_artifacts;
  handles.goal_controller = context.goal_controller;
  handles.swarm_progress_sink = context.swarm_progress_sink;
  handles.parent_model_selection = context.parent_model_selection;
  handles.execution_barrier = context.execution_barrier;
  handles.authorizer = context.authorizer;
  handles.policy_mode = context.policy_mode;
  return handles;
}

kelvo_api::tools::ToolExecutionHandles child_tool_handles(const kelvo_api::tools::ToolExecutionHandles& parent) {
  // Whatever is not cleared below passes through, including the execution barrier. That matters:
  // once run_dispatch has put a ChildToolGate there, dispatch_depth can still find the depth in
  // the copy.
  kelvo_api::tools::ToolExecutionHandles child = parent;
  child.subagent_trace_sink = nullptr;
  child.goal_controller = nullptr;
  child.swarm_progress_sink = nullptr;
  return child;
}

// One permit of the process-wide gate, taken without waiting.
class InProcessDispatcher::PermitGuard {
 public:
  // Checks and counts under one lock, so two dispatches cannot both take the last permit. When the
  // gate is full it throws with the count untouched, and no destructor runs for the unfinished
  // object. The caller must hold its own reference to the dispatcher, which keeps the mutex alive
  // when owner_ is cleared under the lock.
  explicit PermitGuard(std::shared_ptr<InProcessDispatcher> owner) : owner_(std::move(owner)) {
    std::lock_guard lock(owner_->mutex_);
    if (owner_->permits_used_ >= owner_->config_.max_concurrent) {
      owner_ = nullptr;
      throw std::move(Error("no permits available").context("subagent max_concurrent limit reached"));
    }
    ++owner_->permits_used_;
  }
  // A copy would give the same permit back twice.
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    if (owner_->permits_used_ > 0) --owner_->permits_used_;
  }

 private:
  std::shared_ptr<InProcessDispatcher> owner_;
};

ChildToolGate::ChildToolGate(const std::shared_ptr<kelvo_api::tools::ToolExecutionBarrier>& parent,
                             std::uint64_t depth)
    : turn_(parent), depth_(depth) {
  // A null parent is fine, as the cast then yields null. For a turn barrier T, the first child
  // holds (T, 1), and a gate built on that one with depth 2 holds (T, 2), not a chain of two
  // gates.
  if (const auto* child = dynamic_cast<const ChildToolGate*>(parent.get())) turn_ = child->turn_;
}

kelvo_base::Task<std::unique_ptr<kelvo_api::tools::ToolGate::Permit>> ChildToolGate::acquire_shared() {
  auto* gate = dynamic_cast<kelvo_api::tools::ToolGate*>(turn_.get());
  // Without a turn barrier, or with one that is not a ToolGate, the tool gets a plain Permit at
  // once and is not held back by any gate.
  if (gate == nullptr) co_return std::make_unique<Permit>();
  co_return co_await gate->acquire_shared();
}

kelvo_base::Task<std::unique_ptr<kelvo_api::tools::ToolGate::Permit>> ChildToolGate::acquire_exclusive() {
  auto* gate = dynamic_cast<kelvo_api::tools::ToolGate*>(turn_.get());
  if (gate == nullptr) co_return std::make_unique<Permit>();
  co_return co_await gate->acquire_exclusive();
}

// The depth is known only from the barrier's type, so handles with a null or any other barrier
// count as a top-level call.
std::uint64_t dispatch_depth(const kelvo_api::tools::ToolExecutionHandles& handles) {
  const auto* child = dynamic_cast<const ChildToolGate*>(handles.execution_barrier.get());
  return child == nullptr ? 0 : child->depth();
}

InProcessDispatcher::InProcessDispatcher(InProcessDispatcherConfig config,
                                         std::map<std::string, SubagentDefinition> definitions,
                                         InferenceEngineRegistry engines, kelvo_api::tools::ToolRegistry tools)
    : config_(std::move(config)),
      definitions_(std::move(definitions)),
      engines_(std::move(engines)),
      tools_(std::move(tools)) {}

std::shared_ptr<InProcessDispatcher> InProcessDispatcher::create(InProcessDispatcherConfig config,
                                                                 std::vector<SubagentDefinition> definitions,
                                                                 InferenceEngineRegistry engines,
                                                                 kelvo_api::tools::ToolRegistry tools) {
  if (config.max_concurrent == 0) throw Error("max_concurrent must be at least 1");
  std::map<std::string, SubagentDefinition> by_type;
  for (SubagentDefinition& definition : definitions) {
    // The key is copied first because the definition that holds it is moved in the same emplace
    // call.
    std::string key = definition.agent_type;
    if (!by_type.emplace(std::move(key), std::move(definition)).second) {
      throw Error("duplicate subagent definition");
    }
  }
  // run_dispatch calls shared_from_this, which needs a shared_ptr owner. The private constructor
  // leads callers through here, and make_shared could not reach it.
  return std::shared_ptr<InProcessDispatcher>(
      new InProcessDispatcher(std::move(config), std::move(by_type), std::move(engines), std::move(tools)));
}

// Returns copies in order of agent type, the map's order, not in the order given to create.
std::vector<SubagentDefinition> InProcessDispatcher::definitions() const {
  std::vector<SubagentDefinition> out;
  out.reserve(definitions_.size());
  for (const auto& [type, definition] : definitions_) out.push_back(definition);
  return out;
}

// The count may be out of date as soon as the lock is released, so it serves for display, not for
// admission.
std::uint64_t InProcessDispatcher::running() const {
  std::lock_guard lock(mutex_);
  return permits_used_;
}

kelvo_base::Task<SubagentResult> InProcessDispatcher::dispatch(std::string parent_thread_id,
                                                               std::string parent_turn_id, SubagentRequest request) {
  // Empty handles carry no ChildToolGate, so this call and dispatch_traced start at depth 0.
  // Nesting is counted only through dispatch_with_context.
  return run_dispatch(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request), nullptr, {});
}

kelvo_base::Task<SubagentResult> InProcessDispatcher::dispatch_traced(
    std::string parent_thread_id, std::string parent_turn_id, SubagentRequest request,
    std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink) {
  return run_dispatch(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request), std::move(sink),
                      {});
}

kelvo_base::Task<SubagentResult> InProcessDispatcher::dispatch_with_context(
    std::string parent_thread_id, std::string parent_turn_id, SubagentRequest request,
    std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink, kelvo_api::tools::ToolExecutionHandles handles) {
  return run_dispatch(std::move(parent_thread_id), std::move(parent_turn_id), std::move(request), std::move(sink),
                      std::move(handles));
}

kelvo_base::Task<SubagentResult> InProcessDispatcher::run_dispatch(
    std::string parent_thread_id, std::string parent_turn_id, SubagentRequest request,
    std::shared_ptr<kelvo_api::trace::SubagentTraceSink> sink, kelvo_api::tools::ToolExecutionHandles handles) {
  // Keeps the dispatcher alive while this coroutine is suspended, even if the caller drops its
  // reference.
  std::shared_ptr<InProcessDispatcher> self = shared_from_this();
  const std::uint64_t depth = dispatch_depth(handles);
  // With max_depth 1, a top-level call has depth 0 and passes; its child runs at depth 1, so a
  // dispatch made with that child's handles is refused. A max_depth of 0 refuses every dispatch.
  if (depth >= config_.max_depth) {
    throw Error("subagent max_depth " + std::to_string(config_.max_depth) + " exceeded at depth " +
                std::to_string(depth));
  }
  const std::string agent_type = request.subagent_type ? *request.subagent_type : config_.default_agent;
  auto found = definitions_.find(agent_type);
  if (found == definitions_.end()) throw Error("unknown subagent type " + kelvo_base::debug_quote(agent_type));
  // The filter below is run for its exceptions and its registry is dropped: a request whose tools
  // cannot be granted fails here, before a trace is created or a permit taken.
  const SubagentDefinition& definition = found->second;
  (void)policy::filter_tools_for_request(tools_, definition, request);

  auto run = std::make_shared<ChildRun>();
  run->ids.trace_id = kelvo_base::new_uuid_v4();
  run->ids.child_thread_id = kelvo_base::new_uuid_v4();
  run->ids.child_turn_id = kelvo_base::new_uuid_v4();
  run->ids.parent_thread_id = parent_thread_id;
  run->ids.parent_turn_id = parent_turn_id;
  // An explicit lane wins; otherwise the definition's permission mode picks one. Only an explicit
  // lane narrows the tools or sets the time-out.
  run->lane = request.lane ? *request.lane : policy::lane_for_permission_mode(definition.permission_mode);
  run->started = std::chrono::steady_clock::now();
  run->agent_type = agent_type;
  run->sink = sink;
  run->handles = std::move(handles);
  // The child's tools run one level down, through the dispatching turn's gate.
  run->handles.execution_barrier = std::make_shared<ChildToolGate>(run->handles.execution_barrier, depth + 1);
  // Copied, not moved, because `request` is still read below and by the summary lambda, which
  // holds it by reference.
  run->request = request;

  auto summary = [&](trace::SummaryParts parts) {
    return trace::trace_summary(std::move(parts), run->started, run->ids, request, agent_type);
  };
  // Awaited before a permit is taken, so a slow sink holds up no other child. A dispatch refused
  // by a gate therefore shows up as created and then failed.
  if (sink) {
    trace::SummaryParts queued;
    queued.model = request.model;
    auto created = sink->trace_created(summary(std::move(queued)));
    co_await std::move(created);
  }

  // The gates never wait: a full gate refuses at once.
  std::optional<PermitGuard> permit;
  std::optional<policy::ActiveLaneGuard> lane_slot;
  // The refusal is kept as text because co_await is not allowed inside a catch handler; the report
  // is sent after both gates have been tried.
  std::string refusal;
  std::string refusal_activity;
  try {
    permit.emplace(self);
  } catch (const Error& error) {
    refusal = error.what();
    refusal_activity = "concurrency limit reached";
  }
  if (refusal.empty()) {
    std::uint64_t limit = 1;
    if (run->lane != SubagentLane::Runner) {
      const std::uint64_t lane_default = policy::lane_default_concurrency(run->lane);
      // A wish of 0 is raised to 1, since try_acquire rejects a limit of 0. With the default
      // max_concurrent of 16, a Scout request without a wish gets min(12, 16) = 12, and one that
      // asks for 40 gets 16. The cap never exceeds 32, and a Runner lane stays at 1 whatever the
      // request says.
      const std::uint64_t wish = request.max_concurrent ? std::max<std::uint64_t>(*request.max_concurrent, 1)
                                                        : lane_default;
      const std::uint64_t cap = std::min<std::uint64_t>(std::max(config_.max_concurrent, lane_default), 32);
      limit = std::min(wish, cap);
    }
    try {
      lane_slot.emplace(policy::ActiveLaneGuard::try_acquire(lanes_, run->lane, limit));
    } catch (const Error& error) {
      // The permit goes back before the refusal is reported, so it is not held while the sink is
      // awaited.
      permit.reset();
      refusal = error.what();
      refusal_activity = std::string(policy::lane_name(run->lane)) + " lane concurrency limit reached";
    }
  }
  if (!refusal.empty()) {
    trace::SummaryParts failed;
    failed.model = request.model;
    failed.latest_activity = refusal_activity;
    failed.error_summary = refusal;
    failed.status = SubagentTraceStatus::Failed;
    failed.exit_reason = SubagentExitReason::Failed;
    auto sending = trace::emit_trace_failed(sink, summary(std::move(failed)), refusal);
    co_await std::move(sending);
    throw Error(refusal);
  }

  std::optional<std::uint64_t> timeout = request.timeout_seconds;
  // The order is the request's own time-out, then the default of a lane named in the request, then
  // the configured default. A lane derived from the permission mode does not count: such a
  // dispatch gets the configured 180 seconds by default, while an explicit Scout lane gives 120.
  if (!timeout) {
    timeout = request.lane ? policy::lane_default_timeout_seconds(*request.lane) : config_.default_timeout_seconds;
  }
  const std::string model = request.model ? *request.model : definition.model ? *definition.model : config_.default_model;

  trace::SummaryParts cancelled;
  cancelled.model = model;
  cancelled.latest_activity = "cancelled";
  cancelled.error_summary = "subagent cancelled";
  cancelled.status = SubagentTraceStatus::Cancelled;
  cancelled.exit_reason = SubagentExitReason::Cancelled;
  // Armed before the child starts and declared after the permit and lane place, so on unwinding it
  // is destroyed first, while both are still held.
  usage::CancellationTraceGuard cancel_guard(sink, summary(std::move(cancelled)), run->usage, run->started);

  std::optional<SubagentResult> result;
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    auto child = run_child_loop(run);
    // The limit comes to 3,153,600,000 seconds; above it the child is awaited with no timer at
    // all.
    if (*timeout <= kMaxRepresentableTimeoutSeconds) {
      auto raced = kelvo_base::select(std::move(child), kelvo_base::sleep(std::chrono::seconds(*timeout)));
      auto outcome = co_await std::move(raced);
      // Index 0 is the child, which comes first in the select; the other index means the timer
      // ended first.
      if (outcome.index() == 0) {
        result = std::move(std::get<0>(outcome));
      } else {
        timed_out = true;
      }
    } else {
      result = co_await std::move(child);
    }
  } catch (...) {
    // Stored for the code after the handler, which has to co_await the failure report.
    failure = std::current_exception();
  }
  // A dropped dispatch unwinds past here with the guard armed: it reports the
  // cancellation itself.
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  // Both places are freed before the reports below are awaited, so a slow sink does not block new
  // children. The guard is disarmed because this function now reports the outcome itself; left
  // armed, it would add a cancellation to it.
  lane_slot.reset();
  permit.reset();
  cancel_guard.disarm();

  if (result) co_return std::move(*result);

  trace::SummaryParts failed;
  failed.model = model;
  failed.usage = run->usage.snapshot();
  failed.status = SubagentTraceStatus::Failed;
  if (failure) {
    const std::string message = message_of(failure);
    failed.latest_activity = "failed";
    failed.error_summary = message;
    failed.exit_reason = SubagentExitReason::Failed;
    auto sending = trace::emit_trace_failed(sink, summary(std::move(failed)), message);
    co_await std::move(sending);
    // The caller gets the child's original exception, whereas a time-out below comes back as an
    // ordinary result that must be recognised by its exit_reason.
    std::rethrow_exception(failure);
  }
  (void)timed_out;
  failed.latest_activity = "timed out";
  failed.error_summary = "subagent timed out";
  failed.exit_reason = SubagentExitReason::Timeout;
  // Copied now because `failed` is moved into the summary on the next line, and the result needs
  // the same usage.
  std::optional<kelvo_api::inference_events::TokenUsage> usage_snapshot = failed.usage;
  auto sending = trace::emit_trace_failed(sink, summary(std::move(failed)), "subagent timed out");
  co_await std::move(sending);

  SubagentResult timeout_result;
  timeout_result.thread_id = run->ids.child_thread_id;
  timeout_result.turn_id = run->ids.child_turn_id;
  timeout_result.agent_type = "unknown";
  timeout_result.final_message = "subagent timed out";
  timeout_result.model = model;
  timeout_result.usage = std::move(usage_snapshot);
  timeout_result.exit_reason = SubagentExitReason::Timeout;
  const std::string lane_text(policy::lane_name(request.lane ? *request.lane : SubagentLane::Scout));
  timeout_result.metadata = Json{{"lane", lane_text}, {"exit_reason", "timeout"}, {"error", Json{{"kind", "timeout"}}}};
  co_return timeout_result;
}

}  // namespace kelvo_ext_subagents::dispatcher
