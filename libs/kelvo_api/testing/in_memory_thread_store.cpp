/*
 * Holds threads in a mutex-guarded map from thread id to metadata and three logs, and answers
 * store calls from that map. Creating, updating, archiving, deleting and appending go through
 * State, which checks the id before it touches the map. Turns are never stored: load_thread and
 * read_history_page copy the entry under the lock, release it, and rebuild the turns from the
 * copied logs. Stores holding the same State see each other's changes at once.
 */
#include "kelvo_api/testing/in_memory_thread_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvo_api/events/kind.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::thread_store_testing {

using thread::ThreadMetadata;
using thread::history::ThreadHistoryTurn;
using thread::history::ThreadHistoryTurnStatus;

namespace {

// A default entry, with no metadata and not archived, is what a first append or a first metadata
// store starts from. The logs keep append order and lose no single record; an entry goes away
// whole, in State::remove.
struct ThreadEntry {
  std::optional<ThreadMetadata> metadata;  // absent for a thread that only has logs
  bool archived = false;                   // out of the active set; kept until deleted
  std::vector<events::EventEnvelope> events;
  std::vector<thread::ThreadItemEvent> item_events;
  std::vector<extension_state::ExtensionStateRecord> extension_states;
};

// Shared by appends and validate_thread_mutation, so that both report an archived thread in the
// same words.
[[noreturn]] void throw_archived(const std::string& thread_id) {
  throw kelvo_base::Error("thread " + thread_id + " has been archived");
}

// Turns the throwing id check into a yes or no, so that a read with a malformed id finds nothing
// instead of failing. Exceptions other than kelvo_base::Error still pass through.
bool is_saved_thread_id(std::string_view thread_id) {
  try {
    thread::validate_saved_thread_id(thread_id);
    return true;
  } catch (const kelvo_base::Error&) {
    return false;
  }
}

// The cursor of a list page is the offset of its first thread.
std::uint64_t parse_list_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::uint64_t offset = 0;
  const char* end = cursor->data() + cursor->size();
  const auto [ptr, ec] = std::from_chars(cursor->data(), end, offset);
  // from_chars stops at the first character that is not a digit, so "12x" is caught by ptr != end,
  // and a number too large for 64 bits by ec. "40" gives offset 40.
  if (cursor->empty() || ec != std::errc() || ptr != end) throw kelvo_base::Error("invalid thread list cursor");
  return offset;
}

// History cursors name the thread and the oldest turn of the page they came
// from, hex-encoded so that callers treat them as opaque.
std::string encode_history_cursor(const std::string& thread_id, const std::string& turn_id) {
  // JSON keeps the two ids apart whatever characters they contain, which a plain separator could
  // not.
  const std::string text = kelvo_base::to_json_string(kelvo_base::Json{{"thread", thread_id}, {"turn", turn_id}});
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // The byte must be unsigned: a negative char would shift to a negative index into kDigits. As an
  // example, '{' is 0x7b and becomes "7b".
  for (const unsigned char byte : text) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

[[noreturn]] void throw_invalid_history_cursor() { throw kelvo_base::Error("invalid history cursor"); }

// Reverses encode_history_cursor and returns the thread id, then the turn id. The size limit is
// checked before any decoding, so at most 8192 bytes of text are built. Whether the thread and
// turn exist is left to the caller.
std::pair<std::string, std::string> decode_history_cursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() % 2 != 0 || cursor.size() > 16384) throw_invalid_history_cursor();
  std::string text;
  for (std::size_t i = 0; i < cursor.size(); i += 2) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(cursor.data() + i, cursor.data() + i + 2, value, 16);
    // from_chars accepts a pair such as "7g" after reading one digit, so the end pointer has to be
    // checked as well as the error code.
    if (ec != std::errc() || ptr != cursor.data() + i + 2) throw_invalid_history_cursor();
    text.push_back(static_cast<char>(value));
  }
  try {
    const kelvo_base::Json json = kelvo_base::parse_json(text);
    const kelvo_base::Json* thread_id = json.find("thread");
    const kelvo_base::Json* turn_id = json.find("turn");
    const std::string* thread_text = thread_id != nullptr ? thread_id->if_string() : nullptr;
    const std::string* turn_text = turn_id != nullptr ? turn_id->if_string() : nullptr;
    // A key that is missing or holds something other than a string is refused just like bad hex;
    // the dereferences below rely on this.
    if (thread_text == nullptr || turn_text == nullptr) throw_invalid_history_cursor();
    return {*thread_text, *turn_text};
  } catch (const kelvo_base::JsonError&) {
    throw_invalid_history_cursor();
  }
}

// The thread's turns as its history shows them, oldest first: times, usage
// and finish reason from the turn projection, status and error from the
// turn's last ending event, items from the item-event projection.
std::vector<ThreadHistoryTurn> history_turns(const std::string& thread_id, const ThreadEntry& entry) {
  std::vector<ThreadHistoryTurn> turns;
  // The returned pointer points into turns and is invalidated by a later push_back, so it is
  // looked up afresh for each event or record.
  const auto find = [&](std::string_view turn_id) -> ThreadHistoryTurn* {
    for (ThreadHistoryTurn& turn : turns) {
      if (turn.turn_id == turn_id) return &turn;
    }
    return nullptr;
  };
  for (thread::TurnRecord& record : thread::projection::project_turns_from_events(thread_id, entry.events)) {
    // A turn starts as InProgress and keeps that status unless the next loop meets an ending event
    // for it.
    turns.push_back(ThreadHistoryTurn{std::move(record.turn_id), record.created_at, record.completed_at,
                                      ThreadHistoryTurnStatus::InProgress, std::nullopt, std::move(record.usage),
                                      std::move(record.finish_reason), {}});
  }
  for (const events::EventEnvelope& envelope : entry.events) {
    const events::EventKind kind = envelope.event.variant();
    if (kind != events::EventKind::TurnCompleted && kind != events::EventKind::TurnFailed &&
        kind != events::EventKind::TurnInterrupted) {
      continue;
    }
    ThreadHistoryTurn* turn = find(envelope.event.turn_id().value_or(""));
    if (turn == nullptr) continue;
    // A later ending event replaces an earlier one completely: a turn that failed and then
    // completed must not keep the old error text.
    turn->error.reset();
    if (kind == events::EventKind::TurnCompleted) {
      turn->status = ThreadHistoryTurnStatus::Completed;
    } else if (kind == events::EventKind::TurnInterrupted) {
      turn->status = ThreadHistoryTurnStatus::Interrupted;
    } else {
      turn->status = ThreadHistoryTurnStatus::Failed;
      const kelvo_base::Json payload = envelope.event.payload_json();
      // A failed turn whose payload has no string under "error" is still Failed, only without an
      // error text.
      if (const kelvo_base::Json* error = payload.find("error"); error != nullptr && error->if_string() != nullptr) {
        turn->error = *error->if_string();
      }
    }
  }
  for (thread::ThreadItemTurnRecord& record : thread::projection::project_thread_item_events(entry.item_events)) {
    ThreadHistoryTurn* turn = find(record.turn_id);
    // Item events may name a turn that the event log does not yield. It is added here without
    // completion time, usage or finish reason, and stays InProgress because the ending events have
    // already been applied.
    if (turn == nullptr) {
      turns.push_back(ThreadHistoryTurn{record.turn_id, record.created_at, std::nullopt,
                                        ThreadHistoryTurnStatus::InProgress, std::nullopt, std::nullopt,
                                        std::nullopt, {}});
      turn = &turns.back();
    }
    turn->items = std::move(record.items);
  }
  // Turns added from item events sit at the end until this sort puts them in place. Being stable,
  // it leaves turns with equal creation times in the order they were added.
  std::stable_sort(turns.begin(), turns.end(),
                   [](const ThreadHistoryTurn& a, const ThreadHistoryTurn& b) { return a.created_at < b.created_at; });
  return turns;
}

}  // namespace

// The mutex guards threads and everything in its entries. appendable and readable do not lock, so
// the caller must already hold the mutex; store_metadata, archive and remove lock it themselves
// and must not be called while it is held, since std::mutex is not recursive.
struct InMemoryThreadStore::State {
  std::mutex mutex;
  // std::less<> lets readable search by string_view without building a string.
  std::map<std::string, ThreadEntry, std::less<>> threads;

  // The entry of a thread whose logs may grow, created when missing.
  ThreadEntry& appendable(const std::string& thread_id) {
    // The check comes before operator[], which would otherwise leave an empty entry behind for a
    // bad id.
    thread::validate_saved_thread_id(thread_id);
    ThreadEntry& entry = threads[thread_id];
    if (entry.archived) throw_archived(thread_id);
    return entry;
  }

  // The entry of a stored thread with metadata (archived or not), or nullptr.
  ThreadEntry* readable(std::string_view thread_id) {
    // The pointer returned below is to be used only while the mutex is held, as a concurrent
    // remove would destroy the entry.
    if (!is_saved_thread_id(thread_id)) return nullptr;
    const auto it = threads.find(thread_id);
    if (it == threads.end() || !it->second.metadata) return nullptr;
    return &it->second;
  }

  // Metadata may be stored for an archived thread too (it stays archived):
  // only its logs are closed.
  ThreadMetadata store_metadata(ThreadMetadata metadata) {
    thread::validate_thread_workspace(metadata.workspace);
    thread::validate_saved_thread_id(metadata.thread_id);
    std::lock_guard lock(mutex);
    // Only the metadata is replaced; logs already gathered under this id stay. Creating a thread
    // that exists therefore overwrites its metadata and raises no error.
    threads[metadata.thread_id].metadata = metadata;
    return metadata;
  }

  // Returns false only for an unknown thread; archiving twice gives true both times. A thread with
  // logs alone can be archived too.
  bool archive(const std::string& thread_id) {
    thread::validate_saved_thread_id(thread_id);
    std::lock_guard lock(mutex);
    const auto it = threads.find(thread_id);
    if (it == threads.end()) return false;
    it->second.archived = true;
    return true;
  }

  // Drops metadata, logs and the archived mark together, so the same id can afterwards be used
  // again as a new thread.
  bool remove(const std::string& thread_id) {
    thread::validate_saved_thread_id(thread_id);
    std::lock_guard lock(mutex);
    return threads.erase(thread_id) > 0;
  }
};

InMemoryThreadStore::InMemoryThreadStore(std::filesystem::path local_root)
    : InMemoryThreadStore(std::make_shared<State>(), std::move(local_root)) {}

// The state must not be null: the methods dereference it without checking.
InMemoryThreadStore::InMemoryThreadStore(std::shared_ptr<State> state, std::filesystem::path local_root)
    : state_(std::move(state)), local_root_(std::move(local_root)) {}

InMemoryThreadStore::~InMemoryThreadStore() = default;

std::string InMemoryThreadStore::id() const { return kInMemoryThreadStoreId; }

std::filesystem::path InMemoryThreadStore::local_thread_root() const { return local_root_; }

std::optional<artifacts::ContextArtifactStore> InMemoryThreadStore::context_artifact_store() const {
  return std::nullopt;
}

kelvo_base::Task<ThreadMetadata> InMemoryThreadStore::create_thread(ThreadMetadata metadata) {
  co_return state_->store_metadata(std::move(metadata));
}

// Does the same as create_thread, so updating an unknown thread creates it.
kelvo_base::Task<ThreadMetadata> InMemoryThreadStore::update_thread_metadata(ThreadMetadata metadata) {
  co_return state_->store_metadata(std::move(metadata));
}

kelvo_base::Task<std::vector<ThreadMetadata>> InMemoryThreadStore::list_threads() {
  thread::ThreadListQuery unlimited;  // named: g++ 12 mishandles a braced temporary inside co_await
  // This is a virtual call, so a derived class that overrides list_threads_page changes this list
  // as well.
  thread::ThreadListPage page = co_await list_threads_page(std::move(unlimited));
  co_return std::move(page.threads);
}

kelvo_base::Task<thread::ThreadListPage> InMemoryThreadStore::list_threads_page(thread::ThreadListQuery query) {
  // Parsed before the lock is taken, so a bad cursor fails before any metadata is copied.
  const std::uint64_t offset = parse_list_cursor(query.cursor);
  std::vector<ThreadMetadata> all;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, entry] : state_->threads) {
      if (entry.metadata && !entry.archived) all.push_back(*entry.metadata);
    }
  }
  // Newest first; equal times by thread id, descending, so that the order
  // never depends on insertion.
  std::stable_sort(all.begin(), all.end(), [](const ThreadMetadata& a, const ThreadMetadata& b) {
    if (!same_instant(a.updated_at, b.updated_at)) return a.updated_at > b.updated_at;
    return a.thread_id > b.thread_id;
  });
  const std::uint64_t total = all.size();
  // An offset past the end, for instance after threads were deleted, gives an empty page instead
  // of an error.
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t count = query.limit.value_or(total - start);
  // Comparing with what remains avoids overflow in start + count for a huge limit. With 5 threads,
  // start 4 and limit 2, one remains and end is 5.
  const std::uint64_t end = count > total - start ? total : start + count;
  thread::ThreadListPage page;
  page.threads.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  if (end < total) page.next_cursor = std::to_string(end);
  // With 10 threads, start 4 and limit 3, the next cursor is "7" and the backwards cursor "1".
  // From start 2 the subtraction would go below zero, so the cursor is "0".
  if (start > 0) page.backwards_cursor = std::to_string(count > start ? 0 : start - count);
  co_return page;
}

kelvo_base::Task<std::optional<ThreadMetadata>> InMemoryThreadStore::load_thread_metadata(std::string thread_id) {
  // No co_await happens while the guard lives, so the mutex is released on the thread that locked
  // it. The metadata is copied out before that release.
  std::lock_guard lock(state_->mutex);
  const ThreadEntry* entry = state_->readable(thread_id);
  if (entry == nullptr) co_return std::nullopt;
  co_return entry->metadata;
}

kelvo_base::Task<std::optional<thread::ThreadSnapshot>> InMemoryThreadStore::load_thread(std::string thread_id) {
  ThreadEntry copy;
  {
    std::lock_guard lock(state_->mutex);
    const ThreadEntry* entry = state_->readable(thread_id);
    if (entry == nullptr) co_return std::nullopt;
    copy = *entry;
  }
  // Must run before the return below moves copy.events away. It works on the copy, so other
  // callers are not held up by the projection.
  std::vector<thread::TurnRecord> turns = thread::projection::project_turns_from_events(thread_id, copy.events);
  co_return thread::ThreadSnapshot{std::move(*copy.metadata), std::move(copy.events), std::move(turns),
                                   std::move(copy.item_events), std::move(copy.extension_states)};
}

// Pages run from the newest turns back to older ones, while the turns within a page stay oldest
// first. An unknown thread gives nullopt, but a cursor that cannot be used throws.
kelvo_base::Task<std::optional<thread::history::ThreadHistoryPage>> InMemoryThreadStore::read_history_page(
    std::string thread_id, thread::ThreadHistoryPageRequest request) {
  ThreadEntry copy;
  {
    std::lock_guard lock(state_->mutex);
    const ThreadEntry* entry = state_->readable(thread_id);
    if (entry == nullptr) co_return std::nullopt;
    copy = *entry;
  }
  std::vector<ThreadHistoryTurn> turns = history_turns(thread_id, copy);
  std::size_t end = turns.size();
  if (request.before) {
    const auto [cursor_thread, cursor_turn] = decode_history_cursor(*request.before);
    if (cursor_thread != thread_id) throw kelvo_base::Error("history cursor belongs to a different thread");
    // A named reference: clang 14 cannot capture a structured binding.
    const auto& turn_id = cursor_turn;
    const auto it = std::find_if(turns.begin(), turns.end(),
                                 [&](const ThreadHistoryTurn& turn) { return turn.turn_id == turn_id; });
    if (it == turns.end()) throw kelvo_base::Error("history cursor no longer exists");
    // The cursor's turn was already on the page it came from, so it becomes the exclusive end of
    // this one.
    end = static_cast<std::size_t>(it - turns.begin());
  }
  // A limit of 0 is raised to 1, so a page holds at least one turn whenever one is left and paging
  // always moves on.
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit, 1, 200);
  const std::uint64_t budget = std::max<std::uint64_t>(request.max_bytes, 1);
  std::size_t start = end;
  std::uint64_t bytes = 0;
  // Walks back from end, adding the JSON size of each turn. With five turns of 40 bytes, a budget
  // of 100 and a high limit, the sizes run 40, 80, 120; the third exceeds the budget, so start
  // stays 3 and the page holds turns 3 and 4.
  while (start > 0 && end - start < limit) {
    bytes += kelvo_base::to_json_string(turns[start - 1]).size();
    if (start < end && bytes > budget) break;  // the newest turn always fits
    --start;
  }
  thread::history::ThreadHistoryPage page{std::move(*copy.metadata), {}, std::nullopt};
  page.turns.assign(std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(end)));
  // Read from page.turns because the turns have been moved out of the vector. front() exists here:
  // a start above 0 means the loop took at least one turn.
  if (start > 0) page.before = encode_history_cursor(thread_id, page.turns.front().turn_id);
  co_return page;
}

kelvo_base::Task<std::vector<extension_state::ExtensionStateRecord>> InMemoryThreadStore::load_extension_states(
    std::string thread_id) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->threads.find(thread_id);
  // Unlike the other loads, this needs no metadata: a thread with only logs returns its records,
  // and an unknown or malformed id gives an empty list.
  if (it == state_->threads.end()) co_return std::vector<extension_state::ExtensionStateRecord>{};
  co_return it->second.extension_states;
}

kelvo_base::Task<void> InMemoryThreadStore::validate_thread_mutation(std::string thread_id,
                                                                     bool require_not_archived) {
  thread::validate_saved_thread_id(thread_id);
  std::lock_guard lock(state_->mutex);
  // The id is checked even when archived threads are allowed. An unknown thread passes both ways,
  // as a first append would create it.
  if (!require_not_archived) co_return;
  if (const auto it = state_->threads.find(thread_id); it != state_->threads.end() && it->second.archived) {
    throw_archived(thread_id);
  }
  co_return;
}

kelvo_base::Task<bool> InMemoryThreadStore::archive_thread(std::string thread_id) {
  // State::archive takes the lock itself; locking here as well would lock the same mutex twice.
  co_return state_->archive(thread_id);
}

kelvo_base::Task<bool> InMemoryThreadStore::delete_thread(std::string thread_id) {
  co_return state_->remove(thread_id);
}

kelvo_base::Task<void> InMemoryThreadStore::append_event(std::string thread_id, events::EventEnvelope envelope) {
  // Locked before appendable looks up the entry and held until the push is done. If appendable
  // throws, nothing is added and the guard still unlocks.
  std::lock_guard lock(state_->mutex);
  state_->appendable(thread_id).events.push_back(std::move(envelope));
  co_return;
}

kelvo_base::Task<void> InMemoryThreadStore::append_item_event(std::string thread_id,
                                                              thread::ThreadItemEvent event) {
  std::lock_guard lock(state_->mutex);
  // Kept apart from the event log: these records supply the items of history turns, while status
  // and error come from events.
  state_->appendable(thread_id).item_events.push_back(std::move(event));
  co_return;
}

kelvo_base::Task<void> InMemoryThreadStore::append_extension_state(std::string thread_id,
                                                                   extension_state::ExtensionStateRecord record) {
  std::lock_guard lock(state_->mutex);
  state_->appendable(thread_id).extension_states.push_back(std::move(record));
  co_return;
}

// The one State made here goes to every store from create(), so threads survive a store's
// destruction while the factory or another store remains.
InMemoryThreadStoreFactory::InMemoryThreadStoreFactory(std::filesystem::path local_root)
    : state_(std::make_shared<InMemoryThreadStore::State>()), local_root_(std::move(local_root)) {}

std::string InMemoryThreadStoreFactory::id() const { return kInMemoryThreadStoreId; }

std::shared_ptr<thread::ThreadStore> InMemoryThreadStoreFactory::create() const {
  return std::make_shared<InMemoryThreadStore>(state_, local_root_);
}

}  // namespace kelvo_api::thread_store_testing
