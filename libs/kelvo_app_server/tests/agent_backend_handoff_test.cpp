#include "kelvo_app_server/agent_backend/handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kelvo_app_server/agent_backend/session_task.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/channel.hpp"
#include "kelvo_base/testing/async_testing.hpp"

namespace kelvo_app_server::agent_backend {
namespace {

using namespace std::chrono_literals;
using kelvo_base::Runtime;
using kelvo_base::RuntimeOptions;
using kelvo_base::Task;
using kelvo_base::testing::kForever;

struct SetOnDestruction {
  std::atomic<bool>* flag;
  ~SetOnDestruction() { flag->store(true); }
};

class HandoffWakeTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.worker_threads = 3}};
};

// A wake with nobody waiting is one permit, however many came; a wait that
// timed out (cancelled while parked) leaves nothing behind that would swallow
// the next wake.
TEST_F(HandoffWakeTest, WakesWithoutAWaiterAreOnePermitAndACancelledWaitLosesNone) {
  HandoffWake wake;
  runtime.block_on([](HandoffWake& wake) -> Task<void> {
    wake.notify();
    wake.notify();
    co_await kelvo_base::timeout(kForever, wake.wait());
    EXPECT_THROW(co_await kelvo_base::timeout(5ms, wake.wait()), kelvo_base::TimeoutError);
    wake.notify();
    co_await kelvo_base::timeout(kForever, wake.wait());
  }(wake));
}

// Two tasks taking turns, each woken from the other's worker, while a thread
// outside the runtime wakes one of them too: no wake is lost (a lost one
// leaves a task parked, and the timeout fails the test).
TEST_F(HandoffWakeTest, TasksTakingTurnsAndAForeignWakerLoseNoWake) {
  constexpr int kRounds = 2000;
  auto to_b = std::make_shared<HandoffWake>();
  auto to_a = std::make_shared<HandoffWake>();
  auto turns = std::make_shared<std::atomic<int>>(0);
  auto b = kelvo_base::spawn(runtime, [](std::shared_ptr<HandoffWake> in, std::shared_ptr<HandoffWake> out,
                                         std::shared_ptr<std::atomic<int>> turns) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await in->wait();
      turns->fetch_add(1);
      out->notify();
    }
  }(to_b, to_a, turns));
  std::thread foreign([to_a] {
    for (int i = 0; i < kRounds; ++i) to_a->notify();
  });
  runtime.block_on(kelvo_base::timeout(
      20s, [](std::shared_ptr<HandoffWake> in, std::shared_ptr<HandoffWake> out,
              std::shared_ptr<std::atomic<int>> turns) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          out->notify();
          // A foreign wake may stand in for b's: wait until b has taken this turn.
          while (turns->load() <= i) co_await in->wait();
        }
      }(to_a, to_b, turns)));
  foreign.join();
  runtime.block_on(kelvo_base::timeout(20s, b.join()));
  EXPECT_EQ(turns->load(), kRounds);
}

TEST_F(HandoffWakeTest, AbortingAParkedTaskUnwindsItAndKeepsTheNextWake) {
  auto wake = std::make_shared<HandoffWake>();
  std::atomic<bool> destroyed{false};
  auto parked = kelvo_base::spawn(runtime, [](std::shared_ptr<HandoffWake> wake,
                                              std::atomic<bool>& destroyed) -> Task<void> {
    SetOnDestruction cleanup{&destroyed};
    co_await wake->wait();
  }(wake, destroyed));
  runtime.block_on(kelvo_base::sleep(10ms));  // let it park
  parked.abort();
  EXPECT_THROW(parked.join_blocking(), kelvo_base::TaskAborted);
  EXPECT_TRUE(destroyed);
  wake->notify();
  runtime.block_on(kelvo_base::timeout(kForever, wake->wait()));
}

TEST_F(HandoffWakeTest, StoppingTheRuntimeDestroysATaskParkedOnIt) {
  auto wake = std::make_shared<HandoffWake>();
  std::atomic<bool> destroyed{false};
  {
    Runtime short_lived{RuntimeOptions{.worker_threads = 2}};
    kelvo_base::spawn(short_lived, [](std::shared_ptr<HandoffWake> wake, std::atomic<bool>& destroyed) -> Task<void> {
      SetOnDestruction cleanup{&destroyed};
      co_await wake->wait();
    }(wake, destroyed));
    short_lived.block_on(kelvo_base::sleep(5ms));
  }
  EXPECT_TRUE(destroyed);
}

// The handler of a command waits for the wake of its reply: a reply sent
// and a reply dropped unsent (the session task gone) both wake it.
TEST_F(HandoffWakeTest, AReplySentOrDroppedWakesItsWaiter) {
  for (const bool sent : {true, false}) {
    auto wake = std::make_shared<HandoffWake>();
    auto [tx, rx] = kelvo_base::oneshot<Reply<std::string>>();
    auto reply = std::make_shared<std::optional<ReplySender<std::string>>>(ReplySender<std::string>(std::move(tx), wake));
    auto answering = kelvo_base::spawn(runtime, [](std::shared_ptr<std::optional<ReplySender<std::string>>> reply,
                                                   bool sent) -> Task<void> {
      co_await kelvo_base::sleep(5ms);  // the waiter is parked by now
      if (sent) {
        EXPECT_TRUE((*reply)->send(Reply<std::string>{"turn-1", nullptr}));
      } else {
        reply->reset();
      }
    }(reply, sent));
    reply.reset();
    runtime.block_on(kelvo_base::timeout(20s, wake->wait()));
    if (sent) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got && got->value);
      EXPECT_EQ(*got->value, "turn-1");
    } else {
      EXPECT_THROW((void)rx.try_recv(), kelvo_base::ChannelClosed);
    }
    answering.join_blocking();
  }
}

}  // namespace
}  // namespace kelvo_app_server::agent_backend
