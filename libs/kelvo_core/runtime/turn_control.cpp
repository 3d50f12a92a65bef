// Acting on running turns from outside: steering and interruption.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleState;

// Fires a turn's abort switch when it leaves scope, however it leaves.
struct FireOnExit {
  explicit FireOnExit(std::shared_ptr<TurnAbortSwitch> target) noexcept : target(std::move(target)) {}
  FireOnExit(const FireOnExit&) = delete;
  FireOnExit& operator=(const FireOnExit&) = delete;
  ~FireOnExit() { target->abort(); }
  std::shared_ptr<TurnAbortSwitch> target;
};

}  // namespace

void turn_engine::queue_steer(const ActiveTurnHandle& handle, QueuedTurnSteer steer) {
  std::lock_guard lock(*handle.steers_mutex);
  handle.steers->push_back(std::move(steer));
  // Bumped under the queue lock, so a drain that marks the signal seen
  // always finds the steer that bumped it.
  handle.steer_signal->send_modify([](std::uint64_t& generation) { ++generation; });
}

namespace {

kelvo_base::Task<void> enqueue_turn_steer(Runtime& runtime, std::string thread_id, std::string turn_id,
                                          std::string message, std::vector<kelvo_api::transcript::InputImage> images,
                                          std::optional<MailboxDeliveryAck> ack) {
  // Trimmed in place and held once: a member's final answer mailed to its
  // lead may be huge, and the steer, its event and then the transcript share
  // the one text.
  const std::string_view kept = kelvo_base::trim(message);
  kelvo_base::SharedText trimmed;
  if (kept.size() == message.size()) {
    trimmed = kelvo_base::SharedText(std::move(message));
  } else {
    trimmed = kelvo_base::SharedText(kept);
  }
  if (trimmed.empty() && images.empty()) co_return;
  auto announcement = std::make_shared<SteerAnnouncement>();
  AnnounceOnExit announce(announcement);
  {
    TurnRegistry& turns = runtime.turn_registry();
    std::shared_lock lock(turns.active_mutex);
    auto found = turns.active.find(turn_id);
    if (found == turns.active.end()) throw kelvo_base::Error("no active turn to steer");
    if (found->second.thread_id != thread_id) throw kelvo_base::Error("turn does not belong to thread");
    turn_engine::queue_steer(found->second, QueuedTurnSteer{trimmed, std::move(images), std::move(ack), announcement});
  }
  kelvo_api::events::workspace_events::TurnSteered steered{std::move(thread_id), std::move(turn_id),
                                                           std::move(trimmed), kelvo_base::DateTime::now_utc()};
  co_await runtime.emit(kelvo_api::events::make_event<EventKind::TurnSteered>(std::move(steered)));
}

}  // namespace

kelvo_base::Task<void> Runtime::steer_turn(std::string thread_id, std::string turn_id, std::string message,
                                           std::vector<kelvo_api::transcript::InputImage> images) {
  if (!images.empty()) {
    const std::optional<std::string> thread_choice;  // the thread's own provider and model
    auto refusing = refuse_images_without_image_input(thread_id, thread_choice, thread_choice);
    co_await std::move(refusing);
  }
  co_await enqueue_turn_steer(*this, std::move(thread_id), std::move(turn_id), std::move(message), std::move(images),
                              std::nullopt);
}

kelvo_base::Task<void> Runtime::steer_turn_with_mailbox_ack(std::string thread_id, std::string turn_id,
                                                            std::string message,
                                                            std::vector<kelvo_api::transcript::InputImage> images,
                                                            MailboxDeliveryAck ack) {
  co_await enqueue_turn_steer(*this, std::move(thread_id), std::move(turn_id), std::move(message), std::move(images),
                              std::move(ack));
}

kelvo_base::Task<void> Runtime::interrupt_turn(std::string thread_id, std::string turn_id) {
  co_await interrupt_turn_with_reason(std::move(thread_id), std::move(turn_id), TurnLifecycleReason::UserInterrupt);
}

kelvo_base::Task<void> Runtime::interrupt_turn_with_reason(std::string thread_id, std::string turn_id,
                                                           TurnLifecycleReason reason) {
  std::optional<ActiveTurnHandle> handle;
  {
    std::unique_lock lock(turns_->active_mutex);
    auto found = turns_->active.find(turn_id);
    if (found != turns_->active.end()) {
      // A turn whose end is decided (completed, or its driver done) has
      // nothing left to stop: a stop recorded now would stand over the end
      // it records or has already announced. The user's stop still holds
      // for what follows it: its goal must not start the next turn.
      if (found->second.drain->finishing.load()) {
        if (reason == TurnLifecycleReason::UserInterrupt) found->second.drain->stop_after_end.store(true);
        co_return;
      }
      // Marked while the turn leaves the map: a turn task that no longer
      // finds itself registered then always sees the stop.
      if (found->second.drain->interrupt_requested.exchange(true)) co_return;
      handle = std::move(found->second);
      turns_->active.erase(found);
    }
  }
  if (handle) {
    // The turn is this call's to end: its driver may already be done and
    // waiting for the switch, so the switch fires after the request is
    // recorded, or however this call ends before that.
    std::optional<FireOnExit> fire(std::in_place, handle->abort_handle);
    {
      auto guard = co_await handle->drain->interrupt_reason_mutex.lock();
      handle->drain->interrupt_reason = reason;
    }
    // Steers the turn had not taken in yet stay with its drain handle; the
    // turn's task starts the thread's next turn with them.
    {
      std::vector<QueuedTurnSteer> queued;
      {
        std::lock_guard steers_lock(*handle->steers_mutex);
        queued.swap(*handle->steers);
      }
      std::lock_guard keep_lock(handle->drain->unconsumed_mutex);
      for (auto& steer : queued) handle->drain->unconsumed_steers.push_back(std::move(steer));
    }
    {
      std::unique_lock lock(turns_->drains_mutex);
      turns_->drains.insert_or_assign(turn_id, handle->drain);
    }
    const auto ownership = provider_cleanup_ownership(turn_id);
    co_await record_turn_lifecycle_with_ownership(thread_id.empty() ? handle->thread_id : thread_id, turn_id,
                                                  TurnLifecycleState::InterruptRequested, reason,
                                                  TurnCleanupState::Requested, ownership);
    fire.reset();
    // Mail the turn had reserved but not taken in goes to the next turn.
    team_manager_->release_mailbox_reservations_for_turn(turn_id);
    const std::string owner = handle->thread_id;
    handle.reset();
    co_await sync_turn_goal_usage(owner, turn_id);
    // A user's stop also ends the thread's event subscriptions, so that a
    // timer does not restart what the user just stopped.
    if (reason == TurnLifecycleReason::UserInterrupt) co_await forget_thread_events(owner);
    notify_turn_finished();
  }
  {
    std::unique_lock lock(turns_->selections_mutex);
    turns_->selections.erase(turn_id);
  }
  co_await cancel_pending_external_tool_calls_for_turn(turn_id);
}

kelvo_base::Task<void> Runtime::wait_turn_drained(std::string turn_id) {
  for (;;) {
    std::shared_ptr<TurnDrainHandle> drain;
    {
      std::shared_lock lock(turns_->drains_mutex);
      auto found = turns_->drains.find(turn_id);
      if (found != turns_->drains.end()) drain = found->second;
    }
    if (!drain) co_return;
    auto woken = drain->drained.notified();
    {
      std::shared_lock lock(turns_->drains_mutex);
      if (!turns_->drains.contains(turn_id)) co_return;
    }
    co_await std::move(woken);
  }
}

}  // namespace kelvo_core::runtime

namespace kelvo_core::runtime {

namespace {

// Every registered turn with its drain handle, from both maps, by turn id.
std::map<std::string, std::shared_ptr<TurnDrainHandle>> registered_turns(const TurnRegistry& turns) {
  std::map<std::string, std::shared_ptr<TurnDrainHandle>> all;
  {
    std::shared_lock lock(turns.active_mutex);
    for (const auto& [turn_id, handle] : turns.active) all.emplace(turn_id, handle.drain);
  }
  {
    std::shared_lock lock(turns.drains_mutex);
    for (const auto& [turn_id, drain] : turns.drains) all.emplace(turn_id, drain);
  }
  return all;
}

}  // namespace

kelvo_base::Task<DrainOutcome> Runtime::drain_active_turns(std::chrono::steady_clock::duration timeout) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t failures_before = lifecycle_counters_.lifecycle_persistence_failure_count.load();

  std::vector<std::pair<std::string, std::string>> active;
  std::map<std::string, std::shared_ptr<TurnDrainHandle>> listed;
  {
    auto guard = co_await turn_start_lock_.lock_exclusive();
    accepting_.store(false);
    {
      std::shared_lock lock(turns_->active_mutex);
      for (const auto& [turn_id, handle] : turns_->active) active.emplace_back(turn_id, handle.thread_id);
    }
    listed = registered_turns(*turns_);
  }
  DrainOutcome outcome;
  for (const auto& [turn_id, thread_id] : active) {
    try {
      co_await interrupt_turn_with_reason(thread_id, turn_id, TurnLifecycleReason::Shutdown);
    } catch (const std::exception&) {
      // A turn that cannot be interrupted is reported as remaining below.
    }
  }
  // A turn that had decided its end (one that completed, say, and is still
  // cleaning up) is waited for below but was not interrupted.
  for (const auto& [turn_id, drain] : listed) {
    if (drain->interrupt_requested.load() || !drain->finishing.load()) outcome.interrupted_turn_ids.push_back(turn_id);
  }

  const bool bounded = timeout < std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now();
  const auto give_up = bounded ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
  bool in_time = true;
  for (;;) {
    auto woken = turn_finished_.notified();
    if (registered_turns(*turns_).empty()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) {
      in_time = false;
      break;
    }
    try {
      co_await kelvo_base::timeout_at(give_up, std::move(woken));
    } catch (const kelvo_base::TimeoutError&) {
      // The loop's next look sees the limit passed and says so.
    }
  }

  if (in_time) {
    outcome.status = lifecycle_counters_.lifecycle_persistence_failure_count.load() > failures_before
                         ? DrainStatus::PersistenceFailed
                         : DrainStatus::Clean;
  } else {
    for (const auto& [turn_id, drain] : registered_turns(*turns_)) {
      outcome.remaining_turn_ids.push_back(turn_id);
      // A turn that ends on its own records that end: no stop stands over it.
      if (drain->finishing.load() && !drain->interrupt_requested.load()) continue;
      co_await record_turn_lifecycle_with_ownership(drain->thread_id, turn_id, TurnLifecycleState::InterruptRequested,
                                                    TurnLifecycleReason::Shutdown, TurnCleanupState::TimedOut,
                                                    kelvo_api::lifecycle::TurnCleanupOwnership::RuntimeTaskOnly);
    }
    outcome.status = lifecycle_counters_.lifecycle_persistence_failure_count.load() > failures_before
                         ? DrainStatus::PersistenceFailed
                         : DrainStatus::DeadlineExceeded;
  }
  const LifecycleDrainOutcome counted = outcome.status == DrainStatus::Clean ? LifecycleDrainOutcome::CleanShutdown
                                        : outcome.status == DrainStatus::DeadlineExceeded
                                            ? LifecycleDrainOutcome::DeadlineExceeded
                                            : LifecycleDrainOutcome::PersistenceFailed;
  record_lifecycle_drain_outcome(started, counted);
  co_return outcome;
}

}  // namespace kelvo_core::runtime

namespace kelvo_core::runtime {

kelvo_base::Task<ThreadActivity> Runtime::thread_activity(std::string thread_id) {
  ThreadActivity activity;
  activity.turn_id = active_turn_for_thread(thread_id);
  if (!activity.turn_id) {
    std::shared_lock lock(turns_->drains_mutex);
    for (const auto& [turn_id, drain] : turns_->drains) {
      if (drain->thread_id == thread_id) {
        activity.turn_id = turn_id;
        break;
      }
    }
  }
  if (!activity.turn_id) co_return activity;
  const std::string turn_id = *activity.turn_id;

  for (const auto& [key, approval] : co_await tool_call_state().approval_snapshot()) {
    if (approval.request.thread_id == thread_id && approval.request.turn_id == turn_id) {
      activity.flags.emplace_back("approvalRequired");
      break;
    }
  }
  for (const auto& [key, input] : co_await tool_call_state().user_input_snapshot()) {
    if (input.thread_id == thread_id && input.turn_id == turn_id) {
      activity.flags.emplace_back("userInputRequired");
      break;
    }
  }
  {
    auto guard = co_await pending_external_calls_mutex_.lock();
    for (const auto& [request_id, call] : pending_external_calls_) {
      if (call.thread_id == thread_id && call.turn_id == turn_id) {
        activity.flags.emplace_back("externalToolPending");
        break;
      }
    }
  }
  bool interrupting = false;
  {
    std::shared_lock lock(turns_->active_mutex);
    auto found = turns_->active.find(turn_id);
    if (found != turns_->active.end()) interrupting = found->second.drain->interrupt_requested.load();
  }
  if (!interrupting) {
    std::shared_lock lock(turns_->drains_mutex);
    auto found = turns_->drains.find(turn_id);
    if (found != turns_->drains.end()) interrupting = found->second->interrupt_requested.load();
  }
  if (interrupting) activity.flags.emplace_back("interrupting");
  if (auto exit = pending_plan_exit(thread_id); exit && exit->turn_id == turn_id) {
    activity.flags.emplace_back("planExitRequired");
  }
  co_return activity;
}

kelvo_base::Task<std::vector<kelvo_api::events::core_events::UserInputRequested>> Runtime::pending_user_inputs(
    std::string thread_id) {
  std::vector<kelvo_api::events::core_events::UserInputRequested> out;
  for (auto& [key, input] : co_await tool_call_state().user_input_snapshot()) {
    if (input.thread_id == thread_id) out.push_back(std::move(input));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
  co_return out;
}

}  // namespace kelvo_core::runtime
