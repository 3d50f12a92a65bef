// EventSinkDispatcher: hands runtime events to the extensions' event sinks
// without letting a slow or failing sink hold the runtime up. Each sink has
// its own task fed by a bounded queue (kQueueCapacity envelopes) and gets
// kHandleTimeout per envelope; a full queue, an error or a time-out is
// announced as "extension.event_sink_failed" on the bus, never returned.
//
//   auto dispatcher = EventSinkDispatcher::start(sinks, bus);   // inside a task
//   dispatcher->dispatch(envelope, bus);                        // never waits
//
// Dropping the dispatcher closes the queues; each task still hands what is
// queued to its sink and then ends, if the executor still runs: a process
// about to end waits for settle() first, so its last events reach the sinks
// and the sinks have written them (a handling that timed out may have left
// its sink still writing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_core/event_bus.hpp"

namespace kelvo_core::events {

class EventSinkDispatcher {
 public:
  static constexpr std::size_t kQueueCapacity = 256;
  static constexpr std::chrono::milliseconds kHandleTimeout{2000};
  static constexpr std::size_t kMaxErrorBytes = 300;

  // Spawns one detached task per sink (on the calling task's runtime), in
  // order. With no sinks nothing is spawned.
  static std::unique_ptr<EventSinkDispatcher> start(
      const std::vector<std::shared_ptr<kelvo_api::extension::EventSink>>& sinks, const event_bus::EventBus& bus);

  // Queues a copy for every sink that wants the event's kind; failure
  // announcements are never queued.
  void dispatch(const kelvo_api::events::EventEnvelope& envelope, const event_bus::EventBus& bus) const;
  // dispatch, the last sink that wants it taking the envelope itself.
  void dispatch(kelvo_api::events::EventEnvelope&& envelope, const event_bus::EventBus& bus) const;
  bool empty() const noexcept { return workers_.empty(); }
  // Whether dispatch would queue the envelope for any sink: most kinds are
  // wanted by none, and need no copy at all.
  bool wants(const kelvo_api::events::EventEnvelope& envelope) const noexcept;

  // Completes once every envelope queued so far was handled (or failed)
  // and every sink says it has written what it was handed, true, or after
  // `limit`, false; what a sink still holds then is kept or given up as
  // `at_deadline` says.
  kelvo_base::Task<bool> settle(
      std::chrono::steady_clock::duration limit,
      kelvo_api::extension::EventSink::AtDeadline at_deadline = kelvo_api::extension::EventSink::AtDeadline::Keep) const;
  // Counts an envelope about to be published as pending until it is
  // dispatched: a subscriber that hears of it and settles at once still
  // waits for the sinks to have it.
  void hold() const noexcept;
  void release() const noexcept;

  // What the queues hold or their sinks are handling, shared with the tasks.
  struct Backlog {
    std::atomic<std::size_t> pending{0};
    kelvo_base::Notify settled;
  };

  // A sink's error text as announced: cut to kMaxErrorBytes on a character
  // boundary, with "…" after a cut.
  static std::string failure_message(std::string_view error);

 private:
  struct Worker {
    std::shared_ptr<kelvo_api::extension::EventSink> sink;
    std::string sink_id;
    kelvo_base::MpscSender<kelvo_api::events::EventEnvelope> queue;
    std::vector<bool> wanted;  // by EventKind
  };
  // `movable` (null, or `envelope` itself) may be taken by the last sink.
  void dispatch_to(const kelvo_api::events::EventEnvelope& envelope, kelvo_api::events::EventEnvelope* movable,
                   const event_bus::EventBus& bus) const;

  // Senders are thread-safe; try_send is merely not const.
  mutable std::vector<Worker> workers_;
  std::vector<bool> any_wanted_;  // by EventKind: wanted by at least one sink
  std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
};

// Publishes "extension.event_sink_failed" directly on the bus.
void announce_sink_failure(const event_bus::EventBus& bus, std::string sink_id, std::string event_kind,
                           std::string message);

}  // namespace kelvo_core::events
