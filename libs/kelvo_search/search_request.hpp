// One text search of a workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvo_search {

// Auto: the index when the switch is on and the query gives trigrams;
// Indexed: the index whenever the switch is on; Scan: never.
enum class SearchMode { Auto, Indexed, Scan };

inline constexpr std::uint64_t kDefaultMaxFileBytes = 2 * 1024 * 1024;

struct SearchRequest {
  std::string query;
  // A folder or file, relative to the workspace root or absolute.
  std::filesystem::path path = ".";
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;  // larger files are skipped
  bool regex = false;
  bool case_sensitive = false;
  bool whole_word = false;
  SearchMode mode = SearchMode::Auto;
  // Each folder and file the search opens is checked, where it really is, to
  // lie inside the root (canonical): one swapped for a link out of it after
  // it was listed is passed over.
  bool confined = false;
};

}  // namespace kelvo_search
