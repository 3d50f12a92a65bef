/*
 * Drives the oneshot, bounded, unbounded and watch channels through delivery, waiting, closing and
 * cancellation on a real multi-threaded runtime. A typical test runs its body as a coroutine under
 * block_on, spawns a task that blocks on one end, sleeps briefly so that the task can reach its
 * wait, and then acts on the other end. Ends are dropped by moving them into a variable in a short
 * inner scope, so the exact point of destruction is visible. Joins wrapped in timeout(kForever,
 * ...) turn a missed wake into a TimeoutError once that limit passes, where a bare join would
 * hang.
 */
#include "kelvo_base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/async_testing.hpp"
#include "kelvo_base/testing/raise_count.hpp"

namespace kelvo_base {
namespace {

using namespace std::chrono_literals;

using kelvo_base::testing::kForever;

class ChannelTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so tasks of one test never share a
  // runtime with those of another.
  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
};

TEST_F(ChannelTest, OneshotDeliversOrReportsTheDroppedSide) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(rx.try_recv().has_value());
    // The receiver goes in as a parameter, not a capture: parameters live in the coroutine frame,
    // while captures would die with the temporary lambda at the end of this statement, before the
    // task is done.
    auto receiving = spawn([](OneshotReceiver<std::string> rx) -> Task<std::string> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    // Gives the task time to suspend in recv(), so that the send has a waiter to wake and does not
    // merely leave a value to be found.
    co_await sleep(2ms);
    EXPECT_TRUE(tx.send("hello"));
    EXPECT_EQ(co_await receiving.join(), "hello");
  }());

  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = oneshot<int>();
    auto receiving = spawn([](OneshotReceiver<int> rx) -> Task<int> { co_return co_await rx.recv(); }(std::move(rx)));
    co_await sleep(2ms);
    { auto dropped = std::move(tx); }
    try {
      co_await receiving.join();
      ADD_FAILURE() << "no error for a dropped sender";
    } catch (const ChannelClosed& e) {
      EXPECT_STREQ(e.what(), "channel closed");
    }
  }());

  // Neither call below is awaited, so the dropped receiver can be checked on the plain test
  // thread, without block_on.
  auto [tx, rx] = oneshot<int>();
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// A stop signal's wait: it ends as the sender sends or goes, or as it loses
// its race, and in none of these does it raise.
TEST_F(ChannelTest, OneshotSettledWaitEndsWithoutRaising) {
  enum class End { Sent, Dropped, Lost };
  struct Case {
    const char* name;
    End end;
  };
  for (const Case& c : {Case{"sent", End::Sent}, Case{"dropped sender", End::Dropped}, Case{"lost race", End::Lost}}) {
    // The counter runs on across cases and tests, and other tests here do raise, so only the
    // difference from this reading counts.
    const std::size_t before = kelvo_base::testing::raised_exceptions.load();
    runtime.block_on([](End end) -> Task<void> {
      auto [tx, rx] = oneshot<int>();
      // Stays empty until the wait resumes, which tells a wait that never finished apart from one
      // that yielded false.
      std::optional<bool> settled;
      auto waiting = [](OneshotReceiver<int>& rx, std::optional<bool>* out) -> Task<bool> {
        *out = co_await rx.settled_or_cancelled();
        co_return *out;
      };
      // The task holds references to rx and settled in the enclosing frame, so it must be joined
      // before that frame ends; the join below does this in all three cases.
      auto racing = spawn([](OneshotReceiver<int>& rx, auto waiting, std::optional<bool>* out,
                             bool lose) -> Task<std::size_t> {
        // When the wait is to lose, the 2ms sleep wins and the index is 1. Otherwise the rival
        // lasts for kForever, so index 0 shows that the channel itself ended the race.
        auto won = lose ? co_await select(QuietWait(waiting(rx, out)), sleep(2ms))
                        : co_await select(QuietWait(waiting(rx, out)), QuietWait(sleep_or_cancelled(kForever)));
        co_return won.index();
      }(rx, waiting, &settled, end == End::Lost));
      if (end != End::Lost) {
        co_await sleep(2ms);
        EXPECT_FALSE(racing.is_finished()) << "the wait ended before the sender did";
      }
      if (end == End::Sent) {
        EXPECT_TRUE(tx.send(7));
      }
      if (end == End::Dropped) { auto gone = std::move(tx); }
      EXPECT_EQ(co_await timeout(kForever, racing.join()), end == End::Lost ? 1u : 0u);
      // True means settled, not that a value came: a dropped sender gives true just as a send
      // does, and only the lost race gives false.
      EXPECT_EQ(settled, std::optional<bool>(end != End::Lost));
      // The wait takes nothing: a sent value is still there, and a settled
      // channel answers at once.
      if (end == End::Sent) {
        EXPECT_EQ(rx.try_recv(), std::optional<int>(7));
      }
      if (end != End::Lost) {
        EXPECT_TRUE(co_await rx.settled_or_cancelled());
      }
    }(c.end));
    EXPECT_EQ(kelvo_base::testing::raised_exceptions.load() - before, 0u) << c.name;
  }
}

TEST_F(ChannelTest, BoundedSendWaitsWhileFull) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc_channel<int>(2);
    co_await tx.send(1);
    co_await tx.send(2);
    int three = 3;
    EXPECT_EQ(tx.try_send(std::move(three)), TrySend::Full);
    // The task sends through its own copy of tx.
    auto third = spawn([](MpscSender<int> tx) -> Task<void> { co_await tx.send(3); }(tx));
    co_await sleep(10ms);
    EXPECT_FALSE(third.is_finished()) << "send did not wait on a full channel";
    // Taking 1 frees one of the two slots: the queue goes from [1, 2] to [2], and the waiting send
    // can then make it [2, 3].
    EXPECT_EQ(co_await rx.recv(), 1);
    co_await timeout(kForever, third.join());
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

TEST_F(ChannelTest, ChannelClosesWhenTheLastSenderGoesAndDrains) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc_channel<int>(4);
    // Held in an optional so that reset() can destroy this last sender at a chosen moment.
    std::optional<MpscSender<int>> copy(tx);
    co_await tx.send(1);
    co_await copy->send(2);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed()) << "a copy is still alive";
    // The loop ends on an empty result, which must come only after both queued values are out and
    // no sender is left.
    auto waiting = spawn([](MpscReceiver<int> rx) -> Task<std::vector<int>> {
      std::vector<int> got;
      while (auto v = co_await rx.recv()) got.push_back(*v);
      co_return got;
    }(std::move(rx)));
    co_await sleep(5ms);
    EXPECT_FALSE(waiting.is_finished());
    copy.reset();
    std::vector<int> got = co_await timeout(kForever, waiting.join());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }());
}

TEST_F(ChannelTest, DroppedReceiverFailsWaitingAndLaterSends) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc_channel<int>(1);
    co_await tx.send(1);
    // The single slot is already taken by 1, so this send has to wait until the receiver goes.
    auto blocked = spawn([](MpscSender<int> tx) -> Task<void> { co_await tx.send(2); }(tx));
    co_await sleep(5ms);
    { auto gone = std::move(rx); }
    // join() passes on the exception that ended the task.
    EXPECT_THROW(co_await timeout(kForever, blocked.join()), ChannelClosed);
    EXPECT_THROW(co_await tx.send(3), ChannelClosed);
    EXPECT_TRUE(tx.is_closed());

    auto [utx, urx] = unbounded_channel<int>();
    urx.close();
    EXPECT_FALSE(utx.send(1));
  }());
}

TEST_F(ChannelTest, CloseEndsAWaitingReceiveOnceTheQueueIsDrained) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<int>();
    // Shared so that close() can be called here while the task is still waiting on the same
    // receiver.
    auto shared = std::make_shared<UnboundedReceiver<int>>(std::move(rx));
    auto waiting = spawn([](std::shared_ptr<UnboundedReceiver<int>> rx) -> Task<std::vector<int>> {
      std::vector<int> got;
      while (auto v = co_await rx->recv()) got.push_back(*v);
      co_return got;
    }(shared));
    EXPECT_TRUE(tx.send(1));
    co_await sleep(5ms);
    EXPECT_FALSE(waiting.is_finished());
    // The sender is still alive: only close() can end the wait.
    shared->close();
    std::vector<int> got = co_await timeout(kForever, waiting.join());
    EXPECT_EQ(got, (std::vector<int>{1}));
    EXPECT_FALSE(tx.send(2));
  }());
}

TEST_F(ChannelTest, UnboundedKeepsEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  for (int p = 0; p < kProducers; ++p) {
    spawn(runtime, [](UnboundedSender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(tx.send({p, i}));
        // Yields at i = 0, 50, 100 and so on, which gives the producers' items a chance to
        // interleave.
        if (i % 50 == 0) co_await yield_now();
      }
    }(tx, p));
  }
  { auto gone = std::move(tx); }
  // The original sender is gone by now, so the receive loop ends when the producer tasks have
  // finished and released their copies.
  auto last = runtime.block_on([](UnboundedReceiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.recv()) {
      // next[p] is the number due from producer p, so a lost, repeated or reordered item shows up
      // as a mismatch.
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
    }
    co_return next;
  }(std::move(rx)));
  EXPECT_EQ(last, std::vector<int>(kProducers, kEach));
}

// A receive that loses a race against a time-out must leave the item in the
// channel: under load every value still arrives, once, in order.
TEST_F(ChannelTest, TimedOutReceivesLoseNothing) {
  constexpr int kCount = 500;
  auto [tx, rx] = mpsc_channel<int>(8);
  // The sender is moved in, not copied: its end with the task closes the channel, and that is what
  // lets the receive loop below break.
  spawn(runtime, [](MpscSender<int> tx) -> Task<void> {
    for (int i = 0; i < kCount; ++i) {
      co_await tx.send(i);
      if (i % 7 == 0) co_await yield_now();
    }
  }(std::move(tx)));
  int received = runtime.block_on([](MpscReceiver<int> rx) -> Task<int> {
    int expected = 0;
    for (;;) {
      try {
        // A time-out raises and the loop simply tries again with the same expected value; an empty
        // result means closed and drained.
        auto v = co_await timeout(std::chrono::microseconds(20), rx.recv());
        if (!v) break;
        EXPECT_EQ(*v, expected);
        // Continues from the value that came, so one gap is reported once: if 5 were lost, 6 would
        // fail against 5 and 7 would then match.
        expected = *v + 1;
      } catch (const TimeoutError&) {
      }
    }
    co_return expected;
  }(std::move(rx)));
  EXPECT_EQ(received, kCount);
}

TEST_F(ChannelTest, WatchWaitsForChangesAndKeepsTheLatest) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = watch<std::string>("idle");
    EXPECT_EQ(*rx.borrow(), "idle");
    EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
    EXPECT_THROW(co_await timeout(5ms, rx.changed()), TimeoutError);

    auto waiter = spawn([](WatchReceiver<std::string> rx) -> Task<std::string> {
      co_await rx.changed();
      co_return *rx.borrow_and_update();
    }(rx));
    co_await sleep(2ms);
    tx.send("busy");
    EXPECT_EQ(co_await timeout(kForever, waiter.join()), "busy");

    // Both updates land before the wait below, and send_modify edits the stored value in place, so
    // "a" becomes "ab".
    tx.send("a");
    tx.send_modify([](std::string& s) { s += "b"; });
    co_await rx.changed();  // one wake for both sends
    EXPECT_EQ(*rx.borrow_and_update(), "ab");
    EXPECT_FALSE(rx.has_changed());

    tx.send("last");
    { auto gone = std::move(tx); }
    co_await rx.changed();  // the unseen value still counts
    EXPECT_EQ(*rx.borrow_and_update(), "last");
    // "last" has been seen and no sender remains, so no further change can come and the wait fails
    // at once.
    EXPECT_THROW(co_await rx.changed(), ChannelClosed);
  }());
}

// The quiet wait of a race's side: cancelled, it yields false and leaves the
// value unseen; a change yields true; a gone sender still fails.
TEST_F(ChannelTest, WatchQuietWaitEndsWithoutAnExceptionWhenCancelled) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = watch<int>(0);
    std::optional<bool> changed;
    // The result goes out through a pointer because select reports only the winner, and the test
    // needs the loser's answer too.
    auto waiting = [](WatchReceiver<int>& rx, std::optional<bool>* out) -> Task<void> {
      *out = co_await rx.changed_or_cancelled();
    };
    auto first = co_await select(waiting(rx, &changed), sleep(2ms));
    EXPECT_EQ(first.index(), 1u);
    // Already set when select returns, so the cancelled wait has run to its end by then.
    EXPECT_EQ(changed, std::optional<bool>(false));

    tx.send(1);
    EXPECT_TRUE(rx.has_changed()) << "a cancelled wait marks nothing seen";
    auto second = co_await select(waiting(rx, &changed), sleep(kForever));
    EXPECT_EQ(second.index(), 0u);
    EXPECT_EQ(changed, std::optional<bool>(true));
    // A wait that completes marks the value seen by itself; borrow_and_update was not called here.
    EXPECT_FALSE(rx.has_changed());

    { auto gone = std::move(tx); }
    EXPECT_THROW(co_await rx.changed_or_cancelled(), ChannelClosed);
  }());
}

}  // namespace
}  // namespace kelvo_base
