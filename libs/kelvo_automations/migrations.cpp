/*
 * Holds the tables of the automation store as one SQL text and applies it to an open connection.
 * Deleting an automation cascades to its occurrences, runs and leases, and through the runs to
 * their logs.
 */
#include "kelvo_automations/migrations.hpp"

#include <SQLiteCpp/Database.h>

namespace kelvo_automations::migrations {

// IF NOT EXISTS makes a rerun harmless, but it also leaves an existing table as it is: an edited
// column here does not reach a database that already has the table.
std::string_view schema_sql() noexcept {
  return R"sql(
CREATE TABLE IF NOT EXISTS automations (
  id TEXT PRIMARY KEY,
  definition_json TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  project_cwd TEXT NOT NULL,
  last_checked_at INTEGER
);
CREATE TABLE IF NOT EXISTS automation_occurrences (
  occurrence_key TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL REFERENCES automations(id) ON DELETE CASCADE,
  scheduled_for INTEGER NOT NULL,
  state TEXT NOT NULL,
  skip_reason TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS automation_runs (
  run_id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL REFERENCES automations(id) ON DELETE CASCADE,
  occurrence_key TEXT NOT NULL,
  state TEXT NOT NULL,
  scheduled_for INTEGER NOT NULL,
  summary_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS automation_leases (
  run_id TEXT PRIMARY KEY,
  automation_id TEXT NOT NULL REFERENCES automations(id) ON DELETE CASCADE,
  occurrence_key TEXT NOT NULL UNIQUE,
  server_id TEXT NOT NULL,
  server_role TEXT NOT NULL,
  leased_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS automation_run_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES automation_runs(run_id) ON DELETE CASCADE,
  stream TEXT NOT NULL,
  chunk TEXT NOT NULL,
  timestamp INTEGER NOT NULL
);
PRAGMA user_version = 1;
)sql";
}

void migrate(SQLite::Database& db) {
  // SQLite keeps this setting per connection, so each open must set it; the cascades depend on it.
  db.exec("PRAGMA foreign_keys = ON");
  db.exec(std::string(schema_sql()));
}

}  // namespace kelvo_automations::migrations
