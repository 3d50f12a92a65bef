#include "kelvo_code_index/merkle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_code_index/hash.hpp"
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

std::string read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, "read " + kelvo_base::from_utf8_lossy(path));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw os_error(error, "read " + kelvo_base::from_utf8_lossy(path));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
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

std::string hash_path(const fs::path& path) { return hex_sha256(slash_form(path)); }

std::string hash_node(std::string_view kind, const fs::path& path, const std::vector<std::string>& children) {
  std::string bytes(kind);
  bytes.push_back('\0');
  bytes += slash_form(path);
  for (const auto& child : children) {
    bytes.push_back('\0');
    bytes += child;
  }
  return hex_sha256(bytes);
}

std::string similarity_hash(const std::vector<FileManifestEntry>& entries) {
  std::string bytes;
  for (const auto& entry : entries) {
    bytes += slash_form(entry.path);
    bytes.push_back('\0');
    bytes += entry.content_hash.substr(0, 16);
    bytes.push_back('\n');
  }
  return hex_sha256(bytes).substr(0, 16);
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
  std::error_code error;
  fs::path root = fs::canonical(root_in, error);
  if (error) throw os_error(error.value(), "canonicalize workspace " + kelvo_base::from_utf8_lossy(root_in.native()));
  if (!fs::is_directory(root)) {
    throw kelvo_base::Error("workspace root is not a directory: " + kelvo_base::from_utf8_lossy(root.native()));
  }
  auto scopes = canonical_scopes(root, options.scopes);
  MerkleBuild build;
  build.root = root;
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
        std::string bytes = read_whole(full);
        FileManifestEntry entry;
        entry.content_hash = hex_sha256(bytes);
        entry.size = bytes.size();
        entry.path_hash = hash_path(*relative);
        entry.path = std::move(*relative);
        found[worker].push_back(std::move(entry));
      });
    } catch (const kelvo_base::Error&) {
      throw;
    }
    for (auto& list : found) std::move(list.begin(), list.end(), std::back_inserter(files));
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const FileManifestEntry& a, const FileManifestEntry& b) { return manifest_path_less(a.path, b.path); });

  // Every folder above a file covers its file node hash.
  std::map<fs::path, std::set<std::string>, NodeLess> covered;
  for (const auto& entry : files) {
    std::string node = hash_node("file", entry.path, {entry.content_hash});
    build.nodes.push_back(WorkspaceMerkleNode{entry.path, entry.path_hash, node, {}, false});
    fs::path dir = entry.path;
    do {
      dir = dir.parent_path();
      covered[dir].insert(node);
    } while (!dir.empty());
  }
  std::vector<std::pair<std::size_t, fs::path>> by_depth;
  for (const auto& [dir, hashes] : covered) by_depth.emplace_back(components(dir).size(), dir);
  std::stable_sort(by_depth.begin(), by_depth.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : manifest_path_less(a.second, b.second);
  });
  std::vector<fs::path> dirs;
  dirs.reserve(by_depth.size());
  for (auto& entry : by_depth) dirs.push_back(std::move(entry.second));
  // Deeper folders come first, so each hands its hash up before its parent is done.
  std::map<fs::path, std::vector<std::string>, NodeLess> subfolder_hashes;
  std::optional<std::string> root_hash;
  for (const auto& dir : dirs) {
    const auto& hashes = covered[dir];
    std::vector<std::string> children(hashes.begin(), hashes.end());
    if (auto done = subfolder_hashes.find(dir); done != subfolder_hashes.end()) {
      children.insert(children.end(), done->second.begin(), done->second.end());
    }
    std::sort(children.begin(), children.end());
    std::string hash = hash_node("dir", dir, children);
    if (dir.empty()) {
      root_hash = hash;
    } else {
      subfolder_hashes[dir.parent_path()].push_back(hash);
    }
    build.nodes.push_back(WorkspaceMerkleNode{dir, hash_path(dir), std::move(hash), std::move(children), true});
  }
  build.root_hash = root_hash ? *root_hash : hash_node("dir", fs::path(), {});
  std::stable_sort(build.nodes.begin(), build.nodes.end(), [](const WorkspaceMerkleNode& a, const WorkspaceMerkleNode& b) {
    if (manifest_path_less(a.path, b.path)) return true;
    if (manifest_path_less(b.path, a.path)) return false;
    return a.is_dir && !b.is_dir;
  });
  build.similarity = similarity_hash(files);
  build.files = std::move(files);
  return build;
}

}  // namespace kelvo_code_index
