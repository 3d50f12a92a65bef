// AnalyticsStore: the usage analytics database (sessions, turns, token usage,
// tool calls, backfill offsets and daily rollups) behind one SQLite
// connection and one lock. Shared by reference counting between the event
// sink, the stats command and the app server, and called from any thread;
// every call blocks, so callers keep it off runtime workers.
//
//   auto store = AnalyticsStore::open(AnalyticsStore::default_path(dir), WorkspaceLabelMode::FullPath);
//   UsageSummary summary = store->usage_summary({});
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_usage_analytics/model.hpp"

namespace kelvo_usage_analytics {

// Another connection held the database's write lock past the store's wait
// (its busy time-out): nothing of the statement or transaction was written.
class StoreBusy : public kelvo_base::Error {
 public:
  using kelvo_base::Error::Error;
};

struct SessionRecord {
  std::string thread_id;
  std::optional<std::string> workspace_key;
  std::optional<std::string> workspace_label;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

struct TurnRecord {
  std::string thread_id;
  std::string turn_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> runtime_profile;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> completed_at_ms;
  std::string status;
  std::optional<std::string> error_kind;
};

struct ToolCallRecord {
  std::string thread_id;
  std::string turn_id;
  std::string tool_id;
  std::optional<std::string> tool_name;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> completed_at_ms;
  std::optional<std::int64_t> duration_ms;
  std::string status;
  bool is_error = false;
};

struct TokenUsageRecord {
  std::string thread_id;
  std::string turn_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::int64_t recorded_at_ms = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t cached_prompt_tokens = 0;
};

struct RowCounts {
  std::uint64_t sessions = 0;
  std::uint64_t turns = 0;
  std::uint64_t token_usage = 0;
  std::uint64_t tool_calls = 0;
  friend bool operator==(const RowCounts&, const RowCounts&) = default;
};

// Where backfill stands in one events file. `byte_offset` and `source_size`
// are absent in rows written before the store knew them.
struct ImportOffset {
  std::uint64_t last_line = 0;
  std::optional<std::int64_t> source_mtime_ms;
  std::optional<std::uint64_t> source_size;
  std::optional<std::uint64_t> byte_offset;
};

// Receives the export's bytes; throws to stop it.
using ByteWriter = std::function<void(std::string_view)>;

// Milliseconds since the Unix epoch of a date-time (rounded toward the past).
std::int64_t to_ms(const kelvo_base::DateTime& time);
// The process clock (kelvo_base::default_clock) in milliseconds.
std::int64_t now_ms();

class AnalyticsStore {
 public:
  // The current schema version of files this build writes.
  static constexpr int kSchemaVersion = 2;

  // `folder` / "analytics/usage.sqlite3".
  static std::filesystem::path default_path(const std::filesystem::path& folder);

  // Creates the folder and the file when missing and brings the schema up to
  // date. A file that is not a database fails (and is left as it was).
  // `clock` stands in for the system clock (nullptr: the process clock).
  // Throws kelvo_base::Error; StoreBusy when another connection's lock
  // outlasted the busy time-out.
  static std::shared_ptr<AnalyticsStore> open(const std::filesystem::path& path, WorkspaceLabelMode label_mode,
                                              std::shared_ptr<const kelvo_base::Clock> clock = nullptr);

  // While one lives, an open on its thread stops waiting for another
  // connection's lock once `stop` is set (the process is about to end), as
  // give_up_waiting() does for an open store; an opener the caller wrote
  // need not pass it on.
  class OpenWaitLimit {
   public:
    explicit OpenWaitLimit(const std::atomic<bool>& stop) noexcept;
    ~OpenWaitLimit();
    OpenWaitLimit(const OpenWaitLimit&) = delete;
    OpenWaitLimit& operator=(const OpenWaitLimit&) = delete;

   private:
    const std::atomic<bool>* outer_;
  };

  ~AnalyticsStore();
  AnalyticsStore(const AnalyticsStore&) = delete;
  AnalyticsStore& operator=(const AnalyticsStore&) = delete;

  const std::filesystem::path& path() const noexcept;
  WorkspaceLabelMode label_mode() const noexcept;
  // The store's clock in milliseconds.
  std::int64_t now_ms() const;

  // Removes records older than `days` (0 removes nothing); the rows removed.
  std::uint64_t apply_retention(std::uint32_t days);
  RowCounts counts();
  // Empties every data table; the schema version stays.
  void clear_all();

  void upsert_session(const SessionRecord& record);
  void upsert_turn(const TurnRecord& record);
  void upsert_tool_call(const ToolCallRecord& record);
  void upsert_token_usage(const TokenUsageRecord& record);
  // Compiles the four upserts' statements now, so that their first uses (a
  // turn's end waits for its own) only run them. One that does not compile
  // is left to fail where it is used, as it would have.
  void prepare_upserts() noexcept;

  // Copies a write-ahead log grown past a few runs' worth into the database
  // and empties it, without waiting for another connection (what that one
  // still reads or writes is copied by a later call). For the moments nobody
  // waits on the writer: its open, and each time it takes up work again.
  void empty_large_log() noexcept;

  // Runs `body` inside one write transaction (BEGIN IMMEDIATE ... COMMIT),
  // rolled back when it throws: a batch of upserts then costs one commit.
  // Other calls on this store made meanwhile join the transaction. Throws
  // StoreBusy when another connection kept the write lock past the wait.
  void in_transaction(const std::function<void()>& body);
  // From now on a statement that finds another connection's lock fails at
  // once (within a few milliseconds for one already waiting) instead of
  // waiting out the busy time-out: a process about to end waits no longer.
  // Thread-safe.
  void give_up_waiting() noexcept;

  std::optional<ImportOffset> import_offset(std::string_view source_path);
  void record_import_offset(std::string_view source_path, const ImportOffset& offset);

  UsageSummary usage_summary(const StatsFilter& filter);
  std::vector<ToolSummary> tool_summaries(const StatsFilter& filter);
  std::vector<TokenSummaryRow> token_summaries(TokenGroup group, const StatsFilter& filter);
  std::vector<SessionSummary> session_summaries(const StatsFilter& filter);

  // Rebuilds daily_rollups from the base tables; the rows written.
  std::size_t refresh_daily_rollups();

  // Every turn, tool call and token-usage row as JSON lines; the records
  // written. Neither flushes nor closes the writer.
  std::uint64_t export_jsonl(const ByteWriter& write);

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  explicit AnalyticsStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo_usage_analytics
