// The code-index database file: its four tables, the generation row, and the
// text forms of statuses and times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/code_index.hpp"
#include "kelvo_base/time.hpp"

namespace SQLite {
class Database;
}

namespace kelvo_code_index {

// The stored form a store of this build writes, kept as SQLite's
// user_version. Format 1 added the chunks' identifier terms (the "terms"
// column, which rows written since the term files hold them leave empty): a
// store written before counts as stale and its next rebuild cuts every file
// again.
inline constexpr int kStoreFormat = 1;

// Creates the tables that are missing and adds the "terms" column to an
// older chunks table; changes no row. A store without a generation (nothing
// to misread) is marked as of kStoreFormat.
void migrate(SQLite::Database& db);
// The store's user_version.
int store_format(SQLite::Database& db);
void set_store_format(SQLite::Database& db, int format);

// The row whose created_at text sorts last; nothing when the table is empty.
std::optional<kelvo_api::code_index::IndexGeneration> load_generation(SQLite::Database& db);
// Replaces every row with this one; run it inside the caller's transaction.
void save_generation(SQLite::Database& db, const kelvo_api::code_index::IndexGeneration& generation);

// Any text outside the eight status words reads as "missing".
kelvo_api::code_index::CodeIndexStatus status_from_str(std::string_view text) noexcept;
std::string_view status_text(kelvo_api::code_index::CodeIndexStatus status) noexcept;

std::string format_time(const kelvo_base::DateTime& time);
kelvo_base::DateTime parse_time(std::string_view text);

}  // namespace kelvo_code_index
