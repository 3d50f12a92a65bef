// The app server's side of scripted workflows and roadmaps.
//
// AppWorkflowService owns the table of the runs this process drafted or
// started (in memory only), the engine's runner with an agent executor that
// hands steps to the runtime's first sub-agent dispatcher (or completes them
// itself after 10 ms when there is none), and the task that forwards the
// engine's events to the runtime's event bus.
//
// AppRoadmapService holds the roadmap state of the runtime's workspace and
// the per-file locks around roadmap documents and workflow-imports.json.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_dynamic_workflows/execution.hpp"
#include "kelvo_dynamic_workflows/script.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_protocol/workflows_params.hpp"

namespace kelvo_core::runtime {
class Runtime;
}
namespace kelvo_commands::spec {
struct CommandSpec;
}
namespace kelvo_roadmap::runtime {
class RoadmapRuntime;
}

namespace kelvo_app_server {

namespace dw = kelvo_api::dynamic_workflows;
namespace dwe = kelvo_dynamic_workflows::execution;

// One async mutex per file, made on first use and kept for the process.
class FileLocks {
 public:
  std::shared_ptr<kelvo_base::AsyncMutex> for_path(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<kelvo_base::AsyncMutex>> locks_;
};
// The process's locks (workflow-imports.json is shared by every server).
FileLocks& file_locks();

// The runner settings: the script runtime's three values and the limits.
dw::WorkflowRunLimits default_run_limits();
kelvo_dynamic_workflows::script::WorkflowScriptRuntime runner_settings(
    const std::optional<kelvo_config::DynamicWorkflowsConfig>& section);

// "unknown workflow <quoted id>" and its kin.
std::string quote_id(std::string_view id);

// --- scripts
std::string prompt_workflow_source(std::string_view prompt);
dw::WorkflowScript script_from_source(const std::string& text, dw::WorkflowScriptSourceKind kind,
                                      std::optional<std::string> path, std::optional<std::string> command_name);
std::optional<dw::WorkflowScript> script_from_command(const kelvo_commands::spec::CommandSpec& command);
// Blocking: scans the workflow folders and validates every script.
std::vector<dw::WorkflowScript> list_scripts(const std::filesystem::path& runtime_workspace,
                                             const kelvo_protocol::WorkflowsScriptsListParams& params);
dw::WorkflowScript find_script(const std::filesystem::path& runtime_workspace,
                               const std::optional<std::string>& script_id, const std::optional<std::string>& name,
                               const std::optional<dw::WorkflowScriptSourceKind>& source);

// --- runs
dw::WorkflowRun drafted_run(std::string run_id, std::optional<std::string> thread_id,
                            std::optional<std::string> turn_id, dw::WorkflowScript script,
                            dw::WorkflowCostEstimate estimate);
dw::WorkflowRunSummary summary_for_run(const dw::WorkflowRun& run);

// The agent executor handed to the runner.
class AppWorkflowExecutor final : public dwe::WorkflowAgentExecutor {
 public:
  // `runtime` decides the agents' calls as calls of the run's thread (or of
  // the run, without one): under its mode and through its approvals.
  explicit AppWorkflowExecutor(std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher,
                               std::weak_ptr<kelvo_core::runtime::Runtime> runtime = {})
      : dispatcher_(std::move(dispatcher)), runtime_(std::move(runtime)) {}
  kelvo_base::Task<kelvo_api::subagents::dispatcher::SubagentResult> execute_agent(
      dwe::WorkflowAgentExecutionContext context, dwe::plan::PlannedAgent agent) const override;

 private:
  std::shared_ptr<kelvo_api::subagents::dispatcher::SubagentDispatcher> dispatcher_;
  std::weak_ptr<kelvo_core::runtime::Runtime> runtime_;
};

class AppWorkflowService {
 public:
  struct Drafted {
    dw::WorkflowRun run;
    kelvo_base::Json arguments;
  };
  struct Closed {
    dw::WorkflowRun run;
  };
  using Active = std::shared_ptr<dwe::WorkflowRunHandle>;
  using StoredRun = std::variant<Drafted, Active, Closed>;

  // Starts the forwarding task when called on a runtime thread.
  explicit AppWorkflowService(std::shared_ptr<kelvo_core::runtime::Runtime> runtime);
  // The same with a given executor and store root (tests).
  AppWorkflowService(std::shared_ptr<kelvo_core::runtime::Runtime> runtime,
                     std::shared_ptr<const dwe::WorkflowAgentExecutor> executor, std::filesystem::path store_root,
                     kelvo_dynamic_workflows::script::WorkflowScriptRuntime settings);
  ~AppWorkflowService();
  AppWorkflowService(const AppWorkflowService&) = delete;
  AppWorkflowService& operator=(const AppWorkflowService&) = delete;

  const dwe::WorkflowRunner& runner() const noexcept { return runner_; }

  // Each throws kelvo_base::Error (or the engine's error), whose text the
  // methods answer as an internal error.
  kelvo_base::Task<dw::WorkflowRun> run(std::string run_id);
  kelvo_base::Task<Active> active(std::string run_id);
  kelvo_base::Task<kelvo_protocol::WorkflowsListResult> list(kelvo_protocol::WorkflowsListParams params);
  kelvo_base::Task<kelvo_protocol::WorkflowsPlanResult> plan(kelvo_protocol::WorkflowsPlanParams params);
  kelvo_base::Task<kelvo_protocol::WorkflowsApproveResult> approve(kelvo_protocol::WorkflowsApproveParams params);
  kelvo_base::Task<dw::WorkflowRun> pause(kelvo_protocol::WorkflowsPauseParams params);
  kelvo_base::Task<dw::WorkflowRun> resume(kelvo_protocol::WorkflowsResumeParams params);
  kelvo_base::Task<dw::WorkflowRun> stop(kelvo_protocol::WorkflowsStopParams params);
  kelvo_base::Task<kelvo_protocol::WorkflowsRestartAgentResult> restart_agent(
      kelvo_protocol::WorkflowsRestartAgentParams params);

 private:
  void put(const std::string& run_id, StoredRun entry);
  std::optional<StoredRun> take(const std::string& run_id);
  std::optional<StoredRun> find(const std::string& run_id) const;
  kelvo_base::Task<void> publish(kelvo_api::events::KelvoEvent event);

  std::shared_ptr<kelvo_core::runtime::Runtime> runtime_;
  dwe::WorkflowRunner runner_;
  // Held only for one look-up, insertion or removal, never across a wait:
  // an active run's snapshot is taken from the copied handle afterwards.
  mutable std::shared_mutex runs_mutex_;
  std::unordered_map<std::string, StoredRun> runs_;
  std::optional<kelvo_base::JoinHandle<void>> forwarder_;
};

class AppRoadmapService {
 public:
  AppRoadmapService(std::filesystem::path workspace, std::filesystem::path state_root);
  ~AppRoadmapService();
  const std::filesystem::path& workspace() const noexcept { return workspace_; }
  // Serialises every change of the roadmap state.
  kelvo_base::AsyncMutex& mutex() noexcept { return mutex_; }
  kelvo_roadmap::runtime::RoadmapRuntime& state() noexcept { return *state_; }

 private:
  std::filesystem::path workspace_;
  kelvo_base::AsyncMutex mutex_;
  std::unique_ptr<kelvo_roadmap::runtime::RoadmapRuntime> state_;
};

}  // namespace kelvo_app_server
