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
// hook before any waiter, is kept for every later wait, and one after it
// (the stop still running) is taken and dropped, not the process's end.
TEST(StopSignals, TheFirstSignalIsKeptAndALosingWaitThrowsNothing) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  runtime.block_on([]() -> Task<void> {
    // Named, not temporaries beside a co_await (g++ 12 destroys those twice).
    const auto executor = co_await boost::asio::this_coro::executor;
    auto hooked = std::make_shared<std::atomic<int>>(0);
    std::function<void()> hook = [hooked] { hooked->fetch_add(1); };
    auto stop = StopSignals::install(executor, StopSignals::Later::Ignored, std::move(hook));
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
