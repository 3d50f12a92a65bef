// Runtime: the agent runtime. One per process (one per evaluation run in the
// harness), it owns the live state of all threads and turns and reaches every
// outside capability (inference engines, tools, the thread store, media
// generators, sinks) only through the services of the frozen extension
// registry it is built from.
//
//   auto runtime = Runtime::create(registry, std::move(config));  // throws kelvo_base::Error
//   auto events = runtime->subscribe_events();
//
// Construction either returns a complete runtime or fails at its first
// failing check, before anything is published. A successful construction
// publishes "runtime.started" and then one "extension.registered" per
// installed extension, in registration order.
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
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/events/receiver.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_api/goals.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/skill_context.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/channel/watch.hpp"
#include "kelvo_core/compaction/compaction.hpp"
#include "kelvo_core/context_artifacts.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_core/media_generation.hpp"
#include "kelvo_core/runtime/pending_interactions.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/runtime/turn_types.hpp"
#include "kelvo_core/runtime/types.hpp"
#include "kelvo_core/tool_calls/tool_call_state_fwd.hpp"
#include "kelvo_core/threads/types.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension
namespace kelvo_api::thread {
class ThreadStore;
struct ThreadSnapshot;
}  // namespace kelvo_api::thread
namespace kelvo_core::teams {
class TeamManager;
}  // namespace kelvo_core::teams
namespace kelvo_core::goals {
class RuntimeGoalController;
struct TurnUsageAccounting;
}  // namespace kelvo_core::goals
namespace kelvo_api::thread_events {
struct ThreadEventSubscription;
}  // namespace kelvo_api::thread_events
namespace kelvo_api::review {
struct ReviewOutput;
}  // namespace kelvo_api::review
namespace kelvo_core::roadmap {
class RoadmapRuntime;
struct RoadmapEvent;
}  // namespace kelvo_core::roadmap
namespace kelvo_core::review {
struct StartReviewRequest;
struct StartedReview;
struct ReviewCompletion;
struct ReviewRecord;
}  // namespace kelvo_core::review
namespace kelvo_core::threads {
class ThreadItemCache;
struct ThreadRunnerSession;
struct ThreadEventSubscribeRequest;
using ThreadEventSubscription = kelvo_api::thread_events::ThreadEventSubscription;
}  // namespace kelvo_core::threads
namespace kelvo_api::inference_engine {
class ProviderTurnCleanup;
class InferenceEngine;
}  // namespace kelvo_api::inference_engine
namespace kelvo_api::forks {
class ForkProvider;
struct ForkProviderDescriptor;
struct ForkRequest;
struct WorkspaceFork;
struct RemoveForkResult;
}  // namespace kelvo_api::forks
namespace kelvo_api::subagents::dispatcher {
struct SubagentDefinition;
}  // namespace kelvo_api::subagents::dispatcher
namespace kelvo_api::remote_runner {
class RemoteRunnerProvider;
struct ThreadRunnerBinding;
}  // namespace kelvo_api::remote_runner
namespace kelvo_core::events {
class EventSinkDispatcher;
}  // namespace kelvo_core::events

namespace kelvo_core::runtime {

class TurnRegistry;
struct TurnState;

// The runtime's ten lifecycle counters, read together as a
// LifecycleMetricsSnapshot.
struct LifecycleCounters {
  std::atomic<std::uint64_t> shutdown_drain_count{0};
  std::atomic<std::uint64_t> clean_shutdown_count{0};
  std::atomic<std::uint64_t> deadline_exceeded_count{0};
  std::atomic<std::uint64_t> persistence_failed_count{0};
  std::atomic<std::uint64_t> restart_reconciliation_count{0};
  std::atomic<std::uint64_t> lifecycle_persistence_failure_count{0};
  std::atomic<std::uint64_t> shutdown_drain_duration_ms_total{0};
  std::atomic<std::uint64_t> provider_cleanup_confirmed_count{0};
  std::atomic<std::uint64_t> provider_cleanup_timed_out_count{0};
  std::atomic<std::uint64_t> provider_cleanup_unknown_count{0};

  kelvo_api::lifecycle::LifecycleMetricsSnapshot snapshot() const noexcept;
};

// How a shutdown drain ended.
enum class LifecycleDrainOutcome : std::uint8_t { CleanShutdown, DeadlineExceeded, PersistenceFailed, RestartReconciliation };

// Shared by many tasks behind a std::shared_ptr; every member below has its
// own guard, so all public operations are safe to call concurrently.
// A prompt refused before any of it was stored: the caller may send it
// again, changed, and the thread is as it was.
class PromptRefused : public kelvo_base::Error {
 public:
  using kelvo_base::Error::Error;
};

class Runtime {
 public:
  // Builds the runtime around a new event bus of kRuntimeEventCapacity
  // envelopes. Throws kelvo_base::Error, in the order checked:
  // "model_context_window must be positive"; "at least one inference engine
  // must be registered"; the reasoning check of a Gemini catalogue model;
  // the inference-router check; a failing tool contributor's error under the
  // context "tool contributor {id} failed"; the error reading the current
  // folder. A null registry is std::invalid_argument.
  static std::shared_ptr<Runtime> create(std::shared_ptr<const kelvo_api::extension::ExtensionRegistry> registry,
                                         RuntimeConfig config);
  // The same around a bus the caller made, so that it can subscribe before
  // the start-up events are published (the evaluation harness, tests).
  static std::shared_ptr<Runtime> create(std::shared_ptr<const kelvo_api::extension::ExtensionRegistry> registry,
                                         RuntimeConfig config, event_bus::EventBus bus);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // A deep copy of the current settings, taken under the settings lock.
  RuntimeConfig config() const;

  kelvo_api::events::EventReceiver subscribe_events() const { return bus_.subscribe(); }
  const event_bus::EventBus& event_bus() const noexcept { return bus_; }

  const kelvo_api::extension::ExtensionRegistry& registry() const noexcept { return *registry_; }
  // Null when the registry has no thread-store factory.
  const std::shared_ptr<kelvo_api::thread::ThreadStore>& thread_store() const noexcept { return thread_store_; }
  // Filled at construction, then only read.
  const kelvo_api::tools::ToolRegistry& tool_registry() const noexcept { return tool_registry_; }
  // The tools and the engines as tool advertisement reads them.
  const tool_advertisement::ToolCatalog& tool_catalog() const noexcept { return tool_catalog_; }
  const std::shared_ptr<const media_generation::MediaGenerationService>& media_generation() const noexcept {
    return media_generation_;
  }
  const context_artifacts::ContextArtifactPlacement& context_artifacts() const noexcept { return context_artifacts_; }

  const std::filesystem::path& workspace() const noexcept { return workspace_; }
  // The skills turns see and the diagnostics of their load; the bootstrap
  // and the skill methods replace both at once.
  struct SkillsSnapshot {
    std::vector<kelvo_api::skills::Skill> skills;
    std::vector<std::string> diagnostics;
  };
  void set_skills(SkillsSnapshot skills) {
    auto replacement = std::make_shared<const SkillsSnapshot>(std::move(skills));
    std::unique_lock lock(skills_mutex_);
    skills_.swap(replacement);
  }
  SkillsSnapshot skills_snapshot() const { return *shared_skills(); }
  // The same without copying: each turn takes one.
  std::shared_ptr<const SkillsSnapshot> shared_skills() const {
    std::shared_lock lock(skills_mutex_);
    return skills_;
  }
  // How turns render the index, find the skills a prompt names and bring in
  // their bodies; without one, turns bring in no skills.
  void set_skill_context_source(std::shared_ptr<const kelvo_api::skills::SkillContextSource> source) {
    std::unique_lock lock(skills_mutex_);
    skill_context_source_.swap(source);
  }
  std::shared_ptr<const kelvo_api::skills::SkillContextSource> skill_context_source() const {
    std::shared_lock lock(skills_mutex_);
    return skill_context_source_;
  }
  const std::filesystem::path& state_dir() const noexcept { return state_dir_; }
  // Absent: the team manager's default folder.
  const std::optional<std::filesystem::path>& team_data_dir() const noexcept { return team_data_dir_; }

  // True while new turns and thread events are admitted.
  bool is_accepting() const noexcept { return accepting_.load(std::memory_order_acquire); }
  kelvo_api::lifecycle::LifecycleMetricsSnapshot lifecycle_metrics() const noexcept {
    return lifecycle_counters_.snapshot();
  }

  // Publishes the event on the bus and, for an event that implies a turn's
  // lifecycle record (lifecycle_record_for_event), persists that record.
  // Returns the stamped envelope; never fails.
  kelvo_base::Task<kelvo_api::events::EventEnvelope> emit(kelvo_api::events::KelvoEvent event);
  // emit for a caller that does not need the envelope back: it moves into
  // the bus and is copied only for the event sinks there are.
  kelvo_base::Task<void> emit_only(kelvo_api::events::KelvoEvent event);
  // emit_only for a turn's end ("turn.completed"): stored first, and not
  // published but thrown when it, or a record of its turn before it, could
  // not be stored, so that nobody hears of an end the thread does not hold.
  kelvo_base::Task<void> emit_stored_turn_end(kelvo_api::events::KelvoEvent event);
  // Events of this id are published and never appended to a thread log: it
  // stands for a thread that is not stored (a workflow run without a thread
  // of its own, whose agents' approvals name the run). Never unmarked.
  void mark_unsaved_event_thread(std::string thread_id);
  bool is_unsaved_event_thread(std::string_view thread_id) const;

  // --- Turn lifecycle records and provider cleanup

  // Keeps the engine's cleanup handle for the turn, dropping any handle the
  // turn had before.
  void register_provider_turn_cleanup(std::string turn_id,
                                      std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> cleanup);
  // The registered handle's ownership (the handle stays registered), or
  // RuntimeTaskOnly when the turn has none.
  kelvo_api::lifecycle::TurnCleanupOwnership provider_cleanup_ownership(std::string_view turn_id) const;
  // Takes the turn's handle out and waits at most kProviderCleanupWait for
  // its cleanup: (Completed, ProviderCleanupConfirmed) when it finished,
  // (Unknown, its ownership) when it failed, (TimedOut, its ownership) when
  // the wait ran out; (Unknown, RuntimeTaskOnly) at once without a handle.
  // Each outcome but the last raises its counter.
  kelvo_base::Task<std::pair<kelvo_api::lifecycle::TurnCleanupState, kelvo_api::lifecycle::TurnCleanupOwnership>>
  await_provider_turn_cleanup(std::string turn_id);

  // Appends the record to its thread's extension state. True when appended
  // or when there is no thread store; false (and one more lifecycle
  // persistence failure counted) when it could not be written.
  kelvo_base::Task<bool> persist_turn_lifecycle_record(kelvo_api::lifecycle::TurnLifecycleRecord record);
  // The same in two steps: the record is written once the await returns,
  // and the task it yields (under way already) ends when the record is
  // durable, with what persist_turn_lifecycle_record would have returned.
  kelvo_base::Task<kelvo_base::Task<bool>> write_turn_lifecycle_record(
      kelvo_api::lifecycle::TurnLifecycleRecord record);
  // Counts and notes a record that could not be stored; false then.
  bool lifecycle_record_outcome(const std::string& turn_id, std::optional<std::string> failure);
  // Builds a record stamped now, persists it (its outcome shows only in the
  // counter), emits "turn.lifecycle_updated" with it and returns it.
  kelvo_base::Task<kelvo_api::lifecycle::TurnLifecycleRecord> record_turn_lifecycle_with_ownership(
      std::string thread_id, std::string turn_id, kelvo_api::lifecycle::TurnLifecycleState state,
      std::optional<kelvo_api::lifecycle::TurnLifecycleReason> reason,
      kelvo_api::lifecycle::TurnCleanupState cleanup, kelvo_api::lifecycle::TurnCleanupOwnership ownership);
  // Only "turn.failed" implies a record: failed, cleanup unknown, runtime
  // task only, reason DeadlineExceeded for the error kind "deadline_timeout"
  // and ProviderFailure otherwise, stamped with the event's own time.
  static std::optional<kelvo_api::lifecycle::TurnLifecycleRecord> lifecycle_record_for_event(
      const kelvo_api::events::KelvoEvent& event);
  // The latest record of each turn of the thread and the number of corrupt
  // records; empty without a thread store. A failing load is rethrown as is.
  // `items_ahead`: once the log is read, the event log's part of the item
  // cache's fill begins (read_thread_item_log_ahead), beside the records'
  // decoding and what follows.
  kelvo_base::Task<kelvo_api::lifecycle::TurnLifecycleSnapshot> turn_lifecycle_snapshot(std::string thread_id,
                                                                                        bool items_ahead = false);
  // Counts one drain, its duration since `started` (whole milliseconds) and
  // its outcome.
  void record_lifecycle_drain_outcome(std::chrono::steady_clock::time_point started, LifecycleDrainOutcome outcome);

  static constexpr std::chrono::seconds kProviderCleanupWait{5};

  // --- Pending external tool calls

  // Registers a call under its request id, replacing (and so cancelling) a
  // call registered under the same id.
  kelvo_base::Task<void> register_pending_external_tool_call(std::string request_id, PendingExternalToolCall call);
  // Takes the call out, for whoever resolves it; none when it is not pending.
  kelvo_base::Task<std::optional<PendingExternalToolCall>> take_pending_external_tool_call(std::string request_id);
  // Removes every pending call of the turn; for each, in request-id order,
  // emits "external_tool.resolved" (cancelled, an error) and then drops its
  // responder, which wakes the waiting execution with a closed channel.
  kelvo_base::Task<void> cancel_pending_external_tool_calls_for_turn(std::string turn_id);

  // --- Turn engine: admission, turn tasks, rounds, steering, interruption, drain

  // Asks for a turn of request.thread_id and returns its turn id. When the
  // thread's turn is running, the prompt is merged into it as a steer and
  // the running turn's id is returned; when it is finishing, the call waits
  // until it is gone. A new turn is durable, registered and announced
  // ("turn.lifecycle_updated", "turn.started", "turn.transcript_item_appended")
  // before this returns; it then runs as a task of its own. Throws
  // kelvo_base::Error: "thread workspace changed, refresh the thread before
  // continuing", "runtime is quiescing and cannot accept new turns", the
  // workspace check's error, "inference provider \"{id}\" is not registered",
  // the thread store's errors under "persist turn start" / "persist accepted
  // turn input", "explicit turn was not admitted".
  kelvo_base::Task<std::string> start_turn(StartTurnRequest request);
  // A goal continuation: none when the thread is busy or its goal is not
  // active; otherwise as start_turn.
  kelvo_base::Task<std::optional<std::string>> start_goal_turn_if_idle(StartTurnRequest request);
  // The admission shared by both entry points and thread-event deliveries
  // (with their subscription id): the new or merged turn id, or none when
  // the turn was not admitted.
  kelvo_base::Task<std::optional<std::string>> start_turn_admitted(StartTurnRequest request,
                                                                   std::optional<std::string> subscription_id,
                                                                   bool goal_continuation);
  // Records a turn whose start could not be made durable: a failed lifecycle
  // record and a stored (never published) "turn.failed".
  kelvo_base::Task<void> record_rejected_turn(std::string thread_id, std::string turn_id);

  bool has_active_turn_for_thread(std::string_view thread_id) const;
  // The id of the thread's running turn, if any.
  std::optional<std::string> active_turn_for_thread(std::string_view thread_id) const;
  // The turn a prompt sent now would steer, once the thread's finishing
  // turns (which take no steer; a prompt waits them out) have ended.
  kelvo_base::Task<std::optional<std::string>> steerable_turn_for_thread(std::string thread_id);
  std::vector<std::string> active_turn_ids() const;
  // True while a turn runs that has not yet decided its end, or one is being
  // interrupted: what a drain would still have to stop and wait for. A turn
  // that completed and is only cleaning up does not count.
  bool has_unended_turns() const;

  // Queues a steer message for the running turn and emits "turn.steered";
  // a blank message without images queues nothing. Throws "no active turn
  // to steer", "turn does not belong to thread".
  kelvo_base::Task<void> steer_turn(std::string thread_id, std::string turn_id, std::string message,
                                    std::vector<kelvo_api::transcript::InputImage> images);
  // Throws PromptRefused when the model a prompt for the thread would go to
  // takes text only (tool_calls::model_takes_text_only); a turn that routes
  // may still find a model that takes them, and is let through.
  kelvo_base::Task<void> refuse_images_without_image_input(std::string thread_id,
                                                           const std::optional<std::string>& provider,
                                                           const std::optional<std::string>& model);
  kelvo_base::Task<void> steer_turn_with_mailbox_ack(std::string thread_id, std::string turn_id, std::string message,
                                                     std::vector<kelvo_api::transcript::InputImage> images,
                                                     MailboxDeliveryAck ack);
  // Stops a running turn (reason user_interrupt); its task then records
  // "interrupted" and emits "turn.interrupted". An unknown turn is no error.
  kelvo_base::Task<void> interrupt_turn(std::string thread_id, std::string turn_id);
  kelvo_base::Task<void> interrupt_turn_with_reason(std::string thread_id, std::string turn_id,
                                                    kelvo_api::lifecycle::TurnLifecycleReason reason);
  // Shutdown drain: stops accepting turns (for good), interrupts every
  // running turn with reason shutdown and waits at most `timeout` for all of
  // them to be cleaned up. Never fails.
  kelvo_base::Task<DrainOutcome> drain_active_turns(std::chrono::steady_clock::duration timeout);
  // Setting operations. `status` is a copy of the settings; a new policy
  // mode emits "policy.mode_changed" and re-decides waiting approvals; a new
  // runner destination emits "runner.lifecycle". The preview returns the
  // settings as a provider/model/effort choice would make them, or the
  // lookup's or the effort check's error, and changes nothing.
  kelvo_base::Task<RuntimeConfig> status();
  kelvo_base::Task<RuntimeConfig> set_policy_mode(kelvo_api::policy_mode::PolicyMode mode, std::string reason);
  kelvo_base::Task<void> set_remote_runner_destination(
      std::optional<kelvo_api::remote_runner::RunnerDestination> destination);
  kelvo_base::Task<RuntimeConfig> preview_provider_selection(std::string provider, std::optional<std::string> model,
                                                             std::optional<std::string> reasoning);
  static std::string effective_reasoning_for_config(const RuntimeConfig& config);
  // Agent-swarm and ultra mode: without a thread id the settings' flag (every
  // thread without its own switch), with one that thread's own switch,
  // replacing an earlier one. Turns prepared afterwards see the change.
  void set_agent_swarm_mode(std::optional<std::string> thread_id, bool enabled);
  void set_ultra_mode(std::optional<std::string> thread_id, bool enabled);
  // The thread's own switch, if it has one.
  std::optional<bool> thread_agent_swarm_override(std::string_view thread_id) const;
  std::optional<bool> thread_ultra_override(std::string_view thread_id) const;
  // The thread's own switch, else the settings' flag as it is now.
  bool agent_swarm_mode_for_thread(std::string_view thread_id) const;
  bool ultra_mode_for_thread(std::string_view thread_id) const;
  // Applies `edit` to the settings under the settings lock and returns a
  // copy of the result (the app server's settings methods); `edit` must not
  // block or wait.
  template <class Edit>
  RuntimeConfig edit_config(Edit&& edit) {
    std::unique_lock lock(config_mutex_);
    edit(config_);
    return config_;
  }
  bool accepting_thread_events() const noexcept { return accepting_.load(); }
  // What the thread's running (or interrupting) turn waits for.
  kelvo_base::Task<ThreadActivity> thread_activity(std::string thread_id);
  // Waits until the turn's task has cleaned up (at once for an unknown turn).
  kelvo_base::Task<void> wait_turn_drained(std::string turn_id);

  // The engine's live maps; for the runtime's own modules.
  TurnRegistry& turn_registry() noexcept { return *turns_; }
  const TurnRegistry& turn_registry() const noexcept { return *turns_; }
  std::shared_ptr<Runtime> shared_self() const { return self_.lock(); }
  // Wakes whoever waits for a turn of any thread to be gone.
  void notify_turn_finished() { turn_finished_.notify_waiters(); }
  kelvo_base::Task<void> turn_finished_notified() { return turn_finished_.notified(); }
  // Drops the engine's cleanup handle of the turn without waiting for it.
  void drop_provider_turn_cleanup(std::string_view turn_id);

  // Declared ahead by threads. Runs the registered tool outside a model
  // turn for the thread (hooks' MCP tool handlers); throws when no tool has
  // that name.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute_workflow_tool(std::string thread_id, std::string tool_name,
                                                                       kelvo_base::Json arguments);

  // Agent teams. The one team manager (over team_data_dir(), else its
  // default folder) and the team operation lock, which serialises every
  // operation that changes a team and is taken before the manager's locks.
  teams::TeamManager& team_manager() const noexcept { return *team_manager_; }
  kelvo_base::AsyncMutex& team_operation_lock() noexcept { return team_operation_lock_; }
  // The threads with an active turn at this moment.
  std::set<std::string, std::less<>> active_turn_thread_ids() const;
  // Team views: a member stored as running whose thread has no active turn
  // here is shown interrupted. Never fail; an unknown or unreadable team is
  // none. caller_agents keeps the teams the thread leads or is a member of.
  kelvo_base::Task<std::vector<kelvo_api::teams::TeamState>> list_teams();
  kelvo_base::Task<std::optional<kelvo_api::teams::TeamState>> read_team(std::string team_id);
  kelvo_base::Task<std::vector<kelvo_api::teams::TeamState>> caller_agents(std::string thread_id);
  // Reserves the member's pending mail for the turn, renders it and steers
  // it in with an acknowledgement (nothing pending: nothing happens). A
  // failed steer releases the reservations and is thrown; the reservation's
  // "unknown team ..." errors are thrown as they are.
  kelvo_base::Task<void> deliver_pending_team_mailbox(std::string team_id, std::string member_id,
                                                      std::string thread_id, std::string turn_id);
  // The same into whatever turn the member's thread runs now: that turn's
  // id, or none (idle thread, or a failure, written to standard error).
  kelvo_base::Task<std::optional<std::string>> try_deliver_team_mailbox_to_active_turn(
      std::string team_id, kelvo_api::teams::TeamMemberDescriptor member);
  // The end of a turn, for a team member's thread: records the status and
  // texts on the member whose current turn it is, mails "Agent X finished
  // with status Y." (with the result and error) to the member's parent,
  // steers it into the parent's running turn and publishes
  // "team.member_completed". Nothing for a thread that is no member's or a
  // turn that is not the member's current one. Throws only when the team
  // files cannot be read or written (then nothing is published).
  kelvo_base::Task<void> complete_team_member_turn_with_result(std::string thread_id, std::string turn_id,
                                                               kelvo_api::teams::TeamMemberStatus status,
                                                               std::optional<std::string> final_message,
                                                               std::optional<std::string> terminal_error);
  // What a team member's next turn inherits, keyed by the member's thread.
  // The team clean-up forgets the contexts of every member thread.
  void set_member_inherited_context(std::string thread_id, InheritedTurnContext context);
  std::optional<InheritedTurnContext> member_inherited_context(std::string_view thread_id) const;
  void forget_team_inherited_contexts(const kelvo_api::teams::TeamState& team);
  // An agent-control tool call of the thread's turn; failures are error
  // results, never thrown.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute_agent_control_tool(std::string thread_id,
                                                                            std::string turn_id,
                                                                            std::string call_id,
                                                                            std::string tool_name,
                                                                            kelvo_base::Json arguments);

  // --- Tool-call routing and execution

  // Looks the call up, validates, decides and runs it, persists and
  // publishes its one result record and returns it; every refusal and every
  // failure of the tool is a record with is_error set. Throws only when the
  // routing itself fails (persistence, the execution lease, the thread
  // store, the policy gate), which ends the round. `workspace_root` absent:
  // the settings' workspace. `slot` receives the tool's full result.
  kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> route_tool_call(
      std::string thread_id, std::string turn_id, kelvo_api::inference_events::ToolCallCompleted call,
      std::optional<kelvo_base::DateTime> deadline = std::nullopt,
      std::optional<std::string> workspace_root = std::nullopt,
      std::shared_ptr<tool_calls::ToolResultSlot> slot = nullptr);
  // A round's calls in the model's order: consecutive calls of shared tools
  // run together when `concurrent` is on (and no coordinator or unlocked
  // tool is in the round), every other call alone. The first routing error
  // stops the round and is thrown.
  kelvo_base::Task<std::vector<kelvo_api::transcript::ToolResultRecord>> route_tool_calls(
      std::string thread_id, std::string turn_id, std::vector<kelvo_api::inference_events::ToolCallCompleted> calls,
      std::optional<kelvo_base::DateTime> deadline, std::optional<std::string> workspace_root, bool concurrent);
  // What the turn engine routes its calls through.
  using ToolRouting = tool_calls::ToolRouting;
  ToolRouting tool_routing();

  // Re-decides the pending tool approvals under the current policy modes,
  // answering those the rules now settle.
  kelvo_base::Task<void> auto_resolve_pending_tool_approvals();
  // Decides the calls of sub-agents that a call of the thread's turn starts.
  std::shared_ptr<kelvo_api::tools::DelegatedToolAuthorizer> delegated_tool_authorizer(
      std::string thread_id, std::string turn_id, std::optional<std::string> workspace_root);
  // An app-server method's approval (its call's id is the approval id);
  // true only when approved. Waits without a time limit.
  kelvo_base::Task<bool> request_app_server_tool_approval(kelvo_api::tools::ToolCall call,
                                                          std::optional<std::string> reason);
  // The user's answer to one pending approval of the thread's turn; emits
  // "approval.resolved". False when no such approval waits.
  kelvo_base::Task<bool> resolve_tool_approval(std::string thread_id, std::string turn_id, std::string approval_id,
                                               bool approved);
  // The request events of the thread's pending approvals.
  // The pending approval with this id on any thread (a team member's too).
  kelvo_base::Task<std::optional<kelvo_api::events::core_events::ApprovalRequested>> find_pending_tool_approval(
      std::string approval_id);
  kelvo_base::Task<std::vector<kelvo_api::events::core_events::ApprovalRequested>> pending_tool_approvals(
      std::string thread_id);
  // The user's answers to a tool's question, keyed by thread, turn and
  // request id; emits "user_input.resolved". False when it is not pending.
  kelvo_base::Task<bool> resolve_user_input(std::string thread_id, std::string turn_id, std::string request_id,
                                            kelvo_base::Json answers);
  // The request events of the thread's questions that wait for answers (any
  // turn), oldest request first.
  kelvo_base::Task<std::vector<kelvo_api::events::core_events::UserInputRequested>> pending_user_inputs(
      std::string thread_id);
  // The thread's pending request to leave plan mode (expired ones included:
  // the caller judges by expires_at); taking it removes it.
  std::optional<PendingPlanExit> pending_plan_exit(const std::string& thread_id) const;
  std::optional<PendingPlanExit> take_pending_plan_exit(const std::string& thread_id);

  // The lease of an external owner; null: always allowed.
  void set_execution_lease(std::shared_ptr<tool_calls::RuntimeExecutionLease> lease);
  // Throws the lease's error when the runtime holds a lease that is not live.
  void ensure_execution_authority() const;
  // Whether threads without a runner binding may run workspace tools here.
  void set_local_workspace_execution(bool allowed);
  tool_calls::ToolCallState& tool_call_state() noexcept { return *tool_call_state_; }
  // Whether images inside tool results are withheld from requests to this
  // engine and model (request_transcript then notes them instead): exactly
  // when the engine says it cannot take them. An unknown engine gets them.
  bool withholds_tool_result_images(std::string_view engine_selector, std::string_view model) const;

  // --- Threads, events, hooks, artifacts and reviews

  // Declared ahead by engine. Persists the item as the next transcript item
  // of the turn and emits "turn.transcript_item_appended" for it.
  kelvo_base::Task<void> persist_turn_item(std::string thread_id, std::string turn_id,
                                           kelvo_api::transcript::TranscriptItem item);
  // Declared ahead by engine. The engine registered under `provider_id`
  // (the first engine for an empty id); throws "inference provider \"{id}\"
  // is not registered".
  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine_for(std::string_view provider_id) const;
  // Declared ahead by engine. Hands one published envelope to every sink.
  kelvo_base::Task<void> dispatch_event_sinks(const kelvo_api::events::EventEnvelope& envelope);
  // Until the sinks have handled and written every event published so far,
  // at most `limit`: before a process ends, whose executor stops their
  // tasks, or before reading what they wrote. What a sink still holds then
  // is kept or given up as `at_deadline` says. True when they have written
  // it all, and with no sinks.
  kelvo_base::Task<bool> settle_event_sinks(
      std::chrono::steady_clock::duration limit,
      kelvo_api::extension::EventSink::AtDeadline at_deadline = kelvo_api::extension::EventSink::AtDeadline::Keep);
  // Declared ahead by engine. The thread's overrides from its stored
  // metadata; empty without a store or metadata.
  kelvo_base::Task<ThreadTurnOverrides> thread_turn_overrides(std::string thread_id);
  // Declared ahead by engine. An owned guard of the thread's admission lock.
  kelvo_base::Task<ThreadAdmissionGuard> thread_admission(std::string thread_id);

  // The admission only when the thread is idle: a valid saved id, a store
  // that allows the change, no active or draining turn and no unfinished
  // turn or pending provider cleanup in the stored lifecycle. Throws
  // "invalid saved thread id" (nothing held), the store's error, or "thread
  // is still running or awaiting cleanup".
  kelvo_base::Task<ThreadAdmissionGuard> idle_thread_admission(std::string thread_id);

  // A new empty thread with the settings' defaults, stored and announced
  // with "thread.created". Throws "computer is reserved for the native
  // browser binding; rename the external function tool", the workspace
  // check's error, the runner binding's error or the store's error; nothing
  // is announced then.
  kelvo_base::Task<kelvo_api::thread::ThreadMetadata> create_thread_with(threads::CreateThreadRequest request);
  // Writes a forked or branched child: its metadata, then its envelopes one
  // at a time in order. The first error is thrown; what was written stays.
  static kelvo_base::Task<void> seed_child_thread(std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                                  std::string child_thread_id,
                                                  kelvo_api::thread::ThreadMetadata metadata,
                                                  std::vector<kelvo_api::events::EventEnvelope> events);
  // The stored thread, with unfinished turns reconciled first (the snapshot
  // is read again after a reconciliation); announced with "thread.loaded".
  // None without a store or for an unknown thread (nothing announced).
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> load_thread(std::string thread_id);
  // Marks every unfinished stored turn that is not live here as needing
  // recovery, under the thread's admission, and announces "thread.loaded".
  // `turn_follows`: a turn's start comes next, whose item cache fill then
  // takes the item log read beside this (its warnings held for the fill).
  kelvo_base::Task<kelvo_api::lifecycle::TurnLifecycleSnapshot> resume_thread_history(std::string thread_id,
                                                                                      bool turn_follows = false);
  // The stored metadata; none without a store or for an unknown thread.
  kelvo_base::Task<std::optional<kelvo_api::thread::ThreadMetadata>> load_thread_metadata(std::string thread_id);

  // The item cache: rebuilt from the store when the thread has no entry
  // (the store's error is thrown and nothing cached), or taken from the
  // fill begun ahead.
  kelvo_base::Task<void> ensure_thread_item_cache(std::string thread_id);
  // Starts a part of the store's read of the thread's item log for the
  // cache's fill, unless the cache holds the thread; with the item log's
  // part the fill itself begins, which the next ensure_thread_item_cache
  // waits for.
  kelvo_base::Task<void> read_thread_item_log_ahead(std::string thread_id,
                                                    kelvo_api::thread::ThreadItemLogSource::LogPart part);
  kelvo_base::Task<bool> thread_item_exists(std::string thread_id, std::string turn_id, std::string item_id);
  kelvo_base::Task<bool> thread_item_completed(std::string thread_id, std::string turn_id, std::string item_id);
  // The cache under its lock, for callers that number item events; hold the
  // guard only for single operations, never across a load or an emit.
  kelvo_base::Task<std::pair<kelvo_base::AsyncMutexGuard, threads::ThreadItemCache*>> lock_thread_item_cache();

  // The first registered runner provider with that id, or null.
  std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerProvider> remote_runner_provider_by_id(
      std::string_view provider_id) const;
  // A validated binding of the new thread to the selected runner. Throws
  // "remote runner provider \"{id}\" is not installed", the workspace and
  // read-root checks' messages, or the provider's refusal.
  kelvo_base::Task<kelvo_api::remote_runner::ThreadRunnerBinding> resolve_thread_runner_binding(
      std::string thread_id, threads::ThreadRunnerSelection selection);

  // The thread's live runner session: created once per slot in a detached
  // task and shared by concurrent callers. Throws "thread {id} is not bound
  // to a remote runner", the "not installed" message, the store's error or
  // the initialisation's whole error chain.
  kelvo_base::Task<threads::ThreadRunnerSession> runner_session_for_thread(std::string thread_id);
  // The same, with the provider looked up again.
  kelvo_base::Task<threads::ThreadRunnerSession> thread_runner_session(std::string thread_id);
  // Records the session's destination and state in the thread's metadata.
  kelvo_base::Task<void> persist_runner_state(std::string thread_id, std::optional<threads::ThreadRunnerSession> session);
  static kelvo_base::Task<void> persist_runner_state_in_store(std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                                              std::string thread_id,
                                                              std::optional<threads::ThreadRunnerSession> session);
  // Forgets the thread's slot; the session itself is not closed here.
  kelvo_base::Task<void> evict_runner_session(std::string thread_id);
  // Forgets the slot of a thread that no one can resume any more and ends
  // its runner environment: the live session, else the one `stored` names
  // (resumed only to be closed). Never fails: the thread is retired anyway.
  kelvo_base::Task<void> end_retired_runner(std::string thread_id,
                                            std::optional<kelvo_api::remote_runner::RunnerSessionState> stored);
  // Waits at most `limit` for the sweeps of kept runner environments
  // started so far (once per provider, as its first session of this process
  // starts: the environments of threads this store no longer holds are
  // ended), for a process about to end. Never fails.
  kelvo_base::Task<void> finish_runner_sweeps(std::chrono::steady_clock::duration limit);
  // Reattaches the thread to its persisted session and installs it.
  kelvo_base::Task<void> rejoin_thread_runner(std::string thread_id, std::optional<std::string> sandbox_name);

  // The thread's family: its stored root id, else its own id.
  kelvo_base::Task<std::string> thread_family(std::string thread_id);

  // The thread's stored policy mode (cached once read); none when it has
  // none. Throws "invalid thread policy state" or the store's error.
  kelvo_base::Task<std::optional<kelvo_api::policy_mode::PolicyMode>> thread_policy_mode(std::string thread_id);
  // Stores and caches the mode, emits "policy.mode_changed" (also when it is
  // unchanged). Throws "thread not found: {id}" or the store's error.
  kelvo_base::Task<void> set_thread_policy_mode(std::string thread_id, kelvo_api::policy_mode::PolicyMode mode);
  // A team member's own mode, else the stored mode ("plan" when it cannot
  // be read), else the settings' default. Never fails.
  kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode_for_thread(std::string thread_id);
  // The stored selection mode, else a manual one from the stored provider
  // and model; none without a store or metadata.
  kelvo_base::Task<std::optional<kelvo_api::inference_routing::ModelSelectionMode>> selection_mode_for_thread(
      std::string thread_id);
  // What thread_turn_overrides and selection_mode_for_thread take from one
  // read of a thread's metadata (the overrides are moved out of it).
  static ThreadTurnOverrides turn_overrides_of(kelvo_api::thread::ThreadMetadata& metadata);
  static std::optional<kelvo_api::inference_routing::ModelSelectionMode> selection_mode_of(
      const kelvo_api::thread::ThreadMetadata& metadata);
  // Adds the usage to the thread's stored totals (saturating) and
  // recomputes the cache hit rate; nothing for an all-zero usage.
  kelvo_base::Task<void> record_thread_usage_metadata(std::string thread_id,
                                                      kelvo_api::inference_events::TokenUsage usage);

  // Declared ahead by toolcalls. The context a tool call runs with: the
  // thread and turn, the mode, the command shell when set, the runtime's
  // services and, with a workspace root, a workspace handle for it.
  kelvo_api::tools::ToolExecutionContext tool_execution_context(std::string thread_id, std::string turn_id,
                                                                kelvo_api::policy_mode::PolicyMode mode,
                                                                std::optional<std::string> workspace_root,
                                                                std::optional<std::string> command_shell);

  // The context artifact store every tool context gets: the thread store's
  // own, else the file-backed one over the chosen folder.
  std::shared_ptr<kelvo_api::artifacts::ContextArtifactAccess> context_artifact_access();

  // The thread's stored workspace (the runtime's own folder without a store
  // or for a thread it does not know, with a warning). Throws "workspace
  // fork {id} is missing its workspace at {path}; ..." for an active fork
  // whose folder is gone.
  kelvo_base::Task<std::string> workspace_for_thread(std::string thread_id);

  // Thread-event subscriptions. Subscribing needs a turn of the thread in
  // this runtime and starts the clock. A thread's publication reaches only
  // its own thread family (same root id); a client's (no publisher thread)
  // reaches every subscriber. Errors are the checks' messages ("topic must
  // contain 1..128 bytes", "runtime subscription limit reached", ...).
  kelvo_base::Task<threads::ThreadEventSubscription> subscribe_thread_event(
      std::string thread_id, threads::ThreadEventSubscribeRequest request);
  // The number of subscriptions that took the message.
  kelvo_base::Task<std::uint64_t> publish_thread_event(std::string topic, std::string message,
                                                       std::optional<std::string> publisher_thread_id);
  kelvo_base::Task<bool> cancel_thread_event_subscription(std::string thread_id, std::string subscription_id);
  // Ordered by subscription id.
  kelvo_base::Task<std::vector<threads::ThreadEventSubscription>> list_thread_event_subscriptions(
      std::string thread_id);
  // Forgets the thread's start-turn template and all its subscriptions.
  kelvo_base::Task<void> forget_thread_events(std::string thread_id);
  void start_thread_event_clock();
  // Runs one of the four event tools for the calling thread and gives its
  // JSON result; "unknown thread event tool" for another name.
  kelvo_base::Task<kelvo_base::Json> execute_event_tool(std::string thread_id, std::string tool_name,
                                                        kelvo_base::Json arguments);
  // One clock tick at the given instants: due timers fire, pending payloads
  // are delivered as turns one after another.
  kelvo_base::Task<void> tick_thread_events(std::chrono::steady_clock::time_point now, kelvo_base::DateTime now_utc);

  // Workspace forks. Throws "fork provider \"{id}\" is not installed
  // (available: a, b)" ("none" without providers).
  std::shared_ptr<kelvo_api::forks::ForkProvider> fork_provider(std::string_view provider_id) const;
  std::vector<kelvo_api::forks::ForkProviderDescriptor> fork_providers() const;
  // Checks the source path, the name (1-100 bytes) and the provider's
  // "create" capability before handing the request on.
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> create_workspace_fork(std::string provider_id,
                                                                          kelvo_api::forks::ForkRequest request);
  // A "git-worktree" fork whose owner thread has a running turn is refused.
  kelvo_base::Task<kelvo_api::forks::RemoveForkResult> remove_workspace_fork(std::string provider_id,
                                                                             std::string fork_id,
                                                                             std::string confirmation);
  // The parent of a thread fork; "parent thread {id} was not found".
  kelvo_base::Task<kelvo_api::thread::ThreadMetadata> fork_parent_metadata(std::string parent_thread_id);
  // Every dispatcher's definitions, in registration order.
  std::vector<kelvo_api::subagents::dispatcher::SubagentDefinition> subagent_definitions() const;

  // Interrupts the thread's running turns ("user_interrupt"), waits until
  // they have drained, refuses while a provider still owes a turn's cleanup
  // ("provider cleanup is not confirmed for thread {id}"), closes its runner
  // session and drops its caches. The stored thread stays.
  kelvo_base::Task<void> unload_thread(std::string thread_id);
  // Archives (or deletes) an idle thread in the store and then drops its
  // live state; false without a store or when the store did nothing.
  kelvo_base::Task<bool> retire_thread(std::string thread_id, bool delete_thread);

  // Lifecycle hooks of one runtime event (SessionStart, PreCompact,
  // PostCompact, SubagentStart, SubagentStop, Stop); never fails.
  kelvo_base::Task<void> dispatch_local_hook_lifecycle(const kelvo_api::events::KelvoEvent& event);

  // Code reviews. begin_review refuses a parent with a running turn ("thread
  // {id} has an active turn ({turn}); wait for it to finish before starting
  // a review"), a workspace no version-control provider claims, or blank
  // custom instructions ("review prompt cannot be empty"); otherwise it
  // creates the review thread (read-only tools, plan mode), starts its turn
  // and emits "review.started". start_review follows the turn in a detached
  // task (run_review is that task's body): the parsed findings are echoed
  // into the parent thread, remembered and announced with
  // "review.completed"; a failed, interrupted or lost turn echoes an
  // interrupted review, emits "review.failed" and throws its message.
  kelvo_base::Task<review::StartedReview> begin_review(review::StartReviewRequest request);
  void start_review(review::StartedReview started);
  kelvo_base::Task<review::ReviewCompletion> run_review(review::StartedReview started);
  // Two transcript items of the review turn in the parent thread; never fails.
  kelvo_base::Task<void> echo_review_into_parent(std::optional<kelvo_api::review::ReviewOutput> output,
                                                 std::string parent_thread_id, std::string turn_id);
  kelvo_base::Task<review::RuntimeReviewConfig> review_config() const;
  // The finished reviews, oldest first.
  kelvo_base::Task<std::vector<review::ReviewRecord>> review_records();

  // Roadmaps. Each event becomes a "roadmap.changed" emission, in order.
  // attach_roadmap_thread publishes exactly the events the attachment
  // appended; the roadmap runtime's refusal is thrown and nothing is
  // published ("roadmaps are not available in this runtime" without one).
  void set_roadmap_runtime(std::shared_ptr<roadmap::RoadmapRuntime> roadmap);
  kelvo_base::Task<void> publish_roadmap_events(std::vector<roadmap::RoadmapEvent> events);
  kelvo_base::Task<kelvo_base::Json> attach_roadmap_thread(std::string path, std::string task_id,
                                                           std::string thread_id, std::optional<std::string> text);

  // --- Compaction, goals and usage accounting

  // Declared ahead by threads. The runtime's goal controller (null until it
  // has one).
  std::shared_ptr<goals::RuntimeGoalController> goal_controller() const;
  // Removes the thread's pending idle-compaction timer, which then stops
  // (one that already holds the thread's admission lock runs on). No timer
  // is no error.
  void cancel_idle_compaction(std::string_view thread_id);

  // Declared ahead by threads. Lets the turn's usage accounting complete an
  // event before it is published (the final usage of a turn-ending event).
  kelvo_base::Task<void> account_usage_event(kelvo_api::events::KelvoEvent& event);
  // The turn's usage accounting (made when its "turn.started" or first
  // "inference.started" passes), or null.
  std::shared_ptr<goals::TurnUsageAccounting> turn_usage_accounting(std::string_view turn_id) const;
  // Charges the turn's usage so far to its thread's goal and its team
  // ancestors' goals, each once; runs in a task of its own so that a caller
  // that stops waiting never cuts a charge in half.
  kelvo_base::Task<void> sync_turn_goal_usage(std::string thread_id, std::string turn_id);
  // Starts a continuation turn for the thread's active goal when the thread
  // is idle; the new turn's id, or none.
  kelvo_base::Task<std::optional<std::string>> continue_active_goal_if_idle(std::string thread_id);
  // Tells the thread about a goal changed from outside a turn: a steer
  // message into its running turn, or a continuation when it is idle.
  kelvo_base::Task<void> apply_external_goal_set_effects(std::string thread_id,
                                                         std::optional<kelvo_api::goals::ThreadGoal> before,
                                                         std::optional<kelvo_api::goals::ThreadGoal> after);
  // Clears the goal and tells a running turn to stop goal work; whether a
  // goal existed.
  kelvo_base::Task<bool> thread_goal_clear(std::string thread_id);
  // The per-thread compaction memory: after a compaction is recorded with
  // the new transcript's estimate, the thread is not compacted again until
  // it has grown 5000 tokens past it; the generation counts compactions.
  void record_compaction_hysteresis(const std::string& thread_id, std::uint32_t tokens);
  std::uint64_t compaction_generation(std::string_view thread_id) const;
  compaction::CompactionOptions compaction_options_for_turn(std::string_view thread_id, bool ignore_boundaries) const;

  // Compacting a transcript is transcript_compaction.hpp's, over the
  // runtime's compaction host.

  // Idle compaction: after a turn whose prompt cache expires at `expiry`,
  // compacts the idle thread shortly before then. A later timer of the
  // thread replaces this one.
  void schedule_idle_compaction(std::string thread_id, std::string turn_id, std::string provider_id,
                                std::string model_id, std::vector<kelvo_api::transcript::TranscriptItem> transcript,
                                std::chrono::steady_clock::time_point expiry);
  // The clock of compaction waits; tests install a manual one before use.
  std::shared_ptr<const compaction::CompactionClock> compaction_clock() const;
  void set_compaction_clock(std::shared_ptr<const compaction::CompactionClock> clock);

 private:
  // Until no turn of the thread is finishing.
  kelvo_base::Task<void> wait_out_finishing_turns(std::string thread_id);
  // An admitted turn's start, durable before it is visible: the claim, the
  // running record and the three start events are stored (not published),
  // and item 0 is taken. A failure rejects the turn and is thrown.
  struct HeldTurnStart;
  kelvo_base::Task<HeldTurnStart> store_turn_start(std::string thread_id, std::string turn_id,
                                                   StartTurnRequest& request, const RuntimeConfig& snapshot);
  // The sinks' dispatcher, started on first use; null or empty without sinks.
  events::EventSinkDispatcher* event_sinks();
  // emit's body; the published envelope is copied into `out` when given.
  kelvo_base::Task<void> emit_event(kelvo_api::events::KelvoEvent event,
                                    std::optional<kelvo_api::events::EventEnvelope>* out,
                                    bool stored_or_thrown = false);
  // The stored-first road, for events that must be on disk before anyone
  // hears of them: an event is held (numbered, unpublished), stored into its
  // thread's log (which throws on failure), then published; a held event
  // dropped unpublished releases its number.
  event_bus::PreparedEvent hold_event(kelvo_api::events::KelvoEvent event);
  kelvo_base::Task<void> store_held_event(const std::string& thread_id, const event_bus::PreparedEvent& held);
  kelvo_api::events::EventEnvelope publish_held_event(event_bus::PreparedEvent held);
  struct Pieces;
  explicit Runtime(Pieces parts);

  // Services and fixed resources, set at construction and never replaced.
  std::shared_ptr<const kelvo_api::extension::ExtensionRegistry> registry_;
  std::shared_ptr<kelvo_api::thread::ThreadStore> thread_store_;
  kelvo_api::tools::ToolRegistry tool_registry_;
  class ToolCatalogView final : public tool_advertisement::ToolCatalog {
   public:
    explicit ToolCatalogView(const Runtime& runtime) noexcept : runtime_(runtime) {}
    const kelvo_api::tools::ToolRegistry& tool_registry() const override;
    std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine_for(
        std::string_view provider) const override;

   private:
    const Runtime& runtime_;
  };
  const ToolCatalogView tool_catalog_{*this};
  event_bus::EventBus bus_;
  std::shared_ptr<const media_generation::MediaGenerationService> media_generation_;
  context_artifacts::ContextArtifactPlacement context_artifacts_;
  std::filesystem::path workspace_;
  std::filesystem::path state_dir_;
  std::optional<std::filesystem::path> team_data_dir_;

  // Readers copy what they need and release the lock before awaiting
  // anything, so a blocking lock never stalls a runtime thread for long.
  mutable std::shared_mutex config_mutex_;
  RuntimeConfig config_;
  mutable std::shared_mutex skills_mutex_;
  std::shared_ptr<const SkillsSnapshot> skills_ = std::make_shared<const SkillsSnapshot>();
  std::shared_ptr<const kelvo_api::skills::SkillContextSource> skill_context_source_;

  // Held shared by each admitted start until its turn is registered, and
  // exclusively by the shutdown drain while it clears the accepting flag and
  // lists the turns: no turn registers between the two, while the starts of
  // different threads (each thread's own go one at a time under its
  // admission lock) store their records side by side rather than queueing
  // behind each other's writes and syncs.
  kelvo_base::AsyncSharedMutex turn_start_lock_;
  std::atomic<bool> accepting_{true};
  // Woken whenever a turn task nears its end or a turn is interrupted.
  kelvo_base::Notify turn_finished_;
  LifecycleCounters lifecycle_counters_;

  // Turn id -> the engine's cleanup handle. Held for one map operation only.
  mutable std::mutex provider_cleanups_mutex_;
  std::map<std::string, std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup>, std::less<>>
      provider_cleanups_;

  // Request id -> the call; the lock is released before any event is
  // emitted or responder dropped.
  kelvo_base::AsyncMutex pending_external_calls_mutex_;
  std::map<std::string, PendingExternalToolCall, std::less<>> pending_external_calls_;

  // --- Turn engine state
  std::unique_ptr<TurnRegistry> turns_;
  std::weak_ptr<Runtime> self_;
  std::shared_ptr<teams::TeamManager> team_manager_;
  kelvo_base::AsyncMutex team_operation_lock_;
  mutable std::mutex member_contexts_mutex_;
  std::map<std::string, InheritedTurnContext, std::less<>> member_contexts_;

  // --- Tool-call routing state
  std::shared_ptr<tool_calls::ToolCallState> tool_call_state_ = tool_calls::make_tool_call_state();
  // The "external_tool.requested" path: appended to the thread's log, then
  // published, with lease checks around it.
  kelvo_base::Task<void> emit_external_execution(kelvo_api::events::KelvoEvent event);
  friend class RuntimeRoutingHost;

  // --- Thread, event and hook state
  std::shared_ptr<threads::ThreadsState> threads_ = threads::new_threads_state();

  // --- Compaction, goal and usage state
  // Made on first use from the bus and the thread store (goals/runtime_goals.cpp).
  mutable std::once_flag goal_controller_once_;
  mutable std::shared_ptr<goals::RuntimeGoalController> goal_controller_;
  // Turn id -> its usage accounting; held for one map operation only.
  mutable std::mutex usage_accountings_mutex_;
  std::map<std::string, std::shared_ptr<goals::TurnUsageAccounting>, std::less<>> usage_accountings_;
  // Serialises the per-turn additions to threads' stored usage totals.
  kelvo_base::AsyncMutex usage_metadata_mutex_;
  compaction::CompactionHysteresis compaction_hysteresis_;
  // Thread id -> its pending idle-compaction timer; dropping the sender
  // stops the timer. Held for one map operation only.
  struct IdleCompactionTimer {
    std::uint64_t id = 0;
    kelvo_base::OneshotSender<bool> cancel;
  };
  std::mutex idle_compactions_mutex_;
  std::uint64_t next_idle_compaction_id_ = 0;
  std::map<std::string, IdleCompactionTimer, std::less<>> idle_compactions_;
  static kelvo_base::Task<void> run_idle_compaction_timer(
      std::weak_ptr<Runtime> weak, std::string thread_id, std::string turn_id, std::string provider_id,
      std::string model_id, std::vector<kelvo_api::transcript::TranscriptItem> transcript,
      std::chrono::steady_clock::time_point fire, std::chrono::steady_clock::time_point expiry,
      kelvo_base::OneshotReceiver<bool> cancel, std::uint64_t id,
      std::shared_ptr<const compaction::CompactionClock> clock);
  mutable std::mutex compaction_clock_mutex_;
  std::shared_ptr<const compaction::CompactionClock> compaction_clock_ = compaction::steady_compaction_clock();
};

}  // namespace kelvo_core::runtime
