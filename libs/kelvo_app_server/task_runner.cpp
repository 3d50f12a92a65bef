/*
 * Runs background tasks through executors chosen by id, with a cap on how many run at once.
 * submit() records a task as queued and spawns run(), which waits for a permit, marks the task
 * running, awaits the executor and publishes the outcome; output comes back through a writer into
 * append_output(). The task records and the accepting flag are shared under one mutex, which is
 * released before anything is awaited. Completion, failure and cancellation compete for the final
 * state: whoever sets it first under the mutex publishes the final event, and the others back off.
 * drain() refuses new tasks, stops processes and cancels what is left.
 */
#include "kelvo_app_server/task_runner.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kelvo_app_server/payload_event.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/async/wait.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_app_server {

namespace tk = kelvo_api::tasks;
using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;

// A counting semaphore whose waiters get their permit in the order they asked.
// A waiter whose task is aborted leaves the queue; a permit handed to a task
// that was aborted before it resumed is passed on, never lost.
class ServerTaskRunner::Permits {
 public:
  // Move-only ownership of one permit, given back by the destructor. That covers a normal end, an
  // exception and the destruction of an aborted coroutine's frame alike.
  class Permit {
   public:
    explicit Permit(Permits* owner) noexcept : owner_(owner) {}
    // The source is left with a null owner, so its destructor releases nothing and the permit is
    // counted once.
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    Permits* owner_;
  };

  // A limit of 0 is raised to 1; with no permit at all, no task could ever start.
  explicit Permits(std::size_t count) : free_(std::max<std::size_t>(count, 1)) {}

  kelvo_base::Task<Permit> acquire() {
    kelvo_base::detail::Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      // The queue must be empty too, so that a newcomer cannot overtake tasks that asked earlier.
      if (free_ > 0 && waiters_.empty()) {
        --free_;
        co_return Permit(this);
      }
      // The waiter joins the queue under the same lock that saw no free permit. Otherwise a
      // release in between would find nobody to wake and this task could sleep on beside a free
      // permit.
      waiter.arm(waiters_, mutex_, &Permits::pass_on, this);
    }
    // Awaited without the mutex, because release() has to take it to wake this waiter.
    co_await waiter.wait();
    // release() handed its permit straight to this waiter.
    co_return Permit(this);
  }

 private:
  void release() noexcept {
    std::lock_guard lock(mutex_);
    // A permit given to a waiter is not added to free_. With one permit, A running and B waiting,
    // A's release leaves free_ at 0 and B resumes as the holder; a task C asking before B resumes
    // still sees 0 and queues up.
    if (!waiters_.wake_one()) ++free_;
  }
  static void pass_on(void* self, int) { static_cast<Permits*>(self)->release(); }

  std::mutex mutex_;
  std::size_t free_;
  kelvo_base::detail::WaitQueue waiters_;
};

// What the runner keeps for one task, read and changed under the runner's mutex_. Holding it does
// not mean the task is alive: the record stays after the final state, so list(), get() and logs()
// can still answer.
struct ServerTaskRunner::Record {
  tk::TaskHandle handle;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::deque<TaskLogEntry> log;
  // Sum of the chunk sizes in log; it has to change with every push and pop, since trimming goes
  // by it.
  std::size_t log_bytes = 0;
  // Running total of bytes lost from the log, both cut from long chunks and dropped with old
  // entries.
  std::uint64_t dropped_bytes = 0;
  // Filled in by submit() after the spawn, so it can still be invalid while the task is already
  // known.
  kelvo_base::JoinHandle<void> join;
};

namespace {

// The output end given to an executor. It holds the runner weakly, so an executor that keeps the
// writer after its run does not keep the runner alive; chunks written once the runner is gone are
// discarded.
class RunnerOutputWriter final : public tk::TaskOutputWriter {
 public:
  RunnerOutputWriter(std::weak_ptr<ServerTaskRunner> runner, std::string task_id)
      : runner_(std::move(runner)), task_id_(std::move(task_id)) {}
  kelvo_base::Task<void> write(tk::TaskOutputStream stream, std::string chunk) override {
    if (auto runner = runner_.lock()) co_await runner->append_output(task_id_, stream, std::move(chunk));
  }

 private:
  std::weak_ptr<ServerTaskRunner> runner_;
  std::string task_id_;
};

}  // namespace

ServerTaskRunner::ServerTaskRunner(const std::vector<std::shared_ptr<tk::TaskExecutor>>& executors,
                                   ServerProcessRegistry::Emitter emitter,
                                   std::shared_ptr<ServerProcessRegistry> processes,
                                   std::size_t max_concurrent_tasks)
    : events_(std::move(emitter)),
      processes_(std::move(processes)),
      permits_(std::make_unique<Permits>(max_concurrent_tasks)) {
  for (const auto& executor : executors) {
    // Null entries are skipped. If two executors share an id, emplace keeps the first.
    if (executor) executors_.emplace(executor->id(), executor);
  }
}

// Defined here because destroying the unique_ptrs needs the complete Permits and Record types.
ServerTaskRunner::~ServerTaskRunner() = default;

kelvo_base::Task<void> ServerTaskRunner::publish(KelvoEvent event) const {
  auto publishing = events_.publish(std::move(event));
  co_await std::move(publishing);
}

void ServerTaskRunner::quiesce() noexcept {
  // Uses the mutex under which submit() checks the flag: once this returns, a submission has
  // either left its record in tasks_ or will be refused. Tasks already recorded go on.
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

// Returns a snapshot taken at queueing time: its state is Queued even if the run has moved on by
// then; get() gives the current one. Throws, leaving no record, when the runner no longer accepts
// tasks or the executor id is unknown.
kelvo_base::Task<tk::TaskHandle> ServerTaskRunner::submit(TaskSubmitOptions options) {
  std::shared_ptr<tk::TaskExecutor> executor;
  tk::TaskHandle handle;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) throw kelvo_base::Error("background runner is quiescing and cannot accept new tasks");
    auto found = executors_.find(options.executor_id);
    if (found == executors_.end()) {
      throw kelvo_base::Error("unknown task executor " + kelvo_base::debug_quote(options.executor_id));
    }
    executor = found->second;
    handle.task_id = kelvo_base::new_uuid_v4();
    handle.executor_id = options.executor_id;
    handle.spec = executor->spec();
    handle.state = tk::TaskState::Queued;
    handle.created_at = kelvo_base::DateTime::now_utc();
    auto record = std::make_unique<Record>();
    record->handle = handle;
    record->thread_id = options.thread_id;
    record->turn_id = options.turn_id;
    // The record must exist before the spawn, because run() looks its task up and ends silently if
    // it is not there.
    tasks_.emplace(handle.task_id, std::move(record));
  }
  tk::TaskExecutionContext context;
  context.task_id = handle.task_id;
  context.thread_id = options.thread_id;
  context.turn_id = options.turn_id;
  context.workspace_root = options.workspace;
  context.runner_destination = options.runner_destination;
  // weak_from_this() here and shared_from_this() below require the runner to be owned by a
  // shared_ptr.
  context.output = std::make_shared<RunnerOutputWriter>(weak_from_this(), handle.task_id);
  context.process_registry = processes_;
  // The stop periods of the lifecycle settings, for executors that end
  // processes (SIGTERM, the grace period, SIGKILL, the kill period).
  context.extra = kelvo_base::Json::object();
  context.process_grace_timeout = process_grace_;
  context.process_kill_timeout = process_kill_;
  auto ex = co_await boost::asio::this_coro::executor;
  // run() gets its own shared_ptr to the runner, so the runner and its permits outlive the run
  // even if other owners let go.
  auto join = kelvo_base::spawn(ex, run(shared_from_this(), handle.task_id, executor, std::move(context),
                                        std::move(options.input), options.deadline));
  {
    std::lock_guard lock(mutex_);
    // Needs a second lock, as the join handle exists only after the spawn. A cancel arriving
    // earlier finds no valid handle and just sets the final state, which run() checks once it has
    // its permit.
    if (auto found = tasks_.find(handle.task_id); found != tasks_.end()) found->second->join = std::move(join);
  }
  co_return handle;
}

// The body of one task, from waiting for a permit to the final event. Static with an explicit
// self, so the coroutine frame holds the runner. After each await that can let a cancel in, the
// record is looked up again under the lock and a final state ends the run without another event.
kelvo_base::Task<void> ServerTaskRunner::run(std::shared_ptr<ServerTaskRunner> self, std::string task_id,
                                             std::shared_ptr<tk::TaskExecutor> executor,
                                             tk::TaskExecutionContext context, kelvo_base::Json input,
                                             std::optional<kelvo_base::DateTime> deadline) {
  // Held until the run ends; a task cancelled while it waits never starts.
  auto permit = co_await self->permits_->acquire();
  tk::TaskStarted started;
  {
    std::lock_guard lock(self->mutex_);
    auto found = self->tasks_.find(task_id);
    // A cancel may have come while the task was queued. Returning destroys the permit, which
    // passes to the next waiter.
    if (found == self->tasks_.end() || tk::is_final(found->second->handle.state)) co_return;
    std::uint64_t queued = 0;
    for (const auto& [id, record] : self->tasks_) {
      if (record->handle.state == tk::TaskState::Queued) ++queued;
    }
    auto& handle = found->second->handle;
    handle.state = tk::TaskState::Running;
    handle.started_at = kelvo_base::DateTime::now_utc();
    // This task is still marked Queued during the count above, hence the minus one: with three
    // queued tasks including this one, the event reports 2 still waiting.
    started = tk::TaskStarted{task_id, handle.executor_id, handle.spec.kind, queued > 0 ? queued - 1 : 0,
                              context.thread_id, context.turn_id, *handle.started_at};
  }
  auto started_event = event_of(EventKind::TaskStarted, started);
  // Published before the executor runs, so the start event is handed over ahead of the output the
  // executor writes.
  co_await self->publish(std::move(started_event));

  std::optional<tk::TaskExecutionResult> result;
  std::optional<std::string> error;
  bool expired = false;
  try {
    if (deadline) {
      // The deadline is a wall-clock time, turned once into a remaining span on the steady clock.
      // Waiting for a permit uses it up: with a deadline 30 s after submission and 12 s in the
      // queue, the executor gets 18 s. A deadline already past gives a limit of zero rather than a
      // negative one.
      auto left = deadline->to_time_point<std::chrono::system_clock::time_point>() - std::chrono::system_clock::now();
      auto limit = std::max<std::chrono::steady_clock::duration>(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), std::chrono::steady_clock::duration::zero());
      auto bounded = kelvo_base::timeout(limit, executor->execute(context, std::move(input)));
      result = co_await std::move(bounded);
    } else {
      auto running = executor->execute(context, std::move(input));
      result = co_await std::move(running);
    }
  } catch (const kelvo_base::TimeoutError&) {
    // Only noted here, since a handler cannot contain co_await; the events are published after the
    // try block.
    expired = true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (expired) {
    // partial_result() locks the mutex itself, so it has to be called before the block below takes
    // it.
    std::string partial = self->partial_result(task_id);
    auto notice = event_of(EventKind::TaskOutput,
                           tk::TaskOutput{task_id, tk::TaskOutputStream::Log,
                                          "task deadline expired; partial result: " + partial, 0, context.thread_id,
                                          context.turn_id, kelvo_base::DateTime::now_utc()});
    co_await self->publish(std::move(notice));
    {
      std::lock_guard lock(self->mutex_);
      auto found = self->tasks_.find(task_id);
      // Checked after the notice was awaited: a cancel in that time has set the state and
      // published its own event, so no failure follows.
      if (found == self->tasks_.end() || tk::is_final(found->second->handle.state)) co_return;
      found->second->handle.state = tk::TaskState::Failed;
      found->second->handle.finished_at = kelvo_base::DateTime::now_utc();
    }
    auto failed = event_of(EventKind::TaskFailed,
                           tk::TaskFailed{task_id, "task deadline expired", std::string("deadline_timeout"), partial,
                                          context.thread_id, context.turn_id, kelvo_base::DateTime::now_utc()});
    co_await self->publish(std::move(failed));
    co_return;
  }
  // A cancelled task already has its final state and its event.
  std::optional<KelvoEvent> ended;
  {
    std::lock_guard lock(self->mutex_);
    auto found = self->tasks_.find(task_id);
    if (found == self->tasks_.end() || tk::is_final(found->second->handle.state)) co_return;
    auto& handle = found->second->handle;
    handle.finished_at = kelvo_base::DateTime::now_utc();
    if (result) {
      handle.state = tk::TaskState::Completed;
      ended = event_of(EventKind::TaskCompleted, tk::TaskCompleted{task_id, result->exit_code, result->payload,
                                                                   context.thread_id, context.turn_id,
                                                                   *handle.finished_at});
    } else {
      handle.state = tk::TaskState::Failed;
      ended = event_of(EventKind::TaskFailed, tk::TaskFailed{task_id, error.value_or("task failed"), std::nullopt,
                                                             std::nullopt, context.thread_id, context.turn_id,
                                                             *handle.finished_at});
    }
  }
  // ended is always set here: both branches above fill it, and the other way out of the block
  // returns.
  co_await self->publish(std::move(*ended));
}

// Stores a chunk in the task's bounded log, copies it to the task's process and publishes it. The
// log may lose bytes, but the event and the process receive the whole chunk. Throws for an unknown
// task id.
kelvo_base::Task<void> ServerTaskRunner::append_output(std::string task_id, tk::TaskOutputStream stream,
                                                       std::string chunk) {
  tk::TaskOutput output;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(task_id);
    if (found == tasks_.end()) throw kelvo_base::Error("unknown task " + kelvo_base::debug_quote(task_id));
    Record& record = *found->second;
    auto now = kelvo_base::DateTime::now_utc();
    std::uint64_t dropped = 0;
    // A chunk longer than the log keeps its tail, cut where a character
    // starts; then the oldest entries go until the log fits.
    std::string kept = chunk;
    if (kept.size() > kLogCapacityBytes) {
      // With a chunk 5 bytes over the capacity the cut starts at 5. If byte 5 is a UTF-8
      // continuation byte (10xxxxxx) and byte 6 is not, the cut moves to 6 and 6 bytes count as
      // dropped.
      std::size_t cut = kept.size() - kLogCapacityBytes;
      while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
      dropped += cut;
      kept.erase(0, cut);
    }
    record.log.push_back({stream, std::move(kept), now});
    record.log_bytes += record.log.back().chunk.size();
    // The newest entry was cut to the capacity above, so it fits on its own and the loop always
    // leaves it in place.
    while (record.log_bytes > kLogCapacityBytes && record.log.size() > 1) {
      record.log_bytes -= record.log.front().chunk.size();
      dropped += record.log.front().chunk.size();
      record.log.pop_front();
    }
    record.dropped_bytes += dropped;
    // The event carries only the bytes dropped by this call, while the record keeps the total. The
    // original chunk can be moved now because the log works on its own copy.
    output = tk::TaskOutput{task_id, stream, std::move(chunk), dropped, record.thread_id, record.turn_id, now};
  }
  // The task's process, if it registered one, gets the chunk as its output.
  if (processes_) {
    // Runs after the lock is released, since appending is awaited. Only the first process listed
    // with this task id gets the chunk.
    for (const auto& process : processes_->list(true)) {
      if (process.task_id != task_id) continue;
      try {
        auto appending = processes_->append_process_output(kelvo_api::processes::ProcessOutput{
            process.process_id, stream, output.chunk, output.dropped_bytes, output.thread_id, output.turn_id,
            output.timestamp});
        co_await std::move(appending);
      } catch (const std::exception&) {
        // the task's log and event keep the chunk; only the process's copy misses it
      }
      break;
    }
  }
  auto event = event_of(EventKind::TaskOutput, output);
  co_await publish(std::move(event));
}

// Sums up what a timed-out task has written: the last three log entries joined by line breaks,
// plus a note when bytes were dropped. Locks mutex_, so callers must not hold it.
std::string ServerTaskRunner::partial_result(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end() || found->second->log.empty()) return "no task output captured before timeout";
  const auto& log = found->second->log;
  std::string out;
  // With 5 entries this starts at index 2 and takes 2, 3 and 4; with 3 or fewer it starts at 0.
  std::size_t first = log.size() > 3 ? log.size() - 3 : 0;
  for (std::size_t i = first; i < log.size(); ++i) {
    if (i != first) out += "\n";
    out += log[i].chunk;
  }
  if (found->second->dropped_bytes > 0) {
    out += "\n... " + std::to_string(found->second->dropped_bytes) + " bytes dropped";
  }
  return out;
}

// Returns copies, so callers can read them without the lock; later state changes do not show in
// them. The order is that of the map, not of submission.
std::vector<tk::TaskHandle> ServerTaskRunner::list() const {
  std::lock_guard lock(mutex_);
  std::vector<tk::TaskHandle> out;
  for (const auto& [id, record] : tasks_) out.push_back(record->handle);
  return out;
}

std::optional<tk::TaskHandle> ServerTaskRunner::get(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return std::nullopt;
  return found->second->handle;
}

// The retained log, oldest first, with the total of dropped bytes. nullopt means an unknown task,
// whereas a task without output gives an empty vector.
std::optional<std::pair<std::vector<TaskLogEntry>, std::uint64_t>> ServerTaskRunner::logs(
    const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return std::nullopt;
  return std::make_pair(std::vector<TaskLogEntry>(found->second->log.begin(), found->second->log.end()),
                        found->second->dropped_bytes);
}

// The one place that sets Cancelled; the caller must hold mutex_. Returns the event to publish, or
// nullopt when the task had already ended, so cancel() and drain() cannot both report the same
// task.
std::optional<tk::TaskCancelled> ServerTaskRunner::cancel_locked(Record& record, const std::string& task_id,
                                                                  std::optional<std::string> reason) {
  if (tk::is_final(record.handle.state)) return std::nullopt;
  record.handle.state = tk::TaskState::Cancelled;
  record.handle.finished_at = kelvo_base::DateTime::now_utc();
  // The state is set before the abort, so a run that still gets to continue finds it final and
  // stays silent.
  if (record.join.valid()) record.join.abort();
  return tk::TaskCancelled{task_id, std::move(reason), record.thread_id, record.turn_id, *record.handle.finished_at};
}

// False means the task had already ended, which is no error; an unknown id throws. The event is
// published after the lock is released.
kelvo_base::Task<bool> ServerTaskRunner::cancel(std::string task_id, std::optional<std::string> reason) {
  std::optional<tk::TaskCancelled> cancelled;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(task_id);
    if (found == tasks_.end()) throw kelvo_base::Error("unknown task " + kelvo_base::debug_quote(task_id));
    cancelled = cancel_locked(*found->second, task_id, std::move(reason));
  }
  if (!cancelled) co_return false;
  auto event = event_of(EventKind::TaskCancelled, *cancelled);
  co_await publish(std::move(event));
  co_return true;
}

bool ServerTaskRunner::acts_on(const kelvo_api::events::EventEnvelope& envelope) const noexcept {
  // Without a thread id there is nothing to match tasks against, so such an event is ignored.
  if (!cancel_on_session_end_ || !envelope.thread_id) return false;
  const std::string& kind = envelope.kind;
  return kind == "turn.completed" || kind == "turn.failed" || kind == "turn.interrupted" || kind == "session.ended";
}

// Cancels the unfinished tasks of the thread whose turn or session has ended. Tasks submitted
// without a thread id never match and keep running.
kelvo_base::Task<void> ServerTaskRunner::handle_event(std::shared_ptr<const kelvo_api::events::EventEnvelope> envelope) {
  if (!envelope || !acts_on(*envelope)) co_return;
  // The ids are collected first because cancel() takes the same non-recursive mutex and awaits. A
  // task that ends in between simply makes cancel() return false.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : tasks_) {
      if (!tk::is_final(record->handle.state) && record->thread_id == envelope->thread_id) ids.push_back(id);
    }
  }
  for (const std::string& id : ids) {
    auto cancelling = cancel(id, std::string("session ended"));
    co_await std::move(cancelling);
  }
}

// Polls the registry until no process is listed or the time is up, and returns the ids still
// listed; an empty result means success. A timeout of zero checks once without sleeping.
kelvo_base::Task<std::vector<std::string>> ServerTaskRunner::wait_for_active_processes(
    std::chrono::milliseconds timeout) const {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::string> active;
    if (processes_) {
      for (const auto& process : processes_->list(false)) active.push_back(process.process_id);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (active.empty() || elapsed >= timeout) co_return active;
    // The pause is at most 10 ms and never longer than the time left: with 4 ms to go it sleeps 4
    // ms.
    auto pause = kelvo_base::sleep(std::min<std::chrono::steady_clock::duration>(timeout - elapsed,
                                                                                 std::chrono::milliseconds(10)));
    co_await std::move(pause);
  }
}

// Shuts the runner down in stages: refuse new tasks, stop processes, wait for them, cancel
// unfinished tasks, then wait again with whatever time remains. Tasks are cancelled only after the
// waits, so those whose process ends in time can still finish by themselves.
kelvo_base::Task<RunnerDrainReport> ServerTaskRunner::drain(std::optional<std::string> reason,
                                                            std::chrono::milliseconds timeout) {
  auto start = std::chrono::steady_clock::now();
  auto left = [&] {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Clamped at zero, so a budget that is used up turns later waits into a single check.
    return std::max(timeout - elapsed, std::chrono::milliseconds::zero());
  };
  RunnerDrainReport report;
  {
    std::lock_guard lock(mutex_);
    // Closing the door and listing the unfinished tasks happen under one lock, so no task can slip
    // in between and be missed.
    accepting_ = false;
    for (const auto& [id, record] : tasks_) {
      if (!tk::is_final(record->handle.state)) report.quiesced_task_ids.push_back(id);
    }
  }
  if (processes_) {
    for (const std::string& id : processes_->stoppable_ids()) {
      try {
        auto stopping = processes_->stop(id, reason);
        auto result = co_await std::move(stopping);
        if (result.stopped) report.stopped_process_ids.push_back(id);
      } catch (const std::exception&) {
        // a process that could not be stopped is left out of the stopped ids
      }
    }
  }
  // If the stops take no time, a timeout of 10 s with a grace period of 2 s and a kill period of 3
  // s waits up to 2 s here, up to 3 s next, and leaves about 5 s for the last wait.
  auto first = wait_for_active_processes(std::min(timeout, process_grace_));
  auto remaining = co_await std::move(first);
  if (!remaining.empty()) {
    auto second = wait_for_active_processes(std::min(left(), process_kill_));
    remaining = co_await std::move(second);
  }
  for (const std::string& id : report.quiesced_task_ids) {
    std::optional<tk::TaskCancelled> cancelled;
    {
      std::lock_guard lock(mutex_);
      if (auto found = tasks_.find(id); found != tasks_.end()) cancelled = cancel_locked(*found->second, id, reason);
    }
    // The task ended by itself since the list was made; it stays among the quiesced ids but is not
    // reported as cancelled.
    if (!cancelled) continue;
    report.cancelled_task_ids.push_back(id);
    auto event = event_of(EventKind::TaskCancelled, *cancelled);
    co_await publish(std::move(event));
  }
  if (!remaining.empty()) {
    // Cancelling tasks may have let go of more processes, so the rest of the budget goes into one
    // more wait before the leftovers are reported.
    auto last = wait_for_active_processes(left());
    remaining = co_await std::move(last);
  }
  report.remaining_process_ids = std::move(remaining);
  co_return report;
}

}  // namespace kelvo_app_server
