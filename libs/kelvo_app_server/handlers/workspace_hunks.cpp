// The hunks the agent's tools recorded in a thread ("hunk/list", "hunk/read",
// "hunk/rollback") and the workspace changes they reported
// ("workspace/changes/list"), read back from the thread's stored events.
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/workspace_params.hpp"
#include "kelvo_app_server/handlers/workspace_support.hpp"
#include "kelvo_app_server/workspace_files/rollback.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_protocol/vcs.hpp"

namespace kelvo_app_server {
namespace {

namespace wp = workspace_params;
using kelvo_api::events::EventKind;
using kelvo_api::plan_review::HunkRecord;

// The thread's stored events; none for a thread the store does not know.
kelvo_base::Task<std::variant<std::vector<kelvo_api::events::EventEnvelope>, JsonRpcError>> thread_events(
    AppServer& server, std::string thread_id) {
  // Stays empty when the store has no such thread, which is a different case from a load that
  // throws.
  std::optional<kelvo_api::thread::ThreadSnapshot> snapshot;
  std::optional<JsonRpcError> failure;
  try {
    auto loading = server.runtime()->load_thread(std::move(thread_id));
    snapshot = co_await std::move(loading);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // An unknown thread gives an empty list, so the list methods answer it with no entries, not with
  // an error.
  if (!snapshot) co_return std::vector<kelvo_api::events::EventEnvelope>{};
  co_return std::move(snapshot->events);
}

// Copies the hunks out in event order, skipping all other kinds of event. The copies do not depend
// on the events, which may be dropped afterwards.
std::vector<HunkRecord> hunks_of(const std::vector<kelvo_api::events::EventEnvelope>& events) {
  std::vector<HunkRecord> hunks;
  for (const auto& envelope : events) {
    if (const auto* recorded = kelvo_api::events::get_if<EventKind::HunkRecorded>(envelope.event)) {
      hunks.push_back(recorded->hunk);
    }
  }
  return hunks;
}

// Nothing is cached: each call loads the thread's events again, so hunks recorded since the last
// call are included.
kelvo_base::Task<std::variant<std::vector<HunkRecord>, JsonRpcError>> load_hunks(AppServer& server,
                                                                                 std::string thread_id) {
  auto loading = thread_events(server, std::move(thread_id));
  auto events = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&events)) co_return std::move(*error);
  co_return hunks_of(std::get<std::vector<kelvo_api::events::EventEnvelope>>(events));
}

// Whether the thread's events hold a rollback of this hunk that succeeded.
bool rolled_back_before(const std::vector<kelvo_api::events::EventEnvelope>& events, const std::string& hunk_id) {
  for (const auto& envelope : events) {
    const auto* completed = kelvo_api::events::get_if<EventKind::HunkRollbackCompleted>(envelope.event);
    // A completion that carries an error does not count. After an attempt refused for lack of
    // confirmation, for example, the same hunk can still be rolled back.
    if (completed && completed->hunk_id == hunk_id && !completed->error) return true;
  }
  return false;
}

// Rollbacks take turns: each reads its file and writes it whole, so two at
// once in one file would lose one, and a repeated one must see the first's
// completion among the events.
kelvo_base::AsyncMutex& rollback_turns() {
  // A function-local static is initialised once even with concurrent callers. There is a single
  // lock for the whole process, so rollbacks in different threads and files also wait for each
  // other.
  static kelvo_base::AsyncMutex turns;
  return turns;
}

// The pointer leads into the caller's vector, so that vector must outlive it and must not be
// changed meanwhile. If an id occurs twice, the earliest record is returned.
const HunkRecord* find_hunk(const std::vector<HunkRecord>& hunks, const std::string& id) {
  for (const auto& hunk : hunks) {
    if (hunk.id == id) return &hunk;
  }
  return nullptr;
}

kelvo_base::Task<MethodOutcome> hunk_list(AppServer& server, wp::HunkListParams params) {
  auto loading = load_hunks(server, params.thread_id);
  auto loaded = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&loaded)) co_return std::move(*error);
  kelvo_protocol::HunkListResult result;
  for (auto& hunk : std::get<std::vector<HunkRecord>>(loaded)) {
    // The filters combine: a hunk must pass both when both are given, and a filter that is not
    // given lets all hunks through.
    if (params.turn_id && hunk.turn_id != *params.turn_id) continue;
    // A hunk that belongs to no plan review is left out as soon as a review id is asked for.
    if (params.review_id && (!hunk.plan_review_id || *hunk.plan_review_id != *params.review_id)) continue;
    result.hunks.push_back(std::move(hunk));
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> hunk_read(AppServer& server, wp::HunkReadParams params) {
  auto loading = load_hunks(server, params.thread_id);
  auto loaded = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&loaded)) co_return std::move(*error);
  kelvo_protocol::HunkReadResult result;
  if (const auto* hunk = find_hunk(std::get<std::vector<HunkRecord>>(loaded), params.hunk_id)) {
    // A missing limit means 100, and a limit of 0 is raised to 1 so that a page can always make
    // progress. There is no upper bound here.
    std::uint64_t size = params.limit ? std::max<std::uint64_t>(*params.limit, 1) : 100;
    // When the hunk is not found this is skipped and the result goes out with no page filled in,
    // whereas a rollback of an unknown hunk is an error.
    result.page = kelvo_api::plan_review::page_hunk_diff(*hunk, params.offset, size);
  }
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> hunk_rollback(AppServer& server, wp::HunkRollbackParams params) {
  // The lock is taken before the events are loaded and `held` keeps it until the coroutine ends,
  // after the completion event is emitted. Loading first would let a second request work from
  // events that lack the first one's completion.
  auto locking = rollback_turns().lock();
  auto held = co_await std::move(locking);
  auto loading = thread_events(server, params.thread_id);
  auto events = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&events)) co_return std::move(*error);
  const auto& stored = std::get<std::vector<kelvo_api::events::EventEnvelope>>(events);
  auto hunks = hunks_of(stored);
  const auto* found = find_hunk(hunks, params.hunk_id);
  // Returns before anything is emitted, so a request for an unknown hunk leaves no events in the
  // thread.
  if (!found) co_return registry_invalid_params("unknown hunk " + kelvo_base::debug_quote(params.hunk_id));
  HunkRecord hunk = *found;
  auto& runtime = *server.runtime();
  {
    // Emitted before the request is judged, so refused attempts are recorded too. From here on,
    // each refusal or failure of the rollback is collected in `error` and no longer returned
    // early, so that the completion event below follows.
    auto emitting = runtime.emit(kelvo_api::events::make_event<EventKind::HunkRollbackRequested>(
        {params.thread_id, hunk.turn_id, hunk.id, kelvo_base::DateTime::now_utc()}));
    co_await std::move(emitting);
  }
  // Empty means success. The branches run from the cheapest check to the one that writes, and only
  // the last branch touches the file.
  std::optional<std::string> error;
  if (!params.confirmed) {
    error = "rollback requires confirmation";
  } else if (!hunk.reverse_patch) {
    error = "rollback data is unavailable for this hunk";
  } else if (rolled_back_before(stored, hunk.id)) {
    // Its text is gone from the file: whatever matches now is someone else's.
    error = "rollback conflict: the hunk was already rolled back in " + hunk.path;
  } else {
    // The thread's own folder: a thread started in another workspace than
    // the runtime's must be patched where its tools changed the file.
    std::optional<std::string> folder;
    try {
      auto finding = runtime.workspace_for_thread(params.thread_id);
      folder = co_await std::move(finding);
    } catch (const std::exception&) {
      // no folder of its own: the runtime's is used below
    }
    if (!folder || folder->empty()) {
      error = "rollback requires a configured workspace";
    } else {
      try {
        // The file work runs as a blocking task on its own copies of the folder and the hunk. A
        // conflict comes back as text in the returned value, and an empty value means the hunk was
        // undone.
        auto rolling = kelvo_base::spawn_blocking(
            [workspace = *folder, hunk] { return workspace_files::rollback_hunk(workspace, hunk); });
        error = co_await std::move(rolling);
      } catch (const std::exception& e) {
        // An exception becomes the same kind of text as a returned error, so the completion event
        // is still emitted and the client still gets a result.
        error = "write " + hunk.path + ": " + e.what();
      }
    }
  }
  {
    // This event is also the record that rolled_back_before looks for: with `error` empty, it
    // makes later requests for the same hunk end in a conflict.
    auto emitting = runtime.emit(kelvo_api::events::make_event<EventKind::HunkRollbackCompleted>(
        {params.thread_id, hunk.turn_id, hunk.id, error, kelvo_base::DateTime::now_utc()}));
    co_await std::move(emitting);
  }
  // A refused or failed rollback is a normal result, not an RPC error. Without confirmation, for
  // example, the client gets false together with "rollback requires confirmation".
  co_return result_of(kelvo_protocol::HunkRollbackResult{!error.has_value(), error});
}

// Builds its answer from the stored events alone and does not look at the files, so it shows what
// was reported at the time, in event order, even if a file has changed since.
kelvo_base::Task<MethodOutcome> changes_list(AppServer& server, wp::WorkspaceChangesListParams params) {
  auto loading = thread_events(server, params.thread_id);
  auto events = co_await std::move(loading);
  if (auto* error = std::get_if<JsonRpcError>(&events)) co_return std::move(*error);
  kelvo_protocol::WorkspaceChangesListResult result;
  for (const auto& envelope : std::get<std::vector<kelvo_api::events::EventEnvelope>>(events)) {
    const auto* observed = kelvo_api::events::get_if<EventKind::WorkspaceChangeObserved>(envelope.event);
    if (!observed) continue;
    if (params.turn_id && observed->change.turn_id != *params.turn_id) continue;
    result.changes.push_back(observed->change);
  }
  co_return result_of(result);
}

}  // namespace

namespace workspace_hunks {
// Called from the workspace group's own register_methods, so these four names are added along with
// that group and need no separate call.
void register_methods(RpcRouter& router) {
  workspace_rows::typed<wp::WorkspaceChangesListParams>(router, "workspace/changes/list", &changes_list);
  workspace_rows::typed<wp::HunkListParams>(router, "hunk/list", &hunk_list);
  workspace_rows::typed<wp::HunkReadParams>(router, "hunk/read", &hunk_read);
  workspace_rows::typed<wp::HunkRollbackParams>(router, "hunk/rollback", &hunk_rollback);
}
}  // namespace workspace_hunks

}  // namespace kelvo_app_server
