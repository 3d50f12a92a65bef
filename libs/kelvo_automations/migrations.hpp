// The store's schema, run on every open. Internal to the library.
#pragma once

#include <string_view>

namespace SQLite {
class Database;
}

namespace kelvo_automations::migrations {

inline constexpr int kSchemaVersion = 1;

std::string_view schema_sql() noexcept;
// foreign_keys on, then the schema as one batch.
void migrate(SQLite::Database& db);

}  // namespace kelvo_automations::migrations
