// The runtime's side of tool-call routing: the RoutingHost over the
// runtime's own services, and the Runtime members that route calls,
// resolve approvals and user inputs and hold the execution lease.
#include <utility>

#include "kelvo_api/command_shell.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/runner_failure.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/hooks/config.hpp"
#include "kelvo_core/hooks/lifecycle.hpp"
#include "kelvo_core/hooks/payload.hpp"
#include "kelvo_core/hooks/runner.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/teams/team_manager.hpp"
#include "kelvo_core/threads/runner_sessions.hpp"
#include "kelvo_core/tool_calls/approval_subject.hpp"
#include "kelvo_core/tool_calls/approvals.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"
#include "kelvo_core/tool_calls/results.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::runtime {

using kelvo_api::events::EventKind;
using kelvo_base::Json;
using tool_calls::RoutingSettings;

// RoutingHost over one Runtime. It holds only a reference and no state of its own, so it is cheap
// to build on a coroutine frame for a single operation, and several hosts over the same runtime
// see the same registries and tool-call state. It forwards most operations; its own logic lies in
// hook chaining, in turning thread metadata into a model selection and a remote route, in placing
// artifacts and in turning event tool failures into results. The runtime must outlive it.
class RuntimeRoutingHost : public tool_calls::RoutingHost {
 public:
  // Only the reference is stored, so this constructor does not prolong the runtime's life. Where a
  // routing may outlive its caller, tool_routing builds a derived host that also owns the runtime.
  explicit RuntimeRoutingHost(Runtime& runtime) : runtime_(runtime) {}

  // Only these fields are copied: the whole configuration is large and this
  // runs for every call.
  RoutingSettings settings() const override {
    // The workspace path is read before the lock is taken; the configuration fields are all copied
    // under one shared lock. Many calls can copy at once, and a writer that takes the mutex
    // exclusively cannot slip in between two fields, so an allowlist never comes paired with the
    // approval settings of another configuration. `config` refers to guarded data and must not be
    // used after the lock ends.
    RoutingSettings out;
    out.workspace_root = runtime_.workspace().string();
    std::shared_lock lock(runtime_.config_mutex_);
    const RuntimeConfig& config = runtime_.config_;
    out.tool_allowlist = config.tool_allowlist;
    // When normalizing yields nothing, command_shell stays empty instead of carrying the raw
    // configured text onward.
    if (auto shell = kelvo_api::command_shell::normalize_command_shell(config.command_shell)) out.command_shell = *shell;
    out.default_provider = config.provider;
    out.default_model = config.model;
    out.external_tool_timeout_seconds = config.external_tool_timeout_seconds;
    out.auto_approve = config.policy_auto_approve;
    out.plan_blocks_network = config.plan_blocks_network;
    out.artifact_output = config.file_backed_dynamic_context;
    out.runtime_profile = config.runtime_profile;
    return out;
  }

  std::shared_ptr<kelvo_api::tools::ToolExecutor> find_tool(std::string_view name) const override {
    return runtime_.tool_registry().get(name);
  }

  std::shared_ptr<const kelvo_api::tools::LateTools> late_tools() const override {
    return runtime_.tool_registry().late();
  }

  // Returned by value: the caller gets its own vector of shared pointers, so the contributors stay
  // alive while a policy decision is suspended, whatever happens to the registry's list meanwhile.
  std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>> policy_contributors() const override {
    return runtime_.registry().services().policy_contributors;
  }

  std::shared_ptr<tool_calls::RuntimeExecutionLease> execution_lease() const override {
    return runtime_.tool_call_state_->execution_lease();
  }

  bool allows_local_workspace_execution() const override {
    return runtime_.tool_call_state_->allows_local_workspace_execution();
  }

  kelvo_base::Task<void> emit(kelvo_api::events::KelvoEvent event) override {
    co_await runtime_.emit(std::move(event));
  }

  kelvo_base::Task<void> emit_durable(kelvo_api::events::KelvoEvent event) override {
    // Takes a different path from emit above, because the interface promises that a failed append
    // is thrown here while emit never fails. Swapping the two would hide a lost external tool
    // request from its caller.
    co_await runtime_.emit_external_execution(std::move(event));
  }

  kelvo_base::Task<void> persist_turn_item(std::string thread_id, std::string turn_id,
                                           kelvo_api::transcript::TranscriptItem item) override {
    co_await runtime_.persist_turn_item(std::move(thread_id), std::move(turn_id), std::move(item));
  }

  kelvo_base::Task<ThreadTurnOverrides> thread_turn_overrides(std::string thread_id) override {
    co_return co_await runtime_.thread_turn_overrides(std::move(thread_id));
  }

  kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode(std::string thread_id) override {
    co_return co_await runtime_.effective_policy_mode_for_thread(std::move(thread_id));
  }

  // Gives a name only for a thread whose member has the Teammate role; a thread without a member,
  // or a member in another role, yields none. A failed lookup also yields none, since the name
  // merely decorates the prompt and must not stop the approval from being asked.
  kelvo_base::Task<std::optional<std::string>> requester_name(std::string thread_id) override {
    std::optional<std::string> name;
    try {
      auto member = co_await runtime_.team_manager().member_for_thread(std::move(thread_id));
      if (member && member->member.role == kelvo_api::teams::TeamMemberRole::Teammate) {
        name = "team member " + member->member.name;
      }
    } catch (const std::exception&) {
      // Unnamed is still asked: the prompt shows the thread id.
    }
    co_return name;
  }

  // The "PreToolUse" handlers in configuration order, each given the input
  // the previous one left; the first block ends the run.
  kelvo_base::Task<tool_calls::PreToolUseOutcome> run_pre_tool_use(
      std::optional<std::string> workspace_root, std::string thread_id, std::string turn_id,
      std::shared_ptr<const kelvo_api::tools::ToolCall> call) override {
    hooks::HookRunIds ids{thread_id, turn_id, call->id, call->name};
    std::optional<std::filesystem::path> root;
    if (workspace_root) root = std::filesystem::path(*workspace_root);
    auto selection = hooks::matching_handlers(root, "PreToolUse", call->name);
    // Matcher problems are reported before the early return below, so a broken matcher is still
    // announced when it leaves no handler to run.
    hooks::report_matcher_problems(runtime_.event_bus(), ids, "PreToolUse", selection);
    tool_calls::PreToolUseOutcome outcome;
    // handlers_ran stays false here. That tells routing that no handler was waited on, so a
    // metadata read made earlier for this call can still be reused.
    if (selection.handlers.empty()) co_return outcome;
    outcome.handlers_ran = true;
    // The call's own arguments until a handler rewrites them.
    std::optional<Json> rewritten;
    for (auto& handler : selection.handlers) {
      // The payload is built from this reference before the handler is awaited. Example: the call
      // has {"n":1} and the first handler returns {"n":2}; the second handler is then given
      // {"n":2}, and if it returns no input, the outcome still carries {"n":2}. The lent call
      // keeps {"n":1} throughout.
      const Json& current = rewritten ? *rewritten : call->arguments.get();
      Json payload =
          hooks::hook_payload(thread_id, turn_id, workspace_root, "PreToolUse", call->id, call->name, current);
      auto decision = co_await hooks::run_handler(runtime_, ids, "PreToolUse", std::move(handler), std::move(payload));
      if (decision.block_reason) {
        // A block discards the rewrites of earlier handlers, so an outcome never carries both a
        // reason and an input. The remaining handlers do not run.
        outcome.blocked_reason = std::move(decision.block_reason);
        outcome.updated_input.reset();
        co_return outcome;
      }
      if (decision.updated_input) {
        // Copied first and moved second: the next handler reads `rewritten`, while the outcome
        // takes the decision's own value.
        rewritten = *decision.updated_input;
        outcome.updated_input = std::move(decision.updated_input);
      }
    }
    co_return outcome;
  }

  kelvo_base::Task<void> run_post_tool_use(std::optional<std::string> workspace_root, std::string thread_id,
                                           std::string turn_id, std::string call_id, std::string tool_name,
                                           std::string output) override {
    // The handlers see what the tool produced, not what it was asked.
    Json input = Json::object();
    // The output is wrapped under one key of a fresh object, so the handlers receive an object
    // even when the tool produced plain text or nothing at all.
    input["toolOutput"] = std::move(output);
    co_await hooks::run_tool_use_hooks(runtime_, "PostToolUse", std::move(thread_id), std::move(turn_id),
                                       std::move(call_id), std::move(tool_name), std::move(workspace_root),
                                       std::move(input));
  }

  kelvo_base::Task<void> run_permission_request(std::optional<std::string> workspace_root, std::string thread_id,
                                                std::string turn_id, std::string tool_name, Json payload) override {
    co_await hooks::run_lifecycle(runtime_, std::move(thread_id), std::move(turn_id), "PermissionRequest",
                                  std::move(workspace_root), std::move(tool_name), std::move(payload));
  }

  kelvo_api::tools::ToolExecutionContext tool_execution_context(std::string thread_id, std::string turn_id,
                                                                kelvo_api::policy_mode::PolicyMode mode,
                                                                std::optional<std::string> workspace_root,
                                                                std::optional<std::string> command_shell) override {
    return runtime_.tool_execution_context(std::move(thread_id), std::move(turn_id), mode, std::move(workspace_root),
                                           std::move(command_shell));
  }

  // Reads the mode on its own, for callers without a metadata read at hand. The failure is
  // swallowed because a sub-agent can still start on the default model; thread_call_facts below
  // treats an unreadable thread the same way for its selection.
  kelvo_base::Task<std::optional<kelvo_api::model_ref::ModelSelection>> parent_model_selection(
      std::string thread_id, RoutingSettings settings) override {
    std::optional<kelvo_api::inference_routing::ModelSelectionMode> mode;
    try {
      mode = co_await runtime_.selection_mode_for_thread(std::move(thread_id));
    } catch (const std::exception&) {
      mode.reset();  // an unreadable mode falls back to the settings
    }
    co_return selection_from(mode, settings);
  }

  // Separates three cases: no store means no thread can carry a binding, so the answer is Unbound;
  // a failed read becomes Failed with the error's text; a successful read is judged by
  // route_from_metadata. A read error must not end as Unbound, because an unbound thread may be
  // allowed to run its tools locally.
  kelvo_base::Task<tool_calls::RemoteRoute> remote_route_for_thread(std::string thread_id) override {
    const auto& store = runtime_.thread_store();
    if (!store) co_return tool_calls::remote_route::Unbound{};
    std::optional<std::string> failure;
    std::optional<kelvo_api::thread::ThreadMetadata> metadata;
    try {
      metadata = co_await store->load_thread_metadata(std::move(thread_id));
    } catch (const std::exception& error) {
      failure = error.what();
    }
    co_return route_from_metadata(metadata, failure);
  }

  // Runtime::thread_turn_overrides, keeping what thread_call_facts needs of
  // the same read.
  kelvo_base::Task<tool_calls::ThreadCallMetadata> thread_call_metadata(std::string thread_id, bool remote) override {
    tool_calls::ThreadCallMetadata read;
    // Set even when there is no store: that is a full answer too, and thread_call_facts can use it
    // without asking again.
    read.kept = true;
    const auto& store = runtime_.thread_store();
    if (!store) {
      if (remote) read.route = tool_calls::remote_route::Unbound{};
      co_return read;
    }
    // Not caught here, unlike in thread_call_facts: without the metadata the thread's overrides
    // are unknown, and the interface lets this read throw instead of going on with default ones.
    std::optional<kelvo_api::thread::ThreadMetadata> metadata =
        co_await store->load_thread_metadata(std::move(thread_id));
    if (metadata) read.selection_mode = Runtime::selection_mode_of(*metadata);
    // route_from_metadata moves the runner binding out of `metadata`, so code added after this
    // step must not read the binding from it.
    if (remote) read.route = route_from_metadata(metadata, std::nullopt);
    if (metadata) read.overrides = Runtime::turn_overrides_of(*metadata);
    co_return read;
  }

  kelvo_base::Task<tool_calls::ThreadCallFacts> thread_call_facts(std::string thread_id, RoutingSettings settings,
                                                                  bool remote,
                                                                  std::optional<tool_calls::ThreadCallMetadata> reuse) override {
    tool_calls::ThreadCallFacts facts;
    // Answers from the earlier read without touching the store. That read must have been made with
    // the same `remote`: had it been made with false, its route would still be NotApplicable and
    // would be passed on as such. A host that did not set `kept` has filled in only the overrides,
    // so its read cannot be used here.
    if (reuse && reuse->kept) {
      facts.parent_selection = selection_from(reuse->selection_mode, settings);
      if (remote) facts.route = std::move(reuse->route);
      co_return facts;
    }
    const auto& store = runtime_.thread_store();
    std::optional<std::string> failure;
    std::optional<kelvo_api::thread::ThreadMetadata> metadata;
    if (store) {
      try {
        metadata = co_await store->load_thread_metadata(std::move(thread_id));
      } catch (const std::exception& error) {
        // The error is kept and not thrown, because it affects the two facts differently: the
        // selection falls back to the settings, while the route, if asked for, becomes Failed and
        // carries this text.
        failure = error.what();
      }
    }
    std::optional<kelvo_api::inference_routing::ModelSelectionMode> mode;
    // A thread that was read but does not exist leaves `mode` empty, just as a failed read does,
    // and so also gets the default selection. Its route, however, is Unbound and not Failed.
    if (!failure && metadata) mode = Runtime::selection_mode_of(*metadata);
    facts.parent_selection = selection_from(mode, settings);
    if (remote) {
      if (store) {
        facts.route = route_from_metadata(metadata, failure);
      } else {
        facts.route = tool_calls::remote_route::Unbound{};
      }
    }
    co_return facts;
  }

  // A thread's mode takes precedence, and the settings count only when there is none. A mode whose
  // concrete provider or model is empty gives no selection at all, even if the settings name both.
  // From the settings, " p1 " and "m1" give p1 with m1, while a provider of blanks trims to empty
  // and gives none. Both read paths share this, so that they agree on what sub-agents inherit.
  static std::optional<kelvo_api::model_ref::ModelSelection> selection_from(
      const std::optional<kelvo_api::inference_routing::ModelSelectionMode>& mode, const RoutingSettings& settings) {
    std::optional<kelvo_api::model_ref::ModelSelection> selection;
    if (mode) {
      const auto concrete = kelvo_api::inference_routing::concrete_selection(*mode);
      if (!concrete.provider.empty() && !concrete.model_id.empty()) {
        selection = kelvo_api::model_ref::ModelSelection::kelvo(concrete.provider, concrete.model_id);
      }
      return selection;
    }
    auto provider = kelvo_base::trim(settings.default_provider);
    auto model = kelvo_base::trim(settings.default_model);
    if (!provider.empty() && !model.empty()) selection = kelvo_api::model_ref::ModelSelection::kelvo(provider, model);
    return selection;
  }

  // The order of the checks matters: a failed read first, then a chosen but unbound destination,
  // then no binding, then the binding. A thread with both a binding and a destination is therefore
  // Bound. `metadata` is not const because the binding is moved out of it; the optional stays set
  // but its binding is used up, so this may run only once per read.
  tool_calls::RemoteRoute route_from_metadata(std::optional<kelvo_api::thread::ThreadMetadata>& metadata,
                                              const std::optional<std::string>& failure) const {
    if (failure) {
      return tool_calls::remote_route::Failed{std::string(kelvo_api::remote_runner::kWorkspaceUnavailable) + *failure};
    }
    if (metadata && !metadata->runner_binding && metadata->runner_destination) {
      // The thread was created while a runner was chosen but could not be
      // bound to it; running its tools here instead would quietly bypass the
      // runner the user chose.
      return tool_calls::remote_route::Failed{std::string(kelvo_api::remote_runner::kWorkspaceUnavailable) +
                                              unbound_destination_reason(*metadata->runner_destination)};
    }
    if (!metadata || !metadata->runner_binding) return tool_calls::remote_route::Unbound{};
    return tool_calls::remote_route::Bound{std::move(*metadata->runner_binding)};
  }

  // Picks the first cause that applies, from the most basic on: the provider is missing, then no
  // working folder is known, then neither, in which case only a new thread helps. The provider is
  // looked up now, so the text reflects what is installed at this moment and not when the thread
  // was created.
  std::string unbound_destination_reason(const kelvo_api::remote_runner::RunnerDestination& destination) const {
    const auto provider = runtime_.remote_runner_provider_by_id(destination.provider_id);
    if (!provider) {
      return "remote runner provider " + kelvo_base::debug_quote(destination.provider_id) + " is not installed";
    }
    // find is called only on an object; any other config counts as having no folder. A working_dir
    // that is not a string, such as 5, counts as missing too, but that is reported only if the
    // provider has no default folder. For a destination with the id "lab" the message then names
    // the section [remote_runners.destinations.lab].
    const kelvo_base::Json* working_dir =
        destination.config.is_object() ? destination.config.find("working_dir") : nullptr;
    if ((working_dir == nullptr || !working_dir->is_string()) && !provider->default_working_directory()) {
      return "runner destination " + kelvo_base::debug_quote(destination.id) +
             " has no working folder: set config.working_dir (for example \"/workspace\") in "
             "[remote_runners.destinations." + destination.id + "]";
    }
    return "the thread is not bound to runner destination " + kelvo_base::debug_quote(destination.id) +
           "; start a new thread";
  }

  // The thread's shared runner session (started or resumed on first use) with
  // the binding's workspace and read roots inside the runner.
  kelvo_base::Task<std::shared_ptr<kelvo_api::remote_runner::RemoteWorkspace>> remote_workspace(
      std::string thread_id, kelvo_api::remote_runner::ThreadRunnerBinding binding) override {
    // May wait long while a runner starts, and its errors pass through to the caller. A missing
    // session becomes null, which the caller must tell apart from an error. The binding is lent to
    // nobody else, so its workspace and read roots are moved into the result.
    threads::ThreadRunnerSession found = co_await runtime_.runner_session_for_thread(std::move(thread_id));
    if (!found.session) co_return nullptr;
    co_return std::make_shared<kelvo_api::remote_runner::RemoteWorkspace>(
        std::move(binding.workspace), std::move(binding.read_roots), std::move(found.session));
  }

  kelvo_base::Task<std::optional<kelvo_api::artifacts::ContextArtifact>> store_context_artifact(
      kelvo_api::artifacts::NewContextArtifact artifact) override {
    const auto& placement = runtime_.context_artifacts();
    // The thread store's own artifact store comes first and ends the method, so the artifact is
    // written to one place only. `artifact` is still whole here; it is moved only on the path
    // below.
    if (placement.thread_store_own) co_return placement.thread_store_own->create(artifact);
    // The store the runtime's tools write to (an external tool's answer
    // goes where a built-in tool's would); it writes a file, off the
    // runtime's threads.
    auto access = runtime_.context_artifact_access();
    if (!access) co_return std::nullopt;
    // The job holds `access` by shared pointer and owns the artifact, so neither depends on this
    // frame while the blocking write runs on another thread.
    auto job = kelvo_base::spawn_blocking(
        [access, artifact = std::move(artifact)]() { return access->create_artifact(artifact); });
    co_return co_await std::move(job);
  }

  kelvo_base::Task<kelvo_api::tools::ToolResult> execute_agent_control_tool(std::string thread_id, std::string turn_id,
                                                                            std::string call_id, std::string tool_name,
                                                                            Json arguments) override {
    co_return co_await runtime_.execute_agent_control_tool(std::move(thread_id), std::move(turn_id),
                                                           std::move(call_id), std::move(tool_name),
                                                           std::move(arguments));
  }

  kelvo_base::Task<kelvo_api::tools::ToolResult> execute_event_tool(std::string thread_id, std::string call_id,
                                                                    std::string tool_name, Json arguments) override {
    // Subscriptions live in the runtime's own registry, whose clock delivers
    // them and which forgets a thread's subscriptions when it is interrupted.
    std::optional<std::string> failure;
    // Only these two tools need a live lease and an accepting runtime. Any other event tool skips
    // both checks and still works while the runtime is quiescing.
    const bool gated = tool_name == "subscribe_event" || tool_name == "publish_event";
    if (gated) {
      if (auto lease = runtime_.tool_call_state_->execution_lease()) {
        try {
          lease->require_live();
        } catch (const kelvo_base::Error& error) {
          failure = error.what();
        }
      }
    }
    // Tested after the lease, so a lost lease is reported as such even if the runtime is quiescing
    // as well. Either failure skips the call below, so nothing is subscribed or published.
    if (!failure && gated && !runtime_.is_accepting()) failure = "runtime is quiescing";
    kelvo_api::tools::ToolResult result;
    result.call_id = std::move(call_id);
    // Copied and not moved, because the name is still needed for the call below, which then takes
    // it.
    result.name = tool_name;
    if (!failure) {
      try {
        result.data = co_await runtime_.execute_event_tool(std::move(thread_id), std::move(tool_name), std::move(arguments));
      } catch (const kelvo_base::Error& error) {
        failure = error.what();
      } catch (const kelvo_base::JsonError& error) {
        failure = error.what();
      }
    }
    // A failure replaces the data with an object holding the message, for example {"error":
    // "runtime is quiescing"}, and marks the result. The output is then written from the data on
    // both paths, so text and data cannot disagree.
    if (failure) {
      result.data = Json{{"error", *failure}};
      result.is_error = true;
    }
    result.output = kelvo_base::to_json_string(result.data);
    co_return result;
  }

  std::shared_ptr<const kelvo_api::version_control::VcsProviderResolver> vcs_resolver() const override {
    return std::make_shared<const kelvo_api::version_control::RegistryVcsProviderResolver>(
        runtime_.registry().version_control_resolver());
  }

  kelvo_base::Task<void> register_pending_external_tool_call(std::string request_id,
                                                             PendingExternalToolCall call) override {
    co_await runtime_.register_pending_external_tool_call(std::move(request_id), std::move(call));
  }

  kelvo_base::Task<std::optional<PendingExternalToolCall>> take_pending_external_tool_call(
      std::string request_id) override {
    co_return co_await runtime_.take_pending_external_tool_call(std::move(request_id));
  }

 private:
  Runtime& runtime_;
};

// The host lives in this coroutine's frame and is lent to the routing, which is awaited here and
// so ends first. The local `state` keeps the tool-call state alive across suspensions, but nothing
// here holds the runtime, which the caller must keep alive.
kelvo_base::Task<kelvo_api::transcript::ToolResultRecord> Runtime::route_tool_call(
    std::string thread_id, std::string turn_id, kelvo_api::inference_events::ToolCallCompleted call,
    std::optional<kelvo_base::DateTime> deadline, std::optional<std::string> workspace_root,
    std::shared_ptr<tool_calls::ToolResultSlot> slot) {
  auto state = tool_call_state_;
  RuntimeRoutingHost host(*this);
  co_return co_await tool_calls::route_tool_call(host, *state, std::move(thread_id), std::move(turn_id),
                                                 std::move(call), deadline, std::move(workspace_root),
                                                 std::move(slot));
}

Runtime::ToolRouting Runtime::tool_routing() {
  // Routings that run as tasks of their own hold the runtime through the
  // host while they unwind.
  struct OwningHost final : RuntimeRoutingHost {
    // The base is initialized before the member, so the runtime is dereferenced before the pointer
    // is moved away. Turning this into an assignment in another order would dereference an empty
    // pointer.
    explicit OwningHost(std::shared_ptr<Runtime> runtime) : RuntimeRoutingHost(*runtime), owner(std::move(runtime)) {}
    std::shared_ptr<Runtime> owner;
  };
  std::shared_ptr<tool_calls::RoutingHost> host;
  // Without a shared owner there is nothing to hold, so the plain host is used and the runtime
  // must then outlive every routing started with it.
  if (auto self = shared_self()) {
    host = std::make_shared<OwningHost>(std::move(self));
  } else {
    host = std::make_shared<RuntimeRoutingHost>(*this);
  }
  return ToolRouting{std::move(host), tool_call_state_};
}

kelvo_base::Task<std::vector<kelvo_api::transcript::ToolResultRecord>> Runtime::route_tool_calls(
    std::string thread_id, std::string turn_id, std::vector<kelvo_api::inference_events::ToolCallCompleted> calls,
    std::optional<kelvo_base::DateTime> deadline, std::optional<std::string> workspace_root, bool concurrent) {
  // Uses tool_routing and not a host on this frame, because the tasks of a batch may outlast the
  // frame when the round is dropped.
  ToolRouting routing = tool_routing();
  co_return co_await tool_calls::route_tool_calls(std::move(routing.host), std::move(routing.state),
                                                  std::move(thread_id), std::move(turn_id), std::move(calls), deadline,
                                                  std::move(workspace_root), concurrent);
}

namespace {

// Decides a sub-agent's calls as calls of the thread whose tool started it:
// under that thread's mode, through its approval flow. The approval is
// keyed by the child's thread and call, so that two children never share
// one.
class RuntimeDelegatedToolAuthorizer final : public kelvo_api::tools::DelegatedToolAuthorizer {
 public:
  // shared_self is stored as a weak pointer, so an authorizer kept by a tool's context does not by
  // itself keep the runtime alive.
  RuntimeDelegatedToolAuthorizer(Runtime& runtime, std::string thread_id, std::string turn_id,
                                 std::optional<std::string> workspace_root)
      : runtime_(runtime),
        owner_(runtime.shared_self()),
        thread_id_(std::move(thread_id)),
        turn_id_(std::move(turn_id)),
        root_(std::move(workspace_root)) {}

  // Returns nothing when the call may run and the refusal's text when it may not. An error thrown
  // while reading the mode or deciding passes through, so it is never mistaken for permission.
  kelvo_base::Task<std::optional<std::string>> authorize(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolSource source,
                                                         std::string requester_thread_id,
                                                         std::string requester) const override {
    // Holds the runtime for the whole decision, which can wait on a person's answer. `host` and
    // `state` below refer into it. A runtime without a shared owner is used through the reference
    // and must outlive the call.
    std::shared_ptr<Runtime> keep = owner_.lock();
    Runtime& runtime = keep ? *keep : runtime_;
    RuntimeRoutingHost host(runtime);
    tool_calls::ToolCallState& state = runtime.tool_call_state();
    // Child "t2" with call "c7" becomes "t2/c7", so the same call id from child "t3" stays
    // distinct under the shared parent thread and turn. This must come before the decision, the
    // event and the approval, so that all three name the call alike.
    call.id = requester_thread_id + "/" + call.id;
    call.thread_id = thread_id_;
    call.turn_id = turn_id_;
    const RoutingSettings settings = host.settings();
    const auto mode = co_await host.effective_policy_mode(thread_id_);
    auto context = host.tool_execution_context(thread_id_, turn_id_, mode, root_, settings.command_shell);
    tool_calls::PolicyFacts facts = tool_calls::policy_facts(nullptr, settings, mode, context);
    // Overwrites the source in the facts with the one the caller passed, since policy_facts was
    // given a null first argument here. It has to be set before the facts are moved into the
    // decision.
    facts.source = source;
    const auto decision = co_await tool_calls::DefaultPolicyGate::decide_with_contributors(
        std::make_shared<const kelvo_api::tools::ToolCall>(call), context, mode, host.policy_contributors(),
        std::move(facts));
    {
      kelvo_api::policy_mode::PolicyDecisionRecorded recorded;
      recorded.thread_id = thread_id_;
      recorded.turn_id = turn_id_;
      recorded.tool_id = call.id;
      recorded.tool_name = call.name;
      recorded.mode = mode;
      recorded.decision = decision;
      recorded.timestamp = kelvo_base::DateTime::now_utc();
      // Announced before the decision is acted on, so denials and calls that need no approval are
      // recorded as well as those that ask.
      co_await host.emit(kelvo_api::events::make_event<EventKind::PolicyDecisionRecorded>(std::move(recorded)));
    }
    using Decision = kelvo_api::policy_mode::PolicyDecision;
    if (const auto* denied = std::get_if<Decision::Denied>(&decision.value)) {
      co_return "policy denied tool call: " + denied->reason;
    }
    if (const auto* ask = std::get_if<Decision::RequiresApproval>(&decision.value)) {
      // Built while `call` is still whole; three lines on it is moved into the shared copy. The
      // requester fields tell whoever answers which child asks, since the call itself now carries
      // the parent's thread id.
      auto subject = tool_calls::approval_subject(call, source, root_);
      subject.requester_thread_id = std::move(requester_thread_id);
      subject.requester = std::move(requester);
      auto shared = std::make_shared<const kelvo_api::tools::ToolCall>(std::move(call));
      auto asking = tool_calls::request_tool_approval(host, state, std::move(shared), std::move(context), ask->reason,
                                                      root_, std::move(subject));
      const auto outcome = co_await std::move(asking);
      // Refused and cancelled get different texts, so the sub-agent can tell a person's no from a
      // question that was never answered. Any other outcome falls through to permission.
      if (outcome == tool_calls::ApprovalOutcome::Refused) co_return "policy rejected tool call: approval denied";
      if (outcome == tool_calls::ApprovalOutcome::Cancelled) {
        co_return "policy rejected tool call: approval request was cancelled before an answer";
      }
    }
    co_return std::nullopt;
  }

 private:
  Runtime& runtime_;
  std::weak_ptr<Runtime> owner_;
  std::string thread_id_;
  std::string turn_id_;
  std::optional<std::string> root_;
};

}  // namespace

// Binds the authorizer to the parent's thread, turn and root once; the sub-agent's own thread is
// named only later, with each call.
std::shared_ptr<kelvo_api::tools::DelegatedToolAuthorizer> Runtime::delegated_tool_authorizer(
    std::string thread_id, std::string turn_id, std::optional<std::string> workspace_root) {
  return std::make_shared<RuntimeDelegatedToolAuthorizer>(*this, std::move(thread_id), std::move(turn_id),
                                                          std::move(workspace_root));
}

kelvo_base::Task<void> Runtime::auto_resolve_pending_tool_approvals() {
  auto state = tool_call_state_;
  RuntimeRoutingHost host(*this);
  co_await tool_calls::auto_resolve_pending_tool_approvals(host, *state);
}

kelvo_base::Task<bool> Runtime::request_app_server_tool_approval(kelvo_api::tools::ToolCall call,
                                                                 std::optional<std::string> reason) {
  auto state = tool_call_state_;
  RuntimeRoutingHost host(*this);
  co_return co_await tool_calls::request_app_server_tool_approval(host, *state, std::move(call), std::move(reason));
}

kelvo_base::Task<bool> Runtime::resolve_tool_approval(std::string thread_id, std::string turn_id,
                                                      std::string approval_id, bool approved) {
  auto state = tool_call_state_;
  RuntimeRoutingHost host(*this);
  co_return co_await tool_calls::resolve_tool_approval(host, *state, std::move(thread_id), std::move(turn_id),
                                                       std::move(approval_id), approved);
}

// Searches by approval id alone, for callers that do not know the thread and turn. The first match
// is returned and the search ends; no match gives none. Looking it up does not answer the
// approval.
kelvo_base::Task<std::optional<kelvo_api::events::core_events::ApprovalRequested>> Runtime::find_pending_tool_approval(
    std::string approval_id) {
  auto state = tool_call_state_;
  for (auto& [key, entry] : co_await state->approval_snapshot()) {
    if (entry.request.approval_id == approval_id) co_return std::move(entry.request);
  }
  co_return std::nullopt;
}

kelvo_base::Task<std::vector<kelvo_api::events::core_events::ApprovalRequested>> Runtime::pending_tool_approvals(
    std::string thread_id) {
  auto state = tool_call_state_;
  co_return co_await tool_calls::pending_tool_approvals(*state, std::move(thread_id));
}

// Returns false, with no event, when nothing is pending under this exact thread, turn and request.
// The key is built from copies, because the same ids are moved into the event afterwards.
kelvo_base::Task<bool> Runtime::resolve_user_input(std::string thread_id, std::string turn_id,
                                                   std::string request_id, Json answers) {
  auto state = tool_call_state_;
  tool_calls::ApprovalKey key(thread_id, turn_id, request_id);
  // Taken before the first announcement, so that of two answers to one request the later finds no
  // entry and returns false.
  auto taken = co_await state->take_user_input(std::move(key));
  if (!taken) co_return false;
  kelvo_api::events::core_events::UserInputResolved resolved;
  resolved.thread_id = std::move(thread_id);
  resolved.turn_id = std::move(turn_id);
  resolved.request_id = std::move(request_id);
  resolved.answers = answers;
  resolved.timestamp = kelvo_base::DateTime::now_utc();
  auto event = kelvo_api::events::make_event<EventKind::UserInputResolved>(std::move(resolved));
  // The event goes out before the responder is woken, so listeners see the input resolved before
  // anything the waiting tool does next. The answers are copied into the event and moved to the
  // responder; without a responder the event alone closes the request.
  co_await emit(std::move(event));
  if (taken->responder) taken->responder->send(std::move(answers));
  co_return true;
}

std::optional<PendingPlanExit> Runtime::pending_plan_exit(const std::string& thread_id) const {
  return tool_call_state_->plan_exit(thread_id);
}

// Unlike pending_plan_exit, which only looks, this hands the plan exit over, so use it only when
// about to act on it.
std::optional<PendingPlanExit> Runtime::take_pending_plan_exit(const std::string& thread_id) {
  return tool_call_state_->take_plan_exit(thread_id);
}

void Runtime::set_execution_lease(std::shared_ptr<tool_calls::RuntimeExecutionLease> lease) {
  tool_call_state_->set_execution_lease(std::move(lease));
}

// A runtime without a lease passes. With one, require_live throws once the lease is no longer
// live, so callers must run this before the work it guards.
void Runtime::ensure_execution_authority() const {
  if (auto lease = tool_call_state_->execution_lease()) lease->require_live();
}

bool Runtime::withholds_tool_result_images(std::string_view engine_selector, std::string_view model) const {
  std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine;
  try {
    engine = engine_for(engine_selector);
  } catch (const kelvo_base::Error&) {
    // no such engine: it withholds nothing
    return false;
  }
  // The engine reports whether it accepts such images, and the answer is negated: true for a model
  // means nothing is withheld. A null engine counts like a missing one, giving false.
  return engine && !engine->tool_result_image_input(model);
}

void Runtime::set_local_workspace_execution(bool allowed) {
  // Stored in the shared tool-call state, which allows_local_workspace_execution reads on each
  // call, so hosts that already exist see the change too.
  tool_call_state_->set_allows_local_workspace_execution(allowed);
}

}  // namespace kelvo_core::runtime
