/*
 * Checks that a FifoSemaphore grants whole requests in arrival order, and that a JoinSet aborts
 * its running tasks when it is destroyed. Tasks on a two-worker runtime acquire from a gate and
 * then append their name to a mutex-guarded list, so the list shows who was granted and when. The
 * tests pause between steps so that one task is queued before the next arrives.
 */
#include "kelvo_base/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/async/join_set.hpp"

namespace kelvo_base {
namespace {

using namespace std::chrono_literals;

class SemaphoreTest : public ::testing::Test {
 protected:
  // Lets spawned tasks reach their waits.
  void settle() { runtime.block_on(sleep(20ms)); }

  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  std::mutex order_mutex;
  std::vector<std::string> order;

  // The lambda captures nothing: a coroutine keeps its parameters in its frame, but not the
  // captures of a closure that is already gone. The gate goes in as a copy, and the tests rely on
  // copies sharing one count, since they release through their own object.
  JoinHandle<void> take(const FifoSemaphore& gate, std::uint64_t n, std::string name) {
    return spawn(runtime, [](FifoSemaphore gate, std::uint64_t n, std::string name, SemaphoreTest* self) -> Task<void> {
      co_await gate.acquire(n);
      std::lock_guard lock(self->order_mutex);
      self->order.push_back(name);
    }(gate, n, std::move(name), this));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(order_mutex);
    return order;
  }
};

TEST_F(SemaphoreTest, GrantsAllOrNothingInArrivalOrder) {
  FifoSemaphore gate(2);
  ASSERT_TRUE(gate.try_acquire(2));
  auto big = take(gate, 2, "big");
  settle();
  auto small = take(gate, 1, "small");
  settle();
  // One free permit is not enough for the front waiter, and the small one
  // behind it may not pass it.
  gate.release(1);
  // Gives a wrongly granted task time to record its name, without which the empty list would prove
  // little.
  settle();
  EXPECT_TRUE(taken().empty());
  EXPECT_FALSE(gate.try_acquire(1)) << "waiters queued: no barging";
  gate.release(1);
  big.join_blocking();
  settle();
  EXPECT_EQ(taken(), (std::vector<std::string>{"big"}));
  EXPECT_EQ(gate.available(), 0u);
  // The big task never returns its two permits, so the test does: small takes one and one is left.
  gate.release(2);
  small.join_blocking();
  EXPECT_EQ(taken(), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(gate.available(), 1u);
  EXPECT_FALSE(gate.try_acquire(2));
  EXPECT_TRUE(gate.try_acquire(1));
}

TEST_F(SemaphoreTest, ACancelledFrontWaiterLetsThoseBehindThrough) {
  FifoSemaphore gate(1);
  auto big = take(gate, 3, "big");
  settle();
  auto small = take(gate, 1, "small");
  settle();
  EXPECT_TRUE(taken().empty());
  // Nothing is released here: the one permit was free all along, held back only by the request for
  // 3 in front.
  big.abort();
  EXPECT_THROW(big.join_blocking(), TaskAborted);
  small.join_blocking();
  EXPECT_EQ(taken(), (std::vector<std::string>{"small"}));
  EXPECT_EQ(gate.available(), 0u) << "the cancelled waiter took nothing";
}

TEST_F(SemaphoreTest, DroppingAJoinSetAbortsTheTasksStillRunning) {
  std::atomic<bool> unwound{false};
  struct Unwinds {
    std::atomic<bool>* flag;
    ~Unwinds() { flag->store(true); }
  };
  JoinHandle<int> kept;
  {
    JoinSet<int> set;
    set.add(spawn(runtime, []() -> Task<int> { co_return 7; }()));
    set.add(spawn(runtime, [](std::atomic<bool>* flag) -> Task<int> {
      Unwinds guard{flag};
      co_await sleep(std::chrono::hours(1));
      co_return 0;
    }(&unwound)));
    settle();
    EXPECT_EQ(set.size(), 2u);
    kept = *set.begin();
  }
  EXPECT_EQ(kept.join_blocking(), 7) << "a finished task keeps its result";
  // The aborted task may unwind on a worker after the set is gone, so poll for it, 100 times 5 ms
  // at most.
  for (int i = 0; i < 100 && !unwound; ++i) runtime.block_on(sleep(5ms));
  EXPECT_TRUE(unwound);
}

}  // namespace
}  // namespace kelvo_base
