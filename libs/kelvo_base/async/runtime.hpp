// The multi-threaded runtime, spawned tasks and the blocking pool.
//
//   kelvo_base::Runtime runtime;                  // one worker per processor
//   int n = runtime.block_on(count_things());     // from main or a test
//
//   // inside a task:
//   auto handle = kelvo_base::spawn(poll_forever());
//   auto reading = kelvo_base::spawn_blocking([path] { return read_file(path); });
//   std::string text = co_await std::move(reading);
//   handle.abort();
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/wait.hpp"
#include "kelvo_base/thread.hpp"

namespace boost::asio {
class io_context;
}

namespace kelvo_base {

struct RuntimeOptions {
  // 0: one per processor.
  std::size_t worker_threads = 0;
  // The blocking pool grows on demand up to this many threads; idle ones leave
  // after `blocking_keep_alive`.
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  std::size_t stack_size = kThreadStackSize;
  // Starts one worker, and another whenever more spawned tasks are alive
  // than workers run, up to `worker_threads`: a short-lived program whose
  // few tasks need few threads does not create (and tear down) one per
  // processor. Every live task still has a worker of its own to run on,
  // unless `eager_workers` says otherwise.
  bool workers_on_demand = false;
  // With workers on demand: the live tasks start at most this many workers
  // (0: up to `worker_threads`). Past them a worker is added only while the
  // pool is held up, every worker kept by a call that blocks or by a long
  // computation while work waits: a probe posted to the pool has not run
  // `stall_after` later. Idle workers are woken for almost every hand-over
  // between tasks, so a program whose tasks mostly wait on each other runs
  // cheaper on fewer of them.
  std::size_t eager_workers = 0;
  std::chrono::milliseconds stall_after{20};
  std::string worker_name = "kelvo-worker";
  std::string blocking_name = "kelvo-blocking";
};

template <typename T>
class JoinHandle;

// Worker threads running one io_context, plus a pool of threads for blocking
// calls (file bulk work, SQLite, process waits) that must not hold a worker.
//
// start() and stop() are called from outside the runtime (main, a test).
// stop() halts the workers and joins the blocking pool (a blocking call still
// running is waited for; queued ones are dropped); destroying the runtime then
// destroys every unfinished task, running its destructors. Anything that was
// handed out (executors, channels waited on by tasks) must not be used after
// the runtime is destroyed.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads; later calls do nothing. spawn(Runtime&, ...)
  // and block_on start it too; work sent to executor() before then waits.
  // A stopped runtime cannot be started again (std::logic_error).
  void start();
  void stop();

  // Runs `task` on the runtime (starting it if needed) and waits for it on the
  // calling thread: its value, or its exception rethrown. Not from a runtime
  // thread (std::logic_error).
  template <typename T>
  T block_on(Task<T> task);

  // The io_context's executor. Start tasks with spawn(), which gives each task
  // a strand of its own.
  Executor executor() const;
  boost::asio::io_context& io_context();
  std::size_t worker_count() const;

  // Runs `job` on the blocking pool. Throws std::logic_error once stopped.
  void submit_blocking(std::function<void()> job);

  // With workers on demand: how many workers the program's load asks for now
  // (many turns live at once, say), up to `worker_threads`. Those past the
  // eager ones start when first asked for; once no longer asked for they
  // finish what they run, stop taking work within a few milliseconds and
  // wait, parked, for the next ask, so that a quiet program's hand-overs
  // wake no idle crowd. Any thread; without workers on demand it does
  // nothing.
  void want_workers(std::size_t count);

  // The runtime whose worker or blocking thread is calling, else nullptr.
  static Runtime* current() noexcept;

 private:
  // With workers on demand: runs at least `live` workers (up to the eager
  // limit), and has the stall guard watch the tasks past them.
  void add_workers_for(std::size_t live);
  void arm_stall_guard();
  void watch_for_stalls();
  void add_stalled_worker();
  void serve_while_asked(std::size_t index);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// Shared by a spawned task (or a blocking job) and its join handle.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase() = default;
  virtual ~TaskStateBase() = default;

  // Where the task runs; held weakly so that a handle kept past the runtime
  // never keeps one of its strands alive.
  void set_strand(const std::shared_ptr<const Executor>& strand) { strand_ = strand; }
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

  void abort();
  bool is_finished() const;
  // Records the outcome (error may be null) and wakes every joiner.
  void finish(std::exception_ptr error);
  Task<void> wait_finished();
  void wait_finished_blocking();

 protected:
  // Under mutex_: rethrows the task's failure, or TaskAborted, or marks the
  // result taken. Throws std::logic_error when it was taken already.
  void check_result_locked();

  mutable std::mutex mutex_;

 private:
  std::condition_variable finished_cv_;
  WaitQueue joiners_;
  bool finished_ = false;
  bool abort_requested_ = false;
  bool taken_ = false;
  std::exception_ptr error_;
  std::weak_ptr<const Executor> strand_;
  boost::asio::cancellation_signal signal_;
};

template <typename T>
class TaskState : public TaskStateBase {
 public:
  void set_value(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }
  T take() {
    std::lock_guard lock(mutex_);
    check_result_locked();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskState<void> : public TaskStateBase {
 public:
  void take() {
    std::lock_guard lock(mutex_);
    check_result_locked();
  }
};

// A fresh strand on the same execution context as `executor`.
std::shared_ptr<const Executor> make_task_strand(const Executor& executor);
void launch(const Executor& strand, Task<void> body, std::shared_ptr<TaskStateBase> state);
Runtime& current_runtime(const char* caller);
void check_not_runtime_thread(const char* caller);

template <typename T>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskState<T>> state,
                    std::shared_ptr<const Executor> strand) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->set_value(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  strand.reset();
  // Handed over, not copied: the joiner then holds the exception's only
  // reference and frees it on its own thread.
  state->finish(std::move(error));
}

template <typename T>
Task<T> join_task(std::shared_ptr<TaskState<T>> state) {
  co_await state->wait_finished();
  co_return state->take();
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which keeps
// running. Usable from any thread; join()/join_blocking() once.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;

  // Waits for the task: its value, or its exception rethrown, or TaskAborted
  // when it was aborted and did not finish normally. Cancelling the join does
  // not abort the task.
  Task<T> join() { return detail::join_task(state_); }
  // The same from a thread outside the runtime.
  T join_blocking() {
    detail::check_not_runtime_thread("JoinHandle::join_blocking");
    state_->wait_finished_blocking();
    return state_->take();
  }

  // Cancels the task at its next suspension point: the operation it waits on
  // (or next awaits) fails with operation_aborted, and its destructors and
  // catch blocks run as that error unwinds it. No effect once it finished.
  void abort() { state_->abort(); }
  bool is_finished() const { return state_->is_finished(); }
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(const Executor& executor, Task<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a strand of its own on `executor`'s execution context.
template <typename T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  auto strand = detail::make_task_strand(executor);
  state->set_strand(strand);
  Executor ex = *strand;
  detail::launch(ex, detail::run_task(std::move(task), state, std::move(strand)), state);
  return JoinHandle<T>(std::move(state));
}

// Starts the runtime first if needed.
template <typename T>
JoinHandle<T> spawn(Runtime& runtime, Task<T> task) {
  runtime.start();
  return spawn(runtime.executor(), std::move(task));
}

// Runs `task` on `strand` itself (an executor the task's objects are bound
// to, e.g. a stream's strand) and waits for its end; cancelling the wait
// aborts the task. Unlike co_spawn(strand, task, use_awaitable), whose
// forwarded cancellation can reach a handler the finished task already
// freed, the cancellation goes through a state both sides share.
template <typename T>
Task<T> run_on(Executor strand, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  auto held = std::make_shared<const Executor>(strand);
  state->set_strand(held);
  detail::launch(strand, detail::run_task(std::move(task), state, std::move(held)), state);
  try {
    co_await state->wait_finished();
  } catch (...) {
    state->abort();
    throw;
  }
  co_return state->take();
}

// On the runtime of the calling thread (std::logic_error outside one).
template <typename T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn(detail::current_runtime("spawn").executor(), std::move(task));
}

// Runs `fn` on the blocking pool at once; the returned task gives its result
// or rethrows its exception. Cancelling the await abandons the result; `fn`
// still runs to its end.
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(Runtime& runtime, F fn) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::TaskState<R>>();
  runtime.submit_blocking([state, shared_fn = std::make_shared<F>(std::move(fn))] {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared_fn)();
      } else {
        state->set_value((*shared_fn)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    state->finish(std::move(error));
  });
  return detail::join_task(std::move(state));
}

// On the runtime of the calling thread (std::logic_error outside one).
template <typename F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  return spawn_blocking(detail::current_runtime("spawn_blocking"), std::move(fn));
}

template <typename T>
T Runtime::block_on(Task<T> task) {
  detail::check_not_runtime_thread("Runtime::block_on");
  start();
  return spawn(*this, std::move(task)).join_blocking();
}

}  // namespace kelvo_base
