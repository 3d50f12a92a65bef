#include "kelvo_base/async/runtime.hpp"

#include "kelvo_base/async/idle.hpp"
#include "kelvo_base/async/quiet.hpp"
#include "kelvo_base/async/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo_base {
namespace {

thread_local Runtime* current_runtime_ptr = nullptr;
thread_local bool on_worker_thread = false;

// The callbacks a runtime's workers run when they find no work ready. The
// workers' loop stays io_context::run(): the first callback queues a check
// behind the registering worker's handler, as a continuation (no other
// worker is woken for it), and the check runs whatever else is ready first
// (a nested poll, which returns once nothing is, its last look at the
// sockets included) and then the callbacks. The poll runs a bounded number
// of handlers: work that is always ready (a task that yields or naps while
// it waits for these very callbacks, a stream that never pauses) would
// otherwise hold the check in it for good, the worker spinning and the
// callbacks never run.
class IdleCallbacks {
 public:
  explicit IdleCallbacks(boost::asio::io_context& context) : context_(context) {}

  // From a worker of the context.
  void add(std::function<void()> callback) {
    bool arm = false;
    {
      std::lock_guard lock(mutex_);
      callbacks_.push_back(std::move(callback));
      arm = !std::exchange(armed_, true);
    }
    if (arm) boost::asio::defer(context_, [this] { check(); });
  }

  // None waits, none is queued to be looked at and none is running.
  bool quiet() {
    std::lock_guard lock(mutex_);
    return callbacks_.empty() && !armed_ && running_ == 0;
  }

  // Once a worker leaves: those whose check the stop kept from running.
  void run_left() {
    {
      std::lock_guard lock(mutex_);
      if (callbacks_.empty()) return;
    }
    run();
  }

 private:
  // Far past a busy stretch's usual length, so the callbacks still run once
  // for a whole stretch (the store writes its queued events then).
  static constexpr int kMostBeforeCallbacks = 256;

  void check() {
    for (int ran = 0; ran < kMostBeforeCallbacks && context_.poll_one() != 0; ++ran) {
    }
    run();
  }
  void run() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(callbacks_);
      armed_ = false;
      ++running_;
    }
    for (std::function<void()>& callback : taken) callback();
    std::lock_guard lock(mutex_);
    --running_;
  }

  boost::asio::io_context& context_;
  std::mutex mutex_;
  std::vector<std::function<void()>> callbacks_;
  bool armed_ = false;  // a check is queued
  int running_ = 0;      // workers running taken callbacks
};

thread_local IdleCallbacks* worker_idle_callbacks = nullptr;

// Grows a thread per job while every thread is busy (up to a limit), so that
// one long blocking call (a process wait) never queues the others behind it.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, ThreadOptions thread_options, std::size_t max_threads,
               std::chrono::milliseconds keep_alive)
      : owner_(owner),
        thread_options_(std::move(thread_options)),
        max_threads_(std::max<std::size_t>(max_threads, 1)),
        keep_alive_(keep_alive) {}

  ~BlockingPool() { stop(); }

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::logic_error("spawn_blocking on a stopped runtime");
    reap_locked();
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < max_threads_) {
      Worker& worker = workers_.emplace_back();
      worker.thread = Thread(thread_options_, [this, w = &worker] { run(w); });
      ++threads_;
    } else {
      available_.notify_one();
    }
  }

  // No job is queued and every thread waits for one.
  bool quiet() {
    std::lock_guard lock(mutex_);
    return jobs_.empty() && idle_ == threads_;
  }

  // Idle threads leave now, and busy ones once the queue is empty, instead
  // of after the keep-alive; jobs are still taken (a thread is started for
  // one when none is left). Lets the threads end while the runtime's own
  // workers do, before stop() joins them.
  void wind_down() {
    std::lock_guard lock(mutex_);
    winding_down_ = true;
    available_.notify_all();
  }

  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::unique_lock lock(mutex_);
      // What was handed over before the stop still runs: a thread started
      // for a job may not have been scheduled yet, and winding down it
      // takes the queue's jobs before it leaves.
      taken_.wait(lock, [&] { return jobs_.empty() || threads_ == 0; });
      stopping_ = true;
      dropped.swap(jobs_);
      available_.notify_all();
    }
    dropped.clear();
    // Nothing adds workers once stopping_ is set; each thread only touches
    // its own `exited` flag, under the mutex.
    for (Worker& worker : workers_) {
      if (worker.thread.joinable()) worker.thread.join();
    }
    workers_.clear();
  }

 private:
  struct Worker {
    Thread thread;
    bool exited = false;
  };

  void run(Worker* self) {
    current_runtime_ptr = owner_;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_ || winding_down_) break;
        ++idle_;
        bool woken =
            available_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_ || winding_down_; });
        --idle_;
        if (!woken) break;  // idle for too long
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      if (jobs_.empty()) taken_.notify_all();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --threads_;
    self->exited = true;
    taken_.notify_all();
  }

  // Joins threads that left after idling. They no longer need the mutex.
  void reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->exited) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Runtime* const owner_;
  const ThreadOptions thread_options_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  std::mutex mutex_;
  std::condition_variable available_;
  std::condition_variable taken_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool winding_down_ = false;
};

std::string numbered(const std::string& name, std::size_t i) {
  return name + "-" + std::to_string(i);
}

// Counts the live spawned tasks of a runtime that starts workers on demand,
// and asks it for a worker per live task. Found through the io_context, so
// that a spawn on any of its executors (from any thread) is counted.
class WorkerDemand : public boost::asio::execution_context::service {
 public:
  using key_type = WorkerDemand;
  static inline boost::asio::execution_context::id id;

  // Only a runtime makes one (with `grow`); use_service needs this form too.
  explicit WorkerDemand(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  WorkerDemand(boost::asio::execution_context& context, std::function<void(std::size_t)> grow)
      : boost::asio::execution_context::service(context), grow_(std::move(grow)) {}

  void task_started() {
    const std::size_t live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (grow_) grow_(live);
  }
  // Release and acquire: what a task did before it ended (queued idle work,
  // a blocking job) is seen by whoever sees it gone.
  void task_finished() { live_.fetch_sub(1, std::memory_order_release); }
  std::size_t live() const { return live_.load(std::memory_order_acquire); }

 private:
  void shutdown() override {}

  std::atomic<std::size_t> live_{0};
  const std::function<void(std::size_t)> grow_;
};

WorkerDemand* worker_demand(const Executor& executor) {
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<WorkerDemand>(context)) return nullptr;
  return &boost::asio::use_service<WorkerDemand>(context);
}

// Whether a runtime that counts its tasks has anything left to run; set up
// beside its WorkerDemand and found the same way.
class QuietProbe : public boost::asio::execution_context::service {
 public:
  using key_type = QuietProbe;
  static inline boost::asio::execution_context::id id;

  explicit QuietProbe(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  QuietProbe(boost::asio::execution_context& context, std::function<bool(bool)> quiet)
      : boost::asio::execution_context::service(context), quiet_(std::move(quiet)) {}

  // With `tasks` false the live tasks are not looked at: only idle work and
  // the blocking pool.
  bool quiet(bool tasks = true) const { return quiet_ && quiet_(tasks); }

 private:
  void shutdown() override {}

  const std::function<bool(bool)> quiet_;
};

}  // namespace

struct Runtime::Impl {
  Impl(Runtime* owner, RuntimeOptions opts)
      : options(std::move(opts)),
        worker_count(options.worker_threads != 0
                         ? options.worker_threads
                         : std::max(1u, std::thread::hardware_concurrency())),
        eager_limit(options.eager_workers != 0 ? std::min(options.eager_workers, worker_count) : worker_count),
        context(static_cast<int>(worker_count)),
        pool(owner, ThreadOptions{options.blocking_name, options.stack_size},
             options.max_blocking_threads, options.blocking_keep_alive) {}

  enum class State { Idle, Running, Stopped };

  const RuntimeOptions options;
  const std::size_t worker_count;
  const std::size_t eager_limit;  // with workers on demand
  boost::asio::io_context context;
  BlockingPool pool;  // declared after `context`: stops and goes first
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<Thread> workers;
  std::atomic<std::size_t> started{0};  // workers.size(), read without `mutex` on every spawn
  std::mutex mutex;       // state, work, workers and guard
  std::mutex stop_mutex;  // held for a whole stop()
  State state = State::Idle;
  WorkerDemand* demand = nullptr;  // with workers on demand

  // The stall guard, with fewer eager workers than the limit: a thread of
  // its own, started when the live tasks first outnumber the workers.
  Thread guard;
  std::mutex guard_mutex;
  std::condition_variable guard_wake;
  bool guard_stopping = false;  // under guard_mutex
  // Set while the guard watches; cleared before it looks whether any task is
  // past the workers, and sleeps if none: a spawn that finds it clear wakes
  // the guard.
  std::atomic<bool> guard_armed{false};

  IdleCallbacks idle{context};

  // The workers want_workers asked for past the eager ones; the first
  // `asked_now` of them serve, the others are parked.
  std::vector<Thread> asked;  // under `mutex`
  std::atomic<std::size_t> asked_started{0};  // asked.size()
  std::atomic<std::size_t> asked_now{0};
  std::mutex park_mutex;
  std::condition_variable park_wake;
  bool park_stopping = false;  // under park_mutex

  // Under `mutex`, while running.
  void start_worker(Runtime* owner) {
    const std::size_t i = workers.size();
    workers.emplace_back(ThreadOptions{numbered(options.worker_name, i), options.stack_size}, [this, owner] {
      current_runtime_ptr = owner;
      on_worker_thread = true;
      worker_idle_callbacks = &idle;
      context.run();
      idle.run_left();
      worker_idle_callbacks = nullptr;
    });
    started.store(workers.size(), std::memory_order_release);
  }

  // More live tasks than workers while more workers may start.
  bool tasks_past_workers() const {
    const std::size_t running = started.load(std::memory_order_acquire);
    return running < worker_count && demand->live() > running;
  }
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(this, std::move(options))) {
  if (impl_->options.workers_on_demand) {
    impl_->demand = &boost::asio::make_service<WorkerDemand>(impl_->context,
                                                             [this](std::size_t live) { add_workers_for(live); });
    // In this order, with the tasks looked at again last: a task queues idle
    // work or blocking jobs before it ends, idle work hands jobs to the pool,
    // and a job may spawn a task before it returns.
    boost::asio::make_service<QuietProbe>(impl_->context, [impl = impl_.get()](bool tasks) {
      if (!tasks) return impl->idle.quiet() && impl->pool.quiet();
      return impl->demand->live() == 0 && impl->idle.quiet() && impl->pool.quiet() && impl->demand->live() == 0;
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == Impl::State::Running) return;
    if (impl_->state == Impl::State::Stopped) throw std::logic_error("a stopped runtime cannot start again");
    impl_->work.emplace(impl_->context.get_executor());
    // On demand: one, or one per task spawned before the start.
    const std::size_t count =
        impl_->demand != nullptr ? std::clamp<std::size_t>(impl_->demand->live(), 1, impl_->eager_limit)
                                 : impl_->worker_count;
    for (std::size_t i = 0; i < count; ++i) impl_->start_worker(this);
    impl_->state = Impl::State::Running;
  }
  if (impl_->demand != nullptr && impl_->tasks_past_workers()) arm_stall_guard();
}

void Runtime::add_workers_for(std::size_t live) {
  Impl& impl = *impl_;
  // Most spawns find their task served, or watched by the guard already,
  // and take no lock.
  const std::size_t running = impl.started.load(std::memory_order_acquire);
  if (live <= running || running >= impl.worker_count) return;
  if (running < impl.eager_limit) {
    std::lock_guard lock(impl.mutex);
    // Before start() the first spawn is counted and start() serves it; once
    // stopping, no thread is added that stop() would not join.
    if (impl.state != Impl::State::Running) return;
    const std::size_t wanted = std::min(live, impl.eager_limit);
    try {
      while (impl.workers.size() < wanted) impl.start_worker(this);
    } catch (const std::system_error&) {
      // No thread to be had now: the task runs on the workers there are.
      return;
    }
    if (live <= impl.workers.size() || impl.workers.size() >= impl.worker_count) return;
  }
  // Pairs with the guard's fence: either it sees this task counted, or this
  // spawn sees it disarmed and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!impl.guard_armed.load(std::memory_order_relaxed)) arm_stall_guard();
}

void Runtime::arm_stall_guard() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.state != Impl::State::Running) return;
    if (!impl.guard.joinable()) {
      try {
        impl.guard = Thread(ThreadOptions{"kelvo-watchdog"}, [this] { watch_for_stalls(); });
      } catch (const std::system_error&) {
        return;  // the eager workers serve alone
      }
    }
  }
  {
    std::lock_guard lock(impl.guard_mutex);
    impl.guard_armed.store(true);
  }
  impl.guard_wake.notify_one();
}

void Runtime::watch_for_stalls() {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.guard_mutex);
  std::shared_ptr<std::atomic<bool>> probe;  // posted and not yet run
  while (!impl.guard_stopping) {
    if (!probe) {
      impl.guard_armed.store(false, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (!impl.tasks_past_workers()) {
        // Every live task can have a worker: nothing to watch until a spawn
        // finds the guard disarmed and wakes it.
        impl.guard_wake.wait(lock, [&] { return impl.guard_stopping || impl.guard_armed.load(); });
        continue;
      }
      impl.guard_armed.store(true);
      probe = std::make_shared<std::atomic<bool>>(false);
      boost::asio::post(impl.context, [probe] { probe->store(true, std::memory_order_release); });
    }
    if (impl.guard_wake.wait_for(lock, impl.options.stall_after, [&] { return impl.guard_stopping; })) break;
    if (probe->load(std::memory_order_acquire)) {
      probe.reset();
      continue;
    }
    // No worker got to the probe: all are held. One more worker runs the
    // queue (the probe with it, which is watched again).
    lock.unlock();
    add_stalled_worker();
    lock.lock();
  }
}

void Runtime::add_stalled_worker() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state != Impl::State::Running || impl_->workers.size() >= impl_->worker_count) return;
  try {
    impl_->start_worker(this);
  } catch (const std::system_error&) {
    // No thread now; the next round tries again.
  }
}

void Runtime::want_workers(std::size_t count) {
  Impl& impl = *impl_;
  if (impl.demand == nullptr) return;
  const std::size_t limit = std::min(count, impl.worker_count);
  const std::size_t extra = limit > impl.eager_limit ? limit - impl.eager_limit : 0;
  // Fewer: those past the count park on their own.
  if (impl.asked_now.exchange(extra, std::memory_order_acq_rel) >= extra &&
      impl.asked_started.load(std::memory_order_acquire) >= extra) {
    return;
  }
  {
    std::lock_guard lock(impl.mutex);
    if (impl.state != Impl::State::Running) return;
    try {
      while (impl.asked.size() < extra) {
        const std::size_t index = impl.asked.size();
        impl.asked.emplace_back(
            ThreadOptions{numbered(impl.options.worker_name, impl.worker_count + index), impl.options.stack_size},
            [this, index] { serve_while_asked(index); });
        impl.asked_started.store(impl.asked.size(), std::memory_order_release);
      }
    } catch (const std::system_error&) {
      // No thread to be had now: the work runs on the workers there are.
    }
  }
  {
    // Taken so that a parked worker between its look and its wait sees the
    // new count.
    std::lock_guard lock(impl.park_mutex);
  }
  impl.park_wake.notify_all();
}

void Runtime::serve_while_asked(std::size_t index) {
  Impl& impl = *impl_;
  current_runtime_ptr = this;
  on_worker_thread = true;
  worker_idle_callbacks = &impl.idle;
  // How often a serving worker looks whether it is still asked for: while it
  // serves it is one of the idle workers a hand-over may wake.
  constexpr std::chrono::milliseconds kServeSlice{10};
  for (;;) {
    {
      std::unique_lock lock(impl.park_mutex);
      impl.park_wake.wait(lock, [&] {
        return impl.park_stopping || impl.asked_now.load(std::memory_order_acquire) > index;
      });
      if (impl.park_stopping) break;
    }
    while (impl.asked_now.load(std::memory_order_acquire) > index && !impl.context.stopped()) {
      impl.context.run_for(kServeSlice);
    }
    if (impl.context.stopped()) break;
  }
  impl.idle.run_left();
  worker_idle_callbacks = nullptr;
}

void Runtime::stop() {
  if (on_worker_thread && current_runtime_ptr == this) {
    throw std::logic_error("Runtime::stop called from one of its own workers");
  }
  std::lock_guard stopping(impl_->stop_mutex);
  std::vector<Thread> workers;
  Thread guard;
  {
    // Released before the joins: a worker that spawns a task meanwhile
    // takes this mutex to ask for another worker, and so does the guard.
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == Impl::State::Stopped) return;
    impl_->state = Impl::State::Stopped;
    impl_->work.reset();
    impl_->context.stop();
    workers.swap(impl_->workers);
    for (Thread& asked : impl_->asked) workers.push_back(std::move(asked));
    impl_->asked.clear();
    guard = std::move(impl_->guard);
  }
  {
    std::lock_guard lock(impl_->park_mutex);
    impl_->park_stopping = true;
  }
  impl_->park_wake.notify_all();
  // The blocking threads wind down beside the workers rather than after.
  impl_->pool.wind_down();
  if (guard.joinable()) {
    {
      std::lock_guard lock(impl_->guard_mutex);
      impl_->guard_stopping = true;
    }
    impl_->guard_wake.notify_all();
    guard.join();
  }
  for (Thread& worker : workers) worker.join();
  impl_->pool.stop();
}

namespace {

// A caller's limit as a deadline: the largest means none, never one that
// wraps into the past.
std::chrono::steady_clock::time_point wait_deadline(std::chrono::microseconds limit) {
  if (limit <= std::chrono::microseconds::zero()) return std::chrono::steady_clock::now();
  return deadline_after(count_limit<std::chrono::microseconds>(static_cast<std::uint64_t>(limit.count())));
}

}  // namespace

bool wait_until_quiet(Runtime& runtime, std::chrono::microseconds limit) {
  if (on_worker_thread && current_runtime_ptr == &runtime) {
    throw std::logic_error("wait_until_quiet called from one of the runtime's own workers");
  }
  boost::asio::io_context& context = runtime.io_context();
  if (!boost::asio::has_service<QuietProbe>(context)) return false;
  QuietProbe& probe = boost::asio::use_service<QuietProbe>(context);
  const auto deadline = wait_deadline(limit);
  while (!probe.quiet()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The last tasks are ending on a worker: a short nap, not a wake-up
    // path through every place a task or a job can end.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

Task<bool> wait_until_jobs_done(std::chrono::microseconds limit) {
  Runtime& runtime = detail::current_runtime("wait_until_jobs_done");
  boost::asio::io_context& context = runtime.io_context();
  if (!boost::asio::has_service<QuietProbe>(context)) co_return false;
  QuietProbe& probe = boost::asio::use_service<QuietProbe>(context);
  const auto deadline = wait_deadline(limit);
  // Idle work runs on this worker once it has nothing else: a few turns of
  // the queue let it. A blocking job still running gets short naps instead
  // of a worker spinning on it.
  constexpr int kYields = 8;
  for (int looks = 0; !probe.quiet(false); ++looks) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    if (looks < kYields) {
      co_await yield_now();
    } else {
      co_await sleep(std::chrono::microseconds(20));
    }
  }
  co_return true;
}

Executor Runtime::executor() const { return impl_->context.get_executor(); }

boost::asio::io_context& Runtime::io_context() { return impl_->context; }

std::size_t Runtime::worker_count() const { return impl_->worker_count; }

void Runtime::submit_blocking(std::function<void()> job) { impl_->pool.submit(std::move(job)); }

Runtime* Runtime::current() noexcept { return current_runtime_ptr; }

bool on_runtime_worker() noexcept { return worker_idle_callbacks != nullptr; }

void run_when_idle(std::function<void()> callback) {
  if (worker_idle_callbacks == nullptr) throw std::logic_error("run_when_idle called outside a runtime worker");
  worker_idle_callbacks->add(std::move(callback));
}

namespace detail {

void TaskStateBase::abort() {
  std::shared_ptr<const Executor> strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    abort_requested_ = true;
    strand = strand_.lock();
  }
  if (!strand) return;
  // The signal is only ever touched on the task's strand, where the task
  // itself installs and clears its cancellation handlers.
  boost::asio::post(*strand, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->finished_) return;
    }
    self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskStateBase::finish(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    joiners_.wake_all();
  }
  finished_cv_.notify_all();
}

Task<void> TaskStateBase::wait_finished() {
  auto self = shared_from_this();
  for (;;) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) co_return;
      waiter.arm(joiners_, mutex_);
    }
    if (co_await waiter.wait_or_cancelled() == WaitStatus::Cancelled) throw_wait_cancelled();
  }
}

void TaskStateBase::wait_finished_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [&] { return finished_; });
}

void TaskStateBase::check_result_locked() {
  if (taken_) throw std::logic_error("the task's result was already taken");
  taken_ = true;
  // Moved out so that the joining thread holds the only reference: the
  // exception is then freed where it is handled, never concurrently elsewhere.
  if (std::exception_ptr error = std::move(error_)) {
    if (abort_requested_) throw TaskAborted();
    std::rethrow_exception(std::move(error));
  }
}

std::shared_ptr<const Executor> make_task_strand(const Executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  // A strand over the io_context itself, not over the caller's strand, so
  // that a task spawned from another task runs in parallel with it.
  if (const auto* io = executor.target<IoExecutor>()) {
    return std::make_shared<const Executor>(boost::asio::make_strand(*io));
  }
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return std::make_shared<const Executor>(boost::asio::make_strand(strand->get_inner_executor()));
  }
  return std::make_shared<const Executor>(boost::asio::make_strand(executor));
}

void launch(const Executor& strand, Task<void> body, std::shared_ptr<TaskStateBase> state) {
  WorkerDemand* demand = worker_demand(strand);
  if (demand != nullptr) demand->task_started();
  auto slot = state->cancellation_slot();
  boost::asio::co_spawn(
      strand, std::move(body),
      boost::asio::bind_cancellation_slot(slot, [state = std::move(state), demand](std::exception_ptr error) {
        if (demand != nullptr) demand->task_finished();
        // Normally the body has finished the state already; this covers a
        // task aborted before its body ever ran.
        state->finish(error ? error : std::make_exception_ptr(TaskAborted()));
      }));
}

Runtime& current_runtime(const char* caller) {
  if (Runtime* runtime = Runtime::current()) return *runtime;
  throw std::logic_error(std::string(caller) + " called outside a runtime thread");
}

void check_not_runtime_thread(const char* caller) {
  if (on_worker_thread) {
    throw std::logic_error(std::string(caller) + " would block a runtime worker thread");
  }
}

}  // namespace detail
}  // namespace kelvo_base
