/*
 * Builds the server, starts the loops that feed on the runtime's events, and carries a request
 * from the transport to its response. A request goes to the attached backend bridge first and to
 * the method table if the bridge declines; what either returns, or an exception from it, is turned
 * into the response. The event handler loop locks its weak pointers only after a batch has
 * arrived, so waiting for events does not prolong the life of the runner or the runtime. Options,
 * cached threads and model choices have separate mutexes. The code here takes one at a time,
 * copies what it needs and lets go before any co_await.
 */
#include "kelvo_app_server/app_server.hpp"

#include <cstdio>
#include <mutex>

#include "kelvo_app_server/agent_backend/bridge.hpp"
#include "kelvo_app_server/bridge.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/handlers/automation_methods.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_app_server/user_notices.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/runtime.hpp"
#include "kelvo_config/tools.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_app_server {

namespace {

// Both parameters are taken by value, so they live in the coroutine's frame. The locked pointer
// keeps the runtime alive until the emit finishes; if the runtime is already gone, the event is
// dropped silently.
kelvo_base::Task<void> emit_on(std::weak_ptr<kelvo_core::runtime::Runtime> weak, kelvo_api::events::KelvoEvent event) {
  if (auto runtime = weak.lock()) (void)co_await runtime->emit(std::move(event));
}

// Process events go out through the runtime, held weakly: the registry never
// keeps a dropped runtime alive.
ServerProcessRegistry::Emitter process_event_emitter(const std::shared_ptr<kelvo_core::runtime::Runtime>& runtime) {
  std::weak_ptr<kelvo_core::runtime::Runtime> weak = runtime;
  // The lambda is not itself a coroutine: it passes a copy of the weak pointer to emit_on, so a
  // task still running does not depend on the lambda's captures.
  return [weak](kelvo_api::events::KelvoEvent event) { return emit_on(weak, std::move(event)); };
}

// The registry's executors, then the automation worker (an extension's
// "automation.run" would win, as the first of an id does).
std::vector<std::shared_ptr<kelvo_api::tasks::TaskExecutor>> server_task_executors(
    const std::shared_ptr<kelvo_core::runtime::Runtime>& runtime, const AppServerFeatureConfig& config) {
  // A local list, so adding the automation worker leaves the registry's own executors as they
  // were. The worker goes last because the first executor of an id wins.
  auto executors = runtime->registry().services().task_executors;
  executors.push_back(automations::make_automation_executor(automations::resolve_store_path(config.automations.store_path),
                                                            runtime, config.automations.allowed_project_roots));
  return executors;
}

constexpr std::size_t kEventFeedBatch = 256;

// The runtime event handlers: the ends of turns and sessions reach the
// background runner, which cancels the thread's tasks, and the events that
// concern a person become notices for every notification sink. Holds the
// runner and the runtime weakly, like the notification bridge.
kelvo_base::Task<void> run_runtime_event_handlers(kelvo_api::events::EventReceiver events,
                                                  std::weak_ptr<ServerTaskRunner> weak,
                                                  std::weak_ptr<kelvo_core::runtime::Runtime> weak_runtime) {
  for (;;) {
    // A burst (a stream of deltas) is taken a batch at a time: most of it
    // is of no interest here, and one wake for many costs far less.
    auto batch = co_await events.recv_many_shared(kEventFeedBatch);
    // Locked after the wait and released at the end of each round. If the runner has gone, the
    // batch just received is dropped and the loop ends.
    auto runner = weak.lock();
    if (!runner) co_return;
    for (auto& got : batch) {
      // Events that came before the close in this batch have been handled by now, since the batch
      // is walked in order.
      if (got.is_closed()) co_return;
      if (got.is_lagged()) {
        // What was missed is gone; the next events are still handled.
        std::fprintf(stderr, "warning: app-server task runner %s\n", got.to_string().c_str());
        continue;
      }
      std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope = std::move(got).value();
      // Must come before handle_event, which takes the envelope by move and leaves this pointer
      // null.
      std::optional<kelvo_api::notifications::Notification> notice = notification_for_event(envelope->event);
      if (runner->acts_on(*envelope)) {
        auto handling = runner->handle_event(std::move(envelope));
        // Awaited here rather than spawned, so the runner sees events one after another, and its
        // work on an event is finished before that event's notice goes out.
        co_await std::move(handling);
      }
      if (!notice) continue;
      // Needed only for events that have a notice. The strong reference lasts until the delivery
      // below is done.
      auto runtime = weak_runtime.lock();
      if (!runtime) co_return;
      auto sinks = runtime->registry().services().notification_sinks;
      if (sinks.empty()) continue;
      auto delivery = deliver_notification(std::move(sinks), std::move(*notice));
      co_await std::move(delivery);
    }
  }
}

}  // namespace

std::shared_ptr<AppServer> AppServer::create(std::shared_ptr<kelvo_core::runtime::Runtime> runtime,
                                             AppServerFeatureConfig config) {
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must own the
  // server from the start, as handle_request and with_agent_backend call shared_from_this.
  std::shared_ptr<AppServer> server(new AppServer(std::move(runtime), std::move(config)));
  if (auto* loop = kelvo_base::Runtime::current()) server->start_background_tasks(*loop);
  return server;
}

// Members are initialised in the order the class declares them, and the later ones rely on it:
// runtime_ and config_ come first and are read instead of the moved-from parameters, and
// processes_ exists before tasks_ receives it. The runtime must not be null, as its workspace is
// read here.
AppServer::AppServer(std::shared_ptr<kelvo_core::runtime::Runtime> runtime, AppServerFeatureConfig config)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      workspaces_(config_.workspace_registry_path ? *config_.workspace_registry_path
                                                  : kelvo_config::config_dir() / "workspaces.json",
                  runtime_->workspace()),
      processes_(std::make_shared<ServerProcessRegistry>(
          process_event_emitter(runtime_),
          ServerProcessRegistryOptions{.max_completed = static_cast<std::size_t>(
                                           config_.max_completed_process_diagnostics)})),
      tasks_(std::make_shared<ServerTaskRunner>(server_task_executors(runtime_, config_),
                                                process_event_emitter(runtime_), processes_)) {
  tasks_->set_process_timeouts(std::chrono::milliseconds(config_.process_grace_timeout_ms),
                               std::chrono::milliseconds(config_.process_kill_timeout_ms));
  tasks_->set_cancel_tasks_on_session_end(config_.cancel_tasks_on_session_end);
}

AppServerFeatureConfig AppServerFeatureConfig::from_config(const kelvo_config::Config& config) {
  // The limits copied into the result below come from this resolved record, not from the raw
  // sections.
  const auto lifecycle = kelvo_config::resolve_lifecycle_config(config.lifecycle, config.tui);
  // Fields not assigned below keep their defaults: automations are scheduled, the workspace
  // registry path is absent and drains are announced.
  AppServerFeatureConfig out;
  const auto section = config.app_server ? config.app_server->automations
                                         : kelvo_config::AppServerAutomationsConfig::default_record();
  auto& automations = out.automations;
  automations.enabled = section.enabled;
  automations.server_id = section.server_id;
  automations.server_role = section.server_role;
  automations.store_path = section.store_path;
  automations.tick_seconds = section.tick_seconds;
  automations.lease_seconds = section.lease_seconds;
  automations.max_due_per_tick = section.max_due_per_tick;
  automations.run_missed_on_startup = section.run_missed_on_startup;
  automations.read_api_when_disabled = section.read_api_when_disabled;
  automations.allowed_project_roots.assign(section.allowed_project_roots.begin(), section.allowed_project_roots.end());
  out.shutdown_drain_timeout_ms = lifecycle.shutdown_drain_timeout_ms;
  out.process_grace_timeout_ms = lifecycle.process_grace_timeout_ms;
  out.process_kill_timeout_ms = lifecycle.process_kill_timeout_ms;
  out.cancel_tasks_on_session_end = lifecycle.cancel_tasks_on_session_end;
  out.max_completed_process_diagnostics = lifecycle.max_completed_process_diagnostics;
  return out;
}

// Members go in reverse order of declaration: the supervisor's handle, then its running flag,
// while tasks_, processes_ and runtime_ still exist.
AppServer::~AppServer() = default;

void AppServer::start_background_tasks(kelvo_base::Runtime& loop) {
  // The exchange lets exactly one caller through even when several arrive at once. A later call
  // does nothing, even with a different loop.
  if (background_started_.exchange(true)) return;
  // The bridge holds the runtime weakly: once every owner lets go, the bus
  // closes and the bridge ends instead of keeping the runtime alive. It stores
  // the item events it derives from each envelope, so it must see them all:
  // its subscription keeps what it has not read rather than lag.
  kelvo_base::spawn(loop, run_protocol_notification_bridge(runtime_->event_bus().subscribe_lossless(), runtime_,
                                                           notifications_));
  // Unlike the lossless subscription above, this one may lag, which the handler loop answers with
  // a warning before going on. The shared pointers become weak ones in the call.
  kelvo_base::spawn(loop, run_runtime_event_handlers(runtime_->subscribe_events(), tasks_, runtime_));
  if (config_.automations.enabled && config_.schedule_automations) {
    // Shared with the supervisor and read by automation_supervisor_running(). The pointer stays
    // null when automations are off or not scheduled, which reads as not running.
    automation_supervisor_running_ = std::make_shared<std::atomic<bool>>(true);
    automations::SupervisorParts parts;
    parts.config = config_.automations;
    // Resolved by the same function as the executor's path in server_task_executors, so the
    // supervisor and the worker use the same store. config_ keeps the path as configured.
    parts.config.store_path = automations::resolve_store_path(parts.config.store_path);
    parts.runner = tasks_;
    parts.clock = kelvo_base::default_clock();
    parts.ticks = automations::period_ticks(parts.config.tick_seconds);
    parts.running = automation_supervisor_running_;
    automation_supervisor_ = automations::start_automation_supervisor(loop, std::move(parts));
  }
}

void AppServer::set_agent_backend(std::shared_ptr<AgentBackendBridge> bridge) {
  // Requests that have already copied the earlier bridge finish on it; those that read bridge_
  // after this use the new one.
  std::lock_guard lock(options_mutex_);
  bridge_ = std::move(bridge);
}

std::shared_ptr<AppServer> AppServer::with_agent_backend(std::shared_ptr<kelvo_api::backend::AgentBackend> backend) {
  set_agent_backend(std::make_shared<agent_backend::BackendBridge>(std::move(backend), runtime_));
  return shared_from_this();
}

std::shared_ptr<AgentBackendBridge> AppServer::agent_backend_bridge() const {
  std::lock_guard lock(options_mutex_);
  return bridge_;
}

kelvo_base::Task<void> AppServer::shutdown_terminal_backends() {
  // This copy keeps the bridge alive through the wait, even if another one is attached meanwhile.
  auto bridge = agent_backend_bridge();
  if (!bridge) co_return;
  auto stopping = bridge->shutdown_sessions();
  co_await std::move(stopping);
}

void AppServer::set_instructions(std::optional<std::string> text) {
  std::lock_guard lock(options_mutex_);
  instructions_ = std::move(text);
}

kelvo_base::Task<JsonRpcResponse> AppServer::handle_request(JsonRpcRequest request) {
  auto self = shared_from_this();  // a transport may drop its handle while the request runs
  std::shared_ptr<AgentBackendBridge> bridge;
  {
    // The lock ends with this block: a std::mutex must be unlocked by the thread that locked it,
    // and a coroutine may resume on another one.
    std::lock_guard lock(options_mutex_);
    bridge = bridge_;
  }
  std::optional<MethodOutcome> outcome;
  try {
    // The bridge gets the request by reference, so nothing may be moved out of it yet: if the
    // bridge declines, the table still needs the params. An error outcome counts as an answer, and
    // an exception goes to the catch below; neither is tried again on the table.
    if (bridge) outcome = co_await bridge->handle(request);
    if (!outcome) outcome = co_await default_router().dispatch(*this, request.method, std::move(request.params));
  } catch (const std::exception& e) {
    // Handlers answer with error values; anything thrown past them is still
    // one error response, so a fault never costs the client its answer.
    outcome = internal_error(e);
  }
  // The id has been left in place until now, so even a failed request is answered under its own
  // id.
  co_return json_rpc_response(std::move(request.id), std::move(*outcome));
}

kelvo_api::events::EventReceiver AppServer::subscribe_events() const { return runtime_->subscribe_events(); }

kelvo_base::Task<kelvo_protocol::ThreadStatus> AppServer::live_thread_status(std::string thread_id) const {
  auto activity = co_await runtime_->thread_activity(std::move(thread_id));
  co_return thread_status_for_activity(std::move(activity.turn_id), std::move(activity.flags));
}

kelvo_base::Task<kelvo_protocol::Thread> AppServer::thread_with_live_status(kelvo_protocol::Thread thread) const {
  // Replaces whatever status the record carried, such as one from the cache, with what the runtime
  // reports now.
  thread.status = co_await live_thread_status(thread.id);
  co_return thread;
}

kelvo_base::Task<kelvo_protocol::Thread> AppServer::protocol_thread_from_metadata_with_live_status(
    kelvo_api::thread::ThreadMetadata metadata, std::optional<std::vector<kelvo_protocol::Turn>> turns) const {
  // Fetched in its own statement because the next one moves the metadata away, and the order in
  // which call arguments are evaluated is not fixed.
  auto status = co_await live_thread_status(metadata.thread_id);
  co_return protocol_thread_from_metadata(std::move(metadata), std::move(turns), std::move(status));
}

kelvo_base::Task<std::optional<ProtocolThreadModelSelection>> AppServer::protocol_thread_model_from_metadata(
    std::string thread_id, std::optional<kelvo_api::thread::ThreadMetadata> metadata) const {
  namespace msm = kelvo_api::inference_routing::model_selection_mode;
  // The stored selection mode wins, then a stored provider and model, then this server's own
  // table. Metadata with a provider but no model falls through to the table.
  if (metadata && metadata->selection_mode) {
    co_return ProtocolThreadModelSelection::from_selection_mode(*metadata->selection_mode);
  }
  if (metadata && metadata->provider && metadata->model) {
    // Counts as a manual choice, with no reasoning effort since none is taken from the metadata
    // here.
    co_return ProtocolThreadModelSelection{*metadata->provider, *metadata->model, std::nullopt,
                                           msm::Manual{*metadata->provider, *metadata->model, std::nullopt}};
  }
  std::shared_lock lock(thread_models_mutex_);
  auto found = thread_models_.find(thread_id);
  if (found == thread_models_.end()) co_return std::nullopt;
  co_return found->second;
}

std::optional<kelvo_protocol::Thread> AppServer::cached_thread(const std::string& thread_id) const {
  std::shared_lock lock(thread_cache_mutex_);
  auto found = thread_cache_.find(thread_id);
  if (found == thread_cache_.end()) return std::nullopt;
  // Returns a copy, so the caller can keep or change it without the lock. Its status is the one it
  // was cached with.
  return found->second;
}

std::vector<kelvo_protocol::Thread> AppServer::cached_threads() const {
  std::shared_lock lock(thread_cache_mutex_);
  std::vector<kelvo_protocol::Thread> out;
  out.reserve(thread_cache_.size());
  for (const auto& [id, thread] : thread_cache_) out.push_back(thread);
  return out;
}

kelvo_base::Task<std::vector<kelvo_protocol::Thread>> AppServer::still_stored(
    std::vector<kelvo_protocol::Thread> threads) {
  const auto& store = runtime_->thread_store();
  // With no store there is nothing to check against, so every thread is kept.
  if (!store || threads.empty()) co_return threads;
  std::vector<kelvo_protocol::Thread> kept;
  for (auto& thread : threads) {
    // A thread the store fails to read is there all the same: only one it
    // says it lacks is gone.
    bool stored = true;
    // For threads A, B and C, if the store finds A, throws on B and has nothing for C, the result
    // is A and B, in their original order.
    try {
      auto looking = store->load_thread_metadata(thread.id);
      stored = (co_await std::move(looking)).has_value();
    } catch (const std::exception&) {
    }
    if (stored) kept.push_back(std::move(thread));
  }
  co_return kept;
}

std::vector<std::string> AppServer::known_thread_ids() const {
  // The set merges ids found in both places and sorts them: resumed {a, b} and cached {b, c} give
  // a, b, c. The two locks are taken in turn, never together, so the result may mix two moments.
  std::set<std::string, std::less<>> ids;
  {
    std::lock_guard lock(options_mutex_);
    ids = resumed_threads_;
  }
  {
    std::shared_lock lock(thread_cache_mutex_);
    for (const auto& [id, thread] : thread_cache_) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace kelvo_app_server
