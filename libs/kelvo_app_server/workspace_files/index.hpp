// The in-memory index of one workspace root: every indexable regular file
// (ignore files and the always-skipped names honoured, links not followed)
// with the folder tree derived from their paths. Built once on a blocking
// thread and never changed; a rebuild makes a new one, shared by pointer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_app_server/errors.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_protocol/workspace_files.hpp"

namespace kelvo_app_server::workspace_files {

struct IndexedFile {
  std::string path;  // relative to the root, never empty
  std::string name;  // the last component
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  kelvo_protocol::WorkspaceFileEntry entry(const kelvo_protocol::WorkspaceRoot& root) const;
  friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

struct QueryCandidate {
  kelvo_protocol::WorkspaceFileEntry entry;
  std::vector<std::uint64_t> match_positions;
  std::int64_t score = 0;
};

// Higher score, then shorter path, then path, then root id.
bool candidate_before(const QueryCandidate& a, const QueryCandidate& b);

class RootIndex {
 public:
  // Sorts bytewise by path; of several files with one path the first stays.
  explicit RootIndex(std::vector<IndexedFile> files);

  const std::vector<IndexedFile>& files() const noexcept { return files_; }
  const std::set<std::string, std::less<>>& directories() const noexcept { return directories_; }
  const IndexedFile* file(std::string_view path) const;
  bool has_children(std::string_view dir) const;
  // The indexed subfolders of `dir` ("" for the root), then its files.
  std::vector<kelvo_protocol::WorkspaceFileEntry> children(const kelvo_protocol::WorkspaceRoot& root,
                                                           std::string_view dir) const;
  // The `limit` best directories and files that match `query`, best first
  // (candidate_before; a folder before a file of the same path).
  std::vector<QueryCandidate> query(const kelvo_protocol::WorkspaceRoot& root, std::string_view query,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

 private:
  std::vector<IndexedFile> files_;
  std::set<std::string, std::less<>> directories_;
  std::map<std::string, std::set<std::string>, std::less<>> child_directories_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> child_files_;
  // byte_mask of each path, in the order of files_ and directories_: most
  // entries fail a query on it before any scoring.
  std::vector<std::uint64_t> file_masks_;
  std::vector<std::uint64_t> directory_masks_;
};

// Whether the file at `path` (found below `root`, canonical) is indexable:
// none for anything that is not a regular file, vanished, lands outside the
// root or is ignored; throws kelvo_base::Error for other I/O failures.
std::optional<IndexedFile> indexed_file(const std::filesystem::path& root, const std::filesystem::path& path);
// Walks the root; throws kelvo_base::Error for a folder that cannot be read.
std::vector<IndexedFile> enumerate_walk_files(const std::filesystem::path& root);
// The files of `candidates` (paths relative to the root or absolute) when
// given, else of the walk.
std::vector<IndexedFile> collect_root_files(const std::filesystem::path& root,
                                            const std::optional<std::vector<std::string>>& candidates);

// Subfolders of `dir` on disk that the index does not know (ignore rules
// applied, links skipped); empty when `dir` is no folder inside the root.
std::vector<kelvo_protocol::WorkspaceFileEntry> direct_empty_dirs(const kelvo_protocol::WorkspaceRoot& root,
                                                                  std::string_view dir,
                                                                  const std::set<std::string>& leave_out);

// The root's entry in the file service's cache.
struct RootCache {
  std::optional<std::uint64_t> build_time_ms;
  std::optional<std::int64_t> indexed_at_ms;
  std::optional<std::string> message;
  std::shared_ptr<const RootIndex> index;
  kelvo_protocol::WorkspaceFilesIndexState state = kelvo_protocol::WorkspaceFilesIndexState::Building;
};

kelvo_protocol::WorkspaceFilesRootStatus root_status(const kelvo_protocol::WorkspaceRoot& root, const RootCache* entry);

// The root of that id, else the default root; -32602 "Invalid params:
// unknown rootId".
std::variant<kelvo_protocol::WorkspaceRoot, JsonRpcError> selected_root(const kelvo_protocol::Workspace& workspace,
                                                                        const std::optional<std::string>& root_id);
std::variant<std::vector<kelvo_protocol::WorkspaceRoot>, JsonRpcError> selected_roots(
    const kelvo_protocol::Workspace& workspace, const std::optional<std::string>& root_id);

}  // namespace kelvo_app_server::workspace_files
