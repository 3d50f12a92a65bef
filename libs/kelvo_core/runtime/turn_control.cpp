// Acting on running turns from outside: steering and interruption.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/runtime/turn_state.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleState;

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
  std::string trimmed(kelvo_base::trim(message));
  if (trimmed.empty() && images.empty()) co_return;
  {
    TurnRegistry& turns = runtime.turn_registry();
    std::shared_lock lock(turns.active_mutex);
    auto found = turns.active.find(turn_id);
    if (found == turns.active.end()) throw kelvo_base::Error("no active turn to steer");
    if (found->second.thread_id != thread_id) throw kelvo_base::Error("turn does not belong to thread");
    turn_engine::queue_steer(found->second, QueuedTurnSteer{trimmed, std::move(images), std::move(ack)});
  }
  kelvo_api::events::workspace_events::TurnSteered steered{std::move(thread_id), std::move(turn_id),
                                                           std::move(trimmed), kelvo_base::DateTime::now_utc()};
  co_await runtime.emit(kelvo_api::events::make_event<EventKind::TurnSteered>(std::move(steered)));
}

}  // namespace

kelvo_base::Task<void> Runtime::steer_turn(std::string thread_id, std::string turn_id, std::string message,
                                           std::vector<kelvo_api::transcript::InputImage> images) {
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
      handle = std::move(found->second);
      turns_->active.erase(found);
    }
  }
  if (handle) {
    if (handle->drain->interrupt_requested.exchange(true)) co_return;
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
    handle->abort_handle->abort();
    notify_turn_finished();
    handle.reset();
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
