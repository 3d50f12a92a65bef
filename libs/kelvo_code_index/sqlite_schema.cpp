/*
 * Creates and upgrades the tables of the code-index database, and reads and writes its single
 * generation row. The migration runs first, since the other queries rely on its tables. Statuses
 * and times are stored as text, and one table of words serves both directions of the status
 * conversion. The format number lives in SQLite's user_version, outside the tables, so it can be
 * read before a row is trusted to be current.
 */
#include "kelvo_code_index/sqlite_schema.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_code_index/sqlite_columns.hpp"

namespace kelvo_code_index {

using kelvo_api::code_index::CodeIndexStatus;
using kelvo_api::code_index::IndexGeneration;

namespace {

// These words are what the status column holds: changing one makes rows already stored under the
// old word read as Missing.
constexpr std::array<std::pair<CodeIndexStatus, std::string_view>, 8> kStatuses = {{
    {CodeIndexStatus::Disabled, "disabled"},
    {CodeIndexStatus::Missing, "missing"},
    {CodeIndexStatus::Building, "building"},
    {CodeIndexStatus::Chunking, "chunking"},
    {CodeIndexStatus::Embedding, "embedding"},
    {CodeIndexStatus::Ready, "ready"},
    {CodeIndexStatus::Stale, "stale"},
    {CodeIndexStatus::Failed, "failed"},
}};

// A negative stored number reads as 0; a bare cast would turn -1 into 18446744073709551615.
std::uint64_t count(const SQLite::Column& column) {
  std::int64_t value = column.getInt64();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

void migrate(SQLite::Database& db) {
  // Runs at each call. IF NOT EXISTS leaves an existing chunks table as it is, even without the
  // terms column, hence the steps below.
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS file_manifest (
  path TEXT PRIMARY KEY NOT NULL,
  path_hash TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  size INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
  chunk_hash TEXT PRIMARY KEY NOT NULL,
  path TEXT NOT NULL,
  path_hash TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  start_byte INTEGER NOT NULL,
  end_byte INTEGER NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  language TEXT,
  symbol_hint TEXT,
  embedding_provider TEXT NOT NULL,
  embedding_model TEXT NOT NULL,
  embedding_dimensions INTEGER NOT NULL,
  terms TEXT
);
CREATE INDEX IF NOT EXISTS chunks_by_path ON chunks(path);
CREATE TABLE IF NOT EXISTS embedding_cache (
  content_hash TEXT PRIMARY KEY NOT NULL,
  vector_json TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  dimensions INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS generations (
  id TEXT PRIMARY KEY NOT NULL,
  status TEXT NOT NULL,
  workspace_root TEXT NOT NULL,
  root_hash TEXT,
  config_hash TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  embedded_chunk_count INTEGER NOT NULL,
  cached_embedding_count INTEGER NOT NULL,
  index_bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT,
  stale_reason TEXT
);
)sql");
  // A store already at this format, or a later one, returns here without taking the write lock.
  if (store_format(db) >= kStoreFormat) return;
  // Under the write lock: two programs opening one older store add the
  // column once.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Looked up inside the transaction, as another program may have added the column while this one
  // waited for the lock.
  bool has_terms = false;
  {
    // table_info gives one row per column of the table, with the column's name at index 1. The
    // enclosing block ends this statement before the table is altered.
    SQLite::Statement columns(db, "PRAGMA table_info(chunks)");
    while (columns.executeStep()) {
      if (columns.getColumn(1).getString() == "terms") has_terms = true;
    }
  }
  // A table just created above has the column already, and SQLite rejects adding it twice.
  if (!has_terms) db.exec("ALTER TABLE chunks ADD COLUMN terms TEXT");
  // A store that has a generation keeps its old number, so that store_format still tells its rows
  // were written in an older form.
  if (!load_generation(db)) set_store_format(db, kStoreFormat);
  // An exception before this point rolls back the new column and the format number together, since
  // user_version is part of the transaction.
  transaction.commit();
}

// SQLite gives 0 for a database whose user_version was never set, which is below kStoreFormat.
int store_format(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

void set_store_format(SQLite::Database& db, int format) {
  db.exec("PRAGMA user_version = " + std::to_string(format));
}

// The match is exact, case included: "ready" gives Ready, but "READY" gives Missing.
CodeIndexStatus status_from_str(std::string_view text) noexcept {
  for (const auto& [status, name] : kStatuses) {
    if (name == text) return status;
  }
  return CodeIndexStatus::Missing;
}

std::string_view status_text(CodeIndexStatus status) noexcept {
  for (const auto& [value, name] : kStatuses) {
    if (value == status) return name;
  }
  // Reached only by a value that has no entry in kStatuses; it reads back as Missing.
  return "missing";
}

// load_generation orders rows by this text, so a change of its form also affects which row counts
// as the newest.
std::string format_time(const kelvo_base::DateTime& time) { return kelvo_base::format_rfc3339(time); }

kelvo_base::DateTime parse_time(std::string_view text) { return kelvo_base::parse_rfc3339(text); }

std::optional<IndexGeneration> load_generation(SQLite::Database& db) {
  SQLite::Statement query(db,
                          "SELECT id, status, workspace_root, root_hash, config_hash, file_count, chunk_count, "
                          "embedded_chunk_count, cached_embedding_count, index_bytes, created_at, updated_at, "
                          "stale_reason FROM generations ORDER BY created_at DESC LIMIT 1");
  if (!query.executeStep()) return std::nullopt;
  IndexGeneration out;
  // Columns are numbered from 0 in the order of the SELECT list, so a column added in its middle
  // shifts the numbers after it.
  out.id = query.getColumn(0).getString();
  out.status = status_from_str(query.getColumn(1).getString());
  out.workspace_root = query.getColumn(2).getString();
  out.root_hash = optional_text(query.getColumn(3));
  out.config_hash = query.getColumn(4).getString();
  out.stats.file_count = count(query.getColumn(5));
  out.stats.chunk_count = count(query.getColumn(6));
  out.stats.embedded_chunk_count = count(query.getColumn(7));
  out.stats.cached_embedding_count = count(query.getColumn(8));
  out.stats.index_bytes = count(query.getColumn(9));
  // One unreadable time fails the whole load, with DateTimeError turned into kelvo_base::Error. A
  // NULL updated_at is no error and leaves the field unset.
  try {
    out.created_at = parse_time(query.getColumn(10).getString());
    if (auto updated = optional_text(query.getColumn(11))) out.updated_at = parse_time(*updated);
  } catch (const kelvo_base::DateTimeError& error) {
    throw kelvo_base::Error(std::string("Conversion error from type Text at index: 10, ") + error.what());
  }
  out.stale_reason = optional_text(query.getColumn(12));
  return out;
}

void save_generation(SQLite::Database& db, const IndexGeneration& generation) {
  // Clears the table first, so a generation can be saved again under the same id without breaking
  // the primary key. Without a surrounding transaction, a failed insert would leave no generation
  // at all.
  db.exec("DELETE FROM generations");
  SQLite::Statement insert(db,
                           "INSERT INTO generations(id, status, workspace_root, root_hash, config_hash, file_count, "
                           "chunk_count, embedded_chunk_count, cached_embedding_count, index_bytes, created_at, "
                           "updated_at, stale_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  // Parameters count from 1, while the columns read in load_generation count from 0: id is 1 here
  // and 0 there.
  insert.bind(1, generation.id);
  insert.bind(2, std::string(status_text(generation.status)));
  insert.bind(3, kelvo_base::from_utf8_lossy(generation.workspace_root));
  bind_optional(insert, 4, generation.root_hash);
  insert.bind(5, generation.config_hash);
  // SQLite integers are signed 64-bit. Counts up to 2^63 - 1 come back unchanged; a larger one is
  // stored as negative and read back as 0.
  insert.bind(6, static_cast<std::int64_t>(generation.stats.file_count));
  insert.bind(7, static_cast<std::int64_t>(generation.stats.chunk_count));
  insert.bind(8, static_cast<std::int64_t>(generation.stats.embedded_chunk_count));
  insert.bind(9, static_cast<std::int64_t>(generation.stats.cached_embedding_count));
  insert.bind(10, static_cast<std::int64_t>(generation.stats.index_bytes));
  insert.bind(11, format_time(generation.created_at));
  // Stays empty when there is no update time, so that NULL is stored rather than an empty text,
  // which load_generation would try to parse.
  std::optional<std::string> updated;
  if (generation.updated_at) updated = format_time(*generation.updated_at);
  bind_optional(insert, 12, updated);
  bind_optional(insert, 13, generation.stale_reason);
  insert.exec();
}

}  // namespace kelvo_code_index
