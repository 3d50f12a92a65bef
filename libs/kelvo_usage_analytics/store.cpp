/*
 * Opens the SQLite usage database and keeps its rows up to date. Sessions, turns, tool calls and
 * token counts are written by upserts that merge with the stored row, so events may arrive
 * repeated or in pieces. One connection serves the whole store, and each method takes the mutex
 * around its use of it; in_transaction lets go of the mutex while its body runs, so that the body
 * can call those methods. Waiting for other connections' locks goes through one busy handler,
 * which stops early when the store or the thread that opens it is told to give up.
 */
#include "kelvo_usage_analytics/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <system_error>
#include <utility>

#include "kelvo_base/files.hpp"
#include "kelvo_usage_analytics/store_impl.hpp"

namespace kelvo_usage_analytics {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

// A new value replaces the stored one, but a missing value never erases it. The time span only
// widens: a session stored as 100 to 200 that receives 150 to 300 becomes 100 to 300, in whichever
// order the two arrive.
constexpr const char* kUpsertSession =
    "INSERT INTO sessions (thread_id, workspace_key, workspace_label, provider, model, created_at_ms, updated_at_ms)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(thread_id) DO UPDATE SET\n"
    "workspace_key = COALESCE(excluded.workspace_key, sessions.workspace_key),\n"
    "workspace_label = COALESCE(excluded.workspace_label, sessions.workspace_label),\n"
    "provider = COALESCE(excluded.provider, sessions.provider),\n"
    "model = COALESCE(excluded.model, sessions.model),\n"
    "created_at_ms = MIN(sessions.created_at_ms, excluded.created_at_ms),\n"
    "updated_at_ms = MAX(sessions.updated_at_ms, excluded.updated_at_ms)";

// The first known start is kept, while the latest known completion wins. A late 'running' cannot
// reopen a finished turn: stored 'completed' stays 'completed', whereas stored 'running' followed
// by 'failed' becomes 'failed'. Between two final states the newer one is taken.
constexpr const char* kUpsertTurn =
    "INSERT INTO turns (thread_id, turn_id, provider, model, runtime_profile, started_at_ms, completed_at_ms, status, "
    "error_kind)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "ON CONFLICT(thread_id, turn_id) DO UPDATE SET\n"
    "provider = COALESCE(excluded.provider, turns.provider),\n"
    "model = COALESCE(excluded.model, turns.model),\n"
    "runtime_profile = COALESCE(excluded.runtime_profile, turns.runtime_profile),\n"
    "started_at_ms = COALESCE(turns.started_at_ms, excluded.started_at_ms),\n"
    "completed_at_ms = COALESCE(excluded.completed_at_ms, turns.completed_at_ms),\n"
    "status = CASE\n"
    "WHEN turns.status IN ('completed', 'failed', 'interrupted')\n"
    "AND excluded.status = 'running'\n"
    "THEN turns.status\n"
    "ELSE excluded.status\n"
    "END,\n"
    "error_kind = COALESCE(excluded.error_kind, turns.error_kind)";

// When neither the new record nor the stored row has a duration, it is derived from the stored
// start: started at 1000 and completed at 1450 gives 450, and a completion at 900 gives 0 and not
// a negative number. An error, once recorded, stays, since is_error takes the larger value.
constexpr const char* kUpsertToolCall =
    "INSERT INTO tool_calls (thread_id, turn_id, tool_id, tool_name, started_at_ms, completed_at_ms, duration_ms, "
    "status, is_error)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "ON CONFLICT(thread_id, turn_id, tool_id) DO UPDATE SET\n"
    "tool_name = COALESCE(excluded.tool_name, tool_calls.tool_name),\n"
    "started_at_ms = COALESCE(tool_calls.started_at_ms, excluded.started_at_ms),\n"
    "completed_at_ms = COALESCE(excluded.completed_at_ms, tool_calls.completed_at_ms),\n"
    "duration_ms = COALESCE(\n"
    "excluded.duration_ms,\n"
    "tool_calls.duration_ms,\n"
    "CASE\n"
    "WHEN excluded.completed_at_ms IS NOT NULL\n"
    "AND tool_calls.started_at_ms IS NOT NULL\n"
    "THEN MAX(0, excluded.completed_at_ms - tool_calls.started_at_ms)\n"
    "END\n"
    "),\n"
    "status = CASE\n"
    "WHEN tool_calls.status IN ('success', 'error') AND excluded.status = 'running'\n"
    "THEN tool_calls.status\n"
    "ELSE excluded.status\n"
    "END,\n"
    "is_error = MAX(tool_calls.is_error, excluded.is_error)";

// The counts replace the stored ones and are not added to them, so recording the same turn twice
// leaves its total unchanged. Each record must therefore carry the turn's full figures.
constexpr const char* kUpsertTokenUsage =
    "INSERT INTO token_usage (thread_id, turn_id, provider, model, recorded_at_ms, prompt_tokens, completion_tokens, "
    "total_tokens, cached_prompt_tokens)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "ON CONFLICT(thread_id, turn_id) DO UPDATE SET\n"
    "provider = COALESCE(excluded.provider, token_usage.provider),\n"
    "model = COALESCE(excluded.model, token_usage.model),\n"
    "recorded_at_ms = excluded.recorded_at_ms,\n"
    "prompt_tokens = excluded.prompt_tokens,\n"
    "completion_tokens = excluded.completion_tokens,\n"
    "total_tokens = excluded.total_tokens,\n"
    "cached_prompt_tokens = excluded.cached_prompt_tokens";

// import_offset reads these columns by position, so their order must match it.
constexpr const char* kImportOffset =
    "SELECT last_line, source_mtime_ms, source_size, byte_offset FROM ingested_event_offsets WHERE source_path = ?1";

// Unlike the upserts above, this replaces everything, also with NULL: an offset recorded without a
// size or byte position clears the stored one.
constexpr const char* kRecordImportOffset =
    "INSERT INTO ingested_event_offsets (source_path, last_line, source_mtime_ms, updated_at_ms, source_size, "
    "byte_offset)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(source_path) DO UPDATE SET\n"
    "last_line = excluded.last_line,\n"
    "source_mtime_ms = excluded.source_mtime_ms,\n"
    "updated_at_ms = excluded.updated_at_ms,\n"
    "source_size = excluded.source_size,\n"
    "byte_offset = excluded.byte_offset";

// SQLite integers are signed 64-bit. A value from 2^63 up is stored as a negative number, and the
// cast back in import_offset restores it.
std::optional<std::int64_t> opt_u64(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// Every process that opens the file reads the whole write-ahead log back
// (its checksums included) before its first query, and closing leaves the
// log in place. A log past this size is copied into the database by the
// writer thread before it takes up work (at open, and in a long-lived
// process at each turn's first event), so an open reads at most a few runs'
// worth and commits never pay the automatic checkpoint's syncs.
constexpr std::uintmax_t kCheckpointLogBytes = 512 * 1024;
// The most that one wait for a lock may take, added up over all its pauses.
constexpr int kBusyTimeoutMs = 5000;

// SQLite's own busy time-out (the same pauses, up to kBusyTimeoutMs in all),
// cut short once the store gives up waiting.
thread_local const std::atomic<bool>* t_open_stop = nullptr;

// Either flag is enough: give_up_waiting belongs to the store and can be set at any time, while
// open_stop is set only during open. Both are read without the mutex, because the waiting thread
// may itself be holding it.
bool stop_waiting(const AnalyticsStore::Impl& impl) {
  return impl.give_up_waiting.load(std::memory_order_acquire) ||
         (impl.open_stop != nullptr && impl.open_stop->load(std::memory_order_acquire));
}

// SQLite passes the number of earlier calls for the same lock, from which the time already waited
// is worked out. The twelve pauses add up to 328 ms and later ones take 100 ms each: at count 58,
// 4928 ms have passed and the pause is cut to 72, and at count 59 nothing is left. Returning 0
// makes SQLite give up with SQLITE_BUSY; 1 makes it try again.
int wait_for_lock(void* context, int count) {
  const auto* impl = static_cast<const AnalyticsStore::Impl*>(context);
  static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kCount = static_cast<int>(std::size(kPauses));
  int waited = 0;
  for (int i = 0; i < std::min(count, kCount); ++i) waited += kPauses[i];
  if (count > kCount) waited += (count - kCount) * kPauses[kCount - 1];
  int pause = kPauses[std::min(count, kCount - 1)];
  if (waited + pause > kBusyTimeoutMs) pause = kBusyTimeoutMs - waited;
  if (pause <= 0 || stop_waiting(*impl)) return 0;
  sqlite3_sleep(pause);
  // The flag is checked again after the sleep, so a stop set meanwhile does not cost another
  // attempt.
  return stop_waiting(*impl) ? 0 : 1;
}

// SQLite keeps the pointer to impl, so the Impl must stay at the same address while the connection
// is open. It lives behind a unique_ptr, and moving that pointer does not move it.
void wait_for_locks(AnalyticsStore::Impl& impl) { sqlite3_busy_handler(impl.db->getHandle(), wait_for_lock, &impl); }

// Needs sole use of the connection, since it swaps the busy handler for a moment. A log that is
// missing or cannot be measured counts as small.
void checkpoint_large_log(AnalyticsStore::Impl& impl) {
  std::error_code ec;
  const std::uintmax_t log_bytes = fs::file_size(fs::path(impl.path.string() + "-wal"), ec);
  if (ec || log_bytes < kCheckpointLogBytes) return;
  // Without waiting for another connection's readers or writer (what they
  // still hold is copied by a later call); the log is emptied when nothing
  // else uses it.
  sqlite3* handle = impl.db->getHandle();
  // With no handler set, a lock held elsewhere returns at once. The call after the checkpoint puts
  // the handler back whatever the checkpoint's result was.
  sqlite3_busy_handler(handle, nullptr, nullptr);
  (void)sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  wait_for_locks(impl);
}

}  // namespace

// Cuts off fractions of a millisecond: 12 seconds and 345,999,999 nanoseconds give 12345.
std::int64_t to_ms(const kelvo_base::DateTime& time) {
  const std::int64_t seconds = time.unix_seconds();
  return seconds * 1000 + static_cast<std::int64_t>(time.nanoseconds() / 1'000'000);
}

// Uses the default clock. Inside AnalyticsStore the plain name now_ms means the member, which
// follows the store's own clock.
std::int64_t now_ms() { return to_ms(kelvo_base::default_clock()->now()); }

// The smallest element with at least the share q of the values at or below it; it never
// interpolates. Among 10 values, 0.5 gives rank 5, which is index 4, and 0.95 gives 9.5, rounded
// up to rank 10. The vector must be in ascending order and must not be empty, so callers check for
// that first.
std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, double q) {
  const double n = static_cast<double>(sorted.size());
  auto rank = static_cast<std::size_t>(std::ceil(n * q));
  if (rank == 0) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

fs::path AnalyticsStore::default_path(const fs::path& folder) { return folder / "analytics" / "usage.sqlite3"; }

AnalyticsStore::AnalyticsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Applies to stores opened on this thread while the object lives. It keeps a pointer to stop,
// which must outlive it. The limit that was in force before is saved and restored, so limits can
// be nested if they end in reverse order on the same thread.
AnalyticsStore::OpenWaitLimit::OpenWaitLimit(const std::atomic<bool>& stop) noexcept
    : outer_(std::exchange(t_open_stop, &stop)) {}
AnalyticsStore::OpenWaitLimit::~OpenWaitLimit() { t_open_stop = outer_; }
AnalyticsStore::~AnalyticsStore() = default;

// The file is created private first, then SQLite opens it, the journal mode is set, and the tables
// are migrated before the log is checked. SQLite errors come out as StoreBusy for a lock and as
// Error for the rest, both naming the path.
std::shared_ptr<AnalyticsStore> AnalyticsStore::open(const fs::path& path, WorkspaceLabelMode label_mode,
                                                     std::shared_ptr<const kelvo_base::Clock> clock) {
  if (path.has_parent_path()) {
    // Usage records are the user's own: new folders and the file are private.
    std::error_code error;
    kelvo_base::create_private_directories(path.parent_path(), error);
    if (error) {
      throw Error(error.message()).context("create analytics dir " + path.parent_path().string());
    }
  }
  // SQLite would create the file 0644 less the umask; an empty file made 0600
  // is a new database to it, and its -wal and -shm files take the file's mode.
  if (const int fd = kelvo_base::open_private_file(path, O_RDWR | O_CLOEXEC); fd >= 0) ::close(fd);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->label_mode = label_mode;
  impl->clock = clock ? std::move(clock) : kelvo_base::default_clock();
  // Copied from the thread's variable before the first statement, so that waits during the
  // migration already obey it.
  impl->open_stop = t_open_stop;
  try {
    impl->db = std::make_unique<SQLite::Database>(
        path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        kBusyTimeoutMs);
    // Extended codes keep the primary code in the low byte, which is why the handler below masks
    // with 0xff: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    sqlite3_extended_result_codes(impl->db->getHandle(), 1);
    // A connection has a single busy handler, so this replaces the plain time-out passed to the
    // constructor.
    wait_for_locks(*impl);
    // Closing skips the checkpoint and its two syncs at every exit (a run's
    // end waits for its close): the write-ahead log stays, and is copied in
    // once it has grown (checkpoint_large_log).
    sqlite3_db_config(impl->db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A file that is not a database first fails here, before anything is
    // written to it.
    impl->db->exec("PRAGMA journal_mode=WAL");
    // With a write-ahead log this skips the sync at each commit. A power failure may lose the
    // latest commits but does not damage the database.
    impl->db->exec("PRAGMA synchronous=NORMAL");
    // A long-running server writes a few rows a turn and its reports read
    // indexed ranges: SQLite's default 2 MB page cache would only fill with
    // pages read once and stay resident for the server's life.
    impl->db->exec("PRAGMA cache_size=-256");
    apply_migrations(*impl->db, to_ms(impl->clock->now()));
    checkpoint_large_log(*impl);
  } catch (const SQLite::Exception& error) {
    // Another process creating or migrating the tables: an open tried later
    // may succeed, unlike one that found no database.
    if ((error.getErrorCode() & 0xff) == SQLITE_BUSY) {
      StoreBusy busy(error.what());
      busy.context("open analytics database " + path.string());
      throw busy;
    }
    throw Error(error.what()).context("open analytics database " + path.string());
  }
  impl->open_stop = nullptr;  // the limit ends with the open; the store may outlive it
  return std::shared_ptr<AnalyticsStore>(new AnalyticsStore(std::move(impl)));
}

const fs::path& AnalyticsStore::path() const noexcept { return impl_->path; }
WorkspaceLabelMode AnalyticsStore::label_mode() const noexcept { return impl_->label_mode; }
// Follows the clock given to open, so retention and import times can be driven by it.
std::int64_t AnalyticsStore::now_ms() const { return to_ms(impl_->clock->now()); }

// Zero days means keep everything. The cutoff is computed in 64 bits: 30 days are 2,592,000,000
// ms, more than 32 bits hold. The result is the number of rows deleted from all four tables
// together.
std::uint64_t AnalyticsStore::apply_retention(std::uint32_t days) {
  if (days == 0) return 0;
  const std::int64_t cutoff = now_ms() - static_cast<std::int64_t>(days) * 86'400'000;
  // The order matters: sessions go last, because one is deleted only when no turn or tool call of
  // its thread is left, and the statements before it remove the old ones. Turns and tool calls
  // without any time compare as NULL and are kept.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM tool_calls WHERE COALESCE(started_at_ms, completed_at_ms) < ?1",
      "DELETE FROM token_usage WHERE recorded_at_ms < ?1",
      "DELETE FROM turns WHERE COALESCE(completed_at_ms, started_at_ms) < ?1",
      "DELETE FROM sessions WHERE updated_at_ms < ?1\n"
      "AND NOT EXISTS (SELECT 1 FROM turns t WHERE t.thread_id = sessions.thread_id)\n"
      "AND NOT EXISTS (SELECT 1 FROM tool_calls tc WHERE tc.thread_id = sessions.thread_id)",
  };
  std::lock_guard lock(impl_->mutex);
  return sqlite_call([&] {
    std::uint64_t removed = 0;
    for (const char* sql : kDeletes) {
      SQLite::Statement statement(*impl_->db, sql);
      statement.bind(1, static_cast<std::int64_t>(cutoff));
      removed += static_cast<std::uint64_t>(statement.exec());
    }
    return removed;
  });
}

RowCounts AnalyticsStore::counts() {
  std::lock_guard lock(impl_->mutex);
  return sqlite_call([&] {
    RowCounts counts;
    // The two arrays run in parallel, so the entry at each index must name the same table. Names
    // are joined into the SQL because SQLite cannot bind a table name.
    std::uint64_t* slots[] = {&counts.sessions, &counts.turns, &counts.token_usage, &counts.tool_calls};
    const char* tables[] = {"sessions", "turns", "token_usage", "tool_calls"};
    for (int i = 0; i < 4; ++i) {
      SQLite::Statement statement(*impl_->db, std::string("SELECT COUNT(*) FROM ") + tables[i]);
      statement.executeStep();
      *slots[i] = static_cast<std::uint64_t>(statement.getColumn(0).getInt64());
    }
    return counts;
  });
}

// Clears the import offsets as well, so that a later import finds no position to resume from and
// starts anew. The schema version rows stay, since the tables themselves remain.
void AnalyticsStore::clear_all() {
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    impl_->db->exec(
        "DELETE FROM sessions; DELETE FROM turns; DELETE FROM token_usage; DELETE FROM tool_calls; "
        "DELETE FROM ingested_event_offsets; DELETE FROM daily_rollups;");
  });
}

// Compiles the four write statements ahead of their first use. Each has its own try, so one that
// fails does not keep the others from being prepared; the outer one covers the lock, which may
// throw while this function must not.
void AnalyticsStore::prepare_upserts() noexcept {
  try {
    std::lock_guard lock(impl_->mutex);
    for (const char* sql : {kUpsertSession, kUpsertTurn, kUpsertToolCall, kUpsertTokenUsage}) {
      try {
        (void)impl_->statement(sql);
      } catch (const std::exception&) {
        // Compiled again, and its error reported, at its first use.
      }
    }
  } catch (const std::exception&) {
  }
}

// Holds the mutex because the checkpoint briefly takes the busy handler off the connection that
// other methods use.
void AnalyticsStore::empty_large_log() noexcept {
  try {
    std::lock_guard lock(impl_->mutex);
    checkpoint_large_log(*impl_);
  } catch (const std::exception&) {
    // The log stays as it is, for a later call.
  }
}

// In this and the other upserts the bind numbers are the ?1, ?2 and so on of the SQL constant, so
// a change to one must be made in the other.
void AnalyticsStore::upsert_session(const SessionRecord& r) {
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    SQLite::Statement& s = impl_->statement(kUpsertSession);
    s.bind(1, r.thread_id);
    bind_opt(s, 2, r.workspace_key);
    bind_opt(s, 3, r.workspace_label);
    bind_opt(s, 4, r.provider);
    bind_opt(s, 5, r.model);
    s.bind(6, static_cast<std::int64_t>(r.created_at_ms));
    s.bind(7, static_cast<std::int64_t>(r.updated_at_ms));
    s.exec();
  });
}

// The status text must be one of those that kUpsertTurn compares with, or the rule that protects
// finished turns does not see it.
void AnalyticsStore::upsert_turn(const TurnRecord& r) {
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    SQLite::Statement& s = impl_->statement(kUpsertTurn);
    s.bind(1, r.thread_id);
    s.bind(2, r.turn_id);
    bind_opt(s, 3, r.provider);
    bind_opt(s, 4, r.model);
    bind_opt(s, 5, r.runtime_profile);
    bind_opt(s, 6, r.started_at_ms);
    bind_opt(s, 7, r.completed_at_ms);
    s.bind(8, r.status);
    bind_opt(s, 9, r.error_kind);
    s.exec();
  });
}

void AnalyticsStore::upsert_tool_call(const ToolCallRecord& r) {
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    SQLite::Statement& s = impl_->statement(kUpsertToolCall);
    s.bind(1, r.thread_id);
    s.bind(2, r.turn_id);
    s.bind(3, r.tool_id);
    bind_opt(s, 4, r.tool_name);
    bind_opt(s, 5, r.started_at_ms);
    bind_opt(s, 6, r.completed_at_ms);
    bind_opt(s, 7, r.duration_ms);
    s.bind(8, r.status);
    // Stored as exactly 0 or 1, which the MAX in the upsert and the "is_error = 1" test of
    // session_summaries rely on.
    s.bind(9, r.is_error ? 1 : 0);
    s.exec();
  });
}

void AnalyticsStore::upsert_token_usage(const TokenUsageRecord& r) {
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    SQLite::Statement& s = impl_->statement(kUpsertTokenUsage);
    s.bind(1, r.thread_id);
    s.bind(2, r.turn_id);
    bind_opt(s, 3, r.provider);
    bind_opt(s, 4, r.model);
    s.bind(5, static_cast<std::int64_t>(r.recorded_at_ms));
    s.bind(6, static_cast<std::int64_t>(r.prompt_tokens));
    s.bind(7, static_cast<std::int64_t>(r.completion_tokens));
    s.bind(8, static_cast<std::int64_t>(r.total_tokens));
    s.bind(9, static_cast<std::int64_t>(r.cached_prompt_tokens));
    s.exec();
  });
}

// Takes no mutex on purpose: the thread to be interrupted may hold it while it sleeps in
// wait_for_lock. The release store pairs with the acquire load in stop_waiting.
void AnalyticsStore::give_up_waiting() noexcept { impl_->give_up_waiting.store(true, std::memory_order_release); }

// Runs body between BEGIN IMMEDIATE and COMMIT, taking the write lock at the start so that a busy
// database shows before any work is done. The mutex is free while body runs, because the upserts
// it calls lock it themselves. The body must not start another transaction on this store, through
// this method or refresh_daily_rollups. If it throws, its writes are rolled back and the exception
// goes on to the caller.
void AnalyticsStore::in_transaction(const std::function<void()>& body) {
  {
    std::lock_guard lock(impl_->mutex);
    sqlite_call([&] { impl_->db->exec("BEGIN IMMEDIATE"); });
  }
  try {
    body();
  } catch (...) {
    std::lock_guard lock(impl_->mutex);
    try {
      impl_->db->exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // Already ended by SQLite itself (a failed statement may end it).
    }
    throw;
  }
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    try {
      impl_->db->exec("COMMIT");
    } catch (const SQLite::Exception&) {
      // A COMMIT that fails because the database is busy leaves the transaction open, and the next
      // BEGIN would then fail. Autocommit reads 0 only while a transaction is open, so one that
      // SQLite has already ended is not rolled back again.
      if (sqlite3_get_autocommit(impl_->db->getHandle()) == 0) impl_->db->exec("ROLLBACK");
      throw;
    }
  });
}

// No value means the source was never recorded. Size and byte position can be absent on their own,
// as in rows written before version 2 added those columns.
std::optional<ImportOffset> AnalyticsStore::import_offset(std::string_view source_path) {
  std::lock_guard lock(impl_->mutex);
  return sqlite_call([&]() -> std::optional<ImportOffset> {
    SQLite::Statement& s = impl_->statement(kImportOffset);
    s.bind(1, std::string(source_path));
    if (!s.executeStep()) return std::nullopt;
    ImportOffset offset;
    offset.last_line = static_cast<std::uint64_t>(s.getColumn(0).getInt64());
    offset.source_mtime_ms = opt_int(s.getColumn(1));
    if (auto size = opt_int(s.getColumn(2))) offset.source_size = static_cast<std::uint64_t>(*size);
    if (auto bytes = opt_int(s.getColumn(3))) offset.byte_offset = static_cast<std::uint64_t>(*bytes);
    // The statement outlives this call, and until it is reset its unfinished SELECT would keep a
    // read snapshot open on the connection.
    s.reset();
    return offset;
  });
}

// Called within in_transaction, the offset commits together with the rows read up to it, so
// neither is stored without the other.
void AnalyticsStore::record_import_offset(std::string_view source_path, const ImportOffset& offset) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    SQLite::Statement& s = impl_->statement(kRecordImportOffset);
    s.bind(1, std::string(source_path));
    s.bind(2, static_cast<std::int64_t>(offset.last_line));
    bind_opt(s, 3, offset.source_mtime_ms);
    s.bind(4, static_cast<std::int64_t>(now));
    bind_opt(s, 5, opt_u64(offset.source_size));
    bind_opt(s, 6, opt_u64(offset.byte_offset));
    s.exec();
  });
}

}  // namespace kelvo_usage_analytics
