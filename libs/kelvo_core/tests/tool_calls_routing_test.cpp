#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/tool_calls/approvals.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"
#include "tool_calls_fakes.hpp"

namespace kelvo_core::tool_calls {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::policy_mode::PolicyMode;
using kelvo_api::tools::ToolExecutionMode;
using kelvo_api::transcript::ToolResultRecord;
using kelvo_base::Json;
using testing::FakeHost;
using testing::FakeTool;
using Strings = std::vector<std::string>;

kelvo_api::inference_events::ToolCallCompleted call(std::string id, std::string name, std::string arguments) {
  return {std::move(id), std::move(name), std::move(arguments)};
}

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    host_ = std::make_shared<FakeHost>();
    state_ = std::make_shared<ToolCallState>();
    read_ = std::make_shared<FakeTool>("read_file", testing::path_schema(), ToolExecutionMode::Parallel);
    host_->add_tool(read_);
  }

  ToolResultRecord route(kelvo_api::inference_events::ToolCallCompleted c,
                         std::optional<kelvo_base::DateTime> deadline = std::nullopt,
                         std::shared_ptr<ToolResultSlot> slot = nullptr) {
    return testing::run(route_tool_call(*host_, *state_, "t1", "u1", std::move(c), deadline, std::string("/w"),
                                        std::move(slot)));
  }

  // Every routed call ends in one persisted record, the one returned.
  void expect_single_record(const ToolResultRecord& record) {
    auto persisted = host_->persisted();
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0], record);
    auto completed = host_->payloads<EventKind::ToolCallCompleted>();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].output, record.result);
    EXPECT_EQ(completed[0].is_error, record.is_error);
  }

  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<ToolCallState> state_;
  std::shared_ptr<FakeTool> read_;
};

TEST_F(RoutingTest, AnAllowedCallRunsOnceAndIsAnnouncedInOrder) {
  auto record = route(call("c1", "read_file", R"({"path":"a.txt"})"));
  EXPECT_EQ(record.result, R"(ran {"path":"a.txt"})");
  EXPECT_FALSE(record.is_error);
  expect_single_record(record);
  ASSERT_EQ(read_->calls().size(), 1u);
  EXPECT_EQ(read_->calls()[0].arguments, (Json{{"path", "a.txt"}}));
  EXPECT_EQ(read_->calls()[0].thread_id, "t1");
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "policy.decision",
                                     "tool.call_started", "tool.call_completed"}));
  EXPECT_EQ(host_->post_outputs, (Strings{R"(ran {"path":"a.txt"})"}));
}

TEST_F(RoutingTest, RefusalsEndInOneErrorRecordEach) {
  struct Case {
    const char* name;
    kelvo_api::inference_events::ToolCallCompleted call;
    std::function<void(FakeHost&)> setup;
    std::string result;
  } cases[] = {
      {"unknown tool", call("c1", "nope", "{}"), {}, "tool not found"},
      {"invalid arguments", call("c1", "read_file", "{}"), {},
       "invalid tool call arguments: missing required tool argument `path`"},
      {"thread allowlist", call("c1", "read_file", R"({"path":"a"})"),
       [](FakeHost& h) { h.overrides.tool_allowlist = {"grep"}; }, "tool read_file is not permitted by the tool allowlist"},
      {"runtime allowlist", call("c1", "read_file", R"({"path":"a"})"),
       [](FakeHost& h) { h.settings_value.tool_allowlist = {"grep"}; },
       "tool read_file is not permitted by the tool allowlist"},
      {"hook", call("c1", "read_file", R"({"path":"a"})"),
       [](FakeHost& h) { h.pre_tool_use.blocked_reason = "no reading today"; },
       "hook denied tool call: no reading today"},
      {"hook input refused by the schema", call("c1", "read_file", R"({"path":"a"})"),
       [](FakeHost& h) { h.pre_tool_use.updated_input = Json{{"path", 5}}; },
       "invalid tool call arguments: tool arguments expected string, got number"},
      {"local execution disabled", call("c1", "read_file", R"({"path":"a"})"), [](FakeHost& h) { h.allow_local = false; },
       "local workspace execution is disabled and the thread has no remote runner binding"},
      {"runner unavailable", call("c1", "read_file", R"({"path":"a"})"),
       [](FakeHost& h) { h.route = remote_route::Bound{}; }, "remote runner workspace is unavailable: runner is asleep"},
  };
  for (auto& c : cases) {
    host_ = std::make_shared<FakeHost>();
    host_->add_tool(read_);
    if (c.setup) c.setup(*host_);
    auto record = route(c.call);
    EXPECT_EQ(record.result, c.result) << c.name;
    EXPECT_TRUE(record.is_error) << c.name;
    expect_single_record(record);
  }
  EXPECT_TRUE(read_->calls().empty());
}

TEST_F(RoutingTest, AnUnknownToolIsReportedWithoutItsName) {
  auto record = route(call("c1", "nope", R"({"path":"x"})"));
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "tool.call_validation",
                                     "tool.call_completed", "retrieval/routeFailed", "retrieval/resultUsed"}));
  EXPECT_EQ(record.name, "nope");
  EXPECT_EQ(record.display_payload, (Json{{"path", "x"}}));
}

TEST_F(RoutingTest, APersistenceFailureIsTheRoutingsErrorAndAnnouncesNothing) {
  host_->fail_persist = true;
  EXPECT_THROW(route(call("c1", "read_file", R"({"path":"a"})")), kelvo_base::Error);
  EXPECT_TRUE(host_->payloads<EventKind::ToolCallCompleted>().empty());
}

TEST_F(RoutingTest, AFailingToolBecomesAnErrorResultWithItsKind) {
  auto failing = std::make_shared<FakeTool>("explode", Json{{"type", "object"}}, ToolExecutionMode::Serial,
                                            [](kelvo_api::tools::ToolCall) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
                                              throw kelvo_base::Error("No such file or directory (os error 2)")
                                                  .context("cannot open a.txt");
                                              co_return kelvo_api::tools::ToolResult{};
                                            });
  host_->add_tool(failing);
  auto slot = std::make_shared<ToolResultSlot>();
  auto record = route(call("c1", "explode", "{}"), std::nullopt, slot);
  EXPECT_EQ(record.result, "cannot open a.txt");
  EXPECT_TRUE(record.is_error);
  expect_single_record(record);
  ASSERT_TRUE(slot->result);
  EXPECT_EQ(slot->result->data, (Json{{"error", Json{{"kind", "not_found"}, {"message", "cannot open a.txt"}}}}));
}

TEST_F(RoutingTest, TaskToolsFollowTheDeadlinePolicy) {
  host_->add_tool(std::make_shared<FakeTool>("task", Json{{"type", "object"}}));
  const auto now = kelvo_base::DateTime::now_utc();
  auto skipped = route(call("c1", "task", R"({"prompt":"go"})"), now.plus(std::chrono::milliseconds(2500)));
  EXPECT_EQ(skipped.result, "deadline policy skipped subagent work: 2s remaining");
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_completed"}));

  host_ = std::make_shared<FakeHost>();
  auto task = std::make_shared<FakeTool>("task", Json{{"type", "object"}});
  host_->add_tool(task);
  route(call("c2", "task", "not json"), now.plus(std::chrono::seconds(30)));
  route(call("c3", "task", R"({"parent_deadline_seconds":1})"), now.plus(std::chrono::seconds(30)));
  const auto calls = task->calls();
  ASSERT_EQ(calls.size(), 2u);
  const Json* first = calls[0].arguments.find("parent_deadline_seconds");
  ASSERT_TRUE(first);
  EXPECT_GE(first->get_uint(), 28u);
  EXPECT_EQ(calls[0].arguments.at("raw"), "not json");
  EXPECT_EQ(calls[1].raw_arguments, R"({"parent_deadline_seconds":1})");
}

TEST_F(RoutingTest, PlanModeDenialOpensAReviewBeforeTheRefusal) {
  host_->add_tool(std::make_shared<FakeTool>("write_file", Json{{"type", "object"}}));
  host_->mode = PolicyMode::Plan;
  auto record = route(call("c1", "write_file", R"({"path":"a.txt","content":"x"})"));
  EXPECT_EQ(record.result, "policy denied tool call: write-like tool calls are denied in the active policy mode");
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "policy.decision",
                                     "plan/reviewCreated", "tool.call_completed", "retrieval/routeFailed"}));
}

TEST_F(RoutingTest, BypassRunsSideEffectsWithoutAsking) {
  auto shell = std::make_shared<FakeTool>("shell", Json{{"type", "object"}});
  host_->add_tool(shell);
  host_->mode = PolicyMode::Bypass;
  auto record = route(call("c1", "shell", R"({"command":"rm x"})"));
  EXPECT_FALSE(record.is_error);
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "policy.decision",
                                     "policy.bypass_active", "tool.call_started", "tool.call_completed"}));
}

TEST_F(RoutingTest, ExternalToolsShadowRegisteredOnesAndAreAnsweredByTheClient) {
  host_->overrides.external_tools = {{"read_file", "client tool", Json{{"type", "object"}}}};
  auto routed = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto routing = kelvo_base::spawn(co_await boost::asio::this_coro::executor,
                                     route_tool_call(*host_, *state_, "t1", "u1", call("c1", "read_file", "oops"),
                                                     std::nullopt, std::nullopt, nullptr));
    co_await host_->wait_for("external_tool.requested");
    auto pending = host_->take_any_external();
    pending->responder->send(runtime::ExternalToolResolution{"client says hi", false});
    co_return co_await routing.join();
  };
  auto record = testing::run(routed());
  EXPECT_EQ(record.result, "client says hi");
  EXPECT_FALSE(record.is_error);
  EXPECT_TRUE(read_->calls().empty());
  EXPECT_EQ(host_->payloads<EventKind::ExternalToolCallRequested>()[0].arguments, (Json{{"raw", "oops"}}));
  expect_single_record(record);
}

TEST_F(RoutingTest, AnExternalCallWhoseEntryIsDroppedIsCancelled) {
  host_->overrides.external_tools = {{"ask_client", "client tool", Json::object()}};
  auto routed = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto routing = kelvo_base::spawn(co_await boost::asio::this_coro::executor,
                                     route_tool_call(*host_, *state_, "t1", "u1", call("c1", "ask_client", "{}"),
                                                     std::nullopt, std::nullopt, nullptr));
    co_await host_->wait_for("external_tool.requested");
    host_->take_any_external();  // dropped unanswered
    co_return co_await routing.join();
  };
  auto record = testing::run(routed());
  EXPECT_EQ(record.result, "external tool call ask_client was cancelled");
  EXPECT_TRUE(record.is_error);
}

TEST_F(RoutingTest, LargeOutputsAreStoredAsArtifactsOrCapped) {
  const std::string big(50000, 'x');
  auto loud = std::make_shared<FakeTool>("loud", Json{{"type", "object"}}, ToolExecutionMode::Serial,
                                         [big](kelvo_api::tools::ToolCall c) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
                                           kelvo_api::tools::ToolResult result;
                                           result.call_id = c.id;
                                           result.name = c.name;
                                           result.output = big;
                                           co_return result;
                                         });
  host_->add_tool(loud);
  auto slot = std::make_shared<ToolResultSlot>();
  auto record = route(call("c1", "loud", "{}"), std::nullopt, slot);
  EXPECT_TRUE(record.result.starts_with("Tool output was stored in a local context artifact"));
  EXPECT_NE(record.result.find("id=art-1"), std::string::npos);
  EXPECT_EQ(slot->result->output, big);  // the full output for the engine
  ASSERT_EQ(host_->artifacts().size(), 1u);
  EXPECT_EQ(host_->artifacts()[0].content, big);
  auto truncated = host_->payloads<EventKind::ToolOutputTruncated>();
  ASSERT_EQ(truncated.size(), 1u);
  EXPECT_TRUE(truncated[0].artifact_backed);

  host_ = std::make_shared<FakeHost>();
  host_->add_tool(loud);
  host_->settings_value.artifact_output = false;
  record = route(call("c2", "loud", "{}"));
  EXPECT_TRUE(record.result.starts_with("Total output lines: 1\n\n"));
  EXPECT_FALSE(host_->payloads<EventKind::ToolOutputTruncated>()[0].artifact_backed);
}

TEST_F(RoutingTest, ARevokedLeaseStopsRoutingBeforeAnything) {
  host_->lease = RuntimeExecutionLease::create();
  EXPECT_THROW(route(call("c1", "read_file", R"({"path":"a"})")), kelvo_base::Error);
  EXPECT_TRUE(host_->kinds().empty());
  EXPECT_TRUE(host_->persisted().empty());
}

// --- Approvals

class ApprovalTest : public RoutingTest {
 protected:
  ApprovalTest() {
    write_ = std::make_shared<FakeTool>("write_file", Json{{"type", "object"}});
    host_->add_tool(write_);
  }

  // Routes the call, runs `answer` once it waits for approval, and returns
  // the call's record.
  ToolResultRecord route_and_answer(kelvo_api::inference_events::ToolCallCompleted c,
                                    std::function<kelvo_base::Task<void>()> answer) {
    auto body = [&]() -> kelvo_base::Task<ToolResultRecord> {
      auto routing = kelvo_base::spawn(co_await boost::asio::this_coro::executor,
                                       route_tool_call(*host_, *state_, "t1", "u1", std::move(c), std::nullopt,
                                                       std::string("/w"), nullptr));
      co_await host_->wait_for("approval.requested");
      co_await answer();
      co_return co_await routing.join();
    };
    return testing::run(body());
  }

  std::shared_ptr<FakeTool> write_;
};

TEST_F(ApprovalTest, AnAnswerReachesOnlyItsOwnCall) {
  auto record = route_and_answer(call("c1", "write_file", "{}"), [this]() -> kelvo_base::Task<void> {
    EXPECT_FALSE(co_await resolve_tool_approval(*host_, *state_, "other-thread", "u1", "c1", true));
    EXPECT_FALSE(co_await resolve_tool_approval(*host_, *state_, "t1", "other-turn", "c1", true));
    EXPECT_EQ((co_await pending_tool_approvals(*state_, "t1")).size(), 1u);
    EXPECT_TRUE(co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", true));
  });
  EXPECT_FALSE(record.is_error);
  EXPECT_EQ(write_->calls().size(), 1u);
  EXPECT_EQ(host_->permission_root(), "/w");
  expect_single_record(record);
}

TEST_F(ApprovalTest, ARefusalEndsTheCall) {
  auto record = route_and_answer(call("c1", "write_file", "{}"), [this]() -> kelvo_base::Task<void> {
    co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", false);
  });
  EXPECT_EQ(record.result, "policy rejected tool call: approval denied");
  EXPECT_TRUE(write_->calls().empty());
  expect_single_record(record);
}

TEST_F(ApprovalTest, ADisplacedWaiterIsToldItsRequestWasCancelled) {
  auto body = [this]() -> kelvo_base::Task<std::pair<ToolResultRecord, ToolResultRecord>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto first = kelvo_base::spawn(ex, route_tool_call(*host_, *state_, "t1", "u1", call("same", "write_file", "{}"),
                                                       std::nullopt, std::nullopt, nullptr));
    co_await host_->wait_for("approval.requested");
    auto second = kelvo_base::spawn(ex, route_tool_call(*host_, *state_, "t1", "u1", call("same", "write_file", "{}"),
                                                        std::nullopt, std::nullopt, nullptr));
    auto displaced = co_await first.join();
    co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "same", true);
    co_return std::make_pair(std::move(displaced), co_await second.join());
  };
  auto [displaced, approved] = testing::run(body());
  EXPECT_EQ(displaced.result, "policy rejected tool call: approval request was cancelled before an answer");
  EXPECT_TRUE(displaced.is_error);
  EXPECT_FALSE(approved.is_error);
  EXPECT_EQ(write_->calls().size(), 1u);
}

TEST_F(ApprovalTest, SwitchingToAnApprovingModeResolvesWaitingCalls) {
  auto record = route_and_answer(call("c1", "write_file", "{}"), [this]() -> kelvo_base::Task<void> {
    host_->set_mode(PolicyMode::Plan);  // the gate's denial resolves nothing
    co_await auto_resolve_pending_tool_approvals(*host_, *state_);
    EXPECT_EQ((co_await pending_tool_approvals(*state_, "t1")).size(), 1u);
    host_->set_mode(PolicyMode::AcceptAll);
    co_await auto_resolve_pending_tool_approvals(*host_, *state_);
  });
  EXPECT_FALSE(record.is_error);
  auto resolved = host_->payloads<EventKind::ApprovalResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(resolved[0].approved);
}

TEST_F(ApprovalTest, AnAppServerRequestAlreadyApprovedByTheModeAsksNoOne) {
  host_->mode = PolicyMode::AcceptAll;
  kelvo_api::tools::ToolCall vcs;
  vcs.id = "a1";
  vcs.name = "vcs/sync";
  vcs.thread_id = "t1";
  vcs.turn_id = "slash-command";
  EXPECT_TRUE(testing::run(request_app_server_tool_approval(*host_, *state_, vcs, std::string("sync"))));
  EXPECT_EQ(host_->kinds(), (Strings{"policy.decision", "approval.resolved"}));
}

// --- Scheduling

TEST_F(RoutingTest, SharedCallsRunTogetherAndOthersAlone) {
  // Each read waits until all three have started: only a batch finishes.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<kelvo_base::Notify>();
  auto together = std::make_shared<FakeTool>(
      "grep", Json{{"type", "object"}}, ToolExecutionMode::Parallel,
      [started, gate](kelvo_api::tools::ToolCall c) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
        ++*started;
        gate->notify_waiters();
        while (started->load() < 3) {
          auto woken = gate->notified();
          if (started->load() >= 3) break;
          co_await std::move(woken);
        }
        kelvo_api::tools::ToolResult result;
        result.call_id = c.id;
        result.name = c.name;
        result.output = c.id;
        co_return result;
      });
  host_->add_tool(together);
  auto write = std::make_shared<FakeTool>("write_file", Json{{"type", "object"}});
  host_->add_tool(write);
  host_->mode = PolicyMode::Bypass;
  std::vector<kelvo_api::inference_events::ToolCallCompleted> calls = {
      call("g1", "grep", "{}"), call("g2", "grep", "{}"), call("g3", "grep", "{}"), call("w1", "write_file", "{}")};
  auto records = testing::run(route_tool_calls(host_, state_, "t1", "u1", calls, std::nullopt, std::nullopt, true));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].result, "g1");
  EXPECT_EQ(records[1].result, "g2");
  EXPECT_EQ(records[2].result, "g3");
  EXPECT_EQ(records[3].id, "w1");
  EXPECT_EQ(host_->persisted().size(), 4u);
}

TEST_F(RoutingTest, ARoutingErrorStopsTheRound) {
  host_->fail_persist = true;
  std::vector<kelvo_api::inference_events::ToolCallCompleted> calls = {call("r1", "read_file", R"({"path":"a"})"),
                                                                       call("r2", "read_file", R"({"path":"b"})")};
  EXPECT_THROW(testing::run(route_tool_calls(host_, state_, "t1", "u1", calls, std::nullopt, std::nullopt, false)),
               kelvo_base::Error);
  EXPECT_EQ(read_->calls().size(), 1u);  // the second call never started
}

}  // namespace
}  // namespace kelvo_core::tool_calls
