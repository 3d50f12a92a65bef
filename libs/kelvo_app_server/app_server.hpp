// AppServer: the state behind every JSON-RPC method. It shares the agent
// runtime, keeps the caches the handlers share (protocol threads, per-thread
// model choices, the workspace registry) and owns the notification broadcast
// (1024 notifications) that the notification bridge fills from runtime events.
//
//   auto server = AppServer::create(runtime);           // inside a kelvo_base::Runtime: starts the bridge
//   auto notes = server->subscribe_notifications();
//   JsonRpcResponse response = co_await server->handle_request(request);
//
// Shared by every transport and request task through std::shared_ptr; all
// public operations are safe to call concurrently. Requests are independent:
// each yields exactly one response, never an exception.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kelvo_api/events/receiver.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/handlers/team_params.hpp"
#include "kelvo_app_server/handlers/thread_switch_params.hpp"
#include "kelvo_app_server/handlers/turn_tool_params.hpp"
#include "kelvo_app_server/workspace_registry.hpp"
#include "kelvo_automations/supervisor.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_protocol/initialize.hpp"
#include "kelvo_protocol/models.hpp"
#include "kelvo_protocol/providers_records.hpp"
#include "kelvo_protocol/skills_commands.hpp"
#include "kelvo_protocol/reviews.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_protocol/settings.hpp"
#include "kelvo_protocol/tasks.hpp"
#include "kelvo_protocol/teams.hpp"
#include "kelvo_protocol/processes.hpp"
#include "kelvo_protocol/thread.hpp"
#include "kelvo_protocol/thread_actions.hpp"
#include "kelvo_protocol/thread_events.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "kelvo_protocol/thread_state.hpp"
#include "kelvo_protocol/thread_work.hpp"
#include "kelvo_protocol/threads_records.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"

namespace kelvo_base {
class Runtime;
}
namespace kelvo_api::backend {
class AgentBackend;
}
namespace kelvo_core::runtime {
class Runtime;
struct RuntimeConfig;
}
namespace kelvo_commands::registry {
class CommandsRegistry;
}

namespace kelvo_config {
struct Config;
}

namespace kelvo_app_server {

class ServerProcessRegistry;
class ServerTaskRunner;
namespace workspace_files {
class WorkspaceFileService;
}
class AppWorkflowService;
class AppRoadmapService;

using kelvo_protocol::JsonRpcNotification;
using kelvo_protocol::JsonRpcRequest;
using kelvo_protocol::JsonRpcResponse;

inline constexpr std::size_t kNotificationCapacity = 1024;

// The model choice of a thread or of the server; the backend is always the
// native one, "kelvo".
struct ProtocolThreadModelSelection {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning;
  kelvo_api::inference_routing::ModelSelectionMode mode;
  // Provider and model of the mode's concrete selection, its own effort.
  static ProtocolThreadModelSelection from_selection_mode(kelvo_api::inference_routing::ModelSelectionMode mode);
  friend bool operator==(const ProtocolThreadModelSelection&, const ProtocolThreadModelSelection&) = default;
};

// A client's choice turned into a selection, with the model-profile label of
// the selected model.
struct ResolvedModelChoice {
  ProtocolThreadModelSelection selection;
  std::optional<std::string> profile_label;
};

// The approvals and questions a backend thread waits on, each oldest first.
struct BackendPendingPrompts {
  std::vector<kelvo_api::events::core_events::ApprovalRequested> approvals;
  std::vector<kelvo_api::events::core_events::UserInputRequested> questions;
};

// Something that may answer requests before the method table does: an
// attached external coding-agent backend. Declining (nullopt) sends the
// request on to the table.
class AgentBackendBridge {
 public:
  virtual ~AgentBackendBridge() = default;
  virtual kelvo_base::Task<std::optional<MethodOutcome>> handle(const JsonRpcRequest& request) = 0;
  // The backend's id ("codex", ...), reported as the default backend; a
  // bridge that does not override it is reported as "external".
  virtual std::string backend_id() const { return "external"; }
  // Whether the bridge holds (or held) a backend session for the thread.
  virtual kelvo_base::Task<bool> has_thread(std::string) const { co_return false; }
  // The policy mode recorded for a backend thread, if any.
  virtual kelvo_base::Task<std::optional<kelvo_api::policy_mode::PolicyMode>> thread_mode(std::string) const {
    co_return std::nullopt;
  }
  // Records the mode for a backend thread; false for any other thread.
  virtual kelvo_base::Task<bool> set_thread_mode(std::string, kelvo_api::policy_mode::PolicyMode) { co_return false; }
  virtual BackendPendingPrompts pending_prompts(const std::string&) const { return {}; }
  // Shuts every backend session down when the server exits; the first
  // failure is thrown after all have been waited for.
  virtual kelvo_base::Task<void> shutdown_sessions() { co_return; }
  // The native commands of a backend thread's session; none by default.
  virtual kelvo_base::Task<std::vector<kelvo_protocol::CommandDescriptor>> list_commands(std::string) {
    co_return std::vector<kelvo_protocol::CommandDescriptor>{};
  }
};

struct AppServerFeatureConfig {
  // [app_server.automations]: the supervisor's settings; also where every
  // automation method finds the store.
  kelvo_automations::supervisor::AutomationSupervisorConfig automations;
  // Off for one-shot commands: they read and change the configured store
  // but never run what falls due while they work.
  bool schedule_automations = true;
  // Absent: workspaces.json in the configuration directory.
  std::optional<std::filesystem::path> workspace_registry_path;
  std::uint64_t shutdown_drain_timeout_ms = 5000;
  // The background runner's processes: how long a stop waits after SIGTERM,
  // then after SIGKILL; whether a turn's or session's end cancels its tasks.
  std::uint64_t process_grace_timeout_ms = 250;
  std::uint64_t process_kill_timeout_ms = 1000;
  bool cancel_tasks_on_session_end = true;
  // Finished process records the registry keeps for diagnostics.
  std::uint64_t max_completed_process_diagnostics = 64;
  // Whether a runtime drain says on standard error who asked for it: the
  // log of a served app server; a program that owns its server (the
  // terminal UI, leaving) turns it off, as the line would land on its shell.
  bool announce_drain = true;

  // The [lifecycle] (and [tui]) settings with their variables, resolved.
  static AppServerFeatureConfig from_config(const kelvo_config::Config& config);
};

class AppServer : public std::enable_shared_from_this<AppServer> {
 public:
  // Starts the protocol notification bridge when called on a thread of a
  // kelvo_base::Runtime; elsewhere the server answers requests but sends no
  // notifications until start_background_tasks is called. Never fails.
  static std::shared_ptr<AppServer> create(std::shared_ptr<kelvo_core::runtime::Runtime> runtime,
                                           AppServerFeatureConfig config = {});
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Starts the notification bridge on `loop` (once; later calls do nothing).
  void start_background_tasks(kelvo_base::Runtime& loop);

  // Replaces any bridge attached before.
  void set_agent_backend(std::shared_ptr<AgentBackendBridge> bridge);
  // Serves the backend's threads through a bridge over this server's
  // runtime, replacing any bridge attached before.
  std::shared_ptr<AppServer> with_agent_backend(std::shared_ptr<kelvo_api::backend::AgentBackend> backend);
  // The attached bridge, or null.
  std::shared_ptr<AgentBackendBridge> agent_backend_bridge() const;
  // At exit: shuts the attached bridge's backend sessions down (nothing
  // without a bridge). Throws the first failure.
  kelvo_base::Task<void> shutdown_terminal_backends();
  // Write settings back to config.toml (off until the program switches it on).
  void set_settings_persistence(bool on) noexcept { settings_persistence_.store(on); }
  bool settings_persistence() const noexcept { return settings_persistence_.load(); }
  // Instructions that replace the runtime's default ones in every turn.
  void set_instructions(std::optional<std::string> text);

  // Exactly one response per request; never throws.
  kelvo_base::Task<JsonRpcResponse> handle_request(JsonRpcRequest request);

  kelvo_api::events::EventReceiver subscribe_events() const;
  kelvo_base::BroadcastReceiver<JsonRpcNotification> subscribe_notifications() const {
    return notifications_.subscribe();
  }
  // Sends on the broadcast; with no subscriber the notification is dropped.
  void send_notification(JsonRpcNotification notification) const { notifications_.send(std::move(notification)); }

  const std::shared_ptr<kelvo_core::runtime::Runtime>& runtime() const noexcept { return runtime_; }
  const AppServerFeatureConfig& feature_config() const noexcept { return config_; }
  // Whether the automation supervisor was started and has not ended.
  bool automation_supervisor_running() const noexcept {
    return automation_supervisor_running_ && automation_supervisor_running_->load();
  }
  WorkspaceRegistry& workspace_registry() noexcept { return workspaces_; }
  // The workspace file indexes of this server, made on first use.
  workspace_files::WorkspaceFileService& workspace_file_service();
  // The scripted-workflow runs and the roadmap state of this server, made on
  // first use (handlers/workflow_service.hpp).
  AppWorkflowService& workflow_service();
  AppRoadmapService& roadmap_service();

  // --- protocol contract
  kelvo_base::Task<kelvo_protocol::ThreadStatus> live_thread_status(std::string thread_id) const;
  kelvo_base::Task<kelvo_protocol::Thread> thread_with_live_status(kelvo_protocol::Thread thread) const;
  kelvo_base::Task<kelvo_protocol::Thread> protocol_thread_from_metadata_with_live_status(
      kelvo_api::thread::ThreadMetadata metadata, std::optional<std::vector<kelvo_protocol::Turn>> turns) const;
  kelvo_base::Task<std::optional<ProtocolThreadModelSelection>> protocol_thread_model_from_metadata(
      std::string thread_id, std::optional<kelvo_api::thread::ThreadMetadata> metadata) const;
  // One page of stored history, newest first; the thread is absent when the
  // store does not know it.
  struct HistoryPage {
    std::optional<kelvo_protocol::Thread> thread;
    std::optional<std::string> before;
    bool has_more = false;
  };
  kelvo_base::Task<std::variant<HistoryPage, JsonRpcError>> read_thread_history_page(
      std::string thread_id, std::optional<std::string> before, std::optional<std::uint64_t> limit,
      std::optional<std::uint64_t> max_bytes) const;
  std::optional<kelvo_protocol::Thread> cached_thread(const std::string& thread_id) const;
  std::vector<kelvo_protocol::Thread> cached_threads() const;
  // Those of `threads`, taken from the cache, that the thread store still
  // holds, when the server has one: a thread that another program sharing
  // the data folder archived or deleted is left out. (It stays cached, so
  // that a turn started on it is refused with what became of it.) Asks the
  // store about each (a look at its folder): pass only threads that a store
  // listing did not already show.
  kelvo_base::Task<std::vector<kelvo_protocol::Thread>> still_stored(std::vector<kelvo_protocol::Thread> threads);
  // Caches a thread created outside "thread/start" (a roadmap worker).
  void cache_thread(kelvo_protocol::Thread thread);
  // Threads of this process that may have a running turn: started, resumed
  // or given a turn here.
  std::vector<std::string> known_thread_ids() const;

  // --- handler operations (registered in the method table)
  kelvo_base::Task<MethodOutcome> handle_initialize();
  kelvo_base::Task<MethodOutcome> handle_node_status();
  kelvo_base::Task<MethodOutcome> handle_runtime_drain(kelvo_protocol::RuntimeDrainParams params);
  kelvo_base::Task<MethodOutcome> handle_lifecycle_metrics(kelvo_protocol::LifecycleMetricsParams params);

  // Interrupts every running turn (reason: shutdown drain) and waits at most
  // `timeout`, the event sinks' writes included; counts the outcome. Never
  // fails. The runtime accepts no new turns afterwards. A process that ends
  // after it gives up what the sinks still hold at the time-out (saying
  // so); one that goes on keeps it for them to write later.
  kelvo_base::Task<kelvo_protocol::RuntimeDrainResult> drain_runtime(
      std::chrono::milliseconds timeout, std::string requested_by,
      kelvo_api::extension::EventSink::AtDeadline unwritten = kelvo_api::extension::EventSink::AtDeadline::GiveUp);
  // Waits at most `limit` until every event published so far was handled
  // and written by the event sinks (a turn's end: its usage rows), so that
  // a server that ends keeps what its last turns recorded; what they still
  // hold then is given up, said so, and waited for no more. Never fails.
  kelvo_base::Task<void> settle_event_sinks(std::chrono::milliseconds limit);
  // The first identity wins.
  void set_node_identity(kelvo_protocol::NodeIdentity identity);
  kelvo_base::Task<MethodOutcome> handle_thread_start(kelvo_protocol::ThreadStartParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_read(kelvo_protocol::ThreadReadParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_list(kelvo_protocol::ThreadListParams params);
  kelvo_base::Task<MethodOutcome> handle_protocol_turn_start(kelvo_protocol::TurnStartParams params);
  kelvo_base::Task<MethodOutcome> handle_protocol_turn_steer(kelvo_protocol::TurnSteerParams params);
  kelvo_base::Task<MethodOutcome> handle_protocol_turn_interrupt(kelvo_protocol::TurnInterruptParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_history_read(kelvo_protocol::ThreadHistoryReadParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_resume(kelvo_protocol::ThreadResumeParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_state(kelvo_protocol::ThreadStateParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_set_mode(kelvo_protocol::ThreadSetModeParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_resolve_approval(kelvo_protocol::ThreadResolveApprovalParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_resolve_user_input(kelvo_protocol::ThreadResolveUserInputParams params);
  // Succeeds for a thread the server or the store knows; -32602 "thread not
  // found: <id>" otherwise.
  kelvo_base::Task<std::optional<JsonRpcError>> require_policy_thread(std::string thread_id) const;
  kelvo_base::Task<MethodOutcome> handle_thread_unload(kelvo_protocol::ThreadUnloadParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_exit_plan(kelvo_protocol::ThreadExitPlanParams params);
  // The error turn/start answers while the thread's plan exit request waits
  // for the user (an expired request is dropped instead).
  kelvo_base::Task<std::optional<JsonRpcError>> plan_exit_refusal(std::string thread_id);
  kelvo_base::Task<MethodOutcome> handle_agents_list();
  kelvo_base::Task<MethodOutcome> handle_tools_resolve(kelvo_protocol::ToolsResolveParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_event_subscribe(kelvo_protocol::ThreadEventSubscribeParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_event_list(kelvo_protocol::ThreadEventListParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_event_cancel(kelvo_protocol::ThreadEventCancelParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_event_publish(kelvo_protocol::ThreadEventPublishParams params);
  kelvo_base::Task<MethodOutcome> handle_workspace_list(kelvo_protocol::WorkspaceListParams params);
  kelvo_base::Task<MethodOutcome> handle_workspace_create(kelvo_protocol::WorkspaceCreateParams params);

  // --- thread actions
  kelvo_base::Task<MethodOutcome> handle_thread_rename(kelvo_protocol::ThreadRenameParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_archive(kelvo_protocol::ThreadArchiveParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_delete(kelvo_protocol::ThreadDeleteParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_move(kelvo_protocol::ThreadMoveParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_branch(kelvo_protocol::ThreadBranchParams params);
  // Drops the cached thread, its model choice and its MCP token. Never fails.
  void forget_thread(const std::string& thread_id);

  // --- workspace forks
  kelvo_base::Task<MethodOutcome> handle_forks_providers_list();
  kelvo_base::Task<MethodOutcome> handle_forks_list(kelvo_protocol::ForksListParams params);
  kelvo_base::Task<MethodOutcome> handle_forks_create(kelvo_protocol::ForksCreateParams params);
  kelvo_base::Task<MethodOutcome> handle_forks_remove(kelvo_protocol::ForksRemoveParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_fork(kelvo_protocol::ThreadForkParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_fork_status(kelvo_protocol::ThreadForkStatusParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_remove_fork(kelvo_protocol::ThreadRemoveForkParams params);

  // --- command execution and processes
  const std::shared_ptr<ServerProcessRegistry>& processes() const noexcept { return processes_; }
  kelvo_base::Task<MethodOutcome> handle_command_exec(kelvo_protocol::CommandExecParams params);
  // One "command/exec/outputDelta" notification; dropped without a client.
  void emit_command_output_delta(const std::string& process_id, std::string_view stream, std::string_view bytes,
                                 bool cap_reached) const;
  kelvo_base::Task<MethodOutcome> handle_processes_list(kelvo_protocol::ProcessesListParams params);
  kelvo_base::Task<MethodOutcome> handle_processes_get(kelvo_protocol::ProcessesGetParams params);
  kelvo_base::Task<MethodOutcome> handle_processes_stop(kelvo_protocol::ProcessesStopParams params);
  kelvo_base::Task<MethodOutcome> handle_processes_stop_all(kelvo_protocol::ProcessesStopAllParams params);
  kelvo_base::Task<MethodOutcome> handle_processes_subscribe();

  // --- background tasks
  const std::shared_ptr<ServerTaskRunner>& tasks() const noexcept { return tasks_; }
  kelvo_base::Task<MethodOutcome> handle_tasks_submit(kelvo_protocol::TasksSubmitParams params);
  kelvo_base::Task<MethodOutcome> handle_tasks_list();
  kelvo_base::Task<MethodOutcome> handle_tasks_get(kelvo_protocol::TasksGetParams params);
  kelvo_base::Task<MethodOutcome> handle_tasks_cancel(kelvo_protocol::TasksCancelParams params);
  kelvo_base::Task<MethodOutcome> handle_tasks_subscribe();

  // --- artifacts, goals, plan reviews
  kelvo_base::Task<MethodOutcome> handle_artifact_list(kelvo_protocol::ArtifactListParams params);
  kelvo_base::Task<MethodOutcome> handle_artifact_read(kelvo_protocol::ArtifactReadParams params);
  kelvo_base::Task<MethodOutcome> handle_artifact_grep(kelvo_protocol::ArtifactGrepParams params);
  kelvo_base::Task<MethodOutcome> handle_artifact_tail(kelvo_protocol::ArtifactTailParams params);
  kelvo_base::Task<MethodOutcome> handle_artifact_delete(kelvo_protocol::ArtifactDeleteParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_goal_get(kelvo_protocol::ThreadGoalGetParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_goal_set(kelvo_protocol::ThreadGoalSetParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_goal_clear(kelvo_protocol::ThreadGoalClearParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_compact(kelvo_protocol::ThreadCompactParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_set_ultra_mode(ThreadSetUltraModeParams params);
  kelvo_base::Task<MethodOutcome> handle_thread_set_agent_swarm_mode(ThreadSetAgentSwarmModeParams params);
  kelvo_base::Task<MethodOutcome> handle_tools_list();
  kelvo_base::Task<MethodOutcome> handle_tool_call(ToolCallParams params);
  kelvo_base::Task<MethodOutcome> handle_subagent_traces_list(SubagentTracesListParams params);
  kelvo_base::Task<MethodOutcome> handle_subagent_trace_read(SubagentTraceReadParams params);

  // --- agent teams
  kelvo_base::Task<MethodOutcome> handle_team_list(TeamListParams params);
  kelvo_base::Task<MethodOutcome> handle_team_read(kelvo_protocol::TeamReadParams params);
  kelvo_base::Task<MethodOutcome> handle_team_start(TeamStartParams params);
  kelvo_base::Task<MethodOutcome> handle_team_cleanup(TeamCleanupParams params);
  kelvo_base::Task<MethodOutcome> handle_team_member_focus(TeamMemberFocusParams params);
  kelvo_base::Task<MethodOutcome> handle_team_member_start(TeamMemberStartParams params);
  kelvo_base::Task<MethodOutcome> handle_team_member_message(TeamMemberMessageParams params);
  kelvo_base::Task<MethodOutcome> handle_team_member_interrupt(TeamMemberInterruptParams params);
  kelvo_base::Task<MethodOutcome> handle_team_pane_focus();
  kelvo_base::Task<MethodOutcome> handle_team_pane_cleanup();
  // Tells a running turn about a goal change, or lets an idle thread go on
  // with its active goal.
  kelvo_base::Task<void> apply_goal_set_effects(std::string thread_id, std::optional<kelvo_api::goals::ThreadGoal> before,
                                                kelvo_api::goals::ThreadGoal after);
  // The review rebuilt from the thread's event log; none for an unknown
  // thread or review.
  kelvo_base::Task<std::variant<std::optional<kelvo_api::plan_review::PlanReview>, JsonRpcError>> find_plan_review(
      std::string thread_id, std::string review_id);
  kelvo_base::Task<MethodOutcome> handle_plan_review_read(kelvo_protocol::PlanReviewReadParams params);
  kelvo_base::Task<MethodOutcome> handle_plan_review_comment(kelvo_protocol::PlanReviewCommentParams params);
  kelvo_base::Task<MethodOutcome> handle_plan_review_rewrite(kelvo_protocol::PlanReviewRewriteParams params);
  kelvo_base::Task<MethodOutcome> handle_plan_review_approve(kelvo_protocol::PlanReviewApproveParams params);
  kelvo_base::Task<MethodOutcome> handle_plan_review_reject(kelvo_protocol::PlanReviewRejectParams params);
  // --- settings and provider keys
  kelvo_base::Task<kelvo_protocol::WebSearchSettings> web_search_settings(kelvo_core::runtime::RuntimeConfig config) const;
  kelvo_base::Task<MethodOutcome> handle_settings_get();
  kelvo_base::Task<MethodOutcome> handle_settings_set_shell(kelvo_protocol::SettingsSetShellParams params);
  kelvo_base::Task<MethodOutcome> handle_settings_set_web_search(kelvo_protocol::SettingsSetWebSearchParams params);
  kelvo_base::Task<MethodOutcome> handle_settings_set_default_mode(kelvo_protocol::SettingsSetDefaultModeParams params);
  kelvo_base::Task<MethodOutcome> handle_settings_set_search_index(kelvo_protocol::SettingsSetSearchIndexParams params);
  kelvo_base::Task<MethodOutcome> handle_settings_set_file_backed_dynamic_context(
      kelvo_protocol::SettingsSetFileBackedDynamicContextParams params);
  kelvo_base::Task<MethodOutcome> handle_settings_set_model_context_window(
      kelvo_protocol::SettingsSetModelContextWindowParams params);
  kelvo_base::Task<MethodOutcome> handle_provider_configure(kelvo_protocol::ProviderConfigureParams params);
  kelvo_base::Task<MethodOutcome> handle_provider_clear(kelvo_protocol::ProviderClearParams params);

  // --- code reviews
  // The stored workspace of the thread to review, else the folder of a
  // thread this server holds; -32602 "thread <id> was not found".
  kelvo_base::Task<std::variant<std::string, JsonRpcError>> review_workspace(std::string thread_id);
  kelvo_base::Task<MethodOutcome> handle_review_start(kelvo_protocol::ReviewStartParams params);
  kelvo_base::Task<MethodOutcome> handle_review_publish(kelvo_protocol::ReviewPublishParams params);
  kelvo_base::Task<MethodOutcome> handle_review_publishers_list();
  kelvo_base::Task<std::variant<kelvo_api::review::ReviewPublishResult, JsonRpcError>> publish_review(
      std::string review_id, std::optional<std::string> publisher_id,
      std::optional<std::vector<std::uint64_t>> finding_indexes, kelvo_api::review::ReviewDestination destination,
      bool dry_run);

  // A steer into the thread's running turn; nothing without one, and a
  // refused steer is dropped.
  kelvo_base::Task<void> steer_if_running(std::string thread_id, std::string message);

  // --- models, providers, extensions
  kelvo_base::Task<MethodOutcome> handle_model_list();
  kelvo_base::Task<MethodOutcome> handle_model_select(kelvo_protocol::ModelSelectParams params);
  kelvo_base::Task<MethodOutcome> handle_providers_list();
  kelvo_base::Task<MethodOutcome> handle_provider_select(kelvo_protocol::ProviderSelectParams params);
  kelvo_base::Task<MethodOutcome> handle_extensions_list();
  // With `apply`, a manual choice also becomes the runtime's live settings.
  kelvo_base::Task<std::variant<ResolvedModelChoice, JsonRpcError>> resolve_model_select_choice(
      kelvo_protocol::ModelSelectChoice choice, bool apply);
  kelvo_base::Task<std::variant<ResolvedModelChoice, JsonRpcError>> resolve_manual_model_selection(
      std::string provider, std::optional<std::string> model, std::optional<std::string> reasoning, bool apply);
  // The selection set by "model/select", else the runtime's settings.
  ProtocolThreadModelSelection default_protocol_model_selection() const;
  void set_default_model_selection(ProtocolThreadModelSelection selection);
  // Makes a resolved choice the thread's, or else the server's default
  // (written to config.toml when `persist` and write-back is on); the
  // reasoning effort it runs with.
  kelvo_base::Task<std::variant<std::optional<std::string>, JsonRpcError>> apply_model_choice(
      const std::optional<std::string>& thread_id, const ResolvedModelChoice& choice, bool persist);
  // From the thread's stored metadata (a failed load counts as none), else
  // the selection this server recorded for it.
  kelvo_base::Task<std::optional<ProtocolThreadModelSelection>> protocol_thread_model(std::string thread_id);
  // Into the stored metadata (when the runtime has a thread store; -32000
  // "thread not found: <id>" without metadata), the per-thread table and the
  // cached thread record.
  kelvo_base::Task<std::optional<JsonRpcError>> set_thread_model_selection(std::string thread_id,
                                                                           ProtocolThreadModelSelection selection);
  // The routing options of the configured router that this server can serve,
  // by label then id. Empty unless routing is enabled and names a router.
  kelvo_base::Task<std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor>>
  selectable_routing_options(bool enabled, std::optional<std::string> router_id) const;
  kelvo_base::Task<std::vector<kelvo_protocol::ProviderDescriptor>> provider_descriptors() const;

  // --- slash commands
  kelvo_base::Task<MethodOutcome> handle_commands_list(std::optional<kelvo_base::Json> params);
  kelvo_base::Task<MethodOutcome> handle_commands_expand(kelvo_protocol::CommandsExpandParams params);
  kelvo_base::Task<MethodOutcome> handle_commands_run(kelvo_protocol::CommandsRunParams params);
  // A copy of the registry, built on first use; a failed build is retried
  // by the next caller.
  kelvo_base::Task<std::shared_ptr<const kelvo_commands::registry::CommandsRegistry>> command_registry();
  kelvo_base::Task<std::variant<kelvo_protocol::CommandsExpandResult, JsonRpcError>> expand_command(
      std::string name, std::string arguments, std::optional<std::string> workspace);

 private:
  AppServer(std::shared_ptr<kelvo_core::runtime::Runtime> runtime, AppServerFeatureConfig config);

  std::shared_ptr<kelvo_core::runtime::Runtime> runtime_;
  AppServerFeatureConfig config_;
  mutable kelvo_base::BroadcastSender<JsonRpcNotification> notifications_{kNotificationCapacity};

  mutable std::mutex options_mutex_;
  std::shared_ptr<AgentBackendBridge> bridge_;
  std::optional<std::string> instructions_;
  // Threads whose stored history was reconciled in this process.
  std::set<std::string, std::less<>> resumed_threads_;
  std::atomic<bool> settings_persistence_{false};
  std::atomic<bool> background_started_{false};

  // Held only for one lookup, copy or insertion, never across a wait.
  mutable std::shared_mutex thread_cache_mutex_;
  std::map<std::string, kelvo_protocol::Thread, std::less<>> thread_cache_;
  mutable std::shared_mutex thread_models_mutex_;
  std::map<std::string, ProtocolThreadModelSelection, std::less<>> thread_models_;
  mutable std::shared_mutex default_model_mutex_;
  std::optional<ProtocolThreadModelSelection> default_model_;
  // Built once per server: command folders are scanned on first use only.
  kelvo_base::AsyncMutex commands_build_mutex_;
  mutable std::mutex commands_mutex_;
  std::shared_ptr<const kelvo_commands::registry::CommandsRegistry> commands_;

  WorkspaceRegistry workspaces_;
  std::once_flag workspace_files_once_;
  std::shared_ptr<workspace_files::WorkspaceFileService> workspace_files_;
  std::once_flag workflow_service_once_;
  std::shared_ptr<AppWorkflowService> workflow_service_;
  std::once_flag roadmap_service_once_;
  std::shared_ptr<AppRoadmapService> roadmap_service_;
  std::shared_ptr<ServerProcessRegistry> processes_;
  std::shared_ptr<ServerTaskRunner> tasks_;

  mutable std::mutex node_mutex_;
  std::optional<kelvo_protocol::NodeIdentity> node_identity_;
  std::atomic<std::uint64_t> drain_count_{0};
  std::atomic<std::uint64_t> drain_status_counts_[3] = {0, 0, 0};  // by RuntimeDrainStatus
  std::atomic<std::uint64_t> drain_duration_ms_total_{0};

  // Last, so that it goes first: dropping the server stops the supervisor.
  std::shared_ptr<std::atomic<bool>> automation_supervisor_running_;
  std::unique_ptr<kelvo_automations::supervisor::AutomationSupervisorHandle> automation_supervisor_;
};

}  // namespace kelvo_app_server
