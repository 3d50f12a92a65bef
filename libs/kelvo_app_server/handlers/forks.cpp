// Workspace forks: managing forks of a folder directly, and threads that
// continue a conversation in a fresh fork of their parent's workspace.
// Removal is destructive, so it is path-confirmed.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "kelvo_api/events/core_events_runtime.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/contract.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_app_server/thread_operations.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/tools.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/forks.hpp"

namespace kelvo_app_server {

namespace {

using kelvo_api::events::EventKind;
namespace core_events = kelvo_api::events::core_events;

// Used inside the try blocks below, where the thrown error is caught and turned into a failure
// event or an error reply. Being noreturn, it lets the code after a check rely on the checked
// value.
[[noreturn]] void fail(std::string message) { throw kelvo_base::Error(std::move(message)); }

// A provider named by the client wins, and the configuration is then not loaded at all. Otherwise
// it is loaded anew on each call, so an edited default takes effect without a restart.
std::string provider_or_default(const std::optional<std::string>& provider) {
  if (provider) return *provider;
  try {
    return kelvo_config::default_fork_provider(kelvo_config::load_config());
  } catch (const std::exception&) {
    return "git-worktree";  // an unreadable configuration still leaves the built-in provider
  }
}

// Absent or null: an empty object; anything but an object is refused.
std::optional<kelvo_base::JsonObject> provider_config_of(const std::optional<kelvo_base::Json>& value) {
  // The two empty-looking results differ: an empty object means there are no settings and the call
  // goes on, while nullopt means the value had the wrong shape and the handlers answer invalid
  // params.
  if (!value || value->is_null()) return kelvo_base::JsonObject{};
  if (const auto* object = value->if_object()) return *object;
  return std::nullopt;
}

}  // namespace

namespace thread_operations {

// Creates the workspace fork first, then stores a child thread whose metadata points at it, then
// passes on the parent's goal and announces the result. Any failure after the first event is
// announced as ThreadForkFailed and thrown again as kelvo_base::Error, so callers need only one
// catch.
kelvo_base::Task<ForkThreadOutcome> fork_thread(kelvo_core::runtime::Runtime& runtime, ForkThreadRequest request) {
  // Sent before the try block, so each later ThreadForkFailed has a matching request event before
  // it.
  auto requested = event_from(
      EventKind::ThreadForkRequested,
      core_events::ThreadForkRequested{request.parent_thread_id, request.name, kelvo_base::DateTime::now_utc()});
  (void)co_await runtime.emit(std::move(requested));
  // C++ does not allow co_await inside a catch handler, so the handler only keeps the text and the
  // failure event is sent after it.
  std::optional<std::string> failure_text;
  ForkThreadOutcome outcome;
  try {
    auto store = runtime.thread_store();
    if (!store) fail("conversation forks require a thread store");
    auto parent = co_await store->load_thread(request.parent_thread_id);
    if (!parent) fail("parent thread " + request.parent_thread_id + " was not found");
    const auto& meta = parent->metadata;  // a stored snapshot always carries its metadata
    // The inner call picks the parent's events for the child, taking from_turn_id into account,
    // and the outer one then closes turns left open in that selection. The order matters, because
    // cutting the history can itself leave a turn without its end.
    auto events = kelvo_core::conversation_forks::end_open_turns_as_interrupted(
        kelvo_core::conversation_forks::seed_events_for_child(parent->events, request.from_turn_id));
    // The child's id is made before the fork exists, because the fork's ownership record names
    // both parent and child.
    std::string child_id = kelvo_base::new_uuid_v4();
    // This fallback does not consult the configuration. The thread/fork handler has already
    // resolved the configured default, so it applies only to callers that leave the provider out.
    std::string provider_id = request.provider_id.value_or("git-worktree");

    kelvo_api::forks::ForkRequest fork_request;
    fork_request.source_workspace = meta.workspace;
    fork_request.name = request.name;
    fork_request.ownership = kelvo_api::forks::ForkOwnership{request.parent_thread_id, child_id};
    fork_request.provider_config = request.provider_config;
    // Fixed here and in forks/create, so no client param can ask for a fork of a source with
    // uncommitted changes.
    fork_request.allow_dirty_source = false;
    auto fork = co_await runtime.create_workspace_fork(provider_id, std::move(fork_request));

    // Warns only when the whole history was wanted and nothing of it survived. A parent with three
    // events of which none is kept gives the warning; an empty parent, or a request with
    // from_turn_id, does not.
    if (!request.from_turn_id && !parent->events.empty() && events.empty()) {
      outcome.warnings.emplace_back(
          "parent thread has events but none were conversation records; the fork starts with an empty transcript");
    }
    auto now = kelvo_base::DateTime::now_utc();
    kelvo_api::thread::ThreadMetadata child = kelvo_core::conversation_forks::child_metadata(
        meta, child_id, request.from_turn_id, std::filesystem::path(fork.workspace).string(), now);
    // With the name "try2", a parent titled "Parser" gives "Parser (fork: try2)", and an untitled
    // parent gives "fork: try2".
    child.title = meta.title ? *meta.title + " (fork: " + request.name + ")" : "fork: " + request.name;
    // The fork is stored within the child's metadata, which is where the status and removal
    // handlers later find its provider, id and path.
    child.workspace_fork = fork;

    // Cleaning up needs co_await, which a catch handler cannot contain, so the exception is parked
    // here and dealt with below.
    std::exception_ptr seeding;
    try {
      co_await kelvo_core::runtime::Runtime::seed_child_thread(store, child_id, child, std::move(events));
    } catch (...) {
      seeding = std::current_exception();
    }
    if (seeding) {
      // A fork nobody owns would stay on disk for good.
      try {
        (void)co_await runtime.remove_workspace_fork(fork.provider_id, fork.id, fork.workspace);
      } catch (const std::exception& error) {
        // A failed cleanup is only logged, so that it does not hide the seeding error, which is
        // the one the caller needs.
        std::cerr << "kelvo: could not remove fork " << fork.id << " after its thread failed: "
                  << kelvo_base::error_chain_text(error) << '\n';
      }
      // Lands in the outer handler, so a seeding failure also ends in ThreadForkFailed.
      std::rethrow_exception(seeding);
    }
    // Done after seeding, when the child thread exists in the store. Without a goal controller the
    // step is skipped, and the update event goes out only if the child has a goal afterwards.
    if (auto goals = runtime.goal_controller()) {
      co_await goals->inherit_thread_goal_snapshot(request.parent_thread_id, child_id);
      if (auto goal = co_await goals->get_thread_goal(child_id)) co_await goals->emit_goal_updated(*goal);
    }
    // Creation is announced before the fork link, so a listener has heard of the child by the time
    // ThreadForked refers to it.
    auto created = event_from(EventKind::ThreadCreated, core_events::ThreadCreated{child_id, kelvo_base::DateTime::now_utc()});
    (void)co_await runtime.emit(std::move(created));
    auto forked = event_from(EventKind::ThreadForked, core_events::ThreadForked{request.parent_thread_id, child_id, fork,
                                                                                kelvo_base::DateTime::now_utc()});
    (void)co_await runtime.emit(std::move(forked));
    // The stored copy is preferred, as it reflects what was written during seeding and goal
    // inheritance; the local record serves only if the store returns nothing.
    auto stored = co_await store->load_thread_metadata(child_id);
    outcome.metadata = stored ? std::move(*stored) : std::move(child);
  } catch (const std::exception& e) {
    failure_text = full_error_text(e);
  }
  if (failure_text) {
    auto failed = event_from(EventKind::ThreadForkFailed,
                             core_events::ThreadForkFailed{request.parent_thread_id, request.name, *failure_text,
                                                           kelvo_base::DateTime::now_utc()});
    (void)co_await runtime.emit(std::move(failed));
    // Thrown outside the try block, so it leaves the coroutine. The original exception type is
    // gone by now and only its full text remains.
    fail(*failure_text);
  }
  co_return outcome;
}

}  // namespace thread_operations

kelvo_base::Task<MethodOutcome> AppServer::handle_forks_providers_list() {
  co_return result_of(kelvo_protocol::ForksProvidersListResult{runtime_->fork_providers()});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_forks_list(kelvo_protocol::ForksListParams params) {
  std::optional<JsonRpcError> failure;
  kelvo_protocol::ForksListResult result;
  try {
    // The provider is looked up inside the try block, so a failing lookup becomes an error reply
    // just as a failing listing does.
    auto provider = runtime_->fork_provider(provider_or_default(params.provider));
    result.forks = co_await provider->list_forks(params.source_workspace);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_forks_create(kelvo_protocol::ForksCreateParams params) {
  // Checked before any work, so a wrongly shaped value is answered as invalid params instead of as
  // an internal error.
  auto config = provider_config_of(params.provider_config);
  if (!config) co_return invalid_params("providerConfig must be a JSON object");
  std::optional<JsonRpcError> failure;
  kelvo_protocol::ForksCreateResult result;
  try {
    // No ownership is set here, unlike in fork_thread, because a fork made directly belongs to no
    // conversation.
    kelvo_api::forks::ForkRequest request;
    request.source_workspace = params.source_workspace;
    request.name = params.name;
    request.provider_config = std::move(*config);
    request.allow_dirty_source = false;
    result.fork = co_await runtime_->create_workspace_fork(provider_or_default(params.provider), std::move(request));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

kelvo_base::Task<MethodOutcome> AppServer::handle_forks_remove(kelvo_protocol::ForksRemoveParams params) {
  std::optional<JsonRpcError> failure;
  // The result starts as not removed and changes only on the runtime's answer, so a false answer
  // is a normal reply and not an error.
  kelvo_protocol::ForksRemoveResult result{params.fork_id, false};
  try {
    // The confirmation path is handed on to the runtime together with the id; this handler does no
    // comparison of its own.
    auto removed = co_await runtime_->remove_workspace_fork(provider_or_default(params.provider), params.fork_id,
                                                           params.confirm_workspace);
    result.removed = removed.removed;
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

// Checks the params, lets fork_thread do the work and shapes its outcome for the client. Failures
// come back as exceptions and have already been announced as events by then.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_fork(kelvo_protocol::ThreadForkParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  auto config = provider_config_of(params.provider_config);
  if (!config) co_return invalid_params("providerConfig must be a JSON object");
  std::optional<JsonRpcError> failure;
  thread_operations::ForkThreadOutcome outcome;
  try {
    // The values are matched to the request's fields by position, so reordering the fields of
    // ForkThreadRequest means changing this line too.
    thread_operations::ForkThreadRequest request{params.thread_id, params.name, params.from_turn_id,
                                                 provider_or_default(params.provider), std::move(*config)};
    outcome = co_await thread_operations::fork_thread(*runtime_, std::move(request));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // The metadata may be the copy read back from the store, so the fork is checked before it is
  // dereferenced for the reply.
  if (!outcome.metadata.workspace_fork) co_return internal_error("forked thread is missing its fork provenance");
  kelvo_protocol::ThreadForkResult result;
  // Copied before the next statement moves the metadata away; swapping the two would read a
  // moved-from object.
  result.fork = *outcome.metadata.workspace_fork;
  result.thread = protocol_thread_from_metadata(std::move(outcome.metadata), std::nullopt,
                                                thread_status_for_activity(std::nullopt, {}));
  result.warnings = std::move(outcome.warnings);
  co_return result_of(result);
}

// Only reads. A thread that is not a fork is no error: its reply simply has no fork and leaves
// workspace_missing at its default.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_fork_status(kelvo_protocol::ThreadForkStatusParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_api::thread::ThreadMetadata> metadata;
  try {
    metadata = co_await runtime_->load_thread_metadata(params.thread_id);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  if (!metadata) {
    co_return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "thread " + params.thread_id + " was not found",
                           std::nullopt};
  }
  kelvo_protocol::ThreadForkStatusResult result;
  result.thread_id = params.thread_id;
  result.parent_thread_id = metadata->parent_thread_id;
  result.forked_from_turn_id = metadata->forked_from_turn_id;
  result.fork = metadata->workspace_fork;
  // The folder is looked for only while the fork is active, since after a removal its absence is
  // expected and not worth reporting.
  if (result.fork && result.fork->status == kelvo_api::forks::ForkStatus::Active) {
    // With an error code, is_directory does not throw but returns false on failure, so a folder
    // that cannot be examined is reported as missing too.
    std::error_code ec;
    result.workspace_missing = !std::filesystem::is_directory(metadata->workspace, ec);
  }
  co_return result_of(result);
}

// Deletes the fork's workspace but keeps the thread, whose metadata goes on to record the fork as
// removed. All checks come before the deletion, and each refusal is thrown, so the client receives
// it as an internal error.
kelvo_base::Task<MethodOutcome> AppServer::handle_thread_remove_fork(kelvo_protocol::ThreadRemoveForkParams params) {
  if (auto error = check_client_thread_id(params.thread_id)) co_return std::move(*error);
  std::optional<JsonRpcError> failure;
  kelvo_protocol::ThreadRemoveForkResult result;
  result.thread_id = params.thread_id;
  try {
    auto store = runtime_->thread_store();
    if (!store) fail("conversation forks require a thread store");
    auto metadata = co_await store->load_thread_metadata(params.thread_id);
    if (!metadata) fail("thread " + params.thread_id + " was not found");
    if (!metadata->workspace_fork) fail("thread " + params.thread_id + " is not a workspace fork");
    // A working copy, changed after the removal, written back into the metadata and finally moved
    // into the reply.
    auto fork = *metadata->workspace_fork;
    // The record outlives the workspace, so a second request is stopped here instead of asking the
    // provider to delete something already gone.
    if (fork.status != kelvo_api::forks::ForkStatus::Active) fail("fork " + fork.id + " was already removed");
    // The client must name the very folder that is to be deleted; knowing the thread id alone is
    // not enough.
    if (!kelvo_api::forks::same_path_components(params.confirm_path, fork.workspace)) {
      fail("confirmation path does not match the fork workspace " + fork.workspace +
           "; removal is path-confirmed to prevent accidental deletion");
    }
    (void)co_await runtime_->remove_workspace_fork(fork.provider_id, fork.id, params.confirm_path);
    // Reached only if the removal did not throw. After a failed removal the stored status is still
    // Active, so the client can try again.
    fork.status = kelvo_api::forks::ForkStatus::Removed;
    metadata->workspace_fork = fork;
    metadata->updated_at = kelvo_base::DateTime::now_utc();
    (void)co_await store->update_thread_metadata(*metadata);
    // Sent after the metadata has been updated, so a listener that asks for the status in response
    // finds the fork marked as removed.
    auto removed = thread_operations::event_from(
        EventKind::ThreadForkRemoved,
        core_events::ThreadForkRemoved{params.thread_id, fork.id, std::filesystem::path(fork.workspace).string(),
                                       kelvo_base::DateTime::now_utc()});
    (void)co_await runtime_->emit(std::move(removed));
    result.fork = std::move(fork);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return result_of(result);
}

namespace forks {
// The "forks/*" rows belong to the automation table (automation_workflow_methods.cpp).
void register_methods(RpcRouter& router) {
  // The quoted names are what clients send, so renaming one breaks its callers, while the handler
  // behind it can be renamed freely.
  register_typed(router, "thread/fork", &AppServer::handle_thread_fork);
  register_typed(router, "thread/fork_status", &AppServer::handle_thread_fork_status);
  register_typed(router, "thread/remove_fork", &AppServer::handle_thread_remove_fork);
}
}  // namespace forks

}  // namespace kelvo_app_server
