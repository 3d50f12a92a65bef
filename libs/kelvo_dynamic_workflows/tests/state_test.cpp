#include "kelvo_dynamic_workflows/execution/state.hpp"

#include <gtest/gtest.h>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/runtime.hpp"

namespace kelvo_dynamic_workflows::execution {
namespace {

namespace wf = kelvo_api::dynamic_workflows;
using kelvo_api::events::EventKind;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentResult;

class RunState : public ::testing::Test {
 protected:
  RunState() {
    wf::WorkflowRun& run = shared_->snapshot.run;
    run.run_id = "run-1";
    run.thread_id = "thread";
    run.status = wf::WorkflowRunStatus::Paused;
    wf::WorkflowPhase phase;
    phase.phase_id = "p1";
    run.phases = {phase};
    wf::WorkflowAgentRun planned;
    planned.agent_id = "a1";
    planned.phase_id = "p1";
    planned.model = "planned-model";
    wf::WorkflowAgentRun bare = planned;
    bare.agent_id = "a2";
    bare.model.reset();
    run.agents = {planned, bare};
  }
  // The kinds of the events published so far.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    while (true) {
      auto got = receiver_.try_recv();
      if (!got.has_value()) break;
      out.emplace_back(got.value().kind());
    }
    return out;
  }
  static SubagentResult result(SubagentExitReason reason) {
    SubagentResult r;
    r.thread_id = "child";
    r.turn_id = "child-turn";
    r.model = "result-model";
    r.exit_reason = reason;
    return r;
  }

  std::shared_ptr<SharedRunSnapshot> shared_ = std::make_shared<SharedRunSnapshot>();
  EventSender events_{16};
  kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent> receiver_ = events_.subscribe();
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(RunState, StoppingPublishesOnceAndLeavesFinishedRunsAlone) {
  runtime_.block_on(mark_run_stopped(shared_, events_, "user asked"));
  runtime_.block_on(mark_run_stopped(shared_, events_, "again"));
  EXPECT_EQ(shared_->snapshot.run.status, wf::WorkflowRunStatus::Stopped);
  EXPECT_TRUE(shared_->snapshot.run.completed_at);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"workflows/stopped"}));

  shared_->snapshot.run.status = wf::WorkflowRunStatus::Completed;
  runtime_.block_on(mark_run_stopped(shared_, events_, "late"));
  EXPECT_EQ(shared_->snapshot.run.status, wf::WorkflowRunStatus::Completed);
  EXPECT_TRUE(kinds().empty());
}

TEST_F(RunState, AgentOutcomesUpdateTheRecordAndItsPhase) {
  runtime_.block_on(mark_agent_completed(shared_, events_, "a1", result(SubagentExitReason::Completed), true));
  const wf::WorkflowAgentRun& a1 = shared_->snapshot.run.agents[0];
  EXPECT_EQ(a1.status, wf::WorkflowAgentStatus::Completed);
  EXPECT_EQ(a1.model, "planned-model");  // the plan's model stays
  EXPECT_EQ(a1.thread_id, "child");
  EXPECT_EQ(shared_->snapshot.cached_agent_count, 1u);
  EXPECT_EQ(shared_->snapshot.run.phases[0].completed_agents, 1u);

  struct Case {
    SubagentExitReason reason;
    wf::WorkflowAgentStatus status;
  } cases[] = {{SubagentExitReason::MaxTurns, wf::WorkflowAgentStatus::Failed},
               {SubagentExitReason::Timeout, wf::WorkflowAgentStatus::Timeout},
               {SubagentExitReason::Cancelled, wf::WorkflowAgentStatus::Cancelled}};
  for (const Case& c : cases) {
    runtime_.block_on(mark_agent_failed(shared_, events_, "a2", result(c.reason), "it broke"));
    EXPECT_EQ(shared_->snapshot.run.agents[1].status, c.status);
  }
  const wf::WorkflowAgentRun& a2 = shared_->snapshot.run.agents[1];
  EXPECT_EQ(a2.model, "result-model");
  EXPECT_EQ(a2.error, "it broke");
  EXPECT_EQ(shared_->snapshot.run.phases[0].failed_agents, 3u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"workflows/agentCompleted", "workflows/agentFailed",
                                               "workflows/agentFailed", "workflows/agentFailed"}));

  // An unknown agent changes nothing but the cache counter.
  runtime_.block_on(mark_agent_completed(shared_, events_, "nobody", result(SubagentExitReason::Completed), true));
  EXPECT_EQ(shared_->snapshot.cached_agent_count, 2u);
  EXPECT_TRUE(kinds().empty());
}

TEST(RunStateWithoutReceivers, StillUpdatesTheSnapshot) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto shared = std::make_shared<SharedRunSnapshot>();
  shared->snapshot.run.status = wf::WorkflowRunStatus::Running;
  EventSender events(4);
  runtime.block_on(mark_run_stopped(shared, events, "no one listens"));
  EXPECT_EQ(shared->snapshot.run.status, wf::WorkflowRunStatus::Stopped);
}

}  // namespace
}  // namespace kelvo_dynamic_workflows::execution
