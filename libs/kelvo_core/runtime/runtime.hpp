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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/events/receiver.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_core/context_artifacts.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_core/media_generation.hpp"
#include "kelvo_core/runtime/pending_interactions.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension
namespace kelvo_api::thread {
class ThreadStore;
}  // namespace kelvo_api::thread
namespace kelvo_api::inference_engine {
class ProviderTurnCleanup;
}  // namespace kelvo_api::inference_engine

namespace kelvo_core::runtime {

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
  const std::shared_ptr<const media_generation::MediaGenerationService>& media_generation() const noexcept {
    return media_generation_;
  }
  const context_artifacts::ContextArtifactPlacement& context_artifacts() const noexcept { return context_artifacts_; }

  const std::filesystem::path& workspace() const noexcept { return workspace_; }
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
  kelvo_base::Task<kelvo_api::lifecycle::TurnLifecycleSnapshot> turn_lifecycle_snapshot(std::string thread_id);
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

 private:
  struct Pieces;
  explicit Runtime(Pieces parts);

  // Services and fixed resources, set at construction and never replaced.
  std::shared_ptr<const kelvo_api::extension::ExtensionRegistry> registry_;
  std::shared_ptr<kelvo_api::thread::ThreadStore> thread_store_;
  kelvo_api::tools::ToolRegistry tool_registry_;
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

  // Held while a turn is registered and while the shutdown drain clears the
  // accepting flag.
  kelvo_base::AsyncMutex turn_start_lock_;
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
};

}  // namespace kelvo_core::runtime
