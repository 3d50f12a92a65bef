// A thread's state and policy mode, and the answers to what its running turn
// waits for (tool approvals, questions).
#include <algorithm>
#include <chrono>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/mcp_auth.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

// Answers client requests about a thread's policy mode and about whatever its turn is blocked on.
// A request that names a thread has that thread checked first; the bridge then answers for the
// threads it owns and the runtime for the others. Answers to approvals, questions and plan exits
// name only the request, so their handlers search the known threads for its owner. An exception
// from the runtime is typically stored as an internal error in the catch block and returned after
// it. Unloading a thread also drops what this server holds for it.
kelvo_base::Task<std::optional<JsonRpcError>> AppServer::require_policy_thread(std::string thread_id) const {
  // An empty result means the thread exists; an error is handed back to the client as it is. The
  // order is bridge, cache, store, so metadata is loaded only for a thread that neither of the
  // first two knows.
  if (auto bridge = agent_backend_bridge()) {
    auto owned = bridge->has_thread(thread_id);
    if (co_await std::move(owned)) co_return std::nullopt;
  }
  if (cached_thread(thread_id)) co_return std::nullopt;
  std::optional<JsonRpcError> failure;
  bool known = false;
  try {
    // Missing metadata and a failing store are kept apart: the first leaves known false and ends
    // as "thread not found", the second ends as an internal error.
    known = (co_await runtime_->load_thread_metadata(thread_id)).has_value();
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return failure;
  if (!known) co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "thread not found: " + thread_id, std::nullopt};
  co_return std::nullopt;
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_state(kelvo_protocol::ThreadStateParams params) {
  kelvo_protocol::ThreadStateResult result;
  // Without a thread id this is the whole answer: the runtime-wide mode and no pending requests.
  result.mode = runtime_->config().policy_mode;
  std::optional<JsonRpcError> failure;
  if (params.thread_id) {
    const std::string& id = *params.thread_id;
    if (auto error = check_client_thread_id(id)) co_return std::move(*error);
    if (auto error = co_await require_policy_thread(id)) co_return std::move(*error);
    if (auto bridge = agent_backend_bridge()) {
      // A backend thread's waits and mode are the bridge's.
      auto owned = bridge->has_thread(id);
      if (co_await std::move(owned)) {
        auto prompts = bridge->pending_prompts(id);
        result.pending_approvals = std::move(prompts.approvals);
        result.pending_user_inputs = std::move(prompts.questions);
        auto recorded = bridge->thread_mode(id);
        // When the bridge has no mode recorded for the thread, the runtime-wide mode set at the
        // start stays in the answer.
        if (auto mode = co_await std::move(recorded)) result.mode = *mode;
        // Returning here skips the runtime's own lists and its pending plan exit, which are filled
        // in only for threads the bridge does not own.
        co_return result_of(result);
      }
    }
    try {
      (void)co_await runtime_->thread_policy_mode(id);  // only to surface a broken stored mode
      // Replaces the runtime-wide mode set at the start with the one that holds for this thread.
      result.mode = co_await runtime_->effective_policy_mode_for_thread(id);
      result.pending_approvals = co_await runtime_->pending_tool_approvals(id);
      result.pending_user_inputs = co_await runtime_->pending_user_inputs(id);
      // Oldest request first; equal times keep the runtime's order.
      std::stable_sort(result.pending_approvals.begin(), result.pending_approvals.end(),
                       [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
    // An expired plan exit is left out of the answer. handle_thread_exit_plan makes the same check
    // with the same clock, so what is shown here can still be approved until expires_at.
    if (auto exit = runtime_->pending_plan_exit(id); exit && !exit->is_expired(kelvo_base::default_clock()->now())) {
      // The pending request carries only its expiry, so the time before it in the descriptor is
      // computed as 600 seconds earlier: an expiry of 12:10:00 gives 12:00:00.
      result.pending_plan_exit = kelvo_protocol::PendingPlanExitDescriptor{
          exit->thread_id, exit->turn_id, exit->request_id, exit->target_mode, exit->plan_summary, exit->next_steps,
          exit->expires_at.plus(std::chrono::seconds(-600)), exit->expires_at};
    }
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_set_mode(kelvo_protocol::ThreadSetModeParams params) {
  kelvo_protocol::ThreadSetModeResult result;
  std::optional<JsonRpcError> failure;
  if (!params.thread_id) {
    // No thread: the runtime default changes, and the approvals that the new
    // mode settles are answered.
    try {
      // An absent reason is passed on as an empty string. A change for a single thread, further
      // down, does not use the reason.
      std::string reason = params.reason.value_or("");
      auto config = co_await runtime_->set_policy_mode(params.mode, std::move(reason));
      // Read from the config that the runtime returns, not echoed from the request.
      result.mode = config.policy_mode;
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
    co_return result_of(result);
  }
  const std::string& id = *params.thread_id;
  if (auto error = check_client_thread_id(id)) co_return std::move(*error);
  if (auto error = co_await require_policy_thread(id)) co_return std::move(*error);
  if (auto bridge = agent_backend_bridge()) {
    // A backend thread keeps its mode in the bridge, which hands it to the
    // backend with the next turn.
    auto recording = bridge->set_thread_mode(id, params.mode);
    // On true the bridge has recorded the mode and the runtime is not touched. On false the mode
    // is stored in the runtime below.
    if (co_await std::move(recording)) {
      result.mode = params.mode;
      co_return result_of(result);
    }
  }
  try {
    co_await runtime_->set_thread_policy_mode(id, params.mode);
    // Read back after the change, so the client is told the mode that now holds for the thread.
    result.mode = co_await runtime_->effective_policy_mode_for_thread(id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_resolve_approval(
    kelvo_protocol::ThreadResolveApprovalParams params) {
  std::optional<JsonRpcError> failure;
  // Stays false when no pending approval has this id, for instance because it was already
  // answered. The client then gets an ordinary result saying so, not an error.
  bool resolved = false;
  try {
    // Approvals are keyed by thread and turn in the runtime; the request
    // names only the approval, so look for it among this process's threads,
    // and among the approvals that app-server methods (version control) ask.
    auto threads = known_thread_ids();
    threads.push_back("app-server");
    for (const auto& thread_id : threads) {
      for (const auto& pending : co_await runtime_->pending_tool_approvals(thread_id)) {
        if (pending.approval_id != params.approval_id) continue;
        // The turn id comes from the pending entry, because the request does not carry it. Listing
        // and resolving are separate awaits, so the approval may be settled in between; a false
        // result lets the search go on with the next thread.
        resolved = co_await runtime_->resolve_tool_approval(thread_id, pending.turn_id, pending.approval_id,
                                                           params.approved);
        break;
      }
      if (resolved) break;
    }
    // A thread this server did not start, a team member's, asks too.
    if (!resolved) {
      // Tried last, and only when none of the listed threads could settle the approval. The entry
      // found supplies both the thread and the turn id.
      if (auto pending = co_await runtime_->find_pending_tool_approval(params.approval_id)) {
        resolved = co_await runtime_->resolve_tool_approval(pending->thread_id, pending->turn_id, pending->approval_id,
                                                           params.approved);
      }
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::ThreadResolveResult{resolved});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_resolve_user_input(
    kelvo_protocol::ThreadResolveUserInputParams params) {
  std::optional<JsonRpcError> failure;
  bool resolved = false;
  try {
    for (const auto& thread_id : known_thread_ids()) {
      auto turn_id = runtime_->active_turn_for_thread(thread_id);
      // A question is resolved against a running turn, so a thread without one is skipped.
      if (!turn_id) continue;
      // Unlike approvals, questions are not listed first: each running turn is offered the request
      // id, and the first call that returns true ends the search. If none does, the answer is a
      // result with false.
      if (co_await runtime_->resolve_user_input(thread_id, *turn_id, params.request_id, params.answers)) {
        resolved = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(kelvo_protocol::ThreadResolveResult{resolved});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_unload(kelvo_protocol::ThreadUnloadParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  // A cached thread counts as known without a read of the store.
  if (!cached_thread(params.thread_id)) {
    bool known = false;
    try {
      known = (co_await runtime_->load_thread_metadata(params.thread_id)).has_value();
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
    // An unknown thread gets the not-found code here, while require_policy_thread answers with
    // invalid params. Using that check instead would change the code clients see.
    if (!known) co_return JsonRpcError{kelvo_protocol::rpc_code::kNotFound, "thread not found", std::nullopt};
  }
  try {
    // Each step of the unload completes or is not started, so giving up at
    // the limit leaves the thread loaded and consistent.
    co_await kelvo_base::timeout(std::chrono::seconds(30), runtime_->unload_thread(params.thread_id));
  } catch (const kelvo_base::TimeoutError&) {
    failure = internal_error("deadline has elapsed");
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  {
    // Local state is dropped only once the runtime has unloaded the thread; after a failure or
    // timeout it stays, as the thread does. Each lock has its own block, so no two are held at
    // once and none is held across a co_await.
    std::unique_lock lock(thread_cache_mutex_);
    thread_cache_.erase(params.thread_id);
  }
  {
    std::unique_lock lock(thread_models_mutex_);
    thread_models_.erase(params.thread_id);
  }
  {
    std::lock_guard lock(options_mutex_);
    resumed_threads_.erase(params.thread_id);
  }
  // The token is kept per thread id, so it is cleared along with the rest of the thread's local
  // state.
  kelvo_api::mcp_auth::clear_thread_token(params.thread_id);
  co_return MethodOutcome(kelvo_base::Json::object());
}

kelvo_base::Task<MethodOutcome> AppServer::handle_agents_list() {
  // Starts as an array so that a runtime without definitions answers with an empty list.
  kelvo_base::Json agents = kelvo_base::Json::array();
  for (const auto& definition : runtime_->subagent_definitions()) {
    // The definition's system prompt stays inside the runtime.
    kelvo_base::Json agent = kelvo_base::Json::object();
    agent["agent_type"] = definition.agent_type;
    agent["description"] = definition.description;
    agent["tools"] = kelvo_base::to_json(definition.tools);
    agent["model"] = kelvo_base::to_json(definition.model);
    agent["permission_mode"] = kelvo_base::to_json(definition.permission_mode);
    agent["max_turns"] = kelvo_base::to_json(definition.max_turns);
    agent["max_result_chars"] = kelvo_base::to_json(definition.max_result_chars);
    agents.push_back(std::move(agent));
  }
  co_return MethodOutcome(kelvo_base::Json{{"agents", std::move(agents)}});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_exit_plan(kelvo_protocol::ThreadExitPlanParams params) {
  // The runtime keeps one pending plan exit per thread; find the thread whose
  // request this is among this process's threads.
  std::optional<kelvo_core::runtime::PendingPlanExit> pending;
  // Separates two ways of not finding the request. If other threads have plan exits waiting, an
  // unmatched id is an error; if nothing is waiting, the answer is false with the runtime-wide
  // mode.
  bool another_pending = false;
  for (const auto& thread_id : known_thread_ids()) {
    auto candidate = runtime_->pending_plan_exit(thread_id);
    if (!candidate) continue;
    if (candidate->request_id != params.request_id) {
      another_pending = true;
      continue;
    }
    // The loop looks before it takes, so a wrong id does not use up another thread's request. Once
    // taken, the request cannot be answered a second time.
    pending = runtime_->take_pending_plan_exit(thread_id);
    if (pending && pending->request_id != params.request_id) pending.reset();  // replaced meanwhile
    break;
  }
  if (!pending) {
    if (another_pending) {
      co_return internal_error("pending plan exit request " + params.request_id + " was not found");
    }
    co_return result_of(kelvo_protocol::ThreadExitPlanResult{false, runtime_->config().policy_mode});
  }
  // An approval that arrives after the expiry counts as a refusal: the thread's mode is left alone
  // and the event says approved is false, though the request itself is still settled.
  const bool approved = params.approved && !pending->is_expired(kelvo_base::default_clock()->now());
  std::optional<JsonRpcError> failure;
  // The mode given here is only a starting value. It never reaches a client, because an exception
  // before the effective mode is read returns the error instead.
  kelvo_protocol::ThreadExitPlanResult result{true, kelvo_api::policy_mode::PolicyMode::Default};
  try {
    if (approved) {
      (void)co_await runtime_->thread_policy_mode(pending->thread_id);  // surfaces a broken stored mode
      // Leaving plan mode changes this thread's mode only, never the
      // runtime-wide default; the runtime announces the change.
      co_await runtime_->set_thread_policy_mode(pending->thread_id, pending->target_mode);
      // Runs after the mode change, so pending approvals are looked at with the target mode
      // already in place.
      co_await runtime_->auto_resolve_pending_tool_approvals();
    }
    // Read for refusals too, where it gives the mode the thread has kept.
    result.mode = co_await runtime_->effective_policy_mode_for_thread(pending->thread_id);
    using kelvo_api::events::EventKind;
    // Named, not braced inside the co_await: g++ 12 destroys such a
    // temporary twice.
    kelvo_api::events::EventPayload<EventKind::PolicyExitPlanResolved> resolved{
        pending->thread_id,   pending->turn_id, pending->request_id, approved,
        pending->target_mode, result.mode,      kelvo_base::DateTime::now_utc()};
    auto event = kelvo_api::events::make_event<EventKind::PolicyExitPlanResolved>(std::move(resolved));
    // Refused and expired requests are announced as well, so clients can close their prompt
    // whatever the outcome.
    co_await runtime_->emit(std::move(event));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_tools_resolve(kelvo_protocol::ToolsResolveParams params) {
  // Taking removes the request, so of two answers with the same id the second finds nothing and
  // gets false.
  auto pending = co_await runtime_->take_pending_external_tool_call(params.request_id);
  if (!pending) co_return result_of(kelvo_protocol::ThreadResolveResult{false});
  using kelvo_api::events::EventKind;
  kelvo_api::events::core_events::ExternalToolCallResolved resolved{
      pending->thread_id, pending->turn_id, params.request_id, pending->tool_id, pending->tool_name,
      kelvo_api::events::core_events::ExternalToolCallOutcome::Resolved, params.is_error,
      kelvo_base::DateTime::now_utc()};
  // Published before the waiting turn resumes, so clients see the
  // resolution ahead of what the turn does with it.
  co_await runtime_->emit(kelvo_api::events::make_event<EventKind::ExternalToolCallResolved>(std::move(resolved)));
  // Without a responder the event is the only effect. The output is moved here, after its last
  // other use.
  if (pending->responder) {
    pending->responder->send(kelvo_core::runtime::ExternalToolResolution{std::move(params.output), params.is_error});
  }
  co_return result_of(kelvo_protocol::ThreadResolveResult{true});
}

namespace thread_mode {
// Binds the wire names to the handlers. "thread/state" is registered as an optional object because
// its handler has an answer without a thread id, and "agents/list" takes no params at all.
void register_methods(RpcRouter& router) {
  register_optional_object(router, "thread/state", &AppServer::handle_thread_state);
  register_typed(router, "thread/set_mode", &AppServer::handle_thread_set_mode);
  register_typed(router, "thread/resolve_approval", &AppServer::handle_thread_resolve_approval);
  register_typed(router, "thread/resolve_user_input", &AppServer::handle_thread_resolve_user_input);
  register_typed(router, "tools/resolve", &AppServer::handle_tools_resolve);
  register_typed(router, "thread/exit_plan", &AppServer::handle_thread_exit_plan);
  register_typed(router, "thread/unload", &AppServer::handle_thread_unload);
  register_no_params(router, "agents/list", &AppServer::handle_agents_list);
}
}  // namespace thread_mode

}  // namespace kelvo_app_server
