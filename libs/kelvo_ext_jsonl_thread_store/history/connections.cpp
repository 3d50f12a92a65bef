// The process's kept history connections: one per database file, reused by
// every synchronisation and read of that thread.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo_ext_jsonl_thread_store/history/database.hpp"
#include "kelvo_ext_jsonl_thread_store/history/history.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

namespace {

// Enough for the threads one process works on at a time; a process that
// touches more reopens the least recently used.
constexpr std::size_t kMaxKept = 16;

// Each kept connection holds three descriptors (the database, its -wal and
// its -shm). Under a low descriptor limit (ulimit -n) they may take a
// sixteenth of it, so that reading many threads' histories never leaves the
// process without descriptors for its logs, pipes and sockets.
std::size_t max_kept() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxKept;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 16), 1, kMaxKept);
}

struct CachedEntry {
  std::unique_ptr<SQLite::Statement> statement;
  bool in_use = false;
};

// Keyed by the SQL text's address: every statement is a literal.
struct StatementCache {
  sqlite3* handle = nullptr;
  std::unordered_map<const char*, CachedEntry> entries;
};

struct Kept {
  std::mutex mutex;
  std::optional<SQLite::Database> db;
  StatementCache statements;  // finalised before the connection closes
  dev_t dev = 0;
  ino_t ino = 0;

  void close() {
    statements.entries.clear();
    statements.handle = nullptr;
    db.reset();
  }
  ~Kept() { close(); }
};

// The cache of the connection that with_connection is running on this thread.
thread_local StatementCache* current_statements = nullptr;

class CurrentStatements {
 public:
  explicit CurrentStatements(StatementCache* cache) : previous_(current_statements) { current_statements = cache; }
  ~CurrentStatements() { current_statements = previous_; }
  CurrentStatements(const CurrentStatements&) = delete;
  CurrentStatements& operator=(const CurrentStatements&) = delete;

 private:
  StatementCache* previous_;
};

struct Cache {
  std::mutex mutex;
  pid_t pid = ::getpid();
  std::list<std::pair<std::string, std::shared_ptr<Kept>>> entries;  // most recently used first
  // A forked child must never use or close its parent's connections (SQLite
  // forbids carrying them over a fork): they are parked here, untouched.
  std::vector<std::shared_ptr<Kept>> inherited;
};

// Never destroyed: blocking-pool threads may still finish a use while the
// process exits, and the connections need no closing (no checkpoint on close).
Cache& cache() {
  static Cache* const instance = new Cache;
  return *instance;
}

std::shared_ptr<Kept> acquire(const std::string& key) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.pid != ::getpid()) {
    for (auto& entry : c.entries) c.inherited.push_back(std::move(entry.second));
    c.entries.clear();
    c.pid = ::getpid();
  }
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->first == key) {
      c.entries.splice(c.entries.begin(), c.entries, it);
      return c.entries.front().second;
    }
  }
  c.entries.emplace_front(key, std::make_shared<Kept>());
  // Closed once its last user is done.
  for (const std::size_t kept = max_kept(); c.entries.size() > kept;) c.entries.pop_back();
  return c.entries.front().second;
}

bool same_file(const Kept& kept, const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == kept.dev && st.st_ino == kept.ino;
}

}  // namespace

CachedStatement::CachedStatement(SQLite::Database& db, const char* sql) {
  StatementCache* cache = current_statements;
  if (cache != nullptr && cache->handle == db.getHandle()) {
    CachedEntry& entry = cache->entries[sql];
    if (!entry.in_use) {
      if (!entry.statement) entry.statement = std::make_unique<SQLite::Statement>(db, sql);
      entry.in_use = true;
      in_use_ = &entry.in_use;
      statement_ = entry.statement.get();
      return;
    }
  }
  owned_ = std::make_unique<SQLite::Statement>(db, sql);
  statement_ = owned_.get();
}

CachedStatement::~CachedStatement() {
  if (in_use_ == nullptr) return;
  (void)statement_->tryReset();
  try {
    statement_->clearBindings();
  } catch (...) {
    // sqlite3_clear_bindings cannot fail, and a destructor must not throw.
  }
  *in_use_ = false;
}

namespace {

// Never hands on a connection left inside a transaction.
void leave_transaction(Kept& kept) {
  if (!kept.db || sqlite3_get_autocommit(kept.db->getHandle()) != 0) return;
  try {
    kept.db->exec("ROLLBACK");
  } catch (...) {
    kept.close();
  }
}

}  // namespace

void with_connection(const fs::path& thread_dir, const std::function<void(SQLite::Database&)>& use) {
  const std::string path = (thread_dir / kHistoryFile).string();
  const std::shared_ptr<Kept> kept = acquire(path);
  std::lock_guard lock(kept->mutex);
  if (kept->db && !same_file(*kept, path)) kept->close();
  for (bool rebuilt = false;; rebuilt = true) {
    if (!kept->db) {
      kept->db.emplace(open(thread_dir));
      kept->statements.handle = kept->db->getHandle();
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        kept->dev = st.st_dev;
        kept->ino = st.st_ino;
      }
    }
    try {
      CurrentStatements current(&kept->statements);
      use(*kept->db);
      return;
    } catch (const SQLite::Exception& error) {
      leave_transaction(*kept);
      if (rebuilt || !is_unreadable(error)) throw;
      kept->close();
      discard_unreadable(thread_dir, error);
    } catch (...) {
      leave_transaction(*kept);
      throw;
    }
  }
}

void forget_connection(const fs::path& thread_dir) noexcept {
  try {
    const std::string path = (thread_dir / kHistoryFile).string();
    std::shared_ptr<Kept> kept;
    {
      Cache& c = cache();
      std::lock_guard lock(c.mutex);
      if (c.pid != ::getpid()) return;
      for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
        if (it->first == path) {
          kept = std::move(it->second);
          c.entries.erase(it);
          break;
        }
      }
    }
    if (kept) {
      std::lock_guard lock(kept->mutex);  // waits for a use in progress
      kept->close();
    }
  } catch (...) {
    // Every write commits before the connection is let go: one left open holds nothing unwritten.
  }
}

}  // namespace kelvo_ext_jsonl_thread_store::history
