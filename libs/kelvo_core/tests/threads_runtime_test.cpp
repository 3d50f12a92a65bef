/*
 * Exercises thread handling in a `Runtime` built over a fake store: creation, loading, admission,
 * policy modes, usage totals, tool contexts, unloading and retirement. Most tests create a thread,
 * subscribe with `subscribe_events`, make one change, then compare three views of it: the returned
 * value, the events received and what the store holds. The order matters, because a subscription
 * taken after creation leaves "thread.created" out of the expected events. Asynchronous calls are
 * driven to completion on the fixture's loop through `run`. The last test stands apart and builds
 * its own runtime around an engine that records the tool lists it is given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/forks.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/tool_preparation.hpp"
#include "kelvo_api/tool_gate.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/tool_advertisement.hpp"
#include "kelvo_core/tests/error_text.hpp"
#include "kelvo_core/tests/runtime_fakes.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"
#include "kelvo_core/threads/types.hpp"
#include "kelvo_core/tool_calls/tool_call_state.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::lifecycle::TurnCleanupOwnership;
using kelvo_api::lifecycle::TurnCleanupState;
using kelvo_api::lifecycle::TurnLifecycleReason;
using kelvo_api::lifecycle::TurnLifecycleState;
using kelvo_api::policy_mode::PolicyMode;
using testing::FlakyThreadStore;
using kelvo_core::testing::error_of;

// Leaves all other request fields at their defaults, so a test sets only the ones it is about.
threads::CreateThreadRequest request_in(std::string workspace) {
  threads::CreateThreadRequest request;
  request.workspace = std::move(workspace);
  return request;
}

// Notes which threads the runtime let go of.
class UnloadRecorder final : public kelvo_api::tools::ToolContributor {
 public:
  std::string id() const override { return "unload-recorder"; }
  void contribute(kelvo_api::tools::ToolRegistry&) const override {}
  // The runtime calls this through a const, noexcept interface, so the recorder can neither fail
  // nor change ordinary members; hence the mutable list and mutex. The id is a view and is copied
  // into an owned string, since the view need not outlive the call.
  void thread_unloaded(std::string_view thread_id) const noexcept override {
    std::lock_guard lock(mutex_);
    unloaded_.emplace_back(thread_id);
  }
  // Returns a copy made under the lock, so a test can compare it while the runtime may still be
  // reporting. A thread unloaded twice appears twice, in the order of the calls.
  std::vector<std::string> unloaded() const {
    std::lock_guard lock(mutex_);
    return unloaded_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> unloaded_;
};

class ThreadsRuntimeTest : public ::testing::Test {
 protected:
  // Blocks the test until the task finishes. A task that waits for something only the test itself
  // can release must be spawned instead, as the admission test does, or the test would hang here.
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    return loop_.block_on(std::move(task));
  }
  // Each call replaces `store_`, so a test that needs a second runtime over the same data must
  // pass `store_` to `make_threads_runtime` itself. After `make(false)` the member is null and
  // must not be dereferenced.
  std::shared_ptr<Runtime> make(bool with_store = true) {
    store_ = with_store ? std::make_shared<FlakyThreadStore>() : nullptr;
    return testing::make_threads_runtime({store_, {}, {}}, {recorder_});
  }
  // Declared first and so destroyed last: the store and the recorder go before the loop on which
  // their work ran.
  kelvo_base::Runtime loop_;
  std::shared_ptr<FlakyThreadStore> store_;
  std::shared_ptr<UnloadRecorder> recorder_ = std::make_shared<UnloadRecorder>();
};

TEST_F(ThreadsRuntimeTest, CreatesThreadsWithDefaults) {
  auto runtime = make();
  auto rx = runtime->subscribe_events();
  // The surrounding blanks are on purpose: the stored workspace must come back trimmed.
  const auto metadata = run(runtime->create_thread_with(request_in("  /work/project  ")));

  EXPECT_TRUE(kelvo_base::is_uuid(metadata.thread_id));
  EXPECT_EQ(metadata.workspace, "/work/project");
  EXPECT_EQ(metadata.provider, "mock");
  EXPECT_EQ(metadata.model, "mock");
  // A request that names no selection is recorded as a manual choice of the default provider and
  // model, instead of being left empty.
  EXPECT_EQ(kelvo_base::to_json_string(*metadata.selection_mode),
            R"({"type":"manual","provider":"mock","model":"mock"})");
  EXPECT_EQ(metadata.created_at, metadata.updated_at);
  EXPECT_EQ(metadata.message_count, 0u);
  EXPECT_FALSE(metadata.runner_binding.has_value());
  // The returned metadata and the stored metadata must agree in every field they are compared by,
  // so a caller can use the result without loading the thread again.
  EXPECT_EQ(run(runtime->load_thread_metadata(metadata.thread_id)), metadata);

  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value().kind, "thread.created");
  EXPECT_EQ(got.value().thread_id, metadata.thread_id);
  // The announcement is in the new thread's log.
  EXPECT_EQ(run(store_->load_thread(metadata.thread_id))->events.size(), 1u);
}

TEST_F(ThreadsRuntimeTest, RefusesBadRequestsWithoutAnnouncing) {
  auto runtime = make();
  auto rx = runtime->subscribe_events();
  // Gives the error's text, or "no error" when creation succeeds, so refusals and successes are
  // checked the same way.
  auto create = [&](threads::CreateThreadRequest request) {
    return error_of([&] { run(runtime->create_thread_with(std::move(request))); });
  };
  auto with_tool = [](std::string name) {
    auto request = request_in("/work");
    kelvo_api::tools::ToolSpec tool;
    tool.name = std::move(name);
    request.external_tools.push_back(std::move(tool));
    return request;
  };
  EXPECT_EQ(create(with_tool("computer")),
            "computer is reserved for the native browser binding; rename the external function tool");
  // A workspace of blanks counts as none at all, so it gets the "required" message and not the one
  // about absolute paths.
  EXPECT_EQ(create(request_in("   ")), "thread workspace is required");
  EXPECT_EQ(create(request_in("relative/dir")), "thread workspace must be an absolute path: relative/dir");
  auto runner = request_in("/work");
  runner.runner = threads::ThreadRunnerSelection{"docker", "/w", {}, {}};
  EXPECT_EQ(create(std::move(runner)), "remote runner provider \"docker\" is not installed");
  // The request itself is valid here; only the store refuses. The store's own message has to reach
  // the caller, and no event may go out for a thread that was not saved.
  store_->fail_create = true;
  EXPECT_EQ(create(request_in("/work")), "store is read-only");
  // The subscription predates all five refusals, so one empty queue covers them together. It must
  // be read before the two successful creations below, which are not meant to be silent.
  EXPECT_TRUE(testing::received_kinds(rx).empty());

  // Names that merely resemble the reserved one are fine.
  store_->fail_create = false;
  // The reserved name is matched whole and with its case: "Computer" and "computer_use" both pass,
  // while "computer" does not.
  EXPECT_EQ(create(with_tool("Computer")), "no error");
  EXPECT_EQ(create(with_tool("computer_use")), "no error");
}

TEST_F(ThreadsRuntimeTest, WithoutStoreThreadsAreStillAnnounced) {
  auto runtime = make(false);
  auto rx = runtime->subscribe_events();
  const auto metadata = run(runtime->create_thread_with(request_in("/work")));
  EXPECT_EQ(testing::received_kinds(rx), std::vector<std::string>{"thread.created"});
  // Having no store is not an error on loading: both loads give the same empty result as an
  // unknown id.
  EXPECT_EQ(run(runtime->load_thread(metadata.thread_id)), std::nullopt);
  EXPECT_EQ(run(runtime->load_thread_metadata(metadata.thread_id)), std::nullopt);
}

TEST_F(ThreadsRuntimeTest, DefaultDestinationWithoutProviderGivesNoBinding) {
  RuntimeConfig config;
  kelvo_api::remote_runner::RunnerDestination destination;
  destination.id = "dest";
  destination.provider_id = "docker";
  // The number where a directory would be expected does no harm here: with no "docker" provider
  // installed, creation still succeeds and the destination is kept as configured. Naming a runner
  // in the request itself is stricter and fails, as the refusal test shows.
  destination.config = kelvo_base::Json{{"working_dir", 5}};
  config.remote_runner_destination = destination;
  store_ = std::make_shared<FlakyThreadStore>();
  auto runtime = testing::make_threads_runtime({store_, {}, config});
  const auto metadata = run(runtime->create_thread_with(request_in("/work")));
  EXPECT_FALSE(metadata.runner_binding.has_value());
  EXPECT_EQ(metadata.runner_destination, destination);
}

TEST_F(ThreadsRuntimeTest, SeedsChildrenInOrder) {
  auto runtime = make();
  kelvo_api::thread::ThreadMetadata child;
  child.thread_id = "child";
  child.workspace = "/work";
  std::vector<kelvo_api::events::EventEnvelope> events;
  // The gap between 5 and 9 is deliberate. Seeding has to keep the sequence numbers it is given;
  // renumbering to 1 and 2, or to 5 and 6, would fail the checks below.
  for (std::uint64_t seq : {5u, 9u}) {
    kelvo_api::events::EventEnvelope envelope;
    envelope.event_id = "e" + std::to_string(seq);
    envelope.seq = seq;
    envelope.kind = "runtime.started";
    events.push_back(envelope);
  }
  run(Runtime::seed_child_thread(store_, "child", child, events));
  const auto snapshot = run(store_->load_thread("child"));
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->events.size(), 2u);
  EXPECT_EQ(snapshot->events[0].seq, 5u);
  EXPECT_EQ(snapshot->events[1].seq, 9u);
}

TEST_F(ThreadsRuntimeTest, LoadingReconcilesUnfinishedTurns) {
  auto runtime = make();
  const auto metadata = run(runtime->create_thread_with(request_in("/work")));
  const std::string id = metadata.thread_id;

  // A clean thread: one "thread.loaded", no reconciliation.
  auto rx = runtime->subscribe_events();
  ASSERT_TRUE(run(runtime->load_thread(id)).has_value());
  EXPECT_EQ(testing::received_kinds(rx), std::vector<std::string>{"thread.loaded"});

  // Two turns a previous process left running, in this order.
  for (const char* turn : {"turn-a", "turn-b"}) {
    run(runtime->record_turn_lifecycle_with_ownership(id, turn, TurnLifecycleState::Running, std::nullopt,
                                                      TurnCleanupState::NotRequested,
                                                      TurnCleanupOwnership::RuntimeTaskOnly));
  }
  // Empties the queue, so that the kinds read after the next load come from that load alone and
  // not from the two lifecycle records.
  testing::received_kinds(rx);
  // Admission goes by the recorded state: the two turns are marked Running, so the thread counts
  // as busy although nothing is executing.
  EXPECT_EQ(error_of([&] { run(runtime->idle_thread_admission(id)); }), "thread is still running or awaiting cleanup");

  const auto snapshot = run(runtime->load_thread(id));
  ASSERT_TRUE(snapshot.has_value());
  const auto kinds = testing::received_kinds(rx);
  // Counted instead of compared as a whole list, since reconciling may announce events of its own
  // beside the single "thread.loaded".
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "thread.loaded"), 1);
  // One for each unfinished turn. The earlier load of the same thread added nothing, so the count
  // is exactly 2.
  EXPECT_EQ(runtime->lifecycle_metrics().restart_reconciliation_count, 2u);
  // The caller sees the reconciled history.
  const auto lifecycle = kelvo_api::lifecycle::turn_lifecycle_snapshot(snapshot->extension_states);
  ASSERT_EQ(lifecycle.records.size(), 2u);
  for (const auto& record : lifecycle.records) {
    EXPECT_EQ(record.state, TurnLifecycleState::RecoveryNeeded);
    EXPECT_EQ(record.reason, TurnLifecycleReason::RuntimeRestart);
  }
  // Settled: a second resume writes nothing, and the thread is idle.
  run(runtime->resume_thread_history(id));
  // The records now say RecoveryNeeded, which no longer counts as unfinished. Were they reconciled
  // again, this would read 4.
  EXPECT_EQ(runtime->lifecycle_metrics().restart_reconciliation_count, 2u);
  EXPECT_NO_THROW(run(runtime->idle_thread_admission(id)));
  EXPECT_EQ(run(runtime->load_thread("missing")), std::nullopt);
}

TEST_F(ThreadsRuntimeTest, AdmissionSerialisesOneThreadOnly) {
  auto runtime = make();
  // Keeps the admission, and with it the guard, alive in a local variable. A discarded result, as
  // for "t2" below, gives its guard up at the end of the statement.
  auto first = run(runtime->thread_admission("t1"));
  // Another thread is admitted at once; the same one waits for the guard.
  EXPECT_NO_THROW(run(runtime->thread_admission("t2")));
  // Spawned and not passed to `run`: it cannot finish until `first` lets go, and blocking on it
  // here would keep this test from ever reaching the unlock.
  auto second = kelvo_base::spawn(loop_, runtime->thread_admission("t1"));
  // Runs the loop for 20 ms, giving the spawned task its chance to get in. Without this pause,
  // "not finished" could merely mean "not started yet".
  run([]() -> kelvo_base::Task<void> { co_await kelvo_base::sleep(std::chrono::milliseconds(20)); }());
  EXPECT_FALSE(second.is_finished());
  // Has to come before the join, which would otherwise wait for a guard that this very test holds.
  first.guard.unlock();
  EXPECT_NO_THROW(second.join_blocking());

  // A leading dot and a slash are both refused as ids, before the question of whether such a
  // thread exists is answered.
  EXPECT_EQ(error_of([&] { run(runtime->idle_thread_admission(".hidden")); }), "invalid saved thread id");
  EXPECT_EQ(error_of([&] { run(runtime->idle_thread_admission("a/b")); }), "invalid saved thread id");
}

TEST_F(ThreadsRuntimeTest, PolicyModesAreStoredAndFallBack) {
  auto runtime = make();
  const auto metadata = run(runtime->create_thread_with(request_in("/work")));
  const std::string id = metadata.thread_id;
  auto rx = runtime->subscribe_events();

  // Two different questions: the stored mode is empty until someone sets it, while the effective
  // mode always has an answer, Default when nothing is stored.
  EXPECT_EQ(run(runtime->thread_policy_mode(id)), std::nullopt);
  EXPECT_EQ(run(runtime->effective_policy_mode_for_thread(id)), PolicyMode::Default);
  run(runtime->set_thread_policy_mode(id, PolicyMode::AcceptAll));
  // Setting the mode the thread already has is not skipped; it is announced again, which is why
  // two events are expected.
  run(runtime->set_thread_policy_mode(id, PolicyMode::AcceptAll));
  EXPECT_EQ(testing::received_kinds(rx),
            (std::vector<std::string>{"policy.mode_changed", "policy.mode_changed"}));
  EXPECT_EQ(error_of([&] { run(runtime->set_thread_policy_mode("ghost", PolicyMode::Plan)); }),
            "thread not found: ghost");

  // A runtime over the same store reads the latest record back.
  auto fresh = testing::make_threads_runtime({store_, {}, {}});
  EXPECT_EQ(run(fresh->thread_policy_mode(id)), PolicyMode::AcceptAll);

  // A record of another schema version is refused; the effective mode
  // falls back to plan with a warning.
  kelvo_api::extension_state::ExtensionStateRecord bad;
  bad.extension_id = "kelvo-core";
  bad.key = "thread-policy-mode";
  bad.scope = kelvo_api::extension_state::Thread{id};
  bad.schema_version = 2;
  bad.value = "bypass";
  run(store_->append_extension_state(id, bad));
  // Needs a new runtime: this one holds nothing in memory about the thread, so it must read the
  // bad record. The runtimes above have already dealt with the earlier, valid mode.
  auto third = testing::make_threads_runtime({store_, {}, {}});
  EXPECT_EQ(error_of([&] { run(third->thread_policy_mode(id)); }), "invalid thread policy state");
  ::testing::internal::CaptureStderr();
  // Plan, not Default: a thread with no record gets Default, but one whose record cannot be read
  // gets the mode chosen for that failure. The direct read above reports the same record as an
  // error.
  EXPECT_EQ(run(third->effective_policy_mode_for_thread(id)), PolicyMode::Plan);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("using plan mode"), std::string::npos);
}

TEST_F(ThreadsRuntimeTest, SelectionOverridesAndUsage) {
  auto runtime = make();
  auto request = request_in("/work");
  request.tool_allowlist = {"read"};
  request.developer_instructions = "be brief";
  const auto metadata = run(runtime->create_thread_with(std::move(request)));
  const std::string id = metadata.thread_id;

  const auto overrides = run(runtime->thread_turn_overrides(id));
  EXPECT_EQ(overrides.tool_allowlist, std::vector<std::string>{"read"});
  EXPECT_EQ(overrides.developer_instructions, "be brief");
  // An unknown thread has no overrides and raises no error, unlike `set_thread_policy_mode`, which
  // refuses an unknown id.
  EXPECT_EQ(run(runtime->thread_turn_overrides("ghost")), ThreadTurnOverrides{});

  // Without a stored selection the provider and model give a manual one;
  // with only a provider there is none.
  auto stored = *run(store_->load_thread_metadata(id));
  stored.selection_mode.reset();
  run(store_->update_thread_metadata(stored));
  EXPECT_EQ(kelvo_base::to_json_string(*run(runtime->selection_mode_for_thread(id))),
            R"({"type":"manual","provider":"mock","model":"mock"})");
  // Removes the model from the copy that already lacks a selection, so the provider is all that is
  // left, and a provider alone is not enough to build a manual selection.
  stored.model.reset();
  run(store_->update_thread_metadata(stored));
  EXPECT_EQ(run(runtime->selection_mode_for_thread(id)), std::nullopt);

  kelvo_api::inference_events::TokenUsage usage;
  usage.prompt_tokens = 100;
  // 150 cached of 100 prompt tokens would give a rate of 1.5, which is cut to 1.0.
  usage.cached_prompt_tokens = 150;  // more than the prompt: the rate stays at 1
  usage.total_tokens = std::numeric_limits<std::uint32_t>::max();
  run(runtime->record_thread_usage_metadata(id, usage));
  auto totals = *run(store_->load_thread_metadata(id))->usage;
  EXPECT_EQ(totals.prompt_tokens, 100u);
  EXPECT_EQ(totals.cache_hit_rate, 1.0);

  // The thread's total is 64 bits wide, while one turn's count is 32. Adding 4294967295 to the
  // maximum less one would wrap round to 4294967293; the sum must stop at the 64-bit maximum
  // instead.
  totals.total_tokens = std::numeric_limits<std::uint64_t>::max() - 1;
  stored = *run(store_->load_thread_metadata(id));
  stored.usage = totals;
  run(store_->update_thread_metadata(stored));
  run(runtime->record_thread_usage_metadata(id, usage));
  EXPECT_EQ(run(store_->load_thread_metadata(id))->usage->total_tokens, std::numeric_limits<std::uint64_t>::max());

  // Reasoning alone updates the time but no total.
  const auto before = *run(store_->load_thread_metadata(id));
  kelvo_api::inference_events::TokenUsage reasoning;
  reasoning.reasoning_tokens = 7;
  run(runtime->record_thread_usage_metadata(id, reasoning));
  const auto after = *run(store_->load_thread_metadata(id));
  EXPECT_EQ(after.usage->prompt_tokens, before.usage->prompt_tokens + 0);
  // Not strictly greater, because both times may fall on the same clock reading.
  EXPECT_GE(after.updated_at, before.updated_at);
}

// A turn's usage is stored in one read-modify-write; while it waits for the
// store, another process may write the thread (its prompt counted, its time
// later). The usage's write must not take the thread's time back past that
// write: a later resume would count the prompt a second time from the log.
TEST_F(ThreadsRuntimeTest, ATurnsUsageWriteNeverTakesTheThreadsTimeBack) {
  auto runtime = make();
  const std::string id = run(runtime->create_thread_with(request_in("/work"))).thread_id;
  auto clock = std::make_shared<kelvo_base::ManualClock>(kelvo_base::parse_rfc3339("2026-01-01T00:00:00Z"));
  // The default clock is shared by the whole process, so the one in use before is kept and put
  // back once the events have been accounted.
  const auto previous = kelvo_base::set_default_clock(clock);
  const kelvo_base::DateTime meanwhile = kelvo_base::parse_rfc3339("2026-01-01T00:00:05Z");
  // Plays the other process: in the middle of the usage write it moves the clock to 00:00:05 and
  // stamps the stored thread with that time. A write that then put back an earlier time, such as
  // the 00:00:00 the clock started from, would fail the last check.
  store_->before_modify = [&](kelvo_api::thread::ThreadMetadata& stored) {
    clock->set(meanwhile);
    stored.updated_at = meanwhile;
  };
  namespace ce = kelvo_api::events::core_events;
  namespace we = kelvo_api::events::workspace_events;
  auto started = kelvo_api::events::make_event<EventKind::TurnStarted>(
      ce::TurnStarted{id, "u1", kelvo_api::inference_request::RuntimeProfile::Interactive, clock->now()});
  run(runtime->account_usage_event(started));
  kelvo_api::inference_events::TokenUsage usage;
  usage.prompt_tokens = 10;
  usage.total_tokens = 12;
  auto completed = kelvo_api::events::make_event<EventKind::TurnCompleted>(
      we::TurnCompleted{id, "u1", usage, std::string("stop"), clock->now()});
  // Only the completion carries usage, so the stored total is its 12 tokens, counted once.
  run(runtime->account_usage_event(completed));
  // Restored before the checks, since a failed ASSERT leaves the test at once and later tests
  // would then run on the stopped clock.
  kelvo_base::set_default_clock(previous);
  // The hook refers to locals of this test, while the store belongs to the fixture and outlives
  // them, so it is taken out here.
  store_->before_modify = nullptr;
  const auto stored = *run(store_->load_thread_metadata(id));
  ASSERT_TRUE(stored.usage.has_value());
  EXPECT_EQ(stored.usage->total_tokens, 12u);
  EXPECT_FALSE(stored.updated_at < meanwhile) << kelvo_base::to_json_string(stored.updated_at);
}

// Indexes count up within a turn and start again at 0 for the next: three items in "turn-1" give
// 0, 1, 2, and the first in "turn-2" gives 0.
TEST_F(ThreadsRuntimeTest, TranscriptItemsAreNumberedPerTurn) {
  auto runtime = make();
  const auto metadata = run(runtime->create_thread_with(request_in("/work")));
  const std::string id = metadata.thread_id;
  auto rx = runtime->subscribe_events();
  for (int i = 0; i < 3; ++i) run(runtime->persist_turn_item(id, "turn-1", kelvo_api::transcript::ErrorRecord{}));
  run(runtime->persist_turn_item(id, "turn-2", kelvo_api::transcript::ErrorRecord{}));
  std::vector<std::uint64_t> indexes;
  for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
    indexes.push_back(*kelvo_api::events::get<EventKind::TranscriptItemAppended>(got.value().event).item_index);
  }
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 1, 2, 0}));
  EXPECT_FALSE(run(runtime->thread_item_exists(id, "turn-1", "item")));
}

TEST_F(ThreadsRuntimeTest, ToolContextsShareServicesButNotSinks) {
  auto runtime = make();
  // A shell name made only of blanks is treated as no shell, whereas "zsh" below is passed
  // through. Leaving out the workspace root likewise gives a null workspace, not one for some
  // default folder.
  const auto a = runtime->tool_execution_context("t", "u", PolicyMode::Plan, std::string("/w"), std::string("   "));
  const auto b = runtime->tool_execution_context("t", "slash-command", PolicyMode::Plan, std::nullopt, "zsh");
  EXPECT_EQ(a.command_shell, std::nullopt);
  EXPECT_EQ(b.command_shell, "zsh");
  EXPECT_EQ(a.policy_mode, PolicyMode::Plan);
  ASSERT_NE(a.workspace, nullptr);
  EXPECT_EQ(a.workspace->workspace_root(), "/w");
  EXPECT_EQ(b.workspace, nullptr);
  EXPECT_EQ(a.process_runner->runner_name(), "local-process");
  // Each context has its own runner and trace sink, even though both were made for the same
  // thread; the barrier checked below is the one object they must share.
  EXPECT_NE(a.process_runner, b.process_runner);
  EXPECT_NE(a.subagent_trace_sink, b.subagent_trace_sink);
  ASSERT_NE(a.execution_barrier, nullptr);
  EXPECT_EQ(a.execution_barrier, b.execution_barrier);
  // The barrier is the runtime's tool gate: work a call starts (a sub-agent's
  // tools) takes the same execution lock as the turns' calls.
  auto* gate = dynamic_cast<kelvo_api::tools::ToolGate*>(a.execution_barrier.get());
  ASSERT_NE(gate, nullptr);
  auto& lock = runtime->tool_call_state().execution_lock();
  {
    // One shared hold is taken through the gate and one directly on the lock. A count of 2 shows
    // that both reach the same lock and that shared holders do not exclude each other.
    auto beside = run(gate->acquire_shared());
    auto turns_own = run(lock.lock_shared());
    EXPECT_EQ(lock.shared_holders(), 2u);
  }
  {
    // The block above must have ended first: with either shared hold still alive, the exclusive
    // one could not be granted and `run` would not return.
    auto alone = run(gate->acquire_exclusive());
    EXPECT_TRUE(lock.is_held_exclusively());
  }
  EXPECT_FALSE(lock.is_held_exclusively());
  EXPECT_EQ(lock.shared_holders(), 0u);
  // The goal tools reach the runtime's own controller, inside a turn and in
  // a direct call alike.
  ASSERT_NE(a.goal_controller, nullptr);
  EXPECT_EQ(a.goal_controller, runtime->goal_controller());
  EXPECT_EQ(b.goal_controller, runtime->goal_controller());
}

TEST_F(ThreadsRuntimeTest, TraceReportsArePublishedAndLoggedOnly) {
  auto sink = std::make_shared<testing::RecordingSink>("recorder");
  store_ = std::make_shared<FlakyThreadStore>();
  auto runtime = testing::make_threads_runtime({store_, {sink}, {}});
  const std::string id = run(runtime->create_thread_with(request_in("/work"))).thread_id;
  // Taken after creation, so the subscriber sees three events where the stored log has four.
  auto rx = runtime->subscribe_events();
  const auto context = runtime->tool_execution_context(id, "u", PolicyMode::Default, std::nullopt, std::nullopt);

  kelvo_api::trace::SubagentTraceSummary summary;
  summary.trace_id = "trace-1";
  summary.parent = {id, "u"};
  run(context.subagent_trace_sink->trace_created(summary));
  run(context.subagent_trace_sink->trace_status_changed("trace-1", {id, "u"},
                                                        kelvo_api::trace::SubagentTraceStatus::Running, std::nullopt));
  run(context.subagent_trace_sink->trace_completed(summary));

  std::vector<kelvo_api::events::EventEnvelope> got;
  for (auto next = rx.try_recv(); next.has_value(); next = rx.try_recv()) got.push_back(next.value());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, "turn/subagentTraceCreated");
  EXPECT_EQ(got[1].kind, "turn/subagentTraceStatusChanged");
  // The status change was reported with no detail, and its payload must leave the key out
  // altogether instead of writing null.
  EXPECT_FALSE(got[1].event.payload_json().contains("detail"));
  EXPECT_LT(got[1].seq, got[2].seq);
  const auto snapshot = run(store_->load_thread(id));
  ASSERT_EQ(snapshot->events.size(), 4u);  // "thread.created" and the three reports
  EXPECT_EQ(snapshot->events.back(), got[2]);
  // Only the thread's own announcement went through emit to the sink.
  for (int i = 0; i < 200 && sink->kinds().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sink->kinds(), std::vector<std::string>{"thread.created"});
}

// A running call's output goes out as "tool.output_delta" of the call's
// thread and turn, and is kept with the thread like every emitted event.
TEST_F(ThreadsRuntimeTest, ACallsLiveOutputIsAnEventOfItsThread) {
  auto runtime = make();
  const std::string id = run(runtime->create_thread_with(request_in("/work"))).thread_id;
  auto rx = runtime->subscribe_events();
  const auto context = runtime->tool_execution_context(id, "turn-1", PolicyMode::Default, std::nullopt, std::nullopt);
  ASSERT_NE(context.output_sink, nullptr);
  run(context.output_sink->output_delta("call-7", "building...\n"));
  run(context.output_sink->output_delta("call-7", ""));  // nothing to say: no event
  std::vector<kelvo_api::events::EventEnvelope> got;
  for (auto next = rx.try_recv(); next.has_value(); next = rx.try_recv()) got.push_back(next.value());
  // Two deltas were sent and one event is expected, since the empty one is dropped before it is
  // published.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "tool.output_delta");
  const auto& delta = kelvo_api::events::get<EventKind::ToolOutputDelta>(got[0].event);
  EXPECT_EQ(delta.thread_id, id);
  EXPECT_EQ(delta.turn_id, "turn-1");
  EXPECT_EQ(delta.tool_id, "call-7");
  EXPECT_EQ(delta.delta, "building...\n");
  const auto snapshot = run(store_->load_thread(id));
  ASSERT_FALSE(snapshot->events.empty());
  EXPECT_EQ(snapshot->events.back().kind, "tool.output_delta");
}

TEST_F(ThreadsRuntimeTest, WorkspaceOfAThread) {
  auto runtime = make();
  auto metadata = run(runtime->create_thread_with(request_in("/no/such/folder")));
  // The folder does not exist, yet a thread without a fork gets its path back unchecked.
  EXPECT_EQ(run(runtime->workspace_for_thread(metadata.thread_id)), "/no/such/folder");
  kelvo_api::forks::WorkspaceFork fork;
  fork.id = "fork-1";
  // A removed fork is treated like no fork: its missing folder is not an error. Only the Active
  // status set further down makes the same path fail.
  fork.status = kelvo_api::forks::ForkStatus::Removed;
  metadata.workspace_fork = fork;
  run(store_->update_thread_metadata(metadata));
  EXPECT_EQ(run(runtime->workspace_for_thread(metadata.thread_id)), "/no/such/folder");
  fork.status = kelvo_api::forks::ForkStatus::Active;
  metadata.workspace_fork = fork;
  run(store_->update_thread_metadata(metadata));
  EXPECT_EQ(error_of([&] { run(runtime->workspace_for_thread(metadata.thread_id)); }),
            "workspace fork fork-1 is missing its workspace at /no/such/folder; restore it or remove the fork "
            "before running turns in this thread");
  ::testing::internal::CaptureStderr();
  // An unknown thread does not fail either: it gets the runtime's own workspace and a warning on
  // stderr, which must be captured before the call to be seen.
  EXPECT_EQ(run(runtime->workspace_for_thread("ghost")), runtime->workspace().string());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("falling back to runtime workspace"), std::string::npos);
}

TEST_F(ThreadsRuntimeTest, UnloadAndRetire) {
  auto runtime = make();
  const std::string id = run(runtime->create_thread_with(request_in("/work"))).thread_id;
  run(runtime->set_thread_policy_mode(id, PolicyMode::Plan));
  run(runtime->persist_turn_item(id, "turn-1", kelvo_api::transcript::ErrorRecord{}));

  // An idle thread unloads and stays loadable.
  EXPECT_NO_THROW(run(runtime->unload_thread(id)));
  EXPECT_EQ(recorder_->unloaded(), std::vector<std::string>{id});  // its command sessions go with it
  EXPECT_TRUE(run(runtime->load_thread(id)).has_value());
  EXPECT_EQ(run(runtime->effective_policy_mode_for_thread(id)), PolicyMode::Plan);  // read back from the store

  // A provider that still owes a turn's cleanup blocks the unload; a
  // running turn in the stored history blocks the retirement.
  run(runtime->record_turn_lifecycle_with_ownership(id, "turn-1", TurnLifecycleState::Running, std::nullopt,
                                                    TurnCleanupState::Requested,
                                                    TurnCleanupOwnership::ProviderCleanupPending));
  EXPECT_EQ(error_of([&] { run(runtime->unload_thread(id)); }), "provider cleanup is not confirmed for thread " + id);
  EXPECT_EQ(error_of([&] { run(runtime->retire_thread(id, false)); }), "thread is still running or awaiting cleanup");

  // Written for the same turn, it replaces the state that blocked both calls: the turn is finished
  // and the provider has confirmed its cleanup.
  run(runtime->record_turn_lifecycle_with_ownership(id, "turn-1", TurnLifecycleState::Completed, std::nullopt,
                                                    TurnCleanupState::Completed,
                                                    TurnCleanupOwnership::ProviderCleanupConfirmed));
  // With false the thread is retired but kept, with true it is deleted. The result tells whether
  // there was a thread to act on, so the second deletion further down gives false.
  EXPECT_TRUE(run(runtime->retire_thread(id, false)));
  // The id is listed twice: once for the unload at the top and once for this retirement. The two
  // refused calls added nothing.
  EXPECT_EQ(recorder_->unloaded(), (std::vector<std::string>{id, id}));
  EXPECT_TRUE(run(runtime->retire_thread(id, true)));  // an archived thread can still be deleted
  EXPECT_FALSE(run(runtime->retire_thread(id, true)));
  // `make(false)` also swaps the fixture's store for null. Without a store there is nothing to
  // retire, which gives false and no error.
  EXPECT_FALSE(run(make(false)->retire_thread(id, false)));
}

// An engine that keeps what it writes for a tool list; notes each list it
// was handed.
class PreparingEngine final : public kelvo_api::inference_engine::InferenceEngine,
                              public kelvo_api::inference_engine::PreparesTools {
 public:
  // The same name that new threads in these tests get as their provider, which is how the thread
  // is matched with this engine.
  std::string id() const override { return "mock"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override {
    co_return std::vector<kelvo_api::inference_engine::ModelDescriptor>{};
  }
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext,
      kelvo_api::inference_engine::AgentInferenceRequest) const override {
    throw kelvo_base::Error("this engine does not stream");
    // Not reached, but it makes the function a coroutine. Without it the throw would leave the
    // call directly instead of being carried by the returned task.
    co_return nullptr;
  }
  // Keeps a copy of every list, repeats included, and wakes a waiting `prepared`. The mutex is
  // needed because the call may come from a thread other than the test's.
  void prepare_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools) const noexcept override {
    std::lock_guard lock(mutex_);
    prepared_.push_back(tools);
    changed_.notify_all();
  }
  // The lists handed so far, once there are `count` (or what came in 10 s).
  std::vector<std::vector<kelvo_api::tools::ToolSpec>> prepared(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting as well, so lists that came early are not missed. A
    // timeout is not reported: the caller gets fewer lists than asked for and must check the size.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return prepared_.size() >= count; });
    return prepared_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::vector<kelvo_api::tools::ToolSpec>> prepared_;
};

// A new thread's tools are handed to its engine ahead of its first turn:
// the list that turn's first round offers, the thread's own allowlist and
// client tools applied.
TEST(ThreadToolPreparationTest, ANewThreadsEngineGetsTheToolsItsFirstRoundOffers) {
  kelvo_base::Runtime loop;
  auto engine = std::make_shared<PreparingEngine>();
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.inference_engine(engine);
  for (const char* name : {"alpha", "beta", "gamma"}) {
    builder.tool_contributor(std::make_shared<testing::FakeContributor>(std::string("tools-") + name, name));
  }
  auto runtime = Runtime::create(std::move(builder).build(), {});

  threads::CreateThreadRequest request = request_in("/work/project");
  // "beta" is left out and the order is not the one expected back: the offered list is alpha,
  // gamma, client_tool. The client's own tool has to be named here too, as the allowlist applies
  // to the whole offer.
  request.tool_allowlist = {"gamma", "alpha", "client_tool"};
  kelvo_api::tools::ToolSpec client{"client_tool", "the client runs it", kelvo_base::Json{{"type", "object"}}};
  request.external_tools = {client};
  const auto config = runtime->config();
  // Works out the expected list from the stored thread with the runtime's own filter, so the
  // comparison covers whole tool specs and not just their names.
  const auto offered = [&](const kelvo_api::thread::ThreadMetadata& thread) {
    return tool_advertisement::filtered_tool_specs(
        runtime->tool_catalog(), config, *thread.model, *thread.provider,
        model_policy::model_profile_for_provider_model(config, *thread.provider, *thread.model),
        thread.tool_allowlist, thread.external_tools);
  };
  const auto expected = offered(loop.block_on(runtime->create_thread_with(request)));
  std::vector<std::string> names;
  for (const auto& spec : expected) names.push_back(spec.name);
  ASSERT_EQ(names, (std::vector<std::string>{"alpha", "gamma", "client_tool"}));
  // Waits for the first list, because the engine may be told after creation has returned. Equality
  // with a one-element vector also rules out a second handover by then.
  ASSERT_EQ(engine->prepared(1), std::vector<std::vector<kelvo_api::tools::ToolSpec>>{expected});

  // A thread with no list of its own: every registered tool.
  const auto every = offered(loop.block_on(runtime->create_thread_with(request_in("/work/project"))));
  // More than the three contributed here, since the runtime registers tools of its own. This keeps
  // the comparison below from passing on a short list.
  EXPECT_GT(every.size(), 3u);
  const auto prepared = engine->prepared(2);
  // Stops the test if the wait ran out, before the second entry is read. The lists stand in order
  // of arrival, so index 1 belongs to the second thread.
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[1], every);
}

}  // namespace
}  // namespace kelvo_core::runtime
