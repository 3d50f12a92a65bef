/*
 * Feeds every sink from its own bounded queue and keeps one count, shared by all of them, of
 * envelopes that are queued or being handled. dispatch_to raises the count before it sends, and
 * the sink's task lowers it once handling has ended, well or badly. Whoever brings it to zero
 * wakes settle, which then has the sinks flush and looks at the count again.
 */
#include "kelvo_core/events/sink_dispatch.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::events {

namespace {

using kelvo_api::events::EventEnvelope;
using kelvo_api::events::EventKind;

// wants and dispatch_to both turn this kind away. Otherwise a sink that fails on a failure
// announcement would cause another announcement each time.
constexpr std::string_view kSinkFailedKind = "extension.event_sink_failed";

// Takes its arguments by value because the detached task can outlive the dispatcher: the shared
// pointers keep the sink and the counter alive.
kelvo_base::Task<void> run_worker(std::string sink_id, std::shared_ptr<kelvo_api::extension::EventSink> sink,
                                  kelvo_base::MpscReceiver<EventEnvelope> queue, event_bus::EventBus bus,
                                  std::shared_ptr<EventSinkDispatcher::Backlog> backlog) {
  for (;;) {
    std::optional<EventEnvelope> next = co_await queue.recv();
    if (!next) co_return;
    // Copied first, since the next line moves the envelope away and an announcement still needs
    // its kind.
    std::string kind = next->kind;
    auto shared = std::make_shared<const EventEnvelope>(std::move(*next));
    std::optional<std::string> message;
    // Nothing may escape from here: an exception would end the task with envelopes still queued
    // and the pending count stuck above zero.
    try {
      co_await kelvo_base::timeout(EventSinkDispatcher::kHandleTimeout, sink->handle_event(shared));
    } catch (const kelvo_base::TimeoutError&) {
      // Spells out kHandleTimeout by hand, so the two have to change together.
      message = "timed out after 2000ms";
    } catch (const std::exception& error) {
      message = EventSinkDispatcher::failure_message(error.what());
    } catch (...) {
      message = "event sink failed";
    }
    if (message) announce_sink_failure(bus, sink_id, std::move(kind), std::move(*message));
    // fetch_sub returns the value before the subtraction, so 1 means this was the last pending
    // envelope. Any failure has been announced by then.
    if (backlog->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) backlog->settled.notify_waiters();
  }
}

}  // namespace

void announce_sink_failure(const event_bus::EventBus& bus, std::string sink_id, std::string event_kind,
                           std::string message) {
  kelvo_api::events::EventPayload<EventKind::EventSinkFailed> payload;
  payload.sink_id = std::move(sink_id);
  payload.event_kind = std::move(event_kind);
  payload.message = std::move(message);
  payload.timestamp = kelvo_base::DateTime::now_utc();
  bus.emit(kelvo_api::events::make_event<EventKind::EventSinkFailed>(std::move(payload)));
}

// A text of 300 bytes passes unchanged. One of 301 is cut to at most 300, and the ellipsis then
// adds three bytes in UTF-8, so the result can reach 303.
std::string EventSinkDispatcher::failure_message(std::string_view error) {
  if (error.size() <= kMaxErrorBytes) return std::string(error);
  std::string cut(kelvo_base::truncate_bytes(error, kMaxErrorBytes));
  cut += "\u2026";
  return cut;
}

std::unique_ptr<EventSinkDispatcher> EventSinkDispatcher::start(
    const std::vector<std::shared_ptr<kelvo_api::extension::EventSink>>& sinks, const event_bus::EventBus& bus) {
  auto dispatcher = std::make_unique<EventSinkDispatcher>();
  for (const auto& sink : sinks) {
    auto [sender, receiver] = kelvo_base::mpsc_channel<EventEnvelope>(kQueueCapacity);
    std::string id = sink->id();
    // Detached: the task ends when the dispatcher drops the sending side.
    std::vector<bool> wanted(kelvo_api::events::kEventKindCount);
    // Each sink is asked about each kind once, here; dispatching relies on the stored answers, so
    // a later change of mind has no effect.
    for (std::size_t kind = 0; kind < wanted.size(); ++kind) wanted[kind] = sink->wants(static_cast<EventKind>(kind));
    kelvo_base::spawn(run_worker(id, sink, std::move(receiver), bus, dispatcher->backlog_));
    dispatcher->any_wanted_.resize(wanted.size(), false);
    for (std::size_t kind = 0; kind < wanted.size(); ++kind) {
      if (wanted[kind]) dispatcher->any_wanted_[kind] = true;
    }
    dispatcher->workers_.push_back(Worker{sink, std::move(id), std::move(sender), std::move(wanted)});
  }
  return dispatcher;
}

bool EventSinkDispatcher::wants(const EventEnvelope& envelope) const noexcept {
  if (workers_.empty() || envelope.kind == kSinkFailedKind) return false;
  const auto kind = static_cast<std::size_t>(envelope.event.variant());
  // A kind beyond the table (none today) goes to every sink, as dispatch
  // hands it on.
  return kind >= any_wanted_.size() || any_wanted_[kind];
}

void EventSinkDispatcher::dispatch(const EventEnvelope& envelope, const event_bus::EventBus& bus) const {
  dispatch_to(envelope, nullptr, bus);
}

void EventSinkDispatcher::dispatch(EventEnvelope&& envelope, const event_bus::EventBus& bus) const {
  dispatch_to(envelope, &envelope, bus);
}

void EventSinkDispatcher::dispatch_to(const EventEnvelope& envelope, EventEnvelope* movable,
                                      const event_bus::EventBus& bus) const {
  if (envelope.kind == kSinkFailedKind) return;
  const auto kind = static_cast<std::size_t>(envelope.event.variant());
  const auto wanted_by = [kind](const Worker& worker) { return kind >= worker.wanted.size() || worker.wanted[kind]; };
  // The last sink that wants it may take the envelope (the caller's, which
  // it does not read again); the others copy it. Only one whose kind is its
  // event's (as the bus stamps them) is taken: a full queue's announcement
  // then names it without reading it again.
  const std::string_view kind_name = kelvo_api::events::kind_string(static_cast<EventKind>(kind));
  // Stays null when the caller keeps its envelope or the kind strings differ, and every interested
  // sink then gets a copy. If the first two of three sinks want the kind, the first gets a copy
  // and the second the original.
  const Worker* last = nullptr;
  if (movable != nullptr && envelope.kind == kind_name) {
    for (const auto& worker : workers_) {
      if (wanted_by(worker)) last = &worker;
    }
  }
  for (auto& worker : workers_) {
    if (!wanted_by(worker)) continue;
    // Moving is sound only for the last taker: the workers after it do not want the kind, and
    // `kind` was read beforehand.
    EventEnvelope copy = &worker == last ? std::move(*movable) : envelope;
    // Counted before it is sent: the task may handle it at once.
    backlog_->pending.fetch_add(1, std::memory_order_acq_rel);
    const kelvo_base::TrySend sent = worker.queue.try_send(std::move(copy));
    // An envelope that was not queued gives its count back, which may be what settle is waiting
    // for.
    if (sent != kelvo_base::TrySend::Sent && backlog_->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      backlog_->settled.notify_waiters();
    }
    switch (sent) {
      case kelvo_base::TrySend::Sent:
      case kelvo_base::TrySend::Closed:
        break;
      case kelvo_base::TrySend::Full:
        // The taken envelope has been moved from, so its kind comes from the table name it was
        // checked against.
        announce_sink_failure(bus, worker.sink_id, &worker == last ? std::string(kind_name) : envelope.kind,
                              "queue full (256); event dropped");
        break;
    }
  }
}

// Pair each call with one release: a missing release keeps settle waiting until its limit, and an
// extra one would wrap the unsigned count.
void EventSinkDispatcher::hold() const noexcept { backlog_->pending.fetch_add(1, std::memory_order_acq_rel); }

void EventSinkDispatcher::release() const noexcept {
  if (backlog_->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) backlog_->settled.notify_waiters();
}

kelvo_base::Task<bool> EventSinkDispatcher::settle(std::chrono::steady_clock::duration limit,
                                                   kelvo_api::extension::EventSink::AtDeadline at_deadline) const {
  const auto deadline = kelvo_base::deadline_after(limit);
  for (const auto& worker : workers_) worker.sink->flushing_until(deadline);
  // Every sink is asked, even once one ran out of time: one that gives up
  // what it holds says so.
  const auto flushed = [&]() -> kelvo_base::Task<bool> {
    bool written = true;
    // The sinks flush one after another against the same deadline, so a slow one leaves less time
    // to those behind it.
    for (const auto& worker : workers_) {
      auto flushing = worker.sink->flush(deadline, at_deadline);
      if (!co_await std::move(flushing)) written = false;
    }
    co_return written;
  };
  for (;;) {
    // Registered before looking, so a last handling in between still wakes us.
    auto woken = backlog_->settled.notified();
    if (backlog_->pending.load(std::memory_order_acquire) == 0) {
      auto flushing = flushed();
      if (!co_await std::move(flushing)) co_return false;
      // Events published while the sinks wrote are settled too.
      if (backlog_->pending.load(std::memory_order_acquire) == 0) co_return true;
      continue;
    }
    bool timed_out = std::chrono::steady_clock::now() >= deadline;
    if (!timed_out) {
      try {
        co_await kelvo_base::timeout_at(deadline, std::move(woken));
      } catch (const kelvo_base::TimeoutError&) {
        timed_out = true;
      }
    }
    // If the count reached zero just as time ran out, the loop goes round once more and takes the
    // ordinary flush path, so the result can still be true.
    if (timed_out && backlog_->pending.load(std::memory_order_acquire) != 0) {
      auto flushing = flushed();
      (void)co_await std::move(flushing);
      co_return false;
    }
  }
}

}  // namespace kelvo_core::events
