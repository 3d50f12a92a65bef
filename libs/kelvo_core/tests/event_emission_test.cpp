#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/events/emission.hpp"
#include "kelvo_core/events/sink_dispatch.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"

namespace kelvo_core::events {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using testing::FlakyThreadStore;
using testing::RecordingSink;

KelvoEvent interrupted(std::string thread_id) {
  kelvo_api::events::EventPayload<EventKind::TurnInterrupted> payload;
  payload.thread_id = std::move(thread_id);
  payload.turn_id = "turn-1";
  return kelvo_api::events::make_event<EventKind::TurnInterrupted>(std::move(payload));
}

KelvoEvent started(std::string thread_id) {
  kelvo_api::events::EventPayload<EventKind::TurnStarted> payload;
  payload.thread_id = std::move(thread_id);
  payload.turn_id = "turn-1";
  return kelvo_api::events::make_event<EventKind::TurnStarted>(std::move(payload));
}

// Waits (briefly yielding) until the condition holds or a generous bound of
// attempts passes.
template <class Condition>
kelvo_base::Task<bool> eventually(Condition condition) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (condition()) co_return true;
    co_await kelvo_base::sleep(std::chrono::milliseconds(1));
  }
  co_return condition();
}

class EventEmissionTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  kelvo_base::Runtime loop_;
};

TEST_F(EventEmissionTest, PersistsOnlyEventsOfStoredThreads) {
  auto store = std::make_shared<FlakyThreadStore>();
  auto sink = std::make_shared<RecordingSink>("recorder");
  auto runtime = testing::make_threads_runtime({store, {sink}, {}});
  threads::CreateThreadRequest request;
  request.workspace = "/work";
  const std::string id = run(runtime->create_thread_with(request)).thread_id;
  auto rx = runtime->subscribe_events();

  const auto stored = run(runtime->emit(interrupted(id)));
  for (const char* synthetic : {"runtime", "app-server", "thread-workflow"}) run(runtime->emit(interrupted(synthetic)));
  run(runtime->emit(KelvoEvent{}));  // "runtime.started" carries no thread id
  // A sub-agent's events name its own thread, which has no log: nothing is
  // appended and nothing is reported.
  kelvo_api::events::workspace_events::SubagentStarted child;
  child.thread_id = "child-thread";
  child.turn_id = "child-turn";
  child.parent_thread_id = id;
  ::testing::internal::CaptureStderr();
  run(runtime->emit(kelvo_api::events::make_event<EventKind::SubagentStarted>(child)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Everything is published and reaches the sink; only the real thread's
  // event is in a log, identical to the published envelope.
  EXPECT_EQ(testing::received_kinds(rx).size(), 6u);
  EXPECT_EQ(store->appends.load(), 2);  // "thread.created" and the turn's event
  auto snapshot = run(store->load_thread(id));
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->events.size(), 2u);
  EXPECT_EQ(snapshot->events.back(), stored);
  EXPECT_TRUE(run(eventually([&] { return sink->kinds().size() == 7; })));
}

// The road that hands nothing back moves the envelope into the bus: the
// stored line, the published envelope and the sink's copy are still one.
TEST_F(EventEmissionTest, EmitOnlyStoresPublishesAndSinksOneEnvelope) {
  for (bool with_sink : {false, true}) {
    SCOPED_TRACE(with_sink);
    auto store = std::make_shared<FlakyThreadStore>();
    auto sink = std::make_shared<RecordingSink>("recorder");
    std::vector<std::shared_ptr<kelvo_api::extension::EventSink>> sinks;
    if (with_sink) sinks.push_back(sink);
    auto runtime = testing::make_threads_runtime({store, sinks, {}});
    threads::CreateThreadRequest request;
    request.workspace = "/work";
    const std::string id = run(runtime->create_thread_with(request)).thread_id;
    auto rx = runtime->subscribe_events();

    run(runtime->emit_only(interrupted(id)));
    auto published = rx.try_recv();
    ASSERT_TRUE(published.has_value()) << published.to_string();
    EXPECT_EQ(published.value().kind, "turn.interrupted");
    auto snapshot = run(store->load_thread(id));
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_FALSE(snapshot->events.empty());
    EXPECT_EQ(snapshot->events.back(), published.value());
    if (with_sink) {
      EXPECT_TRUE(run(eventually([&] { return sink->kinds().size() == 2; })));
      EXPECT_EQ(sink->kinds().back(), "turn.interrupted");
    }
  }
}

// Several sinks on the road that hands nothing back: each one that wants a
// kind gets the very envelope that was stored and published (the last one
// takes it over, the others copy it), and one that does not want it gets
// nothing.
TEST_F(EventEmissionTest, EmitOnlyHandsEverySinkThatWantsItTheSameEnvelope) {
  class EnvelopeSink final : public kelvo_api::extension::EventSink {
   public:
    EnvelopeSink(std::string id, bool picky) : id_(std::move(id)), picky_(picky) {}
    std::string id() const override { return id_; }
    bool wants(EventKind kind) const override { return !picky_ || kind == EventKind::TurnInterrupted; }
    kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) override {
      std::lock_guard lock(mutex);
      got.push_back(*envelope);
      co_return;
    }
    std::mutex mutex;
    std::vector<kelvo_api::events::EventEnvelope> got;

   private:
    std::string id_;
    bool picky_;
  };
  auto store = std::make_shared<FlakyThreadStore>();
  auto picky = std::make_shared<EnvelopeSink>("picky", true);
  auto first = std::make_shared<EnvelopeSink>("first", false);
  auto last = std::make_shared<EnvelopeSink>("last", false);
  auto runtime = testing::make_threads_runtime({store, {first, picky, last}, {}});
  threads::CreateThreadRequest request;
  request.workspace = "/work";
  const std::string id = run(runtime->create_thread_with(request)).thread_id;
  run(runtime->settle_event_sinks(std::chrono::seconds(30)));
  for (auto* sink : {picky.get(), first.get(), last.get()}) {
    std::lock_guard lock(sink->mutex);
    sink->got.clear();
  }
  auto rx = runtime->subscribe_events();

  run(runtime->emit_only(interrupted(id)));
  run(runtime->emit_only(kelvo_api::events::make_event<EventKind::ThreadCreated>(
      kelvo_api::events::core_events::ThreadCreated{id, kelvo_base::DateTime::now_utc()})));
  run(runtime->emit_only(interrupted(id)));
  run(runtime->settle_event_sinks(std::chrono::seconds(30)));

  std::vector<kelvo_api::events::EventEnvelope> published;
  for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) published.push_back(got.value());
  ASSERT_EQ(published.size(), 3u);
  auto snapshot = run(store->load_thread(id));
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_GE(snapshot->events.size(), 3u);
  EXPECT_TRUE(std::equal(published.begin(), published.end(), snapshot->events.end() - 3));
  for (auto* sink : {first.get(), last.get()}) {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->got, published);
  }
  std::lock_guard lock(picky->mutex);
  EXPECT_EQ(picky->got, (std::vector<kelvo_api::events::EventEnvelope>{published[0], published[2]}));
}

TEST_F(EventEmissionTest, FailedAppendsDoNotStopPublishing) {
  auto store = std::make_shared<FlakyThreadStore>();
  store->fail_appends = true;
  auto sink = std::make_shared<RecordingSink>("recorder");
  auto runtime = testing::make_threads_runtime({store, {sink}, {}});
  auto rx = runtime->subscribe_events();

  ::testing::internal::CaptureStderr();
  const auto first = run(runtime->emit(interrupted("thread-1")));
  const auto second = run(runtime->emit(interrupted("thread-1")));
  const std::string warnings = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(second.seq, first.seq + 1);
  EXPECT_EQ(testing::received_kinds(rx).size(), 2u);
  EXPECT_TRUE(run(eventually([&] { return sink->kinds().size() == 2; })));
  // Told once for the thread, not once per event.
  EXPECT_NE(warnings.find("thread-1: disk full"), std::string::npos);
  EXPECT_EQ(warnings.find("disk full"), warnings.rfind("disk full"));
}

// A store that writes an event after the emit returned tells its failure
// later: told once per thread like one at once, and never to a runtime that
// is gone (the store may outlive it).
TEST_F(EventEmissionTest, LateFailuresOfTakenEventsAreToldOncePerThread) {
  auto store = std::make_shared<FlakyThreadStore>();
  store->defer_appends = true;
  auto runtime = testing::make_threads_runtime({store, {}, {}});
  auto rx = runtime->subscribe_events();
  for (const char* thread : {"thread-1", "thread-1", "thread-2"}) run(runtime->emit(started(thread)));
  EXPECT_EQ(store->appends, 0);
  EXPECT_EQ(testing::received_kinds(rx).size(), 3u);

  ::testing::internal::CaptureStderr();
  store->fail_deferred("disk full");
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  for (const std::string thread : {"thread-1", "thread-2"}) {
    const std::string told = thread + ": disk full";
    EXPECT_NE(warnings.find(told), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(told), warnings.rfind(told)) << warnings;
  }

  run(runtime->emit(started("thread-3")));
  const int writes = store->deferred_writes;
  runtime.reset();
  EXPECT_EQ(store->deferred_writes, writes + 1) << "a runtime that ends has what waits written first";
  store->fail_deferred("disk full");
}

TEST_F(EventEmissionTest, SinkErrorsAreAnnouncedAndNeverQueued) {
  const std::string long_error(301, 'x');
  auto failing = std::make_shared<RecordingSink>("failing", "turn.interrupted", long_error);
  auto healthy = std::make_shared<RecordingSink>("healthy");
  auto runtime = testing::make_threads_runtime({nullptr, {failing, healthy}, {}});
  auto rx = runtime->subscribe_events();

  run(runtime->emit(interrupted("thread-1")));
  ASSERT_TRUE(run(eventually([&] { return failing->kinds().size() == 1; })));

  std::optional<kelvo_api::events::EventEnvelope> failure;
  ASSERT_TRUE(run(eventually([&] {
    for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
      if (got.value().kind == "extension.event_sink_failed") failure = got.value();
    }
    return failure.has_value();
  })));
  const auto& payload = kelvo_api::events::get<EventKind::EventSinkFailed>(failure->event);
  EXPECT_EQ(payload.sink_id, "failing");
  EXPECT_EQ(payload.event_kind, "turn.interrupted");
  EXPECT_EQ(payload.message, std::string(300, 'x') + "\u2026");
  // The announcement itself went to no sink (the healthy one's delivery runs
  // on its own queue, so it is waited for first).
  ASSERT_TRUE(run(eventually([&] { return !healthy->kinds().empty(); })));
  EXPECT_EQ(healthy->kinds(), std::vector<std::string>{"turn.interrupted"});
}

// Either road to the sinks: an envelope handed on as it is, or an emit whose
// last sink (the gated one here) takes the envelope over.
TEST_F(EventEmissionTest, FullQueueDropsForThatSinkOnly) {
  // A sink that holds its first envelope until released.
  class GatedSink final : public kelvo_api::extension::EventSink {
   public:
    std::string id() const override { return "gated"; }
    kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope>) override {
      ++handled;
      if (!open) co_await gate.notified();
    }
    std::atomic<int> handled{0};
    std::atomic<bool> open{false};
    kelvo_base::Notify gate;
  };
  for (const bool emitted : {false, true}) {
    SCOPED_TRACE(emitted);
    auto gated = std::make_shared<GatedSink>();
    auto healthy = std::make_shared<RecordingSink>("healthy");
    auto runtime = testing::make_threads_runtime({nullptr, {healthy, gated}, {}});
    auto rx = runtime->subscribe_events();

    const auto envelope = runtime->event_bus().emit(interrupted("thread-1"));
    const auto send = [&] {
      if (emitted) {
        run(runtime->emit_only(interrupted("thread-1")));
      } else {
        run(runtime->dispatch_event_sinks(envelope));
      }
    };
    send();
    ASSERT_TRUE(run(eventually([&] { return gated->handled == 1; })));
    for (int i = 0; i < 299; ++i) send();

    int dropped = 0;
    for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
      if (got.value().kind != "extension.event_sink_failed") continue;
      const auto& payload = kelvo_api::events::get<EventKind::EventSinkFailed>(got.value().event);
      EXPECT_EQ(payload.sink_id, "gated");
      EXPECT_EQ(payload.event_kind, "turn.interrupted");
      EXPECT_EQ(payload.message, "queue full (256); event dropped");
      ++dropped;
    }
    EXPECT_EQ(dropped, 299 - 256);
    EXPECT_TRUE(run(eventually([&] { return healthy->kinds().size() == 300; })));
    gated->open = true;
    gated->gate.notify_waiters();
    EXPECT_TRUE(run(eventually([&] { return gated->handled == 257; })));
  }
}

// A process about to end waits until the sinks have what was published
// (an exec's last turn end reached no analytics), but no longer than its
// limit for a sink that hangs.
TEST_F(EventEmissionTest, SettlingWaitsForEverySinkOrItsLimit) {
  class HeldSink final : public kelvo_api::extension::EventSink {
   public:
    std::string id() const override { return "held"; }
    kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope>) override {
      if (!open) co_await gate.notified();
      ++handled;
    }
    std::atomic<int> handled{0};
    std::atomic<bool> open{false};
    kelvo_base::Notify gate;
  };
  auto held = std::make_shared<HeldSink>();
  auto runtime = testing::make_threads_runtime({nullptr, {held}, {}});
  run(runtime->settle_event_sinks(std::chrono::seconds(5)));  // nothing published yet

  const auto envelope = runtime->event_bus().emit(interrupted("thread-1"));
  for (int i = 0; i < 3; ++i) run(runtime->dispatch_event_sinks(envelope));
  run(runtime->settle_event_sinks(std::chrono::milliseconds(20)));
  EXPECT_EQ(held->handled, 0);

  held->open = true;
  held->gate.notify_waiters();
  run(runtime->settle_event_sinks(std::chrono::seconds(30)));
  EXPECT_EQ(held->handled, 3);
}

// A sink whose handling only queues its write (the usage writer behind a
// locked database) is settled only once it says it has written, within the
// limit; at the limit an end tells it to give up, anything else to keep.
TEST_F(EventEmissionTest, SettlingWaitsUntilTheSinksHaveWritten) {
  using AtDeadline = kelvo_api::extension::EventSink::AtDeadline;
  class QueuingSink final : public kelvo_api::extension::EventSink {
   public:
    std::string id() const override { return "queuing"; }
    kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope>) override {
      ++handed;
      co_return;
    }
    void flushing_until(std::chrono::steady_clock::time_point) override { ++told; }
    kelvo_base::Task<bool> flush(std::chrono::steady_clock::time_point deadline, AtDeadline at) override {
      last = at;
      while (!written) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await kelvo_base::sleep(std::chrono::milliseconds(1));
      }
      co_return true;
    }
    std::atomic<int> handed{0};
    std::atomic<int> told{0};
    std::atomic<bool> written{false};
    std::atomic<AtDeadline> last{AtDeadline::Keep};
  };
  auto sink = std::make_shared<QueuingSink>();
  auto runtime = testing::make_threads_runtime({nullptr, {sink}, {}});
  const auto envelope = runtime->event_bus().emit(interrupted("thread-1"));
  for (int i = 0; i < 2; ++i) run(runtime->dispatch_event_sinks(envelope));

  EXPECT_FALSE(run(runtime->settle_event_sinks(std::chrono::milliseconds(20), AtDeadline::GiveUp)));
  EXPECT_EQ(sink->handed, 2);
  EXPECT_EQ(sink->told, 1);
  EXPECT_EQ(sink->last, AtDeadline::GiveUp);

  sink->written = true;
  EXPECT_TRUE(run(runtime->settle_event_sinks(std::chrono::seconds(30))));
  EXPECT_EQ(sink->last, AtDeadline::Keep);
}

// A sink that reads few kinds is handed only those: the others are neither
// queued for it nor waited for when the process settles.
TEST_F(EventEmissionTest, ASinkIsHandedOnlyTheKindsItWants) {
  class PickySink final : public kelvo_api::extension::EventSink {
   public:
    std::string id() const override { return "picky"; }
    bool wants(EventKind kind) const override { return kind == EventKind::TurnInterrupted; }
    kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) override {
      if (!open) co_await gate.notified();
      std::lock_guard lock(mutex);
      kinds.push_back(envelope->kind);
    }
    std::mutex mutex;
    std::vector<std::string> kinds;
    std::atomic<bool> open{false};
    kelvo_base::Notify gate;
  };
  auto picky = std::make_shared<PickySink>();
  auto everything = std::make_shared<RecordingSink>("everything");
  auto runtime = testing::make_threads_runtime({nullptr, {picky, everything}, {}});

  const auto created = runtime->event_bus().emit(kelvo_api::events::make_event<EventKind::ThreadCreated>(
      kelvo_api::events::core_events::ThreadCreated{"thread-1", kelvo_base::DateTime::now_utc()}));
  for (int i = 0; i < 3; ++i) run(runtime->dispatch_event_sinks(created));
  // Only the sink that takes every kind is waited for: the held one got none
  // (had it got them, this would wait out its limit).
  run(runtime->settle_event_sinks(std::chrono::seconds(1)));
  EXPECT_EQ(everything->kinds().size(), 3u);

  run(runtime->dispatch_event_sinks(runtime->event_bus().emit(interrupted("thread-1"))));
  picky->open = true;
  picky->gate.notify_waiters();
  run(runtime->settle_event_sinks(std::chrono::seconds(30)));
  std::lock_guard lock(picky->mutex);
  EXPECT_EQ(picky->kinds, std::vector<std::string>{"turn.interrupted"});
  EXPECT_EQ(everything->kinds().size(), 4u);
}

TEST(EventEmissionHelpersTest, ItemEventsAndMessages) {
  const auto event = turn_item_event("t1", "u1", kelvo_api::transcript::ToolResultRecord{}, 3);
  const auto& payload = kelvo_api::events::get<EventKind::TranscriptItemAppended>(event);
  EXPECT_EQ(event.kind(), "turn.transcript_item_appended");
  EXPECT_EQ(payload.item_type, "tool_result");
  EXPECT_EQ(payload.item_index, 3u);
  EXPECT_EQ(transcript_item_type(kelvo_api::transcript::ContextCompactionRecord{}), "context_compaction");
  EXPECT_FALSE(should_persist_thread_event("app-server"));
  EXPECT_TRUE(should_persist_thread_event("Runtime"));

  // 300 bytes pass whole; a two-byte character straddling the mark is
  // dropped whole.
  EXPECT_EQ(EventSinkDispatcher::failure_message(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(EventSinkDispatcher::failure_message(std::string(299, 'a') + "\u00e9"), std::string(299, 'a') + "\u2026");
}

}  // namespace
}  // namespace kelvo_core::events
