#include "kelvo_app_server/workspace_files/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <system_error>
#include <unordered_map>

#include "kelvo_app_server/workspace_files/path_utils.hpp"
#include "kelvo_app_server/workspace_registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_app_server::workspace_files {
namespace {

namespace fs = std::filesystem;
using kelvo_protocol::WorkspaceFileEntry;
using kelvo_protocol::WorkspaceFileKind;

std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::uint64_t> stat_mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

WorkspaceFileEntry directory_entry(const kelvo_protocol::WorkspaceRoot& root, std::string path, std::string name,
                                   bool has_children) {
  WorkspaceFileEntry entry;
  entry.root_id = root.id;
  entry.root_name = root.name;
  entry.path = std::move(path);
  entry.name = std::move(name);
  entry.kind = WorkspaceFileKind::Directory;
  entry.has_children = has_children;
  return entry;
}

}  // namespace

WorkspaceFileEntry IndexedFile::entry(const kelvo_protocol::WorkspaceRoot& root) const {
  WorkspaceFileEntry e;
  e.root_id = root.id;
  e.root_name = root.name;
  e.path = path;
  e.name = name;
  e.kind = WorkspaceFileKind::File;
  e.size = size;
  e.modified_ms = modified_ms;
  return e;
}

bool candidate_before(const QueryCandidate& a, const QueryCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.entry.path.size() != b.entry.path.size()) return a.entry.path.size() < b.entry.path.size();
  if (a.entry.path != b.entry.path) return a.entry.path < b.entry.path;
  return a.entry.root_id < b.entry.root_id;
}

RootIndex::RootIndex(std::vector<IndexedFile> files) {
  auto by_path = [](const IndexedFile& a, const IndexedFile& b) { return a.path < b.path; };
  // A listing mostly comes sorted already; checking is far cheaper than sorting.
  if (!std::is_sorted(files.begin(), files.end(), by_path)) std::stable_sort(files.begin(), files.end(), by_path);
  files.erase(std::unique(files.begin(), files.end(),
                          [](const IndexedFile& a, const IndexedFile& b) { return a.path == b.path; }),
              files.end());
  files_ = std::move(files);
  // Files of one folder sit together: the folder and its ancestors are
  // looked up once for the run.
  auto found = child_files_.end();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    std::string_view path = files_[i].path;
    auto parent = parent_of(path);
    if (found != child_files_.end() && found->first == parent) {
      found->second.push_back(i);
      continue;
    }
    found = child_files_.find(parent);
    if (found == child_files_.end())
      found = child_files_.emplace(std::string(parent), std::vector<std::size_t>{}).first;
    found->second.push_back(i);
    // Ancestors, shortest first; a known one has its own ancestors in place.
    std::size_t pos = 0;
    while ((pos = path.find('/', pos)) != std::string_view::npos) {
      std::string_view dir = path.substr(0, pos);
      ++pos;
      if (directories_.count(dir)) continue;
      directories_.emplace(dir);
      child_directories_[std::string(parent_of(dir))].emplace(dir);
    }
  }
  file_masks_.reserve(files_.size());
  for (const auto& file : files_) file_masks_.push_back(byte_mask(file.path));
  directory_masks_.reserve(directories_.size());
  for (const auto& dir : directories_) directory_masks_.push_back(byte_mask(dir));
}

const IndexedFile* RootIndex::file(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const IndexedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

bool RootIndex::has_children(std::string_view dir) const {
  auto d = child_directories_.find(dir);
  if (d != child_directories_.end() && !d->second.empty()) return true;
  auto f = child_files_.find(dir);
  return f != child_files_.end() && !f->second.empty();
}

std::vector<WorkspaceFileEntry> RootIndex::children(const kelvo_protocol::WorkspaceRoot& root,
                                                    std::string_view dir) const {
  std::vector<WorkspaceFileEntry> out;
  if (auto d = child_directories_.find(dir); d != child_directories_.end()) {
    for (const auto& sub : d->second) {
      out.push_back(directory_entry(root, sub, std::string(last_segment(sub)), has_children(sub)));
    }
  }
  if (auto f = child_files_.find(dir); f != child_files_.end()) {
    for (std::size_t i : f->second) out.push_back(files_[i].entry(root));
  }
  return out;
}

std::vector<QueryCandidate> RootIndex::query(const kelvo_protocol::WorkspaceRoot& root, std::string_view query,
                                             std::size_t limit) const {
  // Scored without building entries or match positions; only the kept
  // best are made into candidates.
  struct Hit {
    std::int64_t score;
    std::string_view path;
    const IndexedFile* file;  // none for a folder
  };
  PathQuery scorer(query);
  const std::uint64_t needed = scorer.mask();
  std::vector<Hit> hits;
  std::size_t d = 0;
  for (const auto& dir : directories_) {
    if ((directory_masks_[d++] & needed) != needed) continue;
    if (auto score = scorer.score(dir, last_segment(dir))) hits.push_back({*score, dir, nullptr});
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if ((file_masks_[i] & needed) != needed) continue;
    if (auto score = scorer.score(files_[i].path, files_[i].name)) hits.push_back({*score, files_[i].path, &files_[i]});
  }
  auto before = [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    if (a.path != b.path) return a.path < b.path;
    return a.file == nullptr && b.file != nullptr;
  };
  if (hits.size() > limit) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end(), before);
    hits.resize(limit);
  } else {
    std::sort(hits.begin(), hits.end(), before);
  }
  std::vector<QueryCandidate> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    auto name = hit.file ? std::string_view(hit.file->name) : last_segment(hit.path);
    auto ranked = rank_path(query, hit.path, name);
    auto entry = hit.file ? hit.file->entry(root)
                          : directory_entry(root, std::string(hit.path), std::string(name), has_children(hit.path));
    out.push_back(QueryCandidate{std::move(entry), ranked ? std::move(ranked->second) : std::vector<std::uint64_t>{},
                                 hit.score});
  }
  return out;
}

std::optional<IndexedFile> indexed_file(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
    throw kelvo_base::Error(kelvo_base::from_utf8_lossy(path.string()) + ": " + ec.message());
  }
  if (!fs::is_regular_file(status)) return std::nullopt;
  auto canonical = fs::canonical(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
    throw kelvo_base::Error(kelvo_base::from_utf8_lossy(path.string()) + ": " + ec.message());
  }
  if (!path_within(canonical, root)) return std::nullopt;
  std::string relative = path_to_slash(canonical.lexically_relative(root));
  if (relative.empty() || ignored_relative_path(relative)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  IndexedFile file;
  file.name = std::string(last_segment(relative));
  file.path = std::move(relative);
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.modified_ms = stat_mtime_ms(st);
  return file;
}

std::vector<IndexedFile> enumerate_walk_files(const fs::path& root) {
  std::vector<IndexedFile> out;
  const std::string base = root.string();
  kelvo_search::WalkOptions options;
  options.skip_name = [](std::string_view name) { return is_skipped_name(name); };
  // The walker never follows a link, so every path it reports below the
  // canonical root is canonical already: one lstat per file is enough.
  kelvo_search::walk_files(base, options, [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;  // deleted during the walk
      throw kelvo_base::Error(kelvo_base::from_utf8_lossy(path) + ": " + std::generic_category().message(errno));
    }
    if (!S_ISREG(st.st_mode) || path.size() <= base.size() + 1) return;
    std::string relative =
        kelvo_base::from_utf8_lossy(std::string_view(path).substr(base.size() + (base == "/" ? 0 : 1)));
    IndexedFile file;
    file.name = std::string(last_segment(relative));
    file.path = std::move(relative);
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.modified_ms = stat_mtime_ms(st);
    out.push_back(std::move(file));
  });
  return out;
}

namespace {

// Admits the listed candidates [begin, end) in order (appended to `out`);
// `prefix` is the root with a trailing "/".
void collect_listed(const fs::path& root, const std::string& prefix, const std::string* begin,
                    const std::string* end, std::vector<IndexedFile>& out) {
  // A listed regular file is no link itself, so its canonical path is its
  // folder's canonical path and its name: each folder is resolved, placed
  // against the root and checked against the ignore rules once, and each
  // file costs one lstat and a few string operations.
  struct Folder {
    bool inside = false;  // canonical, inside the root and not ignored
    std::string relative;
  };
  std::unordered_map<std::string, Folder> folders;
  std::string joined;
  const std::string* last_key = nullptr;
  const Folder* last = nullptr;
  // The folder of the previous candidate, held open: a listing comes mostly
  // folder by folder, and a stat relative to it skips looking up the whole
  // path again, which is most of the cost on a large list.
  std::string open_folder;
  kelvo_base::UniqueFd folder_fd;
  out.reserve(out.size() + static_cast<std::size_t>(end - begin));
  for (const std::string* candidate_at = begin; candidate_at != end; ++candidate_at) {
    const std::string& candidate = *candidate_at;
    // An absolute candidate (what a provider lists) is used as it is.
    const bool absolute = !candidate.empty() && candidate.front() == '/';
    if (!absolute) {
      joined = prefix;
      joined += candidate;
    }
    const std::string& path = absolute ? candidate : joined;
    const std::size_t slash = path.rfind('/');
    std::string_view parent = std::string_view(path).substr(0, slash == 0 ? 1 : slash);
    std::string_view leaf = std::string_view(path).substr(slash + 1);
    if (open_folder != parent) {
      open_folder.assign(parent);
      folder_fd.reset(::open(open_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat st {};
    // Without the folder open (or a name that is no plain one) the whole
    // path is looked up, so errors come out as for that path.
    const bool plain = !leaf.empty() && leaf != "." && leaf != "..";
    const int failed = plain && folder_fd.get() >= 0
                           ? ::fstatat(folder_fd.get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(path.c_str(), &st);
    if (failed != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      throw kelvo_base::Error(kelvo_base::from_utf8_lossy(path) + ": " + std::generic_category().message(errno));
    }
    // A regular file's path has a last component that is a plain name.
    if (!S_ISREG(st.st_mode)) continue;
    if (!last_key || *last_key != parent) {
      auto [found, fresh] = folders.try_emplace(std::string(parent));
      if (fresh) {
        std::error_code ec;
        auto canonical = fs::canonical(fs::path(found->first), ec);
        if (!ec) {
          if (path_within(canonical, root)) {
            found->second.relative = path_to_slash(canonical.lexically_relative(root));
            found->second.inside = !ignored_relative_path(found->second.relative);
          }
        } else if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
          throw kelvo_base::Error(kelvo_base::from_utf8_lossy(found->first) + ": " + ec.message());
        }
      }
      last_key = &found->first;
      last = &found->second;
    }
    if (!last->inside) continue;
    IndexedFile file;
    file.name = kelvo_base::from_utf8_lossy(leaf);
    if (file.name.empty() || is_skipped_name(file.name)) continue;
    if (last->relative.empty()) {
      file.path = file.name;
    } else {
      file.path.reserve(last->relative.size() + 1 + file.name.size());
      file.path += last->relative;
      file.path += '/';
      file.path += file.name;
    }
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.modified_ms = stat_mtime_ms(st);
    out.push_back(std::move(file));
  }
}

}  // namespace

std::vector<IndexedFile> collect_root_files(const fs::path& root,
                                            const std::optional<std::vector<std::string>>& candidates) {
  if (!candidates) return enumerate_walk_files(root);
  const std::string base = root.string();
  const std::string prefix = !base.empty() && base.back() == '/' ? base : base + '/';
  const std::string* first = candidates->data();
  const std::size_t count = candidates->size();
  // One stat per file is the whole cost of a long list: a few threads share
  // it, each taking a contiguous part, and the parts join in list order.
  // The first error in list order wins, as when done in one go: every part
  // before the failing one finished without error.
  constexpr std::size_t kPerPart = 4096;
  const std::size_t parts = std::clamp<std::size_t>(count / kPerPart, 1, 4);
  std::vector<std::vector<IndexedFile>> pieces(parts);
  std::vector<std::exception_ptr> errors(parts);
  auto run_part = [&](std::size_t p) {
    try {
      collect_listed(root, prefix, first + p * count / parts, first + (p + 1) * count / parts, pieces[p]);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  };
  {
    std::vector<kelvo_base::Thread> helpers;
    for (std::size_t p = 1; p < parts; ++p) {
      try {
        helpers.emplace_back(kelvo_base::ThreadOptions{"kelvo-index", 0}, [&run_part, p] { run_part(p); });
      } catch (const std::system_error&) {
        run_part(p);  // no thread to spare: done here instead
      }
    }
    run_part(0);
  }  // joins the helpers
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  if (parts == 1) return std::move(pieces[0]);
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::vector<IndexedFile> out;
  out.reserve(total);
  for (auto& piece : pieces) std::move(piece.begin(), piece.end(), std::back_inserter(out));
  return out;
}

std::vector<WorkspaceFileEntry> direct_empty_dirs(const kelvo_protocol::WorkspaceRoot& root, std::string_view dir,
                                                  const std::set<std::string>& leave_out) {
  std::vector<WorkspaceFileEntry> out;
  auto resolved = scoped_existing_dir(root, dir);
  if (!std::holds_alternative<fs::path>(resolved)) return out;
  const std::string folder = std::get<fs::path>(resolved).string();
  kelvo_search::WalkOptions options;
  // Called only for entries the ignore rules let through; pruning every one
  // keeps the walk to the folder's own entries.
  options.skip_path = [&](std::string_view path, bool is_dir) {
    if (!is_dir) return true;
    std::string name = kelvo_base::from_utf8_lossy(last_segment(path));
    std::string relative = join_relative(dir, name);
    if (leave_out.count(relative) || ignored_relative_path(relative)) return true;
    auto entry = directory_entry(root, std::move(relative), std::move(name), true);
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) == 0) entry.modified_ms = stat_mtime_ms(st);
    out.push_back(std::move(entry));
    return true;
  };
  try {
    kelvo_search::walk_files(folder, options, [](const std::string&) {});
  } catch (const std::exception&) {
    // A folder that cannot be listed simply adds nothing.
  }
  return out;
}

kelvo_protocol::WorkspaceFilesRootStatus root_status(const kelvo_protocol::WorkspaceRoot& root,
                                                     const RootCache* entry) {
  if (!entry) return kelvo_protocol::missing_root_status(root.id, root.name);
  kelvo_protocol::WorkspaceFilesRootStatus status;
  status.root_id = root.id;
  status.root_name = root.name;
  status.state = entry->state;
  status.stale = entry->state == kelvo_protocol::WorkspaceFilesIndexState::Stale;
  if (entry->index) {
    status.file_count = entry->index->files().size();
    status.directory_count = entry->index->directories().size();
  }
  status.build_time_ms = entry->build_time_ms;
  status.indexed_at_ms = entry->indexed_at_ms;
  status.message = entry->message;
  return status;
}

std::variant<kelvo_protocol::WorkspaceRoot, JsonRpcError> selected_root(const kelvo_protocol::Workspace& workspace,
                                                                        const std::optional<std::string>& root_id) {
  const std::string& wanted = root_id ? *root_id : workspace.default_root_id;
  for (const auto& root : workspace.roots) {
    if (root.id == wanted) return root;
  }
  return invalid_params("unknown rootId");
}

std::variant<std::vector<kelvo_protocol::WorkspaceRoot>, JsonRpcError> selected_roots(
    const kelvo_protocol::Workspace& workspace, const std::optional<std::string>& root_id) {
  if (!root_id) return workspace.roots;
  auto root = selected_root(workspace, root_id);
  if (auto* error = std::get_if<JsonRpcError>(&root)) return std::move(*error);
  return std::vector<kelvo_protocol::WorkspaceRoot>{std::get<kelvo_protocol::WorkspaceRoot>(std::move(root))};
}

}  // namespace kelvo_app_server::workspace_files
