// The JSONL thread store's operations over a thread root: creating,
// reading, listing, archiving and deleting threads, and appending to their
// logs. A thread's events are appended here (append_event, or queued by
// defer_event and written in batches by store/event_queue.cpp); an append
// never creates a thread, and a turn's end writes the metadata its items
// left waiting. The line format and the write itself are store/files.hpp's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/idle.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/history/history.hpp"
#include "kelvo_ext_jsonl_thread_store/jsonl_thread_store.hpp"
#include "kelvo_ext_jsonl_thread_store/store/event_queue.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/index.hpp"
#include "kelvo_ext_jsonl_thread_store/store/log_cache.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"
#include "kelvo_ext_jsonl_thread_store/store/removal.hpp"

namespace kelvo_ext_jsonl_thread_store {

namespace fs = std::filesystem;
namespace th = kelvo_api::thread;
using kelvo_api::extension_state::ExtensionStateRecord;
using kelvo_api::events::EventEnvelope;
using kelvo_api::events::EventKind;
using th::ThreadMetadata;

namespace {

bool saved_id(std::string_view thread_id) noexcept {
  if (thread_id == store::kReservedDirectory) return false;
  try {
    th::validate_saved_thread_id(thread_id);
    return true;
  } catch (const std::exception&) {
    // An id that fails validation names no saved thread.
    return false;
  }
}

// The folder of a thread that an append may write into: appends never create
// a thread, so a thread removed meanwhile never comes back through one. An
// append to a log that the store holds open, still at its place, skips the
// check: the log's own folder is there.
fs::path appendable_thread_dir(const fs::path& root, const std::string& thread_id) {
  store::ensure_thread_not_archived(root, thread_id);
  fs::path dir = store::thread_dir(root, thread_id);
  if (!store::is_real_directory(dir)) {
    // A folder removed by hand: its logs, if held open, are let go.
    store::forget_held_logs(dir);
    throw kelvo_base::Error("thread " + thread_id + " does not exist");
  }
  return dir;
}

std::vector<ExtensionStateRecord> read_extension_states(const fs::path& root, const std::string& thread_id) {
  // The log's parsed lines are kept between reads (store/log_cache): a read
  // parses only what was appended since, and prints every warning again.
  store::ExtensionStates states =
      store::cached_extension_states(store::thread_dir(root, thread_id) / store::kExtensionStateFile);
  if (states.skipped != 0) {
    states.records.push_back(kelvo_api::lifecycle::turn_lifecycle_corruption_marker(thread_id, states.skipped));
  }
  return std::move(states.records);
}

// The history index is derived from the logs and every read brings it up to
// date first, so appends need not: it catches up once a turn ends (one
// transaction for the whole turn instead of one per item), which leaves it
// current for whoever reads a thread at rest.
bool ends_turn(EventKind kind) {
  return kind == EventKind::TurnCompleted || kind == EventKind::TurnFailed || kind == EventKind::TurnInterrupted;
}

// Only a thread whose history was read once has an index to keep current:
// the first read builds it from the logs, so a thread nobody pages through
// (every one-shot run) never pays for creating the database.
kelvo_base::Task<void> sync_history(fs::path dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir / history::kHistoryFile, ec))) co_return;
  auto job = kelvo_base::spawn_blocking([dir] { history::sync_blocking(dir); });
  co_await std::move(job);
}

// A thread's metadata.json and the thread index are rewritten at once for a
// turn's prompt (it names the thread, counts it and makes it the newest one
// for every process) and for the others (answers, tool calls and results,
// reasoning, provider metadata) only with the next write: the next prompt,
// a change of the metadata, the turn's end, or a second after the last
// write. The log holds those items at once, so a process killed before that
// write loses no title; the answers it counted meanwhile are counted again
// from the log when its turn is recovered (the runtime's resume), and the
// thread's time is at most that of its last write. Reads in this process
// see the later time and count meanwhile.
constexpr std::chrono::seconds kMetadataWriteInterval{1};

// What the items put off add to the file's metadata.
struct PutOff {
  kelvo_base::DateTime updated_at;
  std::uint32_t messages = 0;  // answers counted
};

std::uint32_t add_messages(std::uint32_t count, std::uint32_t more) {
  return more > std::numeric_limits<std::uint32_t>::max() - count ? std::numeric_limits<std::uint32_t>::max()
                                                                  : count + more;
}

struct UnwrittenMetadata {
  std::optional<PutOff> put_off;  // of the items put off
  kelvo_base::DateTime written;   // this process's last write
};

class UnwrittenMetadataTable {
 public:
  // True when the item's write is put off (noted here).
  bool defer(const std::string& key, const kelvo_api::transcript::TranscriptItem& item) {
    if (std::holds_alternative<kelvo_api::transcript::UserMessage>(item)) return false;
    std::lock_guard lock(mutex_);
    auto found = threads_.find(key);
    if (found == threads_.end()) return false;
    // The store's clock (replaceable in tests); one that went back writes.
    const kelvo_base::DateTime now = store::now_utc();
    if (now < found->second.written || !(now < found->second.written.plus(kMetadataWriteInterval))) return false;
    std::optional<PutOff>& put_off = found->second.put_off;
    if (!put_off) put_off.emplace();
    put_off->updated_at = now;
    if (store::counts_as_message(item)) put_off->messages = add_messages(put_off->messages, 1);
    return true;
  }
  bool pending(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = threads_.find(key);
    return found != threads_.end() && found->second.put_off.has_value();
  }
  // Inside the index transaction of a write: what it writes, the noted
  // items have; a failed write notes them again.
  std::optional<PutOff> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = threads_.find(key);
    if (found == threads_.end()) return std::nullopt;
    return std::exchange(found->second.put_off, std::nullopt);
  }
  void give_back(const std::string& key, const std::optional<PutOff>& taken) {
    std::lock_guard lock(mutex_);
    auto found = threads_.find(key);
    if (found == threads_.end() || !taken) return;
    if (!found->second.put_off) {
      found->second.put_off = taken;
      return;
    }
    // Items put off while the write failed: both sets wait.
    found->second.put_off->messages = add_messages(found->second.put_off->messages, taken->messages);
  }
  void written(const std::string& key) {
    std::lock_guard lock(mutex_);
    threads_[key].written = store::now_utc();
  }
  // A write of the metadata for another cause: only a thread this process
  // already writes for its items counts it as its last write.
  void rewritten(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = threads_.find(key);
    if (found != threads_.end()) found->second.written = store::now_utc();
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    threads_.erase(key);
  }
  void clear() noexcept {
    std::lock_guard lock(mutex_);
    threads_.clear();
  }
  // `counted_by_file`: the metadata's count is the file's, which lacks the
  // answers put off. One counted from the log has them, and the load that
  // counted them wrote that count to the file (or left none, and the next
  // write counts from the log again): they are no longer to add.
  ThreadMetadata overlay(const std::string& key, ThreadMetadata metadata, bool counted_by_file = true) {
    std::lock_guard lock(mutex_);
    auto found = threads_.find(key);
    if (found == threads_.end() || !found->second.put_off) return metadata;
    PutOff& put_off = *found->second.put_off;
    if (metadata.updated_at < put_off.updated_at) metadata.updated_at = put_off.updated_at;
    if (!counted_by_file) put_off.messages = 0;
    metadata.message_count = add_messages(metadata.message_count, put_off.messages);
    return metadata;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, UnwrittenMetadata> threads_;
};

UnwrittenMetadataTable& unwritten_metadata() {
  static UnwrittenMetadataTable table;
  return table;
}

std::string unwritten_key(const fs::path& root, const std::string& thread_id) {
  return store::thread_dir(root, thread_id).lexically_normal().string();
}

// What an append to a thread needs besides its record: the id checked and
// the paths made from it. They depend on the root and the id alone, so they
// are made once per thread, not for every event of its turns.
struct AppendPaths {
  std::string root;  // the native text of the root they were made under
  fs::path dir;
  fs::path events;
  fs::path item_events;
  fs::path metadata;
  std::string unwritten_key;
};

class AppendPathsCache {
 public:
  // Throws for an id no thread can be saved under, as the check itself does.
  std::shared_ptr<const AppendPaths> find(const fs::path& root, const std::string& thread_id) {
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(thread_id);
      if (found != entries_.end() && found->second->root == root.native()) return found->second;
    }
    th::validate_saved_thread_id(thread_id);
    auto made = std::make_shared<AppendPaths>();
    made->root = root.native();
    made->dir = store::thread_dir(root, thread_id);
    made->events = made->dir / store::kEventsFile;
    made->item_events = made->dir / store::kItemEventsFile;
    made->metadata = made->dir / store::kMetadataFile;
    made->unwritten_key = unwritten_key(root, thread_id);
    std::lock_guard lock(mutex_);
    // A long-lived process that wrote to many threads starts over.
    if (entries_.size() >= kMaxEntries && !entries_.contains(thread_id)) entries_.clear();
    entries_.insert_or_assign(thread_id, made);
    return made;
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const AppendPaths>> entries_;
};

// The room of an event record's buffer that stays with its thread.
constexpr std::size_t kKeptRecordRoom = 64 * 1024;

AppendPathsCache& append_paths() {
  // Never destroyed: appends on other threads may still run at exit.
  static AppendPathsCache* const cache = new AppendPathsCache;
  return *cache;
}

// Metadata files are a few kilobytes, growing by a turn id (about 40 bytes)
// for each turn whose usage they count; a larger one is read on the
// blocking pool as before.
constexpr std::size_t kInlineMetadataBytes = 1024 * 1024;

// The file's text, when it is a regular file small enough to read in place;
// nothing otherwise (and for any failure: the caller reads it the slow way).
std::optional<std::string> small_metadata_text(const fs::path& path) noexcept {
  try {
    return kelvo_base::read_regular_file(path, kInlineMetadataBytes);
  } catch (const std::exception&) {
    // The slow read below meets the same failure and reports it.
    return std::nullopt;
  }
}

// Files this small are read in place, like an append's write: the hop to the
// blocking pool and back cost more than the read itself, and a one-shot run
// made several of them on its answer's path. Larger files, and any that
// cannot be looked at, are read on the pool as before.
constexpr off_t kInPlaceReadBytes = 64 * 1024;

// Whether the files at `paths` (a missing one counts as empty) are regular
// files of at most kInPlaceReadBytes together.
bool small_enough_in_place(std::initializer_list<fs::path> paths) noexcept {
  off_t total = 0;
  for (const fs::path& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    // A FIFO or device would block the worker: the pool reads (and refuses) it.
    if (!S_ISREG(st.st_mode)) return false;
    total += st.st_size;
    if (total > kInPlaceReadBytes) return false;
  }
  return true;
}

// `read` in place when `small` and on a runtime worker, else on the blocking
// pool; its value or its exception either way.
template <typename F>
kelvo_base::Task<std::invoke_result_t<F&>> read_small_in_place(bool small, F read) {
  if (small && kelvo_base::on_runtime_worker()) co_return read();
  auto job = kelvo_base::spawn_blocking(std::move(read));
  co_return co_await std::move(job);
}

// What an untitled thread's title depends on besides its metadata file: its
// event log, as a file (or as there being none). Nothing when that cannot be
// told (anything but a regular file).
struct LogState {
  bool present = false;
  store::FileIdentity identity;
  friend bool operator==(const LogState&, const LogState&) = default;
};
std::optional<LogState> log_state(const fs::path& log) noexcept {
  // One lstat: every metadata read and write of an untitled thread asks.
  bool missing = false;
  if (const std::optional<store::FileIdentity> identity = store::regular_file_identity(log, missing)) {
    return LogState{true, *identity};
  }
  if (missing) return LogState{};
  return std::nullopt;
}

// The metadata last read per thread folder, with the file that held it (or,
// when the file could not be told the same at both ends of its read, the
// text it was parsed from). A turn asks for the same metadata several
// times between two rewrites (its overrides, its model selection, its remote
// route, for every tool call): while the file is the one read (a stat), or
// holds the same text (a small read in place), the kept metadata answers
// instead of a hop to the blocking pool for a read and a parse. The text is
// not kept beside a file's identity: a long thread's file names every turn,
// and a file whose identity changed is read again. Only
// metadata that is the file's own text is kept (no title taken from the log,
// no repair), so the text alone decides it; or metadata left untitled by a
// log that names nothing, kept with the log's state and answered only while
// both files are the ones read (a prompt appended to the log titles it).
class MetadataReadCache {
 public:
  std::optional<ThreadMetadata> find(const std::string& key, std::string_view text) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.log || !found->second.text || *found->second.text != text) {
      return std::nullopt;
    }
    return found->second.metadata;
  }
  // `log` is the thread's event log, looked at only for an untitled entry.
  std::optional<ThreadMetadata> find(const std::string& key, const store::FileIdentity& identity,
                                     const fs::path& log) {
    std::optional<LogState> needed;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      if (found == entries_.end() || found->second.identity != identity) return std::nullopt;
      if (!found->second.log) return found->second.metadata;
      needed = found->second.log;
    }
    // The log is looked at unlocked; the entry is taken only if it is still the one looked for.
    const std::optional<LogState> now = log_state(log);
    if (!now || *now != *needed) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.identity != identity || found->second.log != needed) {
      return std::nullopt;
    }
    return found->second.metadata;
  }
  void remember(const std::string& key, std::string text, const ThreadMetadata& metadata,
                std::optional<store::FileIdentity> identity, std::optional<LogState> log = std::nullopt) {
    std::lock_guard lock(mutex_);
    // A process seldom holds more than a few threads open; a long-lived one
    // that walked many starts over rather than growing without end.
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    std::optional<std::string> kept;
    if (!identity) kept = std::move(text);
    entries_.insert_or_assign(key, Entry{std::move(kept), metadata, identity, log});
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
  void clear() noexcept {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    std::optional<std::string> text;              // only without an identity
    ThreadMetadata metadata;
    std::optional<store::FileIdentity> identity;  // of the file the metadata was read from
    std::optional<LogState> log;                  // untitled: the log it was read with
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

MetadataReadCache& metadata_reads() {
  static MetadataReadCache cache;
  return cache;
}

}  // namespace

bool store::remember_written_metadata(const fs::path& dir, const ThreadMetadata& metadata,
                                      const store::FileIdentity& identity) noexcept {
  try {
    std::optional<LogState> log;
    if (!metadata.title || kelvo_base::trim(*metadata.title).empty()) {
      // An untitled thread takes its title from its log: kept only while it has none.
      log = log_state(dir / store::kEventsFile);
      if (!log || log->present) return false;
    }
    metadata_reads().remember(dir.lexically_normal().string(), std::string(), metadata, identity, log);
    return true;
  } catch (...) {
    // Not kept: the next read reads the file.
    return false;
  }
}

void store::forget_known_metadata() noexcept { metadata_reads().clear(); }

std::shared_ptr<const ThreadMetadata> store::known_metadata(const fs::path& dir, std::size_t max_bytes) noexcept {
  try {
    const std::optional<store::FileIdentity> identity = store::regular_file_identity(dir / store::kMetadataFile);
    if (!identity || identity->size < 0 || static_cast<std::uint64_t>(identity->size) > max_bytes) {
      return nullptr;
    }
    std::optional<ThreadMetadata> found =
        metadata_reads().find(dir.lexically_normal().string(), *identity, dir / store::kEventsFile);
    if (!found) return nullptr;
    return std::make_shared<const ThreadMetadata>(std::move(*found));
  } catch (...) {
    // The caller reads the file.
    return nullptr;
  }
}

namespace {

// Whether a transaction that reads the thread's metadata file reads nothing
// else: the file small and whole, and titled (an untitled one takes its
// title from the log), or, with `untitled_if_uncounted`, not yet counting a
// message (the first message titles it without the log).
store::TransactionWeight metadata_weight(const fs::path& dir, bool untitled_if_uncounted) noexcept {
  try {
    // The file this process last wrote or read needs no read again: a long
    // thread's usage names every turn it counted.
    std::shared_ptr<const ThreadMetadata> parsed = store::known_metadata(dir, kInlineMetadataBytes);
    if (!parsed) {
      const std::optional<std::string> text = small_metadata_text(dir / store::kMetadataFile);
      if (!text) return store::TransactionWeight::Heavy;
      // A file that only the tolerant parse reads is repaired: heavy.
      parsed = store::parse_metadata_strict_shared(*text);
    }
    const bool titled = parsed->title && !kelvo_base::trim(*parsed->title).empty();
    if (titled || (untitled_if_uncounted && parsed->message_count == 0)) {
      return store::TransactionWeight::Light;
    }
  } catch (const std::exception&) {
    // Only the tolerant parse reads it: the heavy path repairs the file and warns.
  }
  return store::TransactionWeight::Heavy;
}

// The metadata write for an appended item (none: for the noted items alone)
// as one index transaction. The transaction runs to its end even when its
// caller stops waiting, so it holds the event (perhaps a long prompt, shared
// with the bus) itself.
kelvo_base::Task<void> write_turn_metadata(fs::path root, std::string thread_id,
                                           std::optional<kelvo_api::events::KelvoEvent> event,
                                           kelvo_base::DateTime fallback) {
  std::function<store::ThreadIndexChange()> operation = [root, thread_id, event = std::move(event),
                                                          fallback]() -> store::ThreadIndexChange {
    const kelvo_api::transcript::TranscriptItem* item = nullptr;
    if (event) item = &*kelvo_api::events::get<EventKind::TranscriptItemAppended>(*event).item;
    const std::string key = unwritten_key(root, thread_id);
    const std::optional<PutOff> taken = unwritten_metadata().take(key);
    try {
      const ThreadMetadata metadata =
          store::update_metadata_for_turn_item(root, thread_id, item, fallback, taken ? taken->messages : 0);
      unwritten_metadata().written(key);
      return store::IndexUpsert{{thread_id, metadata.updated_at}};
    } catch (...) {
      unwritten_metadata().give_back(key, taken);
      throw;
    }
  };
  const store::TransactionWeight weight = metadata_weight(store::thread_dir(root, thread_id), true);
  try {
    auto transaction = store::mutate_thread_index(root, std::move(operation), weight);
    co_await std::move(transaction);
  } catch (const kelvo_base::Error& error) {
    // The record is in the log already: only the metadata fell behind.
    throw th::IndexUpdateError(error, "metadata");
  }
}

}  // namespace

void store::forget_unwritten_metadata() noexcept { unwritten_metadata().clear(); }

fs::path default_thread_root(const fs::path& data_dir) { return data_dir / "threads"; }

JsonlThreadStore::JsonlThreadStore(fs::path root)
    : root_(std::move(root)),
      queue_(std::make_shared<store::EventQueue>(
          [root = root_](const std::string& thread_id) { (void)appendable_thread_dir(root, thread_id); })),
      ahead_(std::make_shared<ItemLogsAhead>()) {}

JsonlThreadStore::~JsonlThreadStore() { queue_->write_all(); }

void JsonlThreadStore::write_deferred_events() noexcept { queue_->write_all(); }

std::string JsonlThreadStore::id() const { return std::string(kStoreId); }
fs::path JsonlThreadStore::local_thread_root() const { return root_; }
std::optional<kelvo_api::artifacts::ContextArtifactStore> JsonlThreadStore::context_artifact_store() const {
  return std::nullopt;
}

kelvo_base::Task<ThreadMetadata> JsonlThreadStore::create_thread(ThreadMetadata metadata) {
  th::validate_saved_thread_id(metadata.thread_id);
  const fs::path dir = store::thread_dir(root_, metadata.thread_id);
  // A start that fails takes back the folder it made: left, it would be a
  // thread that no list shows. One there already is not this start's.
  struct stat st {};
  const bool made_here = ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
  std::exception_ptr failure;
  try {
    auto update = update_thread_metadata(std::move(metadata));
    co_return co_await std::move(update);
  } catch (...) {
    failure = std::current_exception();
  }
  if (made_here) {
    // By name, without reading the folder: under a descriptor limit (the
    // likely cause) a listing would fail as the start did.
    auto removing = kelvo_base::spawn_blocking([dir] {
      ::unlink((dir / store::kMetadataFile).c_str());
      if (::rmdir(dir.c_str()) != 0 && errno == ENOTEMPTY) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
    });
    co_await std::move(removing);
  }
  std::rethrow_exception(failure);
}

kelvo_base::Task<ThreadMetadata> JsonlThreadStore::update_thread_metadata(ThreadMetadata metadata) {
  queue_->write_all();
  (void)th::validate_thread_workspace(metadata.workspace);
  th::validate_saved_thread_id(metadata.thread_id);
  const fs::path root = root_;
  std::function<store::ThreadIndexChange()> operation = [root, metadata]() -> store::ThreadIndexChange {
    store::ensure_thread_not_archived(root, metadata.thread_id);
    store::write_metadata_file(store::thread_dir(root, metadata.thread_id) / store::kMetadataFile, metadata);
    return store::IndexUpsert{{metadata.thread_id, metadata.updated_at}};
  };
  // Writes the metadata it is given and reads no log.
  auto transaction = store::mutate_thread_index(root, std::move(operation), store::TransactionWeight::Light);
  co_await std::move(transaction);
  co_return metadata;
}

kelvo_base::Task<std::optional<ThreadMetadata>> JsonlThreadStore::modify_thread_metadata(
    std::string thread_id, std::function<void(ThreadMetadata&)> change) {
  queue_->write_all();
  th::validate_saved_thread_id(thread_id);
  const fs::path root = root_;
  auto result = std::make_shared<std::optional<ThreadMetadata>>();
  std::function<store::ThreadIndexChange()> operation = [root, thread_id, change,
                                                          result]() -> store::ThreadIndexChange {
    store::ensure_thread_not_archived(root, thread_id);
    const fs::path dir = store::thread_dir(root, thread_id);
    if (!store::is_real_directory(dir)) return store::IndexUnchanged{};
    bool plain = false;
    bool counted_by_file = false;
    ThreadMetadata metadata = store::load_or_infer_metadata(dir, root, thread_id, nullptr, &plain, &counted_by_file);
    // The items whose write was put off go with this write (at a turn's end
    // its token usage comes right before the turn's own end, which then has
    // nothing left to write); a failed write leaves them waiting. The change
    // sees the metadata as this process knows it.
    const std::string key = unwritten_key(root, thread_id);
    const std::optional<PutOff> taken = unwritten_metadata().take(key);
    std::optional<ThreadMetadata> before;
    try {
      if (plain) before = metadata;
      if (taken && counted_by_file) metadata.message_count = add_messages(metadata.message_count, taken->messages);
      change(metadata);
      (void)th::validate_thread_workspace(metadata.workspace);
      if (metadata.thread_id != thread_id) throw kelvo_base::Error("mismatched thread metadata");
    } catch (...) {
      unwritten_metadata().give_back(key, taken);
      throw;
    }
    if (taken && metadata.updated_at < taken->updated_at) metadata.updated_at = taken->updated_at;
    const kelvo_base::DateTime updated_at = metadata.updated_at;
    if (!taken && before && *before == metadata) {
      // A change that changed nothing (a repeat) rewrites nothing; the index
      // is rewritten only if its entry says otherwise.
      *result = unwritten_metadata().overlay(key, std::move(metadata));
      return store::IndexUpsert{{thread_id, updated_at}};
    }
    try {
      // `before` is the file's text as parsed: the write is then read back
      // without a parse where its changes allow.
      store::write_metadata_file(dir / store::kMetadataFile, metadata, before ? &*before : nullptr);
    } catch (...) {
      unwritten_metadata().give_back(key, taken);
      throw;
    }
    unwritten_metadata().rewritten(key);
    // Moved, not copied: a long thread's usage names every turn it counted.
    *result = unwritten_metadata().overlay(key, std::move(metadata));
    return store::IndexUpsert{{thread_id, updated_at}};
  };
  const store::TransactionWeight weight = metadata_weight(store::thread_dir(root, thread_id), false);
  auto transaction = store::mutate_thread_index(root, std::move(operation), weight);
  co_await std::move(transaction);
  co_return std::move(*result);
}

namespace {

// The metadata file's own count and time, and the messages logged after
// that time; nothing when the file is missing or no parse reads it (a read
// of the thread rebuilds such a file from the log).
struct MissedMessages {
  ThreadMetadata metadata;
  std::shared_ptr<const ThreadMetadata> parsed;  // the strict parse, when it read the file
  store::LoggedMessages logged;
};

std::optional<MissedMessages> missed_messages(const fs::path& dir) {
  const fs::path path = dir / store::kMetadataFile;
  // A damaged file, as one that does not parse: left to the loads that rebuild it.
  if (store::oversized_metadata(path)) return std::nullopt;
  std::optional<std::string> text = store::read_regular_file_if_exists(path, store::kMaxMetadataBytes);
  if (!text) return std::nullopt;
  MissedMessages missed;
  try {
    try {
      missed.parsed = store::parse_metadata_strict_shared(*text);
      missed.metadata = *missed.parsed;
    } catch (const std::exception&) {
      missed.metadata = store::parse_metadata_tolerant(*text).metadata;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  missed.logged = store::messages_logged_after(dir / store::kEventsFile, missed.metadata.updated_at);
  return missed;
}

}  // namespace

kelvo_base::Task<void> JsonlThreadStore::count_messages_missed_by_metadata(
    std::string thread_id, std::function<bool(std::string_view)> turn_live) {
  queue_->write_all();
  if (!saved_id(thread_id)) co_return;
  const fs::path root = root_;
  const std::string key = unwritten_key(root, thread_id);
  // What this process put off it writes itself.
  if (unwritten_metadata().pending(key)) co_return;
  // A look without the lock first: a sound thread has nothing to count and
  // takes no transaction.
  auto look = kelvo_base::spawn_blocking([root, thread_id, turn_live]() -> std::optional<store::LoggedMessages> {
    const fs::path dir = store::thread_dir(root, thread_id);
    if (!store::is_real_directory(dir)) return std::nullopt;
    std::optional<MissedMessages> missed = missed_messages(dir);
    if (!missed || missed->logged.count == 0) return std::nullopt;
    for (const std::string& turn_id : missed->logged.turn_ids) {
      if (turn_live(turn_id)) return std::nullopt;
    }
    return std::move(missed->logged);
  });
  std::optional<store::LoggedMessages> seen = co_await std::move(look);
  if (!seen) co_return;
  std::function<store::ThreadIndexChange()> operation = [root, thread_id, key,
                                                          seen = std::move(*seen)]() -> store::ThreadIndexChange {
    store::ensure_thread_not_archived(root, thread_id);
    const fs::path dir = store::thread_dir(root, thread_id);
    if (!store::is_real_directory(dir) || unwritten_metadata().pending(key)) return store::IndexUnchanged{};
    std::optional<MissedMessages> missed = missed_messages(dir);
    // Counted only as the look found them: a write meanwhile, or messages of
    // a turn the look did not ask about, leave the count to their writers.
    if (!missed || missed->logged.count != seen.count || missed->logged.turn_ids != seen.turn_ids) {
      return store::IndexUnchanged{};
    }
    ThreadMetadata& metadata = missed->metadata;
    metadata.message_count = add_messages(metadata.message_count, seen.count);
    // The time of the last message counted: what the file accounts for.
    if (metadata.updated_at < seen.last) metadata.updated_at = seen.last;
    store::write_metadata_file(dir / store::kMetadataFile, metadata, missed->parsed.get());
    unwritten_metadata().rewritten(key);
    return store::IndexUpsert{{thread_id, metadata.updated_at}};
  };
  auto transaction = store::mutate_thread_index(root, std::move(operation), store::TransactionWeight::Heavy);
  co_await std::move(transaction);
}

kelvo_base::Task<std::vector<ThreadMetadata>> JsonlThreadStore::list_threads() {
  th::ThreadListQuery unlimited;
  auto listing = list_threads_page(unlimited);
  th::ThreadListPage page = co_await std::move(listing);
  co_return std::move(page.threads);
}

kelvo_base::Task<th::ThreadListPage> JsonlThreadStore::list_threads_page(th::ThreadListQuery query) {
  queue_->write_all();
  const fs::path root = root_;
  auto probe = kelvo_base::spawn_blocking([root] { return store::path_queryable(root); });
  const bool exists = co_await std::move(probe);
  if (!exists) co_return th::ThreadListPage();
  auto listing = store::list_indexed_threads(root, std::move(query));
  co_return co_await std::move(listing);
}

kelvo_base::Task<std::optional<ThreadMetadata>> JsonlThreadStore::load_thread_metadata(std::string thread_id) {
  // The file as this process last read it reads no log: what waits in the
  // queue can go on waiting (its metadata is in the overlay). A fresh read
  // may infer the metadata from the log, so the queue goes first.
  if (!saved_id(thread_id)) co_return std::nullopt;
  const fs::path root = root_;
  const fs::path dir = store::thread_dir(root, thread_id);
  std::string key = unwritten_key(root, thread_id);
  // A stat (or two and a small read) in place, like an append's write.
  const fs::path path = dir / store::kMetadataFile;
  if (store::is_real_directory(dir)) {
    if (const std::optional<store::FileIdentity> identity = store::regular_file_identity(path)) {
      if (auto cached = metadata_reads().find(key, *identity, dir / store::kEventsFile)) {
        co_return unwritten_metadata().overlay(key, std::move(*cached));
      }
    }
    if (auto text = small_metadata_text(path)) {
      if (auto cached = metadata_reads().find(key, *text)) {
        co_return unwritten_metadata().overlay(key, std::move(*cached));
      }
    }
  }
  queue_->write_all();
  // The load may infer the metadata from the log: both count.
  const bool small = small_enough_in_place({path, dir / store::kEventsFile});
  auto job = read_small_in_place(small, [root, path, thread_id, key = std::move(key)]() -> std::optional<ThreadMetadata> {
    // The file's identity before its text is read and after the load: the
    // same at both ends, it is the file the text came from.
    const std::optional<store::FileIdentity> identity = store::regular_file_identity(path);
    const fs::path log = path.parent_path() / store::kEventsFile;
    const std::optional<LogState> log_before = log_state(log);
    std::optional<std::string> before = small_metadata_text(path);
    bool plain = false;
    bool counted_by_file = false;
    std::optional<ThreadMetadata> metadata = store::load_thread_metadata_sync(root, thread_id, &plain, &counted_by_file);
    // Kept only when no writer changed the file during the load.
    if (metadata && plain && before && small_metadata_text(path) == before) {
      const bool same_file = identity && store::regular_file_identity(path) == identity;
      metadata_reads().remember(key, std::move(*before), *metadata, same_file ? identity : std::nullopt);
    } else if (metadata && counted_by_file && identity && log_before && before &&
               (!metadata->title || kelvo_base::trim(*metadata->title).empty()) &&
               store::regular_file_identity(path) == identity && log_state(log) == log_before &&
               small_metadata_text(path) == before) {
      // Untitled, and the log names nothing: the file's own text as parsed,
      // while neither file changes.
      try {
        if (*store::parse_metadata_strict_shared(*before) == *metadata) {
          metadata_reads().remember(key, std::move(*before), *metadata, identity, log_before);
        }
      } catch (const std::exception&) {
        // Only the tolerant parse reads it: not kept.
      }
    }
    if (metadata) metadata = unwritten_metadata().overlay(key, std::move(*metadata), counted_by_file);
    return metadata;
  });
  co_return co_await std::move(job);
}

namespace {

// load_thread's read, or with `shown` load_thread_shown's (store/log_cache).
std::optional<th::ThreadSnapshot> read_thread(const fs::path& root, const std::string& thread_id, bool shown) {
  const fs::path dir = store::thread_dir(root, thread_id);
  if (!store::is_real_directory(dir)) return std::nullopt;
  // The log is read once: the title of untitled metadata comes from it too.
  // The logs' records parsed by earlier reads are kept (store/log_cache):
  // only what was appended since is parsed.
  const auto read_events = [&] {
    return shown ? store::cached_shown_events(dir / store::kEventsFile) : store::cached_events(dir / store::kEventsFile);
  };
  std::vector<EventEnvelope> events;
  if (!store::path_queryable(dir / store::kMetadataFile)) {
    try {
      events = read_events();
    } catch (const std::exception&) {
      // Neither metadata nor a readable log: no thread here, as the metadata read decides.
      return std::nullopt;
    }
  } else {
    events = read_events();
  }
  th::ThreadSnapshot snapshot;
  bool counted_by_file = false;
  ThreadMetadata metadata = store::load_or_infer_metadata(dir, root, thread_id, &events, nullptr, &counted_by_file);
  snapshot.metadata =
      unwritten_metadata().overlay(unwritten_key(root, thread_id), std::move(metadata), counted_by_file);
  snapshot.events = std::move(events);
  snapshot.turns = th::projection::project_turns_from_events(thread_id, snapshot.events);
  std::optional<std::vector<th::ThreadItemEvent>> item_events;
  if (shown) item_events = store::cached_shown_item_events(dir / store::kItemEventsFile, snapshot.turns);
  snapshot.item_events = item_events ? std::move(*item_events) : store::cached_item_events(dir / store::kItemEventsFile);
  snapshot.extension_states = read_extension_states(root, thread_id);
  return snapshot;
}

}  // namespace

kelvo_base::Task<std::optional<th::ThreadSnapshot>> JsonlThreadStore::load_thread(std::string thread_id) {
  queue_->write_all();
  if (!saved_id(thread_id)) co_return std::nullopt;
  auto job = kelvo_base::spawn_blocking(
      [root = root_, thread_id = std::move(thread_id)] { return read_thread(root, thread_id, false); });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::optional<th::ThreadSnapshot>> JsonlThreadStore::load_thread_shown(std::string thread_id) {
  queue_->write_all();
  if (!saved_id(thread_id)) co_return std::nullopt;
  auto job = kelvo_base::spawn_blocking(
      [root = root_, thread_id = std::move(thread_id)] { return read_thread(root, thread_id, true); });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::optional<std::vector<EventEnvelope>>> JsonlThreadStore::load_events_where(
    std::string thread_id, std::function<bool(const EventEnvelope&)> keep) {
  queue_->write_all();
  if (!saved_id(thread_id)) co_return std::nullopt;
  const fs::path root = root_;
  auto job = kelvo_base::spawn_blocking(
      [root, thread_id, keep = std::move(keep)]() -> std::optional<std::vector<EventEnvelope>> {
        const fs::path dir = store::thread_dir(root, thread_id);
        if (!store::is_real_directory(dir)) return std::nullopt;
        // load_thread's test of a thread: its metadata, or else a readable log.
        if (!store::path_queryable(dir / store::kMetadataFile)) {
          try {
            return store::cached_events_where(dir / store::kEventsFile, keep);
          } catch (const std::exception&) {
            return std::nullopt;
          }
        }
        return store::cached_events_where(dir / store::kEventsFile, keep);
      });
  co_return co_await std::move(job);
}

namespace {

// The kept fold of a thread's turns, or (for a log the fold cannot answer)
// its turns read whole without `except_turn_id`'s; nothing: no such thread.
using LoadedTurns = std::variant<std::monostate, store::KeptTurns, std::vector<th::TurnRecord>>;

LoadedTurns load_turns_sync(const fs::path& root, const std::string& thread_id, const std::string& except_turn_id) {
  const fs::path dir = store::thread_dir(root, thread_id);
  if (!store::is_real_directory(dir)) return std::monostate{};
  // The turns stay folded between reads (store/log_cache): a turn costs
  // what was appended since the last one, not the whole log.
  std::optional<store::KeptTurns> kept;
  if (!store::path_queryable(dir / store::kMetadataFile)) {
    try {
      kept = store::cached_turns_except(dir / store::kEventsFile, thread_id);
    } catch (const std::exception&) {
      // Neither metadata nor a readable log: no thread here, as the metadata read decides.
      return std::monostate{};
    }
  } else {
    kept = store::cached_turns_except(dir / store::kEventsFile, thread_id);
  }
  if (kept) return std::move(*kept);
  const std::string marker = ",\"turn_id\":" + kelvo_base::to_json_string(kelvo_base::Json(except_turn_id));
  // A log line of the turn, told from its start: only the writer's own
  // form counts (the envelope's scalar fields, "turn_id" right before
  // "event"; no string of those fields can hold an unescaped quote),
  // anything else is read.
  const auto skip = [&marker](std::string_view start) {
    if (!start.starts_with("{\"event_id\":")) return false;
    const std::size_t event = start.find(",\"event\":");
    return event != std::string_view::npos && start.substr(0, event).ends_with(marker);
  };
  const std::vector<EventEnvelope> events = store::load_events(root, thread_id, skip);
  std::vector<th::TurnRecord> turns = th::projection::project_turns_from_events(thread_id, events);
  // Records of the turn that the log's lines did not show in the writer's form.
  std::erase_if(turns, [&](const th::TurnRecord& turn) { return turn.turn_id == except_turn_id; });
  return turns;
}

// load_turns_sync on the blocking pool; nothing for an id the store keeps no
// thread under.
kelvo_base::Task<LoadedTurns> load_turns(fs::path root, std::string thread_id, std::string except_turn_id) {
  if (!saved_id(thread_id)) co_return LoadedTurns{};
  const fs::path dir = store::thread_dir(root, thread_id);
  const bool small = small_enough_in_place({dir / store::kEventsFile, dir / store::kMetadataFile});
  auto job = read_small_in_place(small, [root = std::move(root), thread_id = std::move(thread_id),
                                         except_turn_id = std::move(except_turn_id)] {
    return load_turns_sync(root, thread_id, except_turn_id);
  });
  co_return co_await std::move(job);
}

}  // namespace

kelvo_base::Task<std::optional<std::vector<th::TurnRecord>>> JsonlThreadStore::load_turns_except(
    std::string thread_id, std::string except_turn_id) {
  queue_->write_all();
  auto loading = load_turns(root_, std::move(thread_id), except_turn_id);
  LoadedTurns loaded = co_await std::move(loading);
  if (std::holds_alternative<std::monostate>(loaded)) co_return std::nullopt;
  if (auto* turns = std::get_if<std::vector<th::TurnRecord>>(&loaded)) co_return std::move(*turns);
  // Copied here rather than in the pool: the copy (the whole history) is
  // made where it is used, and the log's lock is not held meanwhile.
  co_return std::get<store::KeptTurns>(loaded).except(except_turn_id);
}

kelvo_base::Task<std::optional<th::SharedTurns>> JsonlThreadStore::load_shared_turns_except(
    std::string thread_id, std::string except_turn_id) {
  queue_->write_all();
  auto loading = load_turns(root_, std::move(thread_id), except_turn_id);
  LoadedTurns loaded = co_await std::move(loading);
  if (std::holds_alternative<std::monostate>(loaded)) co_return std::nullopt;
  th::SharedTurns shared;
  shared.except_turn_id = std::move(except_turn_id);
  if (auto* turns = std::get_if<std::vector<th::TurnRecord>>(&loaded)) {
    shared.turns = std::make_shared<const std::vector<th::TurnRecord>>(std::move(*turns));
  } else {
    // The fold itself, never changed once handed out: its appends go to a copy.
    std::shared_ptr<const th::projection::TurnProjection> fold = std::get<store::KeptTurns>(loaded).fold;
    const std::vector<th::TurnRecord>* kept = &fold->turns();
    shared.turns = std::shared_ptr<const std::vector<th::TurnRecord>>(std::move(fold), kept);
  }
  co_return shared;
}

kelvo_base::Task<std::optional<th::SharedTurns>> JsonlThreadStore::load_kept_turns(std::string thread_id,
                                                                                 KeptTurnsWork then) {
  queue_->write_all();
  if (!saved_id(thread_id)) co_return std::nullopt;
  const fs::path dir = store::thread_dir(root_, thread_id);
  // A short log is read in place by the load itself.
  if (small_enough_in_place({dir / store::kEventsFile, dir / store::kMetadataFile})) co_return std::nullopt;
  auto job = kelvo_base::spawn_blocking(
      [dir, thread_id, then = std::move(then)]() -> std::optional<th::SharedTurns> {
        if (!store::is_real_directory(dir) || !store::path_queryable(dir / store::kMetadataFile)) return std::nullopt;
        std::optional<store::KeptTurns> kept = store::cached_turns_except(dir / store::kEventsFile, thread_id);
        if (!kept) return std::nullopt;
        const std::vector<th::TurnRecord>* turns = &kept->fold->turns();
        th::SharedTurns shared;
        shared.turns = std::shared_ptr<const std::vector<th::TurnRecord>>(std::move(kept->fold), turns);
        if (then) then(shared);
        return shared;
      });
  co_return co_await std::move(job);
}

namespace {

using th::TurnItemCounts;

// The event log's part of an item log read: the turns' item counts. Held:
// the warnings the read would print are kept, in order, with its failure.
struct HeldCounts {
  std::optional<TurnItemCounts> counts;
  std::vector<std::string> warnings;
  std::exception_ptr failure;
};

// The counts of `turns`: those of `before` (an earlier read's of the same
// log) kept as far as they still hold, the rest built. A log that only grew
// by lines naming no turn's items (a resumed thread's load) then has no id
// copied again.
TurnItemCounts counts_of(const std::vector<th::TurnRecord>& turns, TurnItemCounts before) {
  std::size_t kept = 0;
  const std::size_t most = std::min(before.size(), turns.size());
  while (kept < most && before[kept].second == turns[kept].items.size() && before[kept].first == turns[kept].turn_id) {
    ++kept;
  }
  TurnItemCounts counts = std::move(before);
  counts.erase(counts.begin() + static_cast<std::ptrdiff_t>(kept), counts.end());
  if (kept == turns.size()) return counts;
  // The turns' ids are copied into one block the counts view: this runs
  // once the event log's fold has ended, which the turn waits for.
  const auto rest = std::span(turns).subspan(kept);
  std::size_t bytes = 0;
  for (const th::TurnRecord& turn : rest) bytes += turn.turn_id.size();
  std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(bytes, 1));
  const std::shared_ptr<const char> room(block, block.get());
  counts.reserve(turns.size());
  char* at = block.get();
  for (const th::TurnRecord& turn : rest) {
    std::memcpy(at, turn.turn_id.data(), turn.turn_id.size());
    counts.emplace_back(th::MarkText(room, std::string_view(at, turn.turn_id.size())), turn.items.size());
    at += turn.turn_id.size();
  }
  return counts;
}

// `before`: what an earlier read of this log built, to keep (counts_of).
HeldCounts read_turn_item_counts(const fs::path& root, const std::string& thread_id, bool hold,
                                 TurnItemCounts before = {}) {
  HeldCounts out;
  std::optional<store::HoldWarnings> holding;
  if (hold) holding.emplace(out.warnings);
  const auto read = [&]() -> std::optional<TurnItemCounts> {
    const fs::path dir = store::thread_dir(root, thread_id);
    if (!store::is_real_directory(dir)) return std::nullopt;
    // The kept turn fold answers as load_thread's projection of the whole
    // log does, without the envelopes it passes over; a log it cannot
    // answer for is read whole, as load_thread reads it.
    const auto turn_counts = [&] {
      if (std::optional<store::KeptTurns> kept = store::cached_turns_except(dir / store::kEventsFile, thread_id)) {
        return counts_of(kept->fold->turns(), std::move(before));
      }
      return counts_of(
          th::projection::project_turns_from_events(thread_id, store::cached_events(dir / store::kEventsFile)),
          std::move(before));
    };
    // As in load_thread: a thread without metadata whose log cannot be
    // read is no thread.
    if (!store::path_queryable(dir / store::kMetadataFile)) {
      try {
        return turn_counts();
      } catch (const std::exception&) {
        // Its unreadable log makes it no thread (above).
        return std::nullopt;
      }
    }
    return turn_counts();
  };
  try {
    out.counts = read();
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

store::HeldMarks read_item_marks(const fs::path& root, const std::string& thread_id) {
  const fs::path dir = store::thread_dir(root, thread_id);
  if (!store::is_real_directory(dir)) return store::HeldMarks{};
  return store::cached_item_marks_held(dir / store::kItemEventsFile);
}

struct ItemLogParts {
  HeldCounts counts;
  store::HeldMarks marks;
};

// The two logs' reads: one after the other in place for a short thread
// (every turn's start asks), else side by side on the pool. `ready` (if
// any) is handed the marks once read without a failure.
kelvo_base::Task<ItemLogParts> read_item_log_parts(fs::path root, std::string thread_id, bool hold, bool counts,
                                                   bool marks, th::ThreadItemLogSource::MarksReady ready = nullptr,
                                                   TurnItemCounts before = {}) {
  ItemLogParts parts;
  const fs::path dir = store::thread_dir(root, thread_id);
  if (small_enough_in_place({dir / store::kEventsFile, dir / store::kItemEventsFile}) &&
      kelvo_base::on_runtime_worker()) {
    if (counts) parts.counts = read_turn_item_counts(root, thread_id, hold, std::move(before));
    if (marks) {
      parts.marks = read_item_marks(root, thread_id);
      if (ready && !parts.marks.failure) ready(parts.marks.marks);
    }
    co_return parts;
  }
  // The item log's warnings and failure are held (HeldMarks) until the
  // event log's read is over, so what is printed and thrown is what one
  // read after the other gave.
  std::optional<kelvo_base::Task<store::HeldMarks>> marks_job;
  if (marks) {
    marks_job.emplace(kelvo_base::spawn_blocking([root, thread_id] { return read_item_marks(root, thread_id); }));
  }
  if (counts) {
    auto counts_job = kelvo_base::spawn_blocking([root, thread_id, hold, before = std::move(before)]() mutable {
      return read_turn_item_counts(root, thread_id, hold, std::move(before));
    });
    try {
      parts.counts = co_await std::move(counts_job);
    } catch (...) {
      parts.counts.failure = std::current_exception();
    }
  }
  if (marks_job) {
    parts.marks = co_await std::move(*marks_job);
    if (ready && !parts.marks.failure) ready(parts.marks.marks);
  }
  co_return parts;
}

// What a load gives from its two reads: the event log's warnings, then its
// failure, or the item log's warnings and then its failure.
std::optional<th::ThreadItemLog> item_log_of(ItemLogParts& parts) {
  for (const std::string& warning : parts.counts.warnings) store::warn(warning);
  // No turns: the item log would not have been read at all.
  if (parts.counts.failure) std::rethrow_exception(parts.counts.failure);
  if (!parts.counts.counts) return std::nullopt;
  for (const std::string& warning : parts.marks.warnings) store::warn(warning);
  if (parts.marks.failure) std::rethrow_exception(parts.marks.failure);
  th::ThreadItemLog log;
  log.turn_item_counts = std::move(*parts.counts.counts);
  log.item_events = std::move(parts.marks.marks);
  return log;
}

// A log as a read is about to find it, with its last bytes: a log that
// only grew since still begins with them where it ended.
struct LogSeen {
  std::optional<LogState> state;
  std::string tail;
};

constexpr std::size_t kSeenTail = 64;

std::string log_tail(const fs::path& log, const std::optional<LogState>& state) {
  if (!state || !state->present || state->identity.size <= 0) return {};
  int error = 0;
  const int fd = store::open_regular_file(log, error);
  if (fd < 0) return {};
  const auto size = static_cast<std::size_t>(state->identity.size);
  const std::size_t count = std::min(kSeenTail, size);
  std::string tail(count, '\0');
  const ssize_t got = ::pread(fd, tail.data(), count, static_cast<off_t>(size - count));
  ::close(fd);
  if (got != static_cast<ssize_t>(count)) tail.clear();
  return tail;
}

LogSeen log_seen(const fs::path& log) {
  LogSeen seen;
  seen.state = log_state(log);
  seen.tail = log_tail(log, seen.state);
  return seen;
}

// How a log changed between two looks: not at all; only by lines appended
// (a read of it then takes up where the last one ended, as the kept caches
// do); or otherwise (another file in its place, shorter, rewritten), which
// a read takes from nothing.
enum class Since { Same, Appended, Changed };

Since since(const LogSeen& before, const fs::path& log) {
  const std::optional<LogState> now = log_state(log);
  if (!before.state || !now) return Since::Changed;
  if (*now == *before.state) return Since::Same;
  if (!before.state->present) return Since::Appended;  // what it now holds is all new
  if (!now->present || now->identity.dev != before.state->identity.dev ||
      now->identity.ino != before.state->identity.ino || now->identity.size < before.state->identity.size) {
    return Since::Changed;
  }
  return log_tail(log, before.state) == before.tail ? Since::Appended : Since::Changed;
}

// An item log read begun ahead of its load: the logs as it found them
// and its two reads, under way on the pool.
struct ItemLogAhead {
  LogSeen events;
  LogSeen items;
  bool metadata = false;
  bool directory = false;
  std::optional<kelvo_base::Task<HeldCounts>> counts;
  std::optional<kelvo_base::Task<store::HeldMarks>> marks;
};

}  // namespace

struct JsonlThreadStore::ItemLogsAhead {
  std::mutex mutex;
  std::unordered_map<std::string, ItemLogAhead> reads;

  std::optional<ItemLogAhead> take(const std::string& thread_id) {
    std::lock_guard lock(mutex);
    auto found = reads.find(thread_id);
    if (found == reads.end()) return std::nullopt;
    ItemLogAhead read = std::move(found->second);
    reads.erase(found);
    return read;
  }
};

void JsonlThreadStore::read_item_log_ahead(std::string thread_id, LogPart part) {
  queue_->write_all();
  if (!saved_id(thread_id)) return;
  const fs::path dir = store::thread_dir(root_, thread_id);
  // A short thread's logs are read in place by the load itself: nothing
  // to gain from a read ahead.
  if (small_enough_in_place({dir / store::kEventsFile, dir / store::kItemEventsFile})) return;
  std::lock_guard lock(ahead_->mutex);
  auto [found, made] = ahead_->reads.try_emplace(thread_id);
  ItemLogAhead& ahead = found->second;
  if (made) {
    ahead.metadata = store::path_queryable(dir / store::kMetadataFile);
    ahead.directory = store::is_real_directory(dir);
  }
  // The job starts now; the load waits for it. The item log's warnings are
  // held as in any load, the event log's too until the load.
  const fs::path root = root_;
  if (part == LogPart::Events && !ahead.counts) {
    ahead.events = log_seen(dir / store::kEventsFile);
    ahead.counts.emplace(
        kelvo_base::spawn_blocking([root, thread_id] { return read_turn_item_counts(root, thread_id, true); }));
  } else if (part == LogPart::Items && !ahead.marks) {
    ahead.items = log_seen(dir / store::kItemEventsFile);
    ahead.marks.emplace(kelvo_base::spawn_blocking([root, thread_id] { return read_item_marks(root, thread_id); }));
  }
}

bool JsonlThreadStore::item_log_read_ahead(const std::string& thread_id) const {
  std::lock_guard lock(ahead_->mutex);
  auto found = ahead_->reads.find(thread_id);
  return found != ahead_->reads.end() && found->second.marks.has_value();
}

kelvo_base::Task<std::optional<th::ThreadItemLog>> JsonlThreadStore::load_item_log(std::string thread_id) {
  return load_item_log_with(std::move(thread_id), nullptr);
}

kelvo_base::Task<std::optional<th::ThreadItemLog>> JsonlThreadStore::load_item_log_with(std::string thread_id,
                                                                                        MarksReady ready) {
  queue_->write_all();
  if (!saved_id(thread_id)) co_return std::nullopt;
  if (std::optional<ItemLogAhead> ahead = ahead_->take(thread_id)) {
    ItemLogParts parts;
    const fs::path dir = store::thread_dir(root_, thread_id);
    // The marks' read, begun later, ends first: their work runs while the
    // event log's read goes on. Marks read again below are handed over
    // again.
    std::exception_ptr marks_thrown;
    bool marks_taken = false;
    if (ahead->marks && ahead->counts && ready) {
      try {
        parts.marks = co_await std::move(*ahead->marks);
      } catch (...) {
        marks_thrown = std::current_exception();
      }
      marks_taken = true;
      if (!marks_thrown && !parts.marks.failure && since(ahead->items, dir / store::kItemEventsFile) == Since::Same) {
        // Their work runs on the pool too: the task that began the read
        // ahead may have gone on to others that want the runtime thread
        // (a resumed thread's first look) while this load waits here.
        const std::vector<th::ItemEventMark>& marks = parts.marks.marks;
        auto handing = kelvo_base::spawn_blocking([&ready, &marks] { ready(marks); });
        co_await std::move(handing);
      }
    }
    if (ahead->counts) {
      try {
        parts.counts = co_await std::move(*ahead->counts);
      } catch (...) {
        parts.counts.failure = std::current_exception();
      }
    }
    if (marks_thrown) std::rethrow_exception(marks_thrown);
    if (ahead->marks && !marks_taken) parts.marks = co_await std::move(*ahead->marks);
    const bool folder_same = store::path_queryable(dir / store::kMetadataFile) == ahead->metadata &&
                             store::is_real_directory(dir) == ahead->directory;
    const Since events = ahead->counts ? since(ahead->events, dir / store::kEventsFile) : Since::Changed;
    const Since items = ahead->marks ? since(ahead->items, dir / store::kItemEventsFile) : Since::Changed;
    const bool counts_again = events != Since::Same || !folder_same;
    const bool marks_again = items != Since::Same || !folder_same;
    if (counts_again) {
      if (events == Since::Changed) {
        // Read again from nothing (or not begun): that read gives every
        // warning itself. The read ahead may have run after the change and
        // kept what it found: forgotten, or the read again would find its
        // lines read already and give no warning at all.
        parts.counts.warnings.clear();
        store::forget_cached_event_log(dir / store::kEventsFile);
      }
      // What the read found of a log that only grew is given now; the
      // kept fold then reads only the lines after it.
      for (const std::string& warning : parts.counts.warnings) store::warn(warning);
    }
    // The counts it built are kept as far as the lines after it leave them.
    TurnItemCounts before;
    if (counts_again && events == Since::Appended && folder_same && !parts.counts.failure && parts.counts.counts) {
      before = std::move(*parts.counts.counts);
    }
    if (counts_again || marks_again) {
      // The item log's first read is not kept: read again, it is read
      // whole and warns of every line, as a read at this point would.
      auto reading_again =
          read_item_log_parts(root_, thread_id, false, counts_again, marks_again, ready, std::move(before));
      ItemLogParts again = co_await std::move(reading_again);
      if (counts_again) parts.counts = std::move(again.counts);
      if (marks_again) parts.marks = std::move(again.marks);
    }
    co_return item_log_of(parts);
  }
  auto reading = read_item_log_parts(root_, thread_id, false, true, true, std::move(ready));
  ItemLogParts parts = co_await std::move(reading);
  co_return item_log_of(parts);
}

kelvo_base::Task<std::optional<th::history::ThreadHistoryPage>> JsonlThreadStore::read_history_page(
    std::string thread_id, th::ThreadHistoryPageRequest request) {
  queue_->write_all();
  history::validate_thread_id(thread_id);
  const fs::path dir = store::thread_dir(root_, thread_id);
  auto job = kelvo_base::spawn_blocking([dir, thread_id, request] { return history::read_sync(dir, thread_id, request); });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::vector<ExtensionStateRecord>> JsonlThreadStore::load_extension_states(std::string thread_id) {
  queue_->write_all();
  if (!saved_id(thread_id)) co_return std::vector<ExtensionStateRecord>{};
  const fs::path root = root_;
  const bool small = small_enough_in_place({store::thread_dir(root, thread_id) / store::kExtensionStateFile});
  auto job = read_small_in_place(small, [root, thread_id] { return read_extension_states(root, thread_id); });
  co_return co_await std::move(job);
}

std::optional<std::string> JsonlThreadStore::extension_states_stamp(const std::string& thread_id) {
  queue_->write_all();
  if (!saved_id(thread_id)) return std::nullopt;
  // The log's file (device, inode, size, change times) and its last bytes,
  // as the reads ahead tell a log unchanged; a log that is missing or no
  // regular file has no stamp.
  const LogSeen seen = log_seen(store::thread_dir(root_, thread_id) / store::kExtensionStateFile);
  if (!seen.state || !seen.state->present) return std::nullopt;
  const store::FileIdentity& file = seen.state->identity;
  std::string stamp = std::to_string(file.dev) + ":" + std::to_string(file.ino) + ":" + std::to_string(file.size) +
                      ":" + std::to_string(file.mtime_ns) + ":" + std::to_string(file.ctime_ns) + ":";
  stamp += seen.tail;
  return stamp;
}

kelvo_base::Task<void> JsonlThreadStore::validate_thread_mutation(std::string thread_id, bool require_not_archived) {
  queue_->write_all();
  const fs::path root = root_;
  auto job = kelvo_base::spawn_blocking(
      [root, thread_id, require_not_archived] { store::check_thread_mutation(root, thread_id, require_not_archived); });
  co_await std::move(job);
}

kelvo_base::Task<bool> JsonlThreadStore::archive_thread(std::string thread_id) {
  queue_->write_all();
  const std::string key = saved_id(thread_id) ? unwritten_key(root_, thread_id) : std::string();
  const fs::path dir = saved_id(thread_id) ? store::thread_dir(root_, thread_id) : fs::path();
  const std::string removed_id = thread_id;
  auto removal = store::remove_saved_thread(root_, std::move(thread_id), false);
  const bool removed = co_await std::move(removal);
  if (removed && !key.empty()) {
    unwritten_metadata().forget(key);
    metadata_reads().forget(key);
    store::forget_held_logs(dir);
    (void)ahead_->take(removed_id);
  }
  co_return removed;
}

kelvo_base::Task<bool> JsonlThreadStore::delete_thread(std::string thread_id) {
  queue_->write_all();
  const std::string key = saved_id(thread_id) ? unwritten_key(root_, thread_id) : std::string();
  const fs::path dir = saved_id(thread_id) ? store::thread_dir(root_, thread_id) : fs::path();
  const std::string removed_id = thread_id;
  auto removal = store::remove_saved_thread(root_, std::move(thread_id), true);
  const bool removed = co_await std::move(removal);
  if (removed && !key.empty()) {
    unwritten_metadata().forget(key);
    metadata_reads().forget(key);
    store::forget_held_logs(dir);
    (void)ahead_->take(removed_id);
  }
  co_return removed;
}

namespace {

// One buffer per thread for a record's text: most records are short, and
// the text is written (or queued) before the caller can suspend. A long one
// (a prompt) does not keep its room.
struct RecordBuffer {
  std::string& line;
  ~RecordBuffer() {
    if (line.capacity() > kKeptRecordRoom) std::string().swap(line);
  }
};

std::size_t record_tree_estimate(const EventEnvelope& envelope) {
  if (const auto* appended = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event);
      appended != nullptr && appended->item) {
    if (const auto* metadata = std::get_if<kelvo_api::transcript::ProviderMetadata>(&*appended->item)) {
      return metadata->value.text_estimate();
    }
    // A tool call's arguments (a whole file to write).
    if (const auto* call = kelvo_api::transcript::item_if<kelvo_api::transcript::ToolCallRecord>(&*appended->item)) {
      return call->arguments.size();
    }
  }
  // A steer or a member's end may carry a whole answer mailed to a lead.
  if (const auto* steered = kelvo_api::events::get_if<EventKind::TurnSteered>(envelope.event)) {
    return steered->message.size();
  }
  if (const auto* completed = kelvo_api::events::get_if<EventKind::TeamMemberCompleted>(envelope.event)) {
    return (completed->final_message ? completed->final_message->size() : 0) +
           (completed->error ? completed->error->size() : 0);
  }
  if (const auto* preview = kelvo_api::events::get_if<EventKind::FileChangePreviewReady>(envelope.event)) {
    return preview->after.size() + (preview->before ? preview->before->size() : 0);
  }
  if (const auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(envelope.event)) {
    if (const auto* metadata = std::get_if<kelvo_api::inference_events::ProviderMetadata>(&received->event)) {
      return metadata->value.text_estimate();
    }
    if (const auto* delta = std::get_if<kelvo_api::inference_events::ToolCallDelta>(&received->event)) {
      return delta->arguments_delta.size();
    }
    if (const auto* call = std::get_if<kelvo_api::inference_events::ToolCallCompleted>(&received->event)) {
      return call->arguments.size();
    }
    // A finished item holds its whole text (a long answer's message).
    if (const auto* item = std::get_if<kelvo_api::inference_events::OutputItemCompleted>(&received->event)) {
      return kelvo_base::json_text_estimate(item->item);
    }
  }
  return 0;
}

// An item event that carries a tree or a long text: a provider's raw item,
// a message (a whole answer, a pasted prompt).
std::size_t item_event_tree_estimate(const th::ThreadItemEvent& event) {
  const th::ThreadItem* item = nullptr;
  if (const auto* started = std::get_if<th::ItemStarted>(&event.event)) item = &started->item;
  if (const auto* completed = std::get_if<th::ItemCompleted>(&event.event)) item = &completed->item;
  if (item == nullptr) return 0;
  if (const auto* raw = std::get_if<th::Raw>(item)) return raw->payload.text_estimate();
  if (const auto* agent = std::get_if<th::AgentMessage>(item)) return agent->text.size();
  if (const auto* user = std::get_if<th::UserMessage>(item)) return user->text.size();
  return 0;
}

// Room for the escapes too (a line feed per line of text) and the record
// around the tree.
void reserve_record_room(std::string& line, std::size_t tree) {
  if (tree > kKeptRecordRoom) line.reserve(tree + tree / 32 + 4096);
}

std::string& event_record_text(const EventEnvelope& envelope) {
  thread_local std::string line;
  line.clear();
  reserve_record_room(line, record_tree_estimate(envelope));
  try {
    kelvo_api::events::append_json(line, envelope);
  } catch (...) {
    kelvo_base::rethrow_with_context("serialize event record");
  }
  return line;
}

// Whether an appended transcript item's metadata update waits for a later
// write (and is noted for it now): only a turn's items other than its
// prompt, while the file is there. A prompt, and a thread without the file
// (inferred from the log), are written at once.
bool item_metadata_waits(const AppendPaths& paths, const EventEnvelope& envelope,
                         const kelvo_api::transcript::TranscriptItem& item) {
  return envelope.turn_id && !std::holds_alternative<kelvo_api::transcript::UserMessage>(item) &&
         store::path_queryable(paths.metadata) && unwritten_metadata().defer(paths.unwritten_key, item);
}

}  // namespace

bool JsonlThreadStore::defer_event(const std::string& thread_id, const EventEnvelope& envelope,
                                   const std::shared_ptr<const th::AppendFailureHandler>& on_failure) {
  if (!on_failure || !kelvo_base::on_runtime_worker()) return false;
  // A turn's end promises its records written: it keeps the path that
  // writes at once.
  const EventKind kind = envelope.event.variant();
  if (ends_turn(kind)) return false;
  // A record holding a long tree (a stream's chunks) is written at once, in
  // pieces as it is made: queued, its whole text would be held.
  if (record_tree_estimate(envelope) > kKeptRecordRoom) return false;
  const std::shared_ptr<const AppendPaths> paths = append_paths().find(root_, thread_id);
  if (kind == EventKind::TranscriptItemAppended) {
    // An item whose metadata waits for a later write can wait like any
    // other record; one that rewrites the metadata now writes at once (in
    // append_event, after the queue). A message's record is written at once
    // either way: the log is what counts it again after a crash.
    const auto* appended = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event);
    if (appended != nullptr && appended->item &&
        (store::counts_as_message(*appended->item) || !item_metadata_waits(*paths, envelope, *appended->item))) {
      return false;
    }
  }
  const RecordBuffer buffer{event_record_text(envelope)};
  queue_->push(thread_id, paths->events, buffer.line, envelope.turn_id, on_failure);
  return true;
}

// An append is one small write: it runs in place rather than paying a hop to
// the blocking pool, which would cost more than the write itself.
kelvo_base::Task<void> JsonlThreadStore::append_event(std::string thread_id, EventEnvelope envelope) {
  queue_->write_all();
  const fs::path& root = root_;
  const std::shared_ptr<const AppendPaths> paths = append_paths().find(root, thread_id);
  {
    // Written before this coroutine can suspend: the buffer is this thread's.
    // A long record goes to the log as it is made.
    thread_local std::string line;
    const RecordBuffer buffer{line};
    store::append_jsonl_record(
        paths->events, "event", "serialize event record", buffer.line,
        [&](std::string& out, const kelvo_base::detail::JsonSpill& spill) {
          kelvo_base::write_json_direct(out, envelope, spill);
        },
        false, false, [&] { (void)appendable_thread_dir(root, thread_id); });
  }

  const EventKind kind = envelope.event.variant();
  if (kind == EventKind::TranscriptItemAppended) {
    const auto* appended = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(std::as_const(envelope.event));
    if (appended != nullptr && appended->item) {
      // The event (perhaps a long prompt, its payload shared with the bus)
      // goes into the index update as it is: neither copied nor unshared.
      // A turn's waiting items are written with its end.
      if (!item_metadata_waits(*paths, envelope, *appended->item)) {
        const kelvo_base::DateTime fallback = envelope.timestamp;
        auto write = write_turn_metadata(root, thread_id, std::move(envelope.event), fallback);
        co_await std::move(write);
      }
    }
  }
  if (ends_turn(kind)) {
    // The turn's items noted above are written with its end.
    if (unwritten_metadata().pending(paths->unwritten_key)) {
      auto write = write_turn_metadata(root, thread_id, std::nullopt, envelope.timestamp);
      co_await std::move(write);
    }
    auto sync = sync_history(paths->dir);
    co_await std::move(sync);
  }
}

kelvo_base::Task<void> JsonlThreadStore::append_item_event(std::string thread_id, th::ThreadItemEvent event) {
  auto append = append_numbered_item_event(std::move(thread_id), std::move(event));
  (void)co_await std::move(append);
}

kelvo_base::Task<std::uint64_t> JsonlThreadStore::append_numbered_item_event(std::string thread_id,
                                                                             th::ThreadItemEvent event) {
  std::vector<th::ThreadItemEvent> one;
  one.push_back(std::move(event));
  auto append = append_numbered_item_events(std::move(thread_id), std::move(one));
  const std::vector<std::uint64_t> stored = co_await std::move(append);
  co_return stored.front();
}

kelvo_base::Task<std::vector<std::uint64_t>> JsonlThreadStore::append_numbered_item_events(
    std::string thread_id, std::vector<th::ThreadItemEvent> events) {
  // A file of its own, numbered from itself: the event records waiting in
  // the queue need not go first (every read of the thread writes them).
  const std::shared_ptr<const AppendPaths> paths = append_paths().find(root_, thread_id);
  if (events.empty()) co_return std::vector<std::uint64_t>();
  // The turn's end and every read bring the history up to date; during a
  // long stream of deltas it also catches up every 64th one, so that a read
  // meanwhile has little to index.
  bool sync_now = false;
  std::vector<std::uint64_t> seqs;
  if (events.size() == 1) {
    // Written from the record itself, in pieces as it is made when long (an
    // answer of a hundred megabytes, a stream's chunks), before this
    // coroutine can suspend: the buffer is this thread's.
    sync_now = std::holds_alternative<th::ItemDelta>(events[0].event) && events[0].seq % 64 == 0;
    thread_local std::string line;
    const RecordBuffer buffer{line};
    const th::ThreadItemEvent released = std::move(events[0]);
    seqs.push_back(*store::append_jsonl_record(
        paths->item_events, "item event", "serialize item event record", buffer.line,
        [&](std::string& out, const kelvo_base::detail::JsonSpill& spill) {
          kelvo_base::write_json_direct(out, released, spill);
        },
        true, false, [&] { (void)appendable_thread_dir(root_, thread_id); }));
  } else {
    // Written from the records themselves, with no JSON tree of them in
    // between; each record (perhaps a long prompt) goes once its text is made.
    std::vector<std::string> lines(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      sync_now = sync_now || (std::holds_alternative<th::ItemDelta>(events[i].event) && events[i].seq % 64 == 0);
      reserve_record_room(lines[i], item_event_tree_estimate(events[i]));
      try {
        kelvo_base::write_json_direct(lines[i], events[i]);
      } catch (...) {
        kelvo_base::rethrow_with_context("serialize item event record");
      }
      const th::ThreadItemEvent released = std::move(events[i]);
    }
    seqs = store::append_numbered_jsonl_lines(paths->item_events, "item event", lines, false,
                                              [&] { (void)appendable_thread_dir(root_, thread_id); });
  }
  // The history reads the records back from the file.
  if (sync_now) {
    queue_->write_all();
    auto sync = sync_history(paths->dir);
    co_await std::move(sync);
  }
  co_return seqs;
}

namespace {

std::string extension_state_line(const ExtensionStateRecord& record) {
  try {
    return kelvo_base::to_json_string(record);
  } catch (...) {
    kelvo_base::rethrow_with_context("serialize extension state record");
  }
}

}  // namespace

kelvo_base::Task<void> JsonlThreadStore::append_extension_state(std::string thread_id, ExtensionStateRecord record) {
  queue_->write_all();
  th::validate_saved_thread_id(thread_id);
  const fs::path dir = store::thread_dir(root_, thread_id);
  const std::string line = extension_state_line(record);
  // Synced: extension state is rare and must survive a crash. In place like
  // the other appends: after the sync, the hop back from the blocking pool
  // wakes two idle threads and cost 40-60 % of the sync itself.
  store::append_jsonl_line(dir / store::kExtensionStateFile, "extension state", line, true,
                           [&] { (void)appendable_thread_dir(root_, thread_id); });
  co_return;
}

kelvo_base::Task<kelvo_base::Task<void>> JsonlThreadStore::append_extension_state_then_sync(
    std::string thread_id, ExtensionStateRecord record) {
  queue_->write_all();
  th::validate_saved_thread_id(thread_id);
  fs::path path = store::thread_dir(root_, thread_id) / store::kExtensionStateFile;
  const std::string line = extension_state_line(record);
  const int fd = store::append_jsonl_line_unsynced(path, "extension state", line,
                                                   [&] { (void)appendable_thread_dir(root_, thread_id); });
  // On the pool, where the caller's next steps do not wait for the disk.
  co_return kelvo_base::spawn_blocking(
      [fd, path = std::move(path)] { store::sync_appended_log(fd, path, "extension state"); });
}

std::string JsonlThreadStoreFactory::id() const { return std::string(kStoreId); }

std::shared_ptr<th::ThreadStore> JsonlThreadStoreFactory::create() const {
  return std::make_shared<JsonlThreadStore>(root_);
}

kelvo_api::extension::ExtensionManifest JsonlThreadStoreExtension::manifest() const {
  using kelvo_api::extension::ServiceKind;
  kelvo_api::extension::ExtensionManifest manifest =
      kelvo_api::extension::ExtensionManifest::builder(std::string(kExtensionId), "JSONL Thread Store", "0.1.0")
          .description("Append-only JSONL thread persistence")
          .provides({ServiceKind::ThreadStore, std::string(kStoreId)})
          .build();
  manifest.required_capabilities.push_back({"fs.readwrite.kelvo-home", std::nullopt});
  return manifest;
}

void JsonlThreadStoreExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.thread_store_factory(std::make_shared<JsonlThreadStoreFactory>(root_));
}

std::shared_ptr<JsonlThreadStore> make_thread_store(fs::path root) {
  return std::make_shared<JsonlThreadStore>(std::move(root));
}

}  // namespace kelvo_ext_jsonl_thread_store
