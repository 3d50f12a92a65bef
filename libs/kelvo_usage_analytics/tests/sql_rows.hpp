// Reads a store's tables through a connection of its own.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_usage_analytics::testing {

// One day in the stores' millisecond times.
inline constexpr std::int64_t kDay = 86'400'000;

// Each row as its columns joined by "|", NULL written as "NULL".
inline std::vector<std::string> sql_rows(const std::filesystem::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement statement(db, sql);
  std::vector<std::string> rows;
  while (statement.executeStep()) {
    std::string row;
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      if (i > 0) row += "|";
      SQLite::Column column = statement.getColumn(i);
      row += column.isNull() ? std::string("NULL") : column.getString();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kelvo_usage_analytics::testing
