/*
 * Wraps a kelvo_base broadcast receiver so that consumers deal in event envelopes. The subscribe
 * functions take a position on the sender's channel and put the result in an EventReceiver, and
 * every receive call then goes to that one inner receiver, which holds the reading position.
 * envelope_spill builds the settings that the spilling form of subscribe_lossless takes, with
 * callbacks that turn envelopes into JSON text and back.
 */
#include "kelvo_api/events/receiver.hpp"

#include <utility>

namespace kelvo_api::events {

EventReceiver EventReceiver::subscribe(const EventSender& sender) { return EventReceiver(sender.subscribe()); }

EventReceiver EventReceiver::subscribe_lossless(const EventSender& sender) {
  return EventReceiver(sender.subscribe_lossless());
}

EventReceiver EventReceiver::subscribe_lossless(const EventSender& sender,
                                                kelvo_base::LosslessSpill<EventEnvelope> spill) {
  return EventReceiver(sender.subscribe_lossless(std::move(spill)));
}

kelvo_base::LosslessSpill<EventEnvelope> envelope_spill(std::string folder, std::size_t kept_in_memory) {
  kelvo_base::LosslessSpill<EventEnvelope> spill;
  // Failure to encode is signalled by the exception from append_json, as this callback never
  // returns false.
  spill.encode = [](const EventEnvelope& envelope, std::string& out) {
    append_json(out, envelope);  // leaves `out` as it was when it throws
    return true;
  };
  spill.decode = [](std::string_view text) { return read_event_envelope(text); };
  spill.folder = std::move(folder);
  spill.kept_in_memory = kept_in_memory;
  return spill;
}

EventRecvResult EventReceiver::try_recv() { return inner_.try_recv(); }

// The channel's own tasks, handed on without a frame of their own.
kelvo_base::Task<EventRecvResult> EventReceiver::recv() { return inner_.recv(); }

kelvo_base::Task<kelvo_base::BroadcastResult<std::shared_ptr<const EventEnvelope>>> EventReceiver::recv_shared() {
  return inner_.recv_shared();
}

std::vector<EventRecvResult> EventReceiver::try_recv_many(std::size_t limit) { return inner_.try_recv_many(limit); }

kelvo_base::Task<std::vector<EventRecvResult>> EventReceiver::recv_many(std::size_t limit) {
  return inner_.recv_many(limit);
}

kelvo_base::Task<std::vector<kelvo_base::BroadcastResult<std::shared_ptr<const EventEnvelope>>>>
EventReceiver::recv_many_shared(std::size_t limit) {
  return inner_.recv_many_shared(limit);
}

// Unlike recv(), this is a coroutine itself: its frame keeps its own copy of the limit and a
// pointer to this receiver while the inner task is awaited.
kelvo_base::Task<std::optional<EventRecvResult>> EventReceiver::recv_for(std::chrono::steady_clock::duration limit) {
  co_return co_await inner_.recv_for(limit);
}

kelvo_base::Task<std::optional<EventRecvResult>> EventReceiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  co_return co_await inner_.recv_until(deadline);
}

}  // namespace kelvo_api::events
