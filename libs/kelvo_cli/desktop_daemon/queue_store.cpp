/*
 * Stores prompts in two SQLite tables, one for order, display text and error, the other for the
 * input as JSON text, and turns SQLite failures into exceptions. Changes that need several
 * statements run inside a transaction that is rolled back when its body throws. Within a thread
 * the lowest position is the head, and an error on the head keeps the thread from being reported
 * as ready. The store owns its connection and closes it on destruction.
 */
#include "kelvo_cli/desktop_daemon/queue_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

namespace kelvo::desktop_daemon::queue {
namespace {

using kelvo_base::Error;
using kelvo_base::Json;

// SQLite applies foreign_keys per connection, so it is set on each open; without it, deleting a
// prompt would leave its input behind. AUTOINCREMENT keeps ids from being reused, so a stale id
// held by a window cannot hit a newer prompt.
constexpr const char* kSchema =
    "PRAGMA synchronous = FULL;\n"
    "PRAGMA secure_delete = ON;\n"
    "PRAGMA foreign_keys = ON;\n"
    "CREATE TABLE IF NOT EXISTS queued (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  thread TEXT NOT NULL,\n"
    "  position INTEGER NOT NULL,\n"
    "  display TEXT NOT NULL,\n"
    "  error TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS queued_inputs (\n"
    "  id INTEGER PRIMARY KEY REFERENCES queued(id) ON DELETE CASCADE,\n"
    "  input TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS queue_order ON queued(thread, position);\n";

// The message belongs to the connection's latest failed call, so it must be read before another
// call is made. The handle is null when SQLite could not allocate it.
Error sqlite_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

// One prepared statement, finalised on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw sqlite_error(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter indexes start at 1, while the column indexes of the readers below start at 0.
  // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before the statement
  // runs.
  Statement& bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  // True while a row is ready.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw sqlite_error(db_);
  }
  void run() {
    while (step()) {
    }
  }
  std::int64_t int_at(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool null_at(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // The text is fetched before its size because fetching may convert the value, and the size then
  // fits the converted form. SQL NULL gives an empty string, so callers that must tell them apart
  // ask null_at first.
  std::string text_at(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw sqlite_error(db_);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs a string of several statements, such as the schema, whereas a Statement compiles just the
// first one. The message is allocated by SQLite and is copied before being freed.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw Error(text);
  }
}

std::string input_text(const kelvo_base::JsonArray& input) {
  std::string out;
  kelvo_base::write_json(out, Json(input));
  return out;
}

}  // namespace

std::string row_label(const std::string& display, const std::optional<std::string>& error) {
  if (!error) return display;
  return *error + " \u00b7 " + display;
}

Store Store::open(const std::filesystem::path& path) {
  // The queue holds prompt texts: a new database is made 0600 first, and
  // SQLite gives its journal files the database's mode.
  if (const std::string& name = path.native(); !name.empty() && name != ":memory:" && !name.starts_with("file:")) {
    // The descriptor serves only to create the file and is closed before SQLite opens the path
    // itself.
    const int fd = kelvo_base::open_private_file(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  // With NOMUTEX the connection does no locking of its own, so callers must never use it from two
  // threads at once.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails: it supplies the error text and
    // must still be closed, in that order.
    Error error = sqlite_error(db);
    sqlite3_close(db);
    throw std::move(error.context("Opening the Zinto follow-up queue"));
  }
  // Owns the connection before the schema runs, so a schema failure closes it.
  Store store(db);
  exec(db, kSchema);
  return store;
}

// The source is left with a null handle, which sqlite3_close accepts as a no-op.
Store::Store(Store&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Store::~Store() { sqlite3_close(db_); }

// Statements created in the body are finalised when it returns, before COMMIT. Calls cannot be
// nested, since SQLite refuses BEGIN inside a transaction.
template <typename F>
void Store::transaction(F&& body) {
  exec(db_, "BEGIN DEFERRED");
  try {
    body();
    exec(db_, "COMMIT");
  } catch (...) {
    // A failed COMMIT may already have ended the transaction.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Store::add(const std::string& thread, const std::string& display, const kelvo_base::JsonArray& input) {
  std::string text = input_text(input);
  transaction([&] {
    // The new prompt goes last: after positions 0, 1 and 2 it gets 3. For a thread without rows
    // MAX is NULL and COALESCE gives 0.
    Statement insert(db_,
                     "INSERT INTO queued(thread, position, display)\n"
                     "SELECT ?1, COALESCE(MAX(position) + 1, 0), ?2 FROM queued WHERE thread = ?1");
    insert.bind(1, thread).bind(2, display).run();
    std::int64_t id = sqlite3_last_insert_rowid(db_);
    Statement inputs(db_, "INSERT INTO queued_inputs(id, input) VALUES (?1, ?2)");
    inputs.bind(1, id).bind(2, text).run();
  });
}

std::optional<QueuedPrompt> Store::head(const std::string& thread) {
  std::int64_t id = 0;
  {
    Statement query(db_, "SELECT id FROM queued WHERE thread = ?1 ORDER BY position LIMIT 1");
    query.bind(1, thread);
    if (!query.step()) return std::nullopt;
    id = query.int_at(0);
  }
  return prompt(thread, id);
}

// The thread is part of the condition, so an id from another thread is reported as gone.
QueuedPrompt Store::prompt(const std::string& thread, std::int64_t id) {
  Statement query(db_,
                  "SELECT display, error, input FROM queued JOIN queued_inputs USING (id)\n"
                  "WHERE thread = ?1 AND id = ?2");
  query.bind(1, thread).bind(2, id);
  if (!query.step()) throw Error(std::string(kDispatchedOrRemoved));
  QueuedPrompt out;
  out.display = query.text_at(0);
  if (!query.null_at(1)) out.error = query.text_at(1);
  out.input = kelvo_base::parse_json(query.text_at(2));
  out.id = id;
  return out;
}

std::vector<std::pair<std::int64_t, std::string>> Store::rows(const std::string& thread) {
  Statement query(db_, "SELECT id, display, error FROM queued WHERE thread = ?1 ORDER BY position");
  query.bind(1, thread);
  std::vector<std::pair<std::int64_t, std::string>> out;
  while (query.step()) {
    std::optional<std::string> error;
    if (!query.null_at(2)) error = query.text_at(2);
    out.emplace_back(query.int_at(0), row_label(query.text_at(1), error));
  }
  return out;
}

std::set<std::string> Store::threads() {
  Statement query(db_, "SELECT DISTINCT thread FROM queued");
  std::set<std::string> out;
  while (query.step()) out.insert(query.text_at(0));
  return out;
}

// Only a thread's first row can pass: with an error at position 0 and none at position 1, the
// thread is left out. Later prompts thus never overtake a held one.
std::vector<std::string> Store::ready_threads() {
  Statement query(db_,
                  "SELECT thread FROM queued q WHERE error IS NULL AND NOT EXISTS (\n"
                  "  SELECT 1 FROM queued earlier\n"
                  "  WHERE earlier.thread = q.thread AND earlier.position < q.position\n"
                  ")");
  std::vector<std::string> out;
  while (query.step()) out.push_back(query.text_at(0));
  return out;
}

void Store::move_prompt(const std::string& thread, std::int64_t id, std::int64_t target, bool after) {
  transaction([&] {
    std::vector<std::int64_t> ids;
    {
      Statement query(db_, "SELECT id FROM queued WHERE thread = ?1 ORDER BY position");
      query.bind(1, thread);
      while (query.step()) ids.push_back(query.int_at(0));
    }
    auto from = std::find(ids.begin(), ids.end(), id);
    if (from == ids.end()) throw Error(std::string(kDispatchedOrRemoved));
    auto to = std::find(ids.begin(), ids.end(), target);
    if (to == ids.end()) throw Error(std::string(kTargetDispatchedOrRemoved));
    std::size_t i = static_cast<std::size_t>(from - ids.begin());
    std::size_t j = static_cast<std::size_t>(to - ids.begin());
    if (i == j) return;
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
    // Removing the prompt shifts later entries down by one, hence j - 1 when it stood before the
    // target. Moving 10 after 12 in [10, 11, 12, 13] has i = 0 and j = 2, so at = 1 + 1 = 2 and
    // the result is [11, 12, 10, 13].
    std::size_t at = (i < j ? j - 1 : j) + (after ? 1 : 0);
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), id);
    // Renumbers the whole thread from 0, which also closes gaps left by removed prompts.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      Statement update(db_, "UPDATE queued SET position = ?1 WHERE id = ?2");
      update.bind(1, static_cast<std::int64_t>(k)).bind(2, ids[k]).run();
    }
  });
}

// The input row goes with it through the cascade. A prompt that is already gone is not an error.
void Store::remove(const std::string& thread, std::int64_t id) {
  Statement statement(db_, "DELETE FROM queued WHERE thread = ?1 AND id = ?2");
  statement.bind(1, thread).bind(2, id).run();
}

void Store::replace(const std::string& thread, std::int64_t id, const std::string& display,
                    const kelvo_base::JsonArray& input) {
  transaction([&] {
    Statement first(db_, "UPDATE queued SET display = ?1, error = NULL WHERE thread = ?2 AND id = ?3");
    first.bind(1, display).bind(2, thread).bind(3, id).run();
    // No changed row means the prompt has gone. Throwing here or below rolls back the transaction,
    // so display and input are replaced together or not at all.
    if (sqlite3_changes(db_) != 1) throw Error(std::string(kDispatchedOrRemoved));
    std::string text = input_text(input);
    Statement second(db_, "UPDATE queued_inputs SET input = ?1 WHERE id = ?2");
    second.bind(1, text).bind(2, id).run();
    if (sqlite3_changes(db_) != 1) throw Error(std::string(kMissingQueuedInput));
  });
}

// Sixteen random bytes give a token of 32 hex digits.
std::string Store::edit_token() {
  Statement query(db_, "SELECT hex(randomblob(16))");
  if (!query.step()) throw Error("no edit token");
  return query.text_at(0);
}

// Keeps the position, so an error on the head blocks the prompts behind it. An unknown id changes
// nothing and raises no error.
void Store::set_error(const std::string& thread, std::int64_t id, const std::string& error) {
  Statement statement(db_, "UPDATE queued SET error = ?1 WHERE thread = ?2 AND id = ?3");
  statement.bind(1, error).bind(2, thread).bind(3, id).run();
}

bool Store::is_empty() {
  Statement query(db_, "SELECT NOT EXISTS(SELECT 1 FROM queued)");
  query.step();
  return query.int_at(0) != 0;
}

}  // namespace kelvo::desktop_daemon::queue
