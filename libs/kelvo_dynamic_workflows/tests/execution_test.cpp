#include "kelvo_dynamic_workflows/execution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_dynamic_workflows/runner.hpp"

namespace kelvo_dynamic_workflows::execution {
namespace {

namespace fs = std::filesystem;
namespace wf = kelvo_api::dynamic_workflows;
using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentResult;

// Answers by the agent's prompt: "ok:TEXT" completes with TEXT, "fail:TEXT"
// throws TEXT, "exit" ends with MaxTurns, "block" waits until released (or
// aborted).
class FakeExecutor final : public WorkflowAgentExecutor {
 public:
  kelvo_base::Task<SubagentResult> execute_agent(WorkflowAgentExecutionContext context,
                                                 plan::PlannedAgent agent) const override {
    const int now = ++running_;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    ++calls_;
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{running_};
    const std::string prompt = agent.request.prompt;
    if (prompt == "block") {
      auto waiting = release_.notified();
      co_await std::move(waiting);
    }
    if (prompt.rfind("fail:", 0) == 0) throw kelvo_base::Error(prompt.substr(5));
    SubagentResult result;
    result.thread_id = "child-" + context.agent_id;
    result.turn_id = "turn";
    result.agent_type = "worker";
    result.final_message = prompt.rfind("ok:", 0) == 0 ? prompt.substr(3) : prompt;
    result.exit_reason = prompt == "exit" ? SubagentExitReason::MaxTurns : SubagentExitReason::Completed;
    co_return result;
  }

  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> peak_{0};
  mutable std::atomic<int> calls_{0};
  mutable kelvo_base::Notify release_;
};

class WorkflowRun : public ::testing::Test {
 protected:
  WorkflowRun() {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  static fs::path fresh_root() {
    return fs::temp_directory_path() / ("kelvo-wf-run-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  ~WorkflowRun() override { fs::remove_all(root_); }

  // Runs the script for real, plans its agents and prepares the run.
  void prepare(std::string_view script, std::uint32_t max_concurrent = 16, bool start_paused = false) {
    script::WorkflowScriptRuntime runtime;
    runtime.default_limits.max_concurrent_agents = max_concurrent;
    runner::WorkflowRunInput input;
    input.run_id = "run-1";
    execution_ = runtime.run(script, std::move(input));
    execution_.definition.limits.max_concurrent_agents = max_concurrent;
    planned_ = std::make_shared<plan::PlannedAgents>(plan::plan_agents("run-1", "thread", "turn", execution_));
    WorkflowRunRequest request;
    request.run_id = "run-1";
    request.thread_id = "thread";
    request.turn_id = "turn";
    request.script.name = execution_.definition.name;
    shared_->snapshot.run = initial_run(request, execution_, *planned_);
    control_ = std::make_shared<WorkflowRunControl>(start_paused);
  }

  kelvo_base::JoinHandle<WorkflowRunSnapshot> start() {
    runtime_.start();
    return spawn_run(runtime_.executor(), runner_, shared_, control_, planned_, execution_);
  }

  WorkflowRunSnapshot run_to_end() { return start().join_blocking(); }

  // Kinds of the events published so far.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    while (true) {
      auto got = events_.try_recv();
      if (!got.has_value()) break;
      out.emplace_back(got.value().kind());
    }
    return out;
  }

  // Waits (without a clock) until an event of `kind` arrives; the kinds seen
  // on the way, that one included.
  std::vector<std::string> wait_for(std::string_view kind) {
    auto waiting = [](kelvo_base::BroadcastReceiver<KelvoEvent>& rx,
                      std::string kind) -> kelvo_base::Task<std::vector<std::string>> {
      std::vector<std::string> seen;
      while (true) {
        auto got = co_await rx.recv();
        if (!got.has_value()) continue;
        seen.emplace_back(got.value().kind());
        if (seen.back() == kind) co_return seen;
      }
    }(events_, std::string(kind));
    return runtime_.block_on(std::move(waiting));
  }

  fs::path root_ = fresh_root();
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<FakeExecutor> fake_ = std::make_shared<FakeExecutor>();
  WorkflowRunner runner_{fake_, root_, {}};
  kelvo_base::BroadcastReceiver<KelvoEvent> events_ = runner_.subscribe();
  WorkflowExecution execution_;
  std::shared_ptr<plan::PlannedAgents> planned_;
  std::shared_ptr<SharedRunSnapshot> shared_ = std::make_shared<SharedRunSnapshot>();
  std::shared_ptr<WorkflowRunControl> control_;
};

constexpr std::string_view kTwoPhases = R"js(
  workflow.define({ name: "two" }, (ctx) => {
    ctx.checkpoint.save("plan", { n: 3 });
    ctx.phase.start("scan");
    ctx.agents.map("scout", ["ok:a", "fail:broke", "exit"], (p) => ({ prompt: p }));
    ctx.phase.start("write");
    ctx.agents.run("editor", { prompt: "ok:b", lane: "editor" });
    ctx.report.markdown("script report");
  });
)js";

TEST_F(WorkflowRun, RunsPhasesInOrderAndRecordsEveryOutcome) {
  prepare(kTwoPhases);
  WorkflowRunSnapshot done = run_to_end();
  EXPECT_EQ(done.run.status, wf::WorkflowRunStatus::Completed);
  const std::vector<std::string> seen = kinds();
  // Phase one's agents finish in any order; the rest of the sequence is fixed.
  ASSERT_EQ(seen.size(), 17u) << testing::PrintToString(seen);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"workflows/queued", "workflows/started", "workflows/checkpointRecorded",
                                      "workflows/phaseStarted"}));
  EXPECT_EQ(std::vector<std::string>(seen.end() - 7, seen.end()),
            (std::vector<std::string>{"workflows/phaseCompleted", "workflows/phaseStarted", "workflows/agentStarted",
                                      "workflows/agentCompleted", "workflows/phaseCompleted",
                                      "workflows/outputRecorded", "workflows/completed"}));
  EXPECT_EQ(seen.back(), "workflows/completed");
  std::map<std::string, wf::WorkflowAgentStatus> statuses;
  for (const auto& agent : done.run.agents) statuses[agent.agent_id] = agent.status;
  EXPECT_EQ(statuses["agent-1"], wf::WorkflowAgentStatus::Completed);
  EXPECT_EQ(statuses["agent-2"], wf::WorkflowAgentStatus::Failed);
  EXPECT_EQ(statuses["agent-3"], wf::WorkflowAgentStatus::Failed);
  EXPECT_EQ(statuses["agent-4"], wf::WorkflowAgentStatus::Completed);
  EXPECT_EQ(done.run.agents[1].error, "broke");
  EXPECT_EQ(done.run.agents[2].error, "subagent exited with MaxTurns");
  ASSERT_TRUE(done.final_report.has_value());
  EXPECT_NE(done.final_report->find("script report"), std::string::npos);
  ASSERT_TRUE(done.run.summary.has_value());
  EXPECT_EQ(done.run.summary->completed_agent_count, 2u);
  EXPECT_EQ(done.run.summary->failed_agent_count, 2u);
  for (const auto& phase : done.run.phases) EXPECT_EQ(phase.status, wf::WorkflowPhaseStatus::Completed);
  // The checkpoint and the two completed results are on disk.
  EXPECT_EQ(runner_.store.read_checkpoints("run-1").size(), 1u);
  EXPECT_EQ(runner_.store.read_agent_results("run-1").size(), 2u);
}

TEST_F(WorkflowRun, CachedResultsAreReusedWithoutLaunching) {
  prepare(kTwoPhases);
  run_to_end();
  const int first_calls = fake_->calls_.load();
  kinds();
  // The same run again: the two completed agents come from the cache.
  shared_->snapshot = {};
  WorkflowRunRequest request;
  request.run_id = "run-1";
  shared_->snapshot.run = initial_run(request, execution_, *planned_);
  WorkflowRunSnapshot again = run_to_end();
  EXPECT_EQ(again.cached_agent_count, 2u);
  EXPECT_EQ(fake_->calls_.load() - first_calls, 2);  // only the two that failed
  const std::vector<std::string> seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "workflows/agentStarted"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "workflows/agentCompleted"), 2);
}

TEST_F(WorkflowRun, ConcurrencyLimitOfZeroRunsOneAtATime) {
  for (std::uint32_t limit : {0u, 1u, 3u}) {
    fake_->peak_ = 0;
    prepare(R"js(workflow.define({name:"c"}, (ctx) => {
      ctx.agents.map("s", [1, 2, 3, 4, 5], (i) => ({ prompt: "ok:" + i })); return "r"; }))js",
            limit);
    fs::remove_all(root_ / "dynamic-workflows");
    EXPECT_EQ(run_to_end().run.status, wf::WorkflowRunStatus::Completed);
    EXPECT_LE(fake_->peak_.load(), static_cast<int>(std::max(limit, 1u))) << limit;
  }
}

TEST_F(WorkflowRun, StartedPausedWaitsBeforeItsFirstPhaseUntilResumed) {
  prepare(kTwoPhases, 16, /*start_paused=*/true);
  auto task = start();
  EXPECT_EQ(wait_for("workflows/checkpointRecorded"),
            (std::vector<std::string>{"workflows/queued", "workflows/started", "workflows/paused",
                                      "workflows/checkpointRecorded"}));
  EXPECT_EQ(fake_->calls_.load(), 0);
  control_->request_resume();
  EXPECT_EQ(task.join_blocking().run.status, wf::WorkflowRunStatus::Completed);
}

TEST_F(WorkflowRun, StopWhilePausedEndsWithoutAnotherPhase) {
  prepare(kTwoPhases, 16, /*start_paused=*/true);
  auto task = start();
  wait_for("workflows/checkpointRecorded");
  control_->request_stop();
  WorkflowRunSnapshot done = task.join_blocking();
  EXPECT_EQ(done.run.status, wf::WorkflowRunStatus::Stopped);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"workflows/stopped"}));
  EXPECT_FALSE(done.final_report.has_value());
}

TEST_F(WorkflowRun, StopDuringTheLastPhaseAbortsRunningAgents) {
  prepare(R"js(workflow.define({name:"s"}, (ctx) => {
    ctx.agents.map("s", ["block", "block"], (p) => ({ prompt: p })); return "r"; }))js");
  auto task = start();
  wait_for("workflows/agentStarted");
  wait_for("workflows/agentStarted");
  control_->request_stop();  // the agents never finish on their own
  WorkflowRunSnapshot done = task.join_blocking();
  EXPECT_EQ(done.run.status, wf::WorkflowRunStatus::Stopped);
  EXPECT_EQ(done.run.phases.at(0).status, wf::WorkflowPhaseStatus::Completed);
  for (const auto& agent : done.run.agents) EXPECT_EQ(agent.status, wf::WorkflowAgentStatus::Running);
  const std::vector<std::string> seen = kinds();
  EXPECT_EQ(seen, (std::vector<std::string>{"workflows/stopped", "workflows/phaseCompleted"}));
}

TEST_F(WorkflowRun, NoPhasesAndMissingRecordsStillRun) {
  prepare(R"js(workflow.define({name:"n"}, (ctx) => { ctx.agents.run("s", { prompt: "ok:x" }); return "r"; }))js");
  shared_->snapshot.run.agents.clear();  // the agent has no record
  WorkflowRunSnapshot done = run_to_end();
  EXPECT_EQ(done.run.status, wf::WorkflowRunStatus::Completed);
  EXPECT_EQ(fake_->calls_.load(), 1);
  const std::vector<std::string> seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "workflows/agentStarted"), 0);

  shared_->snapshot.run.phases.clear();
  shared_->snapshot.run.status = wf::WorkflowRunStatus::Queued;
  done = run_to_end();
  EXPECT_EQ(done.run.status, wf::WorkflowRunStatus::Completed);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"workflows/queued", "workflows/started", "workflows/outputRecorded",
                                               "workflows/completed"}));
}

TEST_F(WorkflowRun, AStoreFailureFailsTheRunAndSaysSo) {
  prepare(kTwoPhases);
  // The run folder's place is taken by a file: every append fails.
  fs::create_directories(root_ / "dynamic-workflows" / "runs");
  kelvo_base::write_file_atomic(root_ / "dynamic-workflows" / "runs" / "run-1", "not a folder");
  EXPECT_THROW(run_to_end(), std::exception);
  EXPECT_EQ(shared_->snapshot.run.status, wf::WorkflowRunStatus::Failed);
  EXPECT_TRUE(shared_->snapshot.run.error.has_value());
  EXPECT_EQ(kinds().back(), "workflows/failed");
}

}  // namespace
}  // namespace kelvo_dynamic_workflows::execution
