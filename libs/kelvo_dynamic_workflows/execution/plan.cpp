/*
 * Turns a script's execution into numbered phases and agents ready to launch, and later condenses
 * the run's record into a summary and a report. plan_agents numbers its phases through
 * phases_for_execution, so its phase ids agree with any other list built from the same execution.
 * Each launch is spread over three parts that must stay in step: the request for the executor, the
 * first status record and the key for its cached result. The functions share no state between
 * calls.
 */
#include "kelvo_dynamic_workflows/execution/plan.hpp"

#include <chrono>
#include <limits>

#include "kelvo_base/text.hpp"
#include "kelvo_dynamic_workflows/approval.hpp"

namespace kelvo_dynamic_workflows::execution::plan {

namespace {

namespace wf = kelvo_api::dynamic_workflows;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentLane;
using kelvo_api::subagents::dispatcher::SubagentRequest;
using kelvo_api::subagents::dispatcher::SubagentResult;

// The tool names each lane admits; a cached result is only reused for the
// same scope.
std::vector<std::string> lane_tool_scope(SubagentLane lane) {
  const auto& names = kelvo_api::subagents::dispatcher::lane_tools(lane);
  return {names.begin(), names.end()};
}

std::string_view exit_reason_name(SubagentExitReason reason) {
  switch (reason) {
    case SubagentExitReason::Completed: return "Completed";
    case SubagentExitReason::MaxTurns: return "MaxTurns";
    case SubagentExitReason::Timeout: return "Timeout";
    case SubagentExitReason::Cancelled: return "Cancelled";
    case SubagentExitReason::Failed: return "Failed";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // can warn when a new reason is not handled.
  return "Failed";
}

// Clamps instead of wrapping: a size of 4294967296 gives 4294967295, not 0.
std::uint32_t count32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

SubagentLane parse_lane(std::string_view lane) {
  const std::string text = kelvo_base::to_ascii_lower(kelvo_base::trim(lane));
  if (text == "reviewer") return SubagentLane::Reviewer;
  if (text == "editor") return SubagentLane::Editor;
  if (text == "runner") return SubagentLane::Runner;
  // An empty or misspelt lane is not an error. The Scout chosen here also decides the tool scope
  // in the agent's cache key.
  return SubagentLane::Scout;
}

std::string non_empty_or(std::string_view text, std::string_view fallback) {
  // The fallback itself is not checked, so the result is still blank when both texts are.
  return std::string(kelvo_base::trim(text).empty() ? fallback : text);
}

std::vector<wf::WorkflowPhase> phases_for_execution(const WorkflowExecution& execution) {
  // Phases the handler started come first, then those of the definition, then the workflow's own
  // name, so there is at least one phase. Names {"scan", "fix"} become phase-1 and phase-2.
  std::vector<std::string> names = execution.phases;
  if (names.empty()) names = execution.definition.phases;
  if (names.empty()) names = {execution.definition.name};
  std::vector<wf::WorkflowPhase> phases;
  phases.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    wf::WorkflowPhase phase;
    phase.phase_id = "phase-" + std::to_string(i + 1);
    phase.name = names[i];
    phases.push_back(std::move(phase));
  }
  return phases;
}

PlannedAgents plan_agents(const std::string& run_id, const std::optional<std::string>& thread_id,
                          const std::optional<std::string>& turn_id, const WorkflowExecution& execution) {
  const std::vector<wf::WorkflowPhase> phases = phases_for_execution(execution);
  std::map<std::string, std::string> phase_ids;
  for (const auto& phase : phases) phase_ids[phase.name] = phase.phase_id;  // a repeated name: the later wins
  const std::string default_phase = phases.empty() ? "phase-1" : phases.front().phase_id;
  const wf::WorkflowRunLimits& limits = execution.definition.limits;

  PlannedAgents planned;
  for (std::size_t i = 0; i < execution.agent_launches.size(); ++i) {
    const WorkflowAgentLaunch& launch = execution.agent_launches[i];
    PlannedAgent agent;
    // Numbered by place in agent_launches, not by launch.index, which is 0 for each ctx.agents.run
    // and so would not be unique. The id is also part of the cache key, so moving a launch in the
    // list changes its key.
    agent.agent_id = "agent-" + std::to_string(i + 1);
    const SubagentLane lane = parse_lane(launch.lane);
    // Stays in force when the launch has no phase or names one that is not in the map.
    agent.phase_id = default_phase;
    if (launch.phase) {
      if (auto it = phase_ids.find(*launch.phase); it != phase_ids.end()) agent.phase_id = it->second;
    }
    SubagentRequest& request = agent.request;
    request.description = non_empty_or(launch.description, launch.role);
    request.prompt = launch.prompt;
    request.model = launch.model;
    request.lane = lane;
    // These two limits come from the definition and are the same for each agent, while the timeout
    // below belongs to the launch.
    request.max_concurrent = limits.max_concurrent_agents;
    request.parent_deadline_seconds = limits.default_run_timeout_seconds;
    request.timeout_seconds = launch.timeout_seconds;
    request.inputs = launch.input;

    wf::WorkflowAgentRun& record = agent.agent_run;
    record.agent_id = agent.agent_id;
    record.phase_id = agent.phase_id;
    record.lane = lane;
    // Falls back to the prompt, whereas the request falls back to the role. With role "critic",
    // prompt "Check the tests" and no description, the record reads "Check the tests" and the
    // request "critic".
    record.description = non_empty_or(launch.description, launch.prompt);
    record.status = wf::WorkflowAgentStatus::Queued;
    record.thread_id = thread_id;
    record.turn_id = turn_id;
    record.model = launch.model;

    // The run id ties the key to this run. The prompt enters as a hash, so a changed prompt,
    // model, phase or tool scope gives another key.
    agent.cache_key = {run_id, agent.phase_id, agent.agent_id, approval::workflow_script_hash(launch.prompt),
                       launch.model, lane_tool_scope(lane)};
    agent.launch = launch;
    // A separate copy, so that both the map key and the agent's own agent_id are intact after the
    // agent is moved in.
    std::string key = agent.agent_id;
    planned.emplace(std::move(key), std::move(agent));
  }
  return planned;
}

wf::WorkflowRunSummary summary_for_run(const wf::WorkflowRun& run, const std::optional<std::string>& report) {
  wf::WorkflowRunSummary summary;
  summary.run_id = run.run_id;
  summary.title = run.script.name;
  summary.status = run.status;
  summary.phase_count = count32(run.phases.size());
  std::size_t completed_phases = 0;
  for (const auto& phase : run.phases) completed_phases += phase.status == wf::WorkflowPhaseStatus::Completed;
  summary.completed_phase_count = count32(completed_phases);
  summary.agent_count = count32(run.agents.size());
  std::size_t completed = 0;
  std::size_t failed = 0;
  kelvo_api::inference_events::TokenUsage usage;
  for (const auto& agent : run.agents) {
    completed += agent.status == wf::WorkflowAgentStatus::Completed;
    // Timeouts and cancellations count as failures here. Agents still queued are in neither count,
    // so completed plus failed can be less than agent_count.
    failed += agent.status == wf::WorkflowAgentStatus::Failed || agent.status == wf::WorkflowAgentStatus::Timeout ||
              agent.status == wf::WorkflowAgentStatus::Cancelled;
    if (agent.usage) usage.add_assign(*agent.usage);
  }
  summary.completed_agent_count = count32(completed);
  summary.failed_agent_count = count32(failed);
  // Copied from the run's configured limit; nothing is measured here.
  summary.concurrency_peak = run.limits.max_concurrent_agents;
  if (run.started_at) {
    // A run that has not completed is measured up to the present, so its elapsed time grows from
    // one call to the next.
    const kelvo_base::DateTime end = run.completed_at ? *run.completed_at : kelvo_base::DateTime::now_utc();
    using Clock = std::chrono::system_clock;
    const auto elapsed = end.to_time_point<Clock::time_point>() - run.started_at->to_time_point<Clock::time_point>();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // A negative span, possible when the system clock was set back, leaves elapsed_ms untouched
    // rather than turning into a huge unsigned number.
    if (ms >= 0) summary.elapsed_ms = static_cast<std::uint64_t>(ms);
  }
  // Usage stays unset when all these counters are zero, whether no agent reported any or the
  // reports were all zero.
  if (usage.prompt_tokens || usage.completion_tokens || usage.total_tokens || usage.cached_prompt_tokens ||
      usage.cache_creation_prompt_tokens || usage.reasoning_tokens) {
    summary.usage = usage;
  }
  if (report) summary.report_preview = std::string(kelvo_base::truncate_chars(*report, 512));
  return summary;
}

std::string render_final_report(std::string report, const std::vector<std::pair<std::string, SubagentResult>>& results) {
  if (results.empty()) return report;
  report += "\n\n## Child Agent Results\n";
  for (const auto& [agent_id, result] : results) {
    std::string message = result.final_message;
    // Line breaks would split the list item, so "done\nall" from agent-1 is written as "- agent-1
    // (Completed): done all".
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    report += "\n- " + agent_id + " (" + std::string(exit_reason_name(result.exit_reason)) + "): " + message;
  }
  return report;
}

}  // namespace kelvo_dynamic_workflows::execution::plan
