// Taking a thread's live state down: unloading (the stored thread stays) and
// retiring (archive or delete in the store first). Admission entries stay.
#include <utility>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/threads/state.hpp"

namespace kelvo_core::runtime {

namespace {

bool has_turn_of(const TurnRegistry& turns, std::string_view thread_id) {
  {
    std::shared_lock lock(turns.active_mutex);
    for (const auto& [turn_id, handle] : turns.active) {
      if (handle.thread_id == thread_id) return true;
    }
  }
  std::shared_lock lock(turns.drains_mutex);
  for (const auto& [turn_id, handle] : turns.drains) {
    if (handle && handle->thread_id == thread_id) return true;
  }
  return false;
}

// Contributors drop what their tools keep for the thread (running command
// sessions belong to the thread that started them and die with it).
void tell_tool_contributors(const kelvo_api::extension::ExtensionRegistry& registry, std::string_view thread_id) {
  for (const auto& contributor : registry.services().tool_contributors) {
    if (contributor) contributor->thread_unloaded(thread_id);
  }
}

}  // namespace

kelvo_base::Task<void> Runtime::unload_thread(std::string thread_id) {
  ThreadAdmissionGuard admission = co_await thread_admission(thread_id);

  // Closing the goal flushes its progress and pauses an active goal, stored
  // so that it resumes when the thread is opened again.
  if (auto goals = goal_controller()) co_await goals->set_goal_open_state(thread_id, false);

  std::vector<std::string> running;
  {
    std::shared_lock lock(turns_->active_mutex);
    for (const auto& [turn_id, handle] : turns_->active) {
      if (handle.thread_id == thread_id) running.push_back(turn_id);
    }
  }
  for (const auto& turn_id : running) {
    co_await interrupt_turn_with_reason(thread_id, turn_id, kelvo_api::lifecycle::TurnLifecycleReason::UserInterrupt);
  }
  for (;;) {
    auto finished = turn_finished_.notified();  // registered before looking
    if (!has_turn_of(*turns_, thread_id)) break;
    co_await std::move(finished);
  }

  if (thread_store_) {
    auto states = co_await thread_store_->load_extension_states(thread_id);
    for (const auto& record : kelvo_api::lifecycle::turn_lifecycle_snapshot(states).records) {
      if (record.ownership == kelvo_api::lifecycle::TurnCleanupOwnership::ProviderCleanupPending) {
        throw kelvo_base::Error("provider cleanup is not confirmed for thread " + thread_id);
      }
    }
  }

  std::shared_ptr<threads::RunnerSessionSlot> slot;
  {
    std::lock_guard lock(threads_->runner_sessions->mutex);
    auto found = threads_->runner_sessions->slots.find(thread_id);
    if (found != threads_->runner_sessions->slots.end()) slot = found->second;
  }
  if (slot) {
    for (;;) {
      auto changed = slot->changed().notified();
      auto state = slot->state();
      if (std::holds_alternative<threads::RunnerSessionSlot::Initializing>(state)) {
        co_await std::move(changed);
        continue;
      }
      if (auto* ready = std::get_if<threads::RunnerSessionSlot::Ready>(&state)) co_await ready->session->close();
      break;
    }
    std::lock_guard lock(threads_->runner_sessions->mutex);
    auto found = threads_->runner_sessions->slots.find(thread_id);
    if (found != threads_->runner_sessions->slots.end() && found->second == slot) {
      threads_->runner_sessions->slots.erase(found);
    }
  }

  cancel_idle_compaction(thread_id);
  turns_->forget_thread(thread_id);
  tell_tool_contributors(registry(), thread_id);
  {
    auto guard = co_await threads_->item_cache_mutex.lock();
    threads_->item_cache.remove_thread(thread_id);
  }
  {
    auto guard = co_await threads_->policy_mutex.lock();
    threads_->policy_modes.erase(thread_id);
  }
}

kelvo_base::Task<bool> Runtime::retire_thread(std::string thread_id, bool delete_thread) {
  ThreadAdmissionGuard admission = co_await idle_thread_admission(thread_id);
  if (!thread_store_) co_return false;
  auto goals = goal_controller();
  std::optional<kelvo_base::AsyncMutexGuard> goal_guard;
  if (goals) goal_guard.emplace(co_await goals->idle_goal_guard(thread_id));
  cancel_idle_compaction(thread_id);
  // Read before the thread leaves the store: its runner environment ends
  // with it.
  std::optional<kelvo_api::remote_runner::RunnerSessionState> runner_state;
  try {
    if (auto metadata = co_await thread_store_->load_thread_metadata(thread_id)) runner_state = metadata->runner_state;
  } catch (const std::exception&) {
    // Unreadable metadata names no environment; the retirement goes on.
  }
  const bool done = delete_thread ? co_await thread_store_->delete_thread(thread_id)
                                  : co_await thread_store_->archive_thread(thread_id);
  if (!done) co_return false;
  turns_->forget_thread(thread_id);
  if (goals) co_await goals->forget_thread(thread_id);
  co_await forget_thread_events(thread_id);
  tell_tool_contributors(registry(), thread_id);
  {
    auto guard = co_await threads_->item_cache_mutex.lock();
    threads_->item_cache.remove_thread(thread_id);
  }
  {
    auto guard = co_await threads_->policy_mutex.lock();
    threads_->policy_modes.erase(thread_id);
  }
  co_await end_retired_runner(thread_id, std::move(runner_state));
  // The goal guard is released before the admission (declaration order).
  goal_guard.reset();
  co_return true;
}

}  // namespace kelvo_core::runtime
