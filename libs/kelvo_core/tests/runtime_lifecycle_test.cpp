/*
 * Drives a Runtime built over fakes through the bookkeeping around a turn: waiting for an engine's
 * cleanup, storing and announcing lifecycle records, counting drains and cancelling external tool
 * calls. A test builds its runtime, runs the runtime's coroutines on the fixture's loop and then
 * reads the outcome back from returned values, the event receiver, the stored snapshot and the
 * metrics. Receivers are subscribed before the action under test, because the checks look for its
 * events afterwards. Metrics add up over a runtime's life, so the tests build runtimes of their
 * own and can compare absolute counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::lifecycle::LifecycleMetricsSnapshot;
using kelvo_api::lifecycle::TurnCleanupOwnership;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleState;
using CleanupResult = std::pair<TurnCleanupState, TurnCleanupOwnership>;

// A cleanup handle whose ending the test picks. Its ownership never changes, so when a wait
// reports ProviderCleanupConfirmed for a handle built as pending, that value was decided by the
// runtime and not read from here.
class FakeCleanup final : public kelvo_api::inference_engine::ProviderTurnCleanup {
 public:
  enum class Ends { Done, Fails, Never };
  FakeCleanup(TurnCleanupOwnership ownership, Ends ends) : ownership_(ownership), ends_(ends) {}
  TurnCleanupOwnership ownership() const override { return ownership_; }
  // The co_await further down makes the whole body a coroutine, so the throw for Fails happens
  // inside the coroutine. Done reaches the end without suspending.
  kelvo_base::Task<void> wait_for_cleanup() const override {
    if (ends_ == Ends::Fails) throw kelvo_base::Error("engine cleanup failed");
    // An hour stands for "never": it only has to be far longer than the runtime's own bound on the
    // wait.
    if (ends_ == Ends::Never) co_await kelvo_base::sleep(std::chrono::hours(1));
  }

 private:
  TurnCleanupOwnership ownership_;
  Ends ends_;
};

// The engine is registered in both variants because Runtime::create refuses a registry without
// one. Only the thread store is optional, and it decides whether lifecycle records have anywhere
// to go.
std::shared_ptr<Runtime> make_runtime(bool with_store) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<testing::FakeEngine>());
  if (with_store) {
    builder.thread_store_factory(std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStoreFactory>());
  }
  return Runtime::create(std::move(builder).build(), RuntimeConfig{});
}

// One loop serves the whole test, so a task spawned on it can make progress while a later run()
// blocks on something else.
class RuntimeLifecycleTest : public ::testing::Test {
 protected:
  // Blocks the test's thread until the task ends and returns its value. A task's exception comes
  // out of this call, which the ChannelClosed checks on external tool calls depend on.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  kelvo_base::Runtime loop_;
};

// Covers three of the ways a wait can end: no handle, a cleanup that finishes and a cleanup that
// throws. Only a finished cleanup turns pending ownership into confirmed.
TEST_F(RuntimeLifecycleTest, ProviderCleanupOutcomes) {
  auto runtime = make_runtime(false);
  using Ends = FakeCleanup::Ends;
  const auto pending = TurnCleanupOwnership::ProviderCleanupPending;

  // Nothing registered: answered at once, nothing counted.
  EXPECT_EQ(run(runtime->await_provider_turn_cleanup("t0")),
            (CleanupResult{TurnCleanupState::Unknown, TurnCleanupOwnership::RuntimeTaskOnly}));
  // The answer for t0 was Unknown, yet the unknown count stays at zero: that counter is for
  // registered cleanups that failed.
  EXPECT_EQ(runtime->lifecycle_metrics(), LifecycleMetricsSnapshot{});

  // A second registration replaces the first.
  runtime->register_provider_turn_cleanup("t1", std::make_shared<FakeCleanup>(pending, Ends::Fails));
  // Had the failing handle been kept, the wait for t1 would end as Unknown and the confirmed count
  // at the end would be 0 instead of 1.
  runtime->register_provider_turn_cleanup("t1", std::make_shared<FakeCleanup>(pending, Ends::Done));
  EXPECT_EQ(runtime->provider_cleanup_ownership("t1"), pending);
  // RuntimeTaskOnly is the answer for a turn without a handle, whether it never had one or a wait
  // has already taken it.
  EXPECT_EQ(runtime->provider_cleanup_ownership("other"), TurnCleanupOwnership::RuntimeTaskOnly);
  EXPECT_EQ(run(runtime->await_provider_turn_cleanup("t1")),
            (CleanupResult{TurnCleanupState::Completed, TurnCleanupOwnership::ProviderCleanupConfirmed}));
  // The wait took the handle out.
  EXPECT_EQ(runtime->provider_cleanup_ownership("t1"), TurnCleanupOwnership::RuntimeTaskOnly);

  runtime->register_provider_turn_cleanup("t2", std::make_shared<FakeCleanup>(pending, Ends::Fails));
  // The engine's error does not reach the caller. It becomes the state Unknown, and the ownership
  // stays pending because nothing confirmed the cleanup.
  EXPECT_EQ(run(runtime->await_provider_turn_cleanup("t2")), (CleanupResult{TurnCleanupState::Unknown, pending}));

  const auto metrics = runtime->lifecycle_metrics();
  // t1 accounts for the confirmed count and t2 for the unknown one. The wait for t0 adds to
  // neither.
  EXPECT_EQ(metrics.provider_cleanup_confirmed_count, 1u);
  EXPECT_EQ(metrics.provider_cleanup_unknown_count, 1u);
  EXPECT_EQ(metrics.provider_cleanup_timed_out_count, 0u);
}

// The test passes no limit of its own, so the bound that ends the wait has to come from the
// runtime.
TEST_F(RuntimeLifecycleTest, ProviderCleanupWaitIsBounded) {
  auto runtime = make_runtime(false);
  runtime->register_provider_turn_cleanup(
      "t1", std::make_shared<FakeCleanup>(TurnCleanupOwnership::ProviderCleanupPending, FakeCleanup::Ends::Never));
  // A timeout leaves the ownership at pending: the engine may still be cleaning up, and the caller
  // must not take the turn's resources for released.
  EXPECT_EQ(run(runtime->await_provider_turn_cleanup("t1")),
            (CleanupResult{TurnCleanupState::TimedOut, TurnCleanupOwnership::ProviderCleanupPending}));
  EXPECT_EQ(runtime->lifecycle_metrics().provider_cleanup_timed_out_count, 1u);
  // A wait that times out removes the handle as well, so asking again finds nothing registered and
  // does not wait a second time.
  EXPECT_EQ(run(runtime->await_provider_turn_cleanup("t1")).first, TurnCleanupState::Unknown);
}

TEST_F(RuntimeLifecycleTest, RecordsArePersistedAndAnnounced) {
  auto runtime = make_runtime(true);
  // Subscribed before the record is made, so that its announcement reaches this receiver.
  auto rx = runtime->subscribe_events();

  const auto record = run(runtime->record_turn_lifecycle_with_ownership(
      "thread-1", "turn-1", TurnLifecycleState::Interrupted, TurnLifecycleReason::UserInterrupt,
      TurnCleanupState::Completed, TurnCleanupOwnership::ProviderCleanupConfirmed));
  EXPECT_EQ(record.thread_id, "thread-1");
  EXPECT_EQ(record.reason, TurnLifecycleReason::UserInterrupt);

  // try_recv does not wait. The event must therefore be out by the time the recording call has
  // returned.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value().kind, "turn.lifecycle_updated");
  // Compares the whole record, as the snapshot check below does: the caller, the subscribers and
  // the store must all see the same one.
  EXPECT_EQ(kelvo_api::events::get<EventKind::TurnLifecycleUpdated>(got.value().event), record);

  const auto snapshot = run(runtime->turn_lifecycle_snapshot("thread-1"));
  ASSERT_EQ(snapshot.records.size(), 1u);
  EXPECT_EQ(snapshot.records.front(), record);
  EXPECT_EQ(runtime->lifecycle_metrics().lifecycle_persistence_failure_count, 0u);

  // A store that refuses the append: the record is still announced, and the
  // failure is counted exactly once.
  run(runtime->record_turn_lifecycle_with_ownership("not/saved", "turn-2", TurnLifecycleState::Failed,
                                                    TurnLifecycleReason::RuntimeFailure, TurnCleanupState::NotRequested,
                                                    TurnCleanupOwnership::RuntimeTaskOnly));
  // The first record left this count at 0, so the 1 belongs to the refused append alone.
  EXPECT_EQ(runtime->lifecycle_metrics().lifecycle_persistence_failure_count, 1u);
  // The first announcement was already taken from rx, so this one can only be for turn-2.
  EXPECT_EQ(rx.try_recv().value().kind, "turn.lifecycle_updated");
}

// A turn's running record is written before its start events and made
// durable while they are stored; nothing of the turn is published, and
// start_turn does not answer, until the sync has ended. A failed sync is
// counted as a failed write, and the turn goes on as it does after one.
TEST_F(RuntimeLifecycleTest, ATurnIsToldOfOnlyOnceItsRunningRecordIsDurable) {
  // Both rounds expect the same writes and the same events. The failure count is the only thing
  // that may differ.
  for (const bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "the sync fails" : "the sync succeeds");
    auto store = std::make_shared<testing::FlakyThreadStore>();
    // Set before the turn starts, so that its sync is held open until syncs_released is notified
    // and the state in between can be examined.
    store->hold_syncs = true;
    store->fail_syncs = sync_fails;
    auto runtime = testing::make_threads_runtime({store, {}, {}});
    threads::CreateThreadRequest create;
    create.workspace = "/work";
    const std::string thread_id = run(runtime->create_thread_with(create)).thread_id;
    auto rx = runtime->subscribe_events();
    // Whatever creating the thread has written is skipped by position, leaving only the turn's own
    // writes to compare.
    const std::size_t earlier_writes = store->writes().size();

    // Spawned and not run: start_turn cannot answer while the sync is held, so blocking on it here
    // would never return.
    auto start = kelvo_base::spawn(loop_, runtime->start_turn(StartTurnRequest::for_prompt(thread_id, "hello", "/work")));
    // Bounded: a start that syncs in place never gets here.
    run(kelvo_base::timeout(std::chrono::seconds(20), [](kelvo_base::Notify& awaited) -> kelvo_base::Task<void> {
      // The Notify comes in as a parameter because a coroutine lambda's captures live in the
      // closure object, while its parameters are kept in the coroutine's frame.
      auto woken = awaited.notified();
      co_await std::move(woken);
    }(store->sync_awaited)));
    const std::vector<std::string> writes = store->writes();
    // Order matters here: the running record comes before the start events, and all of them are
    // written while the sync is still open.
    EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<std::ptrdiff_t>(earlier_writes), writes.end()),
              (std::vector<std::string>{"extension state, sync later", "turn.lifecycle_updated", "turn.started",
                                        "turn.transcript_item_appended"}));
    // Together with the empty receiver below, this shows that the turn is already stored but
    // neither answered nor published.
    EXPECT_FALSE(start.is_finished());
    EXPECT_EQ(testing::received_kinds(rx), std::vector<std::string>{});

    // Released only after sync_awaited has fired and the checks above are done. Earlier, the empty
    // receiver would prove nothing about waiting for the sync.
    store->syncs_released.notify_waiters();
    start.join_blocking();
    EXPECT_EQ(runtime->lifecycle_metrics().lifecycle_persistence_failure_count, sync_fails ? 1u : 0u);
    // The turn runs on to its end (the fake engine fails it).
    const std::vector<std::string> told =
        run([](kelvo_api::events::EventReceiver& events) -> kelvo_base::Task<std::vector<std::string>> {
          std::vector<std::string> kinds;
          // Collects kinds until the turn fails. An empty answer from recv_for ends the loop too,
          // so a turn that never fails shows as a wrong last kind and not as a hang.
          while (kinds.empty() || kinds.back() != "turn.failed") {
            auto got = co_await events.recv_for(std::chrono::seconds(20));
            if (!got) break;
            if (got->has_value()) kinds.push_back(got->value().kind);
          }
          co_return kinds;
        }(rx));
    // Guards the begin() + 3 below, which needs at least three entries.
    ASSERT_GE(told.size(), 3u);
    // Only the first three kinds and the last are fixed; what the turn publishes in between is
    // left open.
    EXPECT_EQ(std::vector<std::string>(told.begin(), told.begin() + 3),
              (std::vector<std::string>{"turn.lifecycle_updated", "turn.started", "turn.transcript_item_appended"}));
    EXPECT_EQ(told.back(), "turn.failed");
  }
}

TEST_F(RuntimeLifecycleTest, WithoutThreadStoreNothingIsStored) {
  auto runtime = make_runtime(false);
  kelvo_api::lifecycle::TurnLifecycleRecord record;
  record.thread_id = "thread-1";
  record.turn_id = "turn-1";
  // True means that no write failed, not that something was stored. Having no store is not a
  // failure, so the counters checked at the end stay at zero.
  EXPECT_TRUE(run(runtime->persist_turn_lifecycle_record(record)));
  const auto snapshot = run(runtime->turn_lifecycle_snapshot("thread-1"));
  EXPECT_TRUE(snapshot.records.empty());
  EXPECT_EQ(snapshot.corrupt_record_count, 0u);
  EXPECT_EQ(runtime->lifecycle_metrics(), LifecycleMetricsSnapshot{});
}

TEST_F(RuntimeLifecycleTest, FailedTurnEventImpliesARecord) {
  // Only the error kind varies between the events built here, so a difference between the
  // resulting records can come from nothing else.
  const auto failed = [](std::optional<std::string> kind) {
    kelvo_api::events::EventPayload<EventKind::TurnFailed> payload;
    payload.thread_id = "thread-1";
    payload.turn_id = "turn-1";
    payload.error = "boom";
    payload.error_kind = std::move(kind);
    payload.timestamp = kelvo_base::parse_rfc3339("2026-01-02T03:04:05Z");
    return kelvo_api::events::make_event<EventKind::TurnFailed>(std::move(payload));
  };
  // The kind is matched exactly. "deadline_timeout" gives DeadlineExceeded, while the same word
  // with a capital D falls back to ProviderFailure, as do other kinds and a missing one.
  const struct {
    std::optional<std::string> kind;
    TurnLifecycleReason reason;
  } cases[] = {
      {"deadline_timeout", TurnLifecycleReason::DeadlineExceeded},
      {"rate_limit", TurnLifecycleReason::ProviderFailure},
      {"Deadline_timeout", TurnLifecycleReason::ProviderFailure},
      {std::nullopt, TurnLifecycleReason::ProviderFailure},
  };
  for (const auto& c : cases) {
    const auto record = Runtime::lifecycle_record_for_event(failed(c.kind));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->reason, c.reason) << c.kind.value_or("<none>");
    EXPECT_EQ(record->state, TurnLifecycleState::Failed);
    // A failure event says nothing about cleanup, so the derived record claims no more than
    // Unknown and RuntimeTaskOnly.
    EXPECT_EQ(record->cleanup, TurnCleanupState::Unknown);
    EXPECT_EQ(record->ownership, TurnCleanupOwnership::RuntimeTaskOnly);
    // The record carries the event's own time, not the time at which it was derived.
    EXPECT_EQ(record->timestamp, kelvo_base::parse_rfc3339("2026-01-02T03:04:05Z"));
    EXPECT_EQ(record->turn_id, "turn-1");
  }
  // A completed turn yields no record from its event, so a caller has to handle the empty result.
  kelvo_api::events::EventPayload<EventKind::TurnCompleted> completed;
  completed.thread_id = "thread-1";
  completed.turn_id = "turn-1";
  EXPECT_EQ(Runtime::lifecycle_record_for_event(kelvo_api::events::make_event<EventKind::TurnCompleted>(completed)),
            std::nullopt);

  // Emitting the failure stores its record.
  auto runtime = make_runtime(true);
  // No recording call is made here: emit derives the record from the event and stores it by
  // itself.
  run(runtime->emit(failed("deadline_timeout")));
  const auto snapshot = run(runtime->turn_lifecycle_snapshot("thread-1"));
  ASSERT_EQ(snapshot.records.size(), 1u);
  EXPECT_EQ(snapshot.records.front().reason, TurnLifecycleReason::DeadlineExceeded);
}

TEST_F(RuntimeLifecycleTest, DrainOutcomesAreCounted) {
  auto runtime = make_runtime(false);
  const auto now = std::chrono::steady_clock::now();
  // The first argument is when the drain began, and the runtime measures from there to the call.
  // Setting it 250 ms back gives a known minimum without sleeping.
  runtime->record_lifecycle_drain_outcome(now - std::chrono::milliseconds(250), LifecycleDrainOutcome::CleanShutdown);
  runtime->record_lifecycle_drain_outcome(now, LifecycleDrainOutcome::DeadlineExceeded);
  runtime->record_lifecycle_drain_outcome(now, LifecycleDrainOutcome::RestartReconciliation);
  const auto metrics = runtime->lifecycle_metrics();
  // Each call adds one to the total and one to the counter of its outcome: 1 clean, 1 past the
  // deadline, 0 failed writes and 1 reconciliation make 3.
  EXPECT_EQ(metrics.shutdown_drain_count, 3u);
  EXPECT_EQ(metrics.clean_shutdown_count, 1u);
  EXPECT_EQ(metrics.deadline_exceeded_count, 1u);
  EXPECT_EQ(metrics.persistence_failed_count, 0u);
  EXPECT_EQ(metrics.restart_reconciliation_count, 1u);
  EXPECT_GE(metrics.shutdown_drain_duration_ms_total, 250u);
  // The upper limit leaves room for a slow machine but still catches a wrong unit: 250 ms counted
  // in microseconds would add 250000.
  EXPECT_LT(metrics.shutdown_drain_duration_ms_total, 60000u);
}

TEST_F(RuntimeLifecycleTest, EndingATurnCancelsOnlyItsExternalToolCalls) {
  auto runtime = make_runtime(false);
  auto rx = runtime->subscribe_events();
  run(runtime->cancel_pending_external_tool_calls_for_turn("turn-a"));
  EXPECT_FALSE(rx.try_recv().has_value());  // nothing pending: nothing emitted

  // Receivers in the order of the pend calls, not of the request ids: index 0 waits for exttool-2,
  // index 1 for exttool-1 and index 2 for exttool-3.
  std::vector<kelvo_base::OneshotReceiver<ExternalToolResolution>> waiting;
  // Registers a call the way a waiting turn would. The sender moves into the runtime's entry, so
  // dropping that entry closes the channel for the receiver kept here.
  const auto pend = [&](std::string request_id, std::string turn_id) {
    auto [tx, waiter] = kelvo_base::oneshot<ExternalToolResolution>();
    waiting.push_back(std::move(waiter));
    PendingExternalToolCall call;
    call.thread_id = "thread-1";
    call.turn_id = std::move(turn_id);
    // Built while request_id still holds its text; it is moved away when the call is registered.
    call.tool_id = "call-" + request_id;
    call.tool_name = "client_tool";
    call.responder = std::move(tx);
    run(runtime->register_pending_external_tool_call(std::move(request_id), std::move(call)));
  };
  // Registered with 2 ahead of 1, so the expected order further down shows that cancelling goes by
  // request id and not by registration.
  pend("exttool-2", "turn-a");
  pend("exttool-1", "turn-a");
  pend("exttool-3", "turn-b");

  run(runtime->cancel_pending_external_tool_calls_for_turn("turn-a"));

  std::vector<std::string> resolved;
  // Takes everything published by the cancellation. If turn-b's call had been touched, it would
  // appear here with the wrong turn id.
  for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
    const auto& payload = kelvo_api::events::get<EventKind::ExternalToolCallResolved>(got.value().event);
    EXPECT_EQ(payload.outcome, kelvo_api::events::core_events::ExternalToolCallOutcome::Cancelled);
    EXPECT_TRUE(payload.is_error);
    EXPECT_EQ(payload.turn_id, "turn-a");
    resolved.push_back(payload.request_id + " " + payload.tool_id);
  }
  EXPECT_EQ(resolved, (std::vector<std::string>{"exttool-1 call-exttool-1", "exttool-2 call-exttool-2"}));
  // A cancelled call gets no resolution value. Its waiter learns of the cancellation from the
  // closed channel.
  EXPECT_THROW(run(waiting[0].recv()), kelvo_base::ChannelClosed);
  EXPECT_THROW(run(waiting[1].recv()), kelvo_base::ChannelClosed);

  // Taking a call removes it and passes its responder to the caller, who then has to answer. The
  // same id comes back empty at the end of the test.
  auto other = run(runtime->take_pending_external_tool_call("exttool-3"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->turn_id, "turn-b");
  other->responder->send(ExternalToolResolution{"done", false});
  EXPECT_EQ(run(waiting[2].recv()), (ExternalToolResolution{"done", false}));
  EXPECT_FALSE(run(runtime->take_pending_external_tool_call("exttool-3")).has_value());
}

}  // namespace
}  // namespace kelvo_core::runtime
