// From a script's execution to the run's phases and planned agents, and
// from a finished run to its summary and final report. Pure computations:
// nothing here locks or publishes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_dynamic_workflows/execution/records.hpp"
#include "kelvo_dynamic_workflows/store.hpp"

namespace kelvo_dynamic_workflows::execution::plan {

struct PlannedAgent {
  kelvo_api::subagents::dispatcher::SubagentRequest request;
  kelvo_api::dynamic_workflows::WorkflowAgentRun agent_run;  // its first status record
  std::string phase_id;
  std::string agent_id;  // "agent-<position from 1>"
  WorkflowAgentLaunch launch;
  store::WorkflowAgentCacheKey cache_key;
};

// Ordered by the ids' bytes: agent-1, agent-10, agent-11, agent-2, ...
using PlannedAgents = std::map<std::string, PlannedAgent>;

// Trimmed and lower-cased; anything but reviewer, editor or runner is scout.
kelvo_api::subagents::dispatcher::SubagentLane parse_lane(std::string_view lane);
// `text` unless it is only white space, else `fallback`; neither trimmed.
std::string non_empty_or(std::string_view text, std::string_view fallback);

std::vector<kelvo_api::dynamic_workflows::WorkflowPhase> phases_for_execution(const WorkflowExecution& execution);
PlannedAgents plan_agents(const std::string& run_id, const std::optional<std::string>& thread_id,
                          const std::optional<std::string>& turn_id, const WorkflowExecution& execution);

kelvo_api::dynamic_workflows::WorkflowRunSummary summary_for_run(const kelvo_api::dynamic_workflows::WorkflowRun& run,
                                                                 const std::optional<std::string>& report);
std::string render_final_report(
    std::string report,
    const std::vector<std::pair<std::string, kelvo_api::subagents::dispatcher::SubagentResult>>& results);

}  // namespace kelvo_dynamic_workflows::execution::plan
