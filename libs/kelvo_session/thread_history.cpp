/*
 * Passes thread actions to the service and sets up the channel that publishes the list. An action
 * copies the current queue's sender out of a mutex-guarded slot, queues its request with a
 * one-shot reply channel and waits for the answer. Attaching a new queue swaps the sender in that
 * slot, so actions performed before the first attach fail instead of waiting.
 */
#include "kelvo_session/thread_history.hpp"

#include <mutex>
#include <utility>

#include "kelvo_base/error.hpp"

namespace kelvo_session {

using thread_actions::Request;

struct NativeThreadRefresh::ActionSlot {
  std::mutex mutex;
  std::optional<kelvo_base::MpscSender<Request>> sender;
};

namespace {

using HistorySender = kelvo_base::WatchSender<ThreadHistoryValue>;

// Takes the slot by shared pointer, so the coroutine frame keeps it alive even if the handle that
// started the action is destroyed.
kelvo_base::Task<NativeThreadOutcome> perform_action(std::shared_ptr<NativeThreadRefresh::ActionSlot> slot,
                                                     NativeThreadAction action, std::string thread_id,
                                                     std::string backend) {
  std::optional<kelvo_base::MpscSender<Request>> sender;
  {
    // Copy under the lock and release it before any co_await; a suspended holder would block
    // attach_actions.
    std::lock_guard lock(slot->mutex);
    sender = slot->sender;
  }
  if (!sender) throw kelvo_base::Error("Project is not connected");

  auto channel = kelvo_base::oneshot<NativeThreadReply>();
  kelvo_base::OneshotReceiver<NativeThreadReply> answer = std::move(channel.second);
  bool queued = true;
  try {
    // The request carries the only reply sender, so dropping it unanswered ends the wait below.
    auto sending = sender->send(Request{std::move(action), std::move(thread_id), std::move(backend),
                                        std::move(channel.first)});
    co_await std::move(sending);
  } catch (const kelvo_base::ChannelClosed&) {
    queued = false;
  }
  // Holding the sender while waiting would keep a replaced queue open.
  sender.reset();
  if (!queued) throw kelvo_base::Error("Project is no longer connected");

  std::optional<NativeThreadReply> reply;
  try {
    auto receiving = answer.recv();
    reply = co_await std::move(receiving);
  } catch (const kelvo_base::ChannelClosed&) {
    // the project went away: reported just below
  }
  if (!reply) throw kelvo_base::Error("Project disconnected before the action was confirmed");
  if (auto* failure = std::get_if<std::string>(&*reply)) throw kelvo_base::Error(std::move(*failure));
  co_return std::get<NativeThreadOutcome>(std::move(*reply));
}

}  // namespace

NativeThreadRefresh::NativeThreadRefresh()
    : wake_(std::make_shared<kelvo_base::Notify>()), actions_(std::make_shared<ActionSlot>()) {}

void NativeThreadRefresh::request() const { wake_->notify_one(); }

kelvo_base::MpscReceiver<Request> NativeThreadRefresh::attach_actions() const {
  auto channel = kelvo_base::mpsc_channel<Request>(kThreadActionQueueCapacity);
  // Starts with the new sender; after the swap it holds the previous one, or nothing on the first
  // attach.
  std::optional<kelvo_base::MpscSender<Request>> old(std::move(channel.first));
  {
    std::lock_guard lock(actions_->mutex);
    std::swap(old, actions_->sender);
  }
  return std::move(channel.second);  // `old` closes its queue here, outside the lock
}

kelvo_base::Task<NativeThreadOutcome> NativeThreadRefresh::perform(NativeThreadAction action, std::string thread_id,
                                                                   std::string backend) const {
  return perform_action(actions_, std::move(action), std::move(thread_id), std::move(backend));
}

ThreadHistorySubscription::Departure::~Departure() {
  // Moving a subscription empties this pointer, so only the object that still holds it announces a
  // departure.
  if (left) left->notify_waiters();
}

ThreadHistory::ThreadHistory() : subscriber_left_(std::make_shared<kelvo_base::Notify>()) {
  auto channel = kelvo_base::watch<ThreadHistoryValue>(std::nullopt);
  threads_ = std::make_shared<HistorySender>(std::move(channel.first));
  // The channel's own first receiver goes here: nobody subscribes yet.
}

ThreadHistory::Handles ThreadHistory::subscribe() const {
  // The copied refresh shares its slot with the member, so a queue attached later through either
  // serves both.
  return Handles{refresh, ThreadHistorySubscription(subscriber_left_, threads_->subscribe())};
}

}  // namespace kelvo_session
