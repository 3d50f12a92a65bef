/*
 * Exercises the UI executor's queue, timers and task handles on a FakeClock, so time moves only
 * where a test advances it. Work enters through post or post_after and runs when a test calls
 * run_ready, which returns how many tasks it ran. The handle from post_after owns its timer, so a
 * test keeps the handle, or detaches it, if the timer is to run.
 */
#include "kelvo_ui/executor.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvo_ui {
namespace {

using namespace std::chrono_literals;

TEST(UiExecutor, TimersRunInDueOrderOnTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  UiExecutor ex(clock);
  std::vector<int> ran;
  auto a = ex.post_after(200ms, [&] { ran.push_back(2); });
  auto b = ex.post_after(100ms, [&] { ran.push_back(1); });
  auto c = ex.post_after(100ms, [&] { ran.push_back(11); });  // same instant: scheduling order
  ex.post([&] { ran.push_back(0); });
  EXPECT_EQ(ex.run_ready(), 1u);
  EXPECT_EQ(ex.next_deadline(), clock->now() + 100ms);
  clock->advance(150ms);
  // 150 ms passes both 100 ms timers but not the 200 ms one, whose handle therefore still reads as
  // pending.
  ex.run_ready();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 11}));
  EXPECT_TRUE(a.pending());
  EXPECT_FALSE(b.pending());
  clock->advance(50ms);
  ex.run_ready();
  EXPECT_EQ(ran.back(), 2);
  EXPECT_EQ(ex.next_deadline(), std::nullopt);
}

TEST(UiExecutor, DroppingOrReplacingAHandleCancelsButDetachKeeps) {
  auto clock = std::make_shared<FakeClock>();
  UiExecutor ex(clock);
  int ran = 0;
  auto held = std::make_shared<int>(7);
  {
    auto dropped = ex.post_after(10ms, [&, held] { ran += 1; });
  }
  EXPECT_EQ(held.use_count(), 1);  // the cancelled task let go of what it held
  TaskHandle replaced = ex.post_after(10ms, [&] { ran += 10; });
  replaced = ex.post_after(10ms, [&] { ran += 100; });
  ex.post_after(10ms, [&] { ran += 1000; }).detach();
  clock->advance(10ms);
  ex.run_ready();
  // Only the replacing task (100) and the detached one (1000) are left to run.
  EXPECT_EQ(ran, 1100);
}

// The owner of the executor captured by a task that will never run: the
// cycle that kept a whole window alive past the program's end.
TEST(UiExecutor, DropPendingFreesWhatUnrunTasksHoldWithoutRunningThem) {
  auto clock = std::make_shared<FakeClock>();
  auto ex = std::make_shared<UiExecutor>(clock);
  struct Owner {
    std::shared_ptr<UiExecutor> executor;
  };
  auto owner = std::make_shared<Owner>(Owner{ex});
  std::weak_ptr<Owner> watch = owner;
  int ran = 0;
  // A dying capture posts once more, as a report's destructor may.
  auto reposts = std::shared_ptr<int>(new int(0), [raw = ex.get(), &ran](int* p) {
    delete p;
    raw->post([&ran] { ++ran; });
  });
  ex->post([owner, &ran] { ++ran; });
  ex->post_after(1h, [owner, &ran] { ++ran; }).detach();
  TaskHandle kept = ex->post_after(2h, [owner, reposts, &ran] { ++ran; });
  owner.reset();
  reposts.reset();
  // From here the executor lives only through the owner, and the owner only through the captures
  // in that executor's queue.
  ex.reset();
  ASSERT_FALSE(watch.expired());  // held only by the executor's own queue
  // The locked pointer is a temporary that lasts to the end of the statement, so the executor
  // outlives its own drop_pending call.
  watch.lock()->executor->drop_pending();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(kept.pending());
  EXPECT_EQ(ran, 0);
}

TEST(UiExecutor, TasksPostedFromOtherThreadsWakeTheDriverAndRunInOrder) {
  auto clock = std::make_shared<FakeClock>();
  UiExecutor ex(clock);
  std::atomic<int> wakes{0};
  ex.set_waker([&] { wakes.fetch_add(1); });
  std::vector<int> ran;
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) ex.post([&ran, i] { ran.push_back(i); });
  });
  t.join();
  ex.run_ready();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(wakes.load(), 100);
}

TEST(UiExecutor, ATimerThatSchedulesADueTimerRunsItInTheSamePass) {
  auto clock = std::make_shared<FakeClock>();
  UiExecutor ex(clock);
  std::vector<TaskHandle> keep;
  int ran = 0;
  keep.push_back(ex.post_after(0ms, [&] {
    ++ran;
    // The inner handle has to be stored as well, since dropping it would cancel the timer before
    // it ran.
    keep.push_back(ex.post_after(0ms, [&] { ++ran; }));
  }));
  EXPECT_EQ(ex.run_ready(), 2u);
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace kelvo_ui
