// A workspace as a Merkle tree of its files: one manifest entry per file with
// the SHA-256 of its bytes, a node hash per file and per folder holding files,
// a root hash for the whole and a short similarity hash over the file list.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_search {
struct WalkOptions;
}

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

// A node hash as its 32 bytes: a folder covers every file below it, so its
// list of hashes is the tree's largest part. Made from, and read back as, the
// lower-case hex text the hashes are written in; ordered as that text is.
class NodeHash {
 public:
  NodeHash() = default;
  // Throws kelvo_base::Error when `hex` is not 64 lower-case hex digits.
  NodeHash(std::string_view hex);  // NOLINT(google-explicit-constructor): stands for the text
  NodeHash(const std::string& hex) : NodeHash(std::string_view(hex)) {}  // NOLINT(google-explicit-constructor)
  NodeHash(const char* hex) : NodeHash(std::string_view(hex)) {}         // NOLINT(google-explicit-constructor)
  std::string hex() const;
  const std::array<unsigned char, 32>& bytes() const noexcept { return bytes_; }
  friend bool operator==(const NodeHash&, const NodeHash&) = default;
  friend auto operator<=>(const NodeHash&, const NodeHash&) = default;

 private:
  std::array<unsigned char, 32> bytes_{};
};

struct WorkspaceMerkleNode {
  std::filesystem::path path;  // empty for the root folder
  NodeHash path_hash;
  NodeHash hash;
  std::vector<NodeHash> children;  // a folder's covered hashes, ascending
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
//
// On a local file system every folder a walk meets is also watched (inotify):
// while the kernel reports no change in any of them, the root is the same
// folder and the ignore rules from above it are unchanged, an update gives
// the last tree without walking at all.
class WorkspaceMerkleTracker {
 public:
  // A file whose times lie within `grain` of its hashing may have changed
  // within the file system's clock grain: it is hashed once more later.
  explicit WorkspaceMerkleTracker(std::filesystem::path root,
                                  std::chrono::nanoseconds grain = std::chrono::milliseconds(100))
      : root_(std::move(root)), grain_ns_(grain.count()) {}
  ~WorkspaceMerkleTracker();
  WorkspaceMerkleTracker(const WorkspaceMerkleTracker&) = delete;
  WorkspaceMerkleTracker& operator=(const WorkspaceMerkleTracker&) = delete;

  // The same tree as build_workspace_merkle(root) gives now, and the number
  // of files read for it. Throws as build_workspace_merkle does.
  std::shared_ptr<const MerkleBuild> update(std::uint64_t* files_read = nullptr);

  // How many updates walked the workspace. For tests and benchmarks.
  std::uint64_t walks();
  // Moves whenever a leaf is made, changed or dropped (its content, times
  // or settling), so that the same number at two calls means record()
  // gives the same record.
  std::uint64_t leaf_version();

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

  // What a later process may seed its tracker with: the leaves, by path
  // relative to the root, and the root folder and root hash of the last tree
  // when it holds exactly these leaves (which give it again), else both
  // empty.
  struct Record {
    std::vector<std::pair<std::string, Leaf>> leaves;
    std::string root;
    std::string root_hash;
  };
  Record record();
  // The record record() gives, handed to `write` without being made whole:
  // `each` visits its leaves (as often as `write` calls it, in one order)
  // while the tracker stays locked.
  using LeafVisitor = std::function<void(std::string_view relative, const Leaf& leaf)>;
  using RecordWriter = std::function<void(const std::function<void(const LeafVisitor&)>& each, std::size_t leaves,
                                          std::string_view root, std::string_view root_hash)>;
  void write_record(const RecordWriter& write);
  // Whether the tracker has neither walked nor been seeded.
  bool fresh();
  // A record of an earlier process, taken only while fresh(): a file whose
  // size, inode and times match its settled leaf is not read again, as with
  // the tracker's own (one whose leaf is not settled is), and when every
  // file still matches, the tree of the leaves is the answer.
  void seed(Record record);

  // A record read in place (a mapped file): looked up leaf by leaf and
  // decoded only when the tracker needs its tree.
  class RecordView {
   public:
    virtual ~RecordView() = default;
    virtual std::size_t leaf_count() const noexcept = 0;
    // Record::root and Record::root_hash.
    virtual std::string_view tree_root() const noexcept = 0;
    virtual std::string_view tree_root_hash() const noexcept = 0;
    // How the record's leaf of `relative` stands to a file with this size,
    // inode and times: none, or of another file, or not settled (the file
    // is to be read again: `content_hash` is the leaf's), or the same.
    enum class Match { differs, unsettled, same };
    virtual Match match(std::string_view relative, std::uint64_t size, std::uint64_t inode, std::int64_t mtime_ns,
                        std::int64_t ctime_ns, std::string_view* content_hash) const noexcept = 0;
    // The whole record; nothing when it does not decode.
    virtual std::optional<Record> decode() const = 0;
    // Each leaf in the record's own order, without the record made whole;
    // false when the view does not read whole (some leaves may have been
    // visited). By default through decode().
    virtual bool each_leaf(const std::function<void(std::string_view relative, const Leaf& leaf)>& visit) const;
  };
  // As seed(Record), with the record decoded only when a file no longer
  // matches it (or something other than the root hash is asked for).
  void seed(std::shared_ptr<const RecordView> view);

  // Hands the leaves and the tree to `view`, a record of exactly them taken
  // at `leaf_version` and since written: the tracker then holds no picture of
  // the workspace of its own (it grows with the tree) but reads the record
  // where it lies, as a seeded one does, while its watches stay. False, and
  // nothing changed, when the view does not hold every leaf as the tracker
  // holds it or the leaves moved since.
  bool rest_on(std::shared_ptr<const RecordView> view, std::uint64_t leaf_version);
  // Whether the tracker rests on a view (rest_on) and was told of no change
  // since: the view's root folder and root hash, without reading anything.
  struct Rest {
    std::string root;
    std::string root_hash;
  };
  std::optional<Rest> unchanged_rest();
  // The tree the tracker rests on, decoded again (update() goes on from
  // it), as its root, root hash, similarity and files without its nodes;
  // null when the tracker does not rest on a view or it does not decode.
  std::shared_ptr<const MerkleBuild> wake();

  // Where a first walk writes its leaves instead of holding them: handed
  // every leaf once, in path order, between begin and finish, it writes a
  // record of them and gives it back read in place.
  class RecordSink {
   public:
    virtual ~RecordSink() = default;
    // How many leaves follow and the bytes of their texts (each path and
    // both hashes' hex).
    virtual void begin(std::size_t leaves, std::uint64_t text_bytes) = 0;
    virtual void leaf(std::string_view relative, const Leaf& leaf) = 0;
    // The record with the tree's root folder and root hash; null when it
    // could not be written.
    virtual std::shared_ptr<const RecordView> finish(std::string_view root, std::string_view root_hash) = 0;
  };
  struct Streamed {
    std::shared_ptr<const RecordView> view;
    std::uint64_t leaf_version = 0;  // leaf_version() as the view was written
    std::string root;
    std::string root_hash;
  };
  // A fresh tracker's first walk (the files update() would read, watched as
  // its walk watches them) with the leaves sorted a bounded run at a time
  // into an unlinked file in `spill_dir` and merged into `sink`; the tracker
  // then rests on the view written, as after rest_on, having held neither
  // the leaves nor the tree. Nothing, and the tracker left to read every
  // file again, when it is not fresh, the root is "/", or a run or the
  // record could not be written. Throws as update() does.
  std::optional<Streamed> walk_into(RecordSink& sink, const std::filesystem::path& spill_dir);

  // A file whose contents changed, as restream() found it: the hash the
  // record held and the new one.
  struct Change {
    std::string relative;
    std::string path_hash;
    std::string before;
    std::string after;
    std::uint64_t size = 0;
  };
  struct Restreamed {
    Streamed streamed;
    std::vector<Change> changed;  // in path order
  };
  // For a tracker at rest on a view of `root_hash` (in path order) since
  // which the kernel reported only writes to a few files: the view's leaves,
  // those files read anew, handed to `sink` in its order, and the tracker
  // rests on the record written, without waking its tree. Nothing when that
  // does not hold or the record could not be written; the tracker then
  // walks at its next update.
  std::optional<Restreamed> restream(RecordSink& sink, std::string_view root_hash);

  // update()'s root hash. A tracker seeded with a view whose files all still
  // match it answers from the view without assembling the tree: one stat of
  // each file (the second time with the folders watched), and later, while
  // the kernel reports no change, none.
  std::string root_hash(std::uint64_t* files_read = nullptr);

 private:
  std::mutex mutex_;
  std::filesystem::path root_;
  std::int64_t grain_ns_;
  // A leaf as held for the process's life: both hashes as their 32 bytes,
  // not as hex text on the heap.
  struct Kept {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::array<unsigned char, 32> content_hash{};
    std::array<unsigned char, 32> path_hash{};
    bool settled = false;
  };
  // Nothing when either hash is not 64 hex digits (a damaged record).
  static std::optional<Kept> keep(const Leaf& leaf);
  static Leaf unkeep(const Kept& kept);
  std::unordered_map<std::string, Kept> leaves_;  // by path relative to the root
  // Patched in place when nobody else holds it.
  std::shared_ptr<MerkleBuild> last_;
  // A seeded view not decoded yet, and whether a walk found every file as
  // it says.
  std::shared_ptr<const RecordView> view_;
  bool view_checked_ = false;

  // A file's or folder's identity as one stat saw it; `exists` false when
  // there was none.
  struct Seen {
    bool exists = false;
    bool is_dir = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  static Seen look(const std::string& path);
  struct WatchHooks;
  // The walk's options: should_skip's rules by name (a pruned folder's
  // entries are never met), and `watch` (may be null) told of each folder.
  static kelvo_search::WalkOptions walk_options(WatchHooks* watch);
  std::shared_ptr<const MerkleBuild> update_locked(std::uint64_t* files_read);
  // The view decoded into the leaves and the tree, as seed(Record) takes them.
  void take_view();
  void seed_locked(Record record);
  // Sets up the watches of a walk about to begin: nothing when there are to
  // be none. `finish_watch` keeps them when the walk watched every folder.
  struct WatchStart;
  WatchHooks* start_watch(const std::filesystem::path& root, WatchStart& start);
  void finish_watch(WatchStart& start);
  void refuse_watching();
  // Gives this tracker's watched folders back to the process's budget.
  void release_folders();
  // Whether the kernel reported nothing since the watches were set up, and
  // the root and the ignore files above it are as they were; reads nothing.
  bool quiet(const std::filesystem::path& root);
  // Whether a walk finds every file as the view says: each one's stat
  // matches a settled leaf, or its bytes one not settled, and there are as
  // many; `files_read` gets how many were read.
  bool view_holds(const std::filesystem::path& root, WatchHooks* watch, std::uint64_t* files_read);
  // The walk itself and the tree from it; `watch` (may be null) is told of
  // each folder met and of each file's device.
  std::shared_ptr<MerkleBuild> refresh(const std::filesystem::path& root, std::uint64_t* files_read, WatchHooks* watch);
  // The last tree brought up to date from the kernel's reports alone;
  // nothing when a walk is needed.
  std::optional<std::shared_ptr<MerkleBuild>> from_events(const std::filesystem::path& root, std::uint64_t* files_read);
  // The files (relative to the root) the kernel reported written to or
  // given new attributes since the last look, with the reports taken; none
  // when something else was reported (a walk is needed) or too many.
  std::optional<std::set<std::string>> touched_files(const std::filesystem::path& root);
  std::shared_ptr<MerkleBuild> patch_tree(const std::filesystem::path& root,
                                          const std::vector<std::pair<std::string, const Leaf*>>& changed);

  int watch_fd_ = -1;            // the inotify instance, once made
  bool watched_ = false;         // the last walk watched each of its folders, and nothing changed since
  bool watch_refused_ = false;   // not a local file system, too many folders, or the kernel refused
  Seen root_seen_;
  std::vector<std::pair<std::string, Seen>> outside_;  // outside_ignore_sources as the last walk began
  std::unordered_map<int, std::string> watch_dirs_;     // each watch's folder below the root: "" or ending in "/"
  std::size_t watched_folders_ = 0;                    // counted in the process's budget
  std::uint64_t walks_ = 0;
  std::uint64_t leaf_version_ = 0;
};

// Stands in for the most folders all trackers together may watch, in tests;
// zero: a share of the user's inotify watch limit. Gives how many they watch
// now.
std::size_t set_most_watched_folders_for_testing(std::size_t folders);
// Stands in for the bytes of leaves a first walk's threads together sort in
// memory before writing them out as a run (walk_into), in tests; zero: the
// default.
void set_walk_run_bytes_for_testing(std::size_t bytes);

// One tracker per workspace root (as given) for the whole process; `grain`
// is the one the tracker is made with, if it is made now.
std::shared_ptr<WorkspaceMerkleTracker> workspace_merkle_tracker(
    const std::filesystem::path& root, std::chrono::nanoseconds grain = std::chrono::milliseconds(100));

// Path order: component by component, each by its bytes.
bool manifest_path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kelvo_code_index
