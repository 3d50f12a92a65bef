// The thread index ("thread-index.json": every thread with its last update,
// newest first), its lock ("thread-index.lock", an flock shared by every
// process using the root) and its dirty marker ("thread-index.dirty",
// present while a transaction has changed thread files but not yet rewritten
// the index). Every change of a thread's metadata, every archive and every
// deletion is one index transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kIndexFile = "thread-index.json";
inline constexpr std::string_view kIndexLockFile = "thread-index.lock";
inline constexpr std::string_view kIndexDirtyFile = "thread-index.dirty";
inline constexpr std::chrono::seconds kIndexLockTimeout{5};

struct ThreadIndexEntry {
  std::string thread_id;
  kelvo_base::DateTime updated_at;
  friend bool operator==(const ThreadIndexEntry&, const ThreadIndexEntry&) = default;
};

struct ThreadIndex {
  std::uint32_t version = 1;
  std::vector<ThreadIndexEntry> threads;
  friend bool operator==(const ThreadIndex&, const ThreadIndex&) = default;
};

// What a transaction's operation asks of the index when it succeeds.
struct IndexUpsert {
  ThreadIndexEntry entry;
};
struct IndexRemove {
  std::string thread_id;
};
struct IndexUnchanged {};
using ThreadIndexChange = std::variant<IndexUpsert, IndexRemove, IndexUnchanged>;

// The JSON form; "updatedAt" as nine integers (year, day of year, hour,
// minute, second, nanosecond, offset hours, minutes, seconds).
kelvo_base::Json index_to_json(const ThreadIndex& index);
// The index file's text: pretty-printed index_to_json.
std::string index_text(const ThreadIndex& index);
ThreadIndex index_from_json(const kelvo_base::Json& json);
// The index of a text exactly in index_text's form (the same as the JSON
// parse of it gives); nothing for any other text, which the JSON parser
// reads (or rejects) instead.
std::optional<ThreadIndex> read_written_index_text(std::string_view text);

// Newest first by instant, then thread id descending by bytes; stable.
void sort_thread_index_entries(std::vector<ThreadIndexEntry>& entries);
void upsert_thread_index_entry(std::vector<ThreadIndexEntry>& entries, ThreadIndexEntry entry);

// Blocking file routines.
std::optional<ThreadIndex> load_thread_index(const fs::path& root);
ThreadIndex load_or_rebuild_thread_index(const fs::path& root);
ThreadIndex rebuild_thread_index(const fs::path& root);
std::vector<ThreadIndexEntry> scan_thread_index_entries(const fs::path& root);
void write_thread_index(const fs::path& root, const ThreadIndex& index);
// Removes the old temporaries that killed writers left in the root, at most
// once per kelvo_base::kStaleTemporaryAge: on the blocking pool when called
// on a runtime's thread (nobody waits for it), in place otherwise.
void sweep_thread_root_later(const fs::path& root);
// Under the index lock.
void mark_thread_index_dirty(const fs::path& root);
void clear_thread_index_dirty(const fs::path& root);
bool thread_index_dirty_or_unknown(const fs::path& root);

// The open lock file holding the lock; closing it releases the lock.
class IndexLock {
 public:
  IndexLock() = default;
  explicit IndexLock(int fd) : fd_(fd) {}
  IndexLock(IndexLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  IndexLock& operator=(IndexLock&& other) noexcept;
  ~IndexLock();
  void release() noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Tries every 2 ms until the time-out ("timed out waiting for thread index
// lock <path>"), sleeping on the runtime's timer in between.
kelvo_base::Task<IndexLock> acquire_thread_index_lock(fs::path root, std::chrono::steady_clock::duration timeout);

// Under the lock, on the blocking pool: `operation` runs; the lock is
// released whatever the outcome.
kelvo_base::Task<void> with_thread_index_lock(fs::path root, std::function<void()> operation);

// What a transaction's operation may cost: Light ones read and write only a
// thread's small metadata file (no log, no scan), and may run in place.
enum class TransactionWeight { Heavy, Light };

// One index transaction in a task of its own (it runs to its end even when
// the caller stops waiting): lock, load or rebuild, dirty marker, the
// operation (blocking; it returns the index change), index rewrite, marker
// removed. A failed operation leaves the marker for the next reader. The
// work runs on the blocking pool, or in place for a Light operation on a
// small, whole index. Transactions of this process on the root that wait
// meanwhile go in with the next turn of the lock, each as its own operation
// in order, under one marker and before one rewrite; each still fails alone,
// and each fails for the lock only after its own time-out.
kelvo_base::Task<void> mutate_thread_index(fs::path root, std::function<ThreadIndexChange()> operation,
                                           TransactionWeight weight = TransactionWeight::Heavy);

// The page of the thread listing that the query names; see the store.
kelvo_base::Task<kelvo_api::thread::ThreadListPage> list_indexed_threads(fs::path root,
                                                                          kelvo_api::thread::ThreadListQuery query);

// The decimal offset of a listing cursor; anything malformed counts as 0.
std::uint64_t parse_list_cursor(const std::optional<std::string>& cursor) noexcept;

}  // namespace kelvo_ext_jsonl_thread_store::store
