/*
 * Runs the process task executor against real programs, mostly /bin/sh, and checks the result, the
 * streamed output and the record left in an in-memory registry. The fixture makes a scratch
 * workspace and one execution context; writer and registry are shared with that context, so a test
 * can read them while the task runs and after it. The stop tests share a helper that waits for the
 * first output before it asks the registry to stop the process, while the cancel test aborts the
 * spawned task. The context's task id "t1" shows up in the registry as "task-t1", the key used for
 * lookups.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "kelvo_api/processes_in_memory.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_task_process/kelvo_ext_task_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace tp = kelvo_ext_task_process;
namespace proc = kelvo_api::processes;
namespace tasks = kelvo_api::tasks;
using kelvo_base::Json;
using kelvo_base::Task;

// Keeps both streams in one list and marks each chunk "err:" or "out:", so a test can tell them
// apart. The lock is needed because a test may poll all() while the task is still writing on a
// runtime worker; all() therefore gives a copy.
class Writer final : public tasks::TaskOutputWriter {
 public:
  Task<void> write(tasks::TaskOutputStream stream, std::string chunk) override {
    std::lock_guard lock(mutex);
    chunks.push_back((stream == tasks::TaskOutputStream::Stderr ? "err:" : "out:") + chunk);
    co_return;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return chunks;
  }
  std::mutex mutex;
  std::vector<std::string> chunks;
};

class ProcessTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, because the expected messages and the output of pwd hold resolved paths; a
    // symlink in the temporary path would make the comparisons fail.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "w" / "sub");
    // A sibling of the workspace "w" that really exists, so "../x" can be resolved and fails for
    // escaping; a missing directory fails earlier, with the canonicalize message.
    fs::create_directories(root_ / "x");
    context_.task_id = "t1";
    context_.workspace_root = (root_ / "w").string();
    context_.output = writer_;
    context_.process_registry = registry_;
  }
  template <class T>
  T run(Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  tasks::TaskExecutionResult execute(Json input) { return run(executor_.execute(context_, std::move(input))); }
  // Catches kelvo_base::Error only, so an exception of another type still fails the test. Success
  // gives a text that no expected message equals.
  std::string error_of(Json input) {
    try {
      execute(std::move(input));
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "<no error>";
  }
  // Runs `script` under sh, asks the registry to stop it once it printed
  // "ready", and gives the result and the stop reason recorded.
  std::pair<tasks::TaskExecutionResult, std::string> stopped(const std::string& script) {
    // The coroutine has no captures: its arguments live in its own frame. Only the executor comes
    // by reference, and the fixture outlives the run.
    auto result = run([](tp::ProcessTaskExecutor& ex, tasks::TaskExecutionContext ctx, std::shared_ptr<Writer> w,
                         std::shared_ptr<proc::InMemoryProcessRegistry> reg, std::string s) -> Task<tasks::TaskExecutionResult> {
      auto running = kelvo_base::spawn(ex.execute(ctx, Json{{"command", "/bin/sh"}, {"args", Json::array({"-c", s})}}));
      // Waits at most 500 * 10 ms = 5 s. The scripts print "ready" after setting their trap, so
      // SIGTERM can't arrive before the trap is in place.
      for (int i = 0; i < 500 && w->all().empty(); ++i) {
        auto pause = kelvo_base::sleep(std::chrono::milliseconds(10));
        co_await std::move(pause);
      }
      auto stopping = reg->stop("task-t1", std::string("user asked"));
      auto answer = co_await std::move(stopping);
      EXPECT_TRUE(answer.stopped);
      auto joining = running.join();
      co_return co_await std::move(joining);
    }(executor_, context_, writer_, registry_, script));
    auto record = registry_->get("task-t1");
    std::string reason;
    for (const auto& event : registry_->events()) {
      // A stop event without a reason is passed over and the last reason wins; with none at all
      // the text stays empty.
      if (const auto* stop = std::get_if<proc::ProcessStopped>(&event); stop && stop->reason) reason = *stop->reason;
    }
    EXPECT_TRUE(record && std::holds_alternative<proc::Stopped>(record->state));
    return {result, reason};
  }

  kelvo_base::testing::TempDir dir_;
  fs::path root_;
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
  std::shared_ptr<proc::InMemoryProcessRegistry> registry_ = std::make_shared<proc::InMemoryProcessRegistry>();
  tasks::TaskExecutionContext context_;
  // The short grace keeps the forced-kill tests quick; scripts meant to outlast it must take
  // clearly longer than 250 ms to leave.
  tp::ProcessTaskExecutor executor_{tp::StopTimeouts{std::chrono::milliseconds(250), std::chrono::milliseconds(2000)}};
  // Declared last and so destroyed first, while the executor, registry and writer still exist.
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ProcessTaskTest, BadInputIsRefusedBeforeAnythingStarts) {
  struct Case {
    Json input;
    std::string expected;
  } cases[] = {
      {Json{{"command", "   "}}, "process task command must not be empty"},
      {Json{{"args", Json::array()}}, "deserialize process task input"},
      {Json{{"command", "/bin/true"}, {"cwd", "../x"}},
       "process task cwd " + (root_ / "x").string() + " escapes workspace root " + (root_ / "w").string()},
      {Json{{"command", "/bin/true"}, {"cwd", "nope"}}, "canonicalize cwd " + (root_ / "w" / "nope").string()},
      {Json{{"command", "/no/such/program"}}, "spawn process task \"/no/such/program\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_of(c.input), c.expected);
  }
  // Holds for all five cases, so even a program that fails to spawn leaves no record.
  EXPECT_TRUE(registry_->list().empty());
}

TEST_F(ProcessTaskTest, AProcessStreamsItsLinesAndIsMarkedExited) {
  auto result = execute(Json{{"command", "/bin/sh"},
                             {"args", Json::array({"-c", "pwd; printf 'two' >&2; exit 4"})},
                             {"cwd", "sub"},
                             {"env_overrides", Json{{"UNUSED", "1"}}}});
  EXPECT_EQ(result.exit_code, 4);
  // Compared as text, so key order counts. The relative "sub" comes back as an absolute path, and
  // the environment overrides are not repeated.
  EXPECT_EQ(kelvo_base::to_json_string(result.payload),
            R"({"command":"/bin/sh","args":["-c","pwd; printf 'two' >&2; exit 4"],"cwd":")" +
                (root_ / "w" / "sub").string() + R"(","success":false})");
  // The two streams have no fixed order between them, hence the sort. "two" ends without a newline
  // and must still arrive, while the line from pwd keeps its own.
  auto chunks = writer_->all();
  std::sort(chunks.begin(), chunks.end());
  EXPECT_EQ(chunks, (std::vector<std::string>{"err:two", "out:" + (root_ / "w" / "sub").string() + "\n"}));
  auto record = registry_->get("task-t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->origin, proc::ProcessOrigin::BackgroundTask);
  EXPECT_EQ(record->task_id, "t1");
  ASSERT_TRUE(std::holds_alternative<proc::Exited>(record->state));
}

TEST_F(ProcessTaskTest, StoppingEscalatesFromSigtermToSigkill) {
  // sleep dies from SIGTERM within the grace, so no SIGKILL is needed; death by signal leaves no
  // exit code.
  auto [polite, polite_reason] = stopped("echo ready; sleep 30");
  EXPECT_EQ(polite_reason, "stop requested (SIGTERM)");
  EXPECT_EQ(polite.exit_code, std::nullopt);
  EXPECT_EQ(polite.payload.at("success"), Json(false));

  // Both runs use the key "task-t1", so the second gets a fresh registry. The writer must be
  // emptied too: an old "ready" would end the wait in stopped() at once, before the new trap is
  // set.
  registry_ = std::make_shared<proc::InMemoryProcessRegistry>();
  context_.process_registry = registry_;
  writer_->chunks.clear();
  // An empty trap makes the shell ignore SIGTERM, and its children inherit that, so the loop lasts
  // until SIGKILL after 250 ms.
  auto [forced, forced_reason] = stopped("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  EXPECT_EQ(forced_reason, "stop requested (forced kill after grace)");
  EXPECT_EQ(forced.exit_code, std::nullopt);
}

TEST_F(ProcessTaskTest, TheRunnersStopPeriodsReplaceTheExecutorsOwn) {
  // Leaves a second after SIGTERM: past the executor's 250 ms grace, within
  // the 5 s that the runner's context gives.
  const std::string script = "trap 'sleep 1; exit 0' TERM; echo ready; while :; do sleep 0.05; done";
  context_.process_grace_timeout = std::chrono::milliseconds(5000);
  context_.process_kill_timeout = std::chrono::milliseconds(2000);
  auto [patient, patient_reason] = stopped(script);
  EXPECT_EQ(patient_reason, "stop requested (SIGTERM)");

  registry_ = std::make_shared<proc::InMemoryProcessRegistry>();
  context_.process_registry = registry_;
  writer_->chunks.clear();
  // The same script now needs 1000 ms against 250 ms and is killed; before, it had 5000 ms.
  context_.process_grace_timeout.reset();  // the grace is the executor's
  auto [forced, forced_reason] = stopped(script);
  EXPECT_EQ(forced_reason, "stop requested (forced kill after grace)");
}

TEST_F(ProcessTaskTest, ACancelledTaskStopsTheWholeGroupAndMarksItStopped) {
  fs::path pid_file = root_ / "w" / "grandchild.pid";
  run([](tp::ProcessTaskExecutor& ex, tasks::TaskExecutionContext ctx, fs::path pids) -> Task<void> {
    Json input{{"command", "/bin/sh"},
               {"args", Json::array({"-c", "sleep 30 & echo $! > " + pids.string() + "; wait"})}};
    auto running = kelvo_base::spawn(ex.execute(ctx, input));
    for (int i = 0; i < 500 && !fs::exists(pids); ++i) {
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
    // Nobody joins the task after this, so the stop may still be under way when the coroutine
    // returns; the loop below polls for its end.
    running.abort();
  }(executor_, context_, pid_file));
  int grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    auto record = registry_->get("task-t1");
    // Signal 0 delivers nothing and only asks whether the process exists. Both conditions must
    // hold in the same round; 300 rounds of 10 ms give 3 s, more than the 250 + 2000 ms a full
    // stop may take.
    gone = ::kill(grandchild, 0) != 0 && record && std::holds_alternative<proc::Stopped>(record->state);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the group outlived the cancelled task, or its record was not marked stopped";
}

}  // namespace
