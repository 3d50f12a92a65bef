// EventLine: how the background runner and the process registry hand their
// events on. Publishing puts the event on a broadcast channel of 1024 events
// and never waits; one forwarder task, started by the first publish on that
// caller's executor, passes them to the emitter in order (for the app server:
// the runtime's bus and store). A forwarder that falls more than 1024 events
// behind loses the oldest and goes on. Events published before the forwarder
// starts wait in its receiver, made with the line.
//
//   EventLine line(emitter);
//   co_await line.publish(event);   // returns at once
//   auto rx = line.subscribe();     // a listener of its own
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "kelvo_api/events/event.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_server {

class EventLine {
 public:
  using Emitter = std::function<kelvo_base::Task<void>(kelvo_api::events::KelvoEvent)>;
  static constexpr std::size_t kCapacity = 1024;

  // A null emitter forwards nothing; subscribers still see every event.
  explicit EventLine(Emitter emitter) : sender_(kCapacity) {
    if (emitter) {
      emitter_ = std::move(emitter);
      pending_.emplace(sender_.subscribe());
    }
  }
  EventLine(const EventLine&) = delete;
  EventLine& operator=(const EventLine&) = delete;

  // Dropping the line closes the channel: the forwarder hands on what is
  // left and ends.
  ~EventLine() = default;

  kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent> subscribe() const { return sender_.subscribe(); }

  kelvo_base::Task<void> publish(kelvo_api::events::KelvoEvent event) {
    std::optional<kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent>> start;
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        start = std::move(pending_);
        pending_.reset();
      }
    }
    if (start) {
      auto executor = co_await boost::asio::this_coro::executor;
      kelvo_base::spawn(executor, forward(std::move(*start), emitter_));
    }
    sender_.send(std::move(event));
  }

 private:
  static kelvo_base::Task<void> forward(kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent> events,
                                        Emitter emitter) {
    for (;;) {
      auto got = co_await events.recv();
      if (got.is_closed()) co_return;
      if (!got.has_value()) continue;  // lagged: the oldest are gone
      try {
        auto emitting = emitter(std::move(got).value());
        co_await std::move(emitting);
      } catch (const kelvo_base::Error&) {
        // One event that could not be handed on; the next may be.
      }
    }
  }

  kelvo_base::BroadcastSender<kelvo_api::events::KelvoEvent> sender_;
  Emitter emitter_;
  std::mutex mutex_;
  std::optional<kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent>> pending_;
};

}  // namespace kelvo_app_server
