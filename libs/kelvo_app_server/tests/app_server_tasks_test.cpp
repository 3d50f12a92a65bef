// Background tasks through the in-process client, with two scripted
// executors: one that echoes its input and writes output, one that waits
// until it is cancelled.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "kelvo_api/tasks.hpp"
#include "kelvo_app_server/task_runner.hpp"
#include "kelvo_app_server/tests/app_server_fixture.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_app_server::testing {
namespace {

using kelvo_base::Json;
namespace tk = kelvo_api::tasks;

// Stands for a task that finishes on its own. The input is read for one thing only: the string
// "fail" makes it throw. Otherwise its output is filler, not the input.
class EchoExecutor final : public tk::TaskExecutor {
 public:
  // `repeat` sets how much is written, in chunks of 1000 bytes: the default gives one chunk, and
  // "chatty" with 100 gives 100,000 bytes, enough to overflow the kept output.
  explicit EchoExecutor(std::string id, std::size_t repeat = 1) : id_(std::move(id)), repeat_(repeat) {}
  std::string id() const override { return id_; }
  tk::TaskSpec spec() const override { return tk::TaskSpec{id_, "echo", Json::object(), std::nullopt, Json()}; }
  kelvo_base::Task<tk::TaskExecutionResult> execute(tk::TaskExecutionContext context, Json input) override {
    // The throw leaves through the coroutine, so the runner meets it when it awaits the task;
    // FailuresAndRefusals expects that to end as "failed". A non-string input skips the test,
    // which lets "chatty" be submitted with no input.
    if (input.is_string() && input.get_string() == "fail") throw kelvo_base::Error("told to fail");
    for (std::size_t i = 0; i < repeat_; ++i) {
      // Each write becomes one log entry, which is why the tests can count `logs` as well as
      // bytes.
      co_await context.output->write(tk::TaskOutputStream::Stdout, std::string(1000, 'x'));
    }
    tk::TaskExecutionResult result;
    result.exit_code = 0;
    result.payload = context.workspace_root ? Json(*context.workspace_root) : Json();
    co_return result;
  }

 private:
  std::string id_;
  std::size_t repeat_;
};

// Sixty seconds is far longer than the roughly five that await_state allows, so within a test this
// task can leave "running" only by being cancelled.
class WaitingExecutor final : public tk::TaskExecutor {
 public:
  std::string id() const override { return "wait"; }
  tk::TaskSpec spec() const override { return tk::TaskSpec{"wait", "waits", Json::object(), std::nullopt, Json()}; }
  kelvo_base::Task<tk::TaskExecutionResult> execute(tk::TaskExecutionContext, Json) override {
    co_await kelvo_base::sleep(std::chrono::seconds(60));
    co_return tk::TaskExecutionResult{};
  }
};

// Task n (its input) runs until gate n is opened.
struct Gates {
  // One gate per task number. The tests use 0 to 6, and `at` in the executor throws for a number
  // of 8 or more.
  std::array<kelvo_base::Notify, 8> gates;
};

class GatedExecutor final : public tk::TaskExecutor {
 public:
  // The fixture holds the same Gates object, which is how a test body can release a task already
  // running inside the server.
  explicit GatedExecutor(std::shared_ptr<Gates> gates) : gates_(std::move(gates)) {}
  std::string id() const override { return "gated"; }
  tk::TaskSpec spec() const override { return tk::TaskSpec{"gated", "gated", Json::object(), std::nullopt, Json()}; }
  kelvo_base::Task<tk::TaskExecutionResult> execute(tk::TaskExecutionContext, Json input) override {
    // The input doubles as the gate number, so it must be an unsigned integer. Submitting 3 makes
    // the task wait on gates[3] and on no other.
    auto opened = gates_->gates.at(static_cast<std::size_t>(input.get_uint())).notified();
    co_await std::move(opened);
    co_return tk::TaskExecutionResult{};
  }

 private:
  std::shared_ptr<Gates> gates_;
};

class TasksTest : public AppServerTest {
 protected:
  // The ids given here are the `executor_id` values the tests submit: "gated", "echo", "chatty"
  // and "wait". One class serves both "echo" and "chatty", differing only in the repeat count.
  void extend_registry(kelvo_api::extension::ExtensionRegistryBuilder& builder) override {
    builder.task_executor(std::make_shared<GatedExecutor>(gates_));
    builder.task_executor(std::make_shared<EchoExecutor>("echo"));
    builder.task_executor(std::make_shared<EchoExecutor>("chatty", 100));
    builder.task_executor(std::make_shared<WaitingExecutor>());
  }
  // `params` is pasted in as raw JSON, so the caller must pass valid text with its own quoting.
  // The whole response comes back, error or result, and the caller picks the part it expects.
  Json request(const std::string& method, const std::string& params) {
    return call(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // The task's handle once it reached `state`.
  Json await_state(const std::string& task_id, const std::string& state) {
    // 500 polls with 10 ms between them give a task about five seconds. Only an exact match
    // counts, so a short state can be missed: wait for "running" only on tasks that a gate or the
    // long sleep holds there.
    for (int i = 0; i < 500; ++i) {
      auto got = request("tasks/get", R"({"task_id":")" + task_id + R"("})");
      if (got.at("result").at("task").at("state") == Json(state)) return got.at("result");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The failure is recorded without ending the test, since a helper that returns a value cannot
    // use a fatal assertion. The caller carries on with an empty object.
    ADD_FAILURE() << task_id << " never reached " << state;
    return Json::object();
  }
  std::string submit_gated(int gate) {
    auto got = request("tasks/submit", R"({"executor_id":"gated","input":)" + std::to_string(gate) + "}");
    return got.at("result").at("task").at("task_id").get_string();
  }
  // Reads the state once, without waiting. Use it for a state that should already hold and stay,
  // and await_state for one that is still to come.
  std::string state_of(const std::string& task_id) {
    return request("tasks/get", R"({"task_id":")" + task_id + R"("})").at("result").at("task").at("state").get_string();
  }

  // Made together with the fixture object, so it exists before extend_registry hands it to the
  // executor.
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
};

TEST_F(TasksTest, AtMostFourRunAtOnceAndTheRestStartInSubmissionOrder) {
  std::vector<std::string> ids;
  // Task i waits on gate i, so ids[i] and gates[i] stay paired throughout the test.
  for (int i = 0; i < 6; ++i) ids.push_back(submit_gated(i));
  for (int i = 0; i < 4; ++i) await_state(ids[i], "running");
  // Nothing lets the waiting tasks start but a free permit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause above gives a task that wrongly got past the limit time to show up as "running";
  // without it these checks could pass too early.
  EXPECT_EQ(state_of(ids[4]), "queued");
  EXPECT_EQ(state_of(ids[5]), "queued");

  // A queued task that is cancelled never starts and takes no permit.
  EXPECT_EQ(kelvo_base::to_json_string(request("tasks/cancel", R"({"task_id":")" + ids[4] + R"("})").at("result")),
            R"({"cancelled":true})");
  // Finishing task 1 frees one permit. Task 4 was next in line but is cancelled, so the permit
  // must go to task 5.
  gates_->gates[1].notify_one();
  await_state(ids[1], "completed");
  await_state(ids[5], "running");
  auto cancelled = request("tasks/get", R"({"task_id":")" + ids[4] + R"("})").at("result").at("task");
  EXPECT_EQ(cancelled.at("state"), Json("cancelled"));
  // A null start time shows that task 4 went straight from queued to cancelled, which the final
  // state alone would not tell.
  EXPECT_TRUE(cancelled.at("started_at").is_null());

  // A running task that is cancelled gives its permit back.
  request("tasks/cancel", R"({"task_id":")" + ids[0] + R"("})");
  // Tasks 2, 3 and 5 hold three permits here. The new task can run only if cancelling task 0 gave
  // back the fourth.
  std::string late = submit_gated(6);
  await_state(late, "running");
  // Gates 0 and 4 stay shut because their tasks were cancelled; the other four tasks are let
  // through to a normal end.
  for (int gate : {2, 3, 5, 6}) gates_->gates[static_cast<std::size_t>(gate)].notify_one();
  for (const auto& id : {ids[2], ids[3], ids[5], late}) await_state(id, "completed");
}

TEST_F(TasksTest, SubmitRunsTheExecutorAndKeepsItsOutput) {
  EXPECT_EQ(kelvo_base::to_json_string(request("tasks/list", "{}").at("result")), R"({"tasks":[]})");
  auto submitted = request("tasks/submit", R"({"executor_id":"echo","input":"hi","workspace":"/tmp"})");
  ASSERT_EQ(submitted.find("error"), nullptr) << kelvo_base::to_json_string(submitted);
  std::string id = submitted.at("result").at("task").at("task_id").get_string();
  EXPECT_EQ(submitted.at("result").at("task").at("spec").at("kind"), Json("echo"));
  auto done = await_state(id, "completed");
  // "echo" writes a single chunk of 1000 bytes, hence one log entry and nothing dropped.
  EXPECT_EQ(done.at("logs").size(), 1u);
  EXPECT_EQ(done.at("dropped_bytes"), Json(0));
  EXPECT_FALSE(done.at("task").at("finished_at").is_null());
  EXPECT_EQ(request("tasks/list", "{}").at("result").at("tasks").size(), 1u);
  // Cancelling a finished task is answered with false, not with an error. An unknown id is an
  // error instead, as the overflow test checks.
  EXPECT_EQ(kelvo_base::to_json_string(request("tasks/cancel", R"({"task_id":")" + id + R"("})").at("result")),
            R"({"cancelled":false})");
}

TEST_F(TasksTest, FailuresAndRefusals) {
  // Compared as full text, so the code, the message and the repeated `details` are all pinned. An
  // unknown executor gives -32000, while an unknown task id in tasks/get gives -32602.
  EXPECT_EQ(exchange(R"({"id":1,"method":"tasks/submit","params":{"executor_id":"nope"}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"unknown task executor \"nope\"","data":{"details":"unknown task executor \"nope\""}}})");
  EXPECT_EQ(request("tasks/list", "{}").at("result").at("tasks").size(), 0u) << "a refused task leaves no record";
  EXPECT_EQ(exchange(R"({"id":2,"method":"tasks/get","params":{"task_id":"ghost"}})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown task \"ghost\""}})");
  auto failing = request("tasks/submit", R"({"executor_id":"echo","input":"fail"})");
  await_state(failing.at("result").at("task").at("task_id").get_string(), "failed");
  EXPECT_EQ(kelvo_base::to_json_string(request("tasks/subscribe", "{}").at("result")),
            R"({"subscribed":true,"event_kinds":["task.started","task.output","task.completed","task.failed","task.cancelled"]})");
  // Keep this last: once the runner is quiesced it refuses new tasks, so the submissions above
  // would fail. "echo" is a known executor, so the refusal below can come only from quiescing.
  server_->tasks()->quiesce();
  EXPECT_EQ(request("tasks/submit", R"({"executor_id":"echo"})").at("error").at("message"),
            Json("background runner is quiescing and cannot accept new tasks"));
}

TEST_F(TasksTest, OverflowingOutputDropsTheOldestAndCancelStopsARunningTask) {
  auto chatty = request("tasks/submit", R"({"executor_id":"chatty"})");
  auto done = await_state(chatty.at("result").at("task").at("task_id").get_string(), "completed");
  // 100 chunks of 1000 bytes are written and 65 remain, so 35 whole chunks, or 35,000 bytes, are
  // dropped. The two checks must agree: 65 entries kept is 65,000 bytes.
  EXPECT_EQ(done.at("dropped_bytes"), Json(100'000 - 65'000));
  EXPECT_EQ(done.at("logs").size(), 65u);

  auto waiting = request("tasks/submit", R"({"executor_id":"wait"})");
  std::string id = waiting.at("result").at("task").at("task_id").get_string();
  await_state(id, "running");
  EXPECT_EQ(kelvo_base::to_json_string(request("tasks/cancel", R"({"task_id":")" + id + R"(","reason":"enough"})")
                                           .at("result")),
            R"({"cancelled":true})");
  await_state(id, "cancelled");
  // tasks/cancel reports an unknown id with -32000, unlike tasks/get, which uses -32602.
  EXPECT_EQ(request("tasks/cancel", R"({"task_id":"ghost"})").at("error").at("code"), Json(-32000));
}

TEST_F(TasksTest, TheEndOfItsThreadsTurnAndADrainCancelTasks) {
  const std::string thread = new_thread();
  auto own = request("tasks/submit", R"({"executor_id":"wait","thread_id":")" + thread + R"("})");
  // The thread id names no thread the test has made, and the submission is still accepted. This
  // task is the control: it must outlive the end of the other thread's turn.
  auto other = request("tasks/submit", R"({"executor_id":"wait","thread_id":"another-thread"})");
  const std::string own_id = own.at("result").at("task").at("task_id").get_string();
  const std::string other_id = other.at("result").at("task").at("task_id").get_string();
  await_state(own_id, "running");
  await_state(other_id, "running");

  run_turn(thread, "hi");
  await_state(own_id, "cancelled");
  // A single read is enough, because the task sleeps for a minute and could not have ended by
  // itself.
  EXPECT_EQ(state_of(other_id), "running");

  // A shutdown drain takes the rest and refuses new work.
  auto drained = request("runtime/drain", R"({"timeoutMs":2000})");
  ASSERT_EQ(drained.find("error"), nullptr) << kelvo_base::to_json_string(drained);
  await_state(other_id, "cancelled");
  EXPECT_EQ(request("tasks/submit", R"({"executor_id":"echo"})").at("error").at("message"),
            Json("background runner is quiescing and cannot accept new tasks"));
}

}  // namespace
}  // namespace kelvo_app_server::testing
