#include "kelvo_base/async/pending.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel.hpp"

namespace kelvo_base {
namespace {

using namespace std::chrono_literals;

constexpr int kItems = 2000;

class PendingTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
};

// Takes an item and only then suspends once more: the shape of a stream read
// that parses a frame it already pulled off the wire. A select() that cancels
// it during that last suspension would lose the item.
Task<std::optional<int>> consuming_read(std::shared_ptr<MpscReceiver<int>> rx) {
  auto item = co_await rx->recv();
  co_await yield_now();
  co_return item;
}

// Calls notify_one as fast as it can until told to stop, so that the other
// branch of every select finds a permit and wins most races.
class Pinger {
 public:
  explicit Pinger(Notify& notify)
      : thread_([this, &notify] {
          while (!stop_.load()) notify.notify_one();
        }) {}
  ~Pinger() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends 0..kItems-1 from a thread of its own, then drops the sender: the
// end races the last items.
std::thread produce(UnboundedSender<int> tx) {
  return std::thread([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      if (i % 64 == 0) std::this_thread::yield();
    }
    auto last = std::move(tx);
  });
}

std::vector<int> expected_items() {
  std::vector<int> all;
  for (int i = 0; i < kItems; ++i) all.push_back(i);
  return all;
}

TEST_F(PendingTest, ReadThatKeepsLosingRacesLosesNoItemAndSeesTheEndOnce) {
  auto [tx, rx_value] = unbounded_channel<int>();
  auto rx = std::make_shared<MpscReceiver<int>>(std::move(rx_value));
  Notify pings;
  std::vector<int> got;
  int ends = 0;
  int lost_races = 0;
  std::thread producer = produce(std::move(tx));
  {
    Pinger pinger(pings);
    runtime.block_on([](std::shared_ptr<MpscReceiver<int>> rx, Notify& pings, std::vector<int>& got, int& ends,
                        int& lost_races) -> Task<void> {
      const Executor executor = co_await boost::asio::this_coro::executor;
      Pending<std::optional<int>> reading;
      for (;;) {
        if (!reading.active()) reading.start(executor, consuming_read(rx));
        auto ready = reading.ready();
        auto first = co_await select(pings.notified(), std::move(ready));
        if (first.index() == 0) ++lost_races;
        if (!reading.finished()) continue;
        auto item = reading.take();
        if (!item) {
          ++ends;
          break;
        }
        got.push_back(*item);
      }
    }(rx, pings, got, ends, lost_races));
  }
  producer.join();
  EXPECT_EQ(got, expected_items());
  EXPECT_EQ(ends, 1);
  // The race was run: the ping won at least some of the waits.
  EXPECT_GT(lost_races, 0);
}

using SelectStartTest = PendingTest;

// A branch that is done as soon as it starts wins before the later ones are
// started: the receive after it takes nothing.
TEST_F(SelectStartTest, NoBranchStartsAfterOneFinishedOnStart) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<int>();
    tx.send(1);
    auto first = co_await select([]() -> Task<int> { co_return 0; }(), rx.recv());
    EXPECT_EQ(first.index(), 0u);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  }());
}

// The channel's own receive needs no holder: cancelled as a select() loser it
// leaves its item in the channel, even while items and the end arrive from
// another thread. (First in the select: a ping that is always ready would
// otherwise win every race before the receive even starts.)
TEST_F(PendingTest, ChannelReceiveThatLosesASelectLeavesItsItem) {
  auto [tx, rx] = unbounded_channel<int>();
  Notify pings;
  std::vector<int> got;
  std::thread producer = produce(std::move(tx));
  {
    Pinger pinger(pings);
    runtime.block_on([](MpscReceiver<int>& rx, Notify& pings, std::vector<int>& got) -> Task<void> {
      for (;;) {
        auto first = co_await select(rx.recv(), pings.notified());
        if (first.index() == 1) continue;
        auto& item = std::get<0>(first);
        if (!item) break;
        got.push_back(*item);
      }
    }(rx, pings, got));
  }
  producer.join();
  EXPECT_EQ(got, expected_items());
}

struct NotifyOnDestroy {
  std::shared_ptr<std::atomic<bool>> flag;
  std::shared_ptr<Notify> done;
  ~NotifyOnDestroy() {
    flag->store(true);
    done->notify_one();
  }
};

Task<int> forever(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<Notify> done) {
  NotifyOnDestroy cleanup{std::move(flag), std::move(done)};
  co_await sleep(1h);
  co_return 0;
}

TEST_F(PendingTest, OutcomesStopAndMisuse) {
  runtime.block_on([]() -> Task<void> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    Pending<int> pending;
    EXPECT_FALSE(pending.active());
    EXPECT_THROW((void)pending.ready(), std::logic_error);
    EXPECT_THROW((void)pending.take(), std::logic_error);

    // A value, then a failure, each taken once.
    pending.start(executor, []() -> Task<int> {
      co_await yield_now();
      co_return 7;
    }());
    EXPECT_THROW(pending.start(executor, []() -> Task<int> { co_return 8; }()), std::logic_error);
    co_await pending.ready();
    co_await pending.ready();  // waiting again is fine
    EXPECT_EQ(pending.take(), 7);
    EXPECT_FALSE(pending.active());
    pending.start(executor, []() -> Task<int> {
      co_await yield_now();
      throw std::runtime_error("read failed");
    }());
    co_await pending.ready();
    EXPECT_THROW((void)pending.take(), std::runtime_error);

    // stop() cancels a running operation and waits until it has unwound.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<Notify>();
    pending.start(executor, forever(flag, done));
    auto short_wait = pending.ready();
    auto first = co_await select(std::move(short_wait), yield_now());
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(pending.active());
    EXPECT_FALSE(flag->load());
    co_await pending.stop();
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(pending.active());
    co_await pending.stop();  // nothing held: does nothing

    // Dropping the holder cancels the operation, which unwinds on its own.
    auto dropped_flag = std::make_shared<std::atomic<bool>>(false);
    auto dropped_done = std::make_shared<Notify>();
    {
      Pending<int> dropped;
      dropped.start(executor, forever(dropped_flag, dropped_done));
    }
    auto unwound = dropped_done->notified();
    if (!dropped_flag->load()) co_await timeout(10s, std::move(unwound));
    EXPECT_TRUE(dropped_flag->load());
  }());
}

}  // namespace
}  // namespace kelvo_base
