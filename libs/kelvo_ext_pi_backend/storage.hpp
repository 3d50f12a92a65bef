// Pi's own session files, read only: where they are (the agent folder's
// "sessions" subfolders and a custom session folder), and one file read
// into a saved thread with its history, following the active branch.
//
// Every function here blocks; the backend runs them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_pi_backend::storage {

namespace be = kelvo_api::backend;

inline constexpr std::size_t kMaxHeaderLine = 1048576;
inline constexpr std::size_t kMaxEntryLine = 33554432;

struct SavedSession {
  std::filesystem::path path;  // canonical
  be::BackendThreadSummary summary;
};

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};
using DiscoveredPaths = std::unordered_set<std::filesystem::path, PathHash>;

// RFC 3339 "timestamp" of an entry in Unix seconds.
std::optional<std::int64_t> timestamp(const kelvo_base::Json& entry);
// A string that is not blank, unchanged.
std::optional<std::string> session_name(const kelvo_base::Json& value);

// The "sessionDir" of a Pi settings file when it is a non-empty string.
std::optional<std::string> session_setting(const std::filesystem::path& settings_file);
// The conversation's entries as (entry id, entry): every entry in file
// order for version 1 or none, else the chain from the last entry with an
// id back through "parentId".
std::vector<std::pair<std::string, kelvo_base::Json>> active_branch(const std::vector<kelvo_base::Json>& entries,
                                                                     std::optional<std::uint64_t> version);
// The parent thread id of a header whose "parentSession" names a known file.
std::optional<std::string> parent_session_id(const kelvo_base::Json& header, const DiscoveredPaths& known);
// Folds an assistant message or tool result into `turn`.
void add_message(be::BackendHistoryTurn& turn, const std::string& entry_id, const kelvo_base::Json& entry);

// None for a file that cannot be opened, has no usable header, or is not
// the session `expected_id`. Throws kelvo_base::Error for read errors and
// an oversized entry line.
std::optional<SavedSession> read_session(const std::filesystem::path& path, std::int64_t fallback_time,
                                         const std::optional<std::string>& expected_id,
                                         const DiscoveredPaths& known);

// Where Pi keeps the session files seen from one working folder.
struct SessionPaths {
  std::optional<std::filesystem::path> default_dir;  // session files one level down
  std::optional<std::filesystem::path> custom_dir;   // session files directly inside

  static SessionPaths for_cwd(const std::filesystem::path& cwd);
};

struct Candidate {
  std::filesystem::path path;
  std::int64_t modified = 0;  // Unix seconds
};
// Newest first; equal times in descending path order; no duplicates.
std::vector<Candidate> candidates(const SessionPaths& paths);
DiscoveredPaths discovered_paths(const std::vector<Candidate>& candidates);

// The newest file of `thread_id`; throws "Pi session \"id\" was not found".
SavedSession find(const std::filesystem::path& cwd, const std::string& thread_id);
// Saved threads, newest first, one per id, without their history.
std::vector<be::BackendThreadSummary> list(const SessionPaths& paths, std::optional<std::size_t> limit);
// The file of a branch Pi has just written.
SavedSession read_created_branch(const std::filesystem::path& path, const std::string& thread_id);

}  // namespace kelvo_ext_pi_backend::storage
