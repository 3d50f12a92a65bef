// ServerTaskRunner: the app server's background tasks. Each task runs one
// registered task executor outside any turn; its output is kept in a bounded
// log, and its life is announced as "task.started", "task.output",
// "task.completed", "task.failed" or "task.cancelled" on the runner's event
// line (1024 events; publishing never waits on the runtime).
// At most four tasks run at once; the others wait, queued, and start in the
// order they were submitted.
//
// Thread-safe; the table lock is held only to read or change a record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/tasks.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_app_server {

struct TaskSubmitOptions {
  std::string executor_id;
  kelvo_base::Json input;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> workspace;
  std::optional<kelvo_api::remote_runner::RunnerDestination> runner_destination;
  // The run must end by then; past it the run is dropped and the task fails
  // with "task deadline expired".
  std::optional<kelvo_base::DateTime> deadline;
};

// What a drain did: the tasks that were active when it began, those it
// cancelled, the processes it stopped and those still running at its end.
struct RunnerDrainReport {
  std::vector<std::string> quiesced_task_ids;
  std::vector<std::string> cancelled_task_ids;
  std::vector<std::string> stopped_process_ids;
  std::vector<std::string> remaining_process_ids;
};

struct TaskLogEntry {
  kelvo_api::tasks::TaskOutputStream stream;
  std::string chunk;
  kelvo_base::DateTime timestamp;
};

class ServerTaskRunner : public std::enable_shared_from_this<ServerTaskRunner> {
 public:
  static constexpr std::size_t kLogCapacityBytes = 65'536;
  static constexpr std::size_t kMaxConcurrentTasks = 4;

  // Executors with an id already taken are skipped (the first wins). A
  // limit of 0 counts as 1.
  ServerTaskRunner(const std::vector<std::shared_ptr<kelvo_api::tasks::TaskExecutor>>& executors,
                   ServerProcessRegistry::Emitter emitter, std::shared_ptr<ServerProcessRegistry> processes,
                   std::size_t max_concurrent_tasks = kMaxConcurrentTasks);
  ~ServerTaskRunner();

  // Records the task as queued and starts it on the caller's executor.
  // Throws "background runner is quiescing and cannot accept new tasks" or
  // "unknown task executor \"<id>\""; nothing is recorded then.
  kelvo_base::Task<kelvo_api::tasks::TaskHandle> submit(TaskSubmitOptions options);
  // By task id.
  std::vector<kelvo_api::tasks::TaskHandle> list() const;
  std::optional<kelvo_api::tasks::TaskHandle> get(const std::string& task_id) const;
  // The retained log, oldest first, and the bytes dropped from it.
  std::optional<std::pair<std::vector<TaskLogEntry>, std::uint64_t>> logs(const std::string& task_id) const;
  // Cancels a task that has not ended; false for one that has. Throws
  // "unknown task \"<id>\"".
  kelvo_base::Task<bool> cancel(std::string task_id, std::optional<std::string> reason);
  // No new tasks from now on.
  void quiesce() noexcept;

  // The end of a turn or a session ("turn.completed", "turn.failed",
  // "turn.interrupted", "session.ended") cancels its thread's queued and
  // running tasks with the reason "session ended", unless switched off.
  kelvo_base::Task<void> handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope);
  // Whether handle_event would act on the envelope: a cheap test for the
  // feed, which sees every event of the runtime.
  bool acts_on(const kelvo_api::events::EventEnvelope& envelope) const noexcept;
  void set_cancel_tasks_on_session_end(bool cancel) noexcept { cancel_on_session_end_ = cancel; }
  // Refuses new tasks, stops every stoppable process, gives them the grace
  // and then the kill period (bounded by `timeout` in all) and cancels the
  // tasks that were active. Never fails.
  kelvo_base::Task<RunnerDrainReport> drain(std::optional<std::string> reason, std::chrono::milliseconds timeout);
  // The ids of processes still starting, running or stopping once none is
  // left or `timeout` has passed.
  kelvo_base::Task<std::vector<std::string>> wait_for_active_processes(std::chrono::milliseconds timeout) const;
  void set_process_timeouts(std::chrono::milliseconds grace, std::chrono::milliseconds kill) noexcept {
    process_grace_ = grace;
    process_kill_ = kill;
  }

  // A listener of the task events published from now on.
  kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent> subscribe() const { return events_.subscribe(); }

  // For the output writer of a running task.
  kelvo_base::Task<void> append_output(std::string task_id, kelvo_api::tasks::TaskOutputStream stream,
                                       std::string chunk);

 private:
  struct Record;
  class Permits;
  static kelvo_base::Task<void> run(std::shared_ptr<ServerTaskRunner> self, std::string task_id,
                                    std::shared_ptr<kelvo_api::tasks::TaskExecutor> executor,
                                    kelvo_api::tasks::TaskExecutionContext context, kelvo_base::Json input,
                                    std::optional<kelvo_base::DateTime> deadline);
  kelvo_base::Task<void> publish(kelvo_api::events::KelvoEvent event) const;
  std::string partial_result(const std::string& task_id) const;
  // Marks the task cancelled and aborts its run; none when it had ended.
  std::optional<kelvo_api::tasks::TaskCancelled> cancel_locked(Record& record, const std::string& task_id,
                                                                std::optional<std::string> reason);

  std::map<std::string, std::shared_ptr<kelvo_api::tasks::TaskExecutor>, std::less<>> executors_;
  mutable EventLine events_;
  std::shared_ptr<ServerProcessRegistry> processes_;
  std::unique_ptr<Permits> permits_;
  mutable std::mutex mutex_;
  bool accepting_ = true;
  std::atomic<bool> cancel_on_session_end_{true};
  std::chrono::milliseconds process_grace_{250};
  std::chrono::milliseconds process_kill_{1000};
  std::map<std::string, std::unique_ptr<Record>, std::less<>> tasks_;
};

}  // namespace kelvo_app_server
