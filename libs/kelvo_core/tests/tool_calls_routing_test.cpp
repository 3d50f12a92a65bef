/*
 * Drives the tool call routing against fakes and checks what each call leaves behind: the returned
 * record, the persisted records, the announced events and the calls the tool saw. A fixture holds
 * one fake host, one shared call state and one readable tool, and tests bend the host's settings
 * before they route a call. Calls that need nobody are routed to their end in one step. Calls that
 * wait for an approval, a client or a user are spawned, so the test can wait for the announcing
 * event, act on the pending entry and then join. Further fakes stand in for a remote runner's
 * session and lease, and the last tests route whole rounds to see which calls overlap.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_escaped.hpp"
#include "kelvo_base/shared_parse.hpp"
#include "kelvo_core/tool_calls/approvals.hpp"
#include "kelvo_core/tool_calls/routing.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"
#include "kelvo_core/tool_calls/turn_tool_executor.hpp"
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

// The arguments stay raw text here, so a test can hand over something that is not JSON, such as
// "oops", and see what routing makes of it.
kelvo_api::inference_events::ToolCallCompleted call(std::string id, std::string name, std::string arguments) {
  return {std::move(id), std::move(name), std::move(arguments)};
}

// Tests that route several independent cases replace host_ to start with empty event and record
// lists. state_ is kept across such a swap, so pending entries belong to the fixture and not to
// one host.
class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    host_ = std::make_shared<FakeHost>();
    state_ = std::make_shared<ToolCallState>();
    read_ = std::make_shared<FakeTool>("read_file", testing::path_schema(), ToolExecutionMode::Parallel);
    host_->add_tool(read_);
  }

  // Blocks until the routing is done and rethrows its error. Nobody can answer a pending request
  // meanwhile, so tests with approvals or client answers spawn the routing themselves. The working
  // folder is "/w" throughout.
  ToolResultRecord route(kelvo_api::inference_events::ToolCallCompleted c,
                         std::optional<kelvo_base::DateTime> deadline = std::nullopt,
                         std::shared_ptr<ToolResultSlot> slot = nullptr) {
    return testing::run(route_tool_call(*host_, *state_, "t1", "u1", std::move(c), deadline, std::string("/w"),
                                        std::move(slot)));
  }

  // Every routed call ends in one persisted record, the one returned.
  void expect_single_record(const ToolResultRecord& record) {
    // Counts what host_ has gathered since it was made, so it holds just when one call was routed
    // on that host. A failed ASSERT leaves this helper but not the calling test, which goes on
    // with its own checks.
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
  // Without a handler of its own the fake tool answers "ran " followed by the raw argument text,
  // so the result also shows which text reached the tool.
  EXPECT_EQ(record.result, R"(ran {"path":"a.txt"})");
  EXPECT_FALSE(record.is_error);
  expect_single_record(record);
  ASSERT_EQ(read_->calls().size(), 1u);
  EXPECT_EQ(read_->calls()[0].arguments, (Json{{"path", "a.txt"}}));
  EXPECT_EQ(read_->calls()[0].thread_id, "t1");
  // The whole sequence is compared, so an extra event fails as surely as a missing one. The
  // decision has to come before the start, and read_file, which has no retrieval mode, gets
  // routeIgnored.
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "policy.decision",
                                     "tool.call_started", "tool.call_completed"}));
  EXPECT_EQ(host_->post_outputs, (Strings{R"(ran {"path":"a.txt"})"}));
}

// A retrieval tool's call is measured: its route is accepted with the query,
// and its result is counted from the structured output.
TEST_F(RoutingTest, RetrievalCallsAreMeasuredFromRouteToResult) {
  host_->add_tool(std::make_shared<FakeTool>(
      "grep", Json{{"type", "object"}}, ToolExecutionMode::Parallel,
      [](kelvo_api::tools::ToolCall c) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
        // The handler fills in the id and name itself and reports its counts in data, apart from
        // the output text, so the test can tell which of the two a measure was taken from.
        kelvo_api::tools::ToolResult result;
        result.call_id = c.id;
        result.name = c.name;
        result.output = "a.txt:1:x";
        result.data = Json{{"match_count", 2}, {"elapsed_ms", 7}};
        co_return result;
      }));
  route(call("c1", "grep", R"({"pattern":"x","query":"needle"})"));
  auto accepted = host_->payloads<EventKind::RetrievalRouteAccepted>();
  ASSERT_EQ(accepted.size(), 1u);
  // The route id is made of the thread and the turn, "t1" and "u1"; the call id "c1" is not part
  // of it.
  EXPECT_EQ(accepted[0].route_id, "route:t1:u1");
  EXPECT_EQ(accepted[0].query, "needle");
  auto used = host_->payloads<EventKind::RetrievalResultUsed>();
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].outcome.outcome, kelvo_api::retrieval::RetrievalOutcomeKind::Useful);
  // The count is match_count and the latency is elapsed_ms from the tool's data. The one line of
  // output would have given a count of 1, not 2.
  EXPECT_EQ(used[0].outcome.result_count, 2u);
  EXPECT_EQ(used[0].outcome.latency_ms, 7u);
  // "a.txt:1:x" is 9 bytes long. The estimate of 3 tokens shows that a part of a token counts as a
  // whole one: 9 / 4 rounded down would give 2.
  EXPECT_EQ(used[0].outcome.bytes_returned, 9u);
  EXPECT_EQ(used[0].outcome.estimated_tokens_returned, 3u);
  // A tool without a retrieval mode is not measured.
  route(call("c2", "read_file", R"({"path":"a"})"));
  // The host is the same as before, so the one entry is still that of the grep call and the second
  // call added none.
  EXPECT_EQ(host_->payloads<EventKind::RetrievalResultUsed>().size(), 1u);
}

TEST_F(RoutingTest, RefusalsEndInOneErrorRecordEach) {
  // Each row breaks one condition, and the expected text tells which check refused the call. The
  // row with the path rewritten to 5 starts from valid arguments, which shows that a hook's input
  // is checked against the schema again after the model's own input has passed.
  struct Case {
    const char* name;
    kelvo_api::inference_events::ToolCallCompleted call;
    // Left empty for rows that the call alone makes fail; the loop tests it first, since calling
    // an empty std::function throws.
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
    // A new host per row keeps one row's allowlist or hook from refusing the next call, and lets
    // the helper below count one record. The tool read_ is carried over on purpose.
    host_ = std::make_shared<FakeHost>();
    host_->add_tool(read_);
    if (c.setup) c.setup(*host_);
    auto record = route(c.call);
    EXPECT_EQ(record.result, c.result) << c.name;
    EXPECT_TRUE(record.is_error) << c.name;
    expect_single_record(record);
  }
  // One tool object served all the rows, so this single check covers them together: no refusal
  // came after the tool had already run.
  EXPECT_TRUE(read_->calls().empty());
}

// Keeps the call it reviews, as a contributor may.
class KeepingContributor final : public kelvo_api::context::PolicyContributor {
 public:
  std::string id() const override { return "keeper"; }
  // The review comes by value, so moving its call out takes over a pointer to the call and copies
  // no arguments.
  kelvo_base::Task<kelvo_api::context::PolicyVote> review_tool(kelvo_api::context::PolicyReview review) const override {
    kept = std::move(review.call);
    // Abstaining leaves the decision to the rest of the policy, so the contributor watches the
    // call without changing its outcome.
    co_return kelvo_api::context::PolicyVote::Abstain{};
  }
  // Mutable because the method that sets it is const. Holding the pointer after the review means
  // that the tool's run is not the sole owner of the call.
  mutable std::shared_ptr<const kelvo_api::tools::ToolCall> kept;
};

// The call is lent, not copied, to the hooks and the policy review: a hook's
// rewrite is a call of its own, which the review and the tool get, while the
// call the hooks were lent keeps the model's input; a call someone still
// holds is copied for the tool, not emptied.
TEST_F(RoutingTest, AHookRewriteReachesWhatFollowsAndNotTheCallItWasLent) {
  auto keeper = std::make_shared<KeepingContributor>();
  host_->contributors.push_back(keeper);
  // Makes the fake host hold on to the call it lent to the hooks, so the test can compare it after
  // the run.
  host_->keep_lent_call = true;
  host_->pre_tool_use.handlers_ran = true;
  host_->pre_tool_use.updated_input = Json{{"path", "b.txt"}};
  // The space after the colon is deliberate. Text written out again from the parsed tree has none,
  // so the check on the lent call below can tell the model's own text from a rewritten one.
  auto record = route(call("c1", "read_file", R"({"path": "a.txt"})"));
  EXPECT_FALSE(record.is_error) << record.result;
  ASSERT_EQ(read_->calls().size(), 1u);
  EXPECT_EQ(read_->calls()[0].arguments, (Json{{"path", "b.txt"}}));
  // The raw text has to follow the rewrite too, or the tool would see b.txt in its parsed
  // arguments and a.txt in its text.
  EXPECT_EQ(read_->calls()[0].raw_arguments, R"({"path":"b.txt"})");
  ASSERT_TRUE(keeper->kept);
  EXPECT_EQ(keeper->kept->arguments, (Json{{"path", "b.txt"}}));
  EXPECT_EQ(keeper->kept->raw_arguments, R"({"path":"b.txt"})");
  ASSERT_TRUE(host_->lent_to_hooks);
  EXPECT_EQ(host_->lent_to_hooks->arguments, (Json{{"path", "a.txt"}}));
  EXPECT_EQ(host_->lent_to_hooks->raw_arguments, R"({"path": "a.txt"})");
  // What is shown of the call stays the model's own input.
  EXPECT_EQ(record.display_payload, (Json{{"path", "a.txt"}}));

  // Without a rewrite the hooks, the review and the tool see one call; the
  // tool's run leaves the held call whole.
  host_->pre_tool_use = {};
  // The hook's outcome was reset just before, but keep_lent_call and the contributor stay in
  // place, so both take hold of this second call.
  auto again = route(call("c2", "read_file", R"({"path":"c.txt"})"));
  EXPECT_FALSE(again.is_error) << again.result;
  // The tool's list goes on from the first call, hence two entries and index 1 for the new one.
  ASSERT_EQ(read_->calls().size(), 2u);
  EXPECT_EQ(read_->calls()[1].raw_arguments, R"({"path":"c.txt"})");
  // Compares pointers, not contents: the hooks and the review were given one and the same object.
  // With two holders left, a tool run that moved the arguments out would show in the next two
  // checks.
  EXPECT_EQ(keeper->kept, host_->lent_to_hooks);
  EXPECT_EQ(keeper->kept->arguments, (Json{{"path", "c.txt"}}));
  EXPECT_EQ(keeper->kept->raw_arguments, R"({"path":"c.txt"})");
}

// An unknown tool gets a validation event in place of the policy decision and the start, and both
// a failed route and a used result after its completion.
TEST_F(RoutingTest, AnUnknownToolIsReportedWithoutItsName) {
  auto record = route(call("c1", "nope", R"({"path":"x"})"));
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "tool.call_validation",
                                     "tool.call_completed", "retrieval/routeFailed", "retrieval/resultUsed"}));
  // The record still carries the name the model asked for, and its arguments are shown parsed,
  // although no tool was there to take them.
  EXPECT_EQ(record.name, "nope");
  EXPECT_EQ(record.display_payload, (Json{{"path", "x"}}));
}

TEST_F(RoutingTest, APersistenceFailureIsTheRoutingsErrorAndAnnouncesNothing) {
  // The record is persisted before the completion is announced, so a failed write leaves no event
  // for a record that does not exist. The error leaves routing as an exception and is not turned
  // into an error record.
  host_->fail_persist = true;
  EXPECT_THROW(route(call("c1", "read_file", R"({"path":"a"})")), kelvo_base::Error);
  EXPECT_TRUE(host_->payloads<EventKind::ToolCallCompleted>().empty());
}

TEST_F(RoutingTest, AFailingToolBecomesAnErrorResultWithItsKind) {
  auto failing = std::make_shared<FakeTool>("explode", Json{{"type", "object"}}, ToolExecutionMode::Serial,
                                            [](kelvo_api::tools::ToolCall) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
                                              // Two layers: the cause, which tells what kind of
                                              // failure it was, and the context put on top of it,
                                              // which becomes the message.
                                              throw kelvo_base::Error("No such file or directory (os error 2)")
                                                  .context("cannot open a.txt");
                                              // Not reached, but a co_return in the body is what
                                              // makes this lambda a coroutine. Without it the
                                              // throw would happen when the handler is called and
                                              // not when its task is awaited.
                                              co_return kelvo_api::tools::ToolResult{};
                                            });
  host_->add_tool(failing);
  // The slot receives the whole ToolResult with its structured data, which the check on the error
  // kind below reads.
  auto slot = std::make_shared<ToolResultSlot>();
  auto record = route(call("c1", "explode", "{}"), std::nullopt, slot);
  // The text is the outer context alone. The kind not_found in the slot agrees with the cause
  // underneath, which this text no longer shows.
  EXPECT_EQ(record.result, "cannot open a.txt");
  EXPECT_TRUE(record.is_error);
  expect_single_record(record);
  ASSERT_TRUE(slot->result);
  EXPECT_EQ(slot->result->data, (Json{{"error", Json{{"kind", "not_found"}, {"message", "cannot open a.txt"}}}}));
}

TEST_F(RoutingTest, TaskToolsFollowTheDeadlinePolicy) {
  host_->add_tool(std::make_shared<FakeTool>("task", Json{{"type", "object"}}));
  const auto now = kelvo_base::DateTime::now_utc();
  // 2500 ms less the little time spent so far is reported as "2s", so the remaining time is
  // rounded down to whole seconds.
  auto skipped = route(call("c1", "task", R"({"prompt":"go"})"), now.plus(std::chrono::milliseconds(2500)));
  EXPECT_EQ(skipped.result, "deadline policy skipped subagent work: 2s remaining");
  // The skip comes before anything else is announced: there is no call_requested and no policy
  // decision, just the completion that ends the call.
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_completed"}));

  host_ = std::make_shared<FakeHost>();
  auto task = std::make_shared<FakeTool>("task", Json{{"type", "object"}});
  host_->add_tool(task);
  // Text that is not JSON does not stop the task. It is passed on under "raw", and the remaining
  // seconds are added beside it.
  route(call("c2", "task", "not json"), now.plus(std::chrono::seconds(30)));
  route(call("c3", "task", R"({"parent_deadline_seconds":1})"), now.plus(std::chrono::seconds(30)));
  // Kept in a local because the pointer taken two lines further on points into it.
  const auto calls = task->calls();
  ASSERT_EQ(calls.size(), 2u);
  const Json* first = calls[0].arguments.find("parent_deadline_seconds");
  ASSERT_TRUE(first);
  // The deadline was 30 seconds from a moment taken earlier, so rounding down gives 29 at most in
  // practice; 28 leaves room for a slow run.
  EXPECT_GE(first->get_uint(), 28u);
  EXPECT_EQ(calls[0].arguments.at("raw"), "not json");
  // A value the model supplied is left alone: it stays 1 although about 30 seconds remain, and the
  // raw text is not written anew.
  EXPECT_EQ(calls[1].raw_arguments, R"({"parent_deadline_seconds":1})");
}

// What the call read before its hooks is trusted only when none ran: a mode
// changed while one ran reaches the tool, and the metadata is read again.
TEST_F(RoutingTest, AHookThatRanMakesTheCallReadItsModeAndMetadataAgain) {
  // One row per answer to whether a hook ran, with the mode the tool should then see and whether
  // the metadata read earlier is used again.
  struct Case {
    bool handlers_ran;
    PolicyMode tool_mode;
    bool reused;
  };
  // The mode changes during the hook step in both rows, so handlers_ran is the one thing that
  // differs. Bypass reaches the tool when it is true, Default when it is false.
  for (const Case& c : {Case{true, PolicyMode::Bypass, false}, Case{false, PolicyMode::Default, true}}) {
    SCOPED_TRACE(c.handlers_ran);
    host_ = std::make_shared<FakeHost>();
    // The tool is new in each round as well, so its list of contexts holds the one run being
    // checked.
    read_ = std::make_shared<FakeTool>("read_file", testing::path_schema(), ToolExecutionMode::Parallel);
    host_->add_tool(read_);
    host_->pre_tool_use.handlers_ran = c.handlers_ran;
    // Runs in the middle of the hook step, after routing has read the mode for the first time,
    // which is the moment a stale value could arise.
    host_->during_pre_tool_use = [](FakeHost& h) { h.set_mode(PolicyMode::Bypass); };
    auto record = route(call("c1", "read_file", R"({"path":"a"})"));
    EXPECT_FALSE(record.is_error);
    auto decisions = host_->payloads<EventKind::PolicyDecisionRecorded>();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].mode, PolicyMode::Default);  // decided under the mode read first
    // The decision and the run can differ in mode: with a hook that ran, the call is decided under
    // Default and executed under Bypass.
    ASSERT_EQ(read_->contexts().size(), 1u);
    EXPECT_EQ(read_->contexts()[0].policy_mode, c.tool_mode);
    // A single entry per call: false means the metadata was read again, true that the earlier
    // reading served.
    EXPECT_EQ(host_->facts_reused, std::vector<bool>{c.reused});
  }
}

TEST_F(RoutingTest, PlanModeDenialOpensAReviewBeforeTheRefusal) {
  auto write = std::make_shared<FakeTool>("write_file", Json{{"type", "object"}});
  // The declared effect marks the tool as one that writes, and plan mode denies such calls. The
  // refusal text names this class of calls and not the tool.
  write->declare(kelvo_api::tools::ToolEffect::ChangesFiles);
  host_->add_tool(write);
  host_->mode = PolicyMode::Plan;
  auto record = route(call("c1", "write_file", R"({"path":"a.txt","content":"x"})"));
  EXPECT_EQ(record.result, "policy denied tool call: write-like tool calls are denied in the active policy mode");
  // The plan review is created between the decision and the completion, and there is no
  // tool.call_started, because the tool does not run.
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "policy.decision",
                                     "plan/reviewCreated", "tool.call_completed", "retrieval/routeFailed"}));
}

TEST_F(RoutingTest, BypassRunsSideEffectsWithoutAsking) {
  auto shell = std::make_shared<FakeTool>("shell", Json{{"type", "object"}});
  host_->add_tool(shell);
  host_->mode = PolicyMode::Bypass;
  auto record = route(call("c1", "shell", R"({"command":"rm x"})"));
  EXPECT_FALSE(record.is_error);
  // The bypass is announced on its own, after the decision and before the start, and no
  // approval.requested appears. In default mode a call like this would have had nobody here to
  // answer it.
  EXPECT_EQ(host_->kinds(), (Strings{"tool.call_requested", "retrieval/routeIgnored", "policy.decision",
                                     "policy.bypass_active", "tool.call_started", "tool.call_completed"}));
}

TEST_F(RoutingTest, ExternalToolsShadowRegisteredOnesAndAreAnsweredByTheClient) {
  // Takes the name of the tool the fixture has registered, so the test can tell which of the two
  // wins.
  host_->overrides.external_tools = {{"read_file", "client tool", Json{{"type", "object"}}}};
  // The coroutine uses the lambda's captured this, so the lambda must outlive it. That is why it
  // has a name and is not called as a temporary.
  auto routed = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Spawned and not awaited, because the routing stops until the client answers, and the answer
    // is given by this same coroutine.
    auto routing = kelvo_base::spawn(executor,
                                     route_tool_call(*host_, *state_, "t1", "u1", call("c1", "read_file", "oops"),
                                                     std::nullopt, std::nullopt, nullptr));
    // The entry has to be pending before it can be taken, so the test waits for the event that
    // announces it.
    co_await host_->wait_for("external_tool.requested");
    auto pending = host_->take_any_external();
    pending->responder->send(runtime::ExternalToolResolution{"client says hi", false});
    co_return co_await routing.join();
  };
  auto record = testing::run(routed());
  EXPECT_EQ(record.result, "client says hi");
  EXPECT_FALSE(record.is_error);
  EXPECT_TRUE(read_->calls().empty());
  // "oops" is not JSON and lacks the path that the registered tool's schema requires, yet the call
  // is not refused: the client gets the text under "raw".
  EXPECT_EQ(host_->payloads<EventKind::ExternalToolCallRequested>()[0].arguments, (Json{{"raw", "oops"}}));
  expect_single_record(record);
}

// A command changes files without naming them: whatever tool ran it (the
// built-in shell, a tool registered in its place that declares nothing, a
// client's tool of that name), what changed is observed for the call.
TEST_F(RoutingTest, ACommandThatRanIsCheckedForChangesWhateverToolRanIt) {
  // A fake version control on which tests can record changes at a chosen moment, so no files are
  // touched on disk.
  host_->vcs = testing::ChangingVcs::make();
  // Builds a handler that records a change to the given path while the tool runs, as a command
  // would, and says nothing of it in its result.
  auto changing = [this](std::string path) {
    return [this, path](kelvo_api::tools::ToolCall c) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
      host_->vcs->change(path);
      co_return kelvo_api::tools::ToolResult{c.id, c.name, "done", Json::object(), false};
    };
  };
  // Flattens the events to "tool:path" strings, one for each changed file, so both the order and
  // the tool credited with a change can be compared.
  auto observed = [this] {
    std::vector<std::string> out;
    for (const auto& event : host_->payloads<EventKind::WorkspaceChangeObserved>()) {
      for (const auto& file : event.change.files) out.push_back(event.change.tool_name + ":" + file.path);
    }
    return out;
  };

  // A tool that stands in for the built-in shell and declares no effect.
  host_->add_tool(std::make_shared<FakeTool>("shell", Json{{"type", "object"}}, ToolExecutionMode::Serial,
                                             changing("a.txt")));
  // Any other name that declares it runs commands.
  auto runner = std::make_shared<FakeTool>("run_script", Json{{"type", "object"}}, ToolExecutionMode::Serial,
                                           changing("b.txt"));
  // The name run_script is not known as a command, so this declaration is what gets the run
  // checked for changes.
  runner->declare(kelvo_api::tools::ToolEffect::RunsCommands);
  host_->add_tool(runner);
  // Commands would wait for an approval in the default mode, and route has nobody to give one.
  host_->mode = PolicyMode::Bypass;
  route(call("c1", "shell", R"({"command":"touch a.txt"})"));
  route(call("c2", "run_script", R"({"command":"touch b.txt"})"));
  // Each change is credited to the call that made it: a.txt does not turn up again under
  // run_script.
  EXPECT_EQ(observed(), (Strings{"shell:a.txt", "run_script:b.txt"}));

  // A client's exec_command, answered by the client after the command ran.
  host_->overrides.external_tools = {{"exec_command", "client shell", Json{{"type", "object"}}}};
  auto routed = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto routing = kelvo_base::spawn(executor, route_tool_call(*host_, *state_, "t1", "u1",
                                                               call("c3", "exec_command", R"({"cmd":"touch c"})"),
                                                               std::nullopt, std::string("/w"), nullptr));
    co_await host_->wait_for("external_tool.requested");
    // The change falls between the request and the answer, the span in which the client has the
    // call, so it has to be noticed although no local tool ran.
    host_->vcs->change("c.txt");
    host_->take_any_external()->responder->send(runtime::ExternalToolResolution{"ran", false});
    co_return co_await routing.join();
  };
  EXPECT_EQ(testing::run(routed()).result, "ran");
  // The list goes on from the two earlier calls, since the host is the same; just the last entry
  // is new.
  EXPECT_EQ(observed(), (Strings{"shell:a.txt", "run_script:b.txt", "exec_command:c.txt"}));

  // A client tool of another name is not a command.
  host_->overrides.external_tools = {{"ask_client", "client tool", Json::object()}};
  auto asked = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto routing = kelvo_base::spawn(executor, route_tool_call(*host_, *state_, "t1", "u1",
                                                               call("c4", "ask_client", "{}"), std::nullopt,
                                                               std::string("/w"), nullptr));
    co_await host_->wait_for("external_tool.requested");
    // A change does happen during this call too. That it goes unreported shows that the tool's
    // name decides, and not whether something changed.
    host_->vcs->change("d.txt");
    host_->take_any_external()->responder->send(runtime::ExternalToolResolution{"ok", false});
    co_return co_await routing.join();
  };
  testing::run(asked());
  // Still the three entries from before; d.txt was not added.
  EXPECT_EQ(observed().size(), 3u);
}

TEST_F(RoutingTest, AnExternalCallWhoseEntryIsDroppedIsCancelled) {
  host_->overrides.external_tools = {{"ask_client", "client tool", Json::object()}};
  auto routed = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto routing = kelvo_base::spawn(executor,
                                     route_tool_call(*host_, *state_, "t1", "u1", call("c1", "ask_client", "{}"),
                                                     std::nullopt, std::nullopt, nullptr));
    co_await host_->wait_for("external_tool.requested");
    // The returned entry owns the responder. Letting it go out of scope without sending is how the
    // waiting side learns that no answer will come, and without that signal the join below would
    // not end.
    host_->take_any_external();  // dropped unanswered
    co_return co_await routing.join();
  };
  auto record = testing::run(routed());
  // A lost answer becomes an ordinary error record that names the tool, so the turn can go on.
  EXPECT_EQ(record.result, "external tool call ask_client was cancelled");
  EXPECT_TRUE(record.is_error);
}

TEST_F(RoutingTest, LargeOutputsAreStoredAsArtifactsOrCapped) {
  // Far beyond what is put in a record, and without a line break, which is why the capped form
  // below counts one line.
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
  // The record carries a short notice with the artifact's id in place of the output, while the
  // slot is filled with the text uncut.
  EXPECT_EQ(slot->result->output, big);  // the full output for the engine
  ASSERT_EQ(host_->artifacts().size(), 1u);
  EXPECT_EQ(host_->artifacts()[0].content, big);
  auto truncated = host_->payloads<EventKind::ToolOutputTruncated>();
  ASSERT_EQ(truncated.size(), 1u);
  EXPECT_TRUE(truncated[0].artifact_backed);

  // With a new host the artifact and truncation lists start empty, so index 0 below belongs to the
  // second call.
  host_ = std::make_shared<FakeHost>();
  host_->add_tool(loud);
  host_->settings_value.artifact_output = false;
  record = route(call("c2", "loud", "{}"));
  // Without artifacts the record carries a capped form of the output itself, headed by the number
  // of lines.
  EXPECT_TRUE(record.result.starts_with("Total output lines: 1\n\n"));
  // Truncation is announced in both cases. The flag tells whether the full text can still be
  // fetched from an artifact.
  EXPECT_FALSE(host_->payloads<EventKind::ToolOutputTruncated>()[0].artifact_backed);
}

TEST_F(RoutingTest, ARevokedLeaseStopsRoutingBeforeAnything) {
  // Gives the host a lease other than the one it started with. Routing checks this first and ends
  // with an exception, so neither an event nor an error record is left.
  host_->lease = RuntimeExecutionLease::create();
  EXPECT_THROW(route(call("c1", "read_file", R"({"path":"a"})")), kelvo_base::Error);
  EXPECT_TRUE(host_->kinds().empty());
  EXPECT_TRUE(host_->persisted().empty());
}

TEST_F(RoutingTest, EngineRunCallsAreRecordedAndGiveTheWholeResult) {
  // Fills in the raw text alone. The parsed arguments, the thread and the turn are left for the
  // execution to supply.
  auto engine_call = [](std::string id, std::string name, std::string raw) {
    kelvo_api::tools::ToolCall c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.raw_arguments = std::move(raw);
    return c;
  };
  auto refused = testing::run(execute_engine_tool_call(*host_, *state_, "t1", "u1", std::nullopt, std::nullopt,
                                                       engine_call("e1", "nope", "{}")));
  EXPECT_EQ(refused.output, "tool not found");
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.data.is_null());
  // A refused call still leaves both items, so the thread holds no call without its result.
  EXPECT_EQ(host_->item_kinds(), (Strings{"ToolCall", "ToolResult"}));

  auto ran = testing::run(execute_engine_tool_call(*host_, *state_, "t1", "u1", std::nullopt, std::nullopt,
                                                   engine_call("e2", "read_file", R"({"path":"a"})")));
  EXPECT_EQ(ran.output, R"(ran {"path":"a"})");
  EXPECT_FALSE(ran.is_error);
}

// A tool whose result carries the given metadata.
std::shared_ptr<FakeTool> reporting_tool(std::string name, Json metadata, bool is_error = false,
                                         std::string output = "done") {
  // The lambda holds its own copies of the metadata and the output, since the tool runs long after
  // this function has returned.
  return std::make_shared<FakeTool>(
      std::move(name), Json{{"type", "object"}}, ToolExecutionMode::Serial,
      [metadata, is_error, output](kelvo_api::tools::ToolCall c) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
        kelvo_api::tools::ToolResult result;
        result.call_id = c.id;
        result.name = c.name;
        result.output = output;
        result.data = metadata;
        result.is_error = is_error;
        co_return result;
      });
}

TEST_F(RoutingTest, AUserInputRequestWaitsForItsOwnAnswer) {
  // The tool itself finishes at once. It is the user_input_request in its data that makes routing
  // hold the call open until q1 is answered.
  host_->add_tool(reporting_tool("ask", Json{{"user_input_request", Json{{"request_id", "q1"}}}}));
  auto body = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto routing = kelvo_base::spawn(executor,
                                     route_tool_call(*host_, *state_, "t1", "u1", call("c1", "ask", "{}"),
                                                     std::nullopt, std::nullopt, nullptr));
    co_await host_->wait_for("user_input.requested");
    // A key that differs in the thread alone finds nothing, and the attempt must leave the real
    // entry where it is for the next line to take.
    EXPECT_FALSE(co_await state_->take_user_input(ApprovalKey("t2", "u1", "q1")));
    // Taking the entry removes it from the state and hands over the responder, so one taker gives
    // one answer.
    auto pending = co_await state_->take_user_input(ApprovalKey("t1", "u1", "q1"));
    pending->responder->send(Json{{"color", "blue"}});
    co_return co_await routing.join();
  };
  auto record = testing::run(body());
  // The answer replaces the tool's own output "done" and is written as compact JSON.
  EXPECT_EQ(record.result, "User input received:\n{\"color\":\"blue\"}");
  EXPECT_FALSE(record.is_error);
}

TEST_F(RoutingTest, AUserInputRequestThatIsDroppedFailsTheCall) {
  host_->add_tool(reporting_tool("ask", Json{{"user_input_request", Json{{"request_id", "q1"}}}}));
  auto body = [this]() -> kelvo_base::Task<ToolResultRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto routing = kelvo_base::spawn(executor,
                                     route_tool_call(*host_, *state_, "t1", "u1", call("c1", "ask", "{}"),
                                                     std::nullopt, std::nullopt, nullptr));
    co_await host_->wait_for("user_input.requested");
    // The entry is taken and let go in the same statement, which destroys its responder without an
    // answer.
    co_await state_->take_user_input(ApprovalKey("t1", "u1", "q1"));  // dropped unanswered
    co_return co_await routing.join();
  };
  auto record = testing::run(body());
  EXPECT_EQ(record.result, "user input request q1 was cancelled before an answer arrived");
  EXPECT_TRUE(record.is_error);
}

TEST_F(RoutingTest, ANonInteractiveProfileRefusesUserInputAtOnce) {
  // Under this profile nobody is there to answer, so waiting would hold up the call for good.
  host_->settings_value.runtime_profile = kelvo_api::inference_request::RuntimeProfile::Eval;
  host_->add_tool(reporting_tool("ask", Json{{"user_input_request", Json{{"request_id", "q1"}}}}));
  auto record = route(call("c1", "ask", "{}"));
  EXPECT_TRUE(record.is_error);
  EXPECT_TRUE(record.result.starts_with("User input is unavailable"));
  // The refusal comes before the request is announced, so no client is shown a question that is
  // already closed.
  EXPECT_TRUE(host_->payloads<EventKind::UserInputRequested>().empty());
}

TEST_F(RoutingTest, ResultMetadataIsAnnouncedInOrder) {
  // One result that carries several kinds of metadata at once. "hunks" has the wrong type on
  // purpose: it must be passed over without an event and without spoiling the rest.
  host_->add_tool(reporting_tool(
      "delegate",
      Json{{"thread_id", "child"},
           {"turn_id", "child-turn"},
           {"error", Json{{"kind", "timeout"}}},
           {"policy_exit_plan_request", Json{{"request_id", "p1"}, {"target_mode", "accept_all"}}},
           {"verification", Json{{"status", "failed"}, {"openGaps", Json::array({"tests", 3})}}},
           {"hunks", "not a list"}},
      true, "gave up"));
  route(call("c1", "delegate", "{}"));
  // The subagent's events come first, then the plan exit and the verification, and the call's
  // completion closes the list. The subagent ends as failed because the result is marked as an
  // error.
  EXPECT_EQ(host_->kinds(),
            (Strings{"tool.call_requested", "retrieval/routeIgnored", "policy.decision", "tool.call_started",
                     "subagent.started", "subagent.message", "subagent.failed", "policy.exit_plan_requested",
                     "verification.completed", "tool.call_completed"}));
  // The error's kind is reported, not the output text "gave up".
  EXPECT_EQ(host_->payloads<EventKind::SubagentFailed>()[0].error, "timeout");
  // The gaps were given as "tests" and 3; the entry that is not a string is dropped and the other
  // one kept.
  EXPECT_EQ(host_->payloads<EventKind::VerificationCompleted>()[0].open_gaps, (Strings{"tests"}));
  // The request is also stored by thread, so t1 finds it later with "accept_all" read as a mode,
  // while t2 finds nothing.
  auto exit = state_->plan_exit("t1");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->target_mode, PolicyMode::AcceptAll);
  EXPECT_FALSE(state_->plan_exit("t2"));
}

// --- Remote workspace leases

enum class LeaseBehaviour { NoLease, Grant, Refuse, Lose, FailRelease };

// A lease whose fate is fixed at construction. It counts its releases in a counter shared with the
// session, because the lease itself is gone by the time the test looks.
class FakeLease final : public kelvo_api::remote_runner::RemoteWorkspaceExecutionLease {
 public:
  FakeLease(LeaseBehaviour behaviour, std::shared_ptr<std::atomic<int>> releases)
      : behaviour_(behaviour), releases_(std::move(releases)) {}
  // Returns at once with an error when the lease is to be lost. Otherwise it waits on a signal
  // that nobody sends, so the wait ends when the caller gives it up.
  kelvo_base::Task<std::optional<kelvo_base::Error>> wait_lost() override {
    if (behaviour_ == LeaseBehaviour::Lose) co_return kelvo_base::Error("runner went away");
    co_await never_.notified();  // held until the call ends
    co_return std::nullopt;
  }
  kelvo_base::Task<void> release() override {
    // Counted before the throw, so a release that fails is still seen as one attempt.
    ++*releases_;
    if (behaviour_ == LeaseBehaviour::FailRelease) throw kelvo_base::Error("release refused");
    co_return;
  }

 private:
  LeaseBehaviour behaviour_;
  std::shared_ptr<std::atomic<int>> releases_;
  kelvo_base::Notify never_;
};

// A session that hands out leases of the chosen behaviour and remembers what it was asked for. Its
// other operations return empty results.
class FakeSession final : public kelvo_api::remote_runner::RemoteRunnerSession {
 public:
  explicit FakeSession(LeaseBehaviour behaviour) : behaviour_(behaviour) {}
  kelvo_api::remote_runner::RunnerSessionState state() const override {
    kelvo_api::remote_runner::RunnerSessionState state;
    state.provider_id = "fake";
    state.session_id = "s1";
    return state;
  }
  kelvo_base::Task<std::unique_ptr<kelvo_api::remote_runner::RemoteWorkspaceExecutionLease>>
  acquire_workspace_execution_lease(kelvo_api::remote_runner::WorkspaceExecutionLeaseRequest request) override {
    // Noted before the behaviour is looked at, so the request can be checked even when the lease
    // is refused or not needed.
    last_request = request;
    if (behaviour_ == LeaseBehaviour::Refuse) throw kelvo_base::Error("busy");
    // A null lease is not a failure: it says that the workspace needs none, and the tool runs
    // without one.
    if (behaviour_ == LeaseBehaviour::NoLease) co_return nullptr;
    co_return std::make_unique<FakeLease>(behaviour_, releases);
  }
  kelvo_base::Task<kelvo_api::remote_runner::RunnerCommandResult> run_command(
      kelvo_api::remote_runner::RunnerCommandRequest) override {
    co_return kelvo_api::remote_runner::RunnerCommandResult{};
  }
  kelvo_base::Task<std::string> read_file(std::string) override { co_return std::string(); }
  kelvo_base::Task<void> write_file(std::string, std::string) override { co_return; }
  kelvo_base::Task<kelvo_api::remote_runner::RunnerPortResult> expose_port(std::uint16_t) override {
    co_return kelvo_api::remote_runner::RunnerPortResult{};
  }
  kelvo_base::Task<std::optional<kelvo_api::remote_runner::RunnerSnapshotRef>> snapshot() override {
    co_return std::nullopt;
  }
  kelvo_base::Task<void> close() override { co_return; }

  // Made by the session and shared with its leases, so the count outlives them and stays 0 when no
  // lease was handed out.
  std::shared_ptr<std::atomic<int>> releases = std::make_shared<std::atomic<int>>(0);
  std::optional<kelvo_api::remote_runner::WorkspaceExecutionLeaseRequest> last_request;

 private:
  LeaseBehaviour behaviour_;
};

TEST_F(RoutingTest, BoundThreadsRunUnderTheRunnersWorkspaceLease) {
  // A lease that was granted is released once, even when it was lost or its release fails; with no
  // lease there is nothing to release.
  struct Case {
    const char* name;
    LeaseBehaviour behaviour;
    bool tool_runs;
    bool is_error;
    std::string result;
    int releases;
  } cases[] = {
      {"granted", LeaseBehaviour::Grant, true, false, "remote ok", 1},
      {"no lease needed", LeaseBehaviour::NoLease, true, false, "remote ok", 0},
      {"refused", LeaseBehaviour::Refuse, false, true, "remote workspace execution lease is unavailable: busy", 0},
      // Lost before the tool could start: it never runs.
      {"lost", LeaseBehaviour::Lose, false, true, "remote workspace execution lease was lost: runner went away", 1},
      {"release fails", LeaseBehaviour::FailRelease, true, false, "remote ok", 1},
  };
  for (const auto& c : cases) {
    host_ = std::make_shared<FakeHost>();
    auto session = std::make_shared<FakeSession>(c.behaviour);
    // Binding the route sends the call to the runner, and the workspace set next supplies the
    // session that the lease is asked from.
    host_->route = remote_route::Bound{};
    host_->bound_workspace = std::make_shared<kelvo_api::remote_runner::RemoteWorkspace>(
        "/srv/project", std::vector<std::string>{}, session);
    // Slow enough that a lost lease always wins the race.
    auto never = std::make_shared<kelvo_base::Notify>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    const bool slow = c.behaviour == LeaseBehaviour::Lose;
    host_->add_tool(std::make_shared<FakeTool>(
        "read_file", testing::path_schema(), ToolExecutionMode::Parallel,
        [never, ran, slow](kelvo_api::tools::ToolCall call) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
          // Counted before the wait, so even a run that was cut short would show up as a start.
          ++*ran;
          if (slow) co_await never->notified();
          kelvo_api::tools::ToolResult result;
          result.call_id = call.id;
          result.name = call.name;
          result.output = "remote ok";
          co_return result;
        }));
    auto slot = std::make_shared<ToolResultSlot>();
    auto record = route(call("c1", "read_file", R"({"path":"a"})"), std::nullopt, slot);
    EXPECT_EQ(record.result, c.result) << c.name;
    EXPECT_EQ(record.is_error, c.is_error) << c.name;
    EXPECT_EQ(ran->load() > 0, c.tool_runs) << c.name;
    EXPECT_EQ(session->releases->load(), c.releases) << c.name;
    ASSERT_TRUE(session->last_request) << c.name;
    EXPECT_FALSE(session->last_request->max_hold_ms) << c.name;
    EXPECT_EQ(session->last_request->wait_ms, 60000u) << c.name;
    // The start is announced before the lease is settled, so it appears once even in the rows
    // where the tool did not run.
    EXPECT_EQ(host_->payloads<EventKind::ToolCallStarted>().size(), 1u) << c.name;
    if (c.behaviour == LeaseBehaviour::FailRelease) {
      // A failed release does not turn a good result into an error. It is added to the result's
      // data, where the slot shows it.
      EXPECT_EQ(slot->result->data.at("lease_release_error").at("kind"), "workspace_execution_lease_release_failed");
    }
    expect_single_record(record);
  }
}

// --- Approvals

// A whole file kept as its escaped bytes in the call's text reaches its
// tool and its change preview without being decoded beside that text.
TEST_F(RoutingTest, AWholeFileKeptEscapedIsNotDecodedOnItsWayToTheTool) {
  const Json string_type{{"type", "string"}};
  // The schema requires both fields to be strings, so the escaped content also has to pass
  // validation without being decoded.
  auto write = std::make_shared<FakeTool>("write_file",
                                          Json{{"type", "object"},
                                               {"required", Json::array({"path", "content"})},
                                               {"properties", Json{{"path", string_type}, {"content", string_type}}}});
  host_->add_tool(write);
  host_->set_mode(PolicyMode::AcceptAll);
  // Grows to at least 204800 bytes and mixes quotes, tabs, backslashes, a control character and a
  // two-byte letter, so the escaped and the plain form differ on each line.
  std::string content;
  while (content.size() < 200 * 1024) content += "line \"q\"\t caf\xc3\xa9 \\ \x01\n";
  // Put together by hand, so that the exact text is known and can be compared with what the tool's
  // arguments are written back to.
  std::string arguments = R"({"path":"big.txt","content":)";
  kelvo_base::write_json_string(arguments, content);
  arguments += "}";
  auto record = route(call("c1", "write_file", arguments));
  EXPECT_FALSE(record.is_error) << record.result;
  ASSERT_EQ(write->calls().size(), 1u);
  const Json& given = write->calls()[0].arguments->at("content");
  // Null would mean that the value is held as a plain decoded string.
  ASSERT_NE(given.if_escaped_string(), nullptr);
  const auto& escaped = *given.if_escaped_string();
  auto previews = host_->payloads<EventKind::FileChangePreviewReady>();
  ASSERT_EQ(previews.size(), 1u);
  // The preview refers to the escaped string that the tool's arguments hold, and has made no
  // second copy of the content.
  EXPECT_EQ(previews[0].after.escaped(), escaped);
  EXPECT_EQ(previews[0].after.size(), content.size());
  // Has to stand before the last two checks, which read the content in its plain form. The size
  // check above gives the decoded length and still leaves the string undecoded.
  EXPECT_FALSE(escaped->decoded_yet());
  EXPECT_EQ(kelvo_base::to_json_string(*write->calls()[0].arguments), arguments);
  EXPECT_EQ(given, Json(content));
  EXPECT_EQ(previews[0].after.str(), content);
}

// Adds a tool that declares nothing about its effects, so in the default mode a call to it has to
// be approved first.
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
    // Captures by reference, which holds because testing::run finishes the coroutine before this
    // function returns.
    auto body = [&]() -> kelvo_base::Task<ToolResultRecord> {
      auto executor = co_await boost::asio::this_coro::executor;
    auto routing = kelvo_base::spawn(executor,
                                       route_tool_call(*host_, *state_, "t1", "u1", std::move(c), std::nullopt,
                                                       std::string("/w"), nullptr));
      // An answer given earlier would find no pending approval to resolve, and the call would then
      // wait without end.
      co_await host_->wait_for("approval.requested");
      co_await answer();
      co_return co_await routing.join();
    };
    return testing::run(body());
  }

  std::shared_ptr<FakeTool> write_;
};

TEST_F(ApprovalTest, AModeChangedDuringTheWaitReachesTheTool) {
  auto record = route_and_answer(call("c1", "write_file", "{}"), [this]() -> kelvo_base::Task<void> {
    // Changed before the approval is given, so the new mode is in place when the call resumes and
    // reads it.
    host_->set_mode(PolicyMode::AcceptAll);
    co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", true);
  });
  EXPECT_FALSE(record.is_error);
  ASSERT_EQ(write_->contexts().size(), 1u);
  EXPECT_EQ(write_->contexts()[0].policy_mode, PolicyMode::AcceptAll);
}

// A call that runs in the thread's runner shows the runner's folder, not
// this machine's, and says where it runs.
TEST_F(ApprovalTest, ACallBoundToARunnerNamesTheRunnerAndItsFolder) {
  // The destination supplies the words for the reason, and the workspace the folder in which
  // relative paths are resolved.
  remote_route::Bound bound;
  bound.binding.destination.id = "box";
  bound.binding.destination.provider_id = "docker";
  bound.binding.workspace = "/workspace";
  host_->route = bound;
  host_->bound_workspace = std::make_shared<kelvo_api::remote_runner::RemoteWorkspace>(
      "/workspace", std::vector<std::string>{}, std::make_shared<FakeSession>(LeaseBehaviour::NoLease));
  auto record = route_and_answer(call("c1", "write_file", R"({"path":"notes/a.txt"})"), [this]() -> kelvo_base::Task<void> {
    co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", true);
  });
  EXPECT_FALSE(record.is_error) << record.result;
  auto asked = host_->payloads<EventKind::ApprovalRequested>();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].subject);
  // The relative path is joined to the runner's folder. The "/w" handed to the routing as its
  // working folder does not appear.
  EXPECT_EQ(asked[0].subject->paths, std::vector<std::string>{"/workspace/notes/a.txt"});
  ASSERT_TRUE(asked[0].reason);
  // Just the end is compared, since the text before it gives the policy's own reason for asking.
  EXPECT_TRUE(asked[0].reason->ends_with("runs in the thread's docker runner (destination \"box\"), in /workspace"))
      << *asked[0].reason;
}

// A call waiting for approval is shared with its waiting state, not copied
// into it (its arguments may be a whole file): every look at the pending
// approvals sees the one call, the one a hook's rewrite made, while the call
// the hooks were lent keeps the model's input.
TEST_F(ApprovalTest, TheWaitSharesTheRewrittenCallAndTheLentCallKeepsItsInput) {
  const Json model{{"path", "a.txt"}, {"content", "from the model"}};
  const Json rewritten{{"path", "b.txt"}, {"content", "from the hook"}};
  host_->keep_lent_call = true;
  host_->pre_tool_use.handlers_ran = true;
  host_->pre_tool_use.updated_input = rewritten;
  // Declared outside the answer so that the call can still be examined after the approval has been
  // given and the tool has run.
  std::shared_ptr<const kelvo_api::tools::ToolCall> waiting;
  auto record = route_and_answer(call("c1", "write_file", kelvo_base::to_json_string(model)),
                                 [&]() -> kelvo_base::Task<void> {
                                   auto first = co_await state_->approval_snapshot();
                                   auto second = co_await state_->approval_snapshot();
                                   EXPECT_EQ(first.size(), 1u);
                                   EXPECT_EQ(second.size(), 1u);
                                   // ASSERT macros return from the function, which a coroutine
                                   // does not allow, so the sizes are tested by hand before the
                                   // entries are read.
                                   if (first.size() == 1 && second.size() == 1) {
                                     waiting = first[0].second.call;
                                     // Compares pointers: two looks at the pending approvals give
                                     // one object and not two equal copies.
                                     EXPECT_EQ(waiting, second[0].second.call);
                                   }
                                   co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", true);
                                 });
  EXPECT_FALSE(record.is_error) << record.result;
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->arguments, rewritten);
  ASSERT_TRUE(host_->lent_to_hooks);
  // The waiting call is the one made for the rewrite, a different object from the one lent to the
  // hooks, which still holds the model's input.
  EXPECT_NE(waiting, host_->lent_to_hooks);
  EXPECT_EQ(host_->lent_to_hooks->arguments, model);
  ASSERT_EQ(write_->calls().size(), 1u);
  EXPECT_EQ(write_->calls()[0].arguments, rewritten);
  // An approval that was answered must not stay listed as pending.
  EXPECT_TRUE(testing::run(pending_tool_approvals(*state_, "t1")).empty());
}

// The tool reads the tree of the model's text that the call's thread item
// reads too, not a tree of its own; a hook's rewrite hands it a call of its
// own, and the item's tree keeps the model's input.
TEST_F(ApprovalTest, TheToolReadsTheItemsTreeUnlessAHookRewroteTheCall) {
  const Json model{{"path", "a.txt"}, {"content", "from the model"}};
  const Json rewritten{{"path", "b.txt"}, {"content", "from the hook"}};
  // Serves both rounds, which is why both calls have the id "c1".
  auto approve = [this]() -> kelvo_base::Task<void> {
    co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", true);
  };
  auto plain = call("c1", "write_file", kelvo_base::to_json_string(model));
  // Parses the text before routing does and keeps the tree alive, as the thread item would.
  // Routing the same text then has to arrive at this tree.
  const auto item = kelvo_base::shared_parse(plain.arguments);
  EXPECT_FALSE(route_and_answer(std::move(plain), approve).is_error);
  ASSERT_EQ(write_->calls().size(), 1u);
  // Compares the identity of the trees and not their values; a second parse would give equal
  // arguments and still fail here.
  EXPECT_EQ(write_->calls()[0].arguments.identity(), item.get());

  host_->pre_tool_use.handlers_ran = true;
  host_->pre_tool_use.updated_input = rewritten;
  auto hooked = call("c1", "write_file", kelvo_base::to_json_string(model));
  const auto hooked_item = kelvo_base::shared_parse(hooked.arguments);
  EXPECT_FALSE(route_and_answer(std::move(hooked), approve).is_error);
  ASSERT_EQ(write_->calls().size(), 2u);
  EXPECT_EQ(write_->calls()[1].arguments, rewritten);
  // The rewritten arguments live in a tree of their own. Had the shared one been changed in place,
  // the next check would find the hook's input in the item.
  EXPECT_NE(write_->calls()[1].arguments.identity(), hooked_item.get());
  EXPECT_EQ(*hooked_item, model);
}

TEST_F(ApprovalTest, AnAnswerReachesOnlyItsOwnCall) {
  auto record = route_and_answer(call("c1", "write_file", "{}"), [this]() -> kelvo_base::Task<void> {
    // The call id is right in both attempts, but the thread or the turn is not. Each returns false
    // and has to leave the request pending.
    EXPECT_FALSE(co_await resolve_tool_approval(*host_, *state_, "other-thread", "u1", "c1", true));
    EXPECT_FALSE(co_await resolve_tool_approval(*host_, *state_, "t1", "other-turn", "c1", true));
    EXPECT_EQ((co_await pending_tool_approvals(*state_, "t1")).size(), 1u);
    EXPECT_TRUE(co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", true));
  });
  EXPECT_FALSE(record.is_error);
  EXPECT_EQ(write_->calls().size(), 1u);
  // The folder passed to the routing is the one the host's permission check was given.
  EXPECT_EQ(host_->permission_root(), "/w");
  expect_single_record(record);
}

TEST_F(ApprovalTest, ARefusalEndsTheCall) {
  auto record = route_and_answer(call("c1", "write_file", "{}"), [this]() -> kelvo_base::Task<void> {
    co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "c1", false);
  });
  // The tool was not run, and the refusal still ends in one record with its completion event.
  EXPECT_EQ(record.result, "policy rejected tool call: approval denied");
  EXPECT_TRUE(write_->calls().empty());
  expect_single_record(record);
}

TEST_F(ApprovalTest, ADisplacedWaiterIsToldItsRequestWasCancelled) {
  auto body = [this]() -> kelvo_base::Task<std::pair<ToolResultRecord, ToolResultRecord>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both calls have the same thread, turn and id, so they compete for one place among the
    // pending approvals.
    auto first = kelvo_base::spawn(ex, route_tool_call(*host_, *state_, "t1", "u1", call("same", "write_file", "{}"),
                                                       std::nullopt, std::nullopt, nullptr));
    // The first call has to be waiting before the second starts, otherwise there would be nothing
    // to displace.
    co_await host_->wait_for("approval.requested");
    auto second = kelvo_base::spawn(ex, route_tool_call(*host_, *state_, "t1", "u1", call("same", "write_file", "{}"),
                                                        std::nullopt, std::nullopt, nullptr));
    // Nobody has answered yet, so the first call can end just because the second took its place.
    // Joining it here also makes sure that the second is waiting before the approval is sent.
    auto displaced = co_await first.join();
    co_await resolve_tool_approval(*host_, *state_, "t1", "u1", "same", true);
    co_return std::make_pair(std::move(displaced), co_await second.join());
  };
  auto [displaced, approved] = testing::run(body());
  EXPECT_EQ(displaced.result, "policy rejected tool call: approval request was cancelled before an answer");
  EXPECT_TRUE(displaced.is_error);
  EXPECT_FALSE(approved.is_error);
  // The approval counted for the second call alone; the displaced one did not run.
  EXPECT_EQ(write_->calls().size(), 1u);
}

TEST_F(ApprovalTest, SwitchingToAnApprovingModeResolvesWaitingCalls) {
  auto record = route_and_answer(call("c1", "write_file", "{}"), [this]() -> kelvo_base::Task<void> {
    host_->set_mode(PolicyMode::Plan);  // the gate's denial resolves nothing
    // Plan mode does not approve the call, and a sweep under it must not reject the call either:
    // it stays pending for a person to answer.
    co_await auto_resolve_pending_tool_approvals(*host_, *state_);
    EXPECT_EQ((co_await pending_tool_approvals(*state_, "t1")).size(), 1u);
    host_->set_mode(PolicyMode::AcceptAll);
    co_await auto_resolve_pending_tool_approvals(*host_, *state_);
  });
  EXPECT_FALSE(record.is_error);
  auto resolved = host_->payloads<EventKind::ApprovalResolved>();
  // Two sweeps and one event: the first sweep announced nothing.
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(resolved[0].approved);
}

TEST_F(ApprovalTest, AnAppServerRequestAlreadyApprovedByTheModeAsksNoOne) {
  host_->mode = PolicyMode::AcceptAll;
  // This call does not come from the model, so it is built by hand and goes to the approval step
  // directly, without a tool of that name on the host.
  kelvo_api::tools::ToolCall vcs;
  vcs.id = "a1";
  vcs.name = "vcs/sync";
  vcs.thread_id = "t1";
  vcs.turn_id = "slash-command";
  EXPECT_TRUE(testing::run(request_app_server_tool_approval(*host_, *state_, vcs, std::string("sync"))));
  // The decision and its outcome are recorded, but there is no approval.requested, so nobody is
  // asked.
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
        // Wakes the calls that started earlier, so that they look at the count again.
        gate->notify_waiters();
        while (started->load() < 3) {
          // The waiter is taken before the count is read once more, so a start that falls in
          // between is caught by one or the other.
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
  // The write would otherwise wait for an approval that nobody gives.
  host_->mode = PolicyMode::Bypass;
  std::vector<kelvo_api::inference_events::ToolCallCompleted> calls = {
      call("g1", "grep", "{}"), call("g2", "grep", "{}"), call("g3", "grep", "{}"), call("w1", "write_file", "{}")};
  // If the reads ran one after another, the first would wait for a count of 3 that cannot come, so
  // a mistake here shows as a hang and not as a failed check.
  auto records = testing::run(route_tool_calls(host_, state_, "t1", "u1", calls, std::nullopt, std::nullopt, true));
  ASSERT_EQ(records.size(), 4u);
  // Records come back in the order of the calls, whichever of the reads finished first.
  EXPECT_EQ(records[0].result, "g1");
  EXPECT_EQ(records[1].result, "g2");
  EXPECT_EQ(records[2].result, "g3");
  EXPECT_EQ(records[3].id, "w1");
  EXPECT_EQ(host_->persisted().size(), 4u);
}

TEST_F(RoutingTest, ACoordinatorOrUnlockedToolKeepsTheWholeRoundSequential) {
  // The first counts the calls inside the handler right now, the second keeps the highest count
  // seen.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto counting = [running, most](kelvo_api::tools::ToolCall c) -> kelvo_base::Task<kelvo_api::tools::ToolResult> {
    const int now = ++*running;
    int seen = most->load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, and
    // the loop ends as soon as that is no lower than now.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // Gives other calls several chances to start while this one is still counted; without a pause
    // an overlap could go unseen.
    for (int i = 0; i < 5; ++i) co_await kelvo_base::yield_now();
    --*running;
    kelvo_api::tools::ToolResult result;
    result.call_id = c.id;
    result.name = c.name;
    co_return result;
  };
  host_->add_tool(std::make_shared<FakeTool>("grep", Json{{"type", "object"}}, ToolExecutionMode::Parallel, counting));
  host_->add_tool(std::make_shared<FakeTool>("agent_swarm", Json{{"type", "object"}}, ToolExecutionMode::Exclusive));
  // wait_agent is not registered on this host, so its name alone has to be enough to hold the
  // round in order, while agent_swarm is registered as Exclusive.
  for (const char* odd : {"wait_agent", "agent_swarm"}) {
    most->store(0);
    // The odd call stands third. If it merely split the round into batches, g1 and g2 would still
    // overlap and the maximum would be 2.
    std::vector<kelvo_api::inference_events::ToolCallCompleted> calls = {
        call("g1", "grep", "{}"), call("g2", "grep", "{}"), call("x", odd, "{}"), call("g3", "grep", "{}")};
    auto records = testing::run(route_tool_calls(host_, state_, "t1", "u1", calls, std::nullopt, std::nullopt, true));
    ASSERT_EQ(records.size(), 4u) << odd;
    // The odd call keeps its place among the records, even when there was no tool to run it.
    EXPECT_EQ(records[2].id, "x") << odd;
    EXPECT_EQ(most->load(), 1) << odd;
  }
}

TEST_F(RoutingTest, ARoutingErrorStopsTheRound) {
  host_->fail_persist = true;
  std::vector<kelvo_api::inference_events::ToolCallCompleted> calls = {call("r1", "read_file", R"({"path":"a"})"),
                                                                       call("r2", "read_file", R"({"path":"b"})")};
  EXPECT_THROW(testing::run(route_tool_calls(host_, state_, "t1", "u1", calls, std::nullopt, std::nullopt, false)),
               kelvo_base::Error);
  // The first call's tool did run, since it is its record that could not be stored. The error then
  // ends the round before the next call.
  EXPECT_EQ(read_->calls().size(), 1u);  // the second call never started
}

}  // namespace
}  // namespace kelvo_core::tool_calls
