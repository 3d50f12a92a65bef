#include "kelvo_base/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/async_testing.hpp"

namespace kelvo_base {
namespace {

using namespace std::chrono_literals;

using kelvo_base::testing::kForever;

// Reads everything available now: values as their numbers, the rest as the
// result's display text.
std::vector<std::string> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::string> seen;
  for (;;) {
    auto got = rx.try_recv();
    if (got.is_empty()) return seen;
    seen.push_back(got.has_value() ? std::to_string(got.value()) : got.to_string());
    if (got.is_closed()) return seen;
  }
}

TEST(BroadcastTest, SlowReceiverLagsThenGoesOnFromTheOldestKept) {
  struct Case {
    std::size_t requested;
    std::size_t capacity;
  };
  for (Case c : {Case{4, 4}, Case{3, 4}, Case{1, 1}, Case{9, 16}}) {
    BroadcastSender<int> tx(c.requested);
    EXPECT_EQ(tx.capacity(), c.capacity);
    auto rx = tx.subscribe();
    int published = static_cast<int>(c.capacity) + 5;
    for (int i = 0; i < published; ++i) tx.send(i);

    std::vector<std::string> expected{"channel lagged by 5"};
    for (int i = 5; i < published; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(drain(rx), expected) << "capacity " << c.requested;
    EXPECT_EQ(rx.position(), static_cast<std::uint64_t>(published));
  }
}

TEST(BroadcastTest, ClosesOnlyAfterTheLastSenderAndTheDrain) {
  auto [tx, rx] = broadcast<int>(8);
  auto copy = tx;
  tx.send(1);
  copy.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2"})) << "a copy still holds it open";
  copy.send(3);
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"3", "channel closed"}));
  EXPECT_TRUE(rx.try_recv().is_closed()) << "closed is final";
}

TEST(BroadcastTest, SubscriberSeesOnlyLaterValues) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u) << "no receiver yet";
  auto first = tx.subscribe();
  tx.send(2);
  auto late = first.resubscribe();
  EXPECT_TRUE(late.try_recv().is_empty());
  tx.send(3);
  EXPECT_EQ(drain(first), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
}

// Each receiver gets its own value: moved out of the shared one by the last
// reader when nobody else holds it, copied otherwise.
TEST(BroadcastTest, LastReaderMovesOthersCopy) {
  struct Counted {
    explicit Counted(std::atomic<int>* copies) : copies(copies) {}
    Counted(const Counted& other) : copies(other.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    std::atomic<int>* copies;
  };
  std::atomic<int> copies{0};
  BroadcastSender<Counted> tx(4);
  auto a = tx.subscribe();
  tx.send(Counted(&copies));
  EXPECT_TRUE(a.try_recv().has_value());
  EXPECT_EQ(copies, 0) << "a single receiver copied";

  auto b = a.resubscribe();
  tx.send(Counted(&copies));
  EXPECT_TRUE(a.try_recv().has_value());
  EXPECT_TRUE(b.try_recv().has_value());
  EXPECT_EQ(copies, 1) << "two receivers: one copy, one move";
}

TEST(BroadcastTest, DroppedReceiverReleasesWhatItDidNotRead) {
  BroadcastSender<std::shared_ptr<int>> tx(4);
  auto reader = tx.subscribe();
  auto slow = tx.subscribe();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  tx.send(std::move(value));
  EXPECT_TRUE(reader.try_recv().has_value());
  EXPECT_FALSE(watch.expired()) << "still unread by the slow receiver";
  { auto gone = std::move(slow); }
  EXPECT_TRUE(watch.expired());
}

class BroadcastAsyncTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
};

TEST_F(BroadcastAsyncTest, EveryReceiverGetsEveryValueInOrder) {
  constexpr int kCount = 300;
  // Large enough that the receivers never lag.
  BroadcastSender<int> tx(512);
  auto collect = [](BroadcastReceiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (r.is_closed()) co_return got;
      EXPECT_TRUE(r.has_value()) << r.to_string();
      if (r.has_value()) got.push_back(r.value());
    }
  };
  auto a = spawn(runtime, collect(tx.subscribe()));
  auto b = spawn(runtime, collect(tx.subscribe()));
  spawn(runtime, [](BroadcastSender<int> tx) -> Task<void> {
    for (int i = 0; i < kCount; ++i) {
      tx.send(i);
      if (i % 10 == 0) co_await yield_now();
    }
  }(std::move(tx)));
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ(a.join_blocking(), expected);
  EXPECT_EQ(b.join_blocking(), expected);
}

// A shared receive hands out the channel's own value: receivers that share
// it see one object, a plain receiver that reads last copies instead of
// moving it away, and the value outlives its slot being overwritten.
TEST_F(BroadcastAsyncTest, SharedReceiveNeverLosesTheValueToTheLastReader) {
  runtime.block_on([]() -> Task<void> {
    BroadcastSender<std::string> tx(1);
    auto first = tx.subscribe();
    auto second = tx.subscribe();
    auto plain = tx.subscribe();
    tx.send(std::string(64, 'x'));
    auto a = co_await first.recv_shared();
    auto b = co_await second.recv_shared();
    EXPECT_EQ(a.value().get(), b.value().get()) << "shared receivers got copies";
    auto c = co_await plain.recv();
    EXPECT_EQ(c.value(), std::string(64, 'x'));
    EXPECT_EQ(*a.value(), std::string(64, 'x')) << "the last reader moved the shared value away";

    tx.send("next");  // overwrites the only slot
    EXPECT_EQ(*b.value(), std::string(64, 'x'));
    EXPECT_EQ(*(co_await first.recv_shared()).value(), "next");
    { auto gone = std::move(tx); }
    EXPECT_TRUE((co_await first.recv_shared()).is_closed());
  }());
}

TEST_F(BroadcastAsyncTest, RecvWaitsAndBoundedWaitKeepsThePosition) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = broadcast<std::string>(4);
    tx.send("before");
    auto before = co_await rx.recv_for(kForever);
    EXPECT_EQ(before->value(), "before");
    EXPECT_TRUE(rx.try_recv().is_empty());

    auto expired = co_await rx.recv_for(5ms);
    EXPECT_FALSE(expired.has_value()) << "a bounded wait on an open, empty channel must time out";
    EXPECT_EQ(rx.position(), 1u);

    auto waiting = spawn([](BroadcastReceiver<std::string>& rx) -> Task<std::string> {
      auto r = co_await rx.recv();
      co_return r.has_value() ? r.value() : r.to_string();
    }(rx));
    co_await sleep(5ms);
    EXPECT_FALSE(waiting.is_finished()) << "recv did not wait";
    tx.send("after");
    EXPECT_EQ(co_await timeout(kForever, waiting.join()), "after");
  }());
}

TEST_F(BroadcastAsyncTest, CancelledRecvConsumesNothing) {
  runtime.block_on([]() -> Task<void> {
    auto [tx, rx] = broadcast<int>(4);
    EXPECT_THROW(co_await timeout(5ms, rx.recv()), TimeoutError);
    tx.send(7);
    auto r = co_await rx.recv();
    EXPECT_TRUE(r.has_value() && r.value() == 7);
    { auto gone = std::move(tx); }
    EXPECT_TRUE((co_await rx.recv()).is_closed());
  }());
}

// Senders on threads of their own race the receivers, which take values
// while the next ones are published and the oldest overwritten: each
// receiver still reads every value at its own position, in order, or is told
// exactly how many it missed, and sees the close only after the last value.
TEST_F(BroadcastAsyncTest, ConcurrentSendersAndReceiversLoseNothingUntold) {
  struct Case {
    std::size_t capacity;
    int senders;
    int per_sender;
  };
  for (Case c : {Case{1 << 15, 3, 3000}, Case{8, 1, 20000}}) {
    SCOPED_TRACE(c.capacity);
    struct Seen {
      std::vector<std::vector<int>> by_sender;
      std::uint64_t values = 0;
      std::uint64_t missed = 0;
      bool in_position = true;
    };
    auto collect = [](BroadcastReceiver<int> rx, int senders, bool single) -> Task<Seen> {
      Seen seen;
      seen.by_sender.resize(static_cast<std::size_t>(senders));
      for (;;) {
        auto r = co_await rx.recv();
        if (r.is_closed()) co_return seen;
        if (r.is_lagged()) {
          seen.missed += r.missed();
          continue;
        }
        const int value = r.value();
        // One sender numbers its values by their position in the channel.
        if (single && static_cast<std::uint64_t>(value) != seen.values + seen.missed) seen.in_position = false;
        ++seen.values;
        seen.by_sender[static_cast<std::size_t>(value / 1000000)].push_back(value % 1000000);
      }
    };
    BroadcastSender<int> tx(c.capacity);
    std::vector<JoinHandle<Seen>> receivers;
    for (int i = 0; i < 3; ++i) receivers.push_back(spawn(runtime, collect(tx.subscribe(), c.senders, c.senders == 1)));
    std::vector<std::thread> threads;
    for (int s = 0; s < c.senders; ++s) {
      threads.emplace_back([sender = tx, s, n = c.per_sender]() mutable {
        for (int i = 0; i < n; ++i) sender.send(s * 1000000 + i);
      });
    }
    { auto gone = std::move(tx); }
    for (auto& thread : threads) thread.join();
    const std::uint64_t total = static_cast<std::uint64_t>(c.senders) * static_cast<std::uint64_t>(c.per_sender);
    for (auto& receiver : receivers) {
      Seen seen = receiver.join_blocking();
      EXPECT_EQ(seen.values + seen.missed, total);
      EXPECT_TRUE(seen.in_position);
      if (c.senders > 1) {
        EXPECT_EQ(seen.missed, 0u) << "a channel this large never lags";
      }
      for (const auto& values : seen.by_sender) {
        for (std::size_t i = 1; i < values.size(); ++i) ASSERT_LT(values[i - 1], values[i]);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo_base
