#include "kelvo_tools/backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/change_locks.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/opened_location.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_edit_core/file_limit.hpp"
#include "kelvo_edit_core/write_location.hpp"
#include "kelvo_tools/runner_backend.hpp"
#include "kelvo_tools/search/glob_pattern.hpp"
#include "kelvo_tools/searcher.hpp"

namespace kelvo_tools {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

Error os_error(const std::error_code& ec) {
  return Error(ec.category() == std::system_category() || ec.category() == std::generic_category()
                   ? kelvo_base::os_error_message(ec.value())
                   : ec.message());
}

}  // namespace

void write_user_file_atomic(const fs::path& path, std::string_view content) {
  write_user_file_atomic(path, [content](const std::function<void(std::string_view)>& sink) { sink(content); });
}

void write_user_file_atomic(const fs::path& path, const kelvo_base::FilePieces& content,
                            const kelvo_base::BeforeReplace& before_replace) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw os_error(ec);
  }
  std::optional<std::uint32_t> mode;
  if (!fs::exists(path, ec)) mode = 0666 & ~kelvo_base::process_umask();
  kelvo_base::write_file_atomic_pieces(path, content, mode, kelvo_base::FileSync::Durable, before_replace);
}

namespace {

// Under the workspace scope a write goes through its folder checked after
// it was opened, so a racing link swap cannot carry it out of the root.
void write_user_file_in_scope(const Workspace& workspace, const fs::path& path, const fs::path& real,
                              const kelvo_base::FilePieces& content,
                              const kelvo_base::BeforeReplace& before_replace = {}) {
  if (workspace.path_scope() != ToolPathScope::Workspace) {
    write_user_file_atomic(path, content, before_replace);
    return;
  }
  std::error_code ec;
  std::optional<std::uint32_t> mode;
  if (!fs::exists(real, ec)) mode = 0666 & ~kelvo_base::process_umask();
  fs::path root = fs::weakly_canonical(workspace.root(), ec);
  if (ec) root = workspace.root();
  kelvo_edit_core::write_file_beneath(root, real, content, mode, before_replace);
}

}  // namespace

LocalWorkspaceBackend::LocalWorkspaceBackend(Workspace workspace)
    : workspace_(std::move(workspace)), searcher_(std::make_shared<WorkspaceSearcher>(workspace_.root())) {
  // A folder swapped for a link out of the workspace after the path check
  // must not carry a search out of it.
  searcher_->set_confined(workspace_.path_scope() == ToolPathScope::Workspace && !workspace_.is_remote());
}

LocalWorkspaceBackend::~LocalWorkspaceBackend() = default;

namespace {

// Devices and pipes are refused: /dev/zero would never end and a FIFO would
// block the worker reading it.
void require_regular_file(const fs::path& resolved, const Workspace& workspace) {
  std::error_code ec;
  auto status = fs::status(resolved, ec);
  if (fs::is_directory(status)) throw Error(kelvo_base::os_error_message(EISDIR));
  if (!ec && !fs::is_regular_file(status)) throw Error(workspace.display(resolved) + " is not a regular file");
}

// Under the workspace scope: where the open file really is, checked against
// the scope, so that a folder swapped for a link out of it after the path
// was checked cannot carry the read outside.
void require_opened_in_scope(int fd, const Workspace& workspace) {
  if (workspace.path_scope() != ToolPathScope::Workspace || workspace.is_remote()) return;
  if (auto where = kelvo_base::opened_location(fd)) workspace.ensure_readable_path(*where);
}

kelvo_base::UniqueFd open_tool_file(const fs::path& resolved, const Workspace& workspace, std::uint64_t& size);

}  // namespace

namespace {

// The bytes of the resolved file, and in `opened` (unless null) the file's
// state when it was opened, before the first byte was read.
FileText read_resolved(const Workspace& workspace, const fs::path& resolved, struct stat* opened) {
  require_regular_file(resolved, workspace);
  std::string display = workspace.display(resolved);
  std::uint64_t size = 0;
  kelvo_base::UniqueFd fd = open_tool_file(resolved, workspace, size);
  require_opened_in_scope(fd.get(), workspace);
  if (opened != nullptr && ::fstat(fd.get(), opened) != 0) {
    throw Error("failed to read " + kelvo_base::debug_quote(resolved.native()) + ": " +
                kelvo_base::os_error_message(errno));
  }
  std::string bytes = kelvo_edit_core::read_open_tool_file(fd.get(), size, resolved, display);
  return FileText{std::move(display), std::move(bytes)};
}

// Whether the file is still the one an edit read: the same file, of the same
// size, last changed (contents or metadata) at the same time.
bool same_file_state(const struct stat& read, const struct stat& now) {
  return read.st_dev == now.st_dev && read.st_ino == now.st_ino && read.st_size == now.st_size &&
         read.st_mtim.tv_sec == now.st_mtim.tv_sec && read.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         read.st_ctim.tv_sec == now.st_ctim.tv_sec && read.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

}  // namespace

FileText LocalWorkspaceBackend::read_bytes_now(const std::string& path) const {
  return read_resolved(workspace_, workspace_.resolve_existing(path), nullptr);
}

FileText LocalWorkspaceBackend::read_text_now(const std::string& path) const {
  FileText file = read_bytes_now(path);
  kelvo_edit_core::require_utf8_text(file.text, file.display_path);
  return file;
}

namespace {

// The type is checked on the open descriptor, not on the path beforehand: a
// FIFO put in the file's place in between would block the open, and a device
// would be read.
kelvo_base::UniqueFd open_tool_file(const fs::path& resolved, const Workspace& workspace, std::uint64_t& size) {
  int error = 0;
  kelvo_base::UniqueFd fd(kelvo_base::open_regular_file(resolved, error, &size));
  if (fd.get() >= 0) return fd;
  if (error != kelvo_base::kNotRegularFile) {
    throw Error("failed to read " + kelvo_base::debug_quote(resolved.native()) + ": " +
                kelvo_base::os_error_message(error));
  }
  std::error_code ec;
  if (fs::is_directory(resolved, ec)) throw Error(kelvo_base::os_error_message(EISDIR));
  throw Error(workspace.display(resolved) + " is not a regular file");
}

}  // namespace

LocalWorkspaceBackend::TextPrefix LocalWorkspaceBackend::read_text_prefix(const std::string& path,
                                                                         std::uint64_t max_lines,
                                                                         std::uint64_t whole_below) const {
  fs::path resolved = workspace_.resolve_existing(path);
  TextPrefix prefix;
  prefix.display_path = workspace_.display(resolved);
  std::uint64_t size = 0;
  kelvo_base::UniqueFd fd = open_tool_file(resolved, workspace_, size);
  require_opened_in_scope(fd.get(), workspace_);
  const bool whole = size < whole_below;
  if (whole && size > kelvo_edit_core::kMaxToolFileBytes) {
    throw kelvo_edit_core::file_too_large(prefix.display_path, size);
  }
  prefix.file_size = size;
  std::vector<char> buffer(1 << 16);
  std::uint64_t lines = 0;
  std::size_t kept = 0;  // bytes of complete lines wanted
  // One more line than asked for tells whether anything follows the page.
  while (whole || lines <= max_lines) {
    // Lines that long (or that many before the page) are not held: a file
    // without line feeds would otherwise be read whole.
    if (prefix.text.size() > kelvo_edit_core::kMaxToolFileBytes) {
      throw kelvo_edit_core::file_too_large(prefix.display_path, size);
    }
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error("failed to read " + resolved.string());
    if (got == 0) break;
    std::size_t base = prefix.text.size();
    prefix.text.append(buffer.data(), static_cast<std::size_t>(got));
    if (whole) continue;
    for (std::size_t i = base; i < prefix.text.size() && lines <= max_lines; ++i) {
      if (prefix.text[i] != '\n') continue;
      ++lines;
      if (lines <= max_lines) kept = i + 1;
    }
  }
  if (whole || lines <= max_lines) {
    // The end of the file came first: the whole text is known after all.
    prefix.complete = true;
    kept = prefix.text.size();
    if (whole) prefix.file_size = kept;
  }
  prefix.text.resize(kept);
  kelvo_edit_core::require_utf8_text(prefix.text, prefix.display_path);
  return prefix;
}

DirectoryListing LocalWorkspaceBackend::list_files_now(const std::string& path) const {
  fs::path resolved = workspace_.resolve_existing(path);
  // readdir's entry type saves one lstat per entry, which dominates listing
  // a large folder; only file systems that do not report it pay for lstat.
  DIR* dir = ::opendir(resolved.c_str());
  if (dir == nullptr) throw Error(kelvo_base::os_error_message(errno));
  try {
    require_opened_in_scope(::dirfd(dir), workspace_);
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  DirectoryListing listing;
  listing.display_path = workspace_.display(resolved);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int failure = errno;
        ::closedir(dir);
        throw Error(kelvo_base::os_error_message(failure));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    std::string name = kelvo_base::from_utf8_lossy(raw);
    if (is_dir) name += '/';
    listing.names.push_back(std::move(name));
    errno = 0;
  }
  int failure = errno;
  ::closedir(dir);
  if (failure != 0) throw Error(kelvo_base::os_error_message(failure));
  std::stable_sort(listing.names.begin(), listing.names.end());
  return listing;
}

fs::path LocalWorkspaceBackend::write_target(const fs::path& resolved) const {
  // The lexical check of resolve_for_write cannot see a link inside the root
  // that points out of it, and a write follows links even to a missing target.
  if (workspace_.path_scope() != ToolPathScope::Workspace) return resolved;
  return kelvo_edit_core::write_location_inside(workspace_.root(), resolved);
}

std::string LocalWorkspaceBackend::write_text_now(const std::string& path, const std::string& content) {
  return write_pieces_now(path, [&content](const std::function<void(std::string_view)>& sink) { sink(content); });
}

std::string LocalWorkspaceBackend::write_pieces_now(const std::string& path, const kelvo_base::FilePieces& content) {
  fs::path resolved = workspace_.resolve_for_write(path);
  fs::path real = write_target(resolved);
  // The write replaces a file through a rename: a FIFO or a device named
  // here would be replaced by a plain file, not written to.
  require_regular_file(resolved, workspace_);
  write_user_file_in_scope(workspace_, resolved, real, content);
  searcher_->invalidate();
  return workspace_.display(resolved);
}

EditTextOutcome LocalWorkspaceBackend::edit_now(const std::string& path, const std::vector<TextEdit>& edits) {
  fs::path resolved;
  std::string text;
  fs::path real;
  struct stat seen {};  // the file as the edit read it
  try {
    resolved = workspace_.resolve_existing(path);
    // Before the read: a file only readable here (a read root) is refused
    // as the write would be.
    real = write_target(resolved);
    FileText file = read_resolved(workspace_, resolved, &seen);
    kelvo_edit_core::require_utf8_text(file.text, file.display_path);
    text = std::move(file.text);
  } catch (const Error& e) {
    return EditFailed{e};
  }
  std::string display = workspace_.display(resolved);
  auto applied = kelvo_edit_core::replace::apply_multi_edit(display, text, edits);
  if (auto* refusal = std::get_if<kelvo_edit_core::replace::EditApplyError>(&applied)) {
    return EditMismatch{kelvo_edit_core::replace::edit_index_of(*refusal)};
  }
  auto& done = std::get<kelvo_edit_core::replace::EditApplied>(applied);
  // Another program may write the file while the edit is made: replacing it
  // then would throw that write away unseen.
  auto unchanged = [&seen, &display](int replaced) {
    struct stat now {};
    if (replaced < 0 || ::fstat(replaced, &now) != 0 || !same_file_state(seen, now)) {
      throw Error(display +
                  " changed on disk after the edit read it; nothing was written: read it again and redo the edit");
    }
  };
  try {
    if (edit_window_for_testing_) edit_window_for_testing_(resolved);
    const std::string& text = done.text;
    write_user_file_in_scope(
        workspace_, resolved, real, [&text](const std::function<void(std::string_view)>& sink) { sink(text); },
        unchanged);
  } catch (const Error& e) {
    return EditFailed{e};
  }
  searcher_->invalidate();
  return EditApplied{done.result.path, done.result.replacements};
}

namespace {

// What a tool's change of `path` holds off other changes of (a rollback, a
// restore, another thread's edit) while it reads and writes the file: the
// file a link names, as the change writes that one; none when the path does
// not resolve, as the change then fails on its own.
std::vector<fs::path> change_targets(const Workspace& workspace, const std::string& path) {
  try {
    // A new file, the usual write, has no entry to resolve: looked for first
    // rather than caught, since every exception reads the unwind tables.
    std::error_code missing;
    if (workspace.is_remote() || fs::exists(workspace.candidate(path), missing)) {
      return {workspace.resolve_existing(path)};
    }
  } catch (const std::exception&) {
  }
  try {
    return {workspace.resolve_for_write(path)};
  } catch (const std::exception&) {
    return {};
  }
}

// The files a patch names, read from its header lines without parsing it
// (a line of added text that looks like one only locks one folder more).
std::vector<fs::path> patch_targets(const fs::path& root, std::string_view patch) {
  static constexpr std::string_view kMarkers[] = {"*** Add File: ", "*** Delete File: ", "*** Update File: ",
                                                  "*** Move to: "};
  std::vector<fs::path> targets;
  for (std::size_t start = 0; start < patch.size();) {
    std::size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    std::string_view line = kelvo_base::trim(patch.substr(start, end - start));
    for (auto marker : kMarkers) {
      if (line.substr(0, marker.size()) != marker) continue;
      fs::path named(std::string(kelvo_base::trim(line.substr(marker.size()))));
      targets.push_back(named.is_absolute() ? named : root / named);
    }
    start = end + 1;
  }
  return targets;
}

}  // namespace

kelvo_base::Task<FileText> LocalWorkspaceBackend::read_text(std::string path) { co_return read_text_now(path); }

kelvo_base::Task<FileText> LocalWorkspaceBackend::read_bytes(std::string path) { co_return read_bytes_now(path); }

kelvo_base::Task<DirectoryListing> LocalWorkspaceBackend::list_files(std::string path) {
  co_return list_files_now(path);
}

kelvo_base::Task<std::string> LocalWorkspaceBackend::write_text(std::string path, std::string content) {
  auto locking = kelvo_base::lock_changes(change_targets(workspace_, path));
  auto held = co_await std::move(locking);
  co_return write_text_now(path, content);
}

kelvo_base::Task<std::string> LocalWorkspaceBackend::write_shared_text(std::string path,
                                                                       std::shared_ptr<const std::string> content) {
  auto locking = kelvo_base::lock_changes(change_targets(workspace_, path));
  auto held = co_await std::move(locking);
  co_return write_text_now(path, *content);
}

kelvo_base::Task<std::string> LocalWorkspaceBackend::write_escaped_text(
    std::string path, std::shared_ptr<const kelvo_base::JsonEscapedString> content) {
  auto locking = kelvo_base::lock_changes(change_targets(workspace_, path));
  auto held = co_await std::move(locking);
  co_return write_pieces_now(path,
                             [&content](const std::function<void(std::string_view)>& sink) { content->decode(sink); });
}

kelvo_base::Task<EditTextOutcome> LocalWorkspaceBackend::edit_text(std::string path, std::string old_string,
                                                                   std::string new_string) {
  std::vector<TextEdit> edits;
  edits.push_back(TextEdit{std::move(old_string), std::move(new_string)});
  auto locking = kelvo_base::lock_changes(change_targets(workspace_, path));
  auto held = co_await std::move(locking);
  co_return edit_now(path, edits);
}

kelvo_base::Task<EditTextOutcome> LocalWorkspaceBackend::multi_edit_text(std::string path,
                                                                         std::vector<TextEdit> edits) {
  auto locking = kelvo_base::lock_changes(change_targets(workspace_, path));
  auto held = co_await std::move(locking);
  co_return edit_now(path, edits);
}

kelvo_base::Task<GrepSearchResult> LocalWorkspaceBackend::grep_search(SearchRequest request) {
  Workspace workspace = workspace_;
  std::shared_ptr<WorkspaceSearcher> searcher = searcher_;
  auto job = kelvo_base::spawn_blocking([workspace, searcher, request]() mutable {
    // Let go of the searcher before the answer is handed back: the job's
    // closure outlives the await, and a searcher dropped last there would
    // finish its background record write after its backend was gone.
    const std::shared_ptr<WorkspaceSearcher> held = std::move(searcher);
    fs::path resolved = workspace.resolve_existing(kelvo_base::from_utf8_lossy(request.path));
    request.path = resolved.string();
    WorkspaceSearcher::Result found = held->search(request);
    return GrepSearchResult{workspace.display(resolved), std::move(found.lines), std::move(found.metadata)};
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<GlobOutcome> LocalWorkspaceBackend::glob(std::string pattern) {
  Workspace workspace = workspace_;
  auto job = kelvo_base::spawn_blocking([workspace, pattern] {
    namespace gp = search::glob_pattern;
    gp::PreparedGlobPattern prepared = gp::prepare_glob_pattern(workspace, pattern);
    search::GlobMatcher matcher = gp::compile_glob(prepared.pattern);
    // The engine's walk on every core; the answer is sorted, so it is the
    // same as a walk in order.
    gp::GlobMatches found = gp::match_files(workspace, prepared, matcher);
    GlobOutcome outcome;
    outcome.paths = std::move(found.paths);
    outcome.files_examined = found.files_examined;
    return outcome;
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<kelvo_edit_core::patch::PatchOutcome> LocalWorkspaceBackend::apply_patch(std::string patch) {
  auto locking = kelvo_base::lock_changes(patch_targets(workspace_.root(), patch));
  auto held = co_await std::move(locking);
  std::exception_ptr failure;
  kelvo_edit_core::patch::PatchOutcome outcome;
  try {
    outcome = kelvo_edit_core::patch::apply_codex_patch_to_workspace_with_external_paths(
        workspace_.root(), patch, workspace_.path_scope() == ToolPathScope::Global);
  } catch (...) {
    failure = std::current_exception();
  }
  // A patch that failed half-way may still have changed files.
  searcher_->invalidate();
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

void LocalWorkspaceBackend::note_external_change() noexcept { searcher_->invalidate(); }

bool LocalWorkspaceBackend::wait_for_search_index() { return searcher_->wait_for_index(); }

std::shared_ptr<WorkspaceBackend> backend_from_context_or_fallback(
    const kelvo_api::tools::ToolExecutionContext& context, const Workspace& fallback,
    const std::shared_ptr<WorkspaceBackend>& fallback_backend) {
  if (context.remote_workspace) {
    Workspace remote = Workspace::remote_with_read_roots(context.remote_workspace->root(), fallback.path_scope(),
                                                         context.remote_workspace->read_roots());
    return std::make_shared<RunnerWorkspaceBackend>(std::move(remote), context.remote_workspace->session());
  }
  if (context.workspace) {
    fs::path root = context.workspace->workspace_root();
    if (!root.empty()) {
      Workspace local = Workspace::new_with_scope(root, fallback.path_scope());
      if (local.root() == fallback.root()) return fallback_backend;
      return std::make_shared<LocalWorkspaceBackend>(std::move(local));
    }
  }
  return fallback_backend;
}

}  // namespace kelvo_tools
