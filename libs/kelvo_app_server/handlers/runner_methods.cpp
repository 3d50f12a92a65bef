// The "runners/" methods: the registered runner providers, the runtime's
// selected destination, and pausing, resuming, detaching and rejoining the
// runner of one thread.
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/runner_sessions.hpp"
#include "kelvo_protocol/teams.hpp"

namespace kelvo_app_server::runner_methods {

namespace {

namespace rr = kelvo_api::remote_runner;
using kelvo_protocol::RunnerStatus;

// Turns runner requests into calls on the runtime and its sessions, and the outcome into protocol
// results. One group of handlers reads or replaces the runtime-wide selected destination; the
// other acts on the session of a single thread. The thread actions all pass through
// runner_lifecycle, which picks a helper by action name and turns exceptions into invalid-params
// errors. The helpers change the live session first and record or read its state afterwards, so
// what is stored and answered is the state after the change.
std::optional<RunnerStatus> runner_status(const std::optional<rr::RunnerDestination>& destination,
                                          std::optional<std::string> session_id) {
  if (!destination) return std::nullopt;
  RunnerStatus status;
  status.destination_id = destination->id;
  status.provider_id = destination->provider_id;
  status.state = session_id ? "active" : "configured";
  status.session_id = std::move(session_id);
  return status;
}

// Returned by value, so a caller can keep using it across a suspension even if the selection is
// replaced meanwhile.
std::optional<rr::RunnerDestination> selected_destination(const kelvo_core::runtime::Runtime& runtime) {
  return runtime.config().remote_runner_destination;
}

// A destination that gives new threads no working folder on the runner
// would leave them unbound, and their tool calls would run on this machine
// instead of the runner the user chose.
std::optional<std::string> missing_working_folder(const rr::RunnerDestination& destination,
                                                  const rr::RemoteRunnerProvider& provider) {
  // Only a string settles the question here. A missing member, or one such as 5, falls through to
  // the provider's default folder.
  if (destination.config.is_object()) {
    const kelvo_base::Json* member = destination.config.find("working_dir");
    if (member != nullptr && member->is_string()) return std::nullopt;
  }
  if (provider.default_working_directory()) return std::nullopt;
  return "runner destination " + kelvo_base::debug_quote(destination.id) +
         " needs config.working_dir, the working folder inside the runner (for example \"/workspace\"); without it "
         "new threads would run their tools on this machine";
}

kelvo_base::Task<MethodOutcome> list_runners(AppServer& server) {
  kelvo_protocol::RunnersListResult result;
  const auto& runtime = *server.runtime();
  for (const auto& provider : runtime.registry().services().remote_runner_providers) {
    result.providers.push_back(
        kelvo_protocol::RunnerProviderDescriptor{provider->id(), provider->capabilities(), provider->setup_hint()});
  }
  // No session id is passed, so the state reads "configured" even while threads have live
  // sessions.
  result.active = runner_status(selected_destination(runtime), std::nullopt);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> selected_runner(AppServer& server) {
  kelvo_protocol::RunnersSessionResult result;
  result.active = runner_status(selected_destination(*server.runtime()), std::nullopt);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> runner_snapshot(AppServer&) {
  co_return result_of(kelvo_protocol::RunnersSnapshotResult{});
}

kelvo_base::Task<MethodOutcome> runner_ports(AppServer&) { co_return result_of(kelvo_protocol::RunnersPortsResult{}); }

// Answers true even when nothing was selected, since the earlier selection is not looked at. There
// is no catch here, so an exception from the runtime leaves through the task.
kelvo_base::Task<MethodOutcome> clear_runner(AppServer& server) {
  auto clearing = server.runtime()->set_remote_runner_destination(std::nullopt);
  co_await std::move(clearing);
  co_return result_of(kelvo_protocol::RunnersDeleteResult{true});
}

// Looks up the provider, lets it validate the destination and checks the working folder, and only
// then changes the runtime. A refusal at any of these steps therefore leaves the previous
// selection in place.
kelvo_base::Task<MethodOutcome> select_runner(AppServer& server, kelvo_protocol::RunnersSelectParams params) {
  auto& runtime = *server.runtime();
  // Without a provider id the destination id doubles as one: selecting destination "box" alone
  // looks up the provider "box".
  const std::string provider_id = params.provider_id ? *params.provider_id : params.destination_id;
  auto provider = runtime.remote_runner_provider_by_id(provider_id);
  if (!provider) {
    co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams,
                           "unknown runner provider " + kelvo_base::debug_quote(provider_id), std::nullopt};
  }
  rr::RunnerDestination destination;
  destination.id = params.destination_id;
  destination.provider_id = provider_id;
  destination.config = std::move(params.config);
  destination.default_manifest = std::move(params.manifest);
  // A provider rejects a destination by throwing. The exception is kept as an error here and
  // returned once the handler has been left.
  std::optional<JsonRpcError> refusal;
  try {
    auto validating = provider->validate_destination(destination);
    co_await std::move(validating);
  } catch (const std::exception& failure) {
    refusal = invalid_params_error(failure);
  }
  if (refusal) co_return std::move(*refusal);
  if (auto missing = missing_working_folder(destination, *provider)) co_return invalid_params_error(*missing);
  // Built before the destination is moved into the runtime on the next line; afterwards its ids
  // could no longer be read.
  std::optional<RunnerStatus> active = runner_status(destination, std::nullopt);
  auto setting = runtime.set_remote_runner_destination(std::move(destination));
  co_await std::move(setting);
  kelvo_protocol::RunnersSelectResult result;
  result.active = std::move(active);
  co_return result_of(result);
}

// The thread's live runner with its provider's capability checked.
using Capability = bool rr::RunnerCapabilities::*;

// The provider the thread's runner would come from, found as the runtime
// finds it (the thread's binding, else the selected destination) without
// opening a session; none when either is missing.
kelvo_base::Task<std::shared_ptr<rr::RemoteRunnerProvider>> thread_runner_provider(
    kelvo_core::runtime::Runtime& runtime, std::string thread_id) {
  std::optional<rr::RunnerDestination> destination;
  // Without a thread store, or for a thread it has no metadata for, no binding is found and the
  // selected destination decides.
  if (const auto& store = runtime.thread_store()) {
    auto loading = store->load_thread_metadata(thread_id);
    std::optional<kelvo_api::thread::ThreadMetadata> metadata = co_await std::move(loading);
    // The thread's own binding wins: a thread bound to destination A still resolves to A's
    // provider after the user selects B.
    if (metadata && metadata->runner_binding) destination = metadata->runner_binding->destination;
  }
  if (!destination) destination = selected_destination(runtime);
  if (!destination) co_return nullptr;
  // This can be null too, when the destination names a provider that is not registered.
  co_return runtime.remote_runner_provider_by_id(destination->provider_id);
}

// Throws instead of returning a result without a session, so callers use found.session without
// testing it. A null capability skips both checks. The refusal text is a view kept across
// suspensions, so it must outlive the task; the callers pass string literals.
kelvo_base::Task<kelvo_core::threads::ThreadRunnerSession> live_runner(kelvo_core::runtime::Runtime& runtime,
                                                                       std::string thread_id, Capability needed,
                                                                       std::string_view refusal) {
  // Opening the session starts the runner (a container, say) and records
  // its state on the thread: a provider that cannot do the action is
  // refused first, so a refusal leaves nothing behind.
  if (needed != nullptr) {
    auto resolving = thread_runner_provider(runtime, thread_id);
    std::shared_ptr<rr::RemoteRunnerProvider> provider = co_await std::move(resolving);
    // A provider that could not be found is let through here, leaving the session lookup below to
    // settle the matter.
    if (provider && !(provider->capabilities().*needed)) {
      throw kelvo_base::Error("remote runner provider " + kelvo_base::debug_quote(provider->id()) +
                              " does not support " + std::string(refusal));
    }
  }
  auto finding = runtime.thread_runner_session(std::move(thread_id));
  kelvo_core::threads::ThreadRunnerSession found = co_await std::move(finding);
  // Checked again on the provider the session really came from: the first lookup may have found
  // none, or the binding or selection may have changed while this task was suspended.
  if (needed != nullptr && !(found.provider->capabilities().*needed)) {
    throw kelvo_base::Error("remote runner provider " + kelvo_base::debug_quote(found.destination.provider_id) +
                            " does not support " + std::string(refusal));
  }
  if (!found.session) throw kelvo_base::Error("thread runner session is not available");
  co_return found;
}

kelvo_base::Task<rr::RunnerSessionState> pause_or_resume(kelvo_core::runtime::Runtime& runtime, std::string thread_id,
                                                         bool pausing) {
  // Only pausing demands the pausable capability. Resuming passes null, so the provider's flags
  // are not consulted and the refusal text goes unused.
  auto finding = live_runner(runtime, thread_id, pausing ? &rr::RunnerCapabilities::pausable : nullptr, "pausing");
  kelvo_core::threads::ThreadRunnerSession found = co_await std::move(finding);
  auto changing = pausing ? found.session->pause() : found.session->resume();
  rr::RunnerSessionState state = co_await std::move(changing);
  // The new state is already held as a separate value, so it survives moving the session into the
  // persist call.
  std::optional<kelvo_core::threads::ThreadRunnerSession> recorded(std::move(found));
  auto persisting = runtime.persist_runner_state(thread_id, std::move(recorded));
  co_await std::move(persisting);
  co_return state;
}

// Detaches, records the resulting state on the thread, then evicts the session from the runtime.
// The thread id is copied into the first call because the later steps still need it.
kelvo_base::Task<rr::RunnerSessionState> detach_runner(kelvo_core::runtime::Runtime& runtime, std::string thread_id) {
  auto finding = live_runner(runtime, thread_id, &rr::RunnerCapabilities::detachable, "detaching");
  kelvo_core::threads::ThreadRunnerSession found = co_await std::move(finding);
  auto detaching = found.session->detach();
  rr::RunnerSessionState state = co_await std::move(detaching);
  if (const auto& store = runtime.thread_store()) {
    // Loaded after the detach has finished, so that metadata written while it was running is not
    // overwritten with an older copy.
    auto loading = store->load_thread_metadata(thread_id);
    std::optional<kelvo_api::thread::ThreadMetadata> metadata = co_await std::move(loading);
    // With no metadata to update, the state is only returned to the caller, and the eviction below
    // still takes place.
    if (metadata) {
      metadata->runner_state = state;
      metadata->updated_at = kelvo_base::DateTime::now_utc();
      auto writing = store->update_thread_metadata(std::move(*metadata));
      (void)co_await std::move(writing);
    }
  }
  // Comes last, so an exception from the detach or from the store leaves the session unevicted.
  auto evicting = runtime.evict_runner_session(thread_id);
  co_await std::move(evicting);
  co_return state;
}

kelvo_base::Task<rr::RunnerSessionState> rejoin_runner(kelvo_core::runtime::Runtime& runtime, std::string thread_id,
                                                std::optional<std::string> sandbox) {
  // No capability is checked on this path. If the runtime cannot rejoin, its exception travels up
  // to runner_lifecycle.
  auto rejoining = runtime.rejoin_thread_runner(thread_id, std::move(sandbox));
  co_await std::move(rejoining);
  // The rejoined session now fills the thread's slot.
  auto finding = runtime.thread_runner_session(std::move(thread_id));
  kelvo_core::threads::ThreadRunnerSession found = co_await std::move(finding);
  if (!found.session) throw kelvo_base::Error("thread runner session is not available");
  co_return found.session->state();
}

// Shared body of the four thread actions. Each helper returns a session state, and the answer is
// built from that state and the action name. Params and action are taken by value because the
// coroutine outlives the plain functions that start it.
kelvo_base::Task<MethodOutcome> runner_lifecycle(AppServer& server, kelvo_protocol::RunnersLifecycleParams params,
                                          std::string action) {
  auto& runtime = *server.runtime();
  // The state stays default-constructed until a helper succeeds, so the failure must be tested
  // before any of its fields are read.
  std::optional<JsonRpcError> failure;
  rr::RunnerSessionState state;
  try {
    if (action == "pause" || action == "resume") {
      auto changing = pause_or_resume(runtime, params.thread_id, action == "pause");
      state = co_await std::move(changing);
    } else if (action == "detach") {
      auto detaching = detach_runner(runtime, params.thread_id);
      state = co_await std::move(detaching);
    } else if (action == "rejoin") {
      auto rejoining = rejoin_runner(runtime, params.thread_id, params.sandbox);
      state = co_await std::move(rejoining);
    } else {
      // The four registered methods never get here; a new caller with another name would receive
      // this as an invalid-params error through the catch below.
      throw kelvo_base::Error("unknown runner lifecycle action " + kelvo_base::debug_quote(action));
    }
  } catch (const std::exception& error) {
    // Refusals from live_runner and failures of the runner itself end up as the same kind of
    // error.
    failure = invalid_params_error(error);
  }
  if (failure) co_return std::move(*failure);
  kelvo_protocol::RunnersLifecycleResult result;
  result.action = action;
  result.provider_id = state.provider_id;
  // An empty session id is left out of the answer rather than sent as an empty string.
  if (!state.session_id.empty()) result.session_id = state.session_id;
  // Taken from what the provider put in its metadata, not from the action. {"paused": true} gives
  // true; a missing member, a value such as "yes" or metadata that is not an object gives false.
  const kelvo_base::Json* paused = state.metadata.is_object() ? state.metadata.find("paused") : nullptr;
  result.paused = paused != nullptr && paused->is_bool() && paused->get_bool();
  // Follows the action alone, so it is true after a successful detach and false for the other
  // three.
  result.detached = action == "detach";
  co_return result_of(result);
}

// Not a coroutine itself: it hands back the task of runner_lifecycle, whose frame owns the params.
// The three functions below work the same way.
kelvo_base::Task<MethodOutcome> pause_method(AppServer& server, kelvo_protocol::RunnersLifecycleParams params) {
  return runner_lifecycle(server, std::move(params), "pause");
}
kelvo_base::Task<MethodOutcome> resume_method(AppServer& server, kelvo_protocol::RunnersLifecycleParams params) {
  return runner_lifecycle(server, std::move(params), "resume");
}
kelvo_base::Task<MethodOutcome> detach_method(AppServer& server, kelvo_protocol::RunnersLifecycleParams params) {
  return runner_lifecycle(server, std::move(params), "detach");
}
kelvo_base::Task<MethodOutcome> rejoin_method(AppServer& server, kelvo_protocol::RunnersLifecycleParams params) {
  return runner_lifecycle(server, std::move(params), "rejoin");
}

}  // namespace

// The four thread actions share one params type, but only rejoin reads its sandbox field; the
// others ignore it.
void register_methods(RpcRouter& router) {
  register_no_params_function(router, "runners/list", &list_runners);
  register_typed_function<kelvo_protocol::RunnersSelectParams>(router, "runners/select", &select_runner);
  register_no_params_function(router, "runners/session", &selected_runner);
  register_no_params_function(router, "runners/snapshot", &runner_snapshot);
  register_no_params_function(router, "runners/delete", &clear_runner);
  register_no_params_function(router, "runners/ports", &runner_ports);
  register_typed_function<kelvo_protocol::RunnersLifecycleParams>(router, "runners/pause", &pause_method);
  register_typed_function<kelvo_protocol::RunnersLifecycleParams>(router, "runners/resume", &resume_method);
  register_typed_function<kelvo_protocol::RunnersLifecycleParams>(router, "runners/detach", &detach_method);
  register_typed_function<kelvo_protocol::RunnersLifecycleParams>(router, "runners/rejoin", &rejoin_method);
}

}  // namespace kelvo_app_server::runner_methods
