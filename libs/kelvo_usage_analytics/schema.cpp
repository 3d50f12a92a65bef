// The schema and its versions. Each version's statements and its version row
// commit together, and the version is read inside the same write transaction,
// so a crash never leaves tables without their version row and two processes
// opening a fresh file at once never both create it.
#include <sqlite3.h>

#include "kelvo_usage_analytics/store_impl.hpp"

namespace kelvo_usage_analytics {

namespace {

constexpr const char* kVersion1 = R"sql(
CREATE TABLE sessions (
  thread_id TEXT PRIMARY KEY,
  workspace_key TEXT,
  workspace_label TEXT,
  provider TEXT,
  model TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX idx_sessions_workspace ON sessions(workspace_key);
CREATE TABLE turns (
  thread_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  provider TEXT,
  model TEXT,
  runtime_profile TEXT,
  started_at_ms INTEGER,
  completed_at_ms INTEGER,
  status TEXT NOT NULL,
  error_kind TEXT,
  PRIMARY KEY (thread_id, turn_id)
);
CREATE INDEX idx_turns_started ON turns(started_at_ms);
CREATE INDEX idx_turns_provider_model ON turns(provider, model);
CREATE TABLE token_usage (
  thread_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  provider TEXT,
  model TEXT,
  recorded_at_ms INTEGER NOT NULL,
  prompt_tokens INTEGER NOT NULL,
  completion_tokens INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL,
  cached_prompt_tokens INTEGER NOT NULL,
  PRIMARY KEY (thread_id, turn_id)
);
CREATE INDEX idx_token_usage_recorded ON token_usage(recorded_at_ms);
CREATE INDEX idx_token_usage_provider_model ON token_usage(provider, model);
CREATE TABLE tool_calls (
  thread_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  tool_id TEXT NOT NULL,
  tool_name TEXT,
  started_at_ms INTEGER,
  completed_at_ms INTEGER,
  duration_ms INTEGER,
  status TEXT NOT NULL,
  is_error INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (thread_id, turn_id, tool_id)
);
CREATE INDEX idx_tool_calls_name ON tool_calls(tool_name);
CREATE INDEX idx_tool_calls_started ON tool_calls(started_at_ms);
CREATE INDEX idx_tool_calls_duration ON tool_calls(duration_ms);
CREATE TABLE ingested_event_offsets (
  source_path TEXT PRIMARY KEY,
  last_line INTEGER NOT NULL,
  source_mtime_ms INTEGER,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE daily_rollups (
  day TEXT NOT NULL,
  workspace_key TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  tool_name TEXT NOT NULL DEFAULT '',
  call_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  total_duration_ms INTEGER NOT NULL DEFAULT 0,
  p50_duration_ms INTEGER,
  p95_duration_ms INTEGER,
  p99_duration_ms INTEGER,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  cached_prompt_tokens INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, workspace_key, provider, model, tool_name)
);
CREATE INDEX idx_daily_rollups_day ON daily_rollups(day);
)sql";

// Version 2: backfill remembers the size it read and the byte where its last
// complete line ended, so that it resumes there, sees a rewritten file and
// leaves an unchanged one unread.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE ingested_event_offsets ADD COLUMN source_size INTEGER;
ALTER TABLE ingested_event_offsets ADD COLUMN byte_offset INTEGER;
)sql";

constexpr const char* kMigrations[] = {kVersion1, kVersion2};

}  // namespace

void apply_migrations(SQLite::Database& db, std::int64_t now_ms) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS analytics_schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER "
      "NOT NULL)");
  {
    // Most opens find the schema current: a read, no write lock.
    SQLite::Statement current(db, "SELECT COALESCE(MAX(version), 0) FROM analytics_schema_migrations");
    if (current.executeStep() && current.getColumn(0).getInt64() >= AnalyticsStore::kSchemaVersion) return;
  }
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  std::int64_t version = 0;
  {
    SQLite::Statement current(db, "SELECT COALESCE(MAX(version), 0) FROM analytics_schema_migrations");
    if (current.executeStep()) version = current.getColumn(0).getInt64();
  }
  for (std::int64_t next = version + 1; next <= AnalyticsStore::kSchemaVersion; ++next) {
    db.exec(kMigrations[next - 1]);
    SQLite::Statement insert(db, "INSERT INTO analytics_schema_migrations (version, applied_at_ms) VALUES (?1, ?2)");
    insert.bind(1, static_cast<std::int64_t>(next));
    insert.bind(2, static_cast<std::int64_t>(now_ms));
    insert.exec();
  }
  transaction.commit();
}

}  // namespace kelvo_usage_analytics
