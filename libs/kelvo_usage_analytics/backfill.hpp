// Backfill: imports the thread store's event files (threads/<id>/events.jsonl,
// down to three folders below the root) through the live ingestor, enriches
// each thread's session from its metadata.json, and remembers per file how
// far it read, so that a later run reads only what was appended. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_usage_analytics/store.hpp"

namespace kelvo_usage_analytics {

struct BackfillParseError {
  std::string path;
  std::uint64_t line = 0;  // 1-based
  std::string message;
  friend bool operator==(const BackfillParseError&, const BackfillParseError&) = default;
};

struct BackfillReport {
  std::uint64_t files_scanned = 0;
  std::uint64_t lines_ingested = 0;
  std::uint64_t lines_skipped_by_offset = 0;
  std::uint64_t sessions_enriched = 0;
  std::vector<BackfillParseError> parse_errors;  // best-effort mode only
};

// `rebuild` empties the store first; `best_effort` lists lines that do not
// parse instead of failing on the first. A last line without its line break
// is still being written: it is left for a later run. A file that shrank, or
// changed without growing, is read again from its start. Throws
// kelvo_base::Error ("corrupt event at <path>:<line>: <message> (rerun with
// --best-effort to skip)", or the store's error).
BackfillReport backfill_analytics(const std::filesystem::path& root, AnalyticsStore& store, bool rebuild,
                                  bool best_effort);

}  // namespace kelvo_usage_analytics
