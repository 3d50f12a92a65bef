/*
 * Checks how one evaluation fixture is run, timed and judged, from small pure functions up to
 * whole offline runs. The first tests cover the time limits taken from a fixture and the verdict
 * given to each way a collection can end. The EvalCollectTest cases put hand-made events on a bus
 * and let collect_turn_events sort them into a CollectedTurn until an end event, the limit or a
 * closed stream stops it. The EvalOfflineFixtureTest cases start from one passing fixture, alter
 * copies of it, and read the outcome, trajectory and metrics of the finished report.
 */
#include "kelvo_evals/runner/runtime_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_evals/runner/markdown.hpp"
#include "kelvo_evals/runner/offline.hpp"

namespace kelvo_evals::runner {
namespace {

namespace fs = std::filesystem;
using fixture::EvalFixture;
using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using kelvo_api::events::make_event;
using runtime_harness::CollectEnd;
using trace::EvalFailureClass;
using trace::EvalOutcome;
namespace ws = kelvo_api::events::workspace_events;

// Everything but the id and the limit stays at its default, so the results can depend on
// timeout_ms alone; nullopt stands for a fixture that sets no limit.
EvalFixture fixture_with(std::optional<std::uint64_t> timeout_ms) {
  EvalFixture f;
  f.id = "f";
  f.timeout_ms = timeout_ms;
  return f;
}

TEST(EvalRuntimeHarness, DeadlineAndCollectionLimitFollowTimeoutMs) {
  struct Case {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> deadline_s;
    std::uint64_t limit_ms;
  };
  // The deadline is in whole seconds and rounds up, so 1500 ms gives 2 and 3000 ms stays 3. A
  // limit of 0 still gives a deadline of 1 second, while the collection limit keeps the exact
  // milliseconds. With no limit set there is no deadline at all, yet collecting is still bounded
  // at 30000 ms.
  const Case cases[] = {{1500, 2, 1500}, {400, 1, 400}, {3000, 3, 3000}, {0, 1, 0}, {std::nullopt, std::nullopt, 30000}};
  for (const Case& c : cases) {
    const EvalFixture f = fixture_with(c.timeout_ms);
    EXPECT_EQ(runtime_harness::turn_deadline_seconds(f), c.deadline_s) << c.timeout_ms.value_or(0);
    EXPECT_EQ(runtime_harness::collection_limit_ms(f), c.limit_ms);
  }
}

TEST(EvalRuntimeHarness, VerdictsOfEachCollectionEnd) {
  using runtime_harness::CollectResult;
  // Both failed results have the same end, so only the message separates them: text about
  // remaining verification gaps gives the Verifier class, and "boom" falls to Runtime.
  auto failed = runtime_harness::verdict_for(CollectResult{CollectEnd::Failed, "x: verification gaps remain: y"}, 10);
  EXPECT_EQ(failed.outcome, EvalOutcome::Fail);
  EXPECT_EQ(failed.failure_class, EvalFailureClass::Verifier);
  auto other = runtime_harness::verdict_for(CollectResult{CollectEnd::Failed, "boom"}, 10);
  EXPECT_EQ(other.failure_class, EvalFailureClass::Runtime);
  EXPECT_EQ(other.failure_message, "boom");
  // The collected message is empty here, so the text has to be built from the second argument, the
  // limit in milliseconds: 1500 becomes "after 1500ms".
  auto timed = runtime_harness::verdict_for(CollectResult{CollectEnd::TimedOut, ""}, 1500);
  EXPECT_EQ(timed.outcome, EvalOutcome::Timeout);
  EXPECT_EQ(timed.failure_message, "fixture timed out after 1500ms");
  // A stream that closes early says nothing about the model's work, so it counts as a harness
  // error and not as a failed fixture.
  auto closed = runtime_harness::verdict_for(CollectResult{CollectEnd::Closed, "event stream closed before the turn ended"}, 1);
  EXPECT_EQ(closed.outcome, EvalOutcome::HarnessError);
  EXPECT_EQ(closed.failure_class, EvalFailureClass::Runtime);
  EXPECT_EQ(runtime_harness::verdict_for(CollectResult{}, 1).outcome, EvalOutcome::Pass);
}

// Thread and turn are separate arguments so that a test can get just one of them wrong and see the
// event filtered out.
KelvoEvent delta(std::string thread, std::string turn, std::string text) {
  kelvo_api::events::core_events::InferenceEventReceived e;
  e.thread_id = std::move(thread);
  e.turn_id = std::move(turn);
  e.event = kelvo_api::inference_events::MessageDelta{std::move(text), std::nullopt};
  return make_event<EventKind::InferenceEventReceived>(std::move(e));
}
KelvoEvent turn_completed(std::string thread, std::string turn) {
  ws::TurnCompleted e;
  e.thread_id = std::move(thread);
  e.turn_id = std::move(turn);
  return make_event<EventKind::TurnCompleted>(std::move(e));
}
// The error text given here is what the collection hands back as its message, as the failed stream
// case below checks.
KelvoEvent failed(std::string thread, std::string turn, std::string error) {
  ws::TurnFailed e;
  e.thread_id = std::move(thread);
  e.turn_id = std::move(turn);
  e.error = std::move(error);
  return make_event<EventKind::TurnFailed>(std::move(e));
}

// Collects for thread "eval-f" and turn "turn-1" in each test, so events with other ids act as
// noise. GoogleTest builds a new object for each test, which means turn_ starts empty there, but a
// second collect within one test adds to what the first one left.
class EvalCollectTest : public ::testing::Test {
 protected:
  runtime_harness::CollectResult collect(kelvo_api::events::EventReceiver& rx, std::chrono::milliseconds limit) {
    // block_on holds the test until the collection has ended, so the receiver and turn_ can be
    // passed on without outliving their owners.
    return loop_.block_on(runtime_harness::collect_turn_events(rx, "eval-f", "turn-1", turn_, limit));
  }
  kelvo_base::Runtime loop_{kelvo_base::RuntimeOptions{.worker_threads = 1}};
  runtime_harness::CollectedTurn turn_;
};

TEST_F(EvalCollectTest, KeepsOnlyTheTurnsEventsAndItsAnswerUpToTheEnd) {
  kelvo_core::event_bus::EventBus bus(64);
  // The subscription must come before the emits, since collecting starts only after all of them
  // and the receiver has to hold the events until then.
  auto rx = bus.subscribe();
  // The first two deltas each have one wrong id, the turn in one and the thread in the other, so
  // both ids have to match for an event to be kept.
  bus.emit(delta("eval-f", "turn-0", "other turn "));
  bus.emit(delta("eval-g", "turn-1", "other thread "));
  bus.emit(delta("eval-f", "turn-1", "hello"));
  bus.emit(delta("eval-f", "turn-1", " world"));
  // The end of another thread's turn must not stop the collection, even though its turn id is the
  // same.
  bus.emit(turn_completed("eval-g", "turn-1"));
  bus.emit(turn_completed("eval-f", "turn-1"));
  // This one waits behind the end event, so it must reach neither the answer nor the kept events.
  bus.emit(delta("eval-f", "turn-1", " after"));
  const auto result = collect(rx, std::chrono::milliseconds(5000));
  EXPECT_EQ(result.end, CollectEnd::Completed);
  EXPECT_EQ(turn_.final_answer, "hello world");
  // Of seven emitted events three remain: the two matching deltas and the completion that ended
  // the turn.
  ASSERT_EQ(turn_.events.size(), 3u) << "the last event is kept too";
  EXPECT_EQ(turn_.events.back().variant(), EventKind::TurnCompleted);
}

KelvoEvent inference_started(std::string thread, std::string turn) {
  kelvo_api::events::core_events::InferenceStarted e;
  e.thread_id = std::move(thread);
  e.turn_id = std::move(turn);
  return make_event<EventKind::InferenceStarted>(std::move(e));
}

TEST_F(EvalCollectTest, TheFinalAnswerIsTheLastMessageOfTheTurn) {
  // A first answer (rejected by a verification gate, say), then the model is
  // asked again and answers anew; a round with no text keeps the last one.
  kelvo_core::event_bus::EventBus bus(64);
  auto rx = bus.subscribe();
  // Three rounds in one turn: the first gives "hello from kelvo", the second replaces it with
  // "checked: done", and the third has no text. Clearing the answer as soon as a round starts
  // would leave it empty at the end, so the old text may go only when new text arrives.
  bus.emit(inference_started("eval-f", "turn-1"));
  bus.emit(delta("eval-f", "turn-1", "hello from "));
  bus.emit(delta("eval-f", "turn-1", "kelvo"));
  bus.emit(inference_started("eval-f", "turn-1"));
  bus.emit(delta("eval-f", "turn-1", "checked: done"));
  bus.emit(inference_started("eval-f", "turn-1"));
  bus.emit(turn_completed("eval-f", "turn-1"));
  const auto result = collect(rx, std::chrono::milliseconds(5000));
  EXPECT_EQ(result.end, CollectEnd::Completed);
  EXPECT_EQ(turn_.final_answer, "checked: done");
  // Three starts, three deltas and one completion make seven; replacing the answer drops no event.
  EXPECT_EQ(turn_.events.size(), 7u) << "every message stays in the trajectory";
}

TEST_F(EvalCollectTest, FailedTimedOutAndClosedStreams) {
  {
    kelvo_core::event_bus::EventBus bus(64);
    auto rx = bus.subscribe();
    bus.emit(failed("eval-f", "turn-1", "provider exploded"));
    const auto result = collect(rx, std::chrono::milliseconds(5000));
    EXPECT_EQ(result.end, CollectEnd::Failed);
    EXPECT_EQ(result.message, "provider exploded");
  }
  {
    kelvo_core::event_bus::EventBus bus(64);
    auto rx = bus.subscribe();
    bus.emit(delta("eval-f", "turn-1", "partial"));
    // The blocks share turn_, so what the first one collected is cleared; otherwise the count
    // below would not be this block's single delta.
    turn_ = {};
    // The bus is still alive and no end event was sent, so nothing but the 20 ms limit can stop
    // this collection.
    EXPECT_EQ(collect(rx, std::chrono::milliseconds(20)).end, CollectEnd::TimedOut);
    EXPECT_EQ(turn_.events.size(), 1u) << "what arrived before the limit stays";
  }
  {
    // The optional lets the receiver outlive its bus, which is destroyed at the end of the inner
    // block. The collection must notice the closed stream and not wait out its 5000 ms.
    std::optional<kelvo_api::events::EventReceiver> rx;
    {
      kelvo_core::event_bus::EventBus bus(64);
      rx.emplace(bus.subscribe());
    }
    const auto result = collect(*rx, std::chrono::milliseconds(5000));
    EXPECT_EQ(result.end, CollectEnd::Closed);
    EXPECT_EQ(result.message, "event stream closed before the turn ended");
  }
}

// Whole fixture runs on the scripted runtime, in fresh temporary workspaces.
class EvalOfflineFixtureTest : public ::testing::Test {
 protected:
  // Blocks until the whole fixture has run. The speed label ends up among the tags of the report,
  // after those of the fixture.
  report::EvalFixtureResult run(const EvalFixture& f, std::string speed_label = "speed_policy:off") {
    EvalSpeedPolicyRun speed{std::move(speed_label), kelvo_api::inference_request::RuntimeProfile::Eval, false};
    offline::SuiteIdentity identity{"suite", "eval-run-1", "mock"};
    return loop_.block_on(offline::run_offline_fixture(f, EvalProfileRun{"mock", std::nullopt}, speed, identity));
  }
  // Passes as it stands, so whatever a test changes in its copy explains the different outcome. It
  // expects both a file in the workspace and a text in the final answer.
  static EvalFixture writing_fixture() {
    EvalFixture f;
    f.id = "write";
    f.title = "Write a file";
    f.prompt = "FAKE_WRITE_FILE please";
    f.tags = {"tool:write_file"};
    f.expected.files.push_back(fixture::EvalExpectedFile{"src/lib.rs", true, {"verified"}, {}, {}, {}, {}});
    f.expected.final_answer_contains = {"hello from kelvo"};
    return f;
  }
  kelvo_base::Runtime loop_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(EvalOfflineFixtureTest, APassingRunIsGradedMeasuredAndItsWorkspaceRemoved) {
  const auto result = run(writing_fixture());
  EXPECT_EQ(result.report.outcome, EvalOutcome::Pass) << result.failure_message.value_or("");
  EXPECT_FALSE(result.report.failure_class);
  // The answer after the verification gate, not the one it sent back.
  EXPECT_EQ(result.final_answer, "hello from kelvo");
  // The thread id is "eval-" followed by the fixture id, so "write" gives "eval-write". The turn
  // id checked next is the one reported when setup fails, which must not show up in a run that got
  // past setup.
  EXPECT_EQ(result.report.trajectory.thread_id, "eval-write");
  EXPECT_NE(result.report.trajectory.turn_id, "setup-failed");
  ASSERT_FALSE(result.report.trajectory.events.empty());
  EXPECT_EQ(result.report.trajectory.events.front().event_type, "turn_started");
  EXPECT_EQ(result.report.trajectory.events.back().event_type, "turn_completed");
  EXPECT_EQ(result.report.run.tags, (std::vector<std::string>{"tool:write_file", "speed_policy:off"}));
  // write_file, then the verification the gate asks for.
  EXPECT_EQ(markdown::metric(result.report.metrics, "model_calls"), 4);
  EXPECT_EQ(markdown::metric(result.report.metrics, "tool_calls"), 2);
  EXPECT_EQ(markdown::metric(result.report.metrics, "verification_completed"), 1);
  // The result still holds the path as a value, though the folder behind it is gone.
  EXPECT_FALSE(fs::exists(result.workspace)) << "the workspace goes with the run";
}

TEST_F(EvalOfflineFixtureTest, EvidenceSetupAndInjectedFailuresAreRecorded) {
  // The turn itself goes through and only the check of the answer fails. The failure class then
  // comes from the fixture's tags, here "tool-misuse".
  EvalFixture evidence = writing_fixture();
  evidence.expected.final_answer_contains = {"goodbye"};
  evidence.tags.push_back("tool-misuse");
  auto r = run(evidence);
  EXPECT_EQ(r.report.outcome, EvalOutcome::Fail);
  EXPECT_EQ(r.report.failure_class, EvalFailureClass::ToolSchema);
  EXPECT_EQ(r.failure_message, "final answer did not contain `goodbye`");

  EvalFixture setup = writing_fixture();
  // A failing setup command ends the run before any turn, so the answer is empty, the turn id is a
  // fixed word, and the outcome is a harness error and not a failure of the model.
  setup.workspace.commands = {"exit 3"};
  r = run(setup);
  EXPECT_EQ(r.report.outcome, EvalOutcome::HarnessError);
  EXPECT_EQ(r.report.failure_class, EvalFailureClass::Environment);
  EXPECT_EQ(r.failure_message, "setup command `exit 3` failed with status Some(3)");
  EXPECT_EQ(r.final_answer, "");
  EXPECT_EQ(r.report.trajectory.turn_id, "setup-failed");

  EvalFixture ledger = writing_fixture();
  // Asking for a ledger turns the otherwise passing run into a failure of class Verifier, though
  // no tag of the fixture names verification.
  ledger.expected.task_ledger_required = true;
  r = run(ledger);
  EXPECT_EQ(r.report.outcome, EvalOutcome::Fail);
  EXPECT_EQ(r.report.failure_class, EvalFailureClass::Verifier) << r.failure_message.value_or("");

  EvalFixture timeout = writing_fixture();
  // The tags are replaced, not added to; this one makes the run meet timeouts until the
  // reliability limit stops it.
  timeout.tags = {"reliability:repeated_timeout"};
  r = run(timeout);
  EXPECT_EQ(r.report.outcome, EvalOutcome::Timeout);
  EXPECT_EQ(r.report.failure_class, EvalFailureClass::Runtime);
  // This has to be an ASSERT, because reading the event before the last one below needs at least
  // two.
  ASSERT_GE(r.report.trajectory.events.size(), 2u);
  EXPECT_EQ(r.report.trajectory.events.back().event_type, "turn_failed");
  EXPECT_EQ(r.report.trajectory.events.rbegin()[1].event_type, "reliability_limit");
  EXPECT_EQ(markdown::metric(r.report.metrics, "reliability_failure_limit_stops"), 1);
}

TEST_F(EvalOfflineFixtureTest, TheRouterOffTagLeavesTheRetrievalRouterOut) {
  EvalFixture on = writing_fixture();
  on.tags = {"retrieval-router", "router:on"};
  // Copied from the first fixture so that the two runs differ in the router tag alone.
  EvalFixture off = on;
  off.tags = {"retrieval-router", "router:off"};
  const auto with_router = run(on);
  const auto without = run(off);
  // The number of planned routes is left open above one; what matters is that it is zero without
  // the router, while the answer is still graded as correct.
  EXPECT_GE(markdown::metric(with_router.report.metrics, "retrieval_router_route_planned"), 1);
  EXPECT_EQ(markdown::metric(without.report.metrics, "retrieval_router_route_planned"), 0);
  EXPECT_EQ(markdown::metric(without.report.metrics, "retrieval_router_off_variant"), 1);
  EXPECT_EQ(markdown::metric(without.report.metrics, "retrieval_router_final_correctness"), 1);
}

}  // namespace
}  // namespace kelvo_evals::runner
