// The parsed records of a thread's logs kept between reads by one process:
// the logs only grow, so a read parses only the lines appended since the
// last one. A log that changed in any other way under the cache (another
// file in its place, shorter, rewritten in place, other bytes before the
// part already parsed) is read again whole, so writers in other processes
// and repairs of the file compose with the cache. The answers are those of
// read_jsonl_records over the whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread_items.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace fs = std::filesystem;

// The event log's records, as load_events(root, thread_id) gives them. With
// `except_turn_marker` (",\"turn_id\":" and the id as a JSON string), the
// lines that load_turns_except's skip passes over are left out: those in
// the writer's form whose scalar fields end with the marker.
std::vector<kelvo_api::events::EventEnvelope> cached_events(const fs::path& path,
                                                            std::string_view except_turn_marker = {});

// The item event log's records, as read_jsonl_records gives them.
std::vector<kelvo_api::thread::ThreadItemEvent> cached_item_events(const fs::path& path);

// Forgets every cached log (for tests that rewrite files within one clock
// tick and size).
void forget_cached_logs() noexcept;

}  // namespace kelvo_ext_jsonl_thread_store::store
