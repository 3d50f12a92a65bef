// Compaction through the runtime: the request template, provider-native
// compaction, transcript compaction with its events, compaction inside turns,
// the streamed compaction commit and idle compaction, against the compacting
// engine fake and the in-memory thread store.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/runtime/compaction_turn.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/transcript_compaction.hpp"
#include "kelvo_core/runtime/turn_host.hpp"
#include "kelvo_core/runtime/turn_registry.hpp"
#include "kelvo_core/runtime/turn_state.hpp"
#include "kelvo_core/testing/compacting_engine.hpp"
#include "kelvo_core/tests/catalog_rows.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"

namespace kelvo_core::runtime {
namespace {

namespace ie = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
namespace script = kelvo_core::testing;
using kelvo_api::events::EventEnvelope;
using kelvo_api::events::EventKind;
using kelvo_api::provider_error::ProviderFailure;
using kelvo_api::provider_error::ProviderFailureKind;
using kelvo_base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CompactingEngine;
using testing::ManualCompactionClock;
using Items = std::vector<tr::TranscriptItem>;

constexpr const char* kWorkspace = "/tmp";
// The thread that build() creates in the store. The helpers below pass this id, so events, kept
// requests and the compaction generation all belong to one thread.
constexpr const char* kThread = "thread-1";

tr::TranscriptItem user(std::string text) { return tr::UserMessage::from_text(std::move(text)); }
tr::TranscriptItem assistant(std::string text) { return tr::AssistantMessage{std::move(text), std::nullopt}; }
// The name matches the tool that build() registers through its fake contributor; tests choose the
// id and the text, and it is the length of the text that matters for pruning.
tr::TranscriptItem tool_result(std::string id, std::string text) {
  tr::ToolResultRecord result;
  result.id = std::move(id);
  result.name = "read_file";
  result.result = std::move(text);
  return result;
}
// A bare output item, as it comes in a response stream. Two of them name the same boundary when
// they are equal as a whole, so changing either the id or the content is enough to provoke a
// conflict in the streamed tests.
Json compaction_item(std::string id, std::string content) {
  Json item = Json::object();
  item["type"] = "compaction";
  item["id"] = std::move(id);
  item["encrypted_content"] = std::move(content);
  return item;
}

// Holds one runtime wired to a scripted engine, an in-memory store and a clock moved by hand. A
// test calls build() first, scripts the engine, then drives compaction either directly through
// compact() and native(), through a turn host, or through a whole turn, and reads the outcome from
// the returned items, the drained events and the requests the engine has seen.
class CompactionRuntimeTest : public ::testing::Test {
 public:
  // Can be called again within a test: engine, store, bus, runtime and clock are all replaced, so
  // request counts, recorded sleeps and the compaction generation start over. The engine id is
  // also the configured provider, and the two have to agree for the runtime to find the engine.
  void build(std::function<void(RuntimeConfig&)> tweak = {}, std::string engine_id = "mock") {
    engine_ = std::make_shared<CompactingEngine>(engine_id);
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(engine_);
    builder.tool_contributor(std::make_shared<testing::FakeContributor>("tools", "read_file"));
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
    RuntimeConfig config;
    config.workspace = kWorkspace;
    config.provider = engine_id;
    // Off by default so that strategies read "deterministic" or "llm"; the test that wants the
    // "_file_backed" form turns it on through its tweak.
    config.file_backed_dynamic_context = false;
    // The first back-off the retry test expects to see on the manual clock; the second one is
    // double this.
    config.reliability.provider_retry_initial_backoff_ms = 1000;
    // Runs after the defaults, so a test can override any of them, and before the config is moved
    // into the runtime.
    if (tweak) tweak(config);
    bus_.emplace(event_bus::kRuntimeEventCapacity);
    // Subscribed before the runtime exists, so nothing it publishes from its creation on can be
    // missed.
    events_.emplace(bus_->subscribe());
    runtime_ = Runtime::create(std::move(builder).build(), std::move(config), *bus_);
    clock_ = std::make_shared<ManualCompactionClock>();
    runtime_->set_compaction_clock(clock_);
    auto metadata = kelvo_api::thread_store_testing::thread_metadata(kThread, kelvo_base::DateTime::now_utc());
    metadata.workspace = kWorkspace;
    run(runtime_->thread_store()->create_thread(std::move(metadata)));
    // Throws away the events of the setup, so a test that expects silence or an exact list sees
    // just its own.
    drain();
  }

  // Blocks the test until the task has ended and hands on its result or its exception. Objects on
  // the caller's stack, such as a compaction host, may therefore be used by the task without being
  // shared.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }

  // Every event published so far.
  std::vector<EventEnvelope> drain() {
    // Takes the events out of the receiver without waiting for more. A second call returns what
    // was published since the first, which is why some tests call it merely to discard earlier
    // events.
    std::vector<EventEnvelope> out;
    for (;;) {
      auto got = events_->try_recv();
      if (!got.has_value()) break;
      out.push_back(std::move(got).value());
    }
    return out;
  }
  // The names keep the order of publication, for tests that check which event comes first or last.
  static std::vector<std::string> kinds(const std::vector<EventEnvelope>& events) {
    std::vector<std::string> out;
    for (const auto& envelope : events) out.emplace_back(envelope.event.kind());
    return out;
  }
  // Returns the last matching payload, or null when there is none. The pointer refers into the
  // given vector, so callers keep the drained events in a local variable for as long as they use
  // the payload.
  template <EventKind K>
  static const auto* find(const std::vector<EventEnvelope>& events) {
    // The call to front() stands inside decltype and is not evaluated, so an empty list is fine
    // here.
    decltype(kelvo_api::events::get_if<K>(events.front().event)) found = nullptr;
    for (const auto& envelope : events) {
      if (auto* payload = kelvo_api::events::get_if<K>(envelope.event)) found = payload;
    }
    return found;
  }
  // What was written to the thread, in order, as opposed to what the compaction returned. An event
  // that carries no item is passed over.
  static std::vector<tr::TranscriptItem> appended(const std::vector<EventEnvelope>& events) {
    std::vector<tr::TranscriptItem> out;
    for (const auto& envelope : events) {
      if (const auto* item = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
        if (item->item) out.push_back(*item->item);
      }
    }
    return out;
  }

  // Timers are scheduled from inside the runtime, as the turn driver does.
  void schedule(std::string turn_id, Items transcript, std::chrono::steady_clock::time_point expiry) {
    // The lambda captures nothing and takes its state as parameters, because a coroutine keeps its
    // parameters in its own frame while captures stay behind in the lambda object. The strong
    // runtime pointer is gone once run() returns, which the test of an outlived timer depends on.
    run([](std::shared_ptr<Runtime> runtime, std::string turn, Items items,
           std::chrono::steady_clock::time_point at) -> kelvo_base::Task<void> {
      runtime->schedule_idle_compaction(kThread, std::move(turn), "mock", "mock", std::move(items), at);
      co_return;
    }(runtime_, std::move(turn_id), std::move(transcript), expiry));
  }

  // Waits (boundedly) until the clock has been asked for `count` sleeps.
  void wait_for_sleeps(std::size_t count) {
    // The count is the total since build(), not the number of new sleeps, so a test with several
    // timers asks for 1, 2, 3 and so on. After about two seconds of real time it gives up without
    // an error and leaves it to the caller's checks to notice. Call it before advance(), so that
    // the timer has worked out its delay from the time the test expects.
    run([](std::shared_ptr<ManualCompactionClock> clock, std::size_t want) -> kelvo_base::Task<void> {
      for (int i = 0; i < 2000 && clock->sleeps().size() < want; ++i) co_await kelvo_base::sleep(milliseconds(1));
    }(clock_, count));
  }

  // Runs the complete path: size check, pruning, the provider's own compaction, then a summary.
  // Tests that want a token limit set it in the config and leave the threshold empty. The turn id
  // "turn-c" matters to the queued-input test, which registers an active turn under the same name.
  Items compact(Items transcript, compaction::CompactionOptions options,
                std::optional<std::uint32_t> threshold = std::nullopt) {
    transcript_compaction::RuntimeCompactionHost host(*runtime_);
    return run(transcript_compaction::compact_transcript_with_threshold(
        host, kThread, "turn-c", std::move(transcript), std::move(options), threshold, engine_->id(), "mock"));
  }
  // Runs just the provider step, so a test can tell Compacted, Unavailable and Preempted apart
  // before the full path turns them into a transcript or a skip.
  compaction::ProviderCompactionOutcome native(Items transcript, compaction::CompactionOptions options = {}) {
    transcript_compaction::RuntimeCompactionHost host(*runtime_);
    return run(transcript_compaction::compact_with_provider(host, engine_->id(), "mock", std::move(transcript),
                                                            kThread, "turn-c", std::move(options)));
  }
  // An empty string means that nothing was thrown. Tests compare the whole text, so a failure that
  // gets wrapped or reworded on its way up shows.
  std::string native_error(Items transcript, compaction::CompactionOptions options = {}) {
    try {
      (void)native(std::move(transcript), std::move(options));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  // A turn that was not started through the runtime, for calling the turn host directly. Provider
  // and model are therefore filled in by hand, and the test sets the transcript itself.
  TurnState turn_state() {
    TurnState turn(runtime_->config(), StartTurnRequest::for_prompt(kThread, "go", kWorkspace), "turn-t");
    turn.provider = engine_->id();
    turn.model = "mock";
    return turn;
  }
  // Makes compaction run whatever the size of the transcript, so short messages will do and no
  // limit has to be configured.
  static compaction::CompactionOptions forced() {
    compaction::CompactionOptions options;
    options.force = true;
    return options;
  }

  // Members are destroyed from the last to the first: the runtime goes before the bus it was
  // created with, and the loop that runs their tasks goes last. Keep this order when adding
  // members.
  kelvo_base::Runtime loop_;
  std::optional<event_bus::EventBus> bus_;
  std::optional<kelvo_api::events::EventReceiver> events_;
  // Has two separate scripts. push_compaction() feeds the provider's own compaction, while
  // rounds() feeds ordinary inference, which includes the requests for a model summary. Each keeps
  // its own list of requests seen.
  std::shared_ptr<CompactingEngine> engine_;
  std::shared_ptr<Runtime> runtime_;
  // Time for back-offs, deadlines and idle timers. It moves when a test calls advance(), and it
  // records the length of every sleep asked for, so long delays can be checked without waiting for
  // them.
  std::shared_ptr<ManualCompactionClock> clock_;
};

// --- Request template

TEST_F(CompactionRuntimeTest, TemplateWithoutALastRequestIsAssembledFresh) {
  build();
  transcript_compaction::RuntimeCompactionHost host(*runtime_);
  const auto request = run(transcript_compaction::compaction_request_template(host, kThread, "turn-x", "mock", "mock"));
  EXPECT_EQ(request.instructions.system, instructions::default_instructions().system);
  EXPECT_FALSE(request.instructions.developer);
  EXPECT_FALSE(request.instructions.developer_context);
  EXPECT_TRUE(request.transcript.empty());
  EXPECT_TRUE(std::holds_alternative<kelvo_api::tools::tool_choice::Auto>(request.tool_choice));
  EXPECT_TRUE(std::any_of(request.tools.begin(), request.tools.end(),
                          [](const kelvo_api::tools::ToolSpec& spec) { return spec.name == "read_file"; }));
  EXPECT_FALSE(request.runtime.prompt_cache_key);
  EXPECT_FALSE(request.runtime.parallel_tool_calls);
  EXPECT_EQ(request.metadata, Json::object());
}

TEST_F(CompactionRuntimeTest, TemplateUsesTheInheritedContextAndThenTheLastRequest) {
  build();
  {
    // The inner scope gives the lock back before the template is built, since building it has to
    // look into the same map.
    auto& turns = runtime_->turn_registry();
    std::unique_lock lock(turns.inherited_mutex);
    turns.inherited.emplace("turn-x", InheritedTurnContext{kWorkspace, "lead system", "lead developer", "ctx", {}});
  }
  transcript_compaction::RuntimeCompactionHost host(*runtime_);
  auto inherited = run(transcript_compaction::compaction_request_template(host, kThread, "turn-x", "mock", "mock"));
  EXPECT_EQ(inherited.instructions.system, "lead system");
  EXPECT_EQ(inherited.instructions.developer, "lead developer");
  EXPECT_EQ(inherited.instructions.developer_context, "ctx");

  // A kept request outranks the inherited context, which is still in place under the same turn id.
  // It is stored by thread, so it serves later turns as well.
  kelvo_api::inference_request::AgentInferenceRequest last;
  last.instructions.system = "sent before";
  last.transcript.push_back(user("earlier"));
  last.runtime.prompt_cache_key = "kept";
  {
    auto& turns = runtime_->turn_registry();
    std::lock_guard lock(turns.latest_requests_mutex);
    turns.latest_requests.insert_or_assign(kThread, last);
  }
  const auto cached = run(transcript_compaction::compaction_request_template(host, kThread, "turn-x", "mock", "mock"));
  EXPECT_EQ(cached.instructions.system, "sent before");
  // Instructions and cache key are taken from the kept request, but its transcript is emptied
  // because the caller supplies the items to compact. The web search mode comes from the current
  // config, not from the old request.
  EXPECT_TRUE(cached.transcript.empty());
  EXPECT_EQ(cached.runtime.prompt_cache_key, "kept");
  EXPECT_EQ(cached.runtime.hosted_web_search.mode, runtime_->config().hosted_web_search);
}

// --- Provider-native compaction

TEST_F(CompactionRuntimeTest, NativeCompactionPersistsTheBoundaryAndShapesTheRequest) {
  build();
  const Json boundary = script::compaction_metadata("cmp-1", "opaque");
  // The same boundary arrives twice. Equal repeats count as one, so one item is returned and one
  // is stored; the fault test below shows that two different ones are an error.
  engine_->push_compaction({script::usage(10, 5), script::metadata(boundary), script::metadata(boundary),
                            script::completed()});
  compaction::CompactionOptions options;
  options.preserve_hint = "the failing test";
  auto outcome = native({user("hello"), assistant("hi")}, options);
  auto* compacted = std::get_if<compaction::provider_outcome::Compacted>(&outcome);
  ASSERT_NE(compacted, nullptr);
  ASSERT_EQ(compacted->items.size(), 1u);
  EXPECT_EQ(compacted->items[0], tr::TranscriptItem(tr::ProviderMetadata{boundary}));
  EXPECT_EQ(compacted->reduced_tool_outputs, 0u);
  EXPECT_EQ(appended(drain()), compacted->items);

  const auto requests = engine_->compaction_requests();
  ASSERT_EQ(requests.size(), 1u);
  // No request was kept for this thread, so its id becomes the cache key.
  EXPECT_EQ(requests[0].runtime.prompt_cache_key, kThread);
  EXPECT_EQ(requests[0].runtime.parallel_tool_calls, true);
  EXPECT_FALSE(requests[0].runtime.auto_compact_token_limit);
  ASSERT_TRUE(requests[0].runtime.reliability);
  EXPECT_EQ(requests[0].runtime.reliability->provider_retry_max_attempts, 3u);
  // The hint is appended to the developer text on a new line. That text is empty here, which
  // leaves the line break at the front.
  EXPECT_EQ(requests[0].instructions.developer, "\nCompaction must preserve: the failing test");
  EXPECT_EQ(requests[0].transcript.size(), 2u);
}

TEST_F(CompactionRuntimeTest, NativeCompactionStreamFaults) {
  struct Case {
    const char* name;
    std::vector<script::ScriptStep> steps;
    std::string error;
    std::size_t requests;  // a Protocol failure is not retried
  };
  const Json a = script::compaction_metadata("a", "x");
  const Json b = script::compaction_metadata("b", "y");
  std::vector<Case> cases;
  cases.push_back({"conflict", {script::metadata(a), script::metadata(b), script::completed()},
                   "native compaction emitted conflicting boundaries", 1});
  cases.push_back({"no boundary", {script::text("thinking"), script::completed()},
                   "native compaction completed without durable boundary", 1});
  cases.push_back({"tool call", {script::tool_call("c1", "read_file", "{}"), script::completed()},
                   "native compaction emitted an executable tool call", 1});
  cases.push_back({"failed", {script::failed("bad request")}, "bad request", 1});
  // Every case gets a fresh runtime, so the request count belongs to that case alone. Whatever the
  // fault, no item may reach the thread: a half-finished compaction must not leave a boundary
  // behind.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    engine_->push_compaction(std::move(c.steps));
    EXPECT_EQ(native_error({user("hello")}), c.error);
    EXPECT_EQ(engine_->compaction_requests().size(), c.requests);
    EXPECT_TRUE(appended(drain()).empty());
  }
}

TEST_F(CompactionRuntimeTest, NativeCompactionRetriesTransientFailuresWithBackoff) {
  build();
  // Three failures use up the three attempts. Two pauses lie between them, 1000 and then 2000
  // milliseconds, and the third failure is passed on without another pause.
  for (int i = 0; i < 3; ++i) {
    engine_->push_compaction(ProviderFailure::make(ProviderFailureKind::RateLimited, "slow down"));
  }
  transcript_compaction::RuntimeCompactionHost host(*runtime_);
  // Spawned instead of run, because the task stops at each back-off until this test moves the
  // clock. The host is on the stack and must outlive the task, which the join below ensures.
  auto failing = kelvo_base::spawn(
      loop_,
      transcript_compaction::compact_with_provider(host, "mock", "mock", {user("hello")}, kThread, "turn-c", {}));
  // Each back-off waits on the manual clock until it is moved on.
  for (int i = 0; i < 2; ++i) {
    run([](std::shared_ptr<ManualCompactionClock> clock, std::size_t want) -> kelvo_base::Task<void> {
      while (clock->sleeps().size() < want) co_await kelvo_base::sleep(milliseconds(1));
    }(clock_, static_cast<std::size_t>(i + 1)));
    // Ten seconds are more than either pause, so a single step ends whichever one is running.
    clock_->advance(seconds(10));
  }
  EXPECT_THROW(failing.join_blocking(), kelvo_base::Error);
  EXPECT_EQ(engine_->compaction_requests().size(), 3u);
  const auto sleeps = clock_->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], milliseconds(1000));
  EXPECT_EQ(sleeps[1], milliseconds(2000));

  // An interrupted stream is retried too; the retry succeeds.
  build();
  // The stream ends after some text with no completion. That counts as an interruption and is
  // worth a retry, unlike a stream that completes without a boundary.
  engine_->push_compaction({script::text("cut"), script::EndStream{}});
  engine_->push_compaction({script::metadata(script::compaction_metadata("c", "z")), script::completed()});
  // build() has replaced the runtime, so the second half needs a host of its own; the first one
  // refers to the old runtime.
  transcript_compaction::RuntimeCompactionHost rebuilt(*runtime_);
  auto retried = kelvo_base::spawn(
      loop_, transcript_compaction::compact_with_provider(rebuilt, "mock", "mock", {user("hello")}, kThread, "turn-c",
                                                          {}));
  run([](std::shared_ptr<ManualCompactionClock> clock) -> kelvo_base::Task<void> {
    while (clock->sleeps().empty()) co_await kelvo_base::sleep(milliseconds(1));
  }(clock_));
  clock_->advance(seconds(1));
  EXPECT_TRUE(std::holds_alternative<compaction::provider_outcome::Compacted>(retried.join_blocking()));
}

TEST_F(CompactionRuntimeTest, NativeCompactionIsNotRetriedAfterAPauseLongerThanAMinute) {
  build();
  auto failure = ProviderFailure::make(ProviderFailureKind::RateLimited, "come back tomorrow");
  // The provider itself names the earliest time for a retry. At 24 hours it is too far away to
  // wait for, so the failure is returned after one request and no sleep is recorded.
  failure.retry_not_before = clock_->now() + std::chrono::hours(24);
  engine_->push_compaction(failure);
  transcript_compaction::RuntimeCompactionHost host(*runtime_);
  auto failing = kelvo_base::spawn(
      loop_,
      transcript_compaction::compact_with_provider(host, "mock", "mock", {user("hello")}, kThread, "turn-c", {}));
  EXPECT_THROW(failing.join_blocking(), kelvo_base::Error);
  EXPECT_EQ(engine_->compaction_requests().size(), 1u);
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(CompactionRuntimeTest, NativeCompactionWithAnElapsedDeadlineSendsNothing) {
  build();
  compaction::CompactionOptions options;
  // A deadline equal to the current time already counts as elapsed, and the check comes before the
  // request, so the engine sees nothing.
  options.deadline = clock_->now();
  EXPECT_EQ(native_error({user("hello")}, options), "prompt cache window elapsed");
  EXPECT_TRUE(engine_->compaction_requests().empty());

  // With a deadline ahead, a retryable failure gets no second attempt.
  engine_->push_compaction(ProviderFailure::make(ProviderFailureKind::RateLimited, "slow down"));
  options.deadline = clock_->now() + seconds(60);
  EXPECT_EQ(native_error({user("hello")}, options), "slow down");
  // One request in total: the first call sent none, and the second sent one and returned its
  // failure directly. A pause would eat into the time left before the deadline.
  EXPECT_EQ(engine_->compaction_requests().size(), 1u);
}

TEST_F(CompactionRuntimeTest, NativeCompactionUnavailableAndWindowFailures) {
  build();
  // No stream means that the engine offers no compaction of its own. For an engine that may fall
  // back this is an outcome, not an error, and the caller goes on to a summary.
  engine_->push_compaction(CompactingEngine::NoStream{});
  EXPECT_TRUE(std::holds_alternative<compaction::provider_outcome::Unavailable>(native({user("hello")})));

  // A window too small for an engine that can fall back: the marker, then
  // the summary path.
  engine_->push_compaction(ProviderFailure::make(ProviderFailureKind::ContextWindowExceeded, "too long"));
  // Empties the queue so that the marker is the one stored item found below.
  drain();
  EXPECT_TRUE(std::holds_alternative<compaction::provider_outcome::Unavailable>(native({user("hello")})));
  const auto stored = appended(drain());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(kelvo_base::to_json_string(std::get<tr::ProviderMetadata>(stored[0]).value),
            R"({"kind":"compaction_fallback","reason":"native_window_does_not_fit"})");

  // An engine that must compact natively: no stream is an error, and a
  // window failure shortens big tool outputs once and tries again at once.
  engine_->set_requires_native(true);
  EXPECT_EQ(native_error({user("hello")}), "provider mock requires native compaction but returned unsupported");
  // The first script fails on the window and the second answers the shortened request. Both are
  // needed, since the second attempt follows within the same call.
  engine_->push_compaction(ProviderFailure::make(ProviderFailureKind::ContextWindowExceeded, "too long"));
  engine_->push_compaction({script::metadata(script::compaction_metadata("n", "v")), script::completed()});
  const Items big = {user("read"), tool_result("r1", std::string(200000, 'a')), user("next")};
  auto outcome = native(big);
  auto* compacted = std::get_if<compaction::provider_outcome::Compacted>(&outcome);
  ASSERT_NE(compacted, nullptr);
  EXPECT_EQ(compacted->reduced_tool_outputs, 1u);
  const auto requests = engine_->compaction_requests();
  // Index 1 is the tool output in the last request sent. It must have become shorter than its
  // 200000 bytes, while the empty sleep list shows that this second attempt did not go through the
  // back-off.
  EXPECT_LT(tr::item_as<tr::ToolResultRecord>(requests.back().transcript[1]).result.size(), 200000u);
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(CompactionRuntimeTest, NativeCompactionGivesWayToQueuedInput) {
  build();
  // The receiver stays in scope to the end of the test, so the steer signal keeps a live listener
  // while the compaction looks at the turn.
  auto [sender, receiver] = kelvo_base::watch<std::uint64_t>(0);
  ActiveTurnHandle handle;
  handle.thread_id = kThread;
  handle.steers_mutex = std::make_shared<std::mutex>();
  handle.steers = std::make_shared<std::vector<QueuedTurnSteer>>();
  // One queued steer is enough to make the compaction give way; its content plays no part.
  handle.steers->push_back(QueuedTurnSteer{});
  handle.steer_signal = std::make_shared<kelvo_base::WatchSender<std::uint64_t>>(std::move(sender));
  {
    auto& turns = runtime_->turn_registry();
    std::unique_lock lock(turns.active_mutex);
    // The key must be the turn id that native() and compact() pass, otherwise the compaction would
    // not find the queued input.
    turns.active.emplace("turn-c", handle);
  }
  // The script would succeed if it were accepted. The input must still come back unchanged with
  // nothing stored, so new input wins even over an engine that is ready to answer.
  engine_->push_compaction({script::metadata(script::compaction_metadata("p", "q")), script::completed()});
  const Items input = {user("hello"), assistant("hi")};
  auto outcome = native(input);
  auto* preempted = std::get_if<compaction::provider_outcome::Preempted>(&outcome);
  ASSERT_NE(preempted, nullptr);
  EXPECT_EQ(preempted->transcript, input);
  EXPECT_TRUE(appended(drain()).empty());

  // Through transcript compaction the same shows as a "new_input" skip.
  drain();
  EXPECT_EQ(compact(input, forced()), input);
  const auto events_skipped = drain();
  const auto* skipped = find<EventKind::ContextCompactionSkipped>(events_skipped);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->reason, "new_input");
  (void)receiver;
}

// --- Transcript compaction

TEST_F(CompactionRuntimeTest, NothingIsCompactedWithoutALimitUnlessForcedOrTheContextWasFull) {
  build();
  const Items small = {user("hello"), assistant("hi")};
  EXPECT_EQ(compact(small, {}), small);
  EXPECT_TRUE(drain().empty());  // below the limit is silent

  Items failed = small;
  // Ending in a context window error is enough to start compaction without force or a limit. The
  // mixed case shows that the text is matched regardless of capitals.
  failed.push_back(tr::ErrorRecord{"Request exceeds the Context Window of this model"});
  const Items result = compact(failed, {});
  ASSERT_FALSE(result.empty());
  EXPECT_TRUE(std::holds_alternative<tr::ContextCompactionRecord>(result[0]));
}

TEST_F(CompactionRuntimeTest, ForcedCompactionSummarisesTheHeadAndRecordsIt) {
  build();
  // The model's summary is longer than what it would replace: refused.
  engine_->rounds().push_round({script::text(std::string(400, 's')), script::completed()});
  const Items transcript = {user("fix the bug"), assistant("looking"), tool_result("r1", "file text"),
                            user("and now?")};
  const Items result = compact(transcript, forced());
  ASSERT_EQ(result.size(), 2u);
  const auto& summary = std::get<tr::ContextCompactionRecord>(result[0]).summary;
  EXPECT_NE(summary.find("fix the bug"), std::string::npos);
  EXPECT_EQ(result[1], transcript[3]);

  const auto events = drain();
  const auto seen = kinds(events);
  EXPECT_EQ(seen.front(), "context.compaction_started");
  EXPECT_EQ(seen.back(), "context.compaction_recorded");
  const auto* recorded = find<EventKind::ContextCompactionRecorded>(events);
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->strategy, "deterministic");
  EXPECT_EQ(recorded->original_item_count, 4u);
  EXPECT_EQ(recorded->compacted_item_count, 2u);
  EXPECT_FALSE(recorded->file_backed);
  // Just the summary is appended: the kept message is not written again, although the returned
  // transcript has both.
  EXPECT_EQ(appended(events), Items{result[0]});
  EXPECT_EQ(runtime_->compaction_generation(kThread), 1u);

  // Without a user message only the last item is kept.
  const Items no_user = {assistant("a"), assistant("b")};
  const Items kept = compact(no_user, forced());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], no_user[1]);
}

TEST_F(CompactionRuntimeTest, AcceptedModelSummaryIsFileBackedWhenAsked) {
  build([](RuntimeConfig& config) { config.file_backed_dynamic_context = true; });
  const Items transcript = {user(std::string(4000, 'q')), assistant(std::string(4000, 'r')), user("continue")};
  // Two rounds are used: the first drafts the summary and the second verifies it. The verified
  // text replaces the draft, so "short summary" must not turn up in the result. The two long
  // messages come to 2000 tokens, which leaves plenty of room for a summary to be accepted.
  engine_->rounds().push_round({script::text("  short summary  "), script::completed()});
  engine_->rounds().push_round({script::text("verified summary"), script::completed()});
  const Items result = compact(transcript, forced());
  ASSERT_EQ(result.size(), 2u);
  const auto& summary = std::get<tr::ContextCompactionRecord>(result[0]).summary;
  EXPECT_TRUE(summary.starts_with("Previous transcript was compacted. State snapshot:\nverified summary\n\n"));
  const auto events = drain();
  EXPECT_EQ(find<EventKind::ContextCompactionRecorded>(events)->strategy, "llm_file_backed");
  const auto* artifact = find<EventKind::ContextArtifactCreated>(events);
  ASSERT_NE(artifact, nullptr);
  EXPECT_EQ(artifact->artifact.kind, kelvo_api::artifacts::ContextArtifactKind::ChatHistory);
  const auto requests = engine_->rounds().requests();
  ASSERT_EQ(requests.size(), 2u);
  // This marker is how summary requests are told apart from the turn's own rounds, here and in the
  // recovery test further down.
  EXPECT_EQ(requests[0].metadata, Json({{"kelvoCompactionSummary", true}}));
  EXPECT_EQ(requests[0].instructions.system, "You compress conversation history into durable state snapshots.");
}

TEST_F(CompactionRuntimeTest, SummaryThatOverflowsTheWindowIsRetriedOnTheNewerHalf) {
  const Items transcript = {user(std::string(2000, 'a')), assistant(std::string(2000, 'b')),
                            user(std::string(2000, 'c')), assistant(std::string(2000, 'd')), user("go on")};
  // Without a custom budget the head is halved and asked again.
  build();
  // Three rounds: the first prompt is too long, the second covers half the head and yields the
  // draft, and the third verifies it. The second prompt must therefore be shorter than the first.
  engine_->rounds().push_round({script::failed("This model's maximum context length is 8192 tokens")});
  engine_->rounds().push_round({script::text("state"), script::completed()});
  engine_->rounds().push_round({script::text("state"), script::completed()});
  auto result = compact(transcript, forced());
  auto requests = engine_->rounds().requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto prompt_of = [](const kelvo_api::inference_request::AgentInferenceRequest& request) {
    return std::get<tr::UserMessage>(request.transcript[0]).text;
  };
  EXPECT_LT(prompt_of(requests[1]).size(), prompt_of(requests[0]).size());
  EXPECT_TRUE(std::get<tr::ContextCompactionRecord>(result[0]).summary.ends_with("state"));

  // A custom chat provider's window is not retried: the summary falls back.
  build([](RuntimeConfig& config) { config.custom_chat_provider_budgets["mock"] = CustomChatProviderBudget{}; });
  engine_->rounds().push_round({script::failed("prompt is too long")});
  result = compact(transcript, forced());
  EXPECT_EQ(engine_->rounds().requests().size(), 1u);
  const auto events = drain();
  EXPECT_EQ(find<EventKind::ContextCompactionRecorded>(events)->strategy, "deterministic");
}

TEST_F(CompactionRuntimeTest, ProviderNativeResultAndHysteresis) {
  // The transcript has 800 bytes, about 200 tokens, so it is over the limit of 10 both times. What
  // stops the second attempt is the comparison with the last compaction, not the limit.
  build([](RuntimeConfig& config) { config.auto_compact_token_limit = 10; });
  const Json boundary = script::compaction_metadata("cmp", "state");
  engine_->push_compaction({script::metadata(boundary), script::completed()});
  const Items transcript = {user(std::string(400, 'u')), assistant(std::string(400, 'a'))};
  const Items result = compact(transcript, runtime_->compaction_options_for_turn(kThread, true));
  // The provider's boundary stands for everything before it, so no message is kept beside it,
  // unlike a summary, which is followed by the last user message.
  EXPECT_EQ(result, Items{tr::ProviderMetadata{boundary}});
  const auto events_recorded = drain();
  const auto* recorded = find<EventKind::ContextCompactionRecorded>(events_recorded);
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->strategy, "provider_native");
  EXPECT_EQ(runtime_->compaction_generation(kThread), 1u);

  // Grown by less than the margin since: skipped with "hysteresis".
  const Items again = compact(transcript, runtime_->compaction_options_for_turn(kThread, true));
  EXPECT_EQ(again, transcript);
  const auto events_skipped = drain();
  const auto* skipped = find<EventKind::ContextCompactionSkipped>(events_skipped);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->reason, "hysteresis");
  EXPECT_EQ(skipped->threshold, 10u);
}

TEST_F(CompactionRuntimeTest, PrunedToolOutputsCanMakeACompactionUnnecessary) {
  build([](RuntimeConfig& config) { config.auto_compact_token_limit = 50000; });
  // The old output is 40000 tokens and the last message 42500, together well over the limit of
  // 50000. The last message alone covers the protected 40000, so the old output is pruned and
  // about 42500 remain: below the limit, and no summary is needed.
  Items transcript = {user("read it"), tool_result("old", std::string(160000, 'x'))};
  transcript.push_back(user(std::string(170000, 'y')));  // the protected recent part
  const Items result = compact(transcript, {});
  EXPECT_EQ(result.size(), transcript.size());
  EXPECT_LT(tr::item_as<tr::ToolResultRecord>(result[1]).result.size(), 1000u);
  const auto events = drain();
  const auto* skipped = find<EventKind::ContextCompactionSkipped>(events);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->reason, "prune_sufficient");
  EXPECT_EQ(skipped->pruned_tool_count, 1u);
  // Pruning changes the returned transcript but stores nothing; the thread still has the full
  // output.
  EXPECT_TRUE(appended(events).empty());
}

TEST_F(CompactionRuntimeTest, IdleSummaryAfterItsDeadlineFailsAndStoresNothing) {
  build();
  engine_->push_compaction(CompactingEngine::NoStream{});
  compaction::CompactionOptions options = forced();
  options.ignore_boundaries = true;
  options.deadline = clock_->now() + seconds(5);
  // The native attempt finds no stream; by the summary the cache is gone.
  engine_->push_compaction(CompactingEngine::NoStream{});
  // Moved before compact() starts: the deadline was five seconds ahead and is now five seconds
  // past.
  clock_->advance(seconds(10));
  // The inner handler checks the exact text and then throws again, so that the outer check still
  // sees the exception and its type.
  EXPECT_THROW(
      {
        try {
          compact({user("hello"), assistant("hi")}, options);
        } catch (const kelvo_base::Error& error) {
          EXPECT_STREQ(error.what(), "prompt cache window elapsed");
          throw;
        }
      },
      kelvo_base::Error);
  EXPECT_TRUE(appended(drain()).empty());
}

// --- Inside a turn

TEST_F(CompactionRuntimeTest, ContextLimitRecoveryRunsTwicePerTurn) {
  build();
  const auto host = make_runtime_turn_host(runtime_);
  TurnState turn = turn_state();
  turn.transcript = {user("first"), assistant("answer"), user("second")};
  // The text is not about the context window, so the call declines and does not use up one of the
  // two recoveries.
  EXPECT_FALSE(run(host->try_recover_from_context_limit(turn, "model overloaded", false)));
  EXPECT_EQ(turn.context_limit_recoveries, 0u);

  EXPECT_TRUE(run(host->try_recover_from_context_limit(turn, "prompt is too long", false)));
  EXPECT_TRUE(std::holds_alternative<tr::ContextCompactionRecord>(turn.transcript.front()));
  EXPECT_TRUE(turn.compaction_changed);
  auto events = drain();
  const auto stored = appended(events);
  ASSERT_GE(stored.size(), 2u);
  // The error is stored ahead of the summary, so the thread shows why it was compacted.
  EXPECT_EQ(stored[0], tr::TranscriptItem(tr::ErrorRecord{"prompt is too long"}));
  const auto* retry = find<EventKind::ReliabilityRetryRecorded>(events);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->attempt, 1u);
  EXPECT_EQ(retry->max_attempts, 2u);
  EXPECT_TRUE(retry->details.message.starts_with("context_limit_recovery: compact "));

  // The last argument says that the failure is already known to be a context limit, so the text
  // does not matter. This is the second recovery; the next call is refused despite a matching
  // text, and the counter stays at 2.
  EXPECT_TRUE(run(host->try_recover_from_context_limit(turn, "anything", true)));
  EXPECT_FALSE(run(host->try_recover_from_context_limit(turn, "prompt is too long", false)));
  EXPECT_EQ(turn.context_limit_recoveries, 2u);
}

TEST_F(CompactionRuntimeTest, CompactTurnIfNeededSetsTheFlagOnlyWhenACompactionWasRecorded) {
  // "small" is far below 100 tokens, while the two messages of 2000 bytes make about 1000, so the
  // first call skips and the second compacts.
  build([](RuntimeConfig& config) { config.auto_compact_token_limit = 100; });
  const auto host = make_runtime_turn_host(runtime_);
  TurnState turn = turn_state();
  // The price the turn keeps with its transcript is the compacted one's
  // after a compaction, and the one handed in after a skip.
  const auto expect_kept_price_fits = [&](const char* step) {
    const Items& items = turn.transcript;
    EXPECT_EQ(turn.transcript.tally().estimated_tokens(false),
              compaction::estimate_prompt_tokens(items, compaction::extra_prompt_tokens(items, false)))
        << step;
    EXPECT_EQ(turn.transcript.tally().boundary,
              std::any_of(items.begin(), items.end(), compaction::BoundaryScan{}))
        << step;
  };
  // So is what the items hold of the thread's kept history: it stands while
  // they come back as they went.
  const KeptHistorySpan held{kThread, 7, 0, 1};
  turn.transcript = TurnTranscript(TurnTranscript::Items{user("small")}, std::nullopt, held);
  run(host->compact_turn_if_needed(turn));
  EXPECT_FALSE(turn.compaction_changed);
  EXPECT_EQ(turn.transcript.size(), 1u);
  expect_kept_price_fits("skipped");
  EXPECT_TRUE(turn.transcript.history().has_value());

  turn.transcript = TurnTranscript(
      TurnTranscript::Items{user(std::string(2000, 'a')), assistant(std::string(2000, 'b')), user("go on")},
      std::nullopt, held);
  (void)turn.transcript.tally();
  run(host->compact_turn_if_needed(turn));
  EXPECT_TRUE(turn.compaction_changed);
  EXPECT_TRUE(std::holds_alternative<tr::ContextCompactionRecord>(turn.transcript.front()));
  expect_kept_price_fits("compacted");
  EXPECT_FALSE(turn.transcript.history().has_value()) << "the compacted items hold no kept history";

  // A boundary from this turn stops further compaction by size, silently.
  turn.transcript.push_back(assistant(std::string(8000, 'c')));
  drain();
  run(host->compact_turn_if_needed(turn));
  EXPECT_EQ(runtime_->compaction_generation(kThread), 1u);
  EXPECT_TRUE(drain().empty());
  expect_kept_price_fits("skipped at the boundary");
}

TEST_F(CompactionRuntimeTest, ProviderMetadataWithACompactionTrimsTheTranscript) {
  build();
  const auto host = make_runtime_turn_host(runtime_);
  TurnState turn = turn_state();
  turn.transcript = {user("a"), assistant("b")};
  // Metadata without a compaction is added as a third item and leaves the rest alone. The boundary
  // that follows replaces all three with itself, yet both are stored, so two items show up as
  // appended.
  run(host->persist_provider_metadata_and_trim(turn, Json({{"kind", "note"}})));
  EXPECT_EQ(turn.transcript.size(), 3u);
  EXPECT_FALSE(turn.compaction_changed);
  const Json boundary = script::compaction_metadata("x", "y");
  run(host->persist_provider_metadata_and_trim(turn, boundary));
  EXPECT_EQ(turn.transcript.items(), Items{tr::ProviderMetadata{boundary}});
  EXPECT_TRUE(turn.compaction_changed);
  EXPECT_EQ(appended(drain()).size(), 2u);
}

// --- Streamed compaction

TEST_F(CompactionRuntimeTest, StagingRules) {
  // Returns the text of a refusal, or an empty string if the step went through. It also requires
  // the Protocol kind, the one that is not retried; an exception of another type passes through
  // and fails the test.
  const auto error_of = [](const std::function<void()>& step) -> std::string {
    try {
      step();
    } catch (const kelvo_api::provider_error::ProviderFailureError& error) {
      EXPECT_EQ(error.failure().kind, ProviderFailureKind::Protocol);
      return error.what();
    }
    return "";
  };
  TurnCompaction observer(0);
  EXPECT_EQ(error_of([&] { observer.stage(Json({{"type", "message"}})); }), "invalid streamed compaction boundary");
  // A bare "compaction" item is refused, while a bare "compaction_summary" is accepted. The
  // refused ones leave nothing staged, so the first accepted item meets no conflict; the same type
  // with an id added does.
  EXPECT_EQ(error_of([&] { observer.stage(Json({{"type", "compaction"}})); }), "invalid streamed compaction boundary");
  EXPECT_EQ(error_of([&] { observer.stage(Json({{"type", "compaction_summary"}})); }), "");
  EXPECT_EQ(error_of([&] { observer.stage(Json({{"type", "compaction_summary"}, {"id", "x"}})); }),
            "streamed response contains conflicting compaction boundaries");

  TurnCompaction same(0);
  EXPECT_EQ(error_of([&] { same.stage(compaction_item("a", "e")); }), "");
  EXPECT_EQ(error_of([&] { same.stage(compaction_item("a", "e")); }), "");
  EXPECT_EQ(error_of([&] { same.stage(compaction_item("a", "other")); }),
            "streamed response contains conflicting compaction boundaries");

  TurnCompaction empty_input(0);
  // A compacted input has to contain a boundary item. A list with nothing but text is refused as
  // soon as the event is observed, before any commit.
  ie::InferenceEvent bad = ie::ProviderMetadata{Json({{"compacted_input", kelvo_base::JsonArray{Json("text")}}})};
  EXPECT_EQ(error_of([&] { empty_input.observe(bad); }), "compacted input is missing a valid boundary");

  // A provider's commit marker is dropped; a completed progress waits for
  // the commit.
  TurnCompaction watcher(0);
  Json echoed = script::compaction_metadata("a", "e");
  echoed["kelvo_compaction_commit"] = Json({{"version", 1}});
  // observe() takes the event by reference and may rewrite it before it is passed on. Here it
  // removes the marker, so a provider cannot present its own as the one written at commit.
  ie::InferenceEvent metadata = ie::ProviderMetadata{echoed};
  const ie::InferenceEvent held = metadata;  // shares the tree, which the drop must leave alone
  EXPECT_FALSE(watcher.observe(metadata));
  EXPECT_EQ(std::get<ie::ProviderMetadata>(metadata).value.find("kelvo_compaction_commit"), nullptr);
  EXPECT_EQ(std::get<ie::ProviderMetadata>(held).value, echoed);
  ie::CompactionProgress progress;
  progress.status = "completed";
  progress.item = compaction_item("a", "e");
  ie::InferenceEvent event = progress;
  EXPECT_FALSE(watcher.observe(event));
  // Listeners must not be told that the compaction is complete before it is stored, so the status
  // is changed on the way through. The commit publishes "completed" itself, as the next test
  // shows.
  EXPECT_EQ(std::get<ie::CompactionProgress>(event).status, "pending_commit");
  ie::InferenceEvent finished = ie::OutputItemCompleted{compaction_item("a", "e")};
  // The same boundary has now come as metadata, as progress and as a finished item. It counts as
  // one, and of these three the finished item is the one for which observe() returns true.
  EXPECT_TRUE(watcher.observe(finished));
  EXPECT_TRUE(watcher.has_staged());
}

TEST_F(CompactionRuntimeTest, CommitKeepsTheRoundBehindTheBoundary) {
  build();
  const auto host = make_runtime_turn_host(runtime_);
  TurnState turn = turn_state();
  turn.transcript = {user("old question"), assistant("old answer"), user("new question")};
  // The size is where this round begins. On commit the three items before it are replaced by the
  // boundary, and those pushed after it are kept behind the boundary.
  TurnCompaction observer(turn.transcript.size());
  const Json staged = compaction_item("new", "secret");
  observer.stage(staged);
  turn.transcript.push_back(assistant("streamed answer"));
  tr::ToolResultRecord early;
  early.id = "e1";
  early.name = "read_file";
  early.result = "early";
  turn.transcript.push_back(early);  // already there: not retained twice

  Json message = Json({{"type", "message"}, {"id", "m1"}});
  Json record = Json::object();
  // The stale boundary in the output gives way to the staged one and "m1" stays. Of the compacted
  // input just what follows its boundary is taken over: "m0" and "ci" go, "t1" is added. The
  // result is the staged item, "m1" and "t1".
  record["output"] = kelvo_base::JsonArray{compaction_item("old", "stale"), message};
  record["compacted_input"] = kelvo_base::JsonArray{Json({{"type", "message"}, {"id", "m0"}}),
                                                    compaction_item("ci", "c"),
                                                    Json({{"type", "message"}, {"id", "t1"}})};
  // The round holds the record as the published event shares it: the commit
  // rewrites its own copy and leaves the shared one as it was.
  const kelvo_base::SharedJson published(record);
  std::optional<kelvo_base::SharedJson> pending = published;
  EXPECT_TRUE(run(observer.commit(*host, turn, pending, {early})));
  // The commit has used up the pending record, so the round cannot store it a second time.
  EXPECT_FALSE(pending);
  EXPECT_EQ(published.get(), record);

  // The boundary, the streamed answer and one copy of the early tool result, although that result
  // is both in the transcript and in the list handed to the commit.
  ASSERT_EQ(turn.transcript.size(), 3u);
  const Json& committed = std::get<tr::ProviderMetadata>(turn.transcript[0]).value;
  EXPECT_EQ(committed.find("kelvo_compaction_commit"), nullptr);
  const auto& output = committed.at("output").get_array();
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0], staged);
  EXPECT_EQ(output[1], message);
  EXPECT_EQ(output[2].at("id"), Json("t1"));
  EXPECT_EQ(turn.transcript[1], assistant("streamed answer"));
  EXPECT_EQ(turn.transcript[2], tr::TranscriptItem(early));

  const auto events = drain();
  const auto stored = appended(events);
  ASSERT_EQ(stored.size(), 1u);
  // The marker is in the stored item but not in the turn's own copy. It carries the two retained
  // items, so the single stored event holds both the boundary and what stands behind it.
  const Json& marker = std::get<tr::ProviderMetadata>(stored[0]).value.at("kelvo_compaction_commit");
  EXPECT_EQ(marker.at("version"), Json(1));
  EXPECT_EQ(marker.at("retained_transcript").size(), 2u);
  const auto seen = kinds(events);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "context.compaction_recorded");
  EXPECT_EQ(find<EventKind::ContextCompactionRecorded>(events)->strategy, "provider_streamed");
  const auto* received = find<EventKind::InferenceEventReceived>(events);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(std::get<ie::CompactionProgress>(received->event).status, "completed");
  EXPECT_EQ(runtime_->compaction_generation(kThread), 1u);
}

TEST_F(CompactionRuntimeTest, CommitRefusesNestedBoundariesAndABadOutput) {
  build();
  const auto host = make_runtime_turn_host(runtime_);
  TurnState turn = turn_state();
  turn.transcript = {user("q")};
  // This round starts at 0, so the older summary pushed next lies within the part to be kept. A
  // boundary behind a boundary is refused.
  TurnCompaction nested(0);
  nested.stage(compaction_item("a", "e"));
  turn.transcript.push_back(tr::ContextCompactionRecord{"older summary"});
  std::optional<kelvo_base::SharedJson> none;
  EXPECT_THROW(
      {
        try {
          run(nested.commit(*host, turn, none, {}));
        } catch (const kelvo_base::Error& error) {
          EXPECT_STREQ(error.what(), "cannot nest compaction boundaries inside a committed replay suffix");
          throw;
        }
      },
      kelvo_base::Error);

  TurnCompaction bad(1);
  bad.stage(compaction_item("a", "e"));
  // The record to commit must be an object; plain text is refused as a provider failure. The final
  // check covers both commits: neither may store anything.
  std::optional<kelvo_base::SharedJson> not_object = Json("text");
  EXPECT_THROW(run(bad.commit(*host, turn, not_object, {})), kelvo_api::provider_error::ProviderFailureError);
  EXPECT_TRUE(appended(drain()).empty());
}

TEST_F(CompactionRuntimeTest, TurnCommitsACompactionStreamedInsideItsResponse) {
  build();
  engine_->rounds().push_round({script::text("answer"), script::output_item(compaction_item("s1", "enc")),
                                script::completed()});
  (void)run(runtime_->start_turn(StartTurnRequest::for_prompt(kThread, "go", kWorkspace)));
  std::vector<EventEnvelope> events;
  run([](CompactionRuntimeTest* self, std::vector<EventEnvelope>* out) -> kelvo_base::Task<void> {
    for (;;) {
      // The limit of 20 seconds applies to each wait, not to the whole turn. A receive that brings
      // no event is skipped, and the loop ends at the turn's completion.
      auto got = co_await self->events_->recv_for(seconds(20));
      if (!got) throw kelvo_base::Error("turn did not end");
      if (!got->has_value()) continue;
      out->push_back(std::move(*got).value());
      if (out->back().event.variant() == EventKind::TurnCompleted) co_return;
    }
  }(this, &events));
  // The held-back Completed comes after the recorded compaction.
  std::ptrdiff_t recorded = -1;
  std::ptrdiff_t completed = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].event.variant() == EventKind::ContextCompactionRecorded) recorded = static_cast<std::ptrdiff_t>(i);
    if (const auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(events[i].event)) {
      if (std::holds_alternative<ie::CompletionMetadata>(received->event)) completed = static_cast<std::ptrdiff_t>(i);
    }
  }
  ASSERT_GE(recorded, 0);
  EXPECT_GT(completed, recorded);
  EXPECT_EQ(runtime_->compaction_generation(kThread), 1u);
}

// Runs a turn of the thread and returns its events up to "turn.completed".
std::vector<EventEnvelope> run_turn_to_completion(CompactionRuntimeTest& test, std::string prompt) {
  (void)test.run(test.runtime_->start_turn(StartTurnRequest::for_prompt(kThread, std::move(prompt), kWorkspace)));
  std::vector<EventEnvelope> events;
  test.run([](CompactionRuntimeTest* self, std::vector<EventEnvelope>* out) -> kelvo_base::Task<void> {
    for (;;) {
      auto got = co_await self->events_->recv_for(seconds(20));
      if (!got) throw kelvo_base::Error("turn did not end");
      if (!got->has_value()) continue;
      out->push_back(std::move(*got).value());
      if (out->back().event.variant() == EventKind::TurnCompleted) co_return;
    }
  }(&test, &events));
  return events;
}

TEST_F(CompactionRuntimeTest, ContextLimitFailureInsideATurnCompactsAndRetriesTheRound) {
  build();
  // The first round fails inside its stream. The recovery then asks for a summary and sends the
  // round again, so at least three requests are expected, and the turn must end without a
  // TurnFailed event.
  engine_->rounds().push_round({script::failed("prompt is too long: 300000 tokens")});
  // Summary requests and the retried round all get the engine's default
  // answer ("done").
  const auto events = run_turn_to_completion(*this, "go");
  const auto* retry = find<EventKind::ReliabilityRetryRecorded>(events);
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->details.message.starts_with("context_limit_recovery: compact "));
  ASSERT_NE(find<EventKind::ContextCompactionRecorded>(events), nullptr);
  EXPECT_EQ(find<EventKind::TurnFailed>(events), nullptr);
  // The retried round (the last request; summary requests come between)
  // starts from the compacted transcript.
  const auto requests = engine_->rounds().requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].metadata, Json({{"kelvoCompactionSummary", true}}));
  EXPECT_NE(requests.back().metadata, Json({{"kelvoCompactionSummary", true}}));
  EXPECT_TRUE(std::holds_alternative<tr::ContextCompactionRecord>(requests.back().transcript.front()));
}

TEST_F(CompactionRuntimeTest, ContextLimitErrorQuotingCredentialsIsStoredWithoutThem) {
  const std::string quoted = "prompt is too long: 300000 tokens for key sk-live-0123456789abcdef sent as "
                             "Authorization: Bearer tok-hidden-4242";
  struct Case {
    const char* name;
    script::ScriptStep failure;
  } cases[] = {
      {"thrown", script::provider_error(ProviderFailureKind::ContextWindowExceeded, quoted)},
      {"in the stream", script::failed(quoted)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    engine_->rounds().push_round({std::move(c.failure)});
    const auto events = run_turn_to_completion(*this, "go");
    ASSERT_NE(find<EventKind::ContextCompactionRecorded>(events), nullptr);
    auto snapshot = run(runtime_->thread_store()->load_thread(kThread));
    ASSERT_TRUE(snapshot.has_value());
    std::vector<std::string> stored;
    // Looks in three places, each turned into text as a whole: the stored events, the stored item
    // events and the events published to subscribers. A secret in any field would therefore be
    // found.
    for (const auto& envelope : snapshot->events) stored.push_back(kelvo_base::to_json_string(envelope));
    for (const auto& item : snapshot->item_events) stored.push_back(kelvo_base::to_json_string(item));
    for (const auto& envelope : events) stored.push_back(kelvo_base::to_json_string(envelope));
    bool error_kept = false;
    for (const std::string& text : stored) {
      EXPECT_EQ(text.find("sk-live-0123456789abcdef"), std::string::npos) << text;
      EXPECT_EQ(text.find("tok-hidden-4242"), std::string::npos) << text;
      // Requires that the error itself is still there with its readable beginning. Without this
      // the test would also pass if the error had not been stored at all.
      error_kept = error_kept || text.find("prompt is too long: 300000 tokens for key [redacted]") != std::string::npos;
    }
    EXPECT_TRUE(error_kept);
  }
}

TEST_F(CompactionRuntimeTest, TurnThatFilledItsWindowSchedulesAnIdleCompaction) {
  // Any catalog row with a large enough window will do; the test works from that row's own window
  // size, so it does not depend on one model.
  const auto* row = testing::find_row([](const kelvo_api::catalog::ModelCatalogEntry& entry) {
    return entry.context_window >= 100000 && entry.provider != "openai" && entry.provider != "codex";
  });
  ASSERT_NE(row, nullptr);
  const std::string model(row->id);
  struct Case {
    double share;
    bool scheduled;
  };
  // A prompt that fills 10 percent of the window schedules nothing, and one of 40 percent does.
  // For a window of 100000 tokens these are 10000 and 40000.
  for (const Case c : {Case{0.10, false}, Case{0.40, true}}) {
    build([&](RuntimeConfig& config) { config.model = model; }, std::string(row->provider));
    engine_->set_prompt_cache_lifetime(seconds(300));
    const auto prompt = static_cast<std::uint32_t>(row->context_window * c.share);
    engine_->rounds().push_round({script::text("answer"), script::usage(prompt, 10), script::completed()});
    (void)run_turn_to_completion(*this, "go");
    if (c.scheduled) {
      wait_for_sleeps(1);
    } else {
      // Nothing can be waited for when no timer is expected, so a short real pause gives a wrong
      // one the chance to show up.
      run(kelvo_base::sleep(milliseconds(5)));
    }
    const auto sleeps = clock_->sleeps();
    if (!c.scheduled) {
      EXPECT_TRUE(sleeps.empty());
      continue;
    }
    ASSERT_EQ(sleeps.size(), 1u);
    // The cache lives for 300 seconds and the timer fires 60 seconds before that.
    EXPECT_EQ(sleeps[0], seconds(240));
  }
}

// --- Idle compaction

TEST_F(CompactionRuntimeTest, IdleTimerFiresBeforeTheCacheExpires) {
  struct Case {
    seconds expiry;
    std::optional<seconds> sleeps_for;
  };
  // The timer needs room to finish before the cache expires: 600 seconds leave 60 to spare, 45
  // seconds leave 15, and with 20 seconds no timer is set.
  const Case cases[] = {{seconds(20), std::nullopt}, {seconds(45), seconds(30)}, {seconds(600), seconds(540)}};
  for (const auto& c : cases) {
    build();
    schedule("turn-i", {user(std::string(400, 'h')), assistant(std::string(400, 'i'))},
                                       clock_->now() + c.expiry);
    if (c.sleeps_for) {
      wait_for_sleeps(1);
    } else {
      run(kelvo_base::sleep(milliseconds(5)));
    }
    const auto sleeps = clock_->sleeps();
    if (!c.sleeps_for) {
      EXPECT_TRUE(sleeps.empty());
      continue;
    }
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], *c.sleeps_for);
    // Scripted before the clock moves, since the compaction starts as soon as the timer wakes.
    engine_->rounds().push_round({script::text("idle summary"), script::usage(5, 2), script::completed()});
    clock_->advance(*c.sleeps_for);
    // The record event is the compaction's last step.
    std::vector<EventEnvelope> events;
    run([](CompactionRuntimeTest* self, std::vector<EventEnvelope>* out) -> kelvo_base::Task<void> {
      for (int i = 0; i < 2000; ++i) {
        // Events are gathered over many short rounds because the compaction runs on its own after
        // the clock has moved. The loop gives up after 2000 rounds, and the checks below then
        // report the missing event.
        for (auto& envelope : self->drain()) out->push_back(std::move(envelope));
        if (find<EventKind::ContextCompactionRecorded>(*out) != nullptr) co_return;
        co_await kelvo_base::sleep(milliseconds(1));
      }
    }(this, &events));
    EXPECT_EQ(runtime_->compaction_generation(kThread), 1u);
    ASSERT_NE(find<EventKind::ContextCompactionRecorded>(events), nullptr);
    EXPECT_EQ(find<EventKind::ContextCompactionRecorded>(events)->strategy, "llm");
    const auto requests = engine_->rounds().requests();
    // An idle summary takes one request, without the verifying round of a forced one. The
    // instruction comes last, behind the transcript, so the request begins as the cached
    // conversation does.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(std::get<tr::UserMessage>(requests[0].transcript.back()).text.starts_with("Summarize the preceding"));
  }
}

TEST_F(CompactionRuntimeTest, CancelledOrReplacedTimersNeverCompact) {
  build();
  schedule("turn-1", {user(std::string(400, '1'))},
                                     clock_->now() + seconds(600));
  wait_for_sleeps(1);
  // Scheduling again for the same thread replaces the first timer. Both sleeps are on record, so
  // the wait is for two, although just the second timer may still act.
  schedule("turn-2", {user(std::string(400, '2'))},
                                     clock_->now() + seconds(600));
  wait_for_sleeps(2);
  engine_->rounds().push_round({script::text("s"), script::completed()});
  clock_->advance(seconds(540));
  run([](CompactionRuntimeTest* self) -> kelvo_base::Task<void> {
    for (int i = 0; i < 2000 && self->runtime_->compaction_generation(kThread) == 0; ++i) {
      co_await kelvo_base::sleep(milliseconds(1));
    }
  }(this));
  EXPECT_EQ(engine_->rounds().requests().size(), 1u);  // only the newer timer ran
  // The messages start with the digit of their turn, which shows whose transcript was summarised.
  EXPECT_EQ(std::get<tr::UserMessage>(engine_->rounds().requests()[0].transcript[0]).text[0], '2');

  schedule("turn-3", {user(std::string(400, '3'))},
                                     clock_->now() + seconds(600));
  wait_for_sleeps(3);
  runtime_->cancel_idle_compaction(kThread);
  clock_->advance(seconds(600));
  // Real time, to let a timer that wrongly survived its cancellation send a request before the
  // count is checked.
  run(kelvo_base::sleep(milliseconds(20)));
  EXPECT_EQ(engine_->rounds().requests().size(), 1u);

  // A timer never keeps its runtime alive, and one that outlives it does nothing.
  schedule("turn-4", {user(std::string(400, '4'))}, clock_->now() + seconds(600));
  wait_for_sleeps(4);
  std::weak_ptr<Runtime> weak = runtime_;
  runtime_.reset();
  // The fixture held the last strong pointer. If the sleeping timer held one too, the runtime
  // would still be alive here.
  EXPECT_TRUE(weak.expired());
  clock_->advance(seconds(600));
  run(kelvo_base::sleep(milliseconds(20)));
  EXPECT_EQ(engine_->rounds().requests().size(), 1u);
}

TEST_F(CompactionRuntimeTest, TimerWaitingForTheThreadRechecksCancellation) {
  build();
  schedule("turn-w", {user(std::string(400, 'w'))}, clock_->now() + seconds(600));
  wait_for_sleeps(1);
  // Another admitted operation holds the thread while the timer fires.
  auto held = std::make_shared<std::optional<ThreadAdmissionGuard>>();
  held->emplace(run(runtime_->thread_admission(kThread)));
  clock_->advance(seconds(540));
  // Gives the timer time to wake up and queue for the thread. The cancellation thus comes after
  // the sleep has ended, and the timer has to look again once it is admitted.
  run(kelvo_base::sleep(milliseconds(10)));
  runtime_->cancel_idle_compaction(kThread);
  held->reset();
  run(kelvo_base::sleep(milliseconds(20)));
  EXPECT_TRUE(engine_->rounds().requests().empty());
  EXPECT_EQ(runtime_->compaction_generation(kThread), 0u);
}

TEST_F(CompactionRuntimeTest, FailedIdleCompactionIsReportedOnStandardError) {
  build();
  engine_->rounds().push_round({script::failed("provider went away")});
  schedule("turn-i", {user("hello")}, clock_->now() + seconds(600));
  wait_for_sleeps(1);
  ::testing::internal::CaptureStderr();
  // The capture begins while the timer is still asleep, so what the failed compaction prints on
  // waking is caught.
  clock_->advance(seconds(540));
  run([](CompactionRuntimeTest* self) -> kelvo_base::Task<void> {
    // Waits until the summary has been asked for; the failure is reported after that, so the
    // longer pause follows before the capture is read.
    for (int i = 0; i < 200 && self->engine_->rounds().requests().empty(); ++i) {
      co_await kelvo_base::sleep(milliseconds(1));
    }
    co_await kelvo_base::sleep(milliseconds(200));  // the failure line follows the request at once
  }(this));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("idle compaction failed for thread thread-1: provider went away"), std::string::npos) << err;
  // A failed attempt does not count as a compaction, so the generation stays at 0.
  EXPECT_EQ(runtime_->compaction_generation(kThread), 0u);
}

}  // namespace
}  // namespace kelvo_core::runtime
