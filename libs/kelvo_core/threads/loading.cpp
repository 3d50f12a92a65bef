// Loading stored threads and reconciling the turns a previous process left
// unfinished; the per-thread admission lock.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_shown_source.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/threads/shown_thread.hpp"
#include "kelvo_core/threads/turn_claims.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::lifecycle::TurnCleanupOwnership;
using kelvo_api::lifecycle::TurnLifecycleSnapshot;
using kelvo_api::lifecycle::TurnLifecycleState;

bool is_unfinished(TurnLifecycleState state) {
  return state == TurnLifecycleState::Running || state == TurnLifecycleState::InterruptRequested;
}

// The thread's messages as its log holds them. A process that ended mid-turn
// may have logged answers whose count it had not yet written to the
// metadata: a recovery counts them again, never below what is stored (a
// compacted history may hold fewer messages than were counted).
kelvo_base::Task<void> recount_messages(std::shared_ptr<kelvo_api::thread::ThreadStore> store, std::string thread_id) {
  auto loading = store->load_shared_turns_except(thread_id, std::string());
  const std::optional<kelvo_api::thread::SharedTurns> turns = co_await std::move(loading);
  if (!turns) co_return;
  std::uint64_t messages = 0;
  for (const auto& turn : *turns->turns) {
    for (const auto& item : turn.items) {
      if (std::holds_alternative<kelvo_api::transcript::UserMessage>(item) ||
          std::holds_alternative<kelvo_api::transcript::AssistantMessage>(item)) {
        ++messages;
      }
    }
  }
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(messages, UINT32_MAX));
  auto modify = store->modify_thread_metadata(std::move(thread_id), [count](kelvo_api::thread::ThreadMetadata& metadata) {
    if (metadata.message_count < count) metadata.message_count = count;
  });
  (void)co_await std::move(modify);
}

bool has_unfinished_turn(const TurnLifecycleSnapshot& snapshot) {
  for (const auto& record : snapshot.records) {
    if (is_unfinished(record.state)) return true;
  }
  return false;
}

kelvo_api::events::KelvoEvent thread_loaded_event(std::string thread_id) {
  kelvo_api::events::core_events::ThreadLoaded loaded{std::move(thread_id), kelvo_base::DateTime::now_utc()};
  return kelvo_api::events::make_event<kelvo_api::events::EventKind::ThreadLoaded>(std::move(loaded));
}

}  // namespace

kelvo_base::Task<ThreadAdmissionGuard> Runtime::thread_admission(std::string thread_id) {
  // The table lock is held only for the lookup, never while waiting.
  auto mutex = turns_->admission_mutex(thread_id);
  auto guard = co_await mutex->lock();
  co_return ThreadAdmissionGuard{std::move(mutex), std::move(guard)};
}

kelvo_base::Task<ThreadAdmissionGuard> Runtime::idle_thread_admission(std::string thread_id) {
  kelvo_api::thread::validate_saved_thread_id(thread_id);
  ThreadAdmissionGuard admission = co_await thread_admission(thread_id);
  // Every failure below drops `admission`, which releases the lock.
  if (thread_store_) co_await thread_store_->validate_thread_mutation(thread_id, false);
  bool busy = false;
  {
    std::shared_lock lock(turns_->active_mutex);
    for (const auto& [turn_id, handle] : turns_->active) busy = busy || handle.thread_id == thread_id;
  }
  if (!busy) {
    std::shared_lock lock(turns_->drains_mutex);
    for (const auto& [turn_id, handle] : turns_->drains) busy = busy || (handle && handle->thread_id == thread_id);
  }
  // A turn left running by a process that has ended is named, with the way
  // out: a resume marks it for recovery.
  std::optional<std::string> orphaned;
  if (!busy) {
    TurnLifecycleSnapshot snapshot = co_await turn_lifecycle_snapshot(thread_id);
    const std::filesystem::path root = thread_store_ ? thread_store_->local_thread_root() : std::filesystem::path();
    for (const auto& record : snapshot.records) {
      if (record.ownership == TurnCleanupOwnership::ProviderCleanupPending) busy = true;
      if (!is_unfinished(record.state)) continue;
      busy = true;
      if (!orphaned && !root.empty() && !threads::turn_claimed(root, thread_id, record.turn_id)) {
        orphaned = record.turn_id;
      }
    }
  }
  if (busy && orphaned) {
    throw kelvo_base::Error("thread is still running or awaiting cleanup: turn " + *orphaned +
                            " was left unfinished by a process that has ended; resume the thread (kelvo exec resume " +
                            thread_id + ") to mark it for recovery, then try again");
  }
  if (busy) throw kelvo_base::Error("thread is still running or awaiting cleanup");
  co_return admission;
}

kelvo_base::Task<std::optional<kelvo_api::thread::ThreadMetadata>> Runtime::load_thread_metadata(
    std::string thread_id) {
  if (!thread_store_) co_return std::nullopt;
  co_return co_await thread_store_->load_thread_metadata(std::move(thread_id));
}

namespace {

kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> read_snapshot(
    std::shared_ptr<kelvo_api::thread::ThreadStore> store, std::string thread_id, bool shown) {
  if (auto* source = shown ? dynamic_cast<kelvo_api::thread::ThreadShownSource*>(store.get()) : nullptr) {
    auto load = source->load_thread_shown(std::move(thread_id));
    co_return co_await std::move(load);
  }
  auto load = store->load_thread(std::move(thread_id));
  co_return co_await std::move(load);
}

kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> load_thread_as(Runtime& runtime,
                                                                                  std::string thread_id, bool shown) {
  const std::shared_ptr<kelvo_api::thread::ThreadStore> store = runtime.thread_store();
  if (!store) co_return std::nullopt;
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot = co_await read_snapshot(store, thread_id, shown);
  if (!snapshot) co_return std::nullopt;
  if (has_unfinished_turn(kelvo_api::lifecycle::turn_lifecycle_snapshot(snapshot->extension_states))) {
    // The resume announces the thread. The snapshot is read again so that
    // the caller sees the reconciled turns, not the stale "running" ones.
    co_await runtime.resume_thread_history(thread_id);
    snapshot = co_await read_snapshot(store, thread_id, shown);
    co_return snapshot;
  }
  co_await runtime.emit(thread_loaded_event(thread_id));
  co_return snapshot;
}

}  // namespace

kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> Runtime::load_thread(std::string thread_id) {
  co_return co_await load_thread_as(*this, std::move(thread_id), false);
}

kelvo_base::Task<std::optional<kelvo_api::thread::ThreadSnapshot>> load_thread_shown(Runtime& runtime,
                                                                                    std::string thread_id) {
  co_return co_await load_thread_as(runtime, std::move(thread_id), true);
}

kelvo_base::Task<TurnLifecycleSnapshot> Runtime::resume_thread_history(std::string thread_id, bool turn_follows) {
  std::optional<TurnLifecycleSnapshot> result;
  {
    ThreadAdmissionGuard admission = co_await thread_admission(thread_id);
    // The turn's start fills the item cache from the logs' longest read:
    // begun early, it runs beside the work below.
    const bool items_ahead =
        turn_follows && thread_store_ && !kelvo_api::thread::is_synthetic_event_thread_id(thread_id);
    TurnLifecycleSnapshot snapshot = co_await turn_lifecycle_snapshot(thread_id, items_ahead);
    bool recounted = false;
    if (has_unfinished_turn(snapshot)) {
      std::set<std::string, std::less<>> live;
      {
        std::shared_lock active(turns_->active_mutex);
        std::shared_lock drains(turns_->drains_mutex);
        for (const auto& entry : turns_->active) live.insert(entry.first);
        for (const auto& entry : turns_->drains) live.insert(entry.first);
      }
      // A turn that another live process claims is its owner's to finish.
      // One that nobody claims is read again afterwards: its owner may have
      // stored its end and let go between the two looks.
      const std::filesystem::path root = thread_store_ ? thread_store_->local_thread_root() : std::filesystem::path();
      std::set<std::string, std::less<>> unowned;
      for (const auto& record : snapshot.records) {
        if (!is_unfinished(record.state) || live.contains(record.turn_id.str())) continue;
        if (!root.empty() && threads::turn_claimed(root, thread_id, record.turn_id)) continue;
        unowned.insert(record.turn_id);
      }
      if (!unowned.empty() && !root.empty()) snapshot = co_await turn_lifecycle_snapshot(thread_id);
      const bool writes = std::any_of(snapshot.records.begin(), snapshot.records.end(), [&](const auto& record) {
        return is_unfinished(record.state) && unowned.contains(record.turn_id.str());
      });
      if (writes) {
        // The item cache is filled now, not by whoever hears the record
        // below while the snapshot is read again: the two reads' warnings
        // about a damaged thread then come out in one order, the logs' own.
        try {
          co_await ensure_thread_item_cache(thread_id);
        } catch (const std::exception&) {
          // Nothing is cached; the turn's start reads the logs again and
          // reports what fails.
        }
      }
      bool wrote = false;
      for (const auto& record : snapshot.records) {
        if (!is_unfinished(record.state) || !unowned.contains(record.turn_id.str())) continue;
        lifecycle_counters_.restart_reconciliation_count.fetch_add(1, std::memory_order_acq_rel);
        co_await record_turn_lifecycle_with_ownership(
            thread_id, record.turn_id, TurnLifecycleState::RecoveryNeeded,
            kelvo_api::lifecycle::TurnLifecycleReason::RuntimeRestart, kelvo_api::lifecycle::TurnCleanupState::Unknown,
            TurnCleanupOwnership::RuntimeTaskOnly);
        wrote = true;
        // What the ended process left of its claim goes with it.
        threads::remove_stale_turn_claim(root, thread_id, record.turn_id);
      }
      if (wrote) {
        snapshot = co_await turn_lifecycle_snapshot(thread_id);
        if (thread_store_) {
          try {
            co_await recount_messages(thread_store_, thread_id);
          } catch (const std::exception&) {
            // The stored count stays as it was; the log still holds every message.
          }
        }
        recounted = true;
      }
    }
    if (thread_store_ && !recounted) {
      // A process whose metadata write failed (a full disk) and that ended
      // left messages in the log that the count lacks; a live turn's are
      // its own to count.
      const std::filesystem::path root = thread_store_->local_thread_root();
      TurnRegistry* turns = turns_.get();
      auto live = [turns, root, thread_id](std::string_view turn_id) {
        {
          std::shared_lock active(turns->active_mutex);
          std::shared_lock drains(turns->drains_mutex);
          const std::string id(turn_id);
          if (turns->active.contains(id) || turns->drains.contains(id)) return true;
        }
        return !root.empty() && threads::turn_claimed(root, thread_id, turn_id);
      };
      try {
        co_await thread_store_->count_messages_missed_by_metadata(thread_id, std::move(live));
      } catch (const std::exception&) {
        // The count stays behind; the next resume looks again.
      }
    }
    // The item log's part after that look (unless it began beside the event
    // log's), which then takes no pool thread of its own; it still ends
    // long before the event log's.
    if (items_ahead) {
      co_await read_thread_item_log_ahead(thread_id, kelvo_api::thread::ThreadItemLogSource::LogPart::Items);
    }
    result = std::move(snapshot);
  }
  co_await emit(thread_loaded_event(thread_id));
  co_return std::move(*result);
}

}  // namespace kelvo_core::runtime
