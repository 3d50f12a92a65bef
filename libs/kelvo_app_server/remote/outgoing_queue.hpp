// The outgoing queue of one server-side WebSocket connection: responses are
// always queued (a long one as the means to make it, counted as what it
// holds, which the writer sends as fragments as it makes them); notifications and events are dropped (and counted) once the
// queue holds `limit` messages, and their forwarders wait while more than
// kMaxUnreadBytes wait in it, so a client that stops reading cannot make the
// server hold an unbounded backlog (a forwarder that waits falls behind the
// server's broadcast, which skips what it can no longer hold). The read loop
// waits with wait_for_reader before it takes the next request, which bounds
// what the responses can hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kelvo_app_server/unread_output.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/outgoing_text.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server::remote {

inline constexpr std::size_t kDefaultOutgoingLimit = 4096;

struct OutgoingCounters {
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> bytes{0};  // of the messages queued or being written
  std::atomic<std::uint64_t> dropped{0};

  // The writer took a message off the queue; it has sent one that cost
  // `size` bytes (they count until then: the message is held while it goes).
  void taken() { queued.fetch_sub(1); }
  void written(std::size_t size) { bytes.fetch_sub(size); }
};

class OutgoingQueue {
 public:
  OutgoingQueue(kelvo_base::UnboundedSender<kelvo_base::OutgoingText> tx, std::shared_ptr<OutgoingCounters> counters,
                std::size_t limit)
      : tx_(std::move(tx)), counters_(std::move(counters)), limit_(limit) {}

  // False once the writer has gone.
  bool push_response(kelvo_base::OutgoingText text) {
    const std::size_t size = text.cost();
    counters_->queued.fetch_add(1);
    counters_->bytes.fetch_add(size);
    if (tx_.send(std::move(text))) return true;
    counters_->queued.fetch_sub(1);
    counters_->bytes.fetch_sub(size);
    return false;
  }
  // False once the writer has gone; a full queue drops the message but
  // reports success, so the forwarder carries on.
  bool push_notification(kelvo_base::OutgoingText text) {
    if (tx_.is_closed()) return false;
    if (counters_->queued.load() >= limit_) {
      counters_->dropped.fetch_add(1);
      return true;
    }
    return push_response(std::move(text));
  }
  // push_notification once the client has read its backlog down to
  // kMaxUnreadBytes. Waiting rather than dropping past the byte bound: one
  // item of a long reply (a completed item, 65 MB and more, sent as an event
  // and as a notification) passes the bound on its own while a client reads
  // it, and what came after it, the turn's end among them, was dropped for a
  // client that read everything.
  kelvo_base::Task<bool> send_notification(kelvo_base::OutgoingText text) const {
    return send_when_read(*this, std::move(text));
  }

  // Returns once the client has read its backlog down to kMaxUnreadBytes,
  // the writer has gone, or `ending()` holds.
  kelvo_base::Task<void> wait_for_reader(std::function<bool()> ending) const {
    auto counters = counters_;
    auto tx = tx_;
    return kelvo_app_server::wait_for_reader([counters] { return counters->bytes.load(); },
                                             [tx, ending = std::move(ending)] { return tx.is_closed() || ending(); });
  }

 private:
  // The queue is a copy: the task may outlive the caller's.
  static kelvo_base::Task<bool> send_when_read(OutgoingQueue queue, kelvo_base::OutgoingText text) {
    auto reader = queue.wait_for_reader([] { return false; });
    co_await std::move(reader);
    co_return queue.push_notification(std::move(text));
  }

  kelvo_base::UnboundedSender<kelvo_base::OutgoingText> tx_;
  std::shared_ptr<OutgoingCounters> counters_;
  std::size_t limit_;
};

// Hands the server's notifications to a connection's queue until either
// side ends; lagged and unwritable ones are skipped.
kelvo_base::Task<void> forward_notifications(kelvo_base::BroadcastReceiver<kelvo_protocol::JsonRpcNotification> rx,
                                             OutgoingQueue queue);

}  // namespace kelvo_app_server::remote
