#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_cli/stop_signals.hpp"

namespace {

using kelvo::StopSignals;
using kelvo_base::Task;

// A wait the other branch wins ends quietly; the first signal reaches the
// hook before any waiter can see it, is kept for every later wait, and one after it
// (the stop still running) is taken and dropped, not the process's end.
TEST(StopSignals, TheFirstSignalIsKeptAndALosingWaitThrowsNothing) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  runtime.block_on([]() -> Task<void> {
    // Named, not temporaries beside a co_await (g++ 12 destroys those twice).
    const auto executor = co_await boost::asio::this_coro::executor;
    auto hooked = std::make_shared<std::atomic<int>>(0);
    // What a waiter starting just then would read: nothing yet, or it
    // returns before the hook has run.
    auto seen_by_hook = std::make_shared<std::atomic<int>>(-1);
    auto self = std::make_shared<std::weak_ptr<StopSignals>>();
    std::function<void()> hook = [hooked, seen_by_hook, self] {
      if (auto stop = self->lock()) seen_by_hook->store(stop->received());
      hooked->fetch_add(1);
    };
    auto stop = StopSignals::install(executor, StopSignals::Later::Ignored, std::move(hook));
    *self = stop;
    kelvo_base::QuietWait losing(stop->wait_or_cancelled());
    auto racing = kelvo_base::select(kelvo_base::sleep(std::chrono::milliseconds(5)), std::move(losing));
    auto first = co_await std::move(racing);
    EXPECT_EQ(first.index(), 0u);
    EXPECT_EQ(stop->received(), 0);

    ::raise(SIGTERM);
    auto stopped = kelvo_base::timeout(std::chrono::seconds(30), stop->wait());
    co_await std::move(stopped);
    EXPECT_EQ(stop->received(), SIGTERM);
    EXPECT_EQ(hooked->load(), 1);
    EXPECT_EQ(seen_by_hook->load(), 0) << "the stop was told before its hook ran";
    auto later = stop->wait_or_cancelled();
    const bool seen = co_await std::move(later);
    EXPECT_TRUE(seen) << "a later wait missed the signal that came";

    ::raise(SIGINT);
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(5));
    co_await std::move(pause);
    EXPECT_EQ(stop->received(), SIGTERM);
    EXPECT_EQ(hooked->load(), 1);
  }());
}

}  // namespace
