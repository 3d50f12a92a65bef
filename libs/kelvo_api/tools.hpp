// Tools: how every tool a model can call is described, called and run.
//
// A tool (built in, contributed by an extension, served by an MCP server or
// forwarded to a process extension) is a ToolExecutor. Contributors register
// executors into the runtime's ToolRegistry once, while the runtime is
// built; the turn engine, the app server, sub-agents and the discovery
// catalogue then only read it. Each call reaches its executor as a ToolCall
// together with a ToolExecutionContext: the call's thread and turn, the
// policy mode in force and the shared services the tool may use.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

// Services a context only carries; tools that use one include its header.
namespace kelvo_api::artifacts {
class ContextArtifactAccess;
}
namespace kelvo_api::goals {
class ThreadGoalController;
}
namespace kelvo_api::remote_runner {
class RemoteWorkspace;
}
namespace kelvo_api::trace {
class SubagentTraceSink;
}
namespace kelvo_api::subagents::swarm {
class AgentSwarmProgressSink;
}
namespace kelvo_api::discovery {
struct DiscoveryCatalogItem;
}

namespace kelvo_api::tools {

// ---------------------------------------------------------------------------
// Execution context

// The workspace folder that file tools are confined to.
class ScopedWorkspaceHandle {
 public:
  virtual ~ScopedWorkspaceHandle() = default;
  // A fresh copy of the confining folder's path.
  virtual std::filesystem::path workspace_root() const = 0;
};

// Starts processes for exec and shell tools.
class ScopedProcessRunner {
 public:
  virtual ~ScopedProcessRunner() = default;
  // Fixed per implementation; the local runner answers "local-process".
  virtual std::string runner_name() const = 0;
};

// The runtime's one tool-execution barrier, carried in every context it
// builds. The runtime derives its barrier from this; tools and contexts only
// pass it on.
class ToolExecutionBarrier {
 public:
  virtual ~ToolExecutionBarrier() = default;
};

// Where a running call streams its output as it comes, for clients to show
// while the call runs; the call's result still carries the output the model
// sees. Safe for concurrent use.
class ToolOutputSink {
 public:
  virtual ~ToolOutputSink() = default;
  // A new piece of the output of the call `call_id`, appended to what came
  // before. A piece that cannot be delivered is dropped: it never fails the
  // call.
  virtual kelvo_base::Task<void> output_delta(std::string call_id, std::string delta) = 0;
};

// The shared services of a call without its identity: what an agent swarm
// hands on to its children. Copies share the services.
class DelegatedToolAuthorizer;

struct ToolExecutionHandles {
  std::shared_ptr<ScopedWorkspaceHandle> workspace;
  std::shared_ptr<remote_runner::RemoteWorkspace> remote_workspace;
  std::shared_ptr<ScopedProcessRunner> process_runner;
  std::shared_ptr<trace::SubagentTraceSink> subagent_trace_sink;
  std::shared_ptr<artifacts::ContextArtifactAccess> context_artifacts;
  std::shared_ptr<goals::ThreadGoalController> goal_controller;
  std::shared_ptr<subagents::swarm::AgentSwarmProgressSink> swarm_progress_sink;
  std::optional<model_ref::ModelSelection> parent_model_selection;
  std::shared_ptr<ToolExecutionBarrier> execution_barrier;
  std::shared_ptr<DelegatedToolAuthorizer> authorizer{};
  policy_mode::PolicyMode policy_mode = policy_mode::PolicyMode::Default;  // the parent call's
};

// What a tool receives for one call. A plain value owned by the call;
// copies share the services (which must be safe for concurrent use). Every
// handle may be null; tools that need one ask with require_*, which fails
// with a fixed message the tool turns into a failed call.
struct ToolExecutionContext {
  ToolExecutionContext() = default;
  // A context for one call with every optional service empty.
  ToolExecutionContext(std::string thread_id, std::string turn_id,
                       policy_mode::PolicyMode policy_mode = policy_mode::PolicyMode::Default);

  std::string thread_id;
  std::string turn_id;  // "slash-command" for direct calls through the app server
  // Shell tools trim it with command_shell::normalize_command_shell; none
  // means each shell tool uses its own fallback.
  std::optional<std::string> command_shell;
  std::shared_ptr<ScopedWorkspaceHandle> workspace;
  std::shared_ptr<remote_runner::RemoteWorkspace> remote_workspace;  // set when the call runs on a remote runner
  std::shared_ptr<ScopedProcessRunner> process_runner;
  std::shared_ptr<trace::SubagentTraceSink> subagent_trace_sink;
  std::shared_ptr<artifacts::ContextArtifactAccess> context_artifacts;
  std::shared_ptr<goals::ThreadGoalController> goal_controller;
  std::shared_ptr<subagents::swarm::AgentSwarmProgressSink> swarm_progress_sink;
  std::optional<model_ref::ModelSelection> parent_model_selection;  // inherited by sub-agents
  std::shared_ptr<ToolExecutionBarrier> execution_barrier;
  // Decides the calls sub-agents make for this call's thread; null where
  // nothing stands behind the call to decide them.
  std::shared_ptr<DelegatedToolAuthorizer> authorizer{};
  // Takes the live output of the call; null where nothing reports it.
  std::shared_ptr<ToolOutputSink> output_sink{};
  // Whole seconds left before the turn's deadline: at least 1 while time is
  // left, 0 once it has passed; none without a deadline.
  std::optional<std::uint64_t> deadline_seconds;
  policy_mode::PolicyMode policy_mode = policy_mode::PolicyMode::Default;

  // Builders: each returns the context with one field set, releasing what
  // was set before. A shell that is empty or all white space leaves the
  // context unchanged; any other value is stored as given, untrimmed.
  ToolExecutionContext with_command_shell(std::string_view shell) const &;
  ToolExecutionContext with_command_shell(std::string_view shell) &&;
  ToolExecutionContext with_workspace_handle(std::shared_ptr<ScopedWorkspaceHandle> handle) const &;
  ToolExecutionContext with_workspace_handle(std::shared_ptr<ScopedWorkspaceHandle> handle) &&;
  ToolExecutionContext with_remote_workspace(std::shared_ptr<remote_runner::RemoteWorkspace> workspace) const &;
  ToolExecutionContext with_remote_workspace(std::shared_ptr<remote_runner::RemoteWorkspace> workspace) &&;
  ToolExecutionContext with_process_runner(std::shared_ptr<ScopedProcessRunner> runner) const &;
  ToolExecutionContext with_process_runner(std::shared_ptr<ScopedProcessRunner> runner) &&;
  ToolExecutionContext with_subagent_trace_sink(std::shared_ptr<trace::SubagentTraceSink> sink) const &;
  ToolExecutionContext with_subagent_trace_sink(std::shared_ptr<trace::SubagentTraceSink> sink) &&;
  ToolExecutionContext with_context_artifacts(std::shared_ptr<artifacts::ContextArtifactAccess> access) const &;
  ToolExecutionContext with_context_artifacts(std::shared_ptr<artifacts::ContextArtifactAccess> access) &&;
  ToolExecutionContext with_goal_controller(std::shared_ptr<goals::ThreadGoalController> controller) const &;
  ToolExecutionContext with_goal_controller(std::shared_ptr<goals::ThreadGoalController> controller) &&;
  ToolExecutionContext with_swarm_progress_sink(std::shared_ptr<subagents::swarm::AgentSwarmProgressSink> sink) const &;
  ToolExecutionContext with_swarm_progress_sink(std::shared_ptr<subagents::swarm::AgentSwarmProgressSink> sink) &&;
  ToolExecutionContext with_parent_model_selection(model_ref::ModelSelection selection) const &;
  ToolExecutionContext with_parent_model_selection(model_ref::ModelSelection selection) &&;

  // One more reference to the handle; throws kelvo_base::Error with
  // "workspace handle is not available", "process runner is not available",
  // "goal controller is not available" or "context artifact store is not
  // available" when it is absent.
  std::shared_ptr<ScopedWorkspaceHandle> require_workspace() const;
  std::shared_ptr<ScopedProcessRunner> require_process_runner() const;
  std::shared_ptr<goals::ThreadGoalController> require_goal_controller() const;
  std::shared_ptr<artifacts::ContextArtifactAccess> require_context_artifacts() const;
};

// ---------------------------------------------------------------------------
// Tools, contributors and the registry

// One tool. Shared between threads and executed concurrently (by different
// turns, and within a turn as its execution mode allows), so implementations
// must be safe for concurrent use.
// Where a tool comes from, as the policy gate judges it: a built-in tool by
// its name and arguments, an extension's tool by what its server declares,
// since its name says nothing about what it does.
enum class ToolSource : std::uint8_t {
  BuiltIn,
  Extension,          // an MCP server's or a process extension's tool
  ReadOnlyExtension,  // an extension tool its server marks read-only
};

// Decides a call that a sub-agent makes on behalf of a thread, as a call of
// that thread would be decided: under the thread's policy mode and, where
// the mode asks, by asking the thread's user, with the sub-agent named as
// the requester. Nothing when the call may run, else why it may not.
class DelegatedToolAuthorizer {
 public:
  virtual ~DelegatedToolAuthorizer() = default;
  virtual kelvo_base::Task<std::optional<std::string>> authorize(ToolCall call, ToolSource source,
                                                                  std::string requester_thread_id,
                                                                  std::string requester) const = 0;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // A fresh copy of the tool's definition.
  virtual ToolSpec spec() const = 0;
  virtual ToolExecutionMode execution_mode() const = 0;
  virtual ToolSource source() const { return ToolSource::BuiltIn; }
  // What a call does beyond its result; the tool says it once, here.
  virtual ToolEffect effect() const { return ToolEffect::None; }
  // Runs one call. Failure: throws kelvo_base::Error whose message the
  // runtime reports as the failed call. Cancelled at a suspension point
  // when the turn is interrupted.
  virtual kelvo_base::Task<ToolResult> execute(ToolCall call, ToolExecutionContext context) const = 0;
};

class ToolRegistry;

// A provider of tools, registered in the extension registry.
class ToolContributor {
 public:
  virtual ~ToolContributor() = default;

  // For example "builtin-echo" or "mcp-tools".
  virtual std::string id() const = 0;
  // Registers the contributor's tools one by one with register_tool and
  // lets the first registration error through unchanged; tools registered
  // before it stay.
  virtual void contribute(ToolRegistry &registry) const = 0;
  // The thread left memory (unloaded or retired): drop what the tools keep
  // for it, such as its running command sessions. Default: nothing.
  virtual void thread_unloaded(std::string_view thread_id) const noexcept { (void)thread_id; }
};

class LateTools;

// Tool name -> executor, ordered by name byte by byte. Filled while the
// runtime is built, then only read; it has no lock, so a caller that
// changes a shared registry must hold it exclusively. Tools of sources that
// answer later join through the attached LateTools (thread-safe); a name
// registered here wins over a late one. Each tool's spec is asked for once,
// when it is registered (a late tool's when its set changes), and normalised
// once, when specs are first asked for: a tool's spec must not change while
// it is registered.
class ToolRegistry {
 public:
  // Adds the executor under its spec's name. Throws kelvo_base::Error
  // `tool "<name>" is already registered` (the name escaped as a debug
  // string) when the name is present, leaving the registry unchanged.
  // Both refuse a null executor with std::invalid_argument.
  void register_tool(std::shared_ptr<ToolExecutor> executor);
  // Adds the executor under its spec's name, releasing any executor
  // registered under that name before.
  void replace(std::shared_ptr<ToolExecutor> executor);
  // Exact, case-sensitive lookup; null when absent.
  std::shared_ptr<ToolExecutor> get(std::string_view name) const;
  // The effect the tool of that name declares; None when absent.
  ToolEffect effect(std::string_view name) const;
  // Every registered tool's spec in name order, normalised for models.
  std::vector<ToolSpec> specs() const;
  // As specs, for a model whose edit tool is `edit_tool`: with "patch" the
  // specs "edit", "write_file" and "multi_edit" are left out; any other
  // value, or none, keeps every spec. Both schema policies give the same
  // normalised specs.
  std::vector<ToolSpec> specs_for_edit_tool_with_schema_policy(std::optional<std::string_view> edit_tool,
                                                               inference_request::ToolSchemaPolicy policy) const;

  // The registered tools only, not the late ones.
  bool empty() const noexcept { return tools_.empty(); }
  std::size_t size() const noexcept { return tools_.size(); }

  // While the runtime is built: where later tools join. Attaching a second,
  // different set throws std::logic_error.
  void attach_late(std::shared_ptr<const LateTools> late);
  const std::shared_ptr<const LateTools>& late() const noexcept { return late_; }

 private:
  struct Registered {
    std::shared_ptr<ToolExecutor> executor;
    ToolSpec spec;  // as the tool gave it when it was registered
  };
  // The normalised specs, built when specs are first asked for after a
  // change. A copy of the registry starts with a cache of its own, empty.
  struct SpecCache {
    SpecCache() = default;
    SpecCache(const SpecCache&) {}
    SpecCache& operator=(const SpecCache&) {
      reset();
      return *this;
    }
    void reset();

    std::mutex mutex;
    std::atomic<bool> ready{false};   // `registered` matches the registered tools
    std::vector<ToolSpec> registered;  // in name order; read without the lock once ready
    const LateTools* late_source = nullptr;
    std::uint64_t late_generation = 0;
    std::vector<ToolSpec> late;  // as of late_generation
  };

  // Every spec, registered and late, in name order.
  template <class Keep>
  std::vector<ToolSpec> collect_specs(const Keep& keep) const;
  const std::vector<ToolSpec>& registered_specs() const;
  std::vector<ToolSpec> late_specs() const;

  std::map<std::string, Registered, std::less<>> tools_;
  std::shared_ptr<const LateTools> late_;
  mutable SpecCache cache_;
};

}  // namespace kelvo_api::tools
