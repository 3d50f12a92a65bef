// The store's connection and lock, shared by the store's modules. Internal
// to this library.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelvo_usage_analytics/store.hpp"

namespace kelvo_usage_analytics {

struct AnalyticsStore::Impl {
  std::filesystem::path path;
  WorkspaceLabelMode label_mode = WorkspaceLabelMode::FullPath;
  std::shared_ptr<const kelvo_base::Clock> clock;
  std::mutex mutex;
  std::unique_ptr<SQLite::Database> db;
  // give_up_waiting(): read by the busy handler, on whichever thread waits.
  std::atomic<bool> give_up_waiting{false};
  // An OpenWaitLimit's flag, while open() runs on its thread.
  const std::atomic<bool>* open_stop = nullptr;
  // The statements that run per event, prepared once (keyed by the SQL
  // literal's address); finalised before the connection closes.
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements;

  ~Impl() {
    statements.clear();
    db.reset();
  }

  // A cached statement, reset and cleared for a new use. Under `mutex`.
  SQLite::Statement& statement(const char* sql) {
    auto& slot = statements[sql];
    if (!slot) {
      slot = std::make_unique<SQLite::Statement>(*db, sql);
    } else {
      slot->reset();
      slot->clearBindings();
    }
    return *slot;
  }
};

// A bound parameter of a built condition list.
using SqlValue = std::variant<std::int64_t, std::string>;

inline void bind_opt(SQLite::Statement& s, int index, const std::optional<std::string>& value) {
  if (value) {
    s.bind(index, *value);
  } else {
    s.bind(index);
  }
}
inline void bind_opt(SQLite::Statement& s, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    s.bind(index, static_cast<std::int64_t>(*value));
  } else {
    s.bind(index);
  }
}
inline void bind_values(SQLite::Statement& s, const std::vector<SqlValue>& values) {
  int index = 1;
  for (const SqlValue& value : values) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      s.bind(index++, static_cast<std::int64_t>(*number));
    } else {
      s.bind(index++, std::get<std::string>(value));
    }
  }
}
inline std::optional<std::string> opt_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}
inline std::optional<std::int64_t> opt_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

// Nearest-rank percentile of sorted, non-empty durations.
std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, double q);

// Runs `body` and turns SQLite's exceptions into kelvo_base::Error with
// SQLite's message.
template <class F>
auto sqlite_call(F&& body) -> decltype(body());

void apply_migrations(SQLite::Database& db, std::int64_t now_ms);

}  // namespace kelvo_usage_analytics

#include "kelvo_base/error.hpp"

namespace kelvo_usage_analytics {
template <class F>
auto sqlite_call(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const SQLite::Exception& error) {
    if ((error.getErrorCode() & 0xff) == SQLITE_BUSY) throw StoreBusy(error.what());
    throw kelvo_base::Error(error.what());
  }
}
}  // namespace kelvo_usage_analytics
