#include "kelvo_code_index/merkle.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/hex.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_code_index/file_pieces.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unlinked_file.hpp"
#include "kelvo_base/watch_limit.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_code_index {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (part.native().empty() || part.native() == ".") continue;
    out.push_back(part.native());
  }
  return out;
}

bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto a = components(path);
  auto b = components(prefix);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

std::optional<fs::path> relative_to(const fs::path& path, const fs::path& root) {
  auto a = components(path);
  auto b = components(root);
  if (b.size() > a.size() || !std::equal(b.begin(), b.end(), a.begin())) return std::nullopt;
  fs::path out;
  for (std::size_t i = b.size(); i < a.size(); ++i) out /= a[i];
  return out;
}

kelvo_base::Error os_error(int error_number, std::string context) {
  kelvo_base::Error error(kelvo_base::os_error_message(error_number));
  error.context(std::move(context));
  return error;
}

// The hash and size of a file's bytes, read a piece at a time: a file of
// gigabytes costs no more memory than a small one; a failure names the file
// ("read <path>").
struct FileDigest {
  std::string content_hash;
  std::uint64_t size = 0;
};

FileDigest digest_whole(const std::string& path) {
  kelvo_base::Sha256Stream hash;
  FileDigest out;
  read_file_pieces(path, "read ", [&](std::string_view piece) {
    hash.update(piece);
    out.size += piece.size();
    return true;
  });
  out.content_hash = hash.hex();
  return out;
}

MerkleBuild assemble_merkle(fs::path root, std::vector<FileManifestEntry> files);

fs::path canonical_directory(const fs::path& root_in) {
  std::error_code error;
  fs::path root = fs::canonical(root_in, error);
  if (error) throw os_error(error.value(), "canonicalize workspace " + kelvo_base::from_utf8_lossy(root_in.native()));
  if (!fs::is_directory(root)) {
    throw kelvo_base::Error("workspace root is not a directory: " + kelvo_base::from_utf8_lossy(root.native()));
  }
  return root;
}

std::int64_t nanos(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

struct NodeLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return manifest_path_less(a, b); }
};

}  // namespace

bool manifest_path_less(const fs::path& a, const fs::path& b) {
  // Manifest paths are relative and normal (no empty or "." components), so
  // the byte-wise walk order is the component order.
  return kelvo_search::walk_order_less(a.native(), b.native());
}

std::string slash_form(const fs::path& path) {
  std::string out;
  bool first = true;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && !first)) continue;
    if (!first) out += '/';
    out += text == "/" ? std::string() : kelvo_base::from_utf8_lossy(text);
    first = false;
  }
  return out;
}

std::string hash_path(const fs::path& path) { return kelvo_base::hex_sha256(slash_form(path)); }

std::string hash_node(std::string_view kind, const fs::path& path, const std::vector<std::string>& children) {
  std::string bytes(kind);
  bytes.push_back('\0');
  bytes += slash_form(path);
  for (const auto& child : children) {
    bytes.push_back('\0');
    bytes += child;
  }
  return kelvo_base::hex_sha256(bytes);
}

namespace {

// Only the lower-case form the hashes are written in: another spelling
// would not give the same text back.
bool unhex(std::string_view text, std::array<unsigned char, 32>& out) noexcept {
  return kelvo_base::hex_decode_into(text, out, true);
}

std::string hex_of(const std::array<unsigned char, 32>& bytes) {
  std::string out(bytes.size() * 2, '\0');
  kelvo_base::hex_encode_into(bytes, out.data());
  return out;
}

bool same_hash(const std::array<unsigned char, 32>& bytes, std::string_view text) noexcept {
  std::array<unsigned char, 32> other{};
  return unhex(text, other) && other == bytes;
}

// hash_node over hashes held as bytes: the same text hashed, without a
// string made for each child.
std::string hash_node_of(std::string_view kind, const fs::path& path, const std::vector<NodeHash>& children) {
  kelvo_base::Sha256Stream hash;
  std::string head(kind);
  head.push_back('\0');
  head += slash_form(path);
  hash.update(head);
  // Handed over a thousand children at a time: a large folder has a
  // hundred thousand, and each update has a cost of its own.
  constexpr std::size_t kChild = 65;
  constexpr std::size_t kBatch = 1024;
  std::string batch(kChild * std::min(children.size(), kBatch), '\0');
  std::size_t filled = 0;
  for (const auto& node : children) {
    kelvo_base::hex_encode_into(node.bytes(), batch.data() + filled * kChild + 1);
    if (++filled == kBatch) {
      hash.update(batch);
      filled = 0;
    }
  }
  if (filled != 0) hash.update(std::string_view(batch.data(), filled * kChild));
  return hash.hex();
}

}  // namespace

NodeHash::NodeHash(std::string_view hex) {
  if (!unhex(hex, bytes_)) throw kelvo_base::Error("not a node hash: " + kelvo_base::from_utf8_lossy(hex));
}

std::string NodeHash::hex() const { return hex_of(bytes_); }

std::string similarity_hash(const std::vector<FileManifestEntry>& entries) {
  std::string bytes;
  for (const auto& entry : entries) {
    bytes += slash_form(entry.path);
    bytes.push_back('\0');
    bytes += entry.content_hash.substr(0, 16);
    bytes.push_back('\n');
  }
  return kelvo_base::hex_sha256(bytes).substr(0, 16);
}

FileManifestDiff diff_file_manifests(const std::vector<FileManifestEntry>& previous,
                                     const std::vector<FileManifestEntry>& current) {
  std::map<fs::path, std::string, NodeLess> before;
  std::map<fs::path, std::string, NodeLess> after;
  for (const auto& entry : previous) before.insert_or_assign(entry.path, entry.content_hash);
  for (const auto& entry : current) after.insert_or_assign(entry.path, entry.content_hash);
  FileManifestDiff diff;
  for (const auto& [path, hash] : after) {
    auto found = before.find(path);
    (found == before.end() || found->second != hash ? diff.changed : diff.unchanged).push_back(path);
  }
  for (const auto& [path, hash] : before) {
    if (after.find(path) == after.end()) diff.removed.push_back(path);
  }
  return diff;
}

std::vector<fs::path> canonical_scopes(const fs::path& root, const std::vector<fs::path>& scopes) {
  if (scopes.empty()) return {root};
  std::vector<fs::path> out;
  for (const auto& scope : scopes) {
    fs::path joined = scope.is_absolute() ? scope : root / scope;
    std::error_code error;
    fs::path canonical = fs::canonical(joined, error);
    if (error) {
      throw os_error(error.value(), "canonicalize index scope " + kelvo_base::from_utf8_lossy(joined.native()));
    }
    if (!starts_with(canonical, root)) {
      throw kelvo_base::Error("index scope escapes workspace: " + kelvo_base::from_utf8_lossy(canonical.native()));
    }
    out.push_back(std::move(canonical));
  }
  return out;
}

bool in_scope(const fs::path& path, const std::vector<fs::path>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const fs::path& scope) { return starts_with(path, scope); });
}

bool should_skip(const fs::path& root, const fs::path& entry) {
  auto relative = relative_to(entry, root);
  if (!relative) return true;
  auto parts = components(*relative);
  if (components(root) == std::vector<std::string>{"/"} && !parts.empty()) {
    const std::string& first = parts.front();
    if (first == "proc" || first == "sys" || first == "dev" || first == "run") return true;
  }
  for (const auto& part : parts) {
    std::string name = kelvo_base::from_utf8_lossy(part);
    if (name == ".git" || name == "node_modules" || name == "target" || name == ".kelvo") return true;
  }
  return false;
}

MerkleBuild build_workspace_merkle(const fs::path& root) { return build_workspace_merkle_with_options(root, {}); }

MerkleBuild build_workspace_merkle_with_options(const fs::path& root_in, const MerkleBuildOptions& options) {
  fs::path root = canonical_directory(root_in);
  auto scopes = canonical_scopes(root, options.scopes);
  bool nothing = root == "/" && std::any_of(scopes.begin(), scopes.end(), [](const fs::path& s) { return s == "/"; });

  std::vector<FileManifestEntry> files;
  if (!nothing) {
    kelvo_search::WalkOptions walk;
    walk.skip_path = [&](std::string_view path, bool) { return should_skip(root, fs::path(path)); };
    unsigned threads = kelvo_search::walk_threads(0);
    std::vector<std::vector<FileManifestEntry>> found(threads);
    try {
      kelvo_search::walk_files_parallel(root.native(), walk, threads,
                                        [&](unsigned worker, const kelvo_search::WalkedFile& file) {
        std::string full(file.dir);
        if (full.back() != '/') full += '/';
        full.append(file.name);
        fs::path path(full);
        if (!in_scope(path, scopes)) return;
        auto relative = relative_to(path, root);
        if (!relative) throw kelvo_base::Error("strip workspace root from " + kelvo_base::from_utf8_lossy(full));
        FileDigest digest = digest_whole(full);
        FileManifestEntry entry;
        entry.content_hash = std::move(digest.content_hash);
        entry.size = digest.size;
        entry.path_hash = hash_path(*relative);
        entry.path = std::move(*relative);
        found[worker].push_back(std::move(entry));
      });
    } catch (const kelvo_base::Error&) {
      throw;
    }
    for (auto& list : found) std::move(list.begin(), list.end(), std::back_inserter(files));
  }
  return assemble_merkle(std::move(root), std::move(files));
}

namespace {

MerkleBuild assemble_merkle(fs::path root, std::vector<FileManifestEntry> files) {
  MerkleBuild build;
  build.root = std::move(root);
  const auto path_less = [](const FileManifestEntry& a, const FileManifestEntry& b) {
    return manifest_path_less(a.path, b.path);
  };
  // A record written from a tree comes back in path order already.
  if (!std::is_sorted(files.begin(), files.end(), path_less)) std::stable_sort(files.begin(), files.end(), path_less);

  // Every folder above a file covers its file node hash, and each folder's
  // own hash goes to its parent. Folders are keyed by their path's text
  // (manifest paths are relative and normal: components joined by '/').
  struct Folder {
    std::string path;
    std::size_t depth = 0;
    std::vector<std::uint32_t> files;  // indexes of the files below it, at any depth
    std::vector<NodeHash> subfolders;
  };
  std::vector<Folder> folders;
  // Looked up by the text's view: no key is made for a folder already met.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> folder_of;
  auto folder = [&](std::string_view path) -> std::size_t {
    if (auto found = folder_of.find(path); found != folder_of.end()) return found->second;
    folder_of.emplace(std::string(path), folders.size());
    Folder made;
    made.path = std::string(path);
    made.depth = path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
    folders.push_back(std::move(made));
    return folders.size() - 1;
  };
  // Hashes held as their bytes while the tree is made: a large tree's
  // folders together cover each file once per level.
  std::vector<NodeHash> file_nodes;
  file_nodes.reserve(files.size());
  // The folders above the last file: the next file in the same folder
  // (files in path order mostly are) has the same ones.
  std::string_view chain_of;
  std::vector<std::size_t> chain;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& entry = files[i];
    file_nodes.emplace_back(hash_node("file", entry.path, {entry.content_hash}));
    const std::string_view path = entry.path.native();
    const std::size_t last_slash = path.rfind('/');
    const std::string_view parent = last_slash == std::string_view::npos ? std::string_view() : path.substr(0, last_slash);
    if (i == 0 || parent != chain_of) {
      chain.clear();
      std::string_view dir = path;
      for (;;) {
        std::size_t slash = dir.rfind('/');
        dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
        chain.push_back(folder(dir));
        if (dir.empty()) break;
      }
      chain_of = parent;
    }
    for (std::size_t at : chain) folders[at].files.push_back(static_cast<std::uint32_t>(i));
  }
  build.nodes.reserve(files.size() + folders.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    build.nodes.push_back(WorkspaceMerkleNode{files[i].path, files[i].path_hash, file_nodes[i], {}, false});
  }
  std::vector<std::size_t> order(folders.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Folder& x = folders[a];
    const Folder& y = folders[b];
    return x.depth != y.depth ? x.depth > y.depth : kelvo_search::walk_order_less(x.path, y.path);
  });
  // Deeper folders come first, so each hands its hash up before its parent is done.
  std::optional<std::string> root_hash;
  for (std::size_t at : order) {
    Folder& dir = folders[at];
    std::vector<NodeHash> children;
    children.reserve(dir.files.size() + dir.subfolders.size());
    for (std::uint32_t i : dir.files) children.push_back(file_nodes[i]);
    children.insert(children.end(), dir.subfolders.begin(), dir.subfolders.end());
    std::vector<std::uint32_t>().swap(dir.files);
    std::vector<NodeHash>().swap(dir.subfolders);
    // Ordered as their hex text is, which the folder's hash covers.
    std::sort(children.begin(), children.end());
    fs::path path(dir.path);
    std::string hash = hash_node_of("dir", path, children);
    if (dir.path.empty()) {
      root_hash = hash;
    } else {
      std::size_t slash = dir.path.rfind('/');
      folders[folder_of.at(slash == std::string::npos ? std::string() : dir.path.substr(0, slash))]
          .subfolders.emplace_back(hash);
    }
    build.nodes.push_back(WorkspaceMerkleNode{path, hash_path(path), NodeHash(hash), std::move(children), true});
  }
  build.root_hash = root_hash ? *root_hash : hash_node("dir", fs::path(), {});
  // The files' nodes are in path order already and no two nodes compare
  // equal: the folders sorted and merged in give what sorting all gives.
  const auto node_order = [](const WorkspaceMerkleNode& a, const WorkspaceMerkleNode& b) {
    if (manifest_path_less(a.path, b.path)) return true;
    if (manifest_path_less(b.path, a.path)) return false;
    return a.is_dir && !b.is_dir;
  };
  const auto folders_at = build.nodes.begin() + static_cast<std::ptrdiff_t>(files.size());
  std::stable_sort(folders_at, build.nodes.end(), node_order);
  std::inplace_merge(build.nodes.begin(), folders_at, build.nodes.end(), node_order);
  build.similarity = similarity_hash(files);
  build.files = std::move(files);
  return build;
}

}  // namespace

namespace {

// Nodes are ordered by path, a folder before a file of the same path.
bool node_less(const WorkspaceMerkleNode& node, const fs::path& path, bool is_dir) {
  if (manifest_path_less(node.path, path)) return true;
  if (manifest_path_less(path, node.path)) return false;
  return node.is_dir && !is_dir;
}

WorkspaceMerkleNode* find_node(MerkleBuild& build, const fs::path& path, bool is_dir) {
  auto at = std::partition_point(build.nodes.begin(), build.nodes.end(),
                                 [&](const WorkspaceMerkleNode& node) { return node_less(node, path, is_dir); });
  if (at == build.nodes.end() || at->is_dir != is_dir || at->path != path) return nullptr;
  return &*at;
}

// Swaps one hash for another in a folder's sorted children; false when the
// old one is not there.
bool replace_child(std::vector<NodeHash>& children, const NodeHash& old_hash, const NodeHash& new_hash) {
  auto at = std::lower_bound(children.begin(), children.end(), old_hash);
  if (at == children.end() || *at != old_hash) return false;
  children.erase(at);
  children.insert(std::lower_bound(children.begin(), children.end(), new_hash), new_hash);
  return true;
}

// Gives a file of `build` new contents: its node and the folders above it are
// hashed again, nothing else. False when the tree does not hold the file as
// expected (the caller then assembles the tree anew).
bool patch_file(MerkleBuild& build, const fs::path& path, const std::string& content_hash, std::uint64_t size) {
  auto entry = std::partition_point(build.files.begin(), build.files.end(),
                                    [&](const FileManifestEntry& file) { return manifest_path_less(file.path, path); });
  if (entry == build.files.end() || entry->path != path) return false;
  WorkspaceMerkleNode* node = find_node(build, path, false);
  if (node == nullptr) return false;
  entry->content_hash = content_hash;
  entry->size = size;
  const NodeHash old_file = node->hash;
  node->hash = NodeHash(hash_node("file", path, {content_hash}));
  // Every folder above the file covers the file's node, and each covers the
  // folder below it on the way.
  NodeHash old_below;
  NodeHash new_below;
  bool below = false;
  std::string_view dir = path.native();
  for (;;) {
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    fs::path folder_path{std::string(dir)};
    WorkspaceMerkleNode* folder = find_node(build, folder_path, true);
    if (folder == nullptr) return false;
    if (!replace_child(folder->children, old_file, node->hash)) return false;
    if (below && !replace_child(folder->children, old_below, new_below)) return false;
    old_below = folder->hash;
    folder->hash = NodeHash(hash_node_of("dir", folder_path, folder->children));
    new_below = folder->hash;
    below = true;
    if (dir.empty()) break;
  }
  build.root_hash = new_below.hex();
  return true;
}

// What a watched folder reports: its entries made, removed, renamed, written
// or given new attributes, and the folder itself removed or moved. Reads
// report nothing, so the walk's own reading wakes no one.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

std::atomic<std::size_t> most_folders_for_testing{0};
// Folders watched by every tracker of this process: the budget is theirs
// together.
std::atomic<std::size_t> folders_watched{0};

// A watch costs kernel memory counted against the user's inotify limit,
// which editors and other tools share: the trackers together take a quarter
// of it (never fewer than 8192 folders unless that is more than half of it),
// and a tree with more folders is walked instead.
std::size_t most_watched_folders() {
  if (std::size_t most = most_folders_for_testing.load(); most != 0) return most;
  const std::size_t limit = kelvo_base::user_watch_limit();
  return std::max<std::size_t>(limit / 4, std::min<std::size_t>(8192, limit / 2));
}

// More changed files than this and one assembly of the whole tree costs less
// than hashing each one's folders again.
constexpr std::size_t kMostPatchedFiles = 64;
// A walk of more files than this gives its threads' heaps back at once.
constexpr std::size_t kTrimAfterFiles = 16384;

}  // namespace

struct WorkspaceMerkleTracker::WatchHooks {
  int fd = -1;
  std::string root;
  std::mutex mutex;
  std::unordered_map<int, std::string> dirs;  // each watch's folder, below the root
  std::uint64_t device = 0;
  // 0: every folder so far is watched; 1: one could not be (gone meanwhile),
  // so this walk's tree is not kept on trust; 2: watching is given up.
  std::atomic<int> state{0};
  std::atomic<std::size_t> folders{0};

  void fail(int how) {
    int seen = state.load(std::memory_order_relaxed);
    while (seen < how && !state.compare_exchange_weak(seen, how, std::memory_order_relaxed)) {
    }
  }
  void folder(std::string_view path) {
    if (state.load(std::memory_order_relaxed) == 2) return;
    // Counted before it is tried, so that the tracker gives back exactly
    // what this walk took (see most_watched_folders).
    folders.fetch_add(1, std::memory_order_relaxed);
    if (folders_watched.fetch_add(1, std::memory_order_relaxed) >= most_watched_folders()) return fail(2);
    int wd = ::inotify_add_watch(fd, std::string(path).c_str(), kWatchMask);
    if (wd < 0) return fail(errno == ENOENT || errno == ENOTDIR ? 1 : 2);
    // The folder below the root as leaves name it: "" or ending in "/".
    std::string relative;
    if (path.size() > root.size()) {
      relative.assign(path.substr(root == "/" ? 1 : root.size() + 1));
      relative += '/';
    }
    std::lock_guard guard(mutex);
    dirs.insert_or_assign(wd, std::move(relative));
  }
  void file_device(std::uint64_t file_device) {
    // Another file system mounted inside may not report its changes (a
    // network one): such a tree is walked every time.
    if (file_device != device) fail(2);
  }
};

std::size_t set_most_watched_folders_for_testing(std::size_t folders) {
  most_folders_for_testing.store(folders);
  return folders_watched.load();
}

WorkspaceMerkleTracker::~WorkspaceMerkleTracker() {
  release_folders();
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

std::uint64_t WorkspaceMerkleTracker::walks() {
  std::lock_guard lock(mutex_);
  return walks_;
}

std::uint64_t WorkspaceMerkleTracker::leaf_version() {
  std::lock_guard lock(mutex_);
  return leaf_version_;
}

std::optional<WorkspaceMerkleTracker::Kept> WorkspaceMerkleTracker::keep(const Leaf& leaf) {
  Kept kept;
  if (!unhex(leaf.content_hash, kept.content_hash) || !unhex(leaf.path_hash, kept.path_hash)) return std::nullopt;
  kept.size = leaf.size;
  kept.inode = leaf.inode;
  kept.mtime_ns = leaf.mtime_ns;
  kept.ctime_ns = leaf.ctime_ns;
  kept.settled = leaf.settled;
  return kept;
}

WorkspaceMerkleTracker::Leaf WorkspaceMerkleTracker::unkeep(const Kept& kept) {
  Leaf leaf;
  leaf.size = kept.size;
  leaf.inode = kept.inode;
  leaf.mtime_ns = kept.mtime_ns;
  leaf.ctime_ns = kept.ctime_ns;
  leaf.content_hash = hex_of(kept.content_hash);
  leaf.path_hash = hex_of(kept.path_hash);
  leaf.settled = kept.settled;
  return leaf;
}

WorkspaceMerkleTracker::Record WorkspaceMerkleTracker::record() {
  std::lock_guard lock(mutex_);
  take_view();
  Record out;
  out.leaves.reserve(leaves_.size());
  for (const auto& [path, kept] : leaves_) out.leaves.emplace_back(path, unkeep(kept));
  if (last_ && last_->files.size() == leaves_.size()) {
    out.root = last_->root.native();
    out.root_hash = last_->root_hash;
  }
  return out;
}

void WorkspaceMerkleTracker::write_record(const RecordWriter& write) {
  std::lock_guard lock(mutex_);
  take_view();
  const bool whole = last_ && last_->files.size() == leaves_.size();
  const std::string root = whole ? last_->root.native() : std::string();
  const std::string root_hash = whole ? last_->root_hash : std::string();
  // In the tree's path order when there is one, so that the tree comes back
  // from the record without a sort.
  std::vector<const std::pair<const std::string, Kept>*> ordered;
  if (whole) {
    ordered.reserve(leaves_.size());
    for (const auto& file : last_->files) {
      auto found = leaves_.find(file.path.native());
      if (found == leaves_.end()) break;
      ordered.push_back(&*found);
    }
    if (ordered.size() != leaves_.size()) ordered.clear();
  }
  // One leaf filled again for each: its hashes' texts are not made anew
  // for every file.
  const auto fill = [](Leaf& leaf, const Kept& kept) {
    leaf.size = kept.size;
    leaf.inode = kept.inode;
    leaf.mtime_ns = kept.mtime_ns;
    leaf.ctime_ns = kept.ctime_ns;
    leaf.content_hash.resize(64);
    kelvo_base::hex_encode_into(kept.content_hash, leaf.content_hash.data());
    leaf.path_hash.resize(64);
    kelvo_base::hex_encode_into(kept.path_hash, leaf.path_hash.data());
    leaf.settled = kept.settled;
    return std::cref(leaf);
  };
  write(
      [&](const LeafVisitor& visit) {
        Leaf leaf;
        if (!ordered.empty()) {
          for (const auto* entry : ordered) visit(entry->first, fill(leaf, entry->second));
          return;
        }
        for (const auto& [path, kept] : leaves_) visit(path, fill(leaf, kept));
      },
      leaves_.size(), root, root_hash);
}

bool WorkspaceMerkleTracker::fresh() {
  std::lock_guard lock(mutex_);
  return walks_ == 0 && leaves_.empty() && !last_ && !view_;
}

void WorkspaceMerkleTracker::seed(Record record) {
  std::lock_guard lock(mutex_);
  if (walks_ != 0 || !leaves_.empty() || last_ || view_) return;
  seed_locked(std::move(record));
}

void WorkspaceMerkleTracker::seed_locked(Record record) {
  // A leaf not settled is read again by the walk, as the tracker's own; one
  // whose hashes do not read is left out, so its file is read again.
  leaves_.reserve(leaves_.size() + record.leaves.size());
  for (auto& [path, leaf] : record.leaves) {
    if (auto kept = keep(leaf)) leaves_.insert_or_assign(path, *kept);
  }
  ++leaf_version_;
  // The tree of the leaves stands for the recorded one only when it gives
  // the recorded root hash: the walk's shortcut returns it when every file
  // it meets matches a leaf.
  if (record.root_hash.empty() || record.root.empty()) return;
  // In the record's order (a tree's, when written from one), which spares
  // the assembly its sort; a path recorded twice gives no tree.
  if (leaves_.size() != record.leaves.size()) return;
  std::vector<FileManifestEntry> files;
  files.reserve(leaves_.size());
  for (auto& [relative, leaf] : record.leaves) {
    files.push_back(FileManifestEntry{fs::path(relative), std::move(leaf.path_hash), std::move(leaf.content_hash),
                                      leaf.size});
  }
  std::vector<std::pair<std::string, Leaf>>().swap(record.leaves);
  auto tree = std::make_shared<MerkleBuild>(assemble_merkle(fs::path(record.root), std::move(files)));
  if (tree->root_hash == record.root_hash) last_ = std::move(tree);
}

WorkspaceMerkleTracker::Seen WorkspaceMerkleTracker::look(const std::string& path) {
  struct stat st {};
  Seen seen;
  if (::stat(path.c_str(), &st) != 0) return seen;
  seen.exists = true;
  seen.is_dir = S_ISDIR(st.st_mode);
  seen.device = static_cast<std::uint64_t>(st.st_dev);
  seen.inode = static_cast<std::uint64_t>(st.st_ino);
  // A folder's times move with every entry made in it (a ".git" folder's
  // with every git command): only which folder it is counts.
  if (!seen.is_dir) {
    seen.size = static_cast<std::uint64_t>(st.st_size);
    seen.mtime_ns = nanos(st.st_mtim);
    seen.ctime_ns = nanos(st.st_ctim);
  }
  return seen;
}

struct WorkspaceMerkleTracker::WatchStart {
  WatchHooks hooks;
  std::vector<std::pair<std::string, Seen>> outside;
  Seen root_seen;
  // The tracker whose instance the walk's watches went to: they count in
  // its share of the budget while it keeps them, however the walk ended.
  WorkspaceMerkleTracker* owner = nullptr;
  WatchStart() = default;
  WatchStart(const WatchStart&) = delete;
  WatchStart& operator=(const WatchStart&) = delete;
  ~WatchStart() {
    if (owner == nullptr) return;
    const std::size_t taken = hooks.folders.load();
    if (owner->watch_fd_ >= 0) {
      owner->watched_folders_ += taken;
    } else {
      folders_watched.fetch_sub(taken, std::memory_order_relaxed);
    }
  }
};

void WorkspaceMerkleTracker::release_folders() {
  folders_watched.fetch_sub(watched_folders_, std::memory_order_relaxed);
  watched_folders_ = 0;
}

void WorkspaceMerkleTracker::refuse_watching() {
  watch_refused_ = true;
  release_folders();
  if (watch_fd_ >= 0) ::close(watch_fd_);
  watch_fd_ = -1;
}

WorkspaceMerkleTracker::WatchHooks* WorkspaceMerkleTracker::start_watch(const fs::path& root, WatchStart& start) {
  if (!watch_refused_ && root != "/") {
    struct statfs about {};
    if (::statfs(root.c_str(), &about) != 0 || !kelvo_search::local_file_system(static_cast<long long>(about.f_type))) {
      refuse_watching();
    }
    if (!watch_refused_ && watch_fd_ < 0) {
      watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch_fd_ < 0) refuse_watching();
    }
  }
  if (watch_refused_ || root == "/") return nullptr;
  // Events from before this walk are of changes it sees itself; what
  // changes from here on is reported, whether before or after the walk
  // meets it, since each folder is watched before it is listed.
  char buffer[4096];
  while (::read(watch_fd_, buffer, sizeof buffer) > 0) {
  }
  start.root_seen = look(root.native());
  for (auto& source : kelvo_search::outside_ignore_sources(root.native(), kelvo_search::WalkOptions{})) {
    Seen seen = look(source);
    start.outside.emplace_back(std::move(source), seen);
  }
  start.hooks.fd = watch_fd_;
  start.hooks.root = root.native();
  start.hooks.device = start.root_seen.device;
  // The walk adds every folder again (the kernel keeps one watch a folder).
  release_folders();
  start.owner = this;
  start.hooks.folder(root.native());
  return &start.hooks;
}

void WorkspaceMerkleTracker::finish_watch(WatchStart& start) {
  const int state = start.hooks.state.load();
  if (state == 2) {
    refuse_watching();
  } else if (state == 0) {
    watched_ = true;
    root_seen_ = start.root_seen;
    outside_ = std::move(start.outside);
    watch_dirs_ = std::move(start.hooks.dirs);
  }
}

bool WorkspaceMerkleTracker::quiet(const fs::path& root) {
  if (!watched_ || watch_fd_ < 0) return false;
  if (look(root.native()) != root_seen_) return false;
  for (const auto& [path, seen] : outside_) {
    if (look(path) != seen) return false;
  }
  int pending = 0;
  return ::ioctl(watch_fd_, FIONREAD, &pending) == 0 && pending == 0;
}

std::shared_ptr<const MerkleBuild> WorkspaceMerkleTracker::update(std::uint64_t* files_read) {
  std::lock_guard lock(mutex_);
  return update_locked(files_read);
}

std::shared_ptr<const MerkleBuild> WorkspaceMerkleTracker::update_locked(std::uint64_t* files_read) {
  fs::path root = canonical_directory(root_);
  take_view();
  if (last_ && last_->root != root) {
    leaves_.clear();  // the root now names another folder
    ++leaf_version_;
    last_.reset();
    // The old folders' watches go with their instance.
    watched_ = false;
    release_folders();
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = -1;
    watch_dirs_.clear();
  }
  // While watched, the kernel's reports say what changed: no report, no
  // change, and files only written to are read again alone. A leaf hashed
  // within the clock grain of its change needs no second hashing here: a
  // later write to it is reported.
  if (last_ && watched_) {
    if (auto tree = from_events(root, files_read)) return *tree;
  }
  ++walks_;
  watched_ = false;
  WatchStart start;
  WatchHooks* watch = start_watch(root, start);
  auto tree = refresh(root, files_read, watch);
  if (watch != nullptr) finish_watch(start);
  return tree;
}

void WorkspaceMerkleTracker::seed(std::shared_ptr<const RecordView> view) {
  std::lock_guard lock(mutex_);
  if (walks_ != 0 || !leaves_.empty() || last_ || view_ || !view) return;
  view_ = std::move(view);
  view_checked_ = false;
}

void WorkspaceMerkleTracker::take_view() {
  if (!view_) return;
  const std::shared_ptr<const RecordView> view = std::move(view_);
  view_.reset();
  view_checked_ = false;
  // A view that does not decode leaves the tracker to read every file; the
  // watches of its check would report changes against a tree it lacks.
  std::optional<Record> record = view->decode();
  if (!record) {
    watched_ = false;
    ++leaf_version_;
    return;
  }
  // The leaves are the view's: record() gives what it did while resting.
  const std::uint64_t version = leaf_version_;
  seed_locked(std::move(*record));
  leaf_version_ = version;
  if (!last_) watched_ = false;
}

bool WorkspaceMerkleTracker::rest_on(std::shared_ptr<const RecordView> view, std::uint64_t leaf_version) {
  std::lock_guard lock(mutex_);
  if (!view || view_ || !last_ || leaf_version != leaf_version_ || last_->files.size() != leaves_.size() ||
      view->leaf_count() != leaves_.size() || view->tree_root_hash().empty() ||
      view->tree_root() != last_->root.native() || view->tree_root_hash() != last_->root_hash) {
    return false;
  }
  // The same paths (as many, each found) with the same stats: a later walk
  // trusts the view's leaves where it would have trusted the tracker's. A
  // view whose hashes differ all the same does not give its own root hash
  // when decoded, and the tracker then reads every file.
  for (const auto& [relative, kept] : leaves_) {
    std::string_view recorded;
    const RecordView::Match match =
        view->match(relative, kept.size, kept.inode, kept.mtime_ns, kept.ctime_ns, &recorded);
    const bool holds = kept.settled ? match == RecordView::Match::same
                                    : match == RecordView::Match::unsettled && same_hash(kept.content_hash, recorded);
    if (!holds) return false;
  }
  std::unordered_map<std::string, Kept>().swap(leaves_);
  last_.reset();
  view_ = std::move(view);
  view_checked_ = true;
  return true;
}

std::optional<WorkspaceMerkleTracker::Rest> WorkspaceMerkleTracker::unchanged_rest() {
  std::lock_guard lock(mutex_);
  if (!view_ || !view_checked_ || view_->tree_root_hash().empty()) return std::nullopt;
  const fs::path root = canonical_directory(root_);
  if (root == "/" || view_->tree_root() != root.native() || !quiet(root)) return std::nullopt;
  return Rest{std::string(view_->tree_root()), std::string(view_->tree_root_hash())};
}

std::shared_ptr<const MerkleBuild> WorkspaceMerkleTracker::wake() {
  std::lock_guard lock(mutex_);
  if (!view_) return nullptr;
  take_view();
  if (!last_) return nullptr;
  // The files alone, a copy: handed the tree itself, the caller would make
  // the next update copy every node before patching one.
  auto woken = std::make_shared<MerkleBuild>();
  woken->root = last_->root;
  woken->root_hash = last_->root_hash;
  woken->similarity_scheme = last_->similarity_scheme;
  woken->similarity = last_->similarity;
  woken->files = last_->files;
  return woken;
}

kelvo_search::WalkOptions WorkspaceMerkleTracker::walk_options(WatchHooks* watch) {
  kelvo_search::WalkOptions walk;
  walk.skip_name = [](std::string_view name) {
    return name == ".git" || name == "node_modules" || name == "target" || name == ".kelvo";
  };
  if (watch != nullptr) {
    walk.skip_path = [watch](std::string_view path, bool is_dir) {
      if (is_dir) watch->folder(path);
      return false;
    };
  }
  return walk;
}

bool WorkspaceMerkleTracker::view_holds(const fs::path& root, WatchHooks* watch, std::uint64_t* files_read) {
  struct Differs {};
  const unsigned threads = kelvo_search::walk_threads(0);
  std::vector<std::size_t> met(threads, 0);
  std::vector<std::size_t> read(threads, 0);
  const kelvo_search::WalkOptions walk = walk_options(watch);
  const RecordView& view = *view_;
  try {
    kelvo_search::walk_files_parallel(root.native(), walk, threads,
                                      [&](unsigned worker, const kelvo_search::WalkedFile& file) {
      struct stat st {};
      if (::fstatat(file.dir_fd, file.name.data(), &st, 0) != 0) throw Differs{};
      if (watch != nullptr) watch->file_device(static_cast<std::uint64_t>(st.st_dev));
      thread_local std::string relative;
      relative.assign(file.rel_dir);
      relative.append(file.name);
      std::string_view recorded;
      switch (view.match(relative, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                         nanos(st.st_mtim), nanos(st.st_ctim), &recorded)) {
        case RecordView::Match::differs:
          throw Differs{};
        case RecordView::Match::unsettled: {
          // Hashed within the clock's grain of a change: its bytes decide.
          std::string full(file.dir);
          if (full.back() != '/') full += '/';
          full.append(file.name);
          if (digest_whole(full).content_hash != recorded) throw Differs{};
          ++read[worker];
          break;
        }
        case RecordView::Match::same:
          break;
      }
      ++met[worker];
    });
  } catch (const Differs&) {
    return false;
  }
  // A folder gone during the walk: what it held is not known.
  if (watch != nullptr && watch->state.load() == 1) return false;
  std::size_t total = 0;
  for (std::size_t count : met) total += count;
  if (files_read != nullptr) *files_read = std::accumulate(read.begin(), read.end(), std::uint64_t{0});
  return total == view.leaf_count();
}

std::string WorkspaceMerkleTracker::root_hash(std::uint64_t* files_read) {
  std::lock_guard lock(mutex_);
  if (view_ && !view_->tree_root_hash().empty()) {
    const fs::path root = canonical_directory(root_);
    if (root != "/" && view_->tree_root() == root.native()) {
      if (files_read != nullptr) *files_read = 0;
      if (view_checked_ && quiet(root)) return std::string(view_->tree_root_hash());
      if (!view_checked_ || !watched_) {
        ++walks_;
        watched_ = false;
        // The first check answers without watching: the watches cost about
        // as much as the walk, and a process may ask once. The next check
        // sets them up, and those after it answer from the kernel's reports.
        WatchStart start;
        WatchHooks* watch = view_checked_ ? start_watch(root, start) : nullptr;
        const bool holds = view_holds(root, watch, files_read);
        if (watch != nullptr && holds) finish_watch(start);
        if (holds) {
          view_checked_ = true;
          return std::string(view_->tree_root_hash());
        }
      }
    }
  }
  return update_locked(files_read)->root_hash;
}

std::shared_ptr<MerkleBuild> WorkspaceMerkleTracker::patch_tree(
    const fs::path& root, const std::vector<std::pair<std::string, const Leaf*>>& changed) {
  // A tree nobody else holds is patched where it lies; one handed out is
  // copied first, since callers read it without the lock.
  std::shared_ptr<MerkleBuild> next = last_.use_count() == 1 ? last_ : std::make_shared<MerkleBuild>(*last_);
  bool patched = true;
  for (const auto& [relative, leaf] : changed) {
    if (!patch_file(*next, fs::path(relative), leaf->content_hash, leaf->size)) {
      patched = false;
      break;
    }
  }
  if (patched) {
    next->similarity = similarity_hash(next->files);
    last_ = std::move(next);
    return last_;
  }
  // A tree not as expected (it cannot be, short of a fault): assembled anew
  // from the leaves, which are up to date.
  std::vector<FileManifestEntry> files;
  files.reserve(leaves_.size());
  for (const auto& [relative, kept] : leaves_) {
    files.push_back(FileManifestEntry{fs::path(relative), hex_of(kept.path_hash), hex_of(kept.content_hash), kept.size});
  }
  last_ = std::make_shared<MerkleBuild>(assemble_merkle(root, std::move(files)));
  return last_;
}

std::optional<std::set<std::string>> WorkspaceMerkleTracker::touched_files(const fs::path& root) {
  if (look(root.native()) != root_seen_) return std::nullopt;
  for (const auto& [path, seen] : outside_) {
    if (look(path) != seen) return std::nullopt;
  }
  // The files written to or given new attributes; anything else (an entry
  // made, removed or renamed, a folder's own event, an ignore file written,
  // an overflow) needs a walk.
  std::set<std::string> touched;
  bool walk = false;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    ssize_t got = ::read(watch_fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return std::nullopt;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      struct inotify_event event {};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name_at = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (walk) continue;
      constexpr std::uint32_t kContent = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
      auto dir = watch_dirs_.find(event.wd);
      if ((event.mask & ~kContent) != 0 || event.len == 0 || dir == watch_dirs_.end()) {
        walk = true;
        continue;
      }
      std::string_view name(name_at, ::strnlen(name_at, event.len));
      if (name == ".gitignore" || name == ".ignore") {
        walk = true;
        continue;
      }
      touched.insert(dir->second + std::string(name));
    }
  }
  if (walk || touched.size() > kMostPatchedFiles) return std::nullopt;
  return touched;
}

std::optional<std::shared_ptr<MerkleBuild>> WorkspaceMerkleTracker::from_events(const fs::path& root,
                                                                               std::uint64_t* files_read) {
  const std::optional<std::set<std::string>> touched = touched_files(root);
  if (!touched) return std::nullopt;
  const std::int64_t started = now_ns();
  std::vector<std::pair<std::string, Leaf>> fresh;
  for (const auto& relative : *touched) {
    auto known = leaves_.find(relative);
    // Not in the tree (ignored, or not a regular file when walked): what is
    // written to it changes nothing. A file made since would have been
    // reported as made.
    if (known == leaves_.end()) continue;
    std::string full = root.native();
    if (full.back() != '/') full += '/';
    full += relative;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileDigest digest = digest_whole(full);
    Leaf leaf;
    leaf.size = digest.size;
    leaf.inode = static_cast<std::uint64_t>(st.st_ino);
    leaf.mtime_ns = nanos(st.st_mtim);
    leaf.ctime_ns = nanos(st.st_ctim);
    leaf.content_hash = std::move(digest.content_hash);
    leaf.path_hash = hex_of(known->second.path_hash);
    leaf.settled = static_cast<std::uint64_t>(st.st_size) == leaf.size &&
                   std::max(leaf.mtime_ns, leaf.ctime_ns) + grain_ns_ < started;
    fresh.emplace_back(relative, std::move(leaf));
  }
  if (files_read != nullptr) *files_read = fresh.size();
  if (!fresh.empty()) ++leaf_version_;
  std::vector<std::pair<std::string, const Leaf*>> changed;
  for (const auto& [relative, leaf] : fresh) {
    Kept& kept = leaves_.at(relative);
    bool differs = !same_hash(kept.content_hash, leaf.content_hash) || kept.size != leaf.size;
    kept = keep(leaf).value();
    if (differs) changed.emplace_back(relative, &leaf);
  }
  if (changed.empty()) return last_;
  return patch_tree(root, changed);
}

std::shared_ptr<MerkleBuild> WorkspaceMerkleTracker::refresh(const fs::path& root, std::uint64_t* files_read,
                                                             WatchHooks* watch) {
  struct Seen {
    std::string relative;
    const Kept* known = nullptr;  // the remembered leaf, when the file's stat still matches it
    Leaf leaf;                    // otherwise the file read anew
  };
  const std::int64_t started = now_ns();
  unsigned threads = kelvo_search::walk_threads(0);
  std::vector<std::vector<Seen>> found(threads);
  if (root != "/") {
    const kelvo_search::WalkOptions walk = walk_options(watch);
    kelvo_search::walk_files_parallel(root.native(), walk, threads,
                                      [&](unsigned worker, const kelvo_search::WalkedFile& file) {
      Seen seen;
      seen.relative.assign(file.rel_dir);
      seen.relative.append(file.name);
      struct stat st {};
      bool stated = ::fstatat(file.dir_fd, file.name.data(), &st, 0) == 0;
      if (stated && watch != nullptr) watch->file_device(static_cast<std::uint64_t>(st.st_dev));
      if (stated) {
        seen.leaf.size = static_cast<std::uint64_t>(st.st_size);
        seen.leaf.inode = static_cast<std::uint64_t>(st.st_ino);
        seen.leaf.mtime_ns = nanos(st.st_mtim);
        seen.leaf.ctime_ns = nanos(st.st_ctim);
        auto known = leaves_.find(seen.relative);
        if (known != leaves_.end() && known->second.settled && known->second.size == seen.leaf.size &&
            known->second.inode == seen.leaf.inode && known->second.mtime_ns == seen.leaf.mtime_ns &&
            known->second.ctime_ns == seen.leaf.ctime_ns) {
          seen.known = &known->second;
          found[worker].push_back(std::move(seen));
          return;
        }
      }
      std::string full(file.dir);
      if (full.back() != '/') full += '/';
      full.append(file.name);
      FileDigest digest = digest_whole(full);
      seen.leaf.content_hash = std::move(digest.content_hash);
      seen.leaf.size = digest.size;
      seen.leaf.path_hash = hash_path(fs::path(seen.relative));
      seen.leaf.settled = stated && static_cast<std::uint64_t>(st.st_size) == seen.leaf.size &&
                          std::max(seen.leaf.mtime_ns, seen.leaf.ctime_ns) + grain_ns_ < started;
      found[worker].push_back(std::move(seen));
    });
  }
  std::uint64_t read = 0;
  std::size_t seen_count = 0;
  for (const auto& list : found) {
    seen_count += list.size();
    for (const auto& seen : list) read += seen.known == nullptr ? 1 : 0;
  }
  if (files_read != nullptr) *files_read = read;
  // Every file met is a remembered leaf and there are as many: the same
  // files with the same contents, so the same tree.
  if (last_ && read == 0 && seen_count == leaves_.size()) return last_;
  // Past here some leaf is made anew.
  ++leaf_version_;

  // The same paths as before when as many files were met and each read one
  // is remembered (the walk meets a path once): only contents may differ,
  // and the tree is patched along the changed files' folders.
  if (last_ && seen_count == leaves_.size()) {
    struct Changed {
      const std::string* relative;
      const Leaf* leaf;
    };
    std::vector<Changed> changed;
    bool same_paths = true;
    for (const auto& list : found) {
      for (const auto& seen : list) {
        if (seen.known != nullptr) continue;
        auto known = leaves_.find(seen.relative);
        if (known == leaves_.end()) {
          same_paths = false;
          break;
        }
        if (!same_hash(known->second.content_hash, seen.leaf.content_hash) || known->second.size != seen.leaf.size) {
          changed.push_back(Changed{&seen.relative, &seen.leaf});
        }
      }
      if (!same_paths) break;
    }
    if (same_paths && changed.size() <= kMostPatchedFiles) {
      for (auto& list : found) {
        for (auto& seen : list) {
          if (seen.known == nullptr) leaves_.insert_or_assign(seen.relative, keep(seen.leaf).value());
        }
      }
      if (changed.empty()) return last_;
      std::vector<std::pair<std::string, const Leaf*>> changes;
      changes.reserve(changed.size());
      for (const auto& change : changed) changes.emplace_back(*change.relative, change.leaf);
      return patch_tree(root, changes);
    }
  }

  std::unordered_map<std::string, Kept> leaves;
  leaves.reserve(seen_count);
  std::vector<FileManifestEntry> files;
  files.reserve(seen_count);
  // Each worker's list goes as it is taken: a large tree's lists are the
  // walk's largest part.
  for (auto& list : found) {
    for (auto& seen : list) {
      if (seen.known != nullptr) {
        files.push_back(FileManifestEntry{fs::path(seen.relative), hex_of(seen.known->path_hash),
                                          hex_of(seen.known->content_hash), seen.known->size});
        leaves.insert_or_assign(std::move(seen.relative), *seen.known);
      } else {
        const Kept kept = keep(seen.leaf).value();
        files.push_back(FileManifestEntry{fs::path(seen.relative), std::move(seen.leaf.path_hash),
                                          std::move(seen.leaf.content_hash), seen.leaf.size});
        leaves.insert_or_assign(std::move(seen.relative), kept);
      }
    }
    std::vector<Seen>().swap(list);
  }
  leaves_ = std::move(leaves);
  // The lists were made on the walk's threads, whose heaps keep what they
  // gave back for themselves: returned now, before the tree is made, they
  // are not held beside it.
  if (seen_count > kTrimAfterFiles) ::malloc_trim(0);
  std::stable_sort(files.begin(), files.end(),
                   [](const FileManifestEntry& a, const FileManifestEntry& b) { return manifest_path_less(a.path, b.path); });
  if (last_ && last_->files == files) return last_;
  last_ = std::make_shared<MerkleBuild>(assemble_merkle(root, std::move(files)));
  return last_;
}

namespace {

// The root hash of files met in path order, as assemble_merkle gives it for
// them, holding only the folders above the file met last: a subtree's files
// come together in path order, so a folder is done when a file outside it
// comes.
class StreamedRoot {
 public:
  void add(std::string_view relative, const std::string& content_hash) {
    const NodeHash node(hash_node("file", fs::path(std::string(relative)), {content_hash}));
    const std::size_t slash = relative.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    while (open_.size() > 1 && !below(parent, open_.back().path)) close_last();
    while (open_.back().path.size() != parent.size()) {
      const std::string& top = open_.back().path;
      const std::size_t from = top.empty() ? 0 : top.size() + 1;
      const std::size_t end = std::min(parent.find('/', from), parent.size());
      open_.push_back(Open{std::string(parent.substr(0, end)), {}});
    }
    for (auto& folder : open_) folder.covered.push_back(node);
  }
  std::string finish() {
    while (open_.size() > 1) close_last();
    Open& root = open_.back();
    std::sort(root.covered.begin(), root.covered.end());
    return hash_node_of("dir", fs::path(), root.covered);
  }

 private:
  struct Open {
    std::string path;
    std::vector<NodeHash> covered;  // every file below it and its subfolders done so far
  };
  static bool below(std::string_view path, std::string_view folder) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
  }
  void close_last() {
    Open last = std::move(open_.back());
    open_.pop_back();
    std::sort(last.covered.begin(), last.covered.end());
    open_.back().covered.push_back(NodeHash(hash_node_of("dir", fs::path(last.path), last.covered)));
  }
  std::vector<Open> open_{Open{}};
};

// A run of leaves could not be written or read back.
struct SpillFailed {};

// The default bytes of leaves the walk's threads together hold before each
// writes its share out as a sorted run: at about 230 bytes a leaf, a few
// tens of thousands of leaves.
constexpr std::size_t kWalkRunBytes = std::size_t{16} << 20;
std::atomic<std::size_t> walk_run_bytes_for_testing{0};

// A leaf as a run holds it: the path's length and bytes, size, inode, both
// times, whether settled, then both hashes' hex.
constexpr std::size_t kSpillHead = sizeof(std::uint32_t);
constexpr std::size_t kSpillTail = 4 * sizeof(std::uint64_t) + 1 + 128;

void put_spilled(std::string& out, std::string_view relative, const WorkspaceMerkleTracker::Leaf& leaf) {
  const auto number = [&](auto value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  number(static_cast<std::uint32_t>(relative.size()));
  out += relative;
  number(leaf.size);
  number(leaf.inode);
  number(leaf.mtime_ns);
  number(leaf.ctime_ns);
  out.push_back(leaf.settled ? '\1' : '\0');
  out += leaf.content_hash;
  out += leaf.path_hash;
}

// The path of the leaf whose record `bytes` begins with.
std::string_view spilled_path(std::string_view bytes) {
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data(), sizeof length);
  return bytes.substr(kSpillHead, length);
}

// The rest of that leaf, into `leaf`.
void take_spilled(std::string_view bytes, WorkspaceMerkleTracker::Leaf& leaf) {
  const char* at = bytes.data() + kSpillHead + spilled_path(bytes).size();
  const auto number = [&](auto& value) {
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
  };
  number(leaf.size);
  number(leaf.inode);
  number(leaf.mtime_ns);
  number(leaf.ctime_ns);
  leaf.settled = *at++ != '\0';
  leaf.content_hash.assign(at, 64);
  leaf.path_hash.assign(at + 64, 64);
}

// The runs, one after another in a file unlinked as soon as it is made.
class SpillFile {
 public:
  // None in a folder on a memory-backed file system: the runs would be held
  // in memory all the same, so the walk holds its leaves as update() does.
  explicit SpillFile(const fs::path& dir) : fd_(kelvo_base::open_unlinked_file(dir.string(), ".walk-runs")) {
    if (fd_ < 0) throw SpillFailed{};
  }
  ~SpillFile() { ::close(fd_); }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // The leaves of `bytes` (records starting at `starts`) written out in
  // path order as one run.
  void spill(const std::string& bytes, std::vector<std::uint32_t>& starts) {
    if (starts.empty()) return;
    const auto path_at = [&](std::uint32_t start) { return spilled_path(std::string_view(bytes).substr(start)); };
    std::sort(starts.begin(), starts.end(),
              [&](std::uint32_t a, std::uint32_t b) { return kelvo_search::walk_order_less(path_at(a), path_at(b)); });
    std::string run;
    run.reserve(bytes.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t end = starts[i] + kSpillHead + path_at(starts[i]).size() + kSpillTail;
      run.append(bytes, starts[i], end - starts[i]);
    }
    std::uint64_t at = 0;
    {
      std::lock_guard guard(mutex_);
      at = end_;
      end_ += run.size();
      runs_.emplace_back(at, run.size());
    }
    for (std::size_t done = 0; done < run.size();) {
      const ssize_t wrote = ::pwrite(fd_, run.data() + done, run.size() - done, static_cast<off_t>(at + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw SpillFailed{};
      done += static_cast<std::size_t>(wrote);
    }
  }

  // Every leaf of every run, in path order.
  void merge(const std::function<void(std::string_view relative, const WorkspaceMerkleTracker::Leaf&)>& take) {
    struct Reader {
      std::uint64_t at, end;
      std::string buffer;
      std::size_t used = 0;
      std::string_view current;  // the record in `buffer` met last
    };
    std::vector<Reader> readers;
    readers.reserve(runs_.size());
    for (const auto& [at, size] : runs_) readers.push_back(Reader{at, at + size, {}, 0, {}});
    // Reads the reader's next record into view; false at the run's end.
    const auto next = [&](Reader& reader) {
      reader.used += reader.current.size();
      reader.current = {};
      const auto have = [&](std::size_t bytes) {
        if (reader.buffer.size() - reader.used >= bytes) return true;
        reader.buffer.erase(0, reader.used);
        reader.used = 0;
        const std::size_t want = std::max<std::size_t>(bytes - reader.buffer.size(), std::size_t{64} << 10);
        const std::size_t take_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(want, reader.end - reader.at));
        const std::size_t had = reader.buffer.size();
        reader.buffer.resize(had + take_bytes);
        for (std::size_t done = 0; done < take_bytes;) {
          const ssize_t got = ::pread(fd_, reader.buffer.data() + had + done, take_bytes - done,
                                      static_cast<off_t>(reader.at + done));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) throw SpillFailed{};
          done += static_cast<std::size_t>(got);
        }
        reader.at += take_bytes;
        return reader.buffer.size() >= bytes;
      };
      if (reader.buffer.size() == reader.used && reader.at == reader.end) return false;
      if (!have(kSpillHead)) throw SpillFailed{};
      std::uint32_t length = 0;
      std::memcpy(&length, reader.buffer.data() + reader.used, sizeof length);
      if (!have(kSpillHead + length + kSpillTail)) throw SpillFailed{};
      reader.current = std::string_view(reader.buffer).substr(reader.used, kSpillHead + length + kSpillTail);
      return true;
    };
    const auto later = [&](std::size_t a, std::size_t b) {
      return kelvo_search::walk_order_less(spilled_path(readers[b].current), spilled_path(readers[a].current));
    };
    std::vector<std::size_t> heap;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (next(readers[i])) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    WorkspaceMerkleTracker::Leaf leaf;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Reader& reader = readers[heap.back()];
      take_spilled(reader.current, leaf);
      take(spilled_path(reader.current), leaf);
      if (next(reader)) {
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
        std::string().swap(reader.buffer);
      }
    }
  }

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::uint64_t end_ = 0;                                     // under mutex_
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;  // offset and size of each; under mutex_
};

}  // namespace

void set_walk_run_bytes_for_testing(std::size_t bytes) { walk_run_bytes_for_testing.store(bytes); }

std::optional<WorkspaceMerkleTracker::Streamed> WorkspaceMerkleTracker::walk_into(RecordSink& sink,
                                                                                 const fs::path& spill_dir) {
  std::lock_guard lock(mutex_);
  if (walks_ != 0 || !leaves_.empty() || last_ || view_) return std::nullopt;
  const fs::path root = canonical_directory(root_);
  if (root == "/") return std::nullopt;
  std::optional<SpillFile> spill;
  try {
    spill.emplace(spill_dir);
  } catch (const SpillFailed&) {
    return std::nullopt;  // the caller walks as update() does, holding the leaves
  }
  ++walks_;
  watched_ = false;
  WatchStart start;
  WatchHooks* watch = start_watch(root, start);
  const std::int64_t started = now_ns();
  const unsigned threads = kelvo_search::walk_threads(0);
  const std::size_t budget = walk_run_bytes_for_testing.load() != 0 ? walk_run_bytes_for_testing.load() : kWalkRunBytes;
  const std::size_t run_bytes = std::max<std::size_t>(1, budget / threads);
  struct Worker {
    std::string bytes;
    std::vector<std::uint32_t> starts;
    std::size_t leaves = 0;
    std::uint64_t text_bytes = 0;
  };
  std::vector<Worker> workers(threads);
  const kelvo_search::WalkOptions walk = walk_options(watch);
  try {
    kelvo_search::walk_files_parallel(root.native(), walk, threads,
                                      [&](unsigned worker, const kelvo_search::WalkedFile& file) {
      Worker& mine = workers[worker];
      thread_local std::string relative;
      relative.assign(file.rel_dir);
      relative.append(file.name);
      struct stat st {};
      const bool stated = ::fstatat(file.dir_fd, file.name.data(), &st, 0) == 0;
      if (stated && watch != nullptr) watch->file_device(static_cast<std::uint64_t>(st.st_dev));
      Leaf leaf;
      if (stated) {
        leaf.inode = static_cast<std::uint64_t>(st.st_ino);
        leaf.mtime_ns = nanos(st.st_mtim);
        leaf.ctime_ns = nanos(st.st_ctim);
      }
      std::string full(file.dir);
      if (full.back() != '/') full += '/';
      full.append(file.name);
      FileDigest digest = digest_whole(full);
      leaf.content_hash = std::move(digest.content_hash);
      leaf.size = digest.size;
      leaf.path_hash = hash_path(fs::path(relative));
      leaf.settled = stated && static_cast<std::uint64_t>(st.st_size) == leaf.size &&
                     std::max(leaf.mtime_ns, leaf.ctime_ns) + grain_ns_ < started;
      mine.starts.push_back(static_cast<std::uint32_t>(mine.bytes.size()));
      put_spilled(mine.bytes, relative, leaf);
      ++mine.leaves;
      mine.text_bytes += relative.size() + leaf.content_hash.size() + leaf.path_hash.size();
      if (mine.bytes.size() >= run_bytes) {
        spill->spill(mine.bytes, mine.starts);
        mine.bytes.clear();
        mine.starts.clear();
      }
    });
    std::size_t leaves = 0;
    std::uint64_t text_bytes = 0;
    for (auto& mine : workers) {
      spill->spill(mine.bytes, mine.starts);
      leaves += mine.leaves;
      text_bytes += mine.text_bytes;
      std::string().swap(mine.bytes);
      std::vector<std::uint32_t>().swap(mine.starts);
    }
    // What the walk's threads gave back stays with their heaps otherwise.
    if (leaves > kTrimAfterFiles) ::malloc_trim(0);
    ++leaf_version_;
    StreamedRoot tree;
    sink.begin(leaves, text_bytes);
    spill->merge([&](std::string_view relative, const Leaf& leaf) {
      sink.leaf(relative, leaf);
      tree.add(relative, leaf.content_hash);
    });
    spill.reset();
    const std::string root_hash = tree.finish();
    std::shared_ptr<const RecordView> view = sink.finish(root.native(), root_hash);
    if (!view || view->leaf_count() != leaves || view->tree_root() != root.native() ||
        view->tree_root_hash() != root_hash) {
      return std::nullopt;
    }
    if (watch != nullptr) finish_watch(start);
    view_ = view;
    view_checked_ = true;
    return Streamed{std::move(view), leaf_version_, root.native(), root_hash};
  } catch (const SpillFailed&) {
    return std::nullopt;  // nothing taken from the walk: the caller walks again as update() does
  }
}

bool WorkspaceMerkleTracker::RecordView::each_leaf(
    const std::function<void(std::string_view relative, const Leaf& leaf)>& visit) const {
  std::optional<Record> record = decode();
  if (!record) return false;
  for (const auto& [relative, leaf] : record->leaves) visit(relative, leaf);
  return true;
}

std::optional<WorkspaceMerkleTracker::Restreamed> WorkspaceMerkleTracker::restream(RecordSink& sink,
                                                                                  std::string_view root_hash) {
  std::lock_guard lock(mutex_);
  if (!view_ || !view_checked_ || !watched_ || watch_fd_ < 0 || view_->tree_root_hash().empty() ||
      view_->tree_root_hash() != root_hash) {
    return std::nullopt;
  }
  const fs::path root = canonical_directory(root_);
  if (root == "/" || view_->tree_root() != root.native()) return std::nullopt;
  const std::optional<std::set<std::string>> touched = touched_files(root);
  // The reports are taken from here on: a failure leaves the next update
  // to walk.
  const auto give_up = [&]() -> std::optional<Restreamed> {
    watched_ = false;
    return std::nullopt;
  };
  if (!touched) return give_up();
  // The view in path order, as a record written from a tree is; its texts'
  // size; the touched files it holds.
  const std::shared_ptr<const RecordView> view = view_;
  std::size_t leaves = 0;
  std::uint64_t text_bytes = 0;
  bool ordered = true;
  std::string last;
  const std::set<std::string, std::less<>> looked_for(touched->begin(), touched->end());
  std::map<std::string, Leaf, std::less<>> fresh;
  const bool whole = view->each_leaf([&](std::string_view relative, const Leaf& leaf) {
    if (leaves > 0 && !kelvo_search::walk_order_less(last, relative)) ordered = false;
    last.assign(relative);
    ++leaves;
    text_bytes += relative.size() + leaf.content_hash.size() + leaf.path_hash.size();
    if (looked_for.contains(relative)) fresh.emplace(std::string(relative), leaf);
  });
  if (!whole || !ordered || leaves != view->leaf_count()) return give_up();
  // A touched file the record does not hold changes nothing (a file made
  // since would have been reported as made); one it holds is read anew.
  const std::int64_t started = now_ns();
  for (auto& [relative, leaf] : fresh) {
    std::string full = root.native();
    if (full.back() != '/') full += '/';
    full += relative;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return give_up();
    FileDigest digest = digest_whole(full);
    leaf.size = digest.size;
    leaf.inode = static_cast<std::uint64_t>(st.st_ino);
    leaf.mtime_ns = nanos(st.st_mtim);
    leaf.ctime_ns = nanos(st.st_ctim);
    leaf.content_hash = std::move(digest.content_hash);
    leaf.settled = static_cast<std::uint64_t>(st.st_size) == leaf.size &&
                   std::max(leaf.mtime_ns, leaf.ctime_ns) + grain_ns_ < started;
  }
  ++leaf_version_;
  StreamedRoot tree;
  Restreamed out;
  sink.begin(leaves, text_bytes);
  const bool read = view->each_leaf([&](std::string_view relative, const Leaf& leaf) {
    auto found = fresh.find(relative);
    if (found == fresh.end()) {
      sink.leaf(relative, leaf);
      tree.add(relative, leaf.content_hash);
      return;
    }
    const Leaf& now = found->second;
    if (now.content_hash != leaf.content_hash || now.size != leaf.size) {
      out.changed.push_back(Change{std::string(relative), leaf.path_hash, leaf.content_hash, now.content_hash, now.size});
    }
    sink.leaf(relative, now);
    tree.add(relative, now.content_hash);
  });
  if (!read) return give_up();
  const std::string new_root_hash = tree.finish();
  std::shared_ptr<const RecordView> written = sink.finish(root.native(), new_root_hash);
  if (!written || written->leaf_count() != leaves || written->tree_root() != root.native() ||
      written->tree_root_hash() != new_root_hash) {
    return give_up();
  }
  view_ = written;
  view_checked_ = true;
  out.streamed = Streamed{std::move(written), leaf_version_, root.native(), new_root_hash};
  return out;
}

std::shared_ptr<WorkspaceMerkleTracker> workspace_merkle_tracker(const fs::path& root,
                                                                 std::chrono::nanoseconds grain) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<WorkspaceMerkleTracker>> trackers;
  std::lock_guard lock(mutex);
  auto& slot = trackers[root];
  if (!slot) slot = std::make_shared<WorkspaceMerkleTracker>(root, grain);
  return slot;
}

}  // namespace kelvo_code_index
