// Shared by the store's source files. Internal to the library.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kelvo_base/error.hpp"

namespace kelvo_automations::store::detail {

// Runs `body`, turning a SQLite failure into a kelvo_base::Error whose
// outer message is `context`.
template <typename F>
auto guarded(const char* context, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    throw std::move(kelvo_base::Error(e.what()).context(context));
  }
}

// The connection and its prepared statements, kept for the store's life:
// preparing costs more than running the small statements of a tick.
struct StoreImpl {
  std::unique_ptr<SQLite::Database> db;  // first: destroyed after the statements
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements;
};

// A cached statement in use; reset when done, so that it never keeps a read
// transaction open between calls.
class Cached {
 public:
  explicit Cached(SQLite::Statement& statement) : statement_(&statement) {}
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
  ~Cached() {
    try {
      statement_->reset();
      statement_->clearBindings();
    } catch (...) {
      // a destructor must not throw; reset only repeats the last step's error, which that step threw
    }
  }
  SQLite::Statement& operator*() const { return *statement_; }
  SQLite::Statement* operator->() const { return statement_; }

 private:
  SQLite::Statement* statement_;
};

inline Cached prepare(StoreImpl& impl, const char* sql) {
  std::unique_ptr<SQLite::Statement>& slot = impl.statements[sql];
  if (!slot) slot = std::make_unique<SQLite::Statement>(*impl.db, sql);
  return Cached(*slot);
}

}  // namespace kelvo_automations::store::detail
