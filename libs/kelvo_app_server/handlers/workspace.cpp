// Workspace registry changes, the workspace file methods (listing, query,
// windowed reads, index status and rebuild) and the plain file-system reads.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "kelvo_api/registry.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/workspace_params.hpp"
#include "kelvo_app_server/handlers/workspace_support.hpp"
#include "kelvo_app_server/workspace_files/path_utils.hpp"
#include "kelvo_app_server/workspace_files/preview.hpp"
#include "kelvo_app_server/workspace_files/service.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/workspace_files.hpp"

namespace kelvo_app_server {

// Every caller gets the same service, built on the first call. The once flag makes concurrent
// first callers wait until construction is finished, and if construction throws, the flag stays
// unset and the next call tries again. The returned reference is good only while the server lives.
workspace_files::WorkspaceFileService& AppServer::workspace_file_service() {
  std::call_once(workspace_files_once_, [this] {
    // The service lives inside the server, so the raw pointer outlives it.
    workspace_files_ = std::make_shared<workspace_files::WorkspaceFileService>(
        [this](JsonRpcNotification note) { send_notification(std::move(note)); });
  });
  return *workspace_files_;
}

namespace {

namespace fs = std::filesystem;
namespace wp = workspace_params;
using kelvo_protocol::Workspace;
using workspace_files::ResolverPtr;

// The largest file "fs/readFile" answers: its base64 text is a third larger
// again and the whole answer is one JSON line.
constexpr std::uint64_t kFsReadFileLimit = 256ull * 1024 * 1024;

// Loads the registry anew on each call and scans it in order, so the first workspace with a
// matching id wins. The result is moved out by value: a handler then owns its own copy in its
// coroutine frame and can keep references into it across its awaits.
std::variant<Workspace, JsonRpcError> find_workspace(AppServer& server, const std::string& workspace_id) {
  auto loaded = server.workspace_registry().load();
  if (auto* error = std::get_if<JsonRpcError>(&loaded)) return std::move(*error);
  for (auto& workspace : std::get<std::vector<Workspace>>(loaded)) {
    if (workspace.id == workspace_id) return std::move(workspace);
  }
  // An id that matches nothing is answered as a parameter error, while a registry that fails to
  // load passes its own error through above.
  return registry_invalid_params("unknown workspaceId");
}

// Wraps the registry's version control resolver in a new shared object for each call, so whoever
// receives it can share ownership of it for as long as a build runs.
ResolverPtr vcs_resolver(AppServer& server) {
  return std::make_shared<kelvo_api::version_control::RegistryVcsProviderResolver>(
      server.runtime()->registry().version_control_resolver());
}

// There is no await in here, so the registry change runs to its end on the calling thread before
// the task completes. A registry error goes back to the client unchanged, and success returns the
// workspace as the registry now holds it.
kelvo_base::Task<MethodOutcome> workspace_update(AppServer& server, wp::WorkspaceUpdateParams params) {
  auto updated = server.workspace_registry().update(
      WorkspaceUpdate{params.workspace_id, params.name, params.roots, params.default_root_id});
  if (auto* error = std::get_if<JsonRpcError>(&updated)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::WorkspaceUpdateResult{std::get<Workspace>(std::move(updated))});
}

// The registry's bool is handed to the client as part of a normal result. Only a registry error
// becomes an error answer.
kelvo_base::Task<MethodOutcome> workspace_forget(AppServer& server, wp::WorkspaceIdParams params) {
  auto forgotten = server.workspace_registry().forget(params.workspace_id);
  if (auto* error = std::get_if<JsonRpcError>(&forgotten)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::WorkspaceForgetResult{params.workspace_id, std::get<bool>(forgotten)});
}

// ---- workspace/files/* ------------------------------------------------------

kelvo_base::Task<MethodOutcome> files_read(AppServer& server, kelvo_protocol::WorkspaceFilesReadParams params) {
  auto found = find_workspace(server, params.workspace_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  auto& workspace = std::get<Workspace>(found);
  auto& service = server.workspace_file_service();
  // This has to finish before ready_index below is asked for the root's index. The workspace
  // reference points into `found`, which stays in this coroutine's frame during the wait.
  auto ensuring = service.ensure_ready(workspace, params.root_id, vcs_resolver(server));
  auto ready = co_await std::move(ensuring);
  if (auto* error = std::get_if<JsonRpcError>(&ready)) co_return std::move(*error);
  auto root = workspace_files::selected_root(workspace, params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&root)) co_return std::move(*error);
  // The client's path is normalized before the lookup, and the normalized form is used for both
  // the index lookup and the disk read.
  auto path = workspace_files::normalize_relative_path(params.path, false);
  if (auto* error = std::get_if<JsonRpcError>(&path)) co_return std::move(*error);
  auto index = service.ready_index(std::get<kelvo_protocol::WorkspaceRoot>(root));
  if (auto* error = std::get_if<JsonRpcError>(&index)) co_return std::move(*error);
  // The shared pointer inside `index` keeps this snapshot of the index alive until the handler
  // ends, so `file` stays valid here even if the service swaps in a newer index.
  const auto& held = std::get<std::shared_ptr<const workspace_files::RootIndex>>(index);
  const auto* file = held->file(std::get<std::string>(path));
  // Only files the index holds can be read this way. A file that exists on disk but is absent from
  // the index is refused before any disk access.
  if (!file) co_return invalid_params("workspace file is not indexed");
  auto entry = file->entry(std::get<kelvo_protocol::WorkspaceRoot>(root));
  // A missing limit means 65536, and other values are forced into 1 to 262144: a limit of 0
  // becomes 1, and 1000000 becomes 262144. The offset has no bound here and goes on to the preview
  // reader as given.
  std::uint64_t size = std::clamp<std::uint64_t>(params.limit.value_or(65536), 1, 262144);
  std::uint64_t start = params.offset.value_or(0);
  std::optional<std::variant<kelvo_protocol::WorkspaceFilesReadResult, JsonRpcError>> read;
  std::optional<std::string> failure;
  try {
    // The disk read runs as a blocking task, so it does not hold up the thread that serves
    // coroutines. The closure takes copies of the root, path and entry and so depends on nothing
    // in this frame.
    auto reading = kelvo_base::spawn_blocking(
        [root = std::get<kelvo_protocol::WorkspaceRoot>(root), path = std::get<std::string>(path), entry, start, size] {
          return workspace_files::read_file_preview(root, path, entry, start, size);
        });
    read = co_await std::move(reading);
  } catch (const std::exception& e) {
    // Two kinds of failure are kept apart: a thrown exception ends up here as text and becomes an
    // internal error, while an error the preview reader returns as a value is answered unchanged.
    failure = full_error_text(e);
  }
  if (failure) co_return internal_error("read workspace file preview: " + *failure);
  // Dereferencing `read` is valid here because it is empty only when the task threw, and that case
  // has already returned.
  if (auto* error = std::get_if<JsonRpcError>(&*read)) co_return std::move(*error);
  co_return result_of(std::get<kelvo_protocol::WorkspaceFilesReadResult>(*read));
}

kelvo_base::Task<MethodOutcome> files_query(AppServer& server, wp::WorkspaceFilesQueryParams params) {
  auto found = find_workspace(server, params.workspace_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  auto& workspace = std::get<Workspace>(found);
  auto& service = server.workspace_file_service();
  auto ensuring = service.ensure_ready(workspace, params.root_id, vcs_resolver(server));
  auto ready = co_await std::move(ensuring);
  if (auto* error = std::get_if<JsonRpcError>(&ready)) co_return std::move(*error);
  auto status = std::get<kelvo_protocol::WorkspaceFilesStatus>(std::move(ready));
  auto roots = workspace_files::selected_roots(workspace, params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&roots)) co_return std::move(*error);
  // The default is 50 matches and the range is 1 to 200, so a limit of 0 gives 1 and a limit of
  // 500 gives 200. The value bounds the whole answer, not each root's share.
  std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(params.limit.value_or(50), 1, 200));
  std::vector<workspace_files::QueryCandidate> candidates;
  for (const auto& root : std::get<std::vector<kelvo_protocol::WorkspaceRoot>>(roots)) {
    auto index = service.ready_index(root);
    // One root without a ready index fails the whole query, so the client does not get matches
    // from some of the roots as if they were complete.
    if (auto* error = std::get_if<JsonRpcError>(&index)) co_return std::move(*error);
    const auto& held = std::get<std::shared_ptr<const workspace_files::RootIndex>>(index);
    // Each root is asked for the full limit, because the best matches may all lie in one root.
    // Splitting the limit between roots would lose some of them.
    auto found_here = held->query(root, params.query, limit);
    std::move(found_here.begin(), found_here.end(), std::back_inserter(candidates));
  }
  // With a limit of 50 and two roots giving 40 candidates each, the 80 are sorted only as far as
  // the first 50 places and the rest is cut off. With 30 in total nothing is cut, and the whole
  // list is sorted.
  if (candidates.size() > limit) {
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(limit), candidates.end(),
                      workspace_files::candidate_before);
    candidates.resize(limit);
  } else {
    std::stable_sort(candidates.begin(), candidates.end(), workspace_files::candidate_before);
  }
  kelvo_protocol::WorkspaceFilesQueryResult result;
  // The count has to be copied out before the next line moves the status away.
  result.indexed_file_count = status.file_count;
  result.status = std::move(status);
  for (auto& candidate : candidates) {
    result.matches.push_back(kelvo_protocol::WorkspaceFileQueryMatch{std::move(candidate.entry), candidate.score,
                                                                     std::move(candidate.match_positions)});
  }
  co_return result_of(result);
}

// Answers one level of the file tree. Without a root id that level is the list of the workspace's
// roots. With one it is the content of a directory in that root, merged from the index and a scan
// of the disk.
kelvo_base::Task<MethodOutcome> files_children(AppServer& server, wp::WorkspaceFilesChildrenParams params) {
  auto found = find_workspace(server, params.workspace_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  auto& workspace = std::get<Workspace>(found);
  auto& service = server.workspace_file_service();
  kelvo_protocol::WorkspaceFilesChildrenResult result;
  if (!params.root_id) {
    // A path means nothing until a root is chosen. A blank path, such as one of spaces only,
    // counts as no path and still lists the roots.
    if (params.path && !kelvo_base::trim(*params.path).empty()) {
      co_return invalid_params("workspace/files/children path requires rootId");
    }
    // Only the current status is asked for here, with no wait for an index, so a client can show
    // the roots while they are still being indexed.
    auto status = service.status(workspace, std::nullopt);
    if (auto* error = std::get_if<JsonRpcError>(&status)) co_return std::move(*error);
    result.status = std::get<kelvo_protocol::WorkspaceFilesStatus>(std::move(status));
    for (const auto& root : workspace.roots) {
      kelvo_protocol::WorkspaceFileEntry entry;
      entry.root_id = root.id;
      entry.root_name = root.name;
      entry.name = root.name;
      entry.kind = kelvo_protocol::WorkspaceFileKind::Directory;
      // Set without looking into the root, so an empty root is also shown as one that can be
      // opened.
      entry.has_children = true;
      result.entries.push_back(std::move(entry));
    }
    co_return result_of(result);
  }
  // A missing path becomes the empty string, which stands for the root itself. The check comes
  // before the wait below, so a bad path is answered without waiting for an index.
  auto path = workspace_files::normalize_relative_path(params.path.value_or(""), true);
  if (auto* error = std::get_if<JsonRpcError>(&path)) co_return std::move(*error);
  auto ensuring = service.ensure_ready(workspace, params.root_id, vcs_resolver(server));
  auto ready = co_await std::move(ensuring);
  if (auto* error = std::get_if<JsonRpcError>(&ready)) co_return std::move(*error);
  result.status = std::get<kelvo_protocol::WorkspaceFilesStatus>(std::move(ready));
  auto root = workspace_files::selected_root(workspace, params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&root)) co_return std::move(*error);
  auto index = service.ready_index(std::get<kelvo_protocol::WorkspaceRoot>(root));
  if (auto* error = std::get_if<JsonRpcError>(&index)) co_return std::move(*error);
  const auto& dir = std::get<std::string>(path);
  result.entries = std::get<std::shared_ptr<const workspace_files::RootIndex>>(index)->children(
      std::get<kelvo_protocol::WorkspaceRoot>(root), dir);
  // Paths of the directories the index already returned. The scan needs them because its results
  // are appended below without any check for duplicates.
  std::set<std::string> known;
  for (const auto& entry : result.entries) {
    if (entry.kind == kelvo_protocol::WorkspaceFileKind::Directory) known.insert(entry.path);
  }
  std::optional<std::string> failure;
  std::vector<kelvo_protocol::WorkspaceFileEntry> extra;
  try {
    // The index alone does not supply the empty directories, so they are looked up on disk in a
    // blocking task. It works on copies of the root and the path, and `known` is moved into it
    // because nothing here uses it afterwards.
    auto scanning = kelvo_base::spawn_blocking(
        [root = std::get<kelvo_protocol::WorkspaceRoot>(root), dir, known = std::move(known)] {
          return workspace_files::direct_empty_dirs(root, dir, known);
        });
    extra = co_await std::move(scanning);
  } catch (const std::exception& e) {
    failure = full_error_text(e);
  }
  if (failure) co_return internal_error("list workspace file children: " + *failure);
  std::move(extra.begin(), extra.end(), std::back_inserter(result.entries));
  // The scanned directories were appended at the end, so the merged list needs sorting again.
  // Directories come first, then names in byte order, then paths as the tie-break: a directory
  // "src" precedes a file "a.txt", and a file "Z" precedes a file "a".
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const kelvo_protocol::WorkspaceFileEntry& a, const kelvo_protocol::WorkspaceFileEntry& b) {
                     bool ad = a.kind == kelvo_protocol::WorkspaceFileKind::Directory;
                     bool bd = b.kind == kelvo_protocol::WorkspaceFileKind::Directory;
                     if (ad != bd) return ad;
                     if (a.name != b.name) return a.name < b.name;
                     return a.path < b.path;
                   });
  co_return result_of(result);
}

// Reports the state as it is now: unlike the read and query methods it does not call ensure_ready,
// so polling it does not wait for a build.
kelvo_base::Task<MethodOutcome> files_status(AppServer& server, wp::WorkspaceFilesRootsParams params) {
  auto found = find_workspace(server, params.workspace_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  auto status = server.workspace_file_service().status(std::get<Workspace>(found), params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&status)) co_return std::move(*error);
  co_return result_of(
      kelvo_protocol::WorkspaceFilesStatusResult{std::get<kelvo_protocol::WorkspaceFilesStatus>(std::move(status))});
}

kelvo_base::Task<MethodOutcome> files_rebuild(AppServer& server, wp::WorkspaceFilesRootsParams params) {
  auto found = find_workspace(server, params.workspace_id);
  if (auto* error = std::get_if<JsonRpcError>(&found)) co_return std::move(*error);
  auto& workspace = std::get<Workspace>(found);
  // The roots are resolved first, so an unknown root id is answered before any build starts.
  auto roots = workspace_files::selected_roots(workspace, params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&roots)) co_return std::move(*error);
  // The build's outcome is a plain status with no error alternative, so a build that goes wrong
  // can show itself to the client only through that status or as an exception.
  auto building = server.workspace_file_service().build_under_gate(
      workspace, std::get<std::vector<kelvo_protocol::WorkspaceRoot>>(std::move(roots)), vcs_resolver(server), true);
  auto status = co_await std::move(building);
  co_return result_of(kelvo_protocol::WorkspaceFilesRebuildResult{std::move(status)});
}

// ---- fs/* -------------------------------------------------------------------

JsonRpcError os_error(int error) { return internal_error(std::generic_category().message(error)); }

// The file's bytes, or the error to answer: only regular files up to the
// limit are read (a FIFO or device would block or never end).
std::variant<std::string, JsonRpcError> read_whole_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target and a link to a regular file is
  // read. errno is taken at once, before another call can change it.
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  // Directories are tested on their own so that the client gets the system's usual message for
  // them and not the general one below.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return internal_error("not a regular file: " + kelvo_base::from_utf8_lossy(path));
  // The size is tested before the file is opened, so an oversized file costs no memory. Exactly
  // 268435456 bytes is still accepted, and one byte more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kFsReadFileLimit) {
    return internal_error("file is larger than 256 MiB: " + kelvo_base::from_utf8_lossy(path));
  }
  std::ifstream in(path, std::ios::binary);
  // EIO is used when the failed open left errno at 0, because the message for 0 would read as
  // success.
  if (!in) return os_error(errno ? errno : EIO);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return os_error(EIO);
  // The file may have grown between the stat and the end of the read, so the limit is applied
  // again to the bytes actually held.
  if (data.size() > kFsReadFileLimit) {
    return internal_error("file is larger than 256 MiB: " + kelvo_base::from_utf8_lossy(path));
  }
  return data;
}

kelvo_base::Task<MethodOutcome> fs_read_file(AppServer&, wp::FsPathParams params) {
  // The empty test has to come first, since front() on an empty string is undefined. A relative
  // path is refused because it would depend on the server's current directory.
  if (params.path.empty() || params.path.front() != '/') co_return registry_invalid_params("path must be absolute");
  std::optional<std::variant<std::string, JsonRpcError>> read;
  try {
    auto reading = kelvo_base::spawn_blocking([path = params.path] { return read_whole_file(path); });
    read = co_await std::move(reading);
  } catch (const std::exception&) {
    // read_whole_file returns its expected errors as values, so only an exception, such as a
    // failed allocation, gets here. The client sees a fixed text without the exception's details.
    read = internal_error("background task failed");
  }
  if (auto* error = std::get_if<JsonRpcError>(&*read)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::FsReadFileResponse{kelvo_base::base64_encode(std::get<std::string>(*read))});
}

// Lists one directory without descending into it. Errors are returned as values through the
// error_code overloads, so a missing or unreadable directory does not throw.
std::variant<std::vector<kelvo_protocol::FsReadDirectoryEntry>, JsonRpcError> list_directory(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return internal_error(ec.message());
  std::vector<kelvo_protocol::FsReadDirectoryEntry> out;
  // A failed increment sets `ec` and turns the iterator into the end iterator, which stops the
  // loop. The check after the loop is what tells that failure from a normal end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The link itself is examined, not its target, so a symbolic link is listed with both the
    // directory flag and the file flag false.
    auto status = it->symlink_status(ec);
    if (ec) return internal_error(ec.message());
    // File names on disk may be any bytes while JSON text must be UTF-8, hence the lossy
    // conversion. A name changed by it may no longer open the file when sent back.
    out.push_back(kelvo_protocol::FsReadDirectoryEntry{kelvo_base::from_utf8_lossy(it->path().filename().string()),
                                                       fs::is_directory(status), fs::is_regular_file(status)});
  }
  if (ec) return internal_error(ec.message());
  // The file system returns entries in no fixed order, so sorting by name in byte order keeps
  // repeated listings the same.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  return out;
}

kelvo_base::Task<MethodOutcome> fs_read_directory(AppServer&, wp::FsPathParams params) {
  if (params.path.empty() || params.path.front() != '/') co_return registry_invalid_params("path must be absolute");
  std::optional<std::variant<std::vector<kelvo_protocol::FsReadDirectoryEntry>, JsonRpcError>> listed;
  try {
    auto listing = kelvo_base::spawn_blocking([path = params.path] { return list_directory(path); });
    listed = co_await std::move(listing);
  } catch (const std::exception&) {
    listed = internal_error("background task failed");
  }
  if (auto* error = std::get_if<JsonRpcError>(&*listed)) co_return std::move(*error);
  co_return result_of(kelvo_protocol::FsReadDirectoryResponse{
      std::get<std::vector<kelvo_protocol::FsReadDirectoryEntry>>(std::move(*listed))});
}

}  // namespace

namespace workspace_hunks {
// Declared by hand here, so the definition must keep the same namespace and signature, or the
// program will not link.
void register_methods(RpcRouter& router);
}
namespace workspace_knowledge {
void register_methods(RpcRouter& router);
}
namespace workspace_retrieval {
void register_methods(RpcRouter& router);
}

namespace workspace {
// Binds each method name to its parameter type and handler, then lets the three sibling groups add
// theirs, so a single call sets up all of them. Clients send these names literally, so changing
// one breaks them.
void register_methods(RpcRouter& router) {
  workspace_rows::typed<wp::WorkspaceUpdateParams>(router, "workspace/update", &workspace_update);
  workspace_rows::typed<wp::WorkspaceIdParams>(router, "workspace/forget", &workspace_forget);
  workspace_rows::typed<kelvo_protocol::WorkspaceFilesReadParams>(router, "workspace/files/read", &files_read);
  workspace_rows::typed<wp::WorkspaceFilesQueryParams>(router, "workspace/files/query", &files_query);
  workspace_rows::typed<wp::WorkspaceFilesChildrenParams>(router, "workspace/files/children", &files_children);
  workspace_rows::typed<wp::WorkspaceFilesRootsParams>(router, "workspace/files/status", &files_status);
  workspace_rows::typed<wp::WorkspaceFilesRootsParams>(router, "workspace/files/rebuild", &files_rebuild);
  workspace_rows::typed<wp::FsPathParams>(router, "fs/readFile", &fs_read_file);
  workspace_rows::typed<wp::FsPathParams>(router, "fs/readDirectory", &fs_read_directory);
  workspace_hunks::register_methods(router);
  workspace_knowledge::register_methods(router);
  workspace_retrieval::register_methods(router);
}
}  // namespace workspace

}  // namespace kelvo_app_server
