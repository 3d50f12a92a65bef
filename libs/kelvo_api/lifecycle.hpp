// Turn lifecycle: one record per lifecycle change of a turn, stored as
// extension state of the thread (appended, never rewritten), and the
// snapshot rebuilt from those stored states when a thread is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/extension_state.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::lifecycle {

// The extension-state coordinates of lifecycle records. They are part of
// every stored thread: never change them.
inline constexpr std::string_view kLifecycleExtensionId = "kelvo.lifecycle";
inline constexpr std::string_view kTurnLifecycleKey = "turn_lifecycle";
inline constexpr std::string_view kTurnLifecycleCorruptionKey = "turn_lifecycle_corruption";
inline constexpr std::uint32_t kTurnLifecycleSchemaVersion = 1;
inline constexpr std::string_view kCorruptionCountKey = "count";

enum class TurnLifecycleState { Running, InterruptRequested, Interrupted, Completed, Failed, RecoveryNeeded };
constexpr auto json_enum(kelvo_base::JsonTag<TurnLifecycleState>) {
  using S = TurnLifecycleState;
  return kelvo_base::enum_names<S>("TurnLifecycleState", {{S::Running, "running"},
                                                          {S::InterruptRequested, "interrupt_requested"},
                                                          {S::Interrupted, "interrupted"},
                                                          {S::Completed, "completed"},
                                                          {S::Failed, "failed"},
                                                          {S::RecoveryNeeded, "recovery_needed"}});
}

enum class TurnCleanupState { NotRequested, Requested, Completed, TimedOut, Unknown };
constexpr auto json_enum(kelvo_base::JsonTag<TurnCleanupState>) {
  using S = TurnCleanupState;
  return kelvo_base::enum_names<S>("TurnCleanupState", {{S::NotRequested, "not_requested"},
                                                        {S::Requested, "requested"},
                                                        {S::Completed, "completed"},
                                                        {S::TimedOut, "timed_out"},
                                                        {S::Unknown, "unknown"}});
}

enum class TurnCleanupOwnership { RuntimeTaskOnly, ProviderCleanupPending, ProviderCleanupConfirmed };
constexpr auto json_enum(kelvo_base::JsonTag<TurnCleanupOwnership>) {
  using O = TurnCleanupOwnership;
  return kelvo_base::enum_names<O>("TurnCleanupOwnership",
                                   {{O::RuntimeTaskOnly, "runtime_task_only"},
                                    {O::ProviderCleanupPending, "provider_cleanup_pending"},
                                    {O::ProviderCleanupConfirmed, "provider_cleanup_confirmed"}});
}

enum class TurnLifecycleReason {
  UserInterrupt,
  Shutdown,
  DeadlineExceeded,
  ProviderFailure,
  RuntimeRestart,
  RuntimeFailure,
};
constexpr auto json_enum(kelvo_base::JsonTag<TurnLifecycleReason>) {
  using R = TurnLifecycleReason;
  return kelvo_base::enum_names<R>("TurnLifecycleReason", {{R::UserInterrupt, "user_interrupt"},
                                                           {R::Shutdown, "shutdown"},
                                                           {R::DeadlineExceeded, "deadline_exceeded"},
                                                           {R::ProviderFailure, "provider_failure"},
                                                           {R::RuntimeRestart, "runtime_restart"},
                                                           {R::RuntimeFailure, "runtime_failure"}});
}

// One lifecycle fact of a turn. Also the payload of the turn-lifecycle event.
// The ids are shared texts: a long thread's snapshot holds one record per
// turn, each naming the ids its stored state already holds.
struct TurnLifecycleRecord {
  kelvo_base::SharedText thread_id;
  kelvo_base::SharedText turn_id;
  TurnLifecycleState state = TurnLifecycleState::Running;
  TurnCleanupState cleanup = TurnCleanupState::NotRequested;
  std::optional<TurnLifecycleReason> reason;
  TurnCleanupOwnership ownership = TurnCleanupOwnership::RuntimeTaskOnly;
  kelvo_base::DateTime timestamp;

  // The extension-state record that stores this record (turn scope of its
  // own thread and turn ids). Throws kelvo_base::Error when the record has
  // no JSON form (a timestamp without RFC 3339 text); nothing is stored then.
  extension_state::ExtensionStateRecord extension_state() const;

  // Nothing when `state` is not a lifecycle record (another extension or
  // key, corruption markers included); the record when it is a readable
  // one. Throws kelvo_base::Error for a lifecycle record that cannot be used:
  // an unsupported schema version, a value that does not read, a scope that
  // is not the turn scope of the embedded ids.
  static std::optional<TurnLifecycleRecord> from_extension_state(const extension_state::ExtensionStateRecord& state);

  friend bool operator==(const TurnLifecycleRecord&, const TurnLifecycleRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnLifecycleRecord>) {
  using kelvo_base::field;
  using R = TurnLifecycleRecord;
  return kelvo_base::record<R>("TurnLifecycleRecord", field("threadId", &R::thread_id),
                               field("turnId", &R::turn_id), field("state", &R::state),
                               field("cleanup", &R::cleanup).with_default(),
                               field("reason", &R::reason).skip_if_absent(),
                               field("ownership", &R::ownership).with_default(),
                               field("timestamp", &R::timestamp));
}

// The current picture of a thread's turns: the newest record of each turn,
// in turn-id order, and how many stored lifecycle records were lost.
struct TurnLifecycleSnapshot {
  std::vector<TurnLifecycleRecord> records;
  std::uint64_t corrupt_record_count = 0;
  friend bool operator==(const TurnLifecycleSnapshot&, const TurnLifecycleSnapshot&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TurnLifecycleSnapshot>) {
  using kelvo_base::field;
  using S = TurnLifecycleSnapshot;
  return kelvo_base::record<S>("TurnLifecycleSnapshot", field("records", &S::records),
                               field("corruptRecordCount", &S::corrupt_record_count));
}

// The runtime's lifecycle counters; written for clients, never read back.
struct LifecycleMetricsSnapshot {
  std::uint64_t shutdown_drain_count = 0;
  std::uint64_t clean_shutdown_count = 0;
  std::uint64_t deadline_exceeded_count = 0;
  std::uint64_t persistence_failed_count = 0;
  std::uint64_t restart_reconciliation_count = 0;
  std::uint64_t lifecycle_persistence_failure_count = 0;
  std::uint64_t shutdown_drain_duration_ms_total = 0;
  std::uint64_t provider_cleanup_confirmed_count = 0;
  std::uint64_t provider_cleanup_timed_out_count = 0;
  std::uint64_t provider_cleanup_unknown_count = 0;
  friend bool operator==(const LifecycleMetricsSnapshot&, const LifecycleMetricsSnapshot&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<LifecycleMetricsSnapshot>) {
  using kelvo_base::field;
  using M = LifecycleMetricsSnapshot;
  return kelvo_base::record<M>("LifecycleMetricsSnapshot", field("shutdownDrainCount", &M::shutdown_drain_count),
                               field("cleanShutdownCount", &M::clean_shutdown_count),
                               field("deadlineExceededCount", &M::deadline_exceeded_count),
                               field("persistenceFailedCount", &M::persistence_failed_count),
                               field("restartReconciliationCount", &M::restart_reconciliation_count),
                               field("lifecyclePersistenceFailureCount", &M::lifecycle_persistence_failure_count),
                               field("shutdownDrainDurationMsTotal", &M::shutdown_drain_duration_ms_total),
                               field("providerCleanupConfirmedCount", &M::provider_cleanup_confirmed_count),
                               field("providerCleanupTimedOutCount", &M::provider_cleanup_timed_out_count),
                               field("providerCleanupUnknownCount", &M::provider_cleanup_unknown_count));
}

// The newest record of each turn (keyed by turn id alone: pass the states of
// one thread) and the number of lifecycle records that could not be used.
struct LatestTurnLifecycleRecords {
  std::map<std::string, TurnLifecycleRecord> records;
  std::uint64_t failed_count = 0;
};

// Scans extension states in stored order. Of two records of one turn the
// later timestamp wins, compared as instants; on equal instants the one
// later in the list wins. Unusable lifecycle records only raise the count.
LatestTurnLifecycleRecords latest_turn_lifecycle_records(
    const std::vector<extension_state::ExtensionStateRecord>& states);

// The snapshot of one thread's stored extension states: the latest records
// and, as the corrupt count, the corruption markers' counts plus the records
// that failed to read. The count saturates rather than wrapping.
TurnLifecycleSnapshot turn_lifecycle_snapshot(const std::vector<extension_state::ExtensionStateRecord>& states);
// The same of a run of them, read where it lies.
TurnLifecycleSnapshot turn_lifecycle_snapshot_of_run(std::span<const extension_state::ExtensionStateRecord> states);

// The snapshot's JSON form, equal to to_json's, made from the snapshot it
// takes: a long thread's answer holds a record per turn, each naming the
// same thread and one of a few state names, and those texts are shared by
// the records' trees instead of copied into each.
kelvo_base::Json turn_lifecycle_snapshot_json(TurnLifecycleSnapshot&& snapshot);

// The marker a thread store adds to the states it returns when it skipped
// `count` unreadable lines of a thread's extension-state log. It is never
// written to the log itself.
extension_state::ExtensionStateRecord turn_lifecycle_corruption_marker(std::string_view thread_id,
                                                                       std::uint64_t count);

}  // namespace kelvo_api::lifecycle
