#include "kelvo_base/async.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/idle.hpp"
#include "kelvo_base/async/quiet.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/testing/async_testing.hpp"
#include "kelvo_base/thread.hpp"

namespace kelvo_base {
namespace {

using namespace std::chrono_literals;

using kelvo_base::testing::kForever;

class AsyncTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
};

// Sets a flag when destroyed: proves a cancelled task's frame unwound.
struct Cleanup {
  std::atomic<bool>* flag;
  ~Cleanup() { flag->store(true); }
};

template <typename T, typename F>
std::string what_of(F&& run) {
  try {
    run();
  } catch (const T& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST_F(AsyncTest, BlockOnGivesValueOrRethrows) {
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_EQ(what_of<std::runtime_error>([&] {
              runtime.block_on([]() -> Task<void> {
                co_await yield_now();
                throw std::runtime_error("boom");
              }());
            }),
            "boom");
}

TEST_F(AsyncTest, WorkersAndBlockingPoolRunOnNamedThreads) {
  auto names = runtime.block_on([]() -> Task<std::vector<std::string>> {
    std::string worker = current_thread_name();
    std::string blocking = co_await spawn_blocking([] { return current_thread_name(); });
    co_return std::vector<std::string>{worker, blocking};
  }());
  EXPECT_EQ(names[0].rfind("kelvo-worker-", 0), 0u) << names[0];
  EXPECT_EQ(names[1], "kelvo-blocking");
}

// A job handed to the blocking pool just before the runtime stops still
// runs, though the thread started for it may not have been scheduled yet.
TEST(BlockingPoolStop, AJobHandedOverBeforeTheStopRuns) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> ran{false};
    {
      Runtime stopping{{.worker_threads = 1}};
      stopping.block_on([&ran]() -> Task<void> {
        Runtime::current()->submit_blocking([&ran] { ran = true; });
        co_return;
      }());
      stopping.stop();
    }
    ASSERT_TRUE(ran) << "round " << round;
  }
}

TEST_F(AsyncTest, SpawnBlockingGivesResultOrRethrows) {
  int sum = runtime.block_on([]() -> Task<int> {
    auto a = spawn_blocking([] { return 40; });
    auto b = spawn_blocking([] { return 2; });
    co_return co_await std::move(a) + co_await std::move(b);
  }());
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(what_of<std::runtime_error>([&] {
              runtime.block_on(spawn_blocking(runtime, []() -> int { throw std::runtime_error("disk"); }));
            }),
            "disk");
}

TEST_F(AsyncTest, BlockOnFromAWorkerIsRefused) {
  bool refused = runtime.block_on([](Runtime* rt) -> Task<bool> {
    try {
      rt->block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(&runtime));
  EXPECT_TRUE(refused);
}

TEST_F(AsyncTest, JoinGivesResultOrTheTasksException) {
  runtime.block_on([]() -> Task<void> {
    auto ok = spawn([]() -> Task<std::string> {
      co_await sleep(1ms);
      co_return "done";
    }());
    auto failing = spawn([]() -> Task<void> {
      co_await yield_now();
      throw std::invalid_argument("bad input");
    }());
    EXPECT_EQ(co_await ok.join(), "done");
    EXPECT_TRUE(ok.is_finished());
    try {
      co_await failing.join();
      ADD_FAILURE() << "join did not rethrow";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad input");
    }
  }());
}

// A task suspended in an Asio operation and one suspended in one of our own
// primitives must both unwind on abort, running destructors and catch blocks.
TEST_F(AsyncTest, AbortCancelsASuspendedTaskAndRunsItsCleanUp) {
  struct Case {
    const char* name;
    Task<void> (*wait_forever)(Notify&);
  };
  const Case cases[] = {
      {"timer", [](Notify&) -> Task<void> { co_await sleep(kForever); }},
      {"notify", [](Notify& n) -> Task<void> { co_await n.notified(); }},
  };
  for (const Case& c : cases) {
    Notify never;
    std::atomic<bool> destroyed{false}, caught{false}, resumed{false};
    auto handle = spawn(runtime, [](const Case& c, Notify& never, std::atomic<bool>& destroyed,
                                    std::atomic<bool>& caught, std::atomic<bool>& resumed) -> Task<void> {
      Cleanup cleanup{&destroyed};
      try {
        co_await c.wait_forever(never);
        resumed = true;
      } catch (const boost::system::system_error&) {
        caught = true;
        throw;
      }
    }(c, never, destroyed, caught, resumed));
    runtime.block_on(sleep(10ms));  // let it reach its wait
    handle.abort();
    EXPECT_EQ(what_of<TaskAborted>([&] { handle.join_blocking(); }), "task aborted") << c.name;
    EXPECT_TRUE(destroyed) << c.name;
    EXPECT_TRUE(caught) << c.name;
    EXPECT_FALSE(resumed) << c.name;
  }
}

TEST_F(AsyncTest, AbortAfterCompletionKeepsTheResult) {
  auto handle = spawn(runtime, []() -> Task<int> { co_return 7; }());
  while (!handle.is_finished()) runtime.block_on(yield_now());
  handle.abort();
  EXPECT_EQ(handle.join_blocking(), 7);
}

// `bound` wraps a task that never ends: it must throw TimeoutError, and only
// once that task's frame has unwound.
template <typename Bound>
Task<void> expect_cut_off(Bound bound) {
  std::atomic<bool> destroyed{false};
  try {
    co_await bound([](std::atomic<bool>& destroyed) -> Task<void> {
      Cleanup cleanup{&destroyed};
      co_await sleep(kForever);
    }(destroyed));
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "deadline has elapsed");
  }
  EXPECT_TRUE(destroyed) << "the bound returned before its task ended";
}

TEST_F(AsyncTest, TimeoutGivesValueOrThrowsAndCancelsTheTask) {
  runtime.block_on([]() -> Task<void> {
    EXPECT_EQ(co_await timeout(kForever, []() -> Task<int> { co_return 5; }()), 5);

    co_await expect_cut_off([](Task<void> task) { return timeout(5ms, std::move(task)); });

    // A limit at the clock's very end must not wrap round and end at once.
    co_await timeout(std::chrono::steady_clock::duration::max(), []() -> Task<void> { co_await sleep(5ms); }());

    // A task that fails fast reports its own error, not a time-out.
    try {
      co_await timeout(kForever, []() -> Task<void> {
        co_await yield_now();
        throw std::runtime_error("fast failure");
      }());
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "fast failure");
    }
  }());
}

TEST_F(AsyncTest, TimeoutAtRacesTheTaskAgainstAFixedMoment) {
  runtime.block_on([]() -> Task<void> {
    const auto past = std::chrono::steady_clock::now() - 1s;
    // No time left still lets a task that is done as it starts give its value.
    EXPECT_EQ(co_await timeout_at(past, []() -> Task<int> { co_return 7; }()), 7);
    // The clock's end is a deadline that never comes, not one that wraps into the past.
    EXPECT_EQ(co_await timeout_at(std::chrono::steady_clock::time_point::max(), []() -> Task<int> {
      co_await yield_now();
      co_return 8;
    }()), 8);

    for (const auto deadline : {past, std::chrono::steady_clock::now() + 5ms}) {
      auto race = [deadline](Task<void> task) { return timeout_at(deadline, std::move(task)); };
      co_await expect_cut_off(race);
    }
  }());
}

TEST_F(AsyncTest, DeadlineAfterHoldsAtTheClocksEndInsteadOfWrapping) {
  using Clock = std::chrono::steady_clock;
  for (const auto limit : {Clock::duration::max(), Clock::duration::max() - 1ns}) {
    EXPECT_EQ(deadline_after(limit), Clock::time_point::max());
  }
  const auto before = Clock::now();
  const auto in_an_hour = deadline_after(1h);
  EXPECT_GE(in_an_hour, before + 1h);
  EXPECT_LE(in_an_hour, Clock::now() + 1h);
  EXPECT_LT(deadline_after(-1s), Clock::now());
  // From a moment of the caller's own clock.
  const Clock::time_point late = Clock::time_point::max() - 1h;
  EXPECT_EQ(deadline_after(late, 2h), Clock::time_point::max());
  EXPECT_EQ(deadline_after(late, 30min), late + 30min);
}

TEST(CountLimit, HugeCountsHoldAtTheClocksEndInsteadOfWrapping) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t second_edge = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  const std::uint64_t milli_edge = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  struct Case {
    Clock::duration got;
    Clock::duration want;
  };
  for (const auto& [got, want] : {
           Case{seconds_limit(0), Clock::duration::zero()},
           Case{seconds_limit(90), 90s},
           Case{milliseconds_limit(1500), 1500ms},
           Case{seconds_limit(second_edge - 1), std::chrono::seconds(second_edge - 1)},
           Case{seconds_limit(second_edge), Clock::duration::max()},
           Case{seconds_limit(kMost), Clock::duration::max()},
           Case{seconds_limit(kMost / 1000 + 1), Clock::duration::max()},
           Case{milliseconds_limit(milli_edge), Clock::duration::max()},
           Case{milliseconds_limit(kMost), Clock::duration::max()},
       }) {
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(deadline_after(seconds_limit(kMost)), Clock::time_point::max());
}

// The wait a stopped task ends in: false, the task's own code goes on.
TEST_F(AsyncTest, QuietWaitsSayWhetherTheyEndedOrWereCancelled) {
  // True once the time passed or the notification came; false, the task's
  // own code going on, when the task is aborted while it waits.
  EXPECT_TRUE(runtime.block_on(sleep_or_cancelled(1ms)));
  Notify ready;
  ready.notify_one();
  EXPECT_TRUE(runtime.block_on(ready.notified_or_cancelled()));
  Notify never;
  struct Case {
    const char* name;
    std::function<Task<bool>()> wait;
  };
  const Case cases[] = {
      {"sleep", [] { return sleep_or_cancelled(kForever); }},
      {"sleep until", [] { return sleep_until_or_cancelled(std::chrono::steady_clock::time_point::max()); }},
      {"notify", [&never] { return never.notified_or_cancelled(); }},
  };
  for (const Case& c : cases) {
    std::atomic<int> seen{-1};
    auto handle = spawn(runtime, [](Task<bool> wait, std::atomic<int>& seen) -> Task<void> {
      const bool ended = co_await std::move(wait);
      seen = ended ? 1 : 0;
    }(c.wait(), seen));
    runtime.block_on(sleep(10ms));
    handle.abort();
    try {
      handle.join_blocking();
    } catch (const TaskAborted&) {
    }
    EXPECT_EQ(seen, 0) << c.name;
  }
}

TEST_F(AsyncTest, SelectCountsAQuietWaitAsAVoidBranch) {
  runtime.block_on([]() -> Task<void> {
    Notify stop;
    std::atomic<int> loser_saw{-1};
    // Losing, its wait ends as cancelled and its task goes on to its end.
    QuietWait losing([](Notify& stop, std::atomic<int>& saw) -> Task<bool> {
      const bool notified = co_await stop.notified_or_cancelled();
      saw = notified ? 1 : 0;
      co_return notified;
    }(stop, loser_saw));
    auto first = co_await select(std::move(losing), sleep(1ms));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(loser_saw, 0);

    stop.notify_one();
    QuietWait winning(stop.notified_or_cancelled());
    auto second = co_await select(std::move(winning), sleep(kForever));
    EXPECT_EQ(second.index(), 0u);

    QuietWait never(sleep_or_cancelled(kForever));
    QuietWait soon(sleep_or_cancelled(1ms));
    auto third = co_await select(std::move(never), std::move(soon));
    EXPECT_EQ(third.index(), 1u);
  }());
}

TEST_F(AsyncTest, SelectGivesTheFirstAndEndsTheOthersFirst) {
  runtime.block_on([]() -> Task<void> {
    std::atomic<bool> loser_destroyed{false};
    auto first = co_await select(
        [](std::atomic<bool>& destroyed) -> Task<int> {
          Cleanup cleanup{&destroyed};
          co_await sleep(kForever);
          co_return 1;
        }(loser_destroyed),
        []() -> Task<std::string> {
          co_await sleep(1ms);
          co_return "second";
        }(),
        []() -> Task<void> { co_await sleep(kForever); }(),
        // A wait to the clock's very end must not wrap round and end at once.
        []() -> Task<void> { co_await sleep(std::chrono::steady_clock::duration::max()); }());
    EXPECT_EQ(first.index(), 1u);
    if (first.index() == 1) {
      EXPECT_EQ(std::get<1>(first), "second");
    }
    EXPECT_TRUE(loser_destroyed);
  }());
}

TEST_F(AsyncTest, AbortReachesTasksInsideSelectAndTimeout) {
  // timeout() races its task against a timer branch of its own: an abort
  // that cancels both is an abort there too, never a time-out.
  // A quiet wait cancelled with it (ending first, as the first branch) ends
  // the select as cancelled too, never as that branch's win.
  struct Case {
    const char* name;
    Task<void> (*wrap)(Task<void>, std::atomic<bool>*);
  };
  const Case cases[] = {
      {"select",
       [](Task<void> inner, std::atomic<bool>* returned) -> Task<void> {
         co_await select(std::move(inner), sleep(kForever));
         *returned = true;
       }},
      {"timeout",
       [](Task<void> inner, std::atomic<bool>* returned) -> Task<void> {
         co_await timeout(kForever, std::move(inner));
         *returned = true;
       }},
      {"select with a quiet wait",
       [](Task<void> inner, std::atomic<bool>* returned) -> Task<void> {
         QuietWait quiet(sleep_or_cancelled(kForever));
         co_await select(std::move(quiet), std::move(inner));
         *returned = true;
       }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> destroyed{false};
    std::atomic<bool> returned{false};
    auto handle = spawn(runtime, c.wrap([](std::atomic<bool>& destroyed) -> Task<void> {
      Cleanup cleanup{&destroyed};
      co_await sleep(kForever);
    }(destroyed), &returned));
    runtime.block_on(sleep(10ms));
    handle.abort();
    EXPECT_THROW(handle.join_blocking(), TaskAborted) << c.name;
    EXPECT_TRUE(destroyed) << c.name;
    EXPECT_FALSE(returned) << c.name;
  }
}

TEST_F(AsyncTest, RunOnStaysOnItsStrandAndACancelledWaitAbortsIt) {
  runtime.block_on([]() -> Task<void> {
    auto strand = *detail::make_task_strand(co_await boost::asio::this_coro::executor);
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    const bool on_strand = co_await run_on(strand, [](Executor strand) -> Task<bool> {
      co_await yield_now();
      co_return strand.target<Strand>()->running_in_this_thread();
    }(strand));
    EXPECT_TRUE(on_strand);

    std::atomic<bool> unwound{false};
    auto first = co_await select(run_on(strand, [](std::atomic<bool>& unwound) -> Task<int> {
                                   Cleanup cleanup{&unwound};
                                   co_await sleep(kForever);
                                   co_return 1;
                                 }(unwound)),
                                 sleep(1ms));
    EXPECT_EQ(first.index(), 1u);
    for (int i = 0; i < 2000 && !unwound.load(); ++i) co_await sleep(1ms);
    EXPECT_TRUE(unwound);

    // The task ending just as its waiter is cancelled: the cancellation must
    // not reach anything the ended task freed (the sanitizer build checks).
    for (int round = 0; round < 2000; ++round) {
      auto done = co_await select(run_on(strand, []() -> Task<int> {
                                    co_await yield_now();
                                    co_return 1;
                                  }()),
                                  yield_now());
      EXPECT_LT(done.index(), 2u);
    }
  }());
}

TEST_F(AsyncTest, NotifyStoresOnePermit) {
  runtime.block_on([]() -> Task<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();                                  // still one permit
    co_await timeout(kForever, notify.notified());        // takes it at once
    EXPECT_THROW(co_await timeout(5ms, notify.notified()), TimeoutError);
  }());
}

TEST_F(AsyncTest, NotifyWaitersWakesEveryWaiterAndStoresNoPermit) {
  runtime.block_on([]() -> Task<void> {
    Notify notify;
    auto registered = notify.notified();  // created before the call: woken by it
    auto a = spawn(notify.notified());
    auto b = spawn(notify.notified());
    co_await sleep(5ms);
    notify.notify_waiters();
    co_await timeout(kForever, a.join());
    co_await timeout(kForever, b.join());
    co_await timeout(kForever, std::move(registered));
    EXPECT_THROW(co_await timeout(5ms, notify.notified()), TimeoutError);
  }());
}

TEST_F(AsyncTest, NotifyOneWakesOneWaiterInOrder) {
  runtime.block_on([]() -> Task<void> {
    Notify notify;
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(spawn([](Notify& n, UnboundedSender<int> tx, int i) -> Task<void> {
        co_await n.notified();
        tx.send(i);
      }(notify, tx, i)));
      co_await sleep(2ms);  // queue them in order
    }
    notify.notify_one();
    EXPECT_EQ(co_await rx.recv(), 0);
    co_await sleep(5ms);
    EXPECT_FALSE(rx.try_recv().has_value()) << "notify_one woke more than one";
    notify.notify_one();
    EXPECT_EQ(co_await rx.recv(), 1);
    notify.notify_one();
    EXPECT_EQ(co_await rx.recv(), 2);
  }());
}

// Hand-overs wake as notify_one does, whatever thread they come from: two
// tasks taking turns, each handing the other over from its worker, while a
// thread outside the runtime wakes one of them too, lose no wake (a lost one
// leaves a task parked and the time-out fails the test); with nobody
// waiting, a hand-over is the one permit; an aborted waiter unwinds and the
// next hand-over is kept.
TEST_F(AsyncTest, HandOversLoseNoWakeFromWorkersOrOtherThreads) {
  constexpr int kRounds = 2000;
  auto to_b = std::make_shared<Notify>();
  auto to_a = std::make_shared<Notify>();
  auto turns = std::make_shared<std::atomic<int>>(0);
  auto b = spawn(runtime, [](std::shared_ptr<Notify> in, std::shared_ptr<Notify> out,
                             std::shared_ptr<std::atomic<int>> turns) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await in->notified();
      turns->fetch_add(1);
      out->hand_over_one();
    }
  }(to_b, to_a, turns));
  std::thread foreign([to_a] {
    for (int i = 0; i < kRounds; ++i) to_a->hand_over_one();
  });
  runtime.block_on(timeout(20s, [](std::shared_ptr<Notify> in, std::shared_ptr<Notify> out,
                                   std::shared_ptr<std::atomic<int>> turns) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      out->hand_over_one();
      // A foreign wake may stand in for b's: wait until b has taken this turn.
      while (turns->load() <= i) co_await in->notified();
    }
  }(to_a, to_b, turns)));
  foreign.join();
  runtime.block_on(timeout(20s, b.join()));
  EXPECT_EQ(turns->load(), kRounds);

  runtime.block_on([]() -> Task<void> {
    Notify notify;
    notify.hand_over_one();
    notify.hand_over_one();
    co_await timeout(kForever, notify.notified());
    EXPECT_THROW(co_await timeout(5ms, notify.notified()), TimeoutError);
  }());

  auto parked_on = std::make_shared<Notify>();
  std::atomic<bool> unwound{false};
  auto parked = spawn(runtime, [](std::shared_ptr<Notify> n, std::atomic<bool>& unwound) -> Task<void> {
    Cleanup cleanup{&unwound};
    co_await n->notified();
  }(parked_on, unwound));
  runtime.block_on(sleep(10ms));
  parked.abort();
  EXPECT_THROW(parked.join_blocking(), TaskAborted);
  EXPECT_TRUE(unwound);
  parked_on->hand_over_one();
  runtime.block_on(timeout(kForever, parked_on->notified()));
}

TEST_F(AsyncTest, AsyncMutexExcludesAcrossThreads) {
  AsyncMutex mutex;
  int counter = 0;  // plain int: only the mutex protects it
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(runtime, [](AsyncMutex& m, int& counter, std::atomic<int>& inside,
                                      std::atomic<bool>& overlapped) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto guard = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        int seen = counter;
        co_await yield_now();  // hold the lock across a suspension
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }(mutex, counter, inside, overlapped)));
  }
  for (auto& task : tasks) task.join_blocking();
  EXPECT_EQ(counter, 8 * 50);
  EXPECT_FALSE(overlapped);
}

TEST_F(AsyncTest, CancelledLockLeavesTheMutexUsable) {
  runtime.block_on([]() -> Task<void> {
    AsyncMutex mutex;
    auto held = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());
    EXPECT_THROW(co_await timeout(5ms, mutex.lock()), TimeoutError);
    held.unlock();
    auto again = co_await timeout(kForever, mutex.lock());
    EXPECT_TRUE(again.owns_lock());
  }());
}

// Shared holders hold it together; an exclusive locker waits for all of
// them and, while it waits, keeps new shared ones out; a cancelled wait
// leaves the lock as it was.
TEST_F(AsyncTest, SharedMutexLetsReadersTogetherAndAWriterAlone) {
  runtime.block_on([]() -> Task<void> {
    AsyncSharedMutex lock;
    auto first = co_await timeout(kForever, lock.lock_shared());
    auto second = co_await timeout(kForever, lock.lock_shared());
    EXPECT_EQ(lock.shared_holders(), 2u);
    EXPECT_THROW(co_await timeout(5ms, lock.lock_exclusive()), TimeoutError);
    EXPECT_FALSE(lock.is_held_exclusively());

    auto writer = spawn(lock.lock_exclusive());
    co_await yield_now();  // the writer is waiting now
    EXPECT_THROW(co_await timeout(5ms, lock.lock_shared()), TimeoutError);
    EXPECT_EQ(lock.shared_holders(), 2u);
    first.release();
    EXPECT_FALSE(writer.is_finished());
    second.release();
    auto alone = co_await timeout(kForever, writer.join());
    EXPECT_TRUE(lock.is_held_exclusively());
    EXPECT_EQ(lock.shared_holders(), 0u);
    alone.release();
    auto after = co_await timeout(kForever, lock.lock_shared());
    EXPECT_TRUE(after.owns_lock());
  }());
}

TEST_F(AsyncTest, StoppingDestroysParkedTasks) {
  std::atomic<bool> destroyed{false};
  auto [tx, rx] = oneshot<int>();
  {
    Runtime short_lived{RuntimeOptions{.worker_threads = 2}};
    spawn(short_lived, [](OneshotReceiver<int> rx, std::atomic<bool>& destroyed) -> Task<void> {
      Cleanup cleanup{&destroyed};
      co_await rx.recv();
    }(std::move(rx), destroyed));
    short_lived.block_on(sleep(5ms));
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(tx.send(1)) << "the receiver should have been destroyed with its task";
}

// A wake from a worker is queued on that worker until its step ends; a
// waiter on another runtime must not be held back by that step.
TEST_F(AsyncTest, AWakeReachesAWaiterOnAnotherRuntimeWhileTheWakerRuns) {
  Runtime other{RuntimeOptions{.worker_threads = 1}};
  auto [tx, rx] = oneshot<int>();
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto waiter = spawn(other, [](OneshotReceiver<int> rx, std::shared_ptr<std::atomic<bool>> resumed) -> Task<int> {
    const int value = co_await rx.recv();
    resumed->store(true);
    co_return value;
  }(std::move(rx), resumed));
  const bool seen_while_running = runtime.block_on(
      [](OneshotSender<int> tx, std::shared_ptr<std::atomic<bool>> resumed) -> Task<bool> {
        co_await sleep(5ms);  // the waiter is parked by now
        EXPECT_TRUE(tx.send(7));
        // Holds this worker without suspending.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!resumed->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        co_return resumed->load();
      }(std::move(tx), resumed));
  EXPECT_TRUE(seen_while_running);
  EXPECT_EQ(waiter.join_blocking(), 7);
}

// Tasks handing a value back and forth, each woken from the other's worker,
// and a thread outside the runtime waking one of them: no wake is lost.
TEST_F(AsyncTest, PingPongAcrossTasksAndAForeignThreadLosesNoWake) {
  constexpr int kRounds = 2000;
  auto [to_b_tx, to_b_rx] = mpsc_channel<int>(1);
  auto [to_a_tx, to_a_rx] = unbounded_channel<int>();
  auto b = spawn(runtime, [](MpscReceiver<int> rx, UnboundedSender<int> tx) -> Task<int> {
    int last = -1;
    for (;;) {
      std::optional<int> value = co_await rx.recv();
      if (!value) co_return last;
      last = *value;
      tx.send(*value + 1);
    }
  }(std::move(to_b_rx), to_a_tx));
  std::thread foreign([tx = to_a_tx]() mutable {
    for (int i = 0; i < kRounds; ++i) tx.send(-1);
  });
  const int received = runtime.block_on(
      [](MpscSender<int> tx, MpscReceiver<int> rx) -> Task<int> {
        int replies = 0;
        int foreign = 0;
        for (int i = 0; i < kRounds; i += 2) {
          co_await tx.send(i);
          for (;;) {
            std::optional<int> value = co_await rx.recv();
            if (!value) co_return -1;
            if (*value == -1) {
              ++foreign;
              continue;
            }
            EXPECT_EQ(*value, i + 1);
            ++replies;
            break;
          }
        }
        while (foreign < kRounds) {
          std::optional<int> value = co_await rx.recv();
          if (!value) break;
          ++foreign;
        }
        co_return replies + foreign;
      }(std::move(to_b_tx), std::move(to_a_rx)));
  foreign.join();
  EXPECT_EQ(received, kRounds / 2 + kRounds);
  EXPECT_EQ(b.join_blocking(), kRounds - 2);
}

// The non-throwing wait: a cancellation is a status, and a wake that reached
// the waiter just before it still goes to the next one in the queue.
TEST_F(AsyncTest, ACancelledWaitSaysSoAndPassesOnAWakeItCouldNotUse) {
  struct Parking {
    std::mutex mutex;
    detail::WaitQueue queue;
  };
  auto park = [](std::shared_ptr<Parking> p) -> Task<detail::WaitStatus> {
    detail::Waiter waiter;
    {
      std::lock_guard lock(p->mutex);
      waiter.arm(p->queue, p->mutex);
    }
    co_return co_await waiter.wait_or_cancelled();
  };
  auto parking = std::make_shared<Parking>();
  auto first = spawn(runtime, park(parking));
  runtime.block_on(sleep(5ms));
  auto second = spawn(runtime, park(parking));
  runtime.block_on(sleep(5ms));
  // Cancelled before the wake, in one go from outside: the cancellation
  // reaches the first waiter ahead of the wake's resumption.
  first.abort();
  {
    std::lock_guard lock(parking->mutex);
    EXPECT_TRUE(parking->queue.wake_one());
  }
  EXPECT_EQ(first.join_blocking(), detail::WaitStatus::Cancelled);
  EXPECT_EQ(second.join_blocking(), detail::WaitStatus::Woken);
  std::lock_guard lock(parking->mutex);
  EXPECT_TRUE(parking->queue.empty());
}

// Threads of this process whose name begins with `prefix`.
int threads_named(const std::string& prefix) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Each of `count` tasks holds its worker until all of them run at once (or a
// deadline passes): they need a worker each.
Task<int> tasks_running_together(int count) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<bool>> handles;
  for (int i = 0; i < count; ++i) {
    handles.push_back(spawn([](std::shared_ptr<std::atomic<int>> arrived, int count) -> Task<bool> {
      co_await yield_now();  // a spawned task starts in place; queue it instead
      arrived->fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (arrived->load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      co_return arrived->load() >= count;
    }(arrived, count)));
  }
  int together = 0;
  for (auto& handle : handles) together += (co_await handle.join()) ? 1 : 0;
  co_return together;
}

TEST(WorkersOnDemandTest, StartsAWorkerPerLiveTaskUpToTheLimit) {
  Runtime runtime{RuntimeOptions{.worker_threads = 3, .workers_on_demand = true, .worker_name = "od-worker"}};
  runtime.block_on([]() -> Task<void> { co_return; }());
  EXPECT_EQ(threads_named("od-worker"), 1);
  // The caller and three tasks are alive: the limit of three workers is
  // reached and all three tasks run side by side.
  EXPECT_EQ(runtime.block_on(tasks_running_together(3)), 3);
  EXPECT_EQ(threads_named("od-worker"), 3);
  runtime.stop();
  EXPECT_EQ(threads_named("od-worker"), 0);
}

// Holds the thread that calls hold() (a worker) until open(), or until a
// deadline so that a pool that stalls fails the test instead of hanging it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool opened = false;

  bool hold() {
    std::unique_lock lock(mutex);
    ++holding;
    return changed.wait_for(lock, 10s, [&] { return opened; });
  }
  int held() {
    std::lock_guard lock(mutex);
    return holding;
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    changed.notify_all();
  }
};

TEST(WorkersOnDemandTest, TasksThatAwaitEachOtherShareTheEagerWorker) {
  Runtime runtime{RuntimeOptions{
      .worker_threads = 4, .workers_on_demand = true, .eager_workers = 1, .stall_after = 1h, .worker_name = "ew-worker"}};
  // A ring of eight tasks passes a count around: eight live tasks and the
  // caller, each woken by the one before it.
  const int laps = runtime.block_on([]() -> Task<int> {
    constexpr int kTasks = 8;
    constexpr int kLaps = 50;
    std::vector<UnboundedSender<int>> senders;
    std::vector<MpscReceiver<int>> receivers;
    for (int i = 0; i <= kTasks; ++i) {
      auto [tx, rx] = unbounded_channel<int>();
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
    std::vector<JoinHandle<void>> ring;
    for (int i = 0; i < kTasks; ++i) {
      ring.push_back(spawn([](MpscReceiver<int> in, UnboundedSender<int> out) -> Task<void> {
        for (;;) {
          std::optional<int> count = co_await in.recv();
          if (!count) co_return;
          out.send(*count + 1);
        }
      }(std::move(receivers[i]), senders[i + 1])));
    }
    int count = 0;
    for (int lap = 0; lap < kLaps; ++lap) {
      senders[0].send(count);
      std::optional<int> back = co_await receivers[kTasks].recv();
      count = back.value_or(-1);
    }
    senders.clear();  // the ring closes from its first task on
    for (auto& task : ring) co_await task.join();
    co_return count / kTasks;
  }());
  EXPECT_EQ(laps, 50);
  // The stall guard is started from the worker and bears its name until it
  // names itself: count once it has.
  for (int i = 0; i < 10000 && threads_named("kelvo-watchdog") == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threads_named("kelvo-watchdog"), 1);
  EXPECT_EQ(threads_named("ew-worker"), 1);
}

TEST(WorkersOnDemandTest, WorkersHeldByBlockingCallsGetHelpOnceThePoolStalls) {
  Runtime runtime{RuntimeOptions{
      .worker_threads = 4, .workers_on_demand = true, .eager_workers = 1, .stall_after = 2ms, .worker_name = "sg-worker"}};
  auto gate = std::make_shared<Gate>();
  // Three tasks hold a worker each until the caller opens the gate, which
  // it can do only on a fourth worker: each held worker must get company.
  const int released = runtime.block_on([](std::shared_ptr<Gate> gate) -> Task<int> {
    std::vector<JoinHandle<bool>> holders;
    for (int i = 0; i < 3; ++i) {
      holders.push_back(spawn([](std::shared_ptr<Gate> gate) -> Task<bool> {
        co_await yield_now();  // queued behind the caller, not run in place
        co_return gate->hold();
      }(gate)));
    }
    while (gate->held() < 3) co_await yield_now();
    gate->open();
    int released = 0;
    for (auto& holder : holders) released += (co_await holder.join()) ? 1 : 0;
    co_return released;
  }(gate));
  gate->open();
  EXPECT_EQ(released, 3);
  runtime.stop();
  EXPECT_EQ(threads_named("sg-worker"), 0);
  EXPECT_EQ(threads_named("kelvo-watchdog"), 0);
}

// Two eager workers: one held by a call that blocks leaves the other to run
// what is ready, with no wait for the stall guard (which never comes here).
TEST(WorkersOnDemandTest, ASecondEagerWorkerRunsWhileTheFirstIsHeld) {
  Runtime runtime{RuntimeOptions{
      .worker_threads = 4, .workers_on_demand = true, .eager_workers = 2, .stall_after = 1h, .worker_name = "e2-worker"}};
  auto gate = std::make_shared<Gate>();
  const bool released = runtime.block_on([](std::shared_ptr<Gate> gate) -> Task<bool> {
    auto holder = spawn([](std::shared_ptr<Gate> gate) -> Task<bool> {
      co_await yield_now();
      co_return gate->hold();
    }(gate));
    while (gate->held() < 1) co_await yield_now();
    gate->open();
    co_return co_await holder.join();
  }(gate));
  gate->open();
  EXPECT_TRUE(released);
  EXPECT_EQ(threads_named("e2-worker"), 2);
  EXPECT_EQ(threads_named("kelvo-watchdog"), 0);
}

// Workers asked for past the eager one serve beside it, are parked once no
// longer asked for, and serve again when asked anew; stop() ends them all.
TEST(WorkersOnDemandTest, AskedForWorkersServeUntilNoLongerAsked) {
  Runtime runtime{RuntimeOptions{
      .worker_threads = 4, .workers_on_demand = true, .eager_workers = 1, .stall_after = 1h, .worker_name = "aw-worker"}};
  runtime.block_on([]() -> Task<void> { co_return; }());
  EXPECT_EQ(threads_named("aw-worker"), 1);
  runtime.want_workers(3);
  EXPECT_EQ(runtime.block_on(tasks_running_together(3)), 3);
  EXPECT_EQ(threads_named("aw-worker"), 3);
  // Parked, they are still there, and the next ask starts none.
  runtime.want_workers(0);
  runtime.want_workers(3);
  EXPECT_EQ(runtime.block_on(tasks_running_together(3)), 3);
  EXPECT_EQ(threads_named("aw-worker"), 3);
  // Past the limit: as many as it allows.
  runtime.want_workers(10);
  EXPECT_EQ(runtime.block_on(tasks_running_together(4)), 4);
  EXPECT_EQ(threads_named("aw-worker"), 4);
  runtime.want_workers(0);
  runtime.stop();
  EXPECT_EQ(threads_named("aw-worker"), 0);
}

// Put off until the loop has nothing ready (the other task and this one's
// own steps run first), run once, and before the loop waits for a timer: the
// task then waits only for what the callback does, under a long time-out that
// ends it if the loop went to wait first (no real-time race decides it).
TEST(IdleCallbackTest, RunsOnceTheLoopHasNothingReady) {
  Runtime runtime{RuntimeOptions{.worker_threads = 1}};
  using Steps = std::shared_ptr<std::vector<std::string>>;  // touched on the one worker only
  auto steps = std::make_shared<std::vector<std::string>>();
  auto idle_ran = std::make_shared<Notify>();
  runtime.block_on([](Steps steps, std::shared_ptr<Notify> idle_ran) -> Task<void> {
    run_when_idle([steps, idle_ran] {
      steps->push_back("idle");
      idle_ran->notify_one();
    });
    auto other = spawn([](Steps steps) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        co_await yield_now();
        steps->push_back("other");
      }
    }(steps));
    for (int i = 0; i < 3; ++i) {
      co_await yield_now();
      steps->push_back("self");
    }
    co_await other.join();
    steps->push_back("ready work done");
    co_await timeout(30s, idle_ran->notified());
    steps->push_back("woken");
    co_await sleep(1ms);  // another idle stretch: the callback does not run again
  }(steps, idle_ran));
  ASSERT_EQ(std::count(steps->begin(), steps->end(), "idle"), 1) << ::testing::PrintToString(*steps);
  const auto idle = std::find(steps->begin(), steps->end(), "idle");
  ASSERT_NE(idle, steps->begin());
  EXPECT_EQ(*(idle - 1), "ready work done") << ::testing::PrintToString(*steps);
  EXPECT_EQ(*(idle + 1), "woken") << ::testing::PrintToString(*steps);
}

// A worker held until the runtime stops still runs what waits, and the
// workers end as before.
TEST(IdleCallbackTest, AStoppingWorkerRunsWhatWaitsAndEnds) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto registered = std::make_shared<std::atomic<bool>>(false);
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .worker_name = "idle-worker"}};
  spawn(runtime, [](Runtime& runtime, std::shared_ptr<std::atomic<int>> ran,
                    std::shared_ptr<std::atomic<bool>> registered) -> Task<void> {
    run_when_idle([ran] { ran->fetch_add(1); });
    registered->store(true);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!runtime.io_context().stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    co_return;
  }(runtime, ran, registered));
  while (!registered->load()) std::this_thread::yield();
  runtime.stop();
  EXPECT_EQ(ran->load(), 1);
  EXPECT_EQ(threads_named("idle-worker"), 0);
}

// Something always ready (a task that yields while it waits for the idle
// work, a stream that never pauses) holds the callbacks back for a while, not
// for good: the one worker would otherwise spin in its idle check.
TEST(IdleCallbackTest, WorkThatNeverLetsUpHoldsItBackOnlySoLong) {
  Runtime runtime{RuntimeOptions{.worker_threads = 1}};
  EXPECT_TRUE(runtime.block_on([]() -> Task<bool> {
    auto ran = std::make_shared<bool>(false);  // touched on the one worker only
    run_when_idle([ran] { *ran = true; });
    for (int i = 0; i < 100'000 && !*ran; ++i) co_await yield_now();
    co_return *ran;
  }()));
}

TEST(IdleCallbackTest, OnlyWorkersRegister) {
  Runtime runtime{RuntimeOptions{.worker_threads = 1}};
  EXPECT_FALSE(on_runtime_worker());
  EXPECT_THROW(run_when_idle([] {}), std::logic_error);
  EXPECT_TRUE(runtime.block_on([]() -> Task<bool> { co_return on_runtime_worker(); }()));
  EXPECT_FALSE(runtime.block_on(spawn_blocking(runtime, [] { return on_runtime_worker(); })));
}

// Each kind of work still to run keeps the runtime from being quiet until it
// ends: a live task, a blocking job, and idle work being run. The wait ends as
// soon as the last one does (the long limit is never waited out).
TEST(WaitUntilQuietTest, WaitsForTasksBlockingJobsAndIdleWork) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .workers_on_demand = true, .eager_workers = 1}};
  EXPECT_TRUE(wait_until_quiet(runtime, 0us));  // nothing ever ran

  enum class Holder { Task, BlockingJob, IdleWork };
  for (const Holder holder : {Holder::Task, Holder::BlockingJob, Holder::IdleWork}) {
    auto gate = std::make_shared<Gate>();
    switch (holder) {
      case Holder::Task:
        spawn(runtime, [](std::shared_ptr<Gate> gate) -> Task<void> {
          auto held = spawn_blocking([gate] { gate->hold(); });
          co_await std::move(held);
        }(gate));
        break;
      case Holder::BlockingJob:
        runtime.submit_blocking([gate] { gate->hold(); });
        break;
      case Holder::IdleWork:
        // The task ends at once; the worker then holds in its idle work.
        runtime.block_on([](std::shared_ptr<Gate> gate) -> Task<void> {
          run_when_idle([gate] { gate->hold(); });
          co_return;
        }(gate));
        break;
    }
    while (gate->held() == 0) std::this_thread::yield();
    EXPECT_FALSE(wait_until_quiet(runtime, 0us)) << static_cast<int>(holder);
    gate->open();
    EXPECT_TRUE(wait_until_quiet(runtime, kForever)) << static_cast<int>(holder);
  }
  EXPECT_THROW(runtime.block_on([](Runtime& runtime) -> Task<bool> {
    co_return wait_until_quiet(runtime, 0us);
  }(runtime)),
               std::logic_error);
  runtime.stop();
}

TEST(WaitUntilQuietTest, ARuntimeThatDoesNotCountItsTasksIsNeverQuiet) {
  Runtime runtime{RuntimeOptions{.worker_threads = 1}};
  runtime.block_on([]() -> Task<void> { co_return; }());
  EXPECT_FALSE(wait_until_quiet(runtime, 0us));
}

// From a task: a blocking job or idle work still to run holds the wait (the
// idle work runs during it, on the waiting worker), a task that waits on
// something else does not; a job that outlasts the limit gives false.
TEST(WaitUntilJobsDoneTest, WaitsForBlockingJobsAndIdleWorkButNotForOtherTasks) {
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .workers_on_demand = true, .eager_workers = 1}};
  auto gate = std::make_shared<Gate>();
  auto idle_ran = std::make_shared<std::atomic<bool>>(false);
  auto job_done = std::make_shared<std::atomic<bool>>(false);
  struct Seen {
    bool with_a_waiting_task = false;
    bool held_job_at_limit = true;
    bool after_the_job = false;
    bool job_done = false;
    bool after_idle_work = false;
    bool idle_ran = false;
  };
  Seen seen = runtime.block_on([](std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> idle_ran,
                                  std::shared_ptr<std::atomic<bool>> job_done) -> Task<Seen> {
    Seen seen;
    JoinHandle<void> waiting = spawn([]() -> Task<void> { co_await sleep(kForever); }());
    seen.with_a_waiting_task = co_await wait_until_jobs_done(0us);
    auto held = spawn_blocking([gate] { gate->hold(); });
    while (gate->held() == 0) co_await yield_now();
    seen.held_job_at_limit = co_await wait_until_jobs_done(1ms);
    gate->open();
    co_await std::move(held);
    Runtime::current()->submit_blocking([job_done] {
      std::this_thread::sleep_for(5ms);
      job_done->store(true);
    });
    // The longest limit is no limit, not one that wraps into the past.
    seen.after_the_job = co_await wait_until_jobs_done(std::chrono::microseconds::max());
    seen.job_done = job_done->load();
    run_when_idle([idle_ran] { idle_ran->store(true); });
    seen.after_idle_work = co_await wait_until_jobs_done(kForever);
    seen.idle_ran = idle_ran->load();
    waiting.abort();
    co_return seen;
  }(gate, idle_ran, job_done));
  EXPECT_TRUE(seen.with_a_waiting_task);
  EXPECT_FALSE(seen.held_job_at_limit);
  EXPECT_TRUE(seen.after_the_job);
  EXPECT_TRUE(seen.job_done);
  EXPECT_TRUE(seen.after_idle_work);
  EXPECT_TRUE(seen.idle_ran);
  runtime.stop();
}

TEST(WaitUntilJobsDoneTest, ARuntimeThatDoesNotCountItsWorkIsNeverDone) {
  Runtime runtime{RuntimeOptions{.worker_threads = 1}};
  EXPECT_FALSE(runtime.block_on(wait_until_jobs_done(kForever)));
}

TEST(ThreadTest, RunOnThreadUsesNameAndStackSize) {
  struct Seen {
    std::string name;
    std::size_t stack = 0;
  };
  Seen seen = run_on_thread({std::string(kMainThreadName), kThreadStackSize}, [] {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return Seen{current_thread_name(), stack};
  });
  EXPECT_EQ(seen.name, "kelvo-main");
  EXPECT_GE(seen.stack, kThreadStackSize);

  EXPECT_EQ(run_on_thread({"a-very-long-thread-name"}, [] { return current_thread_name(); }),
            "a-very-long-thr");
  EXPECT_THROW(run_on_thread({"thrower"}, []() -> int { throw std::out_of_range("x"); }),
               std::out_of_range);
}

}  // namespace
}  // namespace kelvo_base
