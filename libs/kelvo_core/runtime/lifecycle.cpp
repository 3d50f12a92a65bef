// The Runtime's turn lifecycle records, provider cleanup waits and lifecycle
// counters.
#include <algorithm>
#include <limits>
#include <vector>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/allocator.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/lifecycle_parts.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::lifecycle::TurnCleanupOwnership;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleRecord;
using kelvo_api::lifecycle::TurnLifecycleState;

constexpr std::string_view kDeadlineTimeoutErrorKind = "deadline_timeout";

}  // namespace

void Runtime::register_provider_turn_cleanup(std::string turn_id,
                                             std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> cleanup) {
  std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> replaced;
  {
    std::lock_guard lock(provider_cleanups_mutex_);
    auto& slot = provider_cleanups_[std::move(turn_id)];
    replaced = std::exchange(slot, std::move(cleanup));
  }
  // `replaced` is released here, outside the lock: its destructor is the
  // engine's code.
}

TurnCleanupOwnership Runtime::provider_cleanup_ownership(std::string_view turn_id) const {
  std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> cleanup;
  {
    std::lock_guard lock(provider_cleanups_mutex_);
    auto found = provider_cleanups_.find(turn_id);
    if (found != provider_cleanups_.end()) cleanup = found->second;
  }
  return cleanup ? cleanup->ownership() : TurnCleanupOwnership::RuntimeTaskOnly;
}

kelvo_base::Task<std::pair<TurnCleanupState, TurnCleanupOwnership>> Runtime::await_provider_turn_cleanup(
    std::string turn_id) {
  std::shared_ptr<kelvo_api::inference_engine::ProviderTurnCleanup> cleanup;
  {
    std::lock_guard lock(provider_cleanups_mutex_);
    auto found = provider_cleanups_.find(turn_id);
    if (found != provider_cleanups_.end()) {
      cleanup = std::move(found->second);
      provider_cleanups_.erase(found);
    }
  }
  if (!cleanup) co_return std::pair{TurnCleanupState::Unknown, TurnCleanupOwnership::RuntimeTaskOnly};

  const TurnCleanupOwnership ownership = cleanup->ownership();
  enum class Outcome { Confirmed, Failed, TimedOut };
  Outcome outcome = Outcome::Confirmed;
  try {
    kelvo_base::Task<void> wait = cleanup->wait_for_cleanup();
    co_await kelvo_base::timeout(kProviderCleanupWait, std::move(wait));
  } catch (const kelvo_base::TimeoutError&) {
    outcome = Outcome::TimedOut;
  } catch (const std::exception&) {
    // The engine's own error says nothing the record could carry.
    outcome = Outcome::Failed;
  }
  constexpr auto order = std::memory_order_acq_rel;
  switch (outcome) {
    case Outcome::Confirmed:
      lifecycle_counters_.provider_cleanup_confirmed_count.fetch_add(1, order);
      co_return std::pair{TurnCleanupState::Completed, TurnCleanupOwnership::ProviderCleanupConfirmed};
    case Outcome::Failed:
      lifecycle_counters_.provider_cleanup_unknown_count.fetch_add(1, order);
      co_return std::pair{TurnCleanupState::Unknown, ownership};
    case Outcome::TimedOut:
      break;
  }
  lifecycle_counters_.provider_cleanup_timed_out_count.fetch_add(1, order);
  co_return std::pair{TurnCleanupState::TimedOut, ownership};
}

kelvo_base::Task<bool> Runtime::persist_turn_lifecycle_record(TurnLifecycleRecord record) {
  if (!thread_store_) co_return true;
  std::optional<std::string> failure;
  try {
    kelvo_api::extension_state::ExtensionStateRecord state = record.extension_state();
    std::string thread_id = record.thread_id;
    co_await thread_store_->append_extension_state(std::move(thread_id), std::move(state));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  co_return lifecycle_record_outcome(record.turn_id, std::move(failure));
}

bool Runtime::lifecycle_record_outcome(const std::string& turn_id, std::optional<std::string> failure) {
  if (!failure) return true;
  lifecycle_counters_.lifecycle_persistence_failure_count.fetch_add(1, std::memory_order_acq_rel);
  turns_->note_write_failure(turn_id, std::move(*failure));
  return false;
}

kelvo_base::Task<kelvo_base::Task<bool>> Runtime::write_turn_lifecycle_record(TurnLifecycleRecord record) {
  std::optional<kelvo_base::Task<void>> sync;
  std::optional<std::string> failure;
  if (thread_store_) {
    try {
      kelvo_api::extension_state::ExtensionStateRecord state = record.extension_state();
      std::string thread_id = record.thread_id;
      auto append = thread_store_->append_extension_state_then_sync(std::move(thread_id), std::move(state));
      sync.emplace(co_await std::move(append));
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  // Awaited by the caller while this runtime is alive.
  co_return [](Runtime* runtime, std::string turn_id, std::optional<kelvo_base::Task<void>> sync,
               std::optional<std::string> failure) -> kelvo_base::Task<bool> {
    if (sync) {
      try {
        co_await std::move(*sync);
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
    co_return runtime->lifecycle_record_outcome(turn_id, std::move(failure));
  }(this, record.turn_id, std::move(sync), std::move(failure));
}

kelvo_base::Task<TurnLifecycleRecord> Runtime::record_turn_lifecycle_with_ownership(
    std::string thread_id, std::string turn_id, TurnLifecycleState state, std::optional<TurnLifecycleReason> reason,
    TurnCleanupState cleanup, TurnCleanupOwnership ownership) {
  TurnLifecycleRecord record;
  record.thread_id = std::move(thread_id);
  record.turn_id = std::move(turn_id);
  record.state = state;
  record.cleanup = cleanup;
  record.reason = reason;
  record.ownership = ownership;
  record.timestamp = kelvo_base::DateTime::now_utc();
  TurnLifecycleRecord to_store = record;
  co_await persist_turn_lifecycle_record(std::move(to_store));
  kelvo_api::events::KelvoEvent updated = kelvo_api::events::make_event<EventKind::TurnLifecycleUpdated>(record);
  co_await emit(std::move(updated));
  co_return record;
}

std::optional<TurnLifecycleRecord> Runtime::lifecycle_record_for_event(const kelvo_api::events::KelvoEvent& event) {
  const auto* failed = kelvo_api::events::get_if<EventKind::TurnFailed>(event);
  if (failed == nullptr) return std::nullopt;
  TurnLifecycleRecord record;
  record.thread_id = failed->thread_id;
  record.turn_id = failed->turn_id;
  record.state = TurnLifecycleState::Failed;
  record.cleanup = TurnCleanupState::Unknown;
  record.ownership = TurnCleanupOwnership::RuntimeTaskOnly;
  record.reason = failed->error_kind == kDeadlineTimeoutErrorKind ? TurnLifecycleReason::DeadlineExceeded
                                                                  : TurnLifecycleReason::ProviderFailure;
  record.timestamp = failed->timestamp;
  return record;
}

namespace {

// A long thread's extension states are tens of thousands of small texts
// and values: freeing them took as long as reading them. They are let go on
// the pool, not on the way to the answer or the turn's start.
constexpr std::size_t kStatesFreedAside = 1024;

// A long log's records are read in this many parts at once, where threads
// allocate apart: on a long-lived program's shared arenas the parts would
// queue for each other's locks, as the logs' parse helpers would.
constexpr std::size_t kSnapshotParts = 4;

kelvo_api::lifecycle::TurnLifecycleSnapshot snapshot_of(std::vector<kelvo_api::extension_state::ExtensionStateRecord> states) {
  kelvo_api::lifecycle::TurnLifecycleSnapshot snapshot = snapshot_in_parts(states, kelvo_base::threads_allocate_apart() ? kSnapshotParts : 1);
  if (states.size() >= kStatesFreedAside) {
    (void)kelvo_base::spawn_blocking([dropped = std::move(states)]() mutable { dropped = {}; });
  }
  return snapshot;
}

// Threads whose first snapshot is kept for their next: more are the reads
// of a client that looks at many threads, none of which starts a turn.
constexpr std::size_t kKeptLifecycles = 4;

// The snapshot kept from the thread's first read, taken (so never kept past
// one more snapshot), when the store's stamp of the log is still the one it
// was read under.
std::optional<kelvo_api::lifecycle::TurnLifecycleSnapshot> take_kept_lifecycle(
    kelvo_core::threads::ThreadsState& threads, kelvo_api::thread::ThreadStore& store, const std::string& thread_id) {
  auto found = threads.kept_lifecycles.find(thread_id);
  if (found == threads.kept_lifecycles.end()) return std::nullopt;
  kelvo_core::threads::ThreadsState::KeptLifecycle kept = std::move(found->second);
  threads.kept_lifecycles.erase(found);
  const std::optional<std::string> now = store.extension_states_stamp(thread_id);
  if (!now || *now != kept.stamp) return std::nullopt;
  return std::move(kept.snapshot);
}

}  // namespace

kelvo_base::Task<kelvo_api::lifecycle::TurnLifecycleSnapshot> Runtime::turn_lifecycle_snapshot(std::string thread_id,
                                                                                               bool items_ahead) {
  if (!thread_store_) co_return kelvo_api::lifecycle::TurnLifecycleSnapshot{};
  bool known = false;
  {
    auto guard = co_await threads_->policy_mutex.lock();
    known = threads_->policy_modes.contains(thread_id);
  }
  // The event log's part of the item log read is begun before the extension
  // states are read, which then runs beside it: that fold is a long
  // thread's longest read, and the turn's start waits for it. Where threads
  // allocate apart, the item log's part starts beside it too; sharing two
  // arenas, a third read at once made both end later, so it starts after
  // the load's look at the message count instead.
  using Part = kelvo_api::thread::ThreadItemLogSource::LogPart;
  const bool items_too = items_ahead && kelvo_base::threads_allocate_apart();
  if (known) {
    if (items_ahead) co_await read_thread_item_log_ahead(thread_id, Part::Events);
    if (items_too) co_await read_thread_item_log_ahead(thread_id, Part::Items);
    std::optional<kelvo_api::lifecycle::TurnLifecycleSnapshot> kept;
    {
      auto guard = co_await threads_->policy_mutex.lock();
      kept = take_kept_lifecycle(*threads_, *thread_store_, thread_id);
    }
    if (kept) co_return std::move(*kept);
    auto states = co_await thread_store_->load_extension_states(thread_id);
    co_return snapshot_of(std::move(states));
  }
  // The same records give the thread's stored policy mode, which a turn's
  // start asks for next: it is kept from this read, taken as a policy read
  // takes it (under its lock, so no change comes between), and the log is
  // not read again for it. Not from a read that skipped damaged lines (each
  // read warns of them, the next one too) or whose policy record its reader
  // refuses (the policy read reports that).
  auto guard = co_await threads_->policy_mutex.lock();
  if (items_ahead) co_await read_thread_item_log_ahead(thread_id, Part::Events);
  if (items_too) co_await read_thread_item_log_ahead(thread_id, Part::Items);
  // Stamped before the read: a change during it makes the stamp stale, and
  // the kept snapshot is then not taken.
  const std::optional<std::string> stamp = thread_store_->extension_states_stamp(thread_id);
  auto states = co_await thread_store_->load_extension_states(thread_id);
  const bool skipped = std::any_of(states.begin(), states.end(), [](const auto& state) {
    return state.extension_id == kelvo_api::lifecycle::kLifecycleExtensionId &&
           state.key == kelvo_api::lifecycle::kTurnLifecycleCorruptionKey;
  });
  if (!skipped && !threads_->policy_modes.contains(thread_id)) {
    std::optional<std::optional<kelvo_api::policy_mode::PolicyMode>> mode;
    try {
      mode = threads::stored_policy_mode(states, thread_id);
    } catch (const std::exception&) {
      // Left to the policy read, which reads the log again and reports it.
    }
    if (mode) threads_->policy_modes.emplace(thread_id, *mode);
  }
  kelvo_api::lifecycle::TurnLifecycleSnapshot snapshot = snapshot_of(std::move(states));
  // Not a read that skipped damaged lines: the next read warns of them again.
  if (stamp && !skipped && threads_->policy_modes.contains(thread_id)) {
    if (threads_->kept_lifecycles.size() >= kKeptLifecycles) threads_->kept_lifecycles.clear();
    threads_->kept_lifecycles.insert_or_assign(thread_id, threads::ThreadsState::KeptLifecycle{*stamp, snapshot});
  }
  guard.unlock();
  co_return snapshot;
}

void Runtime::record_lifecycle_drain_outcome(std::chrono::steady_clock::time_point started,
                                             LifecycleDrainOutcome outcome) {
  constexpr auto order = std::memory_order_acq_rel;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t duration_ms = ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
  lifecycle_counters_.shutdown_drain_count.fetch_add(1, order);
  // Saturates instead of wrapping: a total that overflowed would read as a
  // short drain.
  std::uint64_t total = lifecycle_counters_.shutdown_drain_duration_ms_total.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  do {
    next = total > std::numeric_limits<std::uint64_t>::max() - duration_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + duration_ms;
  } while (!lifecycle_counters_.shutdown_drain_duration_ms_total.compare_exchange_weak(total, next, order));
  switch (outcome) {
    case LifecycleDrainOutcome::CleanShutdown:
      lifecycle_counters_.clean_shutdown_count.fetch_add(1, order);
      break;
    case LifecycleDrainOutcome::DeadlineExceeded:
      lifecycle_counters_.deadline_exceeded_count.fetch_add(1, order);
      break;
    case LifecycleDrainOutcome::PersistenceFailed:
      lifecycle_counters_.persistence_failed_count.fetch_add(1, order);
      break;
    case LifecycleDrainOutcome::RestartReconciliation:
      lifecycle_counters_.restart_reconciliation_count.fetch_add(1, order);
      break;
  }
}

kelvo_base::Task<void> Runtime::register_pending_external_tool_call(std::string request_id,
                                                                   PendingExternalToolCall call) {
  std::optional<PendingExternalToolCall> replaced;
  {
    auto guard = co_await pending_external_calls_mutex_.lock();
    auto [slot, inserted] = pending_external_calls_.try_emplace(std::move(request_id));
    if (!inserted) replaced = std::move(slot->second);
    slot->second = std::move(call);
  }
}

kelvo_base::Task<std::optional<PendingExternalToolCall>> Runtime::take_pending_external_tool_call(
    std::string request_id) {
  auto guard = co_await pending_external_calls_mutex_.lock();
  auto found = pending_external_calls_.find(request_id);
  if (found == pending_external_calls_.end()) co_return std::nullopt;
  std::optional<PendingExternalToolCall> call(std::move(found->second));
  pending_external_calls_.erase(found);
  co_return call;
}

kelvo_base::Task<void> Runtime::cancel_pending_external_tool_calls_for_turn(std::string turn_id) {
  std::vector<std::pair<std::string, PendingExternalToolCall>> removed;
  {
    auto guard = co_await pending_external_calls_mutex_.lock();
    for (auto it = pending_external_calls_.begin(); it != pending_external_calls_.end();) {
      if (it->second.turn_id == turn_id) {
        removed.emplace_back(it->first, std::move(it->second));
        it = pending_external_calls_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [request_id, call] : removed) {
    kelvo_api::events::core_events::ExternalToolCallResolved resolved;
    resolved.thread_id = call.thread_id;
    resolved.turn_id = call.turn_id;
    resolved.request_id = request_id;
    resolved.tool_id = call.tool_id;
    resolved.tool_name = call.tool_name;
    resolved.outcome = kelvo_api::events::core_events::ExternalToolCallOutcome::Cancelled;
    resolved.is_error = true;
    resolved.timestamp = kelvo_base::DateTime::now_utc();
    kelvo_api::events::KelvoEvent event =
        kelvo_api::events::make_event<EventKind::ExternalToolCallResolved>(std::move(resolved));
    co_await emit(std::move(event));
    call.responder.reset();
  }
}

}  // namespace kelvo_core::runtime
