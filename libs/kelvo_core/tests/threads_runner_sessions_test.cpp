/*
 * Checks how a runtime gives a thread its remote runner session: validating the binding, sharing
 * and persisting the session, resuming it from another runtime, closing it when the thread is
 * retired, and sweeping up environments left behind. A fake provider hands out numbered sessions
 * and records what it was asked, so the tests can tell a created session from a resumed one by its
 * id and the counters. Further runtimes built over the same store and provider play the part of
 * later processes. A probe tool reports the workspace it receives, which shows whether a tool call
 * ran locally or against a runner. The fixture blocks on its own event loop, so each test reads as
 * sequential code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"
#include "kelvo_core/threads/runner_sessions.hpp"

namespace kelvo_core::runtime {
namespace {

using kelvo_api::remote_runner::RunnerDestination;
using kelvo_api::remote_runner::RunnerSessionState;

// Session ids closed so far, shared by the provider and its sessions.
struct ClosedSessions {
  // Guards ids, because sessions append while a test may be copying the list.
  std::mutex mutex;
  std::vector<std::string> ids;
};

class FakeSession final : public kelvo_api::remote_runner::RemoteRunnerSession {
 public:
  FakeSession(RunnerSessionState state, std::shared_ptr<ClosedSessions> closed)
      : state_(std::move(state)), closed_(std::move(closed)) {}
  RunnerSessionState state() const override { return state_; }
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
  kelvo_base::Task<void> close() override {
    std::lock_guard lock(closed_->mutex);
    // Each close appends, without removing duplicates, so a test that compares the whole list also
    // proves that no session was closed twice.
    closed_->ids.push_back(state_.session_id);
    co_return;
  }

 private:
  RunnerSessionState state_;
  std::shared_ptr<ClosedSessions> closed_;
};

// Numbers its sessions from 1 and lets a test switch failures on and off. The overrides are const,
// so the plain counters need a const_cast, which is valid because the object itself is made
// non-const; the records behind shared_ptr need none, since a const shared_ptr still gives a
// mutable pointee.
class FakeRunnerProvider final : public kelvo_api::remote_runner::RemoteRunnerProvider {
 public:
  std::atomic<int> created{0};
  // Counts resume attempts, including those that then fail, whereas created counts successes
  // alone.
  std::atomic<int> resumed{0};
  std::atomic<bool> fail_create{false};
  std::atomic<bool> fail_resume{false};
  // Shared with each session handed out, so a close is recorded here whichever runtime held the
  // session.
  std::shared_ptr<ClosedSessions> closed = std::make_shared<ClosedSessions>();
  // Returns a copy taken under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> closed_ids() const {
    std::lock_guard lock(closed->mutex);
    return closed->ids;
  }

  // What the sweep of kept environments saw and did.
  struct Kept {
    std::mutex mutex;
    // Filled by a test before the sweep; kept_sessions returns it unchanged, whatever store is
    // asked about.
    std::vector<kelvo_api::remote_runner::KeptRunnerSession> listed;
    std::vector<std::string> stores_asked;
    std::vector<kelvo_api::remote_runner::RunnerOwner> owners;
    std::vector<std::string> ended;
  };
  std::shared_ptr<Kept> kept = std::make_shared<Kept>();

  std::string id() const override { return "fake-runner"; }
  kelvo_api::remote_runner::RunnerCapabilities capabilities() const override { return {}; }
  kelvo_base::Task<std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession>> create_owned_session(
      RunnerDestination destination, kelvo_api::remote_runner::RunnerOwner owner) const override {
    {
      std::lock_guard lock(kept->mutex);
      // Recorded before the session is created, so a creation that fails still leaves its owner
      // here. The inner block releases the mutex before the co_await below: create_session
      // suspends, and holding a std::mutex across that could block another requester on the same
      // loop.
      kept->owners.push_back(owner);
    }
    auto created = create_session(std::move(destination));
    co_return co_await std::move(created);
  }
  kelvo_base::Task<std::vector<kelvo_api::remote_runner::KeptRunnerSession>> kept_sessions(
      std::string store) const override {
    std::lock_guard lock(kept->mutex);
    kept->stores_asked.push_back(store);
    co_return kept->listed;
  }
  kelvo_base::Task<void> end_kept_session(kelvo_api::remote_runner::KeptRunnerSession session) const override {
    std::lock_guard lock(kept->mutex);
    kept->ended.push_back(session.session_id);
    co_return;
  }
  kelvo_base::Task<std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession>> create_session(
      RunnerDestination destination) const override {
    // Yields once so that concurrent requesters meet an initialising slot.
    co_await kelvo_base::yield_now();
    // Thrown before the counter moves, so a failed creation uses up no number and the next success
    // is still "session-1". The context goes in front of the message, giving "could not create the
    // runner: no capacity".
    if (fail_create) throw kelvo_base::Error("no capacity").context("could not create the runner");
    const int n = ++const_cast<FakeRunnerProvider*>(this)->created;
    co_return std::make_shared<FakeSession>(
        RunnerSessionState{"fake-runner", "session-" + std::to_string(n), destination.id, std::nullopt, {}}, closed);
  }
  kelvo_base::Task<void> validate_destination(RunnerDestination destination) const override {
    // The is_object test comes first, so a config that is null or of another kind passes without
    // being searched for a key.
    if (destination.config.is_object() && destination.config.contains("bad")) {
      throw kelvo_base::Error("bad destination");
    }
    co_return;
  }
  kelvo_base::Task<std::shared_ptr<kelvo_api::remote_runner::RemoteRunnerSession>> resume_session(
      RunnerSessionState state) const override {
    // Incremented ahead of the failure check so that a refused resume is counted too.
    ++const_cast<FakeRunnerProvider*>(this)->resumed;
    if (fail_resume) throw kelvo_base::Error("gone");
    // The stored state is passed through whole, so a resumed session keeps its old id, and closing
    // it records that same id.
    co_return std::make_shared<FakeSession>(std::move(state), closed);
  }
};

// A workspace tool that reports the remote workspace it was handed.
class RemoteProbeTool final : public kelvo_api::tools::ToolExecutor {
 public:
  kelvo_api::tools::ToolSpec spec() const override {
    return {"read_file", "probe", kelvo_base::Json{{"type", "object"}}};
  }
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Parallel;
  }
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override {
    kelvo_api::tools::ToolResult result;
    result.call_id = call.id;
    result.name = call.name;
    if (!context.remote_workspace) {
      result.output = "local";
    } else {
      result.output = context.remote_workspace->root() + " " + context.remote_workspace->session()->state().session_id;
      for (const auto& root : context.remote_workspace->read_roots()) result.output += " " + root;
    }
    co_return result;
  }
};

class ProbeContributor final : public kelvo_api::tools::ToolContributor {
 public:
  std::string id() const override { return "probe"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override {
    registry.register_tool(std::make_shared<RemoteProbeTool>());
  }
};

class RunnerSessionsTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so store_ and provider_ already exist when make_runtime
  // hands them to the builder.
  RunnerSessionsTest() { runtime_ = make_runtime(RuntimeConfig{}); }
  // Each call gives a separate runtime over the same store_ and provider_. A second one therefore
  // sees the stored threads and runner states but holds none of the first one's live sessions.
  std::shared_ptr<Runtime> make_runtime(RuntimeConfig config) {
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.inference_engine(std::make_shared<testing::FakeEngine>());
    builder.tool_contributor(std::make_shared<ProbeContributor>());
    builder.thread_store_factory(std::make_shared<testing::FixedStoreFactory>(store_));
    builder.remote_runner_provider(provider_);
    return Runtime::create(std::move(builder).build(), std::move(config));
  }
  template <typename T>
  T run(kelvo_base::Task<T> task) {
    // Also serves tasks of void, and an exception thrown in the task comes out here, which the
    // tests of error messages depend on.
    return loop_.block_on(std::move(task));
  }
  // Creates the thread through runtime_, never through another runtime a test has made. The
  // session itself is not started yet; that waits for the first request.
  std::string bound_thread(kelvo_base::Json config = kelvo_base::Json::object()) {
    threads::CreateThreadRequest request;
    request.workspace = "/work";
    // The spaces around the path are part of the input: the stored binding is expected to hold it
    // trimmed.
    request.runner = threads::ThreadRunnerSelection{"fake-runner", "  /runner/work ", {"/data"}, std::move(config)};
    return run(runtime_->create_thread_with(std::move(request))).thread_id;
  }

  // Declared first and so destroyed last: runtime_, provider_ and store_ are released while the
  // loop still exists.
  kelvo_base::Runtime loop_;
  std::shared_ptr<testing::FlakyThreadStore> store_ = std::make_shared<testing::FlakyThreadStore>();
  std::shared_ptr<FakeRunnerProvider> provider_ = std::make_shared<FakeRunnerProvider>();
  std::shared_ptr<Runtime> runtime_;
};

TEST_F(RunnerSessionsTest, BindingIsValidated) {
  const std::string id = bound_thread();
  const auto metadata = *run(runtime_->load_thread_metadata(id));
  ASSERT_TRUE(metadata.runner_binding.has_value());
  EXPECT_EQ(metadata.runner_binding->workspace, "/runner/work");
  EXPECT_EQ(metadata.runner_binding->destination.id, "thread-" + id);
  EXPECT_EQ(metadata.runner_destination, metadata.runner_binding->destination);

  // Returns the error text, or "no error" when the selection is accepted, so a missing refusal
  // shows up as a plain mismatch.
  auto refuse = [&](threads::ThreadRunnerSelection selection) {
    try {
      run(runtime_->resolve_thread_runner_binding("t", std::move(selection)));
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(refuse({"fake-runner", "work", {}, {}}),
            "runner workspace must be an absolute path on the runner: \"work\"");
  // The second root is the one at fault, and it is quoted after trimming: " rel " is reported as
  // "rel".
  EXPECT_EQ(refuse({"fake-runner", "/w", {"/ok", " rel "}, {}}),
            "runner read root must be an absolute path on the runner: \"rel\"");
  // The paths are valid here, so the refusal comes from the provider's own validate_destination
  // and reaches the caller unchanged.
  EXPECT_EQ(refuse({"fake-runner", "/w", {}, kelvo_base::Json{{"bad", true}}}), "bad destination");
}

TEST_F(RunnerSessionsTest, ConcurrentRequestsShareOneSession) {
  const std::string id = bound_thread();
  // Both requests are spawned before either is joined. The first suspends inside create_session,
  // so the second arrives while creation is under way and has to wait for that result instead of
  // starting its own.
  auto first = kelvo_base::spawn(loop_, runtime_->runner_session_for_thread(id));
  auto second = kelvo_base::spawn(loop_, runtime_->runner_session_for_thread(id));
  const auto a = first.join_blocking();
  const auto b = second.join_blocking();
  // Compares pointers: both callers hold the same session object, not two with equal state.
  EXPECT_EQ(a.session, b.session);
  EXPECT_EQ(provider_->created.load(), 1);
  // The state was persisted for a later process.
  const auto metadata = *run(runtime_->load_thread_metadata(id));
  ASSERT_TRUE(metadata.runner_state.has_value());
  EXPECT_EQ(metadata.runner_state->session_id, "session-1");

  // A new runtime resumes the stored session instead of creating one; when
  // resuming fails it creates a new one without telling.
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<testing::FakeEngine>());
  builder.thread_store_factory(std::make_shared<testing::FixedStoreFactory>(store_));
  builder.remote_runner_provider(provider_);
  auto later = Runtime::create(std::move(builder).build(), RuntimeConfig{});
  EXPECT_EQ(run(later->runner_session_for_thread(id)).session->state().session_id, "session-1");
  EXPECT_EQ(provider_->resumed.load(), 1);
  // Drops the session that later holds. Without this the next request would be given that session
  // again and never try to resume.
  run(later->evict_runner_session(id));
  provider_->fail_resume = true;
  // The failed resume falls back to creation, and the shared provider's counter goes from 1 to 2,
  // hence the new id.
  EXPECT_EQ(run(later->runner_session_for_thread(id)).session->state().session_id, "session-2");
}

// No one can resume an archived or deleted thread: its environment ends with
// it, whether this runtime holds the session or only the store names it.
TEST_F(RunnerSessionsTest, RetiringAThreadEndsItsRunnerEnvironment) {
  const std::string live = bound_thread();
  run(runtime_->runner_session_for_thread(live));
  ASSERT_TRUE(run(runtime_->retire_thread(live, false)));
  EXPECT_EQ(provider_->closed_ids(), std::vector<std::string>{"session-1"});

  const std::string stored = bound_thread();
  run(runtime_->runner_session_for_thread(stored));
  // This runtime never held the session, so it has to resume it from the stored state before it
  // can close it: resumed becomes 1 and "session-2" joins the closed list.
  auto later = make_runtime(RuntimeConfig{});
  ASSERT_TRUE(run(later->retire_thread(stored, true)));
  EXPECT_EQ(provider_->closed_ids(), (std::vector<std::string>{"session-1", "session-2"}));
  EXPECT_EQ(provider_->resumed.load(), 1) << "resumed only to be closed";

  // One that cannot be resumed is gone already; the thread is retired anyway.
  const std::string gone = bound_thread();
  run(runtime_->runner_session_for_thread(gone));
  provider_->fail_resume = true;
  // The resume throws, so there is no session to close and the list stays at two, yet retiring
  // still reports success.
  EXPECT_TRUE(run(make_runtime(RuntimeConfig{})->retire_thread(gone, false)));
  EXPECT_EQ(provider_->closed_ids().size(), 2u);
}

// A process killed mid-turn leaves its thread's environment behind; once
// another process has deleted the thread, the next process whose runner
// starts ends it, and keeps those of stored threads and of no thread.
TEST_F(RunnerSessionsTest, ARunnerStartEndsTheEnvironmentsOfThreadsNoLongerStored) {
  // This store has a folder, and its path is what the provider later sees as the owner's store and
  // in the sweep's question.
  auto store = std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStore>("/no-such-data/threads");
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.inference_engine(std::make_shared<testing::FakeEngine>());
  builder.thread_store_factory(std::make_shared<testing::FixedStoreFactory>(store));
  builder.remote_runner_provider(provider_);
  auto runtime = Runtime::create(std::move(builder).build(), RuntimeConfig{});
  auto bound = [&] {
    threads::CreateThreadRequest request;
    request.workspace = "/work";
    request.runner = threads::ThreadRunnerSelection{"fake-runner", "/runner/work", {}, kelvo_base::Json::object()};
    return run(runtime->create_thread_with(std::move(request))).thread_id;
  };
  const std::string living = bound();
  const std::string deleted = bound();
  // Deletes through the store directly, so the runtime is not involved and does not close or
  // forget anything itself.
  ASSERT_TRUE(run(store->delete_thread(deleted)));
  const std::string never_stored = kelvo_base::new_uuid_v4();
  // Four cases: a stored thread, a deleted one, an owner that is no well-formed thread id, and a
  // well-formed id that was never stored. The first and third are kept, the second and fourth
  // ended.
  provider_->kept->listed = {{"env-living", living}, {"env-deleted", deleted}, {"env-odd", "../x"},
                             {"env-unstored", never_stored}};

  run(runtime->runner_session_for_thread(living));
  // Has to come before the checks below, which read the provider's records without taking its
  // lock.
  run(runtime->finish_runner_sweeps(std::chrono::seconds(30)));
  EXPECT_EQ(provider_->kept->ended, (std::vector<std::string>{"env-deleted", "env-unstored"}));
  EXPECT_EQ(provider_->kept->stores_asked, std::vector<std::string>{"/no-such-data/threads"});
  EXPECT_EQ(provider_->kept->owners,
            (std::vector<kelvo_api::remote_runner::RunnerOwner>{{"/no-such-data/threads", living}}));

  // Once per process; and a store that keeps no folder names no owner.
  run(runtime->runner_session_for_thread(bound()));
  run(runtime->finish_runner_sweeps(std::chrono::seconds(30)));
  // The fixture's runtime uses store_, which yields an empty owner. The sweep count therefore
  // stays at one for two reasons: the first runtime does not ask again, and this one has no folder
  // to ask about.
  run(runtime_->runner_session_for_thread(bound_thread()));
  run(runtime_->finish_runner_sweeps(std::chrono::seconds(30)));
  EXPECT_EQ(provider_->kept->stores_asked.size(), 1u);
  EXPECT_EQ(provider_->kept->ended.size(), 2u);
  EXPECT_EQ(provider_->kept->owners.back(), kelvo_api::remote_runner::RunnerOwner{});
}

TEST_F(RunnerSessionsTest, FailedInitialisationIsRetriedOnTheNextRequest) {
  const std::string id = bound_thread();
  provider_->fail_create = true;
  try {
    run(runtime_->runner_session_for_thread(id));
    // FAIL returns from the test rather than throwing, so the catch below does not swallow it.
    FAIL() << "expected a failure";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "could not create the runner: no capacity");
  }
  provider_->fail_create = false;
  // The failure was not remembered for the thread: the same id succeeds as soon as the provider
  // can create again.
  EXPECT_EQ(run(runtime_->runner_session_for_thread(id)).session->state().session_id, "session-1");

  threads::CreateThreadRequest unbound;
  unbound.workspace = "/work";
  const std::string plain = run(runtime_->create_thread_with(unbound)).thread_id;
  try {
    run(runtime_->runner_session_for_thread(plain));
    FAIL() << "expected a failure";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "thread " + plain + " is not bound to a remote runner");
  }
  // Evicting a thread that has no session, or does not exist at all, does nothing.
  EXPECT_NO_THROW(run(runtime_->evict_runner_session("nothing-here")));
}

TEST_F(RunnerSessionsTest, WorkspaceToolsOfABoundThreadRunInItsRunnerSession) {
  const std::string id = bound_thread();
  // No session was requested beforehand; routing the call starts one and passes the binding's root
  // and read roots along with it.
  auto record = run(runtime_->route_tool_call(id, "u1", {"c1", "read_file", "{}"}));
  EXPECT_FALSE(record.is_error) << record.result;
  EXPECT_EQ(record.result, "/runner/work session-1 /data");
  // The next call shares the session instead of starting another.
  EXPECT_EQ(run(runtime_->route_tool_call(id, "u1", {"c2", "read_file", "{}"})).result,
            "/runner/work session-1 /data");
  EXPECT_EQ(provider_->created.load(), 1);

  // A runner that cannot start refuses the call with the reason.
  const std::string other = bound_thread();
  provider_->fail_create = true;
  // Unlike runner_session_for_thread, which throws, routing turns the failure into an error record
  // with the reason after a fixed prefix.
  auto refused = run(runtime_->route_tool_call(other, "u1", {"c3", "read_file", "{}"}));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.result, "remote runner workspace is unavailable: could not create the runner: no capacity");
}

// A thread created while a runner was chosen but left unbound (no working
// folder, or no such provider) must not run its workspace tools here.
TEST_F(RunnerSessionsTest, AnUnboundChosenRunnerRefusesWorkspaceToolsInsteadOfRunningThemHere) {
  struct Case {
    std::optional<RunnerDestination> destination;
    std::string result;
  };
  // With no destination the tool runs locally. "box" names an installed provider but has no
  // working_dir, and "far" has a working_dir but names a provider that is not registered.
  const std::vector<Case> cases = {
      {std::nullopt, "local"},
      {RunnerDestination{"box", "fake-runner", kelvo_base::Json{{"image", "i"}}, {}},
       "remote runner workspace is unavailable: runner destination \"box\" has no working folder: set "
       "config.working_dir (for example \"/workspace\") in [remote_runners.destinations.box]"},
      {RunnerDestination{"far", "gone", kelvo_base::Json{{"working_dir", "/w"}}, {}},
       "remote runner workspace is unavailable: remote runner provider \"gone\" is not installed"},
  };
  for (const auto& c : cases) {
    RuntimeConfig config;
    config.remote_runner_destination = c.destination;
    auto runtime = make_runtime(std::move(config));
    threads::CreateThreadRequest request;
    request.workspace = "/work";
    // Creating the thread succeeds in all three cases; the refusal comes later, when a tool call
    // is routed.
    const std::string id = run(runtime->create_thread_with(std::move(request))).thread_id;
    auto record = run(runtime->route_tool_call(id, "u1", {"c1", "read_file", "{}"}));
    EXPECT_EQ(record.result, c.result);
    // Just the case without a destination may succeed, so having one is the same as expecting an
    // error.
    EXPECT_EQ(record.is_error, c.destination.has_value());
  }
  // The counter is shared by all three runtimes, so this shows that no case got as far as creating
  // a session.
  EXPECT_EQ(provider_->created.load(), 0);
}

}  // namespace
}  // namespace kelvo_core::runtime
