#include "kelvo_app_server/task_runner.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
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
  class Permit {
   public:
    explicit Permit(Permits* owner) noexcept : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    Permits* owner_;
  };

  explicit Permits(std::size_t count) : free_(std::max<std::size_t>(count, 1)) {}

  kelvo_base::Task<Permit> acquire() {
    kelvo_base::detail::Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0 && waiters_.empty()) {
        --free_;
        co_return Permit(this);
      }
      waiter.arm(waiters_, mutex_, &Permits::pass_on, this);
    }
    co_await waiter.wait();
    // release() handed its permit straight to this waiter.
    co_return Permit(this);
  }

 private:
  void release() noexcept {
    std::lock_guard lock(mutex_);
    if (!waiters_.wake_one()) ++free_;
  }
  static void pass_on(void* self, int) { static_cast<Permits*>(self)->release(); }

  std::mutex mutex_;
  std::size_t free_;
  kelvo_base::detail::WaitQueue waiters_;
};

struct ServerTaskRunner::Record {
  tk::TaskHandle handle;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::deque<TaskLogEntry> log;
  std::size_t log_bytes = 0;
  std::uint64_t dropped_bytes = 0;
  kelvo_base::JoinHandle<void> join;
};

namespace {

template <class T>
KelvoEvent event_of(EventKind kind, const T& payload) {
  return KelvoEvent::from_payload_json(kind, kelvo_base::to_json(payload));
}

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
    : emitter_(std::move(emitter)),
      processes_(std::move(processes)),
      permits_(std::make_unique<Permits>(max_concurrent_tasks)) {
  for (const auto& executor : executors) {
    if (executor) executors_.emplace(executor->id(), executor);
  }
}

ServerTaskRunner::~ServerTaskRunner() = default;

kelvo_base::Task<void> ServerTaskRunner::publish(KelvoEvent event) const {
  if (emitter_) co_await emitter_(std::move(event));
}

void ServerTaskRunner::quiesce() noexcept {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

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
    tasks_.emplace(handle.task_id, std::move(record));
  }
  tk::TaskExecutionContext context;
  context.task_id = handle.task_id;
  context.thread_id = options.thread_id;
  context.turn_id = options.turn_id;
  context.workspace_root = options.workspace;
  context.runner_destination = options.runner_destination;
  context.output = std::make_shared<RunnerOutputWriter>(weak_from_this(), handle.task_id);
  context.process_registry = processes_;
  auto ex = co_await boost::asio::this_coro::executor;
  auto join = kelvo_base::spawn(ex, run(shared_from_this(), handle.task_id, executor, std::move(context),
                                        std::move(options.input)));
  {
    std::lock_guard lock(mutex_);
    if (auto found = tasks_.find(handle.task_id); found != tasks_.end()) found->second->join = std::move(join);
  }
  co_return handle;
}

kelvo_base::Task<void> ServerTaskRunner::run(std::shared_ptr<ServerTaskRunner> self, std::string task_id,
                                             std::shared_ptr<tk::TaskExecutor> executor,
                                             tk::TaskExecutionContext context, kelvo_base::Json input) {
  // Held until the run ends; a task cancelled while it waits never starts.
  auto permit = co_await self->permits_->acquire();
  tk::TaskStarted started;
  {
    std::lock_guard lock(self->mutex_);
    auto found = self->tasks_.find(task_id);
    if (found == self->tasks_.end() || tk::is_final(found->second->handle.state)) co_return;
    std::uint64_t queued = 0;
    for (const auto& [id, record] : self->tasks_) {
      if (record->handle.state == tk::TaskState::Queued) ++queued;
    }
    auto& handle = found->second->handle;
    handle.state = tk::TaskState::Running;
    handle.started_at = kelvo_base::DateTime::now_utc();
    started = tk::TaskStarted{task_id, handle.executor_id, handle.spec.kind, queued > 0 ? queued - 1 : 0,
                              context.thread_id, context.turn_id, *handle.started_at};
  }
  auto started_event = event_of(EventKind::TaskStarted, started);
  co_await self->publish(std::move(started_event));

  std::optional<tk::TaskExecutionResult> result;
  std::optional<std::string> error;
  try {
    result = co_await executor->execute(context, std::move(input));
  } catch (const std::exception& e) {
    error = e.what();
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
  co_await self->publish(std::move(*ended));
}

kelvo_base::Task<void> ServerTaskRunner::append_output(std::string task_id, tk::TaskOutputStream stream,
                                                       std::string chunk) {
  tk::TaskOutput output;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(task_id);
    if (found == tasks_.end()) throw kelvo_base::Error("unknown task " + kelvo_base::debug_quote(task_id));
    Record& record = *found->second;
    auto now = kelvo_base::DateTime::now_utc();
    record.log.push_back({stream, chunk, now});
    record.log_bytes += chunk.size();
    // The oldest entries go first; their bytes are counted as dropped.
    while (record.log_bytes > kLogCapacityBytes && !record.log.empty()) {
      record.log_bytes -= record.log.front().chunk.size();
      record.dropped_bytes += record.log.front().chunk.size();
      record.log.pop_front();
    }
    output = tk::TaskOutput{task_id, stream, std::move(chunk), 0, record.thread_id, record.turn_id, now};
  }
  auto event = event_of(EventKind::TaskOutput, output);
  co_await publish(std::move(event));
}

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

std::optional<std::pair<std::vector<TaskLogEntry>, std::uint64_t>> ServerTaskRunner::logs(
    const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return std::nullopt;
  return std::make_pair(std::vector<TaskLogEntry>(found->second->log.begin(), found->second->log.end()),
                        found->second->dropped_bytes);
}

kelvo_base::Task<bool> ServerTaskRunner::cancel(std::string task_id, std::optional<std::string> reason) {
  tk::TaskCancelled cancelled;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(task_id);
    if (found == tasks_.end()) throw kelvo_base::Error("unknown task " + kelvo_base::debug_quote(task_id));
    Record& record = *found->second;
    if (tk::is_final(record.handle.state)) co_return false;
    record.handle.state = tk::TaskState::Cancelled;
    record.handle.finished_at = kelvo_base::DateTime::now_utc();
    if (record.join.valid()) record.join.abort();
    cancelled = tk::TaskCancelled{task_id, reason, record.thread_id, record.turn_id, *record.handle.finished_at};
  }
  auto event = event_of(EventKind::TaskCancelled, cancelled);
  co_await publish(std::move(event));
  co_return true;
}

}  // namespace kelvo_app_server
