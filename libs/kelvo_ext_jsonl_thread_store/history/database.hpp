// The connection-level routines of the history index, shared by its writer
// (synchronisation) and its reader (pages). Internal to this library.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvo_api/thread_items.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_ext_jsonl_thread_store::history {

// A new connection with the busy time-out and the schema in place.
SQLite::Database open(const std::filesystem::path& thread_dir);

// Indexes the new complete lines of both logs, in one IMMEDIATE transaction.
void synchronize(SQLite::Database& db, const std::filesystem::path& thread_dir);

// Nanoseconds since the epoch; throws when they leave the int64 range.
std::int64_t to_ns(const kelvo_base::DateTime& time);

namespace signature {
// The item's current state, folded from its records.
kelvo_api::thread::ThreadItem project_item(SQLite::Database& db, std::int64_t key);
}  // namespace signature

}  // namespace kelvo_ext_jsonl_thread_store::history
