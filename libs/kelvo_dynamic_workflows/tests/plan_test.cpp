#include "kelvo_dynamic_workflows/execution/plan.hpp"

#include <gtest/gtest.h>

namespace kelvo_dynamic_workflows::execution::plan {
namespace {

namespace wf = kelvo_api::dynamic_workflows;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentLane;
using kelvo_api::subagents::dispatcher::SubagentResult;

WorkflowAgentLaunch launch(std::string prompt, std::optional<std::string> phase = std::nullopt,
                           std::string lane = "scout") {
  WorkflowAgentLaunch l;
  l.role = "reviewer-role";
  l.lane = std::move(lane);
  l.phase = std::move(phase);
  l.prompt = std::move(prompt);
  l.timeout_seconds = 60;
  return l;
}

WorkflowExecution execution() {
  WorkflowExecution e;
  e.definition.name = "audit";
  e.definition.limits.max_concurrent_agents = 4;
  e.definition.limits.default_run_timeout_seconds = 900;
  return e;
}

TEST(WorkflowPlan, LanesAndPhasesFollowTheScript) {
  EXPECT_EQ(parse_lane(" Editor "), SubagentLane::Editor);
  EXPECT_EQ(parse_lane("RUNNER"), SubagentLane::Runner);
  EXPECT_EQ(parse_lane("explorer"), SubagentLane::Scout);

  WorkflowExecution e = execution();
  ASSERT_EQ(phases_for_execution(e).size(), 1u);
  EXPECT_EQ(phases_for_execution(e)[0].name, "audit");
  e.definition.phases = {"plan", "apply"};
  EXPECT_EQ(phases_for_execution(e)[1].phase_id, "phase-2");
  EXPECT_EQ(phases_for_execution(e)[1].name, "apply");
  e.phases = {"build", "test", "build"};
  e.agent_launches = {launch("a", "build"), launch("b", std::nullopt), launch("c", "missing")};
  auto planned = plan_agents("run-1", "thread", std::nullopt, e);
  EXPECT_EQ(planned.at("agent-1").phase_id, "phase-3");  // the later "build" wins
  EXPECT_EQ(planned.at("agent-2").phase_id, "phase-1");
  EXPECT_EQ(planned.at("agent-3").phase_id, "phase-1");
}

TEST(WorkflowPlan, PlannedAgentsCarryTheirRequestRecordAndCacheKey) {
  WorkflowExecution e = execution();
  for (int i = 0; i < 11; ++i) e.agent_launches.push_back(launch("same prompt", std::nullopt, " editor"));
  e.agent_launches[0].description = "   ";
  e.agent_launches[0].model = "m";
  auto planned = plan_agents("run-1", "thread", "turn", e);
  std::vector<std::string> order;
  for (const auto& [id, agent] : planned) order.push_back(id);
  EXPECT_EQ(order[1], "agent-10");
  EXPECT_EQ(order[3], "agent-2");

  const PlannedAgent& first = planned.at("agent-1");
  EXPECT_EQ(first.request.description, "reviewer-role");
  EXPECT_EQ(first.agent_run.description, "same prompt");
  EXPECT_EQ(first.request.lane, SubagentLane::Editor);
  EXPECT_EQ(first.request.max_concurrent, 4u);
  EXPECT_EQ(first.request.parent_deadline_seconds, 900u);
  EXPECT_EQ(first.request.timeout_seconds, 60u);
  EXPECT_FALSE(first.request.subagent_type);
  EXPECT_EQ(first.agent_run.thread_id, "thread");
  EXPECT_EQ(first.cache_key.model, "m");
  EXPECT_EQ(first.cache_key.tool_scope.size(), 11u);
  EXPECT_EQ(first.cache_key.prompt_hash.size(), 64u);
  EXPECT_NE(planned.at("agent-2").cache_key, planned.at("agent-3").cache_key);  // agent ids differ
}

TEST(WorkflowPlan, SummaryAndReport) {
  wf::WorkflowRun run;
  run.run_id = "run-1";
  run.script.name = "audit";
  run.status = wf::WorkflowRunStatus::Completed;
  run.limits.max_concurrent_agents = 3;
  wf::WorkflowPhase done;
  done.status = wf::WorkflowPhaseStatus::Completed;
  run.phases = {done, wf::WorkflowPhase{}};
  wf::WorkflowAgentRun a;
  a.status = wf::WorkflowAgentStatus::Completed;
  a.usage = kelvo_api::inference_events::TokenUsage{};
  a.usage->prompt_tokens = 5;
  wf::WorkflowAgentRun b;
  b.status = wf::WorkflowAgentStatus::Timeout;
  run.agents = {a, b, a};
  auto summary = summary_for_run(run, std::string(600, 'r'));
  EXPECT_EQ(summary.completed_phase_count, 1u);
  EXPECT_EQ(summary.completed_agent_count, 2u);
  EXPECT_EQ(summary.failed_agent_count, 1u);
  EXPECT_EQ(summary.concurrency_peak, 3u);
  EXPECT_EQ(summary.usage->prompt_tokens, 10u);
  EXPECT_FALSE(summary.elapsed_ms);
  EXPECT_EQ(summary.report_preview->size(), 512u);
  run.started_at = kelvo_base::parse_rfc3339("2026-01-01T00:00:00Z");
  run.completed_at = kelvo_base::parse_rfc3339("2026-01-01T00:00:01.5Z");
  EXPECT_EQ(summary_for_run(run, std::nullopt).elapsed_ms, 1500u);
  EXPECT_FALSE(summary_for_run(run, std::nullopt).report_preview);

  SubagentResult result;
  result.final_message = "line one\nline two";
  result.exit_reason = SubagentExitReason::MaxTurns;
  EXPECT_EQ(render_final_report("# Report", {}), "# Report");
  EXPECT_EQ(render_final_report("# Report", {{"agent-1", result}}),
            "# Report\n\n## Child Agent Results\n\n- agent-1 (MaxTurns): line one line two");
}

}  // namespace
}  // namespace kelvo_dynamic_workflows::execution::plan
