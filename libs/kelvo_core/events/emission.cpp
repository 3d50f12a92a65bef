// Runtime::emit, the one road of runtime events (with its stored-first form
// for events that must be on disk before anyone hears of them, and the bus
// road of the services beside the runtime), and the runtime's wiring of the
// event sinks and transcript items.
#include "kelvo_core/events/emission.hpp"

#include <cstddef>
#include <iostream>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/threads/state.hpp"
#include "kelvo_core/tool_calls/execution_lease.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::events {

bool should_persist_thread_event(std::string_view thread_id) noexcept {
  return !kelvo_api::thread::is_synthetic_event_thread_id(thread_id);
}

bool should_persist_event(const kelvo_api::events::KelvoEvent& event, std::string_view thread_id) noexcept {
  using kelvo_api::events::EventKind;
  switch (event.variant()) {
    case EventKind::SubagentStarted:
    case EventKind::SubagentMessage:
    case EventKind::SubagentFailed:
    case EventKind::SubagentCompleted:
      return false;
    default:
      return should_persist_thread_event(thread_id);
  }
}

bool is_plain_stream_delta(const kelvo_api::events::KelvoEvent& event) noexcept {
  const auto* received =
      kelvo_api::events::get_if<kelvo_api::events::EventKind::InferenceEventReceived>(event);
  if (received == nullptr) return false;
  return std::holds_alternative<kelvo_api::inference_events::MessageDelta>(received->event) ||
         std::holds_alternative<kelvo_api::inference_events::ReasoningDelta>(received->event);
}

std::string_view transcript_item_type(const kelvo_api::transcript::TranscriptItem& item) noexcept {
  static constexpr std::string_view kTypes[] = {"user_message", "assistant_message",  "reasoning_summary",
                                                "tool_call",    "tool_result",        "file_change",
                                                "context_compaction", "error",        "provider_metadata"};
  static_assert(std::size(kTypes) == std::variant_size_v<kelvo_api::transcript::TranscriptItem>);
  return kTypes[item.index()];
}

kelvo_api::events::KelvoEvent turn_item_event(std::string thread_id, std::string turn_id,
                                              kelvo_api::transcript::TranscriptItem item, std::uint64_t index) {
  kelvo_api::events::EventPayload<kelvo_api::events::EventKind::TranscriptItemAppended> payload;
  payload.thread_id = std::move(thread_id);
  payload.turn_id = std::move(turn_id);
  payload.item_type = std::string(transcript_item_type(item));
  payload.item_index = index;
  payload.item = std::move(item);
  payload.timestamp = kelvo_base::DateTime::now_utc();
  return kelvo_api::events::make_event<kelvo_api::events::EventKind::TranscriptItemAppended>(std::move(payload));
}

void report_append_failure(threads::ThreadsState& threads, runtime::TurnRegistry* turns, const std::string& thread_id,
                           const std::optional<std::string>& turn_id, const std::string& failure,
                           const std::string* index) {
  threads.append_failures.fetch_add(1, std::memory_order_relaxed);
  // A turn that already met a failure (of its item stream, say) has said so.
  const bool told = turns != nullptr && turn_id && turns->write_failure(*turn_id);
  if (turns != nullptr && turn_id) turns->note_write_failure(*turn_id, failure);
  // Told once per thread, so that a broken store does not flood standard
  // error.
  bool first = false;
  if (!told) {
    std::lock_guard lock(threads.append_failures_mutex);
    first = threads.append_failure_reported.insert(thread_id).second;
  }
  if (first) {
    std::cerr << (index != nullptr ? "failed to update the " + *index + " of thread "
                                   : std::string("failed to append event to the log of thread "))
              << thread_id << ": " << failure << " (further failures for this thread are counted, not shown)\n";
  }
}

std::shared_ptr<const kelvo_api::thread::AppendFailureHandler> make_append_failure_handler(
    std::weak_ptr<runtime::Runtime> runtime, std::weak_ptr<threads::ThreadsState> threads) {
  return std::make_shared<const kelvo_api::thread::AppendFailureHandler>(
      [runtime = std::move(runtime), threads = std::move(threads)](
          const std::string& thread_id, const std::optional<std::string>& turn_id, const std::string& failure) {
        const std::shared_ptr<threads::ThreadsState> state = threads.lock();
        if (!state) return;  // the runtime and all its work are gone: nobody to tell
        const std::shared_ptr<runtime::Runtime> owner = runtime.lock();
        report_append_failure(*state, owner ? &owner->turn_registry() : nullptr, thread_id, turn_id, failure);
      });
}

kelvo_base::Task<void> publish_and_append(event_bus::EventBus bus, std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                          kelvo_api::events::KelvoEvent event) {
  kelvo_api::events::EventEnvelope envelope = bus.emit(std::move(event));
  if (!envelope.thread_id || !store) co_return;
  std::string thread_id = *envelope.thread_id;
  try {
    co_await store->append_event(std::move(thread_id), std::move(envelope));
  } catch (const std::exception&) {
    // Subscribers saw the report; only the log line is lost.
  }
}

}  // namespace kelvo_core::events

namespace kelvo_core::runtime {

kelvo_base::Task<kelvo_api::events::EventEnvelope> Runtime::emit(kelvo_api::events::KelvoEvent event) {
  std::optional<kelvo_api::events::EventEnvelope> envelope;
  co_await emit_event(std::move(event), &envelope);
  co_return std::move(*envelope);
}

kelvo_base::Task<void> Runtime::emit_only(kelvo_api::events::KelvoEvent event) {
  co_await emit_event(std::move(event), nullptr);
}

kelvo_base::Task<void> Runtime::emit_stored_turn_end(kelvo_api::events::KelvoEvent event) {
  co_await emit_event(std::move(event), nullptr, true);
}

kelvo_base::Task<void> Runtime::emit_event(kelvo_api::events::KelvoEvent event,
                                           std::optional<kelvo_api::events::EventEnvelope>* out,
                                           bool stored_or_thrown) {
  // A streamed delta, by far the most frequent event, is neither counted nor
  // hooked nor a lifecycle record: it skips those three steps.
  if (!events::is_plain_stream_delta(event)) {
    co_await account_usage_event(event);
    co_await dispatch_local_hook_lifecycle(event);
    if (auto record = lifecycle_record_for_event(event)) co_await persist_turn_lifecycle_record(std::move(*record));
  }

  // Handed to the store before it is published. The store may hold a plain
  // event's record back until the loop is idle (one write for the records
  // of a whole busy stretch), so a notification can reach a client before
  // its record is on disk, for at most that stretch; a read through this
  // process still finds it (the store writes what waits before any read),
  // and a turn's end (turn/completed, say) and a message are written, with
  // all that waited before them, before they are published.
  event_bus::PreparedEvent prepared = hold_event(std::move(event));

  if (prepared.envelope().thread_id && thread_store_ &&
      events::should_persist_event(prepared.envelope().event, *prepared.envelope().thread_id) &&
      !is_unsaved_event_thread(*prepared.envelope().thread_id)) {
    // The prepared event outlives every use below.
    const std::string& thread_id = *prepared.envelope().thread_id;
    std::optional<std::string> failure;
    std::optional<std::string> index;
    try {
      if (!thread_store_->defer_event(thread_id, prepared.envelope(), threads_->append_failure_handler)) {
        co_await store_held_event(thread_id, prepared);
      }
    } catch (const boost::system::system_error& error) {
      // An abort still announces what was stored or meant to be.
      if (error.code() == boost::asio::error::operation_aborted) {
        std::move(prepared).send();
        throw;
      }
      failure = error.what();
    } catch (const kelvo_api::thread::IndexUpdateError& error) {
      failure = error.format_chain();
      index = error.index();
    } catch (const kelvo_base::Error& error) {
      failure = error.format_chain();  // the system's reason too ("File too large")
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const std::optional<std::string>& turn_id = prepared.envelope().turn_id;
    if (failure) {
      events::report_append_failure(*threads_, turns_.get(), thread_id, turn_id, *failure, index ? &*index : nullptr);
    }
    // Any other event stays published. A turn's end is not (dropping it
    // unpublished releases its number); a record held back before it that
    // failed in the same write counts too. A metadata update that fell
    // behind loses no record.
    if (stored_or_thrown && !index) {
      std::optional<std::string> lost = failure;
      if (!lost && turn_id && turns_) lost = turns_->write_failure(*turn_id);
      if (lost) throw kelvo_base::Error("turn could not be saved to thread " + thread_id + ": " + *lost);
    }
  }

  // One copy at most: the bus takes the envelope over unless a sink that
  // wants its kind or the caller needs it as well.
  events::EventSinkDispatcher* sinks = event_sinks();
  const bool to_sinks = sinks != nullptr && sinks->wants(prepared.envelope());
  if (!to_sinks && out == nullptr) {
    std::move(prepared).send();
    co_return;
  }
  // Held from before the bus has it (its subscribers may settle the sinks
  // at once) until the sinks' queues have it.
  struct Held {
    const events::EventSinkDispatcher* sinks;
    ~Held() {
      if (sinks != nullptr) sinks->release();
    }
  };
  if (to_sinks) sinks->hold();
  const Held held{to_sinks ? sinks : nullptr};
  if (out == nullptr) {
    // The sinks' copy is taken before the bus has the envelope; the last
    // sink keeps it.
    kelvo_api::events::EventEnvelope copy = prepared.envelope();
    std::move(prepared).send();
    sinks->dispatch(std::move(copy), bus_);
    co_return;
  }
  kelvo_api::events::EventEnvelope envelope = publish_held_event(std::move(prepared));
  if (to_sinks) sinks->dispatch(envelope, bus_);
  *out = std::move(envelope);
}

event_bus::PreparedEvent Runtime::hold_event(kelvo_api::events::KelvoEvent event) {
  return bus_.prepare(std::move(event));
}

kelvo_base::Task<void> Runtime::store_held_event(const std::string& thread_id, const event_bus::PreparedEvent& held) {
  co_await thread_store_->append_event(thread_id, held.envelope());
}

kelvo_api::events::EventEnvelope Runtime::publish_held_event(event_bus::PreparedEvent held) {
  return std::move(held).publish();
}

kelvo_base::Task<void> Runtime::emit_external_execution(kelvo_api::events::KelvoEvent event) {
  auto lease = tool_call_state_->execution_lease();
  if (lease) lease->require_live();
  std::string thread_id(event.thread_id().value_or(""));
  auto prepared = hold_event(std::move(event));
  if (thread_store_ && !kelvo_api::thread::is_synthetic_event_thread_id(thread_id)) {
    co_await store_held_event(thread_id, prepared);
  }
  // Dropping the prepared envelope on a lost lease releases its number.
  if (lease) lease->require_live();
  auto envelope = publish_held_event(std::move(prepared));
  co_await dispatch_event_sinks(envelope);
}

void Runtime::mark_unsaved_event_thread(std::string thread_id) {
  std::lock_guard lock(threads_->unsaved_event_threads_mutex);
  if (threads_->unsaved_event_threads.insert(std::move(thread_id)).second) {
    threads_->unsaved_event_thread_count.fetch_add(1, std::memory_order_release);
  }
}

bool Runtime::is_unsaved_event_thread(std::string_view thread_id) const {
  if (threads_->unsaved_event_thread_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(threads_->unsaved_event_threads_mutex);
  return threads_->unsaved_event_threads.contains(thread_id);
}

events::EventSinkDispatcher* Runtime::event_sinks() {
  std::lock_guard lock(threads_->sinks_mutex);
  if (!threads_->sinks_started) {
    threads_->sinks_started = true;
    threads_->sinks = events::EventSinkDispatcher::start(registry_->services().event_sinks, bus_);
  }
  // Started once and never replaced, so the pointer stays valid.
  return threads_->sinks.get();
}

kelvo_base::Task<void> Runtime::dispatch_event_sinks(const kelvo_api::events::EventEnvelope& envelope) {
  events::EventSinkDispatcher* dispatcher = event_sinks();
  if (dispatcher != nullptr && !dispatcher->empty()) dispatcher->dispatch(envelope, bus_);
  co_return;
}

kelvo_base::Task<bool> Runtime::settle_event_sinks(std::chrono::steady_clock::duration limit,
                                                   kelvo_api::extension::EventSink::AtDeadline at_deadline) {
  events::EventSinkDispatcher* dispatcher = nullptr;
  {
    std::lock_guard lock(threads_->sinks_mutex);
    if (!threads_->sinks_started) co_return true;  // nothing was published to them
    dispatcher = threads_->sinks.get();
  }
  if (dispatcher == nullptr || dispatcher->empty()) co_return true;
  auto settling = dispatcher->settle(limit, at_deadline);
  co_return co_await std::move(settling);
}

namespace {

constexpr std::size_t kMarksFreedAside = 4096;

}  // namespace

namespace {

using ItemCacheFill = threads::ThreadsState::ItemCacheFill;

// The thread's item cache entry from what the store holds now (its error
// thrown).
kelvo_base::Task<threads::ThreadItemCacheEntry> stored_item_cache_entry(
    std::shared_ptr<kelvo_api::thread::ThreadStore> store, std::string thread_id) {
  // A store that can read just the item state spares a long thread's
  // envelopes, metadata and extension states.
  if (auto* source = dynamic_cast<kelvo_api::thread::ThreadItemLogSource*>(store.get())) {
    // The marks' part is built as soon as they are read, beside the event
    // log's (longer) read.
    std::optional<threads::ThreadItemCacheEntry> from_marks;
    std::optional<kelvo_api::thread::ThreadItemLog> log = co_await source->load_item_log_with(
        thread_id, [&from_marks](const std::vector<kelvo_api::thread::ItemEventMark>& marks) {
          from_marks = threads::ThreadItemCacheEntry::from_item_marks(marks);
        });
    const auto combine = [&from_marks, &log] {
      if (log && from_marks) return std::move(*from_marks).with_turn_counts(*log);
      return threads::ThreadItemCacheEntry::from_item_log(log ? &*log : nullptr);
    };
    // The counts are added here: in turn order they are a walk beside the
    // turns the marks made, shorter than a trip to the pool and back. A
    // long thread's marks are tens of thousands of small texts: they are
    // let go on the pool, not on the way to the turn's start.
    threads::ThreadItemCacheEntry entry = combine();
    if (log && log->item_events.size() >= kMarksFreedAside) {
      (void)kelvo_base::spawn_blocking([dropped = std::move(log)]() mutable { dropped.reset(); });
    }
    co_return entry;
  }
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot;
  if (store) snapshot = co_await store->load_thread(thread_id);
  co_return threads::ThreadItemCacheEntry::from_snapshot(snapshot ? &*snapshot : nullptr);
}

// A fill begun ahead: the entry goes into the cache once read, or the
// failure stays with the fill for the first wait to throw, as the load
// would have thrown it there.
kelvo_base::Task<void> fill_item_cache_ahead(std::shared_ptr<threads::ThreadsState> threads,
                                             std::shared_ptr<kelvo_api::thread::ThreadStore> store,
                                             std::string thread_id, std::shared_ptr<ItemCacheFill> fill) {
  std::optional<threads::ThreadItemCacheEntry> entry;
  std::exception_ptr failure;
  try {
    auto loading = stored_item_cache_entry(std::move(store), thread_id);
    entry = co_await std::move(loading);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    auto guard = co_await threads->item_cache_mutex.lock();
    if (entry) {
      threads->item_cache.ensure_thread(thread_id, std::move(*entry));
      if (auto found = threads->item_cache_fills.find(thread_id);
          found != threads->item_cache_fills.end() && found->second == fill) {
        threads->item_cache_fills.erase(found);
      }
    } else {
      fill->failure = failure;
    }
    fill->finished.store(true, std::memory_order_release);
  }
  fill->done.notify_waiters();
}

}  // namespace

kelvo_base::Task<void> Runtime::read_thread_item_log_ahead(std::string thread_id,
                                                           kelvo_api::thread::ThreadItemLogSource::LogPart part) {
  auto* source = dynamic_cast<kelvo_api::thread::ThreadItemLogSource*>(thread_store_.get());
  if (source == nullptr) co_return;
  const auto filled_or_filling = [this](const std::string& id) {
    return threads_->item_cache.contains_thread(id) || threads_->item_cache_fills.contains(id);
  };
  {
    auto guard = co_await threads_->item_cache_mutex.lock();
    if (filled_or_filling(thread_id)) co_return;
  }
  source->read_item_log_ahead(thread_id, part);
  // With the item log's part under way the fill itself begins: the marks
  // are folded as soon as they are read, while the event log's longer read
  // goes on, rather than on the turn's start once both have ended. A short
  // thread's logs are read by the load itself, at the turn's start as ever.
  if (part != kelvo_api::thread::ThreadItemLogSource::LogPart::Items || kelvo_base::Runtime::current() == nullptr ||
      !source->item_log_read_ahead(thread_id)) {
    co_return;
  }
  auto fill = std::make_shared<ItemCacheFill>();
  {
    auto guard = co_await threads_->item_cache_mutex.lock();
    if (filled_or_filling(thread_id)) co_return;
    threads_->item_cache_fills.emplace(thread_id, fill);
  }
  kelvo_base::spawn(fill_item_cache_ahead(threads_, thread_store_, std::move(thread_id), std::move(fill)));
}

kelvo_base::Task<void> Runtime::ensure_thread_item_cache(std::string thread_id) {
  std::shared_ptr<ItemCacheFill> fill;
  {
    auto guard = co_await threads_->item_cache_mutex.lock();
    if (threads_->item_cache.contains_thread(thread_id)) co_return;
    if (auto found = threads_->item_cache_fills.find(thread_id); found != threads_->item_cache_fills.end()) {
      fill = found->second;
    }
  }
  if (fill) {
    // A fill begun ahead reads what this load would: it is waited for, not
    // read again.
    auto woken = fill->done.notified();
    if (!fill->finished.load(std::memory_order_acquire)) co_await std::move(woken);
    auto guard = co_await threads_->item_cache_mutex.lock();
    if (threads_->item_cache.contains_thread(thread_id)) co_return;
    if (auto found = threads_->item_cache_fills.find(thread_id);
        found != threads_->item_cache_fills.end() && found->second == fill) {
      threads_->item_cache_fills.erase(found);
      if (fill->failure) std::rethrow_exception(fill->failure);
    }
  }
  auto loading = stored_item_cache_entry(thread_store_, thread_id);
  threads::ThreadItemCacheEntry entry = co_await std::move(loading);
  auto guard = co_await threads_->item_cache_mutex.lock();
  threads_->item_cache.ensure_thread(thread_id, std::move(entry));
}

kelvo_base::Task<bool> Runtime::thread_item_exists(std::string thread_id, std::string turn_id, std::string item_id) {
  co_await ensure_thread_item_cache(thread_id);
  auto guard = co_await threads_->item_cache_mutex.lock();
  co_return threads_->item_cache.thread_item_exists(thread_id, turn_id, item_id);
}

kelvo_base::Task<bool> Runtime::thread_item_completed(std::string thread_id, std::string turn_id,
                                                      std::string item_id) {
  co_await ensure_thread_item_cache(thread_id);
  auto guard = co_await threads_->item_cache_mutex.lock();
  co_return threads_->item_cache.thread_item_completed(thread_id, turn_id, item_id);
}

kelvo_base::Task<std::pair<kelvo_base::AsyncMutexGuard, threads::ThreadItemCache*>> Runtime::lock_thread_item_cache() {
  auto guard = co_await threads_->item_cache_mutex.lock();
  co_return std::pair<kelvo_base::AsyncMutexGuard, threads::ThreadItemCache*>(std::move(guard), &threads_->item_cache);
}

kelvo_base::Task<void> Runtime::persist_turn_item(std::string thread_id, std::string turn_id,
                                                  kelvo_api::transcript::TranscriptItem item) {
  // The index is taken (recorded) before the event goes out, so that a
  // failure after the emit can never hand the same index out twice. The
  // thread's entry is nearly always there already: one turn of the lock
  // finds it and takes the index.
  std::optional<std::uint64_t> index;
  {
    auto guard = co_await threads_->item_cache_mutex.lock();
    if (threads_->item_cache.contains_thread(thread_id)) {
      index = threads_->item_cache.next_transcript_item_index(thread_id, turn_id);
      threads_->item_cache.remember_transcript_item_index(thread_id, turn_id, *index);
    }
  }
  if (!index) {
    co_await ensure_thread_item_cache(thread_id);
    auto guard = co_await threads_->item_cache_mutex.lock();
    index = threads_->item_cache.next_transcript_item_index(thread_id, turn_id);
    threads_->item_cache.remember_transcript_item_index(thread_id, turn_id, *index);
  }
  // Nothing here reads the envelope back: the bus takes it over.
  co_await emit_only(events::turn_item_event(thread_id, turn_id, std::move(item), *index));
  // The entry may have been evicted meanwhile; the rebuilt one must know the
  // index too.
  {
    auto guard = co_await threads_->item_cache_mutex.lock();
    if (threads_->item_cache.contains_thread(thread_id)) {
      threads_->item_cache.remember_transcript_item_index(thread_id, turn_id, *index);
      co_return;
    }
  }
  co_await ensure_thread_item_cache(thread_id);
  auto guard = co_await threads_->item_cache_mutex.lock();
  threads_->item_cache.remember_transcript_item_index(thread_id, turn_id, *index);
}

}  // namespace kelvo_core::runtime
