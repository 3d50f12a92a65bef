/*
 * Builds and caches a file index for each workspace root and reports its state to callers and
 * through the publish callback. Entries live in roots_, keyed by root path and guarded by mutex_,
 * which is held for short map accesses and released before every co_await. Builds go through
 * build_gate_, which stays held across the awaits, so they run one at a time while status queries
 * and index lookups continue. A build marks its roots as building, publishes, indexes them in turn
 * and publishes the final status.
 */
#include "kelvo_app_server/workspace_files/service.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_app_server::workspace_files {
namespace {

namespace fs = std::filesystem;
using kelvo_protocol::WorkspaceFilesIndexState;
using kelvo_protocol::WorkspaceFilesStatus;

std::int64_t now_ms() {
  auto now = kelvo_base::DateTime::now_utc();
  return now.unix_seconds() * 1000 + now.nanoseconds() / 1'000'000;
}

}  // namespace

// Yields nullopt, not an error, when there is no resolver or provider, or when either call throws
// a std::exception. That keeps "no listing available" distinct from a provider that lists no
// files, and lets the index build go on without one.
kelvo_base::Task<std::optional<std::vector<std::string>>> enumerate_via_provider(fs::path folder,
                                                                                 ResolverPtr resolver) {
  if (!resolver) co_return std::nullopt;
  std::optional<kelvo_api::version_control::VcsProviderResolution> resolution;
  try {
    auto resolving = resolver->resolve_provider(folder, std::nullopt);
    resolution = co_await std::move(resolving);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!resolution || !resolution->provider) co_return std::nullopt;
  std::optional<std::vector<std::string>> files;
  try {
    auto listing = resolution->provider->list_files(folder);
    files = (co_await std::move(listing)).files;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return files;
}

WorkspaceFilesStatus WorkspaceFileService::status_for_roots(
    const kelvo_protocol::Workspace& workspace, const std::vector<kelvo_protocol::WorkspaceRoot>& roots) const {
  std::vector<kelvo_protocol::WorkspaceFilesRootStatus> statuses;
  {
    // One lock covers the whole loop, so the statuses of all roots come from the same moment.
    // Roots without an entry are reported too, through a null cache pointer.
    std::shared_lock lock(mutex_);
    for (const auto& root : roots) {
      auto found = roots_.find(root.path);
      statuses.push_back(root_status(root, found == roots_.end() ? nullptr : &found->second));
    }
  }
  return kelvo_protocol::aggregate_workspace_files_status(workspace.id, std::move(statuses));
}

// Stale counts as ready, so it triggers no build. A root that is unknown, building or failed does
// not, so the next ensure_ready after a failure tries again. An empty list is ready.
bool WorkspaceFileService::all_ready(const std::vector<kelvo_protocol::WorkspaceRoot>& roots) const {
  std::shared_lock lock(mutex_);
  for (const auto& root : roots) {
    auto found = roots_.find(root.path);
    if (found == roots_.end()) return false;
    auto state = found->second.state;
    if (state != WorkspaceFilesIndexState::Ready && state != WorkspaceFilesIndexState::Stale) return false;
  }
  return true;
}

std::variant<WorkspaceFilesStatus, JsonRpcError> WorkspaceFileService::status(
    const kelvo_protocol::Workspace& workspace, const std::optional<std::string>& root_id) const {
  auto roots = selected_roots(workspace, root_id);
  if (auto* error = std::get_if<JsonRpcError>(&roots)) return std::move(*error);
  return status_for_roots(workspace, std::get<std::vector<kelvo_protocol::WorkspaceRoot>>(roots));
}

// Goes by the presence of an index, not by the state, so the previous index is still served during
// a rebuild. The shared_ptr is copied under the lock and keeps the index alive for the caller
// after the entry is replaced.
std::variant<std::shared_ptr<const RootIndex>, JsonRpcError> WorkspaceFileService::ready_index(
    const kelvo_protocol::WorkspaceRoot& root) const {
  std::shared_lock lock(mutex_);
  auto found = roots_.find(root.path);
  if (found != roots_.end() && found->second.index) return found->second.index;
  return invalid_params("workspace file index is not ready");
}

// Only the choice of roots can produce the JsonRpcError. A root that fails to index is reported
// inside the returned status.
kelvo_base::Task<std::variant<WorkspaceFilesStatus, JsonRpcError>> WorkspaceFileService::ensure_ready(
    kelvo_protocol::Workspace workspace, std::optional<std::string> root_id, ResolverPtr resolver) {
  auto selected = selected_roots(workspace, root_id);
  if (auto* error = std::get_if<JsonRpcError>(&selected)) co_return std::move(*error);
  auto roots = std::get<std::vector<kelvo_protocol::WorkspaceRoot>>(std::move(selected));
  if (all_ready(roots)) co_return status_for_roots(workspace, roots);
  auto building = build_under_gate(std::move(workspace), std::move(roots), std::move(resolver), false);
  co_return co_await std::move(building);
}

kelvo_base::Task<WorkspaceFilesStatus> WorkspaceFileService::build_under_gate(
    kelvo_protocol::Workspace workspace, std::vector<kelvo_protocol::WorkspaceRoot> roots, ResolverPtr resolver,
    bool force) {
  auto locking = build_gate_.lock();
  auto gate = co_await std::move(locking);
  // Another request may have finished the build while this one waited.
  if (!force && all_ready(roots)) co_return status_for_roots(workspace, roots);
  {
    // All roots are marked before the first is built, so the status published next shows the whole
    // set as building. The old index is carried over because the entry is replaced as a whole, and
    // ready_index would fail during the build without it.
    std::unique_lock lock(mutex_);
    for (const auto& root : roots) {
      RootCache building;
      building.state = WorkspaceFilesIndexState::Building;
      building.message = "building workspace file index";
      if (auto found = roots_.find(root.path); found != roots_.end()) building.index = found->second.index;
      roots_.insert_or_assign(root.path, std::move(building));
    }
  }
  // Must run after the block above has released mutex_: status_for_roots locks it again, and a
  // std::shared_mutex must not be locked twice by one thread.
  publish(status_for_roots(workspace, roots));
  for (const auto& root : roots) {
    auto started = std::chrono::steady_clock::now();
    auto building = build_root_index(root, resolver);
    auto built = co_await std::move(building);
    // Starts from an empty entry, so a failed build also drops the index carried over above, and
    // ready_index then reports not ready. indexed_at_ms is set on failure as well, build_time_ms
    // only on success.
    RootCache entry;
    entry.indexed_at_ms = now_ms();
    if (auto* index = std::get_if<std::shared_ptr<const RootIndex>>(&built)) {
      entry.state = WorkspaceFilesIndexState::Ready;
      entry.build_time_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
      // The counts are read before the index is moved into the entry on the next statement.
      entry.message = "indexed " + std::to_string((*index)->files().size()) + " files and " +
                      std::to_string((*index)->directories().size()) + " directories";
      entry.index = std::move(*index);
    } else {
      entry.state = WorkspaceFilesIndexState::Failed;
      entry.message = "failed to build workspace file index: " + std::get<std::string>(built);
    }
    // Taken only once the build has finished and released at the end of this iteration, before the
    // next root is awaited.
    std::unique_lock lock(mutex_);
    roots_.insert_or_assign(root.path, std::move(entry));
  }
  auto status = status_for_roots(workspace, roots);
  publish(status);
  co_return status;
}

// Returns failures as text instead of throwing, so one bad root becomes a failed entry and the
// loop in build_under_gate goes on to the next. The file system work runs through spawn_blocking,
// off the coroutine's own thread.
kelvo_base::Task<std::variant<std::shared_ptr<const RootIndex>, std::string>> WorkspaceFileService::build_root_index(
    kelvo_protocol::WorkspaceRoot root, ResolverPtr resolver) {
  std::optional<std::string> failure;
  fs::path folder;
  try {
    auto resolving = kelvo_base::spawn_blocking([path = root.path] { return fs::canonical(fs::path(path)); });
    folder = co_await std::move(resolving);
  } catch (const std::exception& e) {
    failure = full_error_text(e);
  }
  if (failure) co_return std::move(*failure);
  auto listing = enumerate_via_provider(folder, std::move(resolver));
  auto candidates = co_await std::move(listing);
  std::shared_ptr<const RootIndex> index;
  try {
    // The lambda owns its copy of the folder and the moved candidates, so it depends on no local
    // of this coroutine. The index is created const, which lets readers share it without holding
    // mutex_.
    auto collecting = kelvo_base::spawn_blocking([folder, candidates = std::move(candidates)] {
      return std::make_shared<const RootIndex>(collect_root_files(folder, candidates));
    });
    index = co_await std::move(collecting);
  } catch (const std::exception& e) {
    failure = full_error_text(e);
  }
  if (failure) co_return std::move(*failure);
  co_return index;
}

// Called with build_gate_ held but mutex_ free, so a callback may query the status; waiting there
// for a new build would block on the gate.
void WorkspaceFileService::publish(const WorkspaceFilesStatus& status) const {
  if (!publish_) return;
  kelvo_protocol::JsonRpcNotification note;
  note.method = "workspace/files/statusChanged";
  note.params = kelvo_base::to_json(kelvo_protocol::WorkspaceFilesStatusNotification{status});
  publish_(std::move(note));
}

}  // namespace kelvo_app_server::workspace_files
