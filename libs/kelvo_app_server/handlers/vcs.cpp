// The version-control methods: four that read a root's state and five that
// change it, each through the provider that claims the root. Changing calls
// pass the tool policy (and the user's approval) before anything is looked up.
#include "kelvo_app_server/vcs/vcs.hpp"

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/handlers/workspace_params.hpp"
#include "kelvo_app_server/handlers/workspace_support.hpp"
#include "kelvo_base/change_locks.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/vcs.hpp"

namespace kelvo_app_server {
namespace {

namespace wp = workspace_params;
namespace vc = kelvo_api::version_control;
using kelvo_api::policy_mode::PolicyDecision;
using vcs::ResolvedProvider;

// Builds the answer for a call that was turned down. The code is the same for each refusal, so a
// client tells them apart by the "kind" in the data: "policy_denied" or "approval_denied".
JsonRpcError refused(std::string message, std::string_view kind) {
  return JsonRpcError{kelvo_protocol::rpc_code::kUnavailable, std::move(message),
                      kelvo_base::Json{{"kind", std::string(kind)}}};
}

// The policy's verdict on the call as a pseudo tool call of thread
// "app-server"; an approval waits for the user without a time limit.
template <class P>
kelvo_base::Task<std::optional<JsonRpcError>> enforce_mutation_policy(AppServer& server, std::string method,
                                                                      const P& params) {
  auto& runtime = *server.runtime();
  // Read once, so the context and the decision below use the same mode.
  auto mode = runtime.config().policy_mode;
  kelvo_api::tools::ToolCall call;
  // The fresh UUID keeps ids of repeated calls apart, since the method name alone would be the
  // same each time.
  call.id = method + "-" + kelvo_base::new_uuid_v4();
  call.name = method;
  call.arguments = kelvo_base::to_json(params);
  // Made from the arguments just built, so the text and JSON forms describe the same params.
  call.raw_arguments = kelvo_base::to_json_string(call.arguments);
  call.thread_id = "app-server";
  call.turn_id = method;
  kelvo_api::tools::ToolExecutionContext context("app-server", method, mode);
  // Filled inside the try block. It is dereferenced only after the failure check, when the
  // decision is known to be set.
  std::optional<PolicyDecision> decision;
  std::optional<JsonRpcError> failure;
  try {
    // The gate gets its own shared copy of the call, because the original is needed again if the
    // user has to be asked.
    auto deciding = kelvo_core::tool_calls::DefaultPolicyGate::decide_with_contributors(
        std::make_shared<const kelvo_api::tools::ToolCall>(call), context, mode,
        runtime.registry().services().policy_contributors);
    decision = co_await std::move(deciding);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return failure;
  // A denial ends the call at once, without asking the user. Its reason goes into the message.
  if (const auto* denied = std::get_if<PolicyDecision::Denied>(&decision->value)) {
    co_return refused(method + " denied by policy: " + denied->reason, "policy_denied");
  }
  const auto* approval = std::get_if<PolicyDecision::RequiresApproval>(&decision->value);
  // Neither denied nor in need of approval, so the call may go on. An empty result means
  // permission throughout this function; callers return whatever error it holds.
  if (!approval) co_return std::nullopt;
  bool approved = false;
  try {
    auto asking = runtime.request_app_server_tool_approval(call, approval->reason);
    approved = co_await std::move(asking);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return failure;
  // The user's refusal has its own kind, distinct from a denial by policy.
  if (!approved) co_return refused(method + " approval denied", "approval_denied");
  co_return std::nullopt;
}

// The root named by the params and the provider that claims it.
kelvo_base::Task<std::variant<ResolvedProvider, JsonRpcError>> locate(AppServer& server, std::string workspace_id,
                                                                      std::optional<std::string> root_id,
                                                                      std::optional<std::string> provider_id,
                                                                      vc::VcsOperation operation) {
  // The root is resolved first because its path is what the provider lookup works on. An unknown
  // workspace or root therefore ends here with the registry's own error, before a provider is
  // considered.
  auto root = server.workspace_registry().resolve_root(workspace_id, root_id);
  if (auto* error = std::get_if<JsonRpcError>(&root)) co_return std::move(*error);
  auto resolver =
      std::make_shared<vc::RegistryVcsProviderResolver>(server.runtime()->registry().version_control_resolver());
  // The operation goes along with the path, so the lookup knows what the provider will be asked to
  // do. Its result, provider or error, is returned unchanged.
  auto resolving = vcs::resolve_provider(std::move(resolver), std::get<ResolvedRoot>(root).root.path,
                                         std::move(provider_id), operation);
  co_return co_await std::move(resolving);
}

// Runs one provider operation; its VcsFailure becomes the mapped error.
template <class Op>
kelvo_base::Task<MethodOutcome> run_operation(std::variant<ResolvedProvider, JsonRpcError> located, Op op) {
  // A failed lookup passes straight through, so the method handlers can hand over the result of
  // locate without testing it.
  if (auto* error = std::get_if<JsonRpcError>(&located)) co_return std::move(*error);
  // Refers into located, which this coroutine owns, so the provider and root stay alive until the
  // operation has finished.
  auto& resolved = std::get<ResolvedProvider>(located);
  std::optional<MethodOutcome> outcome;
  try {
    // Called inside the try block, so an exception thrown while the task is being created is
    // mapped just like one thrown while it runs.
    auto running = op(*resolved.provider, resolved.root);
    outcome = co_await std::move(running);
  } catch (const vc::VcsFailure& e) {
    // Must stay ahead of the general handler: handlers are tried in order, and an earlier
    // std::exception clause would catch any failure type derived from it and lose the mapping.
    outcome = vcs::vcs_error(e.error());
  } catch (const std::exception& e) {
    outcome = internal_error(e);
  }
  // Set on each path that gets here, by the operation or by one of the handlers.
  co_return std::move(*outcome);
}

// What a change of these paths below the root holds off (a tool's edit, a
// hunk's rollback) while it runs: a path that climbs out of the root is the
// provider's to refuse, and locks nothing.
std::vector<std::filesystem::path> changed_paths(const std::variant<ResolvedProvider, JsonRpcError>& located,
                                                 const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> changed;
  // Without a resolved root there is nothing to lock. The empty list lets the caller continue to
  // run_operation, which returns the error.
  const auto* resolved = std::get_if<ResolvedProvider>(&located);
  if (!resolved) return changed;
  for (const auto& path : paths) {
    // Normalised as text, without touching the disk: "a/../b.txt" becomes "b.txt", and "a/../../x"
    // becomes "../x", which the next line skips.
    std::filesystem::path relative = std::filesystem::path(path).lexically_normal();
    // The empty test guards the dereference of begin(). An absolute path is skipped because
    // joining it would replace the root instead of extending it.
    if (relative.is_absolute() || (!relative.empty() && *relative.begin() == "..")) continue;
    changed.push_back(resolved->root / relative);
  }
  return changed;
}

// Turns a provider's typed task into the MethodOutcome task that run_operation awaits. An
// exception from the provider passes through the co_await and is mapped there.
template <class T>
kelvo_base::Task<MethodOutcome> encoded(kelvo_base::Task<T> task) {
  auto value = co_await std::move(task);
  co_return result_of(value);
}

// Shows the shape of the read methods: locate the provider, then run one operation on it. No
// policy check is involved. The operation given to locate must match the provider call made in the
// lambda.
kelvo_base::Task<MethodOutcome> vcs_status(AppServer& server, wp::VcsWorkspaceParams params) {
  auto locating = locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::Status);
  auto located = co_await std::move(locating);
  auto running = run_operation(std::move(located), [](const vc::VcsProvider& p, std::filesystem::path root) {
    return encoded(p.status(std::move(root)));
  });
  co_return co_await std::move(running);
}

// Applies the limit after the provider has returned the full status, so the limit isn't passed to
// the provider. It takes the place of encoded where the value needs this extra step.
kelvo_base::Task<MethodOutcome> changes_after(kelvo_base::Task<vc::VcsStatusWithChanges> task,
                                              std::optional<std::uint64_t> limit) {
  auto changes = co_await std::move(task);
  co_return result_of(vcs::list_changes(std::move(changes), limit));
}

kelvo_base::Task<MethodOutcome> vcs_changes_list(AppServer& server, wp::VcsChangesListParams params) {
  auto locating =
      locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::ChangesList);
  auto located = co_await std::move(locating);
  // The limit is captured by value, as it is all the lambda needs from params.
  auto running =
      run_operation(std::move(located), [limit = params.limit](const vc::VcsProvider& p, std::filesystem::path root) {
        return changes_after(p.status_with_changes(std::move(root)), limit);
      });
  co_return co_await std::move(running);
}

// Reads one page of a changed path's content. The request carries 64-bit numbers but the provider
// is given 32-bit ones, so both are brought into range before the cast.
kelvo_base::Task<MethodOutcome> vcs_changes_read(AppServer& server, kelvo_protocol::VcsChangesReadParams params) {
  auto locating =
      locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::ChangesRead);
  auto located = co_await std::move(locating);
  constexpr std::uint64_t kMax = 4294967295u;
  // A missing offset means 0. An offset of 5000000000 becomes 4294967295; the cast alone would
  // wrap it to 705032704 and read from the wrong place.
  auto offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(params.offset.value_or(0), kMax));
  // A missing limit means 400, 0 is raised to 1, and larger values stop at the 32-bit maximum.
  auto limit =
      static_cast<std::uint32_t>(params.limit ? std::clamp<std::uint64_t>(*params.limit, 1, kMax) : std::uint64_t{400});
  // Capturing params by reference works because this coroutine's frame owns it and stays suspended
  // until the operation is done.
  auto running =
      run_operation(std::move(located), [&params, offset, limit](const vc::VcsProvider& p, std::filesystem::path root) {
        return encoded(
            p.read_changed_content(std::move(root), params.path, offset, limit, params.area, params.ignore_whitespace));
      });
  co_return co_await std::move(running);
}

// Takes the same params as vcs_status; just the operation and the provider call differ.
kelvo_base::Task<MethodOutcome> vcs_lines_list(AppServer& server, wp::VcsWorkspaceParams params) {
  auto locating = locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::LineList);
  auto located = co_await std::move(locating);
  auto running = run_operation(std::move(located), [](const vc::VcsProvider& p, std::filesystem::path root) {
    return encoded(p.list_lines(std::move(root)));
  });
  co_return co_await std::move(running);
}

// Shows the shape of the changing methods: policy, then locate, then run. The policy task holds
// params by reference, so params must stay in place until that task has been awaited.
kelvo_base::Task<MethodOutcome> vcs_select(AppServer& server, kelvo_protocol::VcsSelectionParams params) {
  auto enforcing = enforce_mutation_policy(server, "vcs/select", params);
  if (auto error = co_await std::move(enforcing)) co_return std::move(*error);
  // Reached only with permission, so a refused caller learns nothing about whether the root or
  // provider exists.
  auto locating = locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::Selection);
  auto located = co_await std::move(locating);
  auto running = run_operation(std::move(located), [&params](const vc::VcsProvider& p, std::filesystem::path root) {
    return encoded(p.select(std::move(root), params.paths, params.granularity));
  });
  co_return co_await std::move(running);
}

// The policy sees the message and paths as call arguments, and the provider later gets the same
// values from the same params.
kelvo_base::Task<MethodOutcome> vcs_snapshot_create(AppServer& server, kelvo_protocol::VcsSnapshotCreateParams params) {
  auto enforcing = enforce_mutation_policy(server, "vcs/snapshot/create", params);
  if (auto error = co_await std::move(enforcing)) co_return std::move(*error);
  auto locating =
      locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::SnapshotCreate);
  auto located = co_await std::move(locating);
  auto running = run_operation(std::move(located), [&params](const vc::VcsProvider& p, std::filesystem::path root) {
    return encoded(p.create_snapshot(std::move(root), params.message, params.paths));
  });
  co_return co_await std::move(running);
}

// Adds a lock to the usual order. The lock comes after locate, because the paths are relative to
// the resolved root, and before the provider starts to change files.
kelvo_base::Task<MethodOutcome> vcs_restore(AppServer& server, kelvo_protocol::VcsRestoreParams params) {
  auto enforcing = enforce_mutation_policy(server, "vcs/restore", params);
  if (auto error = co_await std::move(enforcing)) co_return std::move(*error);
  auto locating = locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::Restore);
  auto located = co_await std::move(locating);
  // Has to read located before run_operation takes it over. For "src/a.cpp" and "../b" only the
  // first is locked, yet the provider is given both and decides about the second.
  auto locking = kelvo_base::lock_changes(changed_paths(located, params.paths));
  // Held in a local until the coroutine ends, so the lock outlasts the provider's work. Discarding
  // the value would let it go before the restore began.
  auto held = co_await std::move(locking);
  auto running = run_operation(std::move(located), [&params](const vc::VcsProvider& p, std::filesystem::path root) {
    return encoded(p.restore(std::move(root), params.paths));
  });
  co_return co_await std::move(running);
}

kelvo_base::Task<MethodOutcome> vcs_lines_switch(AppServer& server, kelvo_protocol::VcsLineSwitchParams params) {
  auto enforcing = enforce_mutation_policy(server, "vcs/lines/switch", params);
  if (auto error = co_await std::move(enforcing)) co_return std::move(*error);
  auto locating = locate(server, params.workspace_id, params.root_id, params.provider_id, vc::VcsOperation::LineSwitch);
  auto located = co_await std::move(locating);
  // A switch rewrites files anywhere in the work tree.
  auto locking = kelvo_base::lock_changes(changed_paths(located, {"."}));
  // The single path "." survives normalisation, so what is locked is the root itself. As in
  // vcs_restore, the local keeps the lock until the switch has finished.
  auto held = co_await std::move(locking);
  auto running = run_operation(std::move(located), [&params](const vc::VcsProvider& p, std::filesystem::path root) {
    return encoded(p.switch_line(std::move(root), params.line_id));
  });
  co_return co_await std::move(running);
}

// Gives each sync direction its own operation, so the provider lookup can tell a fetch from a pull
// or a push.
vc::VcsOperation sync_operation(vc::VcsSyncOperation operation) {
  switch (operation) {
    case vc::VcsSyncOperation::Fetch:
      return vc::VcsOperation::SyncFetch;
    case vc::VcsSyncOperation::Pull:
      return vc::VcsOperation::SyncPull;
    case vc::VcsSyncOperation::Push:
      return vc::VcsOperation::SyncPush;
  }
  // Reached only by a value outside the three enumerators, which is then looked up as a fetch.
  return vc::VcsOperation::SyncFetch;
}

// All directions share the policy name "vcs/sync"; the direction itself is visible to the policy
// in the arguments. The mapped operation is used for the lookup, while the provider gets the
// original one.
kelvo_base::Task<MethodOutcome> vcs_sync(AppServer& server, kelvo_protocol::VcsSyncParams params) {
  auto enforcing = enforce_mutation_policy(server, "vcs/sync", params);
  if (auto error = co_await std::move(enforcing)) co_return std::move(*error);
  auto locating =
      locate(server, params.workspace_id, params.root_id, params.provider_id, sync_operation(params.operation));
  auto located = co_await std::move(locating);
  auto running = run_operation(std::move(located), [&params](const vc::VcsProvider& p, std::filesystem::path root) {
    return encoded(p.sync(std::move(root), params.operation));
  });
  co_return co_await std::move(running);
}

}  // namespace

namespace vcs_methods {
// The names of the changing methods are repeated in their enforce_mutation_policy calls, where
// they become the tool name that the policy judges. Renaming a method here means renaming it there
// too.
void register_methods(RpcRouter& router) {
  workspace_rows::typed<wp::VcsWorkspaceParams>(router, "vcs/status", &vcs_status);
  workspace_rows::typed<wp::VcsChangesListParams>(router, "vcs/changes/list", &vcs_changes_list);
  workspace_rows::typed<kelvo_protocol::VcsChangesReadParams>(router, "vcs/changes/read", &vcs_changes_read);
  workspace_rows::typed<kelvo_protocol::VcsSelectionParams>(router, "vcs/select", &vcs_select);
  workspace_rows::typed<kelvo_protocol::VcsSnapshotCreateParams>(router, "vcs/snapshot/create", &vcs_snapshot_create);
  workspace_rows::typed<kelvo_protocol::VcsRestoreParams>(router, "vcs/restore", &vcs_restore);
  workspace_rows::typed<wp::VcsWorkspaceParams>(router, "vcs/lines/list", &vcs_lines_list);
  workspace_rows::typed<kelvo_protocol::VcsLineSwitchParams>(router, "vcs/lines/switch", &vcs_lines_switch);
  workspace_rows::typed<kelvo_protocol::VcsSyncParams>(router, "vcs/sync", &vcs_sync);
}
}  // namespace vcs_methods

}  // namespace kelvo_app_server
