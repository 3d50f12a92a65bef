// Background tasks: units of work that run outside a turn (a background
// process, an automation run, a task offered by a process extension). An
// executor declares its tasks with a TaskSpec and runs them through
// TaskExecutor::execute, streaming output through a TaskOutputWriter; the
// background task runner tracks each as a TaskHandle and publishes the
// events below. Keys are snake_case.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/processes.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::remote_runner {
class RemoteRunnerSession;
}

namespace kelvo_api::tasks {

using processes::TaskOutputStream;

// What an executor declares about the tasks it runs.
struct TaskSpec {
  std::string kind;  // the executors of the system use their id ("process", "automation.run")
  std::string description;
  kelvo_base::Json input_schema;  // JSON Schema of the accepted input
  std::optional<std::uint64_t> default_timeout_seconds;
  kelvo_base::Json metadata;  // free-form; a missing key reads as null
  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskSpec>) {
  using kelvo_base::field;
  using S = TaskSpec;
  return kelvo_base::record<S>("TaskSpec", field("kind", &S::kind), field("description", &S::description),
                               field("input_schema", &S::input_schema),
                               field("default_timeout_seconds", &S::default_timeout_seconds).skip_if_absent(),
                               field("metadata", &S::metadata).with_default());
}

enum class TaskState : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
constexpr auto json_enum(kelvo_base::JsonTag<TaskState>) {
  using S = TaskState;
  return kelvo_base::enum_names<S>("TaskState", {{S::Queued, "queued"},
                                                 {S::Running, "running"},
                                                 {S::Completed, "completed"},
                                                 {S::Failed, "failed"},
                                                 {S::Cancelled, "cancelled"}});
}

// Completed, failed and cancelled are final.
constexpr bool is_final(TaskState state) noexcept {
  return state == TaskState::Completed || state == TaskState::Failed || state == TaskState::Cancelled;
}

// One task as the runner lists it. The two optional times are always
// written, null until set.
struct TaskHandle {
  std::string task_id;  // unique in the runner
  std::string executor_id;
  TaskSpec spec;
  TaskState state = TaskState::Queued;
  kelvo_base::DateTime created_at;                  // submitted
  std::optional<kelvo_base::DateTime> started_at;   // executor called
  std::optional<kelvo_base::DateTime> finished_at;  // reached a final state
  friend bool operator==(const TaskHandle&, const TaskHandle&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskHandle>) {
  using kelvo_base::field;
  using H = TaskHandle;
  return kelvo_base::record<H>("TaskHandle", field("task_id", &H::task_id), field("executor_id", &H::executor_id),
                               field("spec", &H::spec), field("state", &H::state),
                               field("created_at", &H::created_at), field("started_at", &H::started_at),
                               field("finished_at", &H::finished_at));
}

// What an executor returns on success. Read from process extensions' answers
// (an empty object gives no code and a null payload).
struct TaskExecutionResult {
  std::optional<std::int32_t> exit_code;  // for tasks that end like a process
  kelvo_base::Json payload;
  friend bool operator==(const TaskExecutionResult&, const TaskExecutionResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskExecutionResult>) {
  using kelvo_base::field;
  using R = TaskExecutionResult;
  return kelvo_base::record<R>("TaskExecutionResult", field("exit_code", &R::exit_code).skip_if_absent(),
                               field("payload", &R::payload).with_default());
}

// Where a running task's output goes. Shared and callable from any thread;
// standard output and standard error are often written from two tasks at
// once, and each write is applied whole.
class TaskOutputWriter {
 public:
  virtual ~TaskOutputWriter() = default;

  // Appends the chunk to the task's retained output and publishes
  // "task.output"; when the task runs a registered process the chunk is that
  // process's output too ("stdout" and "stderr" renew its tails, "log" does
  // not). Throws kelvo_base::Error when the write fails; the executor
  // decides whether to go on.
  virtual kelvo_base::Task<void> write(TaskOutputStream stream, std::string chunk) = 0;
};

// What the runner hands an executor with the task input; no JSON form. The
// shared members are shared with the runner.
struct TaskExecutionContext {
  std::string task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> workspace_root;  // a folder path
  std::optional<remote_runner::RunnerDestination> runner_destination;
  kelvo_base::Json extra;  // further data of the runner's own choosing
  // How long an executor waits after SIGTERM, then after SIGKILL, when it
  // stops a process it started; from the runner's lifecycle settings. None
  // leaves the executor's own periods.
  std::optional<std::chrono::milliseconds> process_grace_timeout;
  std::optional<std::chrono::milliseconds> process_kill_timeout;
  std::shared_ptr<TaskOutputWriter> output;
  std::shared_ptr<remote_runner::RemoteRunnerSession> runner_session;
  std::shared_ptr<processes::ProcessRegistrySink> process_registry;  // where started processes are registered
};

// One kind of background work, registered with the runner under its id.
// Shared and callable from any thread; may run several tasks at once, each
// with its own context.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;

  // Constant for the executor's life; tasks name their executor by it.
  virtual std::string id() const = 0;
  // The same on every call.
  virtual TaskSpec spec() const = 0;
  // Runs one task to its end, writing output through context.output and
  // registering the processes it starts with context.process_registry when
  // one is given. Throws kelvo_base::Error to end the task as failed with
  // the error's text. Cancelled with the task.
  virtual kelvo_base::Task<TaskExecutionResult> execute(TaskExecutionContext context, kelvo_base::Json input) = 0;
};

// ---------------------------------------------------------------------------
// Event payloads

// "task.started"
struct TaskStarted {
  std::string task_id;
  std::string executor_id;
  std::string task_kind;  // the kind of the executor's spec
  std::uint64_t queue_depth = 0;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TaskStarted&, const TaskStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskStarted>) {
  using kelvo_base::field;
  using E = TaskStarted;
  return kelvo_base::record<E>("TaskStarted", field("task_id", &E::task_id), field("executor_id", &E::executor_id),
                               field("task_kind", &E::task_kind), field("queue_depth", &E::queue_depth).with_default(),
                               field("thread_id", &E::thread_id).skip_if_absent(),
                               field("turn_id", &E::turn_id).skip_if_absent(), field("timestamp", &E::timestamp));
}

// "task.output"
struct TaskOutput {
  std::string task_id;
  TaskOutputStream stream = TaskOutputStream::Stdout;
  std::string chunk;
  std::uint64_t dropped_bytes = 0;  // output dropped, in no chunk
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TaskOutput&, const TaskOutput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskOutput>) {
  using kelvo_base::field;
  using E = TaskOutput;
  return kelvo_base::record<E>("TaskOutput", field("task_id", &E::task_id), field("stream", &E::stream),
                               field("chunk", &E::chunk), field("dropped_bytes", &E::dropped_bytes).with_default(),
                               field("thread_id", &E::thread_id).skip_if_absent(),
                               field("turn_id", &E::turn_id).skip_if_absent(), field("timestamp", &E::timestamp));
}

// "task.completed": the result's code and payload (always written).
struct TaskCompleted {
  std::string task_id;
  std::optional<std::int32_t> exit_code;
  kelvo_base::Json payload;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TaskCompleted&, const TaskCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskCompleted>) {
  using kelvo_base::field;
  using E = TaskCompleted;
  return kelvo_base::record<E>("TaskCompleted", field("task_id", &E::task_id),
                               field("exit_code", &E::exit_code).skip_if_absent(),
                               field("payload", &E::payload).with_default(),
                               field("thread_id", &E::thread_id).skip_if_absent(),
                               field("turn_id", &E::turn_id).skip_if_absent(), field("timestamp", &E::timestamp));
}

// The error_kind the runner gives a task that ran past its deadline.
inline constexpr std::string_view kDeadlineTimeoutErrorKind = "deadline_timeout";

// "task.failed"
struct TaskFailed {
  std::string task_id;
  std::string error;
  std::optional<std::string> error_kind;      // short machine-readable class
  std::optional<std::string> partial_result;  // output made before the failure
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TaskFailed&, const TaskFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskFailed>) {
  using kelvo_base::field;
  using E = TaskFailed;
  return kelvo_base::record<E>("TaskFailed", field("task_id", &E::task_id), field("error", &E::error),
                               field("error_kind", &E::error_kind).skip_if_absent(),
                               field("partial_result", &E::partial_result).skip_if_absent(),
                               field("thread_id", &E::thread_id).skip_if_absent(),
                               field("turn_id", &E::turn_id).skip_if_absent(), field("timestamp", &E::timestamp));
}

// "task.cancelled"
struct TaskCancelled {
  std::string task_id;
  std::optional<std::string> reason;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TaskCancelled&, const TaskCancelled&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TaskCancelled>) {
  using kelvo_base::field;
  using E = TaskCancelled;
  return kelvo_base::record<E>("TaskCancelled", field("task_id", &E::task_id),
                               field("reason", &E::reason).skip_if_absent(),
                               field("thread_id", &E::thread_id).skip_if_absent(),
                               field("turn_id", &E::turn_id).skip_if_absent(), field("timestamp", &E::timestamp));
}

}  // namespace kelvo_api::tasks
