/*
 * Runs a ServerTaskRunner and a ServerProcessRegistry on a two-thread runtime and checks what they
 * publish and store. The one executor writes the chunks it is given and then sleeps, so a run ends
 * by deadline, cancellation or drain rather than by itself. Whatever the two emit goes into one
 * list under a mutex, since it may come from other threads than the test's. Tests drive the runner
 * with blocking calls and poll for effects that arrive later.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"

namespace {

namespace as = kelvo_app_server;
namespace tk = kelvo_api::tasks;
namespace proc = kelvo_api::processes;
using kelvo_base::Json;
using kelvo_base::Task;

// Writes its input's "chunks", then waits for ever (until dropped).
class Writing final : public tk::TaskExecutor {
 public:
  std::string id() const override { return "writing"; }
  tk::TaskSpec spec() const override { return tk::TaskSpec{"writing", "", Json::object(), std::nullopt, Json()}; }
  Task<tk::TaskExecutionResult> execute(tk::TaskExecutionContext context, Json input) override {
    // With this input the run registers the process under its own task id before writing anything,
    // so that even the first chunk has a process to go to.
    if (const Json* process = input.find("process")) {
      proc::ProcessDescriptor descriptor;
      descriptor.process_id = process->get_string();
      descriptor.state = proc::Running{};
      descriptor.task_id = context.task_id;
      auto registering = context.process_registry->register_process(descriptor, nullptr);
      co_await std::move(registering);
    }
    for (const Json& chunk : input.at("chunks").get_array()) {
      auto writing = context.output->write(tk::TaskOutputStream::Stdout, chunk.get_string());
      co_await std::move(writing);
    }
    // One hour is far beyond the three seconds or so that the tests wait, so the result below is
    // not reached in them.
    auto forever = kelvo_base::sleep(std::chrono::hours(1));
    co_await std::move(forever);
    co_return tk::TaskExecutionResult{};
  }
};

class StopMarks final : public proc::ProcessStopper {
 public:
  StopMarks(std::shared_ptr<as::ServerProcessRegistry> registry, std::string id)
      : registry_(std::move(registry)), id_(std::move(id)) {}
  Task<void> stop(std::optional<std::string>) override {
    auto marking = registry_->mark_process_stopped(id_, std::string("stopped by its owner"));
    co_await std::move(marking);
  }

 private:
  std::shared_ptr<as::ServerProcessRegistry> registry_;
  std::string id_;
};

class TaskRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner and the registry both get this callback. The lock is held over no suspension
    // point, so it is taken and released on the same thread; a co_await added under it would break
    // that.
    auto emit = [this](kelvo_api::events::KelvoEvent event) -> Task<void> {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event.kind()), event.payload_json());
      co_return;
    };
    processes_ = std::make_shared<as::ServerProcessRegistry>(emit);
    runner_ = std::make_shared<as::ServerTaskRunner>(
        std::vector<std::shared_ptr<tk::TaskExecutor>>{std::make_shared<Writing>()}, emit, processes_);
  }
  // Blocks the test thread until the task ends. An exception from the task comes out here too,
  // which the refused submission in the last test relies on.
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  tk::TaskHandle submit(Json input, std::optional<std::string> thread = std::nullopt,
                        std::optional<kelvo_base::DateTime> deadline = std::nullopt) {
    as::TaskSubmitOptions options;
    options.executor_id = "writing";
    options.input = std::move(input);
    options.thread_id = std::move(thread);
    options.deadline = deadline;
    return run(runner_->submit(std::move(options)));
  }
  // Hands out copies in order of arrival, so callers can index them without the lock while more
  // events come in, and back() is the newest so far.
  std::vector<std::pair<std::string, Json>> events(std::string_view kind) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events_) {
      if (e.first == kind) out.push_back(e);
    }
    return out;
  }
  tk::TaskState state(const std::string& id) { return runner_->get(id)->state; }
  template <class F>
  bool eventually(F done) {
    // Up to 300 waits of 10 ms, about three seconds, and then one last check. The predicate runs
    // many times, so it must have no side effects.
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }

  // Stopped first and destroyed last: the runs it holds refer to the rest.
  void TearDown() override { runtime_.stop(); }

  // Members are destroyed in reverse order of declaration, so this has to stay the first one.
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::shared_ptr<as::ServerProcessRegistry> processes_;
  std::shared_ptr<as::ServerTaskRunner> runner_;
};

TEST_F(TaskRunnerTest, ADeadlineFailsTheRunWithItsLastOutput) {
  auto soon = kelvo_base::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  auto task = submit(Json{{"chunks", Json::array({"a", "b", "c", "d"})}}, std::nullopt, soon);
  ASSERT_TRUE(eventually([&] { return state(task.task_id) == tk::TaskState::Failed; }));
  // The state is set before the failure is published.
  ASSERT_TRUE(eventually([&] { return events("task.failed").size() == 1u; }));
  auto failed = events("task.failed");
  EXPECT_EQ(failed[0].second.at("error"), Json("task deadline expired"));
  EXPECT_EQ(failed[0].second.at("error_kind"), Json("deadline_timeout"));
  // Only the last three chunks are kept: of a, b, c and d the first is left out, and the rest are
  // joined by newlines.
  EXPECT_EQ(failed[0].second.at("partial_result"), Json("b\nc\nd"));
  auto outputs = events("task.output");
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(outputs.back().second.at("chunk"), Json("task deadline expired; partial result: b\nc\nd"));
  EXPECT_EQ(runner_->logs(task.task_id)->first.size(), 4u);  // the notice is not logged

  // A deadline already in the past is no error for submit(): the task is accepted and then fails
  // like the first. With no chunks written, a fixed text takes the place of the partial result.
  auto past = kelvo_base::DateTime::from_time_point(std::chrono::system_clock::now() - std::chrono::seconds(1));
  auto silent = submit(Json{{"chunks", Json::array()}}, std::nullopt, past);
  ASSERT_TRUE(eventually([&] { return state(silent.task_id) == tk::TaskState::Failed; }));
  ASSERT_TRUE(eventually([&] { return events("task.failed").size() == 2u; }));
  EXPECT_EQ(events("task.failed").back().second.at("partial_result"), Json("no task output captured before timeout"));
}

TEST_F(TaskRunnerTest, ALongChunkKeepsItsTailAndReachesTheTasksProcess) {
  std::string big(70'000, 'x');
  big += "tail";
  auto task = submit(Json{{"chunks", Json::array({"first", big})}, {"process", "p-1"}});
  ASSERT_TRUE(eventually([&] { return events("task.output").size() == 2; }));
  auto logs = runner_->logs(task.task_id);
  // One entry is left: "first" was pushed out whole, and the long chunk alone fills the log.
  ASSERT_EQ(logs->first.size(), 1u);
  EXPECT_EQ(logs->first[0].chunk.size(), as::ServerTaskRunner::kLogCapacityBytes);
  EXPECT_EQ(logs->first[0].chunk.substr(logs->first[0].chunk.size() - 4), "tail");
  // Dropped bytes add up over the task: the part cut from the long chunk plus the 5 bytes of
  // "first".
  EXPECT_EQ(logs->second, big.size() - as::ServerTaskRunner::kLogCapacityBytes + 5);
  auto second = events("task.output")[1].second;
  EXPECT_EQ(second.at("chunk").get_string().size(), big.size());  // published whole
  EXPECT_EQ(second.at("dropped_bytes"), Json(logs->second));
  // Both chunks reached the process; the long one is over the process's own
  // 64 KiB bound, so only its stream's tail keeps it.
  EXPECT_TRUE(processes_->output("p-1").empty());
  EXPECT_EQ(processes_->get("p-1")->stdout_tail, big);
  run(runner_->cancel(task.task_id, std::nullopt));
}

TEST_F(TaskRunnerTest, TheEndOfATurnCancelsItsThreadsTasksOnly) {
  auto mine = submit(Json{{"chunks", Json::array()}}, std::string("t-1"));
  auto other = submit(Json{{"chunks", Json::array()}}, std::string("t-2"));
  auto envelope = std::make_shared<kelvo_api::events::EventEnvelope>();
  envelope->kind = "turn.started";
  envelope->thread_id = "t-1";
  run(runner_->handle_event(envelope));
  EXPECT_NE(state(mine.task_id), tk::TaskState::Cancelled);

  runner_->set_cancel_tasks_on_session_end(false);
  // With the switch off, even the end of the turn cancels nothing. The same envelope is edited
  // between calls, which relies on run() returning only once handle_event() has ended.
  envelope->kind = "turn.completed";
  run(runner_->handle_event(envelope));
  EXPECT_NE(state(mine.task_id), tk::TaskState::Cancelled);

  runner_->set_cancel_tasks_on_session_end(true);
  run(runner_->handle_event(envelope));
  // The state is already final when the call returns, so it needs no polling, unlike the event
  // below.
  EXPECT_EQ(state(mine.task_id), tk::TaskState::Cancelled);
  EXPECT_NE(state(other.task_id), tk::TaskState::Cancelled);
  // Events leave through the runner's event line, after the call returns.
  ASSERT_TRUE(eventually([&] { return !events("task.cancelled").empty(); }));
  auto cancelled = events("task.cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].second.at("reason"), Json("session ended"));
  run(runner_->cancel(other.task_id, std::nullopt));
}

TEST_F(TaskRunnerTest, ADrainStopsProcessesCancelsTasksAndRefusesNewOnes) {
  auto empty = run(runner_->drain(std::string("app-server shutdown drain"), std::chrono::seconds(1)));
  EXPECT_TRUE(empty.quiesced_task_ids.empty() && empty.cancelled_task_ids.empty() &&
              empty.stopped_process_ids.empty() && empty.remaining_process_ids.empty());

  // A drained runner takes no more tasks, as the end of this test shows, so the second half needs
  // a new runner and registry. The runtime and the event list carry over.
  SetUp();
  auto task = submit(Json{{"chunks", Json::array()}});
  proc::ProcessDescriptor stoppable;
  stoppable.process_id = "p-stop";
  stoppable.state = proc::Running{};
  stoppable.stoppable = true;
  run(processes_->register_process(stoppable, std::make_shared<StopMarks>(processes_, "p-stop")));
  // This one has no stopper, so the drain cannot end it and has to report it as remaining once the
  // short timeouts below have passed.
  proc::ProcessDescriptor stuck;
  stuck.process_id = "p-stuck";
  stuck.state = proc::Running{};
  run(processes_->register_process(stuck, nullptr));
  runner_->set_process_timeouts(std::chrono::milliseconds(20), std::chrono::milliseconds(20));

  auto report = run(runner_->drain(std::string("app-server shutdown drain"), std::chrono::milliseconds(100)));
  // The task cannot finish within the 100 ms given, so it shows up both as quiesced and as
  // cancelled.
  EXPECT_EQ(report.quiesced_task_ids, std::vector<std::string>{task.task_id});
  EXPECT_EQ(report.cancelled_task_ids, std::vector<std::string>{task.task_id});
  EXPECT_EQ(report.stopped_process_ids, std::vector<std::string>{"p-stop"});
  EXPECT_EQ(report.remaining_process_ids, std::vector<std::string>{"p-stuck"});
  ASSERT_TRUE(eventually([&] { return !events("task.cancelled").empty(); }));
  EXPECT_EQ(events("task.cancelled").back().second.at("reason"), Json("app-server shutdown drain"));
  try {
    submit(Json{{"chunks", Json::array()}});
    FAIL();
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "background runner is quiescing and cannot accept new tasks");
  }
}

}  // namespace
