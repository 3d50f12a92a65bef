// A workspace as a Merkle tree of its files: one manifest entry per file with
// the SHA-256 of its bytes, a node hash per file and per folder holding files,
// a root hash for the whole and a short similarity hash over the file list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_code_index {

struct FileManifestEntry {
  std::filesystem::path path;  // relative to the workspace root
  std::string path_hash;
  std::string content_hash;
  std::uint64_t size = 0;
  friend bool operator==(const FileManifestEntry&, const FileManifestEntry&) = default;
};

struct MerkleBuildOptions {
  // Relative to the root or absolute; the default takes the whole workspace.
  std::vector<std::filesystem::path> scopes{"."};
};

struct WorkspaceMerkleNode {
  std::filesystem::path path;  // empty for the root folder
  std::string path_hash;
  std::string hash;
  std::vector<std::string> children;  // a folder's covered hashes, ascending
  bool is_dir = false;
  friend bool operator==(const WorkspaceMerkleNode&, const WorkspaceMerkleNode&) = default;
};

inline constexpr std::string_view kSimilarityScheme = "kelvo-simhash-v1";

struct MerkleBuild {
  std::filesystem::path root;  // canonical
  std::string root_hash;
  std::string similarity_scheme = std::string(kSimilarityScheme);
  std::string similarity;
  std::vector<WorkspaceMerkleNode> nodes;
  std::vector<FileManifestEntry> files;
  friend bool operator==(const MerkleBuild&, const MerkleBuild&) = default;
};

struct FileManifestDiff {
  std::vector<std::filesystem::path> changed;
  std::vector<std::filesystem::path> removed;
  std::vector<std::filesystem::path> unchanged;
};

// Throw kelvo_base::Error with a context chain.
MerkleBuild build_workspace_merkle(const std::filesystem::path& root);
MerkleBuild build_workspace_merkle_with_options(const std::filesystem::path& root, const MerkleBuildOptions& options);

std::vector<std::filesystem::path> canonical_scopes(const std::filesystem::path& root,
                                                    const std::vector<std::filesystem::path>& scopes);
bool in_scope(const std::filesystem::path& path, const std::vector<std::filesystem::path>& scopes);
// Whether the walk leaves an entry out: outside the root, below a ".git",
// "node_modules", "target" or ".kelvo" folder, or a system folder of "/".
bool should_skip(const std::filesystem::path& root, const std::filesystem::path& entry);

// The path's components joined by "/".
std::string slash_form(const std::filesystem::path& path);
std::string hash_path(const std::filesystem::path& path);
std::string hash_node(std::string_view kind, const std::filesystem::path& path, const std::vector<std::string>& children);
std::string similarity_hash(const std::vector<FileManifestEntry>& entries);
FileManifestDiff diff_file_manifests(const std::vector<FileManifestEntry>& previous,
                                     const std::vector<FileManifestEntry>& current);

// A workspace's Merkle tree kept up to date between builds: it remembers each
// file's leaf (path, size, modification and change times, content hash), so
// that a new picture reads and hashes only the files whose times or size
// moved, and gives back the previous tree itself when nothing did.
class WorkspaceMerkleTracker {
 public:
  explicit WorkspaceMerkleTracker(std::filesystem::path root) : root_(std::move(root)) {}
  WorkspaceMerkleTracker(const WorkspaceMerkleTracker&) = delete;
  WorkspaceMerkleTracker& operator=(const WorkspaceMerkleTracker&) = delete;

  // The same tree as build_workspace_merkle(root) gives now, and the number
  // of files read for it. Throws as build_workspace_merkle does.
  std::shared_ptr<const MerkleBuild> update(std::uint64_t* files_read = nullptr);

  struct Leaf {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::string content_hash;
    std::string path_hash;
    // A file changed within the clock's grain of its hashing could change
    // again without its times moving: such a leaf is hashed once more.
    bool settled = false;
  };

 private:
  std::mutex mutex_;
  std::filesystem::path root_;
  std::unordered_map<std::string, Leaf> leaves_;  // by path relative to the root
  // Patched in place when nobody else holds it.
  std::shared_ptr<MerkleBuild> last_;
};

// One tracker per workspace root (as given) for the whole process.
std::shared_ptr<WorkspaceMerkleTracker> workspace_merkle_tracker(const std::filesystem::path& root);

// Path order: component by component, each by its bytes.
bool manifest_path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kelvo_code_index
