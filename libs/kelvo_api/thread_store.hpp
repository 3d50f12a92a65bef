// The thread store: where threads outlive the process. A thread is kept as
// its metadata, its event log, its item-event log and the state extensions
// keep for it; the runtime, the app server and other services reach them only
// through `ThreadStore`. Stores are made by a `ThreadStoreFactory` that a
// thread-store extension registers in the extension registry (the built-in
// one is the JSONL store, "jsonl-thread-store").
//
// Turns and final items are not stored as such: a store derives them with the
// projections of thread_projection.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/extension_state.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_history.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_api::thread {

// What a page of the thread list asks for.
struct ThreadListQuery {
  std::optional<std::uint64_t> limit;  // most threads wanted; absent: the store's choice
  std::optional<std::string> cursor;   // from an earlier page; absent: the first page
  friend bool operator==(const ThreadListQuery&, const ThreadListQuery&) = default;
};

// One page of the thread list, most recently updated threads first. Cursors
// are the store's own text: pass them back unchanged.
struct ThreadListPage {
  std::vector<ThreadMetadata> threads;
  std::optional<std::string> next_cursor;       // absent on the last page
  std::optional<std::string> backwards_cursor;  // absent on the first page
  friend bool operator==(const ThreadListPage&, const ThreadListPage&) = default;
};

// What a page of a thread's history asks for.
struct ThreadHistoryPageRequest {
  std::optional<std::string> before;  // `before` of an earlier page; absent: the newest history
  std::uint64_t limit = 0;            // most turns wanted
  std::uint64_t max_bytes = 0;        // size budget of the page's turns, as the store counts it
  friend bool operator==(const ThreadHistoryPageRequest&, const ThreadHistoryPageRequest&) = default;
};

// A whole loaded thread.
struct ThreadSnapshot {
  ThreadMetadata metadata;
  std::vector<events::EventEnvelope> events;  // in stored order
  std::vector<TurnRecord> turns;              // projected from `events`
  std::vector<ThreadItemEvent> item_events;   // in stored order
  std::vector<extension_state::ExtensionStateRecord> extension_states;  // in stored order
  friend bool operator==(const ThreadSnapshot&, const ThreadSnapshot&) = default;
};

// The turns of load_turns_except, read-only and possibly shared with the
// store's own kept copy, so that a reader of a long thread copies only what
// it uses. `except_turn_id`'s records are still in `turns`: a reader passes
// over them.
struct SharedTurns {
  std::shared_ptr<const std::vector<TurnRecord>> turns;  // never null
  std::string except_turn_id;
};

// Thrown by an append that stored its records but could not bring what is
// derived from the logs (the history index, the metadata) up to date: the
// records are not lost. `index` names what fell behind ("history index");
// the chain says which file and why.
class IndexUpdateError : public kelvo_base::Error {
 public:
  IndexUpdateError(const kelvo_base::Error& cause, std::string index)
      : kelvo_base::Error(cause), index_(std::move(index)) {}
  const std::string& index() const noexcept { return index_; }

 private:
  std::string index_;
};

// Told that an event which ThreadStore::defer_event took could not be
// written after all, once per such event; `failure` says why. Called from
// whichever thread writes the record, with none of the store's locks held.
using AppendFailureHandler = std::function<void(const std::string& thread_id,
                                                const std::optional<std::string>& turn_id,
                                                const std::string& failure)>;

// A thread store. Stores are shared (std::shared_ptr) and called from many
// tasks and threads at once: every operation is thread-safe, and a store
// serialises its own writes and keeps its files and indexes consistent.
//
// The asynchronous operations take their arguments by value, so that nothing
// they hold can die while they wait. They complete with their result or fail
// with a kelvo_base::Error carrying context. Thread ids name saved threads
// (validate_saved_thread_id): an operation that would change a thread refuses
// any other id, and a read for such an id finds no thread.
class ThreadStore {
 public:
  virtual ~ThreadStore() = default;

  // The store's id ("jsonl-thread-store" for the built-in store).
  virtual std::string id() const = 0;
  // The folder under which the store keeps thread files on this machine;
  // empty for a store that keeps none.
  virtual std::filesystem::path local_thread_root() const = 0;
  // A context-artifact store of the store's own; absent: the runtime uses its
  // file-backed one.
  virtual std::optional<artifacts::ContextArtifactStore> context_artifact_store() const = 0;

  // Stores a thread's metadata; the thread exists afterwards. Fails for a
  // workspace that validate_thread_workspace refuses or an id that cannot
  // name a saved thread. Yields the metadata as stored.
  virtual kelvo_base::Task<ThreadMetadata> create_thread(ThreadMetadata metadata) = 0;
  // Replaces a thread's metadata; the same checks as create_thread.
  virtual kelvo_base::Task<ThreadMetadata> update_thread_metadata(ThreadMetadata metadata) = 0;
  // The threads of list_threads_page with no limit and no cursor.
  virtual kelvo_base::Task<std::vector<ThreadMetadata>> list_threads() = 0;
  virtual kelvo_base::Task<ThreadListPage> list_threads_page(ThreadListQuery query) = 0;
  // Nothing when the store has no such thread.
  virtual kelvo_base::Task<std::optional<ThreadMetadata>> load_thread_metadata(std::string thread_id) = 0;
  // Nothing when the store has no such thread.
  virtual kelvo_base::Task<std::optional<ThreadSnapshot>> load_thread(std::string thread_id) = 0;
  // The turns of load_thread without those of `except_turn_id`: a turn being
  // prepared is already logged, and its prompt may be large. A store that can
  // pass over that turn's records without reading them overrides this plain
  // load. Nothing when the store has no such thread.
  virtual kelvo_base::Task<std::optional<std::vector<TurnRecord>>> load_turns_except(std::string thread_id,
                                                                                    std::string except_turn_id);
  // load_turns_except's turns without a copy where the store keeps them (the
  // plain form wraps load_turns_except). Nothing when the store has no such
  // thread.
  virtual kelvo_base::Task<std::optional<SharedTurns>> load_shared_turns_except(std::string thread_id,
                                                                               std::string except_turn_id);
  // load_shared_turns_except's turns where the store keeps them folded
  // and answers from that fold (reading at most the lines appended to it):
  // for work begun early, beside the store's own reads of a long log,
  // that must not read the log whole itself. Nothing otherwise (a store
  // that keeps none, a short log, one the fold cannot answer for).
  //
  // `then`, when given, is run on the turns found, where they were found
  // (a blocking pool's thread), before they are handed back: work on them
  // takes no second trip to the pool. What it throws is thrown here; it is
  // not run when nothing is found.
  using KeptTurnsWork = std::function<void(const SharedTurns&)>;
  virtual kelvo_base::Task<std::optional<SharedTurns>> load_kept_turns(std::string thread_id, KeptTurnsWork then);
  // The events of load_thread's snapshot for which `keep` holds, in log
  // order: a reader of a few records of a long log (a child seeded from its
  // parent) need not copy the rest, nor the turns and item events beside
  // them. A store that can pass over the other records overrides this plain
  // load. Nothing when the store has no such thread.
  virtual kelvo_base::Task<std::optional<std::vector<events::EventEnvelope>>> load_events_where(
      std::string thread_id, std::function<bool(const events::EventEnvelope&)> keep);
  // Nothing when the store has no such thread. Fails for a `before` cursor of
  // another thread or one that no longer exists.
  virtual kelvo_base::Task<std::optional<history::ThreadHistoryPage>> read_history_page(
      std::string thread_id, ThreadHistoryPageRequest request) = 0;
  // The records appended with append_extension_state, in order.
  virtual kelvo_base::Task<std::vector<extension_state::ExtensionStateRecord>> load_extension_states(
      std::string thread_id) = 0;
  // A text that stays the same while the thread's extension states do: two
  // loads between which it did not change give the same records. Nothing
  // where the store cannot tell (every load then reads afresh). Written
  // records are written out first.
  virtual std::optional<std::string> extension_states_stamp(const std::string& thread_id) {
    (void)thread_id;
    return std::nullopt;
  }
  // Succeeds when the thread may be changed: its id must name a saved
  // thread, and with `require_not_archived` an archived thread is refused.
  virtual kelvo_base::Task<void> validate_thread_mutation(std::string thread_id, bool require_not_archived) = 0;
  // Moves the thread out of the active set (it is no longer listed and its
  // logs take no appends, but it exists until deleted); false when there was
  // no such thread.
  virtual kelvo_base::Task<bool> archive_thread(std::string thread_id) = 0;
  // Removes the thread; false when there was no such thread.
  virtual kelvo_base::Task<bool> delete_thread(std::string thread_id) = 0;
  // Appends to the thread's logs. An archived thread is refused.
  virtual kelvo_base::Task<void> append_event(std::string thread_id, events::EventEnvelope envelope) = 0;
  virtual kelvo_base::Task<void> append_item_event(std::string thread_id, ThreadItemEvent event) = 0;
  virtual kelvo_base::Task<void> append_extension_state(std::string thread_id,
                                                        extension_state::ExtensionStateRecord record) = 0;
  // append_extension_state in two steps, for a caller with other work to do
  // while the record is made durable: once the await returns the record is
  // written (later appends and reads come after it), and the task it yields,
  // already under way, ends when the record would survive a crash, or fails
  // as append_extension_state would have. A store that cannot split the
  // two does both in the first step.
  virtual kelvo_base::Task<kelvo_base::Task<void>> append_extension_state_then_sync(
      std::string thread_id, extension_state::ExtensionStateRecord record);
  // append_item_event, yielding the number the event was stored under. A
  // store that several processes share renumbers an event that another
  // process numbered first, so that the numbers of a thread's log stay
  // unique and increasing; the plain form stores the event as numbered.
  virtual kelvo_base::Task<std::uint64_t> append_numbered_item_event(std::string thread_id, ThreadItemEvent event);
  // Several item events in order, as append_numbered_item_event stores
  // them one by one; yields the numbers stored, one per event. A store that
  // can write them in one step (one write of the log for all) overrides this
  // loop.
  virtual kelvo_base::Task<std::vector<std::uint64_t>> append_numbered_item_events(
      std::string thread_id, std::vector<ThreadItemEvent> events);

  // append_event for a caller that reports a failed write itself: true when
  // the store took the event to write a little later, in order with the
  // thread's other records and before any other operation of the store on
  // the thread returns (and at write_deferred_events, and at the latest when
  // the store goes), telling a failure then to `on_failure`. False: not taken
  // (append_event it). A store that writes at once takes none. Throws only
  // for an event it could not take for good (an id no thread is saved under,
  // a record it cannot serialise).
  virtual bool defer_event(const std::string& thread_id, const events::EventEnvelope& envelope,
                           const std::shared_ptr<const AppendFailureHandler>& on_failure);
  // Writes the events taken by defer_event now; their failures go to their
  // handlers before it returns.
  virtual void write_deferred_events() noexcept {}

  // Reads the thread's metadata and stores what `change` makes of it; the
  // metadata as stored, or nothing when the thread has none. A store that
  // can make the read and the write one step (so that no concurrent change
  // is lost) overrides this plain load-then-update.
  virtual kelvo_base::Task<std::optional<ThreadMetadata>> modify_thread_metadata(
      std::string thread_id, std::function<void(ThreadMetadata&)> change);

  // Counts the messages the thread's log holds that its metadata has not
  // counted yet: a process whose metadata write failed (a full disk) and
  // that then ended left them in the log alone. Nothing is counted while a
  // turn that logged one may still write its count: `turn_live(turn_id)`
  // says so (the caller knows which turns run). A store that never lets
  // its metadata fall behind its log has nothing to do.
  virtual kelvo_base::Task<void> count_messages_missed_by_metadata(std::string thread_id,
                                                                   std::function<bool(std::string_view)> turn_live) {
    (void)thread_id;
    (void)turn_live;
    co_return;
  }
};

inline kelvo_base::Task<std::optional<ThreadMetadata>> ThreadStore::modify_thread_metadata(
    std::string thread_id, std::function<void(ThreadMetadata&)> change) {
  auto load = load_thread_metadata(std::move(thread_id));
  std::optional<ThreadMetadata> metadata = co_await std::move(load);
  if (!metadata) co_return std::nullopt;
  change(*metadata);
  auto update = update_thread_metadata(std::move(*metadata));
  co_return co_await std::move(update);
}

inline bool ThreadStore::defer_event(const std::string&, const events::EventEnvelope&,
                                      const std::shared_ptr<const AppendFailureHandler>&) {
  return false;
}

inline kelvo_base::Task<kelvo_base::Task<void>> ThreadStore::append_extension_state_then_sync(
    std::string thread_id, extension_state::ExtensionStateRecord record) {
  auto append = append_extension_state(std::move(thread_id), std::move(record));
  co_await std::move(append);
  co_return []() -> kelvo_base::Task<void> { co_return; }();
}

inline kelvo_base::Task<std::uint64_t> ThreadStore::append_numbered_item_event(std::string thread_id,
                                                                              ThreadItemEvent event) {
  const std::uint64_t seq = event.seq;
  auto append = append_item_event(std::move(thread_id), std::move(event));
  co_await std::move(append);
  co_return seq;
}

inline kelvo_base::Task<std::vector<std::uint64_t>> ThreadStore::append_numbered_item_events(
    std::string thread_id, std::vector<ThreadItemEvent> events) {
  std::vector<std::uint64_t> seqs;
  seqs.reserve(events.size());
  for (ThreadItemEvent& event : events) {
    auto append = append_numbered_item_event(thread_id, std::move(event));
    seqs.push_back(co_await std::move(append));
  }
  co_return seqs;
}

inline kelvo_base::Task<std::optional<std::vector<TurnRecord>>> ThreadStore::load_turns_except(
    std::string thread_id, std::string except_turn_id) {
  auto load = load_thread(std::move(thread_id));
  std::optional<ThreadSnapshot> snapshot = co_await std::move(load);
  if (!snapshot) co_return std::nullopt;
  std::vector<TurnRecord> turns = std::move(snapshot->turns);
  std::erase_if(turns, [&](const TurnRecord& turn) { return turn.turn_id == except_turn_id; });
  co_return turns;
}

inline kelvo_base::Task<std::optional<std::vector<events::EventEnvelope>>> ThreadStore::load_events_where(
    std::string thread_id, std::function<bool(const events::EventEnvelope&)> keep) {
  auto load = load_thread(std::move(thread_id));
  std::optional<ThreadSnapshot> snapshot = co_await std::move(load);
  if (!snapshot) co_return std::nullopt;
  std::vector<events::EventEnvelope> kept;
  for (auto& envelope : snapshot->events) {
    if (keep(envelope)) kept.push_back(std::move(envelope));
  }
  co_return kept;
}

inline kelvo_base::Task<std::optional<SharedTurns>> ThreadStore::load_shared_turns_except(
    std::string thread_id, std::string except_turn_id) {
  auto load = load_turns_except(std::move(thread_id), except_turn_id);
  std::optional<std::vector<TurnRecord>> turns = co_await std::move(load);
  if (!turns) co_return std::nullopt;
  SharedTurns shared;
  shared.turns = std::make_shared<const std::vector<TurnRecord>>(std::move(*turns));
  shared.except_turn_id = std::move(except_turn_id);
  co_return shared;
}

inline kelvo_base::Task<std::optional<SharedTurns>> ThreadStore::load_kept_turns(std::string thread_id,
                                                                                 KeptTurnsWork then) {
  (void)thread_id;
  (void)then;
  co_return std::nullopt;
}

// Makes thread stores. Shared by the registry and its users and called from
// any thread: every operation is thread-safe.
class ThreadStoreFactory {
 public:
  virtual ~ThreadStoreFactory() = default;

  // The factory's id, by which the registry identifies it
  // ("jsonl-thread-store" for the built-in factory). Cheap and free of side
  // effects.
  virtual std::string id() const = 0;
  // A new store; it lives as long as its last holder.
  virtual std::shared_ptr<ThreadStore> create() const = 0;
};

}  // namespace kelvo_api::thread
