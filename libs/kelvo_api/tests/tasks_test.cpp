/*
 * Pins the JSON text of the task records and runs one executor against an in-memory process
 * registry. The two table tests read literal JSON and compare the rewritten text or the error
 * message exactly, so key order and the choice between null and a left-out key count as behaviour.
 * The last test gives an executor a context whose registry and output writer lead to the same
 * registry object. Registration, output and exit therefore meet under one process id, and the test
 * reads the outcome back from there.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/processes_in_memory.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::tasks {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Returns the text that was written, not the text given, because the writer may add or drop keys.
// The check inside reads the written text again and needs it to equal the first value, so such a
// change of form must not change the record.
template <class T>
std::string round_trip(std::string_view text) {
  const T value = from_json_text<T>(text);
  const std::string written = to_json_string(value);
  EXPECT_EQ(from_json_text<T>(written), value) << written;
  return written;
}

TEST(TaskRecords, Forms) {
  struct Case {
    const char* name;
    // A pointer to one instance of the template hides the record type, so a single table can hold
    // rows for different records.
    std::string (*trip)(std::string_view);
    const char* text;
    const char* written;
  };
  // The two texts differ where reading fills something in. A spec without metadata is written with
  // "metadata":null, while its absent timeout stays out; a missing dropped_bytes comes back as 0.
  // The cancelled row goes the other way: "reason":null is read as absent and the key is dropped.
  const Case cases[] = {
      {"spec without metadata", &round_trip<TaskSpec>,
       R"({"kind":"process","description":"Run","input_schema":{"type":"object"}})",
       R"({"kind":"process","description":"Run","input_schema":{"type":"object"},"metadata":null})"},
      {"spec with timeout", &round_trip<TaskSpec>,
       R"({"kind":"k","description":"d","input_schema":true,"default_timeout_seconds":60,"metadata":[1]})",
       R"({"kind":"k","description":"d","input_schema":true,"default_timeout_seconds":60,"metadata":[1]})"},
      {"queued handle", &round_trip<TaskHandle>,
       R"({"task_id":"t1","executor_id":"process","spec":{"kind":"process","description":"d","input_schema":null},)"
       R"("state":"queued","created_at":"2024-01-01T00:00:00Z"})",
       R"({"task_id":"t1","executor_id":"process","spec":{"kind":"process","description":"d","input_schema":null,)"
       R"("metadata":null},"state":"queued","created_at":"2024-01-01T00:00:00Z","started_at":null,"finished_at":null})"},
      {"empty result", &round_trip<TaskExecutionResult>, "{}", R"({"payload":null})"},
      {"completed without code", &round_trip<TaskCompleted>, R"({"task_id":"t","timestamp":"2024-01-01T00:00:00Z"})",
       R"({"task_id":"t","payload":null,"timestamp":"2024-01-01T00:00:00Z"})"},
      {"output without dropped bytes", &round_trip<TaskOutput>,
       R"({"task_id":"t","stream":"log","chunk":"c","thread_id":"th","timestamp":"2024-01-01T00:00:00Z"})",
       R"({"task_id":"t","stream":"log","chunk":"c","dropped_bytes":0,"thread_id":"th","timestamp":"2024-01-01T00:00:00Z"})"},
      {"started without queue depth", &round_trip<TaskStarted>,
       R"({"task_id":"t","executor_id":"e","task_kind":"k","turn_id":"u","timestamp":"2024-01-01T00:00:00Z"})",
       R"({"task_id":"t","executor_id":"e","task_kind":"k","queue_depth":0,"turn_id":"u","timestamp":"2024-01-01T00:00:00Z"})"},
      {"failed, minimal", &round_trip<TaskFailed>, R"({"task_id":"t","error":"e","timestamp":"2024-01-01T00:00:00Z"})",
       R"({"task_id":"t","error":"e","timestamp":"2024-01-01T00:00:00Z"})"},
      {"failed, deadline", &round_trip<TaskFailed>,
       R"({"task_id":"t","error":"e","error_kind":"deadline_timeout","partial_result":"half","timestamp":"2024-01-01T00:00:00Z"})",
       R"({"task_id":"t","error":"e","error_kind":"deadline_timeout","partial_result":"half","timestamp":"2024-01-01T00:00:00Z"})"},
      {"cancelled", &round_trip<TaskCancelled>, R"({"reason":null,"task_id":"t","timestamp":"2024-01-01T00:00:00Z"})",
       R"({"task_id":"t","timestamp":"2024-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trip(c.text), c.written) << c.name;
}

TEST(TaskRecords, Refusals) {
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // Messages are compared whole, so the order of the names in a list of variants matters too.
  // 2147483648 is 2^31, one above the largest i32, and must be refused rather than wrapped to a
  // negative exit code. A repeated task_id is an error; neither value wins.
  const Case cases[] = {
      {"spec without schema", &read_error<TaskSpec>, R"({"kind":"k","description":"d"})", "missing field `input_schema`"},
      {"failed without error", &read_error<TaskFailed>, R"({"task_id":"t","timestamp":"2024-01-01T00:00:00Z"})",
       "missing field `error`"},
      {"capitalised state", &read_error<TaskState>, R"("Cancelled")",
       "unknown variant `Cancelled`, expected one of `queued`, `running`, `completed`, `failed`, `cancelled`"},
      {"result as text", &read_error<TaskExecutionResult>, R"("ok")",
       "invalid type: string \"ok\", expected struct TaskExecutionResult"},
      {"handle duplicate", &read_error<TaskHandle>,
       R"({"task_id":"a","task_id":"b","executor_id":"e","spec":{"kind":"k","description":"d","input_schema":{}},"state":"running","created_at":"2024-01-01T00:00:00Z"})",
       "duplicate field `task_id`"},
      {"exit code beyond i32", &read_error<TaskExecutionResult>, R"({"exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
  EXPECT_TRUE(is_final(TaskState::Cancelled));
  EXPECT_FALSE(is_final(TaskState::Running));
}

// A writer that feeds a process's output into the registry, as the runner's
// writer does for a task that runs a registered process.
class RegistryWriter final : public TaskOutputWriter {
 public:
  // The process id is fixed here, so it must equal the one the executor registers, or the output
  // goes to another id.
  RegistryWriter(std::shared_ptr<processes::ProcessRegistrySink> registry, std::string process_id)
      : registry_(std::move(registry)), process_id_(std::move(process_id)) {}
  // Keeps a copy of the chunk for inspection, then passes the chunk on to the registry under the
  // fixed process id.
  kelvo_base::Task<void> write(TaskOutputStream stream, std::string chunk) override {
    {
      // The inner block releases the lock before the co_await below. A coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      // This has to be a copy, since the chunk is moved into the registry record further down.
      written.push_back(chunk);
    }
    processes::ProcessOutput out;
    out.process_id = process_id_;
    out.stream = stream;
    out.chunk = std::move(chunk);
    co_await registry_->append_process_output(std::move(out));
  }
  // Guards the list of written chunks, which is filled from whichever thread runs write.
  std::mutex mutex_;
  std::vector<std::string> written;

 private:
  std::shared_ptr<processes::ProcessRegistrySink> registry_;
  std::string process_id_;
};

class EchoExecutor final : public TaskExecutor {
 public:
  std::string id() const override { return "echo"; }
  // The values are positional and so depend on the member order of TaskSpec.
  TaskSpec spec() const override { return {"echo", "Echoes its input", kelvo_base::Json::object(), 5, {}}; }
  // Plays a whole process life without starting one: register as running, write two chunks, mark
  // as exited, return the input as the payload. The parameters are taken by value so that they
  // live in the coroutine frame across the suspensions.
  kelvo_base::Task<TaskExecutionResult> execute(TaskExecutionContext context, kelvo_base::Json input) override {
    processes::ProcessDescriptor p;
    // Task "t1" gives "proc-t1", the id the test also hands to its writer.
    p.process_id = "proc-" + context.task_id;
    p.origin = processes::ProcessOrigin::BackgroundTask;
    p.state = processes::Running{};
    // The arguments look like a credential on purpose of the check below: the registry's summary
    // must not show them.
    p.command = {"echo", "--token", "abc"};
    p.task_id = context.task_id;
    p.stoppable = true;
    // Registration comes before the writes, so the id they name is already known to the registry.
    co_await context.process_registry->register_process(std::move(p), nullptr);
    co_await context.output->write(TaskOutputStream::Stdout, "out");
    co_await context.output->write(TaskOutputStream::Log, "done");
    // The id is built again from the task id because the descriptor was moved away above.
    co_await context.process_registry->mark_process_exited("proc-" + context.task_id, 0);
    co_return TaskExecutionResult{0, std::move(input)};
  }
};

// Covers the path from executor through writer to registry, with the final state read from the
// registry alone.
TEST(TaskExecutor, RunsThroughContextServices) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  auto registry = std::make_shared<processes::InMemoryProcessRegistry>();
  auto writer = std::make_shared<RegistryWriter>(registry, "proc-t1");
  TaskExecutionContext context;
  context.task_id = "t1";
  // The writer and the context share one registry, so output and registration land in the same
  // place.
  context.output = writer;
  context.process_registry = registry;
  EchoExecutor executor;
  // Blocks until the coroutine has finished, so the checks below see the complete run.
  const TaskExecutionResult result =
      runtime.block_on(executor.execute(context, kelvo_base::parse_json(R"({"say":"hi"})")));
  runtime.stop();
  EXPECT_EQ(result, (TaskExecutionResult{0, kelvo_base::parse_json(R"({"say":"hi"})")}));
  const auto proc = registry->get("proc-t1");
  // Stops the test here if the process is not found, since the next lines dereference the result.
  ASSERT_TRUE(proc);
  // The program name stays and each of the two arguments is replaced, the flag as well as its
  // value.
  EXPECT_EQ(proc->command_summary, "echo <redacted> <redacted>");
  // Only the Stdout chunk is in this tail; "done" was written to Log and must not be mixed in.
  EXPECT_EQ(proc->stdout_tail, "out");
  EXPECT_FALSE(proc->stderr_tail);
  EXPECT_EQ(proc->state, processes::ProcessState(processes::Exited{0}));
  // The full output keeps both chunks, the Log one included.
  EXPECT_EQ(registry->output("proc-t1").size(), 2u);
}

}  // namespace
}  // namespace kelvo_api::tasks
