// A round's stream read racing its early tool calls and the turn's time
// limit, and the cap on the retry wait of a failed round.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/testing/raise_count.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/testing/scripted_engine.hpp"
#include "kelvo_core/tests/turn_engine_fixture.hpp"

namespace kelvo_core::runtime {
namespace {

namespace ie = kelvo_api::inference_events;
using kelvo_api::provider_error::ProviderFailure;
using kelvo_api::provider_error::ProviderFailureKind;
using kelvo_api::transcript::ToolCallRecord;
using kelvo_api::transcript::ToolResultRecord;

// One gate per call id; a call's tool waits on its gate.
class GateBook {
 public:
  // Whichever side asks first, the tool or the stream, creates the gate, and the other gets the
  // same one. The lock covers only the map; the returned shared pointer lets callers wait on or
  // open the gate without holding it.
  std::shared_ptr<script::Gate> gate(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto& slot = gates_[id];
    if (!slot) slot = std::make_shared<script::Gate>();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<script::Gate>> gates_;
};

// A read-only tool that answers once its call's gate opens.
class GatedReadTool final : public kelvo_api::tools::ToolExecutor {
 public:
  explicit GatedReadTool(std::shared_ptr<GateBook> gates) : gates_(std::move(gates)) {}
  kelvo_api::tools::ToolSpec spec() const override {
    kelvo_api::tools::ToolSpec spec;
    spec.name = "read_file";
    spec.description = "reads a file";
    spec.parameters = kelvo_base::Json{{"type", "object"}};
    return spec;
  }
  // Calls may run side by side; the test fixture also turns parallel tool calls on for the mock
  // model.
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Parallel;
  }
  // The call is taken by value so that it lives in the coroutine's frame across the wait. The
  // output names the call, e.g. "contents for r0-c1", so a result stored under the wrong id shows
  // up in the test.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext) const override {
    auto gate = gates_->gate(call.id);
    co_await gate->wait();
    kelvo_api::tools::ToolResult result;
    result.call_id = call.id;
    result.name = call.name;
    result.output = "contents for " + call.id;
    co_return result;
  }

 private:
  std::shared_ptr<GateBook> gates_;
};

class GatedToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  explicit GatedToolContributor(std::shared_ptr<GateBook> gates) : gates_(std::move(gates)) {}
  std::string id() const override { return "gated-tools"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override {
    // The tool must share its gate book with the engine's streams; with a separate one, the gates
    // the stream opens would not be those the calls wait on.
    registry.register_tool(std::make_shared<GatedReadTool>(gates_));
  }

 private:
  std::shared_ptr<GateBook> gates_;
};

// Streams scripted rounds the way a network stream does: each read takes its
// event first and only then waits. The read after a tool call lets that call
// finish and waits until its result is stored, so the early call ends while
// the read holds an event it has not handed over yet.
class RacingEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  // Keeps a plain reference to the bus, so the bus has to outlive the engine.
  RacingEngine(event_bus::EventBus& bus, std::shared_ptr<GateBook> gates) : bus_(bus), gates_(std::move(gates)) {}

  // Rounds are played in the order they are pushed, one for each request.
  void push_round(std::vector<ie::InferenceEvent> events) {
    std::lock_guard lock(mutex_);
    rounds_.push_back(std::move(events));
  }
  // Returns a copy made under the lock, so a test can inspect it while a turn is still running.
  std::vector<kelvo_api::inference_request::AgentInferenceRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string id() const override { return "mock"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override {
    kelvo_api::inference_engine::InferenceCapabilities capabilities;
    capabilities.streaming = true;
    capabilities.tool_calls = true;
    return capabilities;
  }
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<kelvo_api::inference_engine::ModelDescriptor>{};
  }
  // Notes the request, takes the next scripted round and wraps it in a stream. The method is const
  // by its interface, hence the mutable members. The lock is dropped before the stream is built.
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext,
      kelvo_api::inference_request::AgentInferenceRequest request) const override {
    std::vector<ie::InferenceEvent> events;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      // With the script used up, a plain "done" answer without tool calls is given, so an extra
      // request gets a complete round and is noticed through the request count.
      if (!rounds_.empty()) {
        events = std::move(rounds_.front());
        rounds_.pop_front();
      } else {
        events = {ie::MessageDelta{"done", std::nullopt}, ie::CompletionMetadata{std::string("end_turn"), std::nullopt}};
      }
    }
    // The subscription is made before the stream hands out its first event, so the result of a
    // call from this round cannot be stored before the stream is listening.
    co_return std::make_unique<Stream>(std::move(events), bus_.subscribe(), gates_);
  }

 private:
  class Stream final : public kelvo_api::inference_engine::InferenceEventStream {
   public:
    Stream(std::vector<ie::InferenceEvent> events, kelvo_api::events::EventReceiver bus,
           std::shared_ptr<GateBook> gates)
        : events_(std::move(events)), bus_(std::move(bus)), gates_(std::move(gates)) {}

    // For a round c1, c2, c3, c4, usage, completion, the first read returns c1 at once. The second
    // takes c2, opens c1's gate, waits for c1's result and only then returns c2. The fifth does
    // the same with usage and c4; the sixth follows no tool call and does not wait; the seventh
    // reports the end.
    kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override {
      if (next_ >= events_.size()) co_return std::nullopt;
      // The position moves on before any wait. A caller that drops a suspended read therefore
      // loses this event for good, and that loss is what the test is built to detect.
      ie::InferenceEvent event = events_[next_++];
      // From the second read on, next_ - 2 is the index of the event handed out by the previous
      // read.
      if (next_ >= 2) {
        if (const auto* call = std::get_if<ie::ToolCallCompleted>(&events_[next_ - 2])) {
          // Nothing else opens this gate, so the call cannot finish before the read that follows
          // it has its own event in hand.
          gates_->gate(call->id)->open();
          co_await result_stored(call->id);
          // The early task wakes the round right after storing the result.
          for (int i = 0; i < 20; ++i) co_await kelvo_base::yield_now();
        }
      }
      co_return event;
    }

   private:
    // Waits for the transcript event that carries this call's result, passing over everything else
    // on the bus. The ten seconds start anew with each receive, so they limit silence on the bus,
    // not the whole wait. The id is taken by value to survive the suspensions.
    kelvo_base::Task<void> result_stored(std::string id) {
      for (;;) {
        auto got = co_await bus_.recv_for(std::chrono::seconds(10));
        if (!got || got->is_closed()) co_return;  // the call was never run: the checks below say so
        if (!got->has_value()) continue;
        const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(got->value().event);
        if (item == nullptr || item->item_type != "tool_result" || !item->item) continue;
        if (const auto* record = kelvo_api::transcript::item_if<ToolResultRecord>(&*item->item);
            record && record->id == id)
          co_return;
      }
    }

    std::vector<ie::InferenceEvent> events_;
    std::size_t next_ = 0;
    kelvo_api::events::EventReceiver bus_;
    std::shared_ptr<GateBook> gates_;
  };

  event_bus::EventBus& bus_;
  std::shared_ptr<GateBook> gates_;
  // Guards the script and the request log, which the test and the runtime's workers may both
  // touch.
  mutable std::mutex mutex_;
  mutable std::deque<std::vector<ie::InferenceEvent>> rounds_;
  mutable std::vector<kelvo_api::inference_request::AgentInferenceRequest> requests_;
};

// The total is always the sum of the two parts, e.g. 100 and 10 give 110; the usage converts to an
// event on return.
ie::InferenceEvent usage_of(std::uint32_t prompt, std::uint32_t completion) {
  ie::TokenUsage usage;
  usage.prompt_tokens = prompt;
  usage.completion_tokens = completion;
  usage.total_tokens = prompt + completion;
  return usage;
}

// Wires a real runtime to the racing engine, the gated tool and an in-memory store. The order of
// setup matters: the gate book and the bus come first because the engine, its streams and the tool
// depend on them.
class TurnStreamRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gates_ = std::make_shared<GateBook>();
    bus_.emplace(event_bus::kRuntimeEventCapacity);
    // Subscribed before the runtime exists, so the test's receiver sees its events from the very
    // first.
    events_.emplace(bus_->subscribe());
    engine_ = std::make_shared<RacingEngine>(*bus_, gates_);
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(engine_);
    builder.tool_contributor(std::make_shared<GatedToolContributor>(gates_));
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    RuntimeConfig config;
    config.workspace = kWorkspace;
    // With no initial backoff, an unexpected retry would not be hidden behind a long wait; the
    // test counts retries and wants none.
    config.reliability.provider_retry_initial_backoff_ms = 0;
    // The key has to name the model the turns use, or the parallel setting would not apply to
    // them.
    config.model_parallel_tool_calls[kelvo_api::model_ref::ModelRef::parse("kelvo/mock/mock")] = true;
    runtime_ = Runtime::create(std::move(builder).build(), std::move(config), *bus_);
    // The thread is put straight into the store, since the test starts its turn on "thread-1"
    // without creating it. Its workspace is the same one that the config and the request carry.
    auto metadata = kelvo_api::thread_store_testing::thread_metadata("thread-1", kelvo_base::DateTime::now_utc());
    metadata.workspace = kWorkspace;
    loop_.block_on(runtime_->thread_store()->create_thread(std::move(metadata)));
  }

  // Collects the events of one turn up to and including its end, and throws after thirty seconds
  // without any event. A failed turn is returned as well, so callers must check the last event.
  // The lambda captures nothing; what it needs is passed as parameters, which belong to the
  // coroutine's frame.
  std::vector<EventEnvelope> until_turn_ends(const std::string& turn_id) {
    return loop_.block_on([](kelvo_api::events::EventReceiver& events, std::string turn_id)
                              -> kelvo_base::Task<std::vector<EventEnvelope>> {
      std::vector<EventEnvelope> seen;
      for (;;) {
        auto got = co_await events.recv_for(std::chrono::seconds(30));
        if (!got) throw kelvo_base::Error("turn did not end");
        if (!got->has_value()) continue;
        EventEnvelope envelope = std::move(*got).value();
        const auto turn = envelope.event.turn_id();
        // Events without a turn id, or from another turn, are dropped, so counts made on the
        // result concern this turn alone.
        if (!turn || *turn != turn_id) continue;
        // The kind is read before the envelope is moved into the list, because the check for the
        // end comes after the move.
        const auto kind = envelope.event.variant();
        seen.push_back(std::move(envelope));
        if (kind == EventKind::TurnCompleted || kind == EventKind::TurnFailed) co_return seen;
      }
    }(*events_, turn_id));
  }

  // Members are destroyed in reverse order: the runtime goes first, then the engine, the receiver
  // and the bus they use, and this loop last. Several workers let a tool call and the stream's
  // read progress at the same time.
  kelvo_base::Runtime loop_{kelvo_base::RuntimeOptions{.worker_threads = 4}};
  std::shared_ptr<GateBook> gates_;
  std::optional<event_bus::EventBus> bus_;
  std::optional<kelvo_api::events::EventReceiver> events_;
  std::shared_ptr<RacingEngine> engine_;
  std::shared_ptr<Runtime> runtime_;
};

// Three rounds of four calls give twelve occasions on which a call finishes during a read that
// already holds an event. A dropped event would show as a missing call, usage or completion, and a
// repeated one as a count above one.
TEST_F(TurnStreamRaceTest, EarlyCallsFinishingWhileEventsAreInFlightLoseNoEvent) {
  constexpr int kRounds = 3;
  // One prompt count per round, the last being for the closing answer. They differ, so the sum at
  // the end also tells which round's usage went missing.
  const std::uint32_t prompts[kRounds + 1] = {100, 150, 200, 250};
  std::vector<std::string> call_ids;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<ie::InferenceEvent> events;
    for (int call = 1; call <= 4; ++call) {
      // Ids such as "r0-c1" must be unique over the whole turn, because gates and counters are
      // keyed by them; a repeated id would meet a gate that an earlier round had opened.
      std::string id = "r" + std::to_string(round) + "-c" + std::to_string(call);
      call_ids.push_back(id);
      events.push_back(ie::ToolCallCompleted{id, "read_file", R"({"path":"f.txt"})"});
    }
    // Usage directly follows the fourth call, so it is the event in flight while that call
    // finishes. An event other than a tool call is thus put at risk too.
    events.push_back(usage_of(prompts[round], 10));
    events.push_back(ie::CompletionMetadata{std::string("tool_use"), std::nullopt});
    engine_->push_round(std::move(events));
  }
  // The closing round has no tool calls, so none of its reads waits and the turn can end.
  engine_->push_round({ie::MessageDelta{"read them all", std::nullopt}, usage_of(prompts[kRounds], 10),
                       ie::CompletionMetadata{std::string("end_turn"), std::nullopt}});

  auto start = StartTurnRequest::for_prompt("thread-1", "read the files", kWorkspace);
  const std::string turn_id = loop_.block_on(runtime_->start_turn(std::move(start)));
  const auto events = until_turn_ends(turn_id);
  ASSERT_EQ(events.back().event.variant(), EventKind::TurnCompleted) << events.back().event.kind();

  std::map<std::string, int> stored_calls;
  std::map<std::string, int> stored_results;
  int completions = 0;
  int usages = 0;
  int retries = 0;
  for (const auto& envelope : events) {
    if (const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
      if (!item->item) continue;
      if (const auto* call = kelvo_api::transcript::item_if<ToolCallRecord>(&*item->item)) ++stored_calls[call->id];
      if (const auto* result = kelvo_api::transcript::item_if<ToolResultRecord>(&*item->item)) {
        ++stored_results[result->id];
        EXPECT_EQ(result->result, "contents for " + result->id);
      }
    }
    if (const auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(envelope.event)) {
      completions += std::holds_alternative<ie::CompletionMetadata>(received->event) ? 1 : 0;
      usages += std::holds_alternative<ie::TokenUsage>(received->event) ? 1 : 0;
    }
    retries += envelope.event.variant() == EventKind::ReliabilityRetryRecorded ? 1 : 0;
  }
  // Exactly one of each: zero means a lost event, two means a call handled twice. An id never seen
  // is inserted with zero here and fails with its name.
  for (const auto& id : call_ids) {
    EXPECT_EQ(stored_calls[id], 1) << id;
    EXPECT_EQ(stored_results[id], 1) << id;
  }
  // The lookups above have already added any missing ids, so this can fail only for results under
  // ids that were never scripted.
  EXPECT_EQ(stored_results.size(), call_ids.size());
  EXPECT_EQ(completions, kRounds + 1);
  EXPECT_EQ(usages, kRounds + 1);
  // Without this, a round that lost an event and was asked again could pass for a good one.
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(engine_->requests().size(), static_cast<std::size_t>(kRounds + 1));

  const auto* done = kelvo_api::events::get_if<EventKind::TurnCompleted>(events.back().event);
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->usage.has_value());
  // Usage is summed over the rounds: 100 + 150 + 200 + 250 = 700.
  EXPECT_EQ(done->usage->prompt_tokens, 700u);
}

// The retry wait of a failed round: a provider's Retry-After is honoured up
// to a minute and never past the turn's deadline; beyond that, and for a
// failure whose own retries were used up, the round fails with its error at
// once and the provider is not asked again.
ProviderFailure rate_limited(std::chrono::seconds retry_after, bool exhausted = false) {
  auto failure = ProviderFailure::make(ProviderFailureKind::RateLimited, "Fake said: slow down (429)");
  failure.status = 429;
  // This is a point in time fixed at the call, not a duration, so the remaining wait shrinks from
  // here on. Build the failure just before the turn that is to meet it.
  failure.retry_not_before = std::chrono::steady_clock::now() + retry_after;
  failure.retry_budget_exhausted = exhausted;
  return failure;
}

// Each case scripts a failing round and a good one behind it. The failure counts as immediate if
// no retry is announced, the turn fails with the provider's message, and the second round is never
// requested.
TEST_F(TurnEngineTest, RetryTimesBeyondTheCapFailTheRoundAtOnce) {
  struct Case {
    const char* name;
    std::chrono::seconds retry_after;
    bool exhausted;
    std::optional<std::uint64_t> deadline_seconds;
  };
  // Each case crosses one limit alone. 61 seconds is just over the minute; 50 is under it but over
  // the 40 second deadline; the last has no wait at all, so only the exhausted flag can stop the
  // retry.
  const Case cases[] = {
      {"a day's Retry-After", std::chrono::seconds(86400), false, std::nullopt},
      {"just over a minute", std::chrono::seconds(61), false, std::nullopt},
      {"past the turn's deadline", std::chrono::seconds(50), false, 40},
      {"the send loop's retries used up", std::chrono::seconds(0), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building anew for every case gives it its own deadline and an engine whose request count
    // starts at zero, which the check for one request relies on.
    build(true, [&](RuntimeConfig& config) { config.eval_deadline_seconds = c.deadline_seconds; });
    engine_->push_round({script::StreamError{rate_limited(c.retry_after, c.exhausted), "slow down"}});
    engine_->push_round({script::text("never asked"), script::completed()});
    const std::string turn_id = run(runtime_->start_turn(request("go")));
    // A wait for the retry time would outlast this collection's limit.
    const auto events = until_turn_ends(turn_id);
    const auto seen = kinds(events);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "reliability.retry"), 0);
    const kelvo_api::events::workspace_events::TurnFailed* failed = nullptr;
    // The pointer refers into the collected events, which stay alive and unchanged until the
    // checks are done.
    for (const auto& envelope : events) {
      if (auto* f = kelvo_api::events::get_if<EventKind::TurnFailed>(envelope.event)) failed = f;
    }
    ASSERT_NE(failed, nullptr);
    // The provider's own text has to reach the turn's error, not just a general notice that the
    // round failed.
    EXPECT_NE(failed->error.find("slow down (429)"), std::string::npos) << failed->error;
    EXPECT_EQ(engine_->requests().size(), 1u);
    // Lets the thread settle before the next case builds over it.
    wait_idle("thread-1");
  }
}

// Thirty seconds is under the minute and no deadline is set, so the round really waits. The steer
// then has to end that wait within the same turn.
TEST_F(TurnEngineTest, RetryAfterWithinTheCapIsWaitedForUntilASteerCutsItShort) {
  build();
  engine_->push_round({script::StreamError{rate_limited(std::chrono::seconds(30)), "slow down"}});
  engine_->push_round({script::text("after the pause"), script::completed()});
  const std::string turn_id = run(runtime_->start_turn(request("go")));

  // The retry is announced with the server's pause, and the round waits.
  std::vector<EventEnvelope> seen;
  // Stops at the retry event, because the turn is still running and collecting to its end would
  // sit through the pause. What is read here is consumed and will not appear in the later
  // collection. The references stay valid because run returns only once the coroutine is done.
  run([](kelvo_api::events::EventReceiver& events, std::vector<EventEnvelope>& seen) -> kelvo_base::Task<void> {
    for (;;) {
      auto got = co_await events.recv_for(std::chrono::seconds(20));
      if (!got) throw kelvo_base::Error("no retry announced");
      if (!got->has_value()) continue;
      seen.push_back(std::move(*got).value());
      if (seen.back().event.variant() == EventKind::ReliabilityRetryRecorded) co_return;
    }
  }(*events_, seen));
  const auto* retry = kelvo_api::events::get_if<EventKind::ReliabilityRetryRecorded>(seen.back().event);
  ASSERT_NE(retry, nullptr);
  // The delay is what remains of the thirty seconds when the retry is recorded. It can be no more
  // than 30,000 ms, and the lower bound leaves five seconds for a slow machine between building
  // the failure and announcing the retry.
  EXPECT_GT(retry->delay_ms, 25'000u);
  EXPECT_LE(retry->delay_ms, 30'000u);
  // One request shows that the round is still pausing and has not yet asked again.
  EXPECT_EQ(engine_->requests().size(), 1u);

  // A steer ends the wait; the next round answers.
  EXPECT_EQ(run(runtime_->start_turn(request("go on"))), turn_id);
  const auto events = until_turn_ends(turn_id);
  EXPECT_EQ(kinds(events).back(), "turn.completed");
  // The failed request and one more: the steer and the pending retry together lead to a single new
  // request.
  EXPECT_EQ(engine_->requests().size(), 2u);
}

// Under a time limit the stream is read in a race with a steer, the early
// calls and the limit, which lose to every event. Losing, they unwind
// nothing: the exceptions a turn raises do not grow with its events.
TEST_F(TurnEngineTest, WaitsThatLoseToEachStreamEventRaiseNothing) {
  // The limit is set so that it takes part in the race, but an hour is far too long for it to fire
  // during the test.
  build(true, [](RuntimeConfig& config) { config.eval_deadline_seconds = 3600; });
  // Runs one turn with the given number of text events and returns how many exceptions were raised
  // meanwhile. Both runs share one build, so the cost of setting up is in neither figure.
  const auto raised_by_turn = [&](int deltas) {
    std::vector<script::ScriptStep> steps(static_cast<std::size_t>(deltas), script::text("x"));
    steps.push_back(script::completed());
    engine_->push_round(std::move(steps));
    // The counter only ever serves as a difference here, since earlier work may have raised
    // exceptions too. The second reading comes after wait_idle, so whatever the turn unwinds after
    // its last event is still counted.
    const std::size_t before = kelvo_base::testing::raised_exceptions.load();
    const std::string turn_id = run(runtime_->start_turn(request("go")));
    const auto events = until_turn_ends(turn_id);
    EXPECT_EQ(events.back().event.variant(), EventKind::TurnCompleted) << events.back().event.kind();
    wait_idle("thread-1");
    return kelvo_base::testing::raised_exceptions.load() - before;
  };
  // The short turn gives the baseline: exceptions that a turn raises regardless of its length.
  const std::size_t few = raised_by_turn(10);
  const std::size_t many = raised_by_turn(1010);
  // The long turn has 1000 more events. Even one exception for each would put it at least 1000
  // above the baseline, so an allowance of 100 tolerates chance differences and still exposes such
  // growth.
  EXPECT_LT(many, few + 100) << few << " raised for 10 events";
}

}  // namespace
}  // namespace kelvo_core::runtime
