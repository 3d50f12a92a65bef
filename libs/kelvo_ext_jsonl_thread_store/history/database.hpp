// The connection-level routines of the history index, shared by its writer
// (synchronisation) and its reader (pages). Internal to this library.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

// How long a use waits for another process's lock on the database.
inline constexpr int kBusyTimeoutMs = 30'000;

// A new connection with the busy time-out and the schema in place.
SQLite::Database open(const std::filesystem::path& thread_dir);

// A new database in memory with the schema in place: the index of a folder
// this user may only read, built from its logs for one read.
SQLite::Database open_in_memory();
// Whether SQLite failed because this user may not write the folder's
// database (nor make it, or its -wal and -shm files).
bool is_read_only(const SQLite::Exception& error, const std::filesystem::path& thread_dir);

// The JSON a row of the index holds. One that does not parse is failed as
// SQLite fails a malformed page, so that the index is built again the same way.
template <class T>
T parse_stored(const std::string& text) {
  try {
    return kelvo_base::from_json_text<T>(text);
  } catch (const std::exception& error) {
    throw SQLite::Exception(std::string("a stored row does not parse: ") + error.what(), SQLITE_CORRUPT);
  }
}

// Whether SQLite found the file damaged (not a database, or a malformed page).
bool is_unreadable(const SQLite::Exception& error);
// Says so and removes the database with its -wal, -shm and -journal files:
// the index is derived from the logs, so the next open builds it again.
void discard_unreadable(const std::filesystem::path& thread_dir, const SQLite::Exception& error);

// A failure of SQLite on the database `file` as the user is told of it:
// `action` and the file, SQLite's own message, and for a database another
// process kept locked past the busy time-out, that it was waited for.
kelvo_base::Error sqlite_failure(const SQLite::Exception& error, std::string_view action, const std::string& file);

// A prepared statement taken from the cache of the connection that
// `with_connection` is running (prepared once per connection), or prepared
// for this use alone on any other connection or when the cached one is busy.
// Reset when it goes out of scope.
class CachedStatement {
 public:
  CachedStatement(SQLite::Database& db, const char* sql);
  ~CachedStatement();
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  template <class T>
  void bind(int index, const T& value) {
    statement_->bind(index, value);
  }
  // Binds the text without copying it: `value` must outlive this statement
  // (the destructor clears the bindings). Spares SQLite its copy of a long
  // record.
  void bind_no_copy(int index, const std::string& value) { statement_->bindNoCopy(index, value); }
  bool executeStep() { return statement_->executeStep(); }
  int exec() { return statement_->exec(); }
  SQLite::Column getColumn(int index) { return statement_->getColumn(index); }

 private:
  std::unique_ptr<SQLite::Statement> owned_;
  SQLite::Statement* statement_ = nullptr;
  bool* in_use_ = nullptr;
};

// Runs `use` on this process's one connection to the folder's database,
// opened on first use and kept. Uses of one database are serialised by a
// mutex, so threads of one process never meet in SQLite's busy handler, and a
// kept connection spares every sync the WAL's creation, its checkpoint and
// its removal (each with its own fsync). A database file that was removed or
// replaced since (the inode changed) gets a new connection. A database found
// damaged only by the use (a malformed page past the header) is removed and
// the use runs once more on one built again from the logs. Blocking.
void with_connection(const std::filesystem::path& thread_dir, const std::function<void(SQLite::Database&)>& use);

// Indexes the new complete lines of both logs, in one IMMEDIATE transaction.
void synchronize(SQLite::Database& db, const std::filesystem::path& thread_dir);

// Nanoseconds since the epoch; throws when they leave the int64 range.
std::int64_t to_ns(const kelvo_base::DateTime& time);

namespace signature {
// The item's current state, folded from its records.
kelvo_api::thread::ThreadItem project_item(SQLite::Database& db, std::int64_t key);
}  // namespace signature

}  // namespace kelvo_ext_jsonl_thread_store::history
