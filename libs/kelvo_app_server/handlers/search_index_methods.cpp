// "search_index/*": the persistent trigram index of a workspace. Every answer
// is one status; a failure of the index itself is a status "failed" with its
// message, never a JSON-RPC error. Changes are announced as
// "search_index/statusChanged".
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/index_methods.hpp"
#include "kelvo_app_server/settings_switches.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_search/search_request.hpp"
#include "kelvo_search/store.hpp"

namespace kelvo_app_server::index_methods {
namespace {

namespace fs = std::filesystem;
using kelvo_protocol::SearchIndexStatus;
using State = kelvo_protocol::SearchIndexStatusState;

// Resolves each request to a workspace and a store folder, does the heavy disk work on a blocking
// worker under that folder's lock, and wraps the outcome in a status. Warmup, rebuild and clear
// also publish their statuses as notifications, while a plain status query only answers. The
// enabled switch governs status and warmup; rebuild and clear run regardless of it.
constexpr std::uint64_t kMaxFileBytes = 2097152;

// The store folder also serves as the key of the folder lock. Work closures capture the whole
// struct by copy, so a worker thread owns its paths.
struct Target {
  fs::path workspace;
  fs::path store_dir;
};

// The index home is read from the environment on each call, so a changed variable moves the store
// folder for the next request.
Target resolve(const AppServer& server, const std::optional<std::string>& workspace) {
  Target target;
  target.workspace = workspace ? fs::path(*workspace) : server.runtime()->workspace();
  target.store_dir = kelvo_search::store::default_store_dir(search_index_home(), target.workspace);
  return target;
}

// File names need not be valid UTF-8, but JSON text must be. After lossy conversion the text is
// for showing and may not name the same file.
std::string display(const fs::path& path) { return kelvo_base::from_utf8_lossy(path.native()); }

bool enabled() { return search_index_switch().load(); }

// Fills what is known for every state. The version, count, size and build time are left for
// callers that have metadata.
SearchIndexStatus status_for(State state, const Target& target, std::optional<std::string> message) {
  SearchIndexStatus status;
  status.state = state;
  status.enabled = enabled();
  status.workspace = display(target.workspace);
  status.store_dir = display(target.store_dir);
  status.stale = state == State::Stale;
  status.message = std::move(message);
  return status;
}

// Tests existence only; the contents are judged when the index is loaded. A lookup error, such as
// a denied folder, also counts as missing, which makes warmup start a rebuild.
bool manifest_readable(const fs::path& store_dir) {
  std::error_code ec;
  auto st = fs::status(store_dir / "manifest.json", ec);
  return !ec && st.type() != fs::file_type::not_found;
}

kelvo_search::SearchRequest index_request(std::string query) {
  kelvo_search::SearchRequest request;
  request.query = std::move(query);
  request.path = ".";
  // Loading and building share this limit of 2 * 1024 * 1024 = 2097152 bytes, since both take
  // their request from here.
  request.max_file_bytes = kMaxFileBytes;
  return request;
}

// Blocking: loads the whole index and checks every document against the disk.
SearchIndexStatus status_for_workspace(const Target& target) {
  if (!enabled()) return status_for(State::Disabled, target, "indexed search is disabled");
  if (!manifest_readable(target.store_dir)) {
    return status_for(State::Missing, target, "persistent search index has not been built");
  }
  std::optional<std::pair<kelvo_search::SearchIndex, kelvo_search::store::IndexStoreMetadata>> loaded;
  try {
    loaded = kelvo_search::store::load_persistent_index(target.store_dir, target.workspace, index_request("__status__"));
  } catch (const std::exception& e) {
    return status_for(State::Failed, target, std::string("failed to read persistent search index: ") + e.what());
  }
  // An empty result is not an error: the files could be read but belong to other metadata, so the
  // state is Stale, while an exception above gives Failed.
  if (!loaded) {
    return status_for(State::Stale, target, "persistent search index metadata no longer matches workspace");
  }
  const bool stale = loaded->first.has_stale_documents();
  SearchIndexStatus status =
      status_for(stale ? State::Stale : State::Ready, target,
                 stale ? std::optional<std::string>("persistent search index is stale; rebuild to refresh")
                       : std::nullopt);
  // The switch was on when this check began. Setting the field again keeps the answer consistent
  // if it was turned off during the load.
  status.enabled = true;
  const auto& meta = loaded->second;
  // Filled in for a stale index as well, where the figures describe the index as stored and not
  // the present files.
  status.index_version = meta.index_version;
  status.document_count = meta.document_count;
  status.index_bytes = meta.index_bytes;
  status.build_time_ms = meta.build_time_ms;
  return status;
}

// One lock per store folder around load, rebuild and removal, so that a
// clear never runs under a rebuild writing the same files.
std::shared_ptr<kelvo_base::AsyncMutex> folder_lock(const fs::path& store_dir) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<kelvo_base::AsyncMutex>> locks;
  // This guards the map alone and is released on return, before anyone waits for the folder's own
  // lock. Entries stay for the life of the process, so later callers get the same lock.
  std::lock_guard guard(mutex);
  auto& slot = locks[store_dir];
  if (!slot) slot = std::make_shared<kelvo_base::AsyncMutex>();
  return slot;
}

// Waits for the folder lock without blocking the event loop, then runs the work on a blocking
// worker and holds the lock until it is done. The path is taken by reference, so the caller's
// Target must live until the task has been awaited.
template <class F>
kelvo_base::Task<SearchIndexStatus> locked_off_loop(const fs::path& store_dir, F work) {
  auto lock = folder_lock(store_dir);
  auto locking = lock->lock();
  // Declared after the shared pointer, so it is destroyed first and unlocks while the mutex still
  // exists.
  auto guard = co_await std::move(locking);
  // std::function needs a copyable callable, so work must not capture move-only values.
  std::function<SearchIndexStatus()> fn = std::move(work);
  auto running = kelvo_base::spawn_blocking(std::move(fn));
  co_return co_await std::move(running);
}

kelvo_base::Task<SearchIndexStatus> rebuild_search_index(const AppServer& server, Target target) {
  // Sent before the lock is requested, so clients may see Building while another job still holds
  // the folder.
  publish_search_index_status(server, status_for(State::Building, target, "building persistent search index"));
  auto work = locked_off_loop(target.store_dir, [target]() -> SearchIndexStatus {
    // Exceptions are turned into a status inside the worker, so a failed build still reaches the
    // publish below and clients are not left at Building.
    try {
      auto outcome = kelvo_search::store::rebuild_persistent_index(target.store_dir, target.workspace,
                                                                   index_request("__kelvo_index_warmup__"));
      SearchIndexStatus status = status_for(State::Ready, target, std::nullopt);
      const auto& meta = outcome.metadata;
      status.index_version = meta.index_version;
      status.document_count = meta.document_count;
      status.index_bytes = meta.index_bytes;
      status.build_time_ms = meta.build_time_ms;
      // With 120 documents, 5 changed and 115 reused, this reads "indexed 120 documents; changed
      // 5; reused 115".
      status.message = "indexed " + std::to_string(meta.document_count) + " documents; changed " +
                       std::to_string(outcome.changed) + "; reused " + std::to_string(outcome.reused);
      return status;
    } catch (const std::exception& e) {
      return status_for(State::Failed, target, std::string("failed to build persistent search index: ") + e.what());
    }
  });
  auto status = co_await std::move(work);
  publish_search_index_status(server, status);
  co_return status;
}

MethodOutcome answer(const SearchIndexStatus& status) {
  return result_of(kelvo_protocol::SearchIndexStatusResult{status});
}

}  // namespace

fs::path search_index_home() {
  // KELVO_SEARCH_INDEX_HOME is taken as given, even when empty or relative.
  if (const char* home = std::getenv("KELVO_SEARCH_INDEX_HOME")) return fs::path(home);
  // Used as soon as it is set, even if empty; only an unset variable leads on to the temporary
  // folder.
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

void publish_search_index_status(const AppServer& server, const SearchIndexStatus& status) {
  server.send_notification(
      JsonRpcNotification{"2.0", "search_index/statusChanged", kelvo_base::to_json(kelvo_protocol::SearchIndexStatusNotification{status})});
}

kelvo_base::Task<SearchIndexStatus> search_index_status(AppServer& server, std::optional<std::string> workspace) {
  Target target = resolve(server, workspace);
  // Waits for a running rebuild of the same folder, so the answer describes the finished index.
  auto work = locked_off_loop(target.store_dir, [target] { return status_for_workspace(target); });
  co_return co_await std::move(work);
}

kelvo_base::Task<MethodOutcome> search_index_status_method(AppServer& server, SearchIndexStatusParams params) {
  auto work = search_index_status(server, std::move(params.workspace));
  auto status = co_await std::move(work);
  co_return answer(status);
}

kelvo_base::Task<MethodOutcome> search_index_warmup(AppServer& server, SearchIndexWarmupParams params) {
  Target target = resolve(server, params.workspace);
  if (!enabled()) {
    // Returns before any lock or disk access, and without the message that a status query gives
    // for the same state.
    auto status = status_for(State::Disabled, target, std::nullopt);
    publish_search_index_status(server, status);
    co_return answer(status);
  }
  if (!manifest_readable(target.store_dir)) {
    // The rebuild publishes both its start and its result, so nothing more is sent on this branch.
    auto rebuilding = rebuild_search_index(server, target);
    auto status = co_await std::move(rebuilding);
    co_return answer(status);
  }
  // A stale or mismatched index is reported, not rebuilt.
  auto work = locked_off_loop(target.store_dir, [target] { return status_for_workspace(target); });
  auto status = co_await std::move(work);
  publish_search_index_status(server, status);
  co_return answer(status);
}

kelvo_base::Task<MethodOutcome> search_index_rebuild(AppServer& server, SearchIndexRebuildParams params) {
  auto rebuilding = rebuild_search_index(server, resolve(server, params.workspace));
  auto status = co_await std::move(rebuilding);
  co_return answer(status);
}

kelvo_base::Task<MethodOutcome> search_index_clear(AppServer& server, SearchIndexClearParams params) {
  Target target = resolve(server, params.workspace);
  auto work = locked_off_loop(target.store_dir, [target]() -> SearchIndexStatus {
    std::error_code ec;
    // Does not follow links: if the store folder is a symbolic link, the link itself is examined
    // and removed, not the folder it points to.
    auto st = fs::symlink_status(target.store_dir, ec);
    // Tested before the error code, because a missing path may set that too. Clearing an absent
    // index counts as success.
    if (st.type() == fs::file_type::not_found) {
      return status_for(State::Cleared, target, "persistent search index was already absent");
    }
    if (!ec) fs::remove_all(target.store_dir, ec);
    // Catches a failed lookup as well as a failed removal, which is skipped if the lookup went
    // wrong.
    if (ec) {
      return status_for(State::Failed, target, "failed to clear persistent search index: " + ec.message());
    }
    return status_for(State::Cleared, target, "persistent search index cleared");
  });
  auto status = co_await std::move(work);
  publish_search_index_status(server, status);
  co_return answer(status);
}

}  // namespace kelvo_app_server::index_methods
