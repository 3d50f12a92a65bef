// Changes to a saved thread (rename, move, archive, delete) and branching a
// new thread from one. The store edits run under the thread's idle
// admission, so no turn can start on the thread while it is edited.
#include <algorithm>
#include <functional>
#include <iostream>

#include "kelvo_api/mcp_auth.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_events.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/notifications.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/thread_operations.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/hooks/lifecycle.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/forks.hpp"
#include "kelvo_core/threads/types.hpp"

namespace kelvo_app_server {

namespace {

// Each handler checks the client's thread id, awaits the operation that does the work, turns a
// std::exception into a JSON-RPC error, and touches the server's in-memory maps only after that
// work has succeeded, so a failed request leaves them as they were. Rename and move both go
// through edit_saved_thread, which counts on the admission its callers already hold. Archive and
// delete both end in the runtime's retire_thread and drop the server's per-thread state only when
// it returns true. Branch copies the parent's events under new ids, seeds a child thread with
// them, and then announces the child.
constexpr std::string_view kBadName = "expected a non-empty, single-line thread name";

[[noreturn]] void fail(std::string message) { throw kelvo_base::Error(std::move(message)); }

}  // namespace

namespace thread_operations {

// Returns the trimmed name, or nullopt when nothing is left after trimming or a control character
// remains inside. Both the RPC handler and rename_thread call it; a name that has passed once
// passes again unchanged.
std::optional<std::string> valid_thread_name(std::string_view name) {
  std::string_view trimmed = kelvo_base::trim(name);
  if (trimmed.empty()) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    auto c = kelvo_base::decode_utf8(trimmed, i);
    // Refuses the control ranges 0-31 and 127-159. In "Plan\nB" the newline decodes to 10, so the
    // whole name is refused; an "é" is 233 and passes.
    if (c.value < 32 || (c.value >= 127 && c.value <= 159)) return std::nullopt;
    // Steps by the decoded length, not by one byte, so the continuation bytes of a multi-byte
    // character are not tested as characters of their own.
    i += c.length;
  }
  return std::string(trimmed);
}

// Applies an edit to stored metadata and reads it back to prove that it was kept. The caller must
// hold the thread's idle admission. The edit runs at least twice, once on a trial copy and once
// inside the store's modify step, and again on a retry, so it must give the same result when
// repeated: assign values, never append or count.
kelvo_base::Task<void> edit_saved_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id,
                                         std::function<void(kelvo_api::thread::ThreadMetadata&)> edit) {
  auto store = runtime.thread_store();
  if (!store) fail("no thread store");
  auto metadata = co_await store->load_thread_metadata(thread_id);
  if (!metadata) fail("thread not found");
  if (metadata->thread_id != thread_id) fail("mismatched thread metadata");
  kelvo_api::thread::ThreadMetadata edited = *metadata;
  // The trial run lets an edit that refuses the thread throw here, before the idle compaction is
  // cancelled and before anything is written. The move edit relies on this for its worktree and
  // runner check.
  edit(edited);
  runtime.cancel_idle_compaction(thread_id);
  // Read and written as one step, so that what a writer in another process
  // stored meanwhile (its message count, its time) is kept; a file that
  // writer replaced under us is tried once more, and then named.
  std::function<void(kelvo_api::thread::ThreadMetadata&)> apply = [&edit, &edited](kelvo_api::thread::ThreadMetadata& m) {
    edit(m);
    // Keeps what was really handed to the store, which may differ from the trial copy if the
    // metadata changed in between. The check after the write compares against this value.
    edited = m;
  };
  std::optional<std::string> missing;
  // At most two attempts. The first success leaves missing empty and ends the loop; a second
  // missing-file error leaves it set, and the code below reports it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    missing.reset();
    try {
      (void)co_await store->modify_thread_metadata(thread_id, apply);
    } catch (const std::exception& error) {
      const std::string text = error.what();
      // The missing-file case is recognised by its message text alone, so other errors leave at
      // once without a retry. A change to that wording in the store would turn the retry off.
      if (text.find("No such file or directory") == std::string::npos) throw;
      missing = text;
    }
    if (!missing) break;
  }
  if (missing) {
    // The metadata path is added to the message only when the store has a local root; with an
    // empty root the store's own text stands alone.
    const std::filesystem::path root = store->local_thread_root();
    fail(*missing + (root.empty() ? std::string() : " (writing " + (root / thread_id / "metadata.json").string() + ")"));
  }
  auto reloaded = co_await store->load_thread_metadata(thread_id);
  if (!reloaded) fail("thread not found");
  // Only the fields that rename and move can change are compared. An edit that sets another field
  // needs that field added here, or a lost write would go unnoticed.
  if (reloaded->title != edited.title || reloaded->workspace != edited.workspace ||
      reloaded->workspace_id != edited.workspace_id || reloaded->root_id != edited.root_id) {
    fail("thread store did not persist the change");
  }
}

// Validates the name before waiting for admission, so a bad name fails without holding up the
// thread. The admission stays in scope until the edit has been written and verified.
kelvo_base::Task<void> rename_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id, std::string name) {
  auto trimmed = valid_thread_name(name);
  if (!trimmed) fail(std::string(kBadName));
  auto admission = co_await runtime.idle_thread_admission(thread_id);
  std::function<void(kelvo_api::thread::ThreadMetadata&)> edit = [&](kelvo_api::thread::ThreadMetadata& metadata) {
    // The capture by reference is sound because the edit runs only while this coroutine's frame,
    // which owns trimmed, is awaiting edit_saved_thread.
    metadata.title = *trimmed;
  };
  co_await edit_saved_thread(runtime, thread_id, std::move(edit));
}

// Points a thread at another workspace folder. Locks are taken in a fixed order, thread admission
// first and then the goal guard, and both are held until the function ends, so neither a turn nor
// goal work can use the old folder halfway through the move.
kelvo_base::Task<void> move_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id,
                                   std::string workspace, std::string workspace_id, std::string root_id) {
  std::string path = kelvo_api::thread::validate_thread_workspace(workspace).string();
  auto admission = co_await runtime.idle_thread_admission(thread_id);
  auto goals = runtime.goal_controller();
  // Optional because a runtime may have no goal controller; the guard must live in this outer
  // scope, since one declared inside the if would be released at once.
  std::optional<kelvo_base::AsyncMutexGuard> goal_guard;
  if (goals) goal_guard.emplace(co_await goals->idle_goal_guard(thread_id));
  // Subscriptions can start turns later on, so the move is refused until the client has cancelled
  // them. The check comes after admission has been granted.
  if (!(co_await runtime.list_thread_event_subscriptions(thread_id)).empty()) {
    fail("cancel thread subscriptions before moving the thread");
  }
  std::function<void(kelvo_api::thread::ThreadMetadata&)> edit = [&](kelvo_api::thread::ThreadMetadata& metadata) {
    // Any one of these four marks is enough to refuse. The throw happens on the trial copy first,
    // so a bound thread's stored metadata is not written.
    if (metadata.workspace_fork || metadata.runner_binding || metadata.runner_destination || metadata.runner_state) {
      fail("threads bound to a worktree or remote runner cannot be moved");
    }
    metadata.workspace = path;
    metadata.workspace_id = workspace_id;
    metadata.root_id = root_id;
  };
  co_await edit_saved_thread(runtime, thread_id, std::move(edit));
  // Dropped only after the edit has been confirmed in the store, so a refused or failed move
  // leaves the event and goal state in place.
  co_await runtime.forget_thread_events(thread_id);
  if (goals) co_await goals->forget_thread(thread_id);
}

// Retires the thread with the flag false, which archives it; the delete handler passes true. When
// retire_thread returns false, nothing was archived, so no SessionEnd hook runs and the caller is
// told false.
kelvo_base::Task<bool> archive_thread(kelvo_core::runtime::Runtime& runtime, std::string thread_id) {
  bool archived = co_await runtime.retire_thread(thread_id, false);
  if (!archived) co_return false;
  std::optional<std::string> workspace;
  if (auto folder = runtime.config().workspace) workspace = folder->string();
  kelvo_base::Json input = kelvo_base::Json::object();
  input["reason"] = "archive";
  co_await kelvo_core::hooks::run_lifecycle(runtime, thread_id, "session", "SessionEnd", std::move(workspace),
                                            std::string("clear"), std::move(input));
  co_return true;
}

// Gives copied events the child's identity: a new event id for each and the child's thread id in
// both the envelope and the payload. Turn ids are left alone. An event of a kind not listed
// throws, and since branch_thread calls this before seeding, no child exists yet at that point.
std::vector<kelvo_api::events::EventEnvelope> restamp_branch_events(
    std::vector<kelvo_api::events::EventEnvelope> events, const std::string& child_thread_id) {
  using kelvo_api::events::EventKind;
  for (auto& envelope : events) {
    switch (envelope.event.variant()) {
      case EventKind::TurnStarted:
      case EventKind::TurnCompleted:
      case EventKind::TurnFailed:
      case EventKind::TurnInterrupted:
      case EventKind::TranscriptItemAppended:
        break;
      default:
        fail("unsupported event in conversation history");
    }
    envelope.event_id = kelvo_base::new_uuid_v4();
    envelope.thread_id = child_thread_id;
    // All five conversation kinds name their thread under "thread_id".
    kelvo_base::Json payload = envelope.event.payload_json();
    payload["thread_id"] = child_thread_id;
    // The payload is edited as JSON and the typed event rebuilt from it, because the thread id is
    // stored inside the event as well as on the envelope; changing one alone would leave the two
    // in disagreement.
    envelope.event = kelvo_api::events::KelvoEvent::from_payload_json(envelope.event.variant(), payload);
  }
  return events;
}

// Creates a child thread from the parent's history, either whole or up to a chosen turn.
// Everything that can refuse the branch runs before the first write, and the parent's admission is
// held throughout, so its history cannot gain a turn while it is copied.
kelvo_base::Task<kelvo_api::thread::ThreadMetadata> branch_thread(kelvo_core::runtime::Runtime& runtime,
                                                                  std::string thread_id,
                                                                  std::optional<std::string> from_turn_id) {
  auto admission = co_await runtime.idle_thread_admission(thread_id);
  auto store = runtime.thread_store();
  if (!store) fail("no thread store");
  auto parent = co_await store->load_thread(thread_id);
  if (!parent) fail("thread not found");
  const auto& meta = parent->metadata;  // a stored snapshot always carries its metadata
  if (meta.thread_id != thread_id) fail("mismatched thread metadata");
  // Unlike a move, a branch does not refuse a thread that has workspace_fork set; only the runner
  // fields count here.
  if (meta.runner_binding || meta.runner_destination || meta.runner_state) {
    fail("cannot branch a thread bound to a remote runner");
  }
  auto events = kelvo_core::conversation_forks::seed_events_for_child(parent->events, from_turn_id);
  if (from_turn_id) {
    // The named turn is itself left out: with turns A, B and C and from_turn_id B, the cut falls
    // on B's first event and only the events before it stay. A turn id that matches nothing is an
    // error, not a full copy.
    auto cut = std::find_if(events.begin(), events.end(),
                            [&](const auto& envelope) { return envelope.turn_id == from_turn_id; });
    if (cut == events.end()) fail("missing branch point");
    events.erase(cut, events.end());
  }
  // Runs after the cut, so it sees the final list of events, and before the restamp, so whatever
  // it returns also gets the child's ids.
  events = kelvo_core::conversation_forks::end_open_turns_as_interrupted(std::move(events));
  std::string child_id = kelvo_base::new_uuid_v4();
  events = restamp_branch_events(std::move(events), child_id);
  auto now = kelvo_base::DateTime::now_utc();

  kelvo_api::thread::ThreadMetadata child =
      kelvo_core::conversation_forks::child_metadata(meta, child_id, from_turn_id, std::nullopt, now);
  // A parent titled "Plan" gives "Plan (fork)", and branching that child gives "Plan (fork)
  // (fork)". A parent without a title gives "Untitled thread (fork)".
  child.title = meta.title.value_or("Untitled thread") + " (fork)";

  // Read from the parent before anything is stored, so a failure here leaves no child to clean up;
  // the child is then given the same mode.
  auto mode = co_await runtime.effective_policy_mode_for_thread(thread_id);
  std::exception_ptr failure;
  try {
    co_await kelvo_core::runtime::Runtime::seed_child_thread(store, child_id, child, std::move(events));
    co_await runtime.set_thread_policy_mode(child_id, mode);
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is kept and the cleanup
    // runs after the block.
    failure = std::current_exception();
  }
  if (failure) {
    // A half-seeded child goes to the archive, so it never shows as a thread.
    try {
      (void)co_await store->archive_thread(child_id);
    } catch (const std::exception& error) {
      std::cerr << "kelvo: could not archive the half-made thread " << child_id << ": "
                << kelvo_base::error_chain_text(error) << '\n';
    }
    // The first failure is what the caller sees; a std::exception from the cleanup is only logged.
    std::rethrow_exception(failure);
  }
  using kelvo_api::events::EventKind;
  kelvo_base::Json created = kelvo_base::Json::object();
  created["thread_id"] = child_id;
  created["timestamp"] = kelvo_base::to_json(kelvo_base::DateTime::now_utc());
  // ThreadCreated is emitted only once the child has its events and its policy mode, so a listener
  // never hears of a child that failed to seed.
  auto created_event = kelvo_api::events::KelvoEvent::from_payload_json(EventKind::ThreadCreated, created);
  (void)co_await runtime.emit(std::move(created_event));
  auto stored = co_await store->load_thread_metadata(child_id);
  if (!stored) fail("missing branch metadata");
  co_return std::move(*stored);
}

}  // namespace thread_operations

// Drops what the server remembers of a retired thread. Each mutex is taken and released in its own
// block, so no two are held together and no lock order arises with other code.
void AppServer::forget_thread(const std::string& thread_id) {
  {
    std::unique_lock lock(thread_cache_mutex_);
    thread_cache_.erase(thread_id);
  }
  {
    std::unique_lock lock(thread_models_mutex_);
    thread_models_.erase(thread_id);
  }
  {
    std::lock_guard lock(options_mutex_);
    resumed_threads_.erase(thread_id);
  }
  kelvo_api::mcp_auth::clear_thread_token(thread_id);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_rename(kelvo_protocol::ThreadRenameParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto name = thread_operations::valid_thread_name(params.name);
  // A bad name is answered as invalid params here; the same failure thrown from rename_thread
  // would come back as an internal error.
  if (!name) co_return invalid_params(kBadName);
  std::optional<JsonRpcError> failure;
  try {
    co_await thread_operations::rename_thread(*runtime_, params.thread_id, *name);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  {
    std::unique_lock lock(thread_cache_mutex_);
    // Only an entry already in the cache is updated; a thread that is not cached is not added.
    if (auto found = thread_cache_.find(params.thread_id); found != thread_cache_.end()) {
      found->second.name = *name;
      found->second.preview = *name;
    }
  }
  co_return result_of(kelvo_protocol::ThreadRenameResult{params.thread_id, *name});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_archive(kelvo_protocol::ThreadArchiveParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  bool archived = false;
  try {
    archived = co_await thread_operations::archive_thread(*runtime_, params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // A false result is still a successful reply, with archived set to false, and the server's state
  // for the thread is kept.
  if (archived) forget_thread(params.thread_id);
  co_return result_of(kelvo_protocol::ThreadArchiveResult{params.thread_id, archived});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_delete(kelvo_protocol::ThreadDeleteParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  bool deleted = false;
  try {
    // The flag true asks for deletion instead of archiving.
    deleted = co_await runtime_->retire_thread(params.thread_id, true);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (deleted) forget_thread(params.thread_id);
  co_return result_of(kelvo_protocol::ThreadDeleteResult{params.thread_id, deleted});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_move(kelvo_protocol::ThreadMoveParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto root = workspaces_.resolve_root(params.workspace_id, params.root_id);
  if (auto* error = std::get_if<JsonRpcError>(&root)) co_return std::move(*error);
  const auto& resolved = std::get<ResolvedRoot>(root);
  // The folder comes from the server's own resolved root, not from a path in the request; the
  // client sends only ids.
  auto folder = validate_cwd(resolved, std::nullopt);
  if (auto* error = std::get_if<JsonRpcError>(&folder)) co_return std::move(*error);
  std::string cwd = std::get<std::filesystem::path>(folder).string();
  std::optional<JsonRpcError> failure;
  try {
    co_await thread_operations::move_thread(*runtime_, params.thread_id, cwd, params.workspace_id,
                                            resolved.root_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  {
    std::unique_lock lock(thread_cache_mutex_);
    if (auto found = thread_cache_.find(params.thread_id); found != thread_cache_.end()) {
      found->second.cwd = cwd;
      found->second.workspace_id = params.workspace_id;
      found->second.root_id = resolved.root_id;
    }
  }
  co_return result_of(kelvo_protocol::ThreadMoveResult{params.thread_id, cwd});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_thread_branch(kelvo_protocol::ThreadBranchParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  try {
    metadata = co_await thread_operations::branch_thread(*runtime_, params.thread_id, params.from_turn_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  auto thread = protocol_thread_from_metadata(std::move(*metadata), std::nullopt,
                                              thread_status_for_activity(std::nullopt, {}));
  {
    std::unique_lock lock(thread_cache_mutex_);
    // Cached before the notification goes out, so a client that reacts to it at once finds the
    // thread. The cache takes a copy, as thread is still needed for the notification and is moved
    // into the result last.
    thread_cache_.insert_or_assign(thread.id, thread);
  }
  send_notification(thread_started_notification(thread));
  kelvo_protocol::ThreadBranchResult result;
  result.thread = std::move(thread);
  co_return result_of(result);
}

namespace thread_actions {
void register_methods(RpcRouter& router) {
  register_typed(router, "thread/archive", &AppServer::handle_thread_archive);
  register_typed(router, "thread/branch", &AppServer::handle_thread_branch);
  register_typed(router, "thread/delete", &AppServer::handle_thread_delete);
  register_typed(router, "thread/move", &AppServer::handle_thread_move);
  register_typed(router, "thread/rename", &AppServer::handle_thread_rename);
}
}  // namespace thread_actions

}  // namespace kelvo_app_server
