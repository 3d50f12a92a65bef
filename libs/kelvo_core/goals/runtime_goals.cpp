// The runtime's side of goals and usage: its one goal controller, and the
// usage accounting that published turn events drive.
#include <cstdio>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/goals/usage_accounting.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::inference_events::TokenUsage;

// Joins prefix, error chain and newline first, so the line goes out in a single write.
void print_failure(const std::string& prefix, const std::exception& error) {
  const std::string line = prefix + kelvo_base::error_chain_text(error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The usage slot of a turn-ending event, or null for any other event.
std::optional<TokenUsage>* terminal_usage(kelvo_api::events::KelvoEvent& event) {
  // The pointer leads into the event itself, so account_usage_event can replace the usage in
  // place. An empty optional behind it still means a turn-ending event, just one without usage.
  if (auto* done = kelvo_api::events::get_if<EventKind::TurnCompleted>(event)) return &done->usage;
  if (auto* failed = kelvo_api::events::get_if<EventKind::TurnFailed>(event)) return &failed->usage;
  if (auto* interrupted = kelvo_api::events::get_if<EventKind::TurnInterrupted>(event)) return &interrupted->usage;
  return nullptr;
}

}  // namespace

// Built on first use; concurrent first callers wait in call_once and all get the same controller.
std::shared_ptr<goals::RuntimeGoalController> Runtime::goal_controller() const {
  std::call_once(goal_controller_once_,
                 [this] { goal_controller_ = std::make_shared<goals::RuntimeGoalController>(bus_, thread_store_); });
  return goal_controller_;
}

// Hands out shared ownership, so a caller can go on using the accounting after the turn's end has
// erased it from the map. The lock covers the lookup only, not the fields.
std::shared_ptr<goals::TurnUsageAccounting> Runtime::turn_usage_accounting(std::string_view turn_id) const {
  std::lock_guard lock(usage_accountings_mutex_);
  const auto it = usage_accountings_.find(turn_id);
  return it == usage_accountings_.end() ? nullptr : it->second;
}

// Charges the turn's usage so far to the goals of its thread and the team ancestors. It can be
// called repeatedly during a turn, as each thread pays only what was added since its last charge.
// Without an accounting for the turn it does nothing.
kelvo_base::Task<void> Runtime::sync_turn_goal_usage(std::string thread_id, std::string turn_id) {
  std::shared_ptr<goals::TurnUsageAccounting> accounting = turn_usage_accounting(turn_id);
  if (!accounting) co_return;
  auto controller = goal_controller();
  // Team ancestors are charged too: the chain walks a snapshot of the
  // thread's parents, read in place (every turn's end comes here).
  auto reading = team_manager_->parent_chain_lookup(thread_id);
  goals::TeamParentLookup parents = co_await std::move(reading);
  // Captures nothing and takes its arguments by value, so the spawned coroutine owns all it uses
  // and does not depend on this frame.
  const auto charge = [](std::shared_ptr<goals::TurnUsageAccounting> accounting,
                         std::shared_ptr<goals::RuntimeGoalController> controller, goals::TeamParentLookup parents,
                         std::string thread_id, std::string turn_id) -> kelvo_base::Task<void> {
    // Held across all charges: a second sync of the same turn waits here and then sees the updated
    // synced_tokens, instead of charging the same tokens again.
    auto lock = co_await accounting->mutex.lock();
    auto sync = goals::sync_turn_goal_usage_unshielded(*accounting, controller, std::move(parents),
                                                       std::move(thread_id), std::move(turn_id));
    co_await std::move(sync);
  };
  auto task = kelvo_base::spawn(
      charge(accounting, controller, std::move(parents), std::move(thread_id), std::move(turn_id)));
  co_await task.join();
}

// Drives a turn's accounting from its events: a start creates it, each further inference start
// closes the previous round, a usage report replaces the pending one, and the turn's end charges,
// stores and erases it. The event is taken by reference because a turn-ending one gets its usage
// replaced by the counted sum.
kelvo_base::Task<void> Runtime::account_usage_event(kelvo_api::events::KelvoEvent& event) {
  const EventKind kind = event.variant();
  if (kind == EventKind::TurnStarted || kind == EventKind::InferenceStarted) {
    const auto turn = event.turn_id();
    if (!turn) co_return;
    std::shared_ptr<goals::TurnUsageAccounting> accounting;
    {
      // The scope ends this lock before the co_await below; a std::mutex must not be held over a
      // suspension, which may resume on another thread.
      std::lock_guard lock(usage_accountings_mutex_);
      auto& slot = usage_accountings_[std::string(*turn)];
      // An existing accounting is kept, so a repeated start does not lose the rounds already
      // counted.
      if (!slot) slot = std::make_shared<goals::TurnUsageAccounting>();
      accounting = slot;
    }
    if (kind == EventKind::InferenceStarted) {
      auto lock = co_await accounting->mutex.lock();
      accounting->begin_inference();
    }
    co_return;
  }
  if (const auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(std::as_const(event))) {
    const auto* usage = std::get_if<TokenUsage>(&received->event);
    if (usage == nullptr) co_return;
    std::shared_ptr<goals::TurnUsageAccounting> accounting = turn_usage_accounting(received->turn_id);
    // Reports never create an accounting, so one that arrives before the turn's start or after its
    // end is dropped.
    if (!accounting) co_return;
    auto lock = co_await accounting->mutex.lock();
    accounting->record_report(*usage);
    co_return;
  }
  std::optional<TokenUsage>* slot = terminal_usage(event);
  if (slot == nullptr) co_return;
  const std::string thread_id(event.thread_id().value_or(""));
  const std::string turn_id(event.turn_id().value_or(""));
  std::shared_ptr<goals::TurnUsageAccounting> accounting = turn_usage_accounting(turn_id);
  // A second ending of a turn already erased stops here and keeps the usage it came with.
  if (!accounting) co_return;

  // Charges the goals, then adds the turn to the thread's stored totals, and returns the usage for
  // the event. The raw self pointer requires the Runtime to outlive the spawned task.
  const auto finalize = [](Runtime* self, std::shared_ptr<goals::TurnUsageAccounting> accounting,
                           std::string thread_id, std::string turn_id,
                           std::optional<TokenUsage> event_usage) -> kelvo_base::Task<std::optional<TokenUsage>> {
    // A failed charge is only printed; the usage is still stored and returned.
    try {
      auto sync = self->sync_turn_goal_usage(thread_id, turn_id);
      co_await std::move(sync);
    } catch (const std::exception& error) {
      print_failure("failed to finalize turn token budget: ", error);
    }
    // Taken only after the sync, which locks the same mutex in a task of its own; holding it
    // earlier would leave both waiting for each other.
    auto lock = co_await accounting->mutex.lock();
    std::optional<TokenUsage> usage = accounting->snapshot();
    // The event's own usage serves only when no round reported any.
    if (!usage) usage = event_usage;
    if (!accounting->terminal_recorded && usage) {
      bool recorded = true;
      auto metadata_lock = co_await self->usage_metadata_mutex_.lock();
      if (const auto& store = self->thread_store_) {
        try {
          // One read-modify-write in the store, so a concurrent change of
          // the metadata is not lost; the turn id makes a repeat a no-op.
          // The time is read as the change is made, not before the store's
          // lock is had: a time from before another process's write would
          // take the thread's time back past what that write counted.
          const TokenUsage turn_usage = *usage;
          std::function<void(kelvo_api::thread::ThreadMetadata&)> change =
              [turn_id, turn_usage](kelvo_api::thread::ThreadMetadata& metadata) {
                if (!metadata.usage) metadata.usage.emplace();
                // A turn already counted leaves updated_at as it was.
                if (metadata.usage->add_turn_token_usage(turn_id, turn_usage)) {
                  metadata.updated_at = kelvo_base::default_clock()->now();
                }
              };
          auto modify = store->modify_thread_metadata(thread_id, std::move(change));
          co_await std::move(modify);
        } catch (const std::exception& error) {
          print_failure("failed to persist terminal turn usage: ", error);
          recorded = false;
        }
      }
      accounting->terminal_recorded = recorded;
    }
    co_return usage;
  };
  // The slot is assigned only when the join succeeds, so after a failure the event keeps its
  // original usage.
  try {
    auto task = kelvo_base::spawn(finalize(this, accounting, thread_id, turn_id, *slot));
    *slot = co_await task.join();
  } catch (const std::exception& error) {
    print_failure("failed to finalize terminal usage: ", error);
  }
  // Must come last: sync_turn_goal_usage looks the accounting up by turn id, and an earlier erase
  // would leave the final tokens uncharged.
  std::lock_guard lock(usage_accountings_mutex_);
  usage_accountings_.erase(turn_id);
}

}  // namespace kelvo_core::runtime
