// What tool-call routing and execution need from the rest of the runtime,
// as one interface: the runtime implements it over its own services, tests
// over small fakes. Every operation may be called from many routings at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/events/event.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/policy_mode_gate.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/runtime/pending_interactions.hpp"
#include "kelvo_core/runtime/turn_types.hpp"

namespace kelvo_core::tool_calls {

class RuntimeExecutionLease;

// The copy of the runtime settings that one call uses from validation on.
struct RoutingSettings {
  std::vector<std::string> tool_allowlist;  // empty: every tool
  std::optional<std::string> workspace_root;
  std::optional<std::string> command_shell;
  std::string default_provider;
  std::string default_model;
  std::uint64_t external_tool_timeout_seconds = 300;
  kelvo_api::policy_mode::UserAutoApprove auto_approve{};  // approved ahead per mode
  bool plan_blocks_network = false;                        // plan mode refuses network-like tools
  bool artifact_output = true;  // large outputs may be stored as context artifacts
  kelvo_api::inference_request::RuntimeProfile runtime_profile =
      kelvo_api::inference_request::RuntimeProfile::Interactive;
};

// What the "PreToolUse" handlers decided.
struct PreToolUseOutcome {
  std::optional<std::string> blocked_reason;   // a handler blocked the call
  std::optional<kelvo_base::Json> updated_input;  // the last input a handler returned
  // A handler ran: the call waited on it, and what was read before may have
  // changed meanwhile.
  bool handlers_ran = false;
};

// Whether a call must run in the thread's remote runner workspace.
namespace remote_route {
struct NotApplicable {};
struct Failed {
  std::string message;
};
struct Unbound {};
struct Bound {
  kelvo_api::remote_runner::ThreadRunnerBinding binding;
};
}  // namespace remote_route
using RemoteRoute = std::variant<remote_route::NotApplicable, remote_route::Failed, remote_route::Unbound,
                                 remote_route::Bound>;

// A call's read of its thread's metadata for the overrides. A host that
// takes from the same read what thread_call_facts needs sets `kept`; routing
// hands it back when nothing waited in between.
struct ThreadCallMetadata {
  runtime::ThreadTurnOverrides overrides;
  bool kept = false;
  std::optional<kelvo_api::inference_routing::ModelSelectionMode> selection_mode;
  RemoteRoute route = remote_route::NotApplicable{};  // asked for a remote-workspace tool only
};

// What a call needs from its thread's metadata just before it is decided.
struct ThreadCallFacts {
  std::optional<kelvo_api::model_ref::ModelSelection> parent_selection;
  RemoteRoute route = remote_route::NotApplicable{};
};

class RoutingHost {
 public:
  virtual ~RoutingHost() = default;

  virtual RoutingSettings settings() const = 0;
  // Null for an unregistered name.
  virtual std::shared_ptr<kelvo_api::tools::ToolExecutor> find_tool(std::string_view name) const = 0;
  // Where tools of sources still starting join; null when there are none.
  virtual std::shared_ptr<const kelvo_api::tools::LateTools> late_tools() const { return nullptr; }
  virtual std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>> policy_contributors() const = 0;
  // Null when the runtime holds no lease.
  virtual std::shared_ptr<RuntimeExecutionLease> execution_lease() const = 0;
  // Whether threads without a runner binding may run workspace tools locally.
  virtual bool allows_local_workspace_execution() const = 0;

  // Publishes (and persists) one event. Never fails.
  virtual kelvo_base::Task<void> emit(kelvo_api::events::KelvoEvent event) = 0;
  // The event path with lease checks for external tool requests: appended to
  // the thread's log, then published. Throws when appending fails.
  virtual kelvo_base::Task<void> emit_durable(kelvo_api::events::KelvoEvent event) = 0;
  // Persists one transcript item of the turn. Throws on failure.
  virtual kelvo_base::Task<void> persist_turn_item(std::string thread_id, std::string turn_id,
                                                   kelvo_api::transcript::TranscriptItem item) = 0;

  // Throws when the thread's metadata cannot be read.
  virtual kelvo_base::Task<runtime::ThreadTurnOverrides> thread_turn_overrides(std::string thread_id) = 0;
  virtual kelvo_base::Task<kelvo_api::policy_mode::PolicyMode> effective_policy_mode(std::string thread_id) = 0;
  // The name an approval prompt gives the thread when it is not the user's
  // own (a team member's); none otherwise. Never fails.
  virtual kelvo_base::Task<std::optional<std::string>> requester_name(std::string thread_id) {
    (void)thread_id;
    co_return std::nullopt;
  }

  // The hooks are lent the call (never null; its arguments may be huge): a
  // rewrite comes back in the outcome, the call itself stays as it is.
  virtual kelvo_base::Task<PreToolUseOutcome> run_pre_tool_use(
      std::optional<std::string> workspace_root, std::string thread_id, std::string turn_id,
      std::shared_ptr<const kelvo_api::tools::ToolCall> call) = 0;
  // The handlers of the call with that id, given the tool's output (its
  // arguments went to the tool). Outcomes are ignored; never fails.
  virtual kelvo_base::Task<void> run_post_tool_use(std::optional<std::string> workspace_root, std::string thread_id,
                                                   std::string turn_id, std::string call_id, std::string tool_name,
                                                   std::string output) = 0;
  // The "PermissionRequest" hooks; outcome not used; never fails.
  virtual kelvo_base::Task<void> run_permission_request(std::optional<std::string> workspace_root,
                                                        std::string thread_id, std::string turn_id,
                                                        std::string tool_name, kelvo_base::Json payload) = 0;

  virtual kelvo_api::tools::ToolExecutionContext tool_execution_context(
      std::string thread_id, std::string turn_id, kelvo_api::policy_mode::PolicyMode mode,
      std::optional<std::string> workspace_root, std::optional<std::string> command_shell) = 0;
  // The model selection that sub-agents of the thread inherit, or none.
  virtual kelvo_base::Task<std::optional<kelvo_api::model_ref::ModelSelection>> parent_model_selection(
      std::string thread_id, RoutingSettings settings) = 0;

  // Unbound, bound or failed for a tool that uses the remote workspace.
  virtual kelvo_base::Task<RemoteRoute> remote_route_for_thread(std::string thread_id) = 0;
  // thread_turn_overrides, with what the host keeps of the read (the route
  // only when `remote`).
  virtual kelvo_base::Task<ThreadCallMetadata> thread_call_metadata(std::string thread_id, bool remote) {
    (void)remote;
    ThreadCallMetadata read;
    read.overrides = co_await thread_turn_overrides(std::move(thread_id));
    co_return read;
  }
  // The two above together (the route only when `remote`); a host may answer
  // both from one read of the thread's metadata, or from `reuse`, a read made
  // for this call that nothing long has followed.
  virtual kelvo_base::Task<ThreadCallFacts> thread_call_facts(std::string thread_id, RoutingSettings settings,
                                                              bool remote, std::optional<ThreadCallMetadata> reuse) {
    (void)reuse;
    ThreadCallFacts facts;
    facts.parent_selection = co_await parent_model_selection(thread_id, std::move(settings));
    if (remote) facts.route = co_await remote_route_for_thread(std::move(thread_id));
    co_return facts;
  }
  // The bound thread's live workspace; null when it has no session; throws
  // when the session cannot be had.
  virtual kelvo_base::Task<std::shared_ptr<kelvo_api::remote_runner::RemoteWorkspace>> remote_workspace(
      std::string thread_id, kelvo_api::remote_runner::ThreadRunnerBinding binding) = 0;

  // Stores a large output; none when the runtime has no artifact store (the
  // output is then capped instead); throws when storing fails.
  virtual kelvo_base::Task<std::optional<kelvo_api::artifacts::ContextArtifact>> store_context_artifact(
      kelvo_api::artifacts::NewContextArtifact artifact) = 0;

  // The resolver of the workspace's version-control provider; null when the
  // runtime has none (no change baselines are then taken).
  virtual std::shared_ptr<const kelvo_api::version_control::VcsProviderResolver> vcs_resolver() const {
    return nullptr;
  }

  // The runtime's table of calls that a client answers.
  virtual kelvo_base::Task<void> register_pending_external_tool_call(std::string request_id,
                                                                     runtime::PendingExternalToolCall call) = 0;
  virtual kelvo_base::Task<std::optional<runtime::PendingExternalToolCall>> take_pending_external_tool_call(
      std::string request_id) = 0;

  // Tools the runtime answers itself. Never fail: failures are error results.
  virtual kelvo_base::Task<kelvo_api::tools::ToolResult> execute_agent_control_tool(
      std::string thread_id, std::string turn_id, std::string call_id, std::string tool_name,
      kelvo_base::Json arguments) = 0;
  virtual kelvo_base::Task<kelvo_api::tools::ToolResult> execute_event_tool(std::string thread_id,
                                                                            std::string call_id,
                                                                            std::string tool_name,
                                                                            kelvo_base::Json arguments) = 0;
};

}  // namespace kelvo_core::tool_calls
