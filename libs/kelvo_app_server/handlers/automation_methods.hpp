// Scheduled automations in the app server: the "automations/*" methods, the
// worker that carries out one run as an ordinary thread and turn (background
// task kind "automation.run"), and the supervisor loop that leases and
// submits due occurrences. Every store access runs on the blocking pool and
// opens its own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/automations.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_automations/model.hpp"
#include "kelvo_automations/store.hpp"
#include "kelvo_automations/supervisor.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_base {
class Runtime;
}
namespace kelvo_core::runtime {
class Runtime;
}

namespace kelvo_app_server {
class ServerTaskRunner;
}

namespace kelvo_app_server::automations {

inline constexpr std::string_view kAutomationTaskKind = "automation.run";

// The input of one "automation.run" task; also read from an array of the
// three values in this order.
struct AutomationTaskInput {
  kelvo_api::automations::AutomationDefinition definition;
  kelvo_automations::model::ScheduledOccurrence occurrence;
  std::string run_id;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationTaskInput>) {
  using kelvo_base::field;
  using I = AutomationTaskInput;
  return kelvo_base::record<I>("AutomationTaskInput", field("definition", &I::definition),
                               field("occurrence", &I::occurrence), field("runId", &I::run_id));
}

// A leading "~/" replaced by $HOME.
std::filesystem::path resolve_store_path(const std::filesystem::path& path);

// The store at `path` (resolved), its folder created first when missing.
kelvo_automations::store::AutomationStore open_automation_store(const std::filesystem::path& path);

// Empty roots allow every project; otherwise the project's canonical folder
// must lie within one root's canonical folder.
bool project_allowed(const std::filesystem::path& project, const std::vector<std::filesystem::path>& roots);

// Who submits runs and for how long it leases them.
struct SubmitSettings {
  std::filesystem::path store_path;  // resolved
  std::string server_id;
  std::string server_role;
  std::uint64_t lease_seconds = 900;
};

// Leases the occurrence, stores a "queued" run and submits its task. A
// refused submission stores the run "failed" with the refusal and frees the
// lease before the error is rethrown.
kelvo_base::Task<kelvo_api::automations::AutomationRunSummary> submit_automation_run(
    SubmitSettings settings, std::shared_ptr<ServerTaskRunner> runner,
    kelvo_api::automations::AutomationDefinition definition, kelvo_automations::model::ScheduledOccurrence occurrence,
    std::shared_ptr<const kelvo_base::Clock> clock);

// Submits up to max_due_per_tick scheduled occurrences, oldest first;
// failures are dropped. Returns how many were submitted.
kelvo_base::Task<std::uint64_t> drain_due_automation_runs(
    kelvo_automations::supervisor::AutomationSupervisorConfig config, std::shared_ptr<ServerTaskRunner> runner,
    std::shared_ptr<const kelvo_base::Clock> clock);

// One tick: the store records what fell due, then the due runs are drained.
kelvo_base::Task<std::uint64_t> run_supervisor_tick(
    kelvo_automations::supervisor::AutomationSupervisorConfig config, std::shared_ptr<ServerTaskRunner> runner,
    std::shared_ptr<const kelvo_base::Clock> clock);

// What paces the supervisor: next() completes when the next tick is due.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual kelvo_base::Task<void> next() = 0;
};
// A period timer: the first tick at once, then every `tick_seconds` (1 for
// 0 or 1); ticks that fell due during a long tick are taken at once.
std::unique_ptr<TickSource> period_ticks(std::uint64_t tick_seconds);

struct SupervisorParts {
  kelvo_automations::supervisor::AutomationSupervisorConfig config;  // store_path resolved
  std::shared_ptr<ServerTaskRunner> runner;
  std::shared_ptr<const kelvo_base::Clock> clock;
  std::unique_ptr<TickSource> ticks;
  // True from the start until the loop has ended (for whatever reason).
  std::shared_ptr<std::atomic<bool>> running;
};

// Starts the loop on `loop`; none when the settings are disabled. The
// handle is made in place and never moved: a moved-from handle would still
// try to stop the loop.
std::unique_ptr<kelvo_automations::supervisor::AutomationSupervisorHandle> start_automation_supervisor(
    kelvo_base::Runtime& loop, SupervisorParts parts);

// The worker. Holds the runtime weakly: a run in flight never keeps a
// dropped runtime alive.
std::shared_ptr<kelvo_api::tasks::TaskExecutor> make_automation_executor(
    std::filesystem::path store_path, std::weak_ptr<kelvo_core::runtime::Runtime> runtime,
    std::vector<std::filesystem::path> allowed_project_roots);

// The eight "automations/*" rows, in table order.
void register_automation_methods(RpcRouter& router);

}  // namespace kelvo_app_server::automations
