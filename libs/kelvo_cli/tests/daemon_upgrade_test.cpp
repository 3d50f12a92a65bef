// Hand-over between daemon builds: which processes count as managed builds,
// and how the running daemon answers "server-update.json".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"
#include "kelvo_cli/desktop_daemon/serve.hpp"
#include "kelvo_cli/desktop_daemon/upgrade.hpp"

namespace {

namespace fs = std::filesystem;
namespace dd = kelvo::desktop_daemon;
namespace up = kelvo::desktop_daemon::upgrade;
using kelvo_base::testing::TempDir;

// Both ids are 64 hex digits. The capital C that ends kNew lets the tests also cover upper-case
// digits, which a managed build may have.
const std::string kOld(64, 'a');
const std::string kNew = std::string(63, 'b') + "C";

// Each refused row breaks one rule alone: no variable, a file name without the id, an id that
// differs from the variable, 63 or 65 digits, or a 64th character outside the hex digits. In the
// last three the variable and the name agree, so only the form of the id can refuse them.
TEST(DaemonUpgrade, ManagedBuildNeedsAMatchingIdAndName) {
  struct Case {
    std::optional<std::string> variable;
    std::string file;
    bool managed;
  } cases[] = {
      {kOld, "kelvo-" + kOld, true},
      {kNew, "kelvo-" + kNew, true},
      {std::nullopt, "kelvo-" + kOld, false},
      {kOld, "kelvo", false},
      {kOld, "kelvo-" + kNew, false},
      {std::string(63, 'a'), "kelvo-" + std::string(63, 'a'), false},
      {std::string(65, 'a'), "kelvo-" + std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", "kelvo-" + std::string(63, 'a') + "g", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(up::managed_build(c.variable, fs::path("/opt/builds") / c.file).has_value(), c.managed) << c.file;
  }
}

// Holds what a test of up::wait steers and counts. The flags and counters sit behind shared
// pointers because the callbacks made by options() keep copies of them and so don't depend on the
// fixture's own address.
struct WaitFixture {
  // Must stay the first member: folder and builds are initialised from it in order of declaration,
  // and it is destroyed after them.
  TempDir dir;
  fs::path folder = dir.path() / "daemon";
  fs::path builds = dir.path() / "builds";
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  // Number of times the wait has asked whether the daemon is busy. Zero means that it turned a
  // request down, or was held up, before that question.
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<kelvo_base::Notify> interrupt = std::make_shared<kelvo_base::Notify>();
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the waiters are woken. A wait that starts listening too late for the
  // wake-up then still finds the flag up.
  void raise_interrupt() {
    fired->store(true);
    interrupt->notify_waiters();
  }

  WaitFixture() {
    fs::create_directories(folder);
    fs::create_directories(builds);
  }
  up::WaitOptions options() {
    up::WaitOptions out;
    out.current_build = kOld;
    out.executable_dir = builds;
    // With a 5 ms interval the pauses of 20 to 60 ms in the tests each span several rounds of the
    // wait.
    out.interval = std::chrono::milliseconds(5);
    auto signal = interrupt;
    auto raised = fired;
    // Level-triggered, as the daemon's own signal state is: an interrupt
    // raised before the wait starts listening still ends it.
    out.interrupted = [signal, raised]() -> kelvo_base::Task<void> {
      // The waiter is taken before the flag is read. In the opposite order an interrupt that falls
      // between the two steps could be missed by both.
      auto woken = signal->notified();
      if (raised->load()) co_return;
      co_await std::move(woken);
    };
    auto flag = busy;
    auto count = checks;
    out.busy = [flag, count]() -> kelvo_base::Task<bool> {
      ++*count;
      co_return flag->load();
    };
    return out;
  }
  // Replaces the whole request file, so a second call leaves only the newer request.
  void request(const std::string& build, const std::string& ticket) {
    kelvo_base::write_file_atomic(folder / "server-update.json",
                                  kelvo_base::to_json_string(up::Request{build, ticket}) + "\n");
  }
  // The stream is a temporary and closes at the end of the statement, so the file is complete when
  // the call returns. It gets no execute bit; the hand-over tests succeed all the same.
  void install(const std::string& build) { std::ofstream(builds / ("kelvo-" + build)) << "#!/bin/sh\n"; }
};

TEST(DaemonUpgrade, IgnoredRequestsKeepTheDaemonServing) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  WaitFixture f;
  f.install(kOld);
  // The malformed id gets an executable too, so that a missing file can't be why it is refused.
  // The same goes for kOld above.
  f.install(std::string(63, 'a') + "g");
  // Its own build, a malformed id, and a build with no executable beside it.
  for (const std::string& build : {kOld, std::string(63, 'a') + "g", kNew}) {
    f.request(build, ".tmpAAAAAA");
    auto outcome = runtime.block_on([&]() -> kelvo_base::Task<std::optional<up::WaitOutcome>> {
      auto waiting = up::wait(f.folder, f.options());
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(60));
      // An ignored request leaves the wait with no end, so it is raced against the 60 ms pause.
      // Index 0 means that the wait ended first, which would be a wrong hand-over or stop.
      auto raced = kelvo_base::select(std::move(waiting), std::move(pause));
      auto done = co_await std::move(raced);
      if (done.index() == 0) co_return std::move(std::get<0>(done));
      co_return std::nullopt;
    }());
    EXPECT_FALSE(outcome.has_value()) << build;
  }
  // All three requests fall before the busy question, and a request that isn't taken up leaves no
  // deferral behind either.
  EXPECT_EQ(f.checks->load(), 0);
  EXPECT_FALSE(fs::exists(f.folder / "server-update-deferred"));
}

// Takes one request through its stages in a single wait: ignored without an executable, deferred
// while busy, handed over once idle.
TEST(DaemonUpgrade, BusyDaemonDefersOnceThenHandsOverWhenIdle) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  WaitFixture f;
  f.busy->store(true);
  f.request(kNew, ".tmpTicket");
  auto outcome = runtime.block_on([&]() -> kelvo_base::Task<up::WaitOutcome> {
    auto waiting = kelvo_base::spawn(co_await boost::asio::this_coro::executor, up::wait(f.folder, f.options()));
    // No executable yet: ignored; then it appears and the busy daemon defers.
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(30));
    co_await std::move(pause);
    // The daemon is busy already, yet hasn't been asked: the executable is looked for first.
    EXPECT_EQ(f.checks->load(), 0);
    f.install(kNew);
    while (!fs::exists(f.folder / "server-update-deferred")) {
      auto tick = kelvo_base::sleep(std::chrono::milliseconds(5));
      co_await std::move(tick);
    }
    int before = f.checks->load();
    // Lets at least three more busy questions pass after the deferral, so the wait is seen to go
    // on asking for the same ticket.
    while (f.checks->load() < before + 3) {
      auto tick = kelvo_base::sleep(std::chrono::milliseconds(5));
      co_await std::move(tick);
    }
    // Deferred once: the file is not rewritten for the same ticket.
    auto stamp = fs::last_write_time(f.folder / "server-update-deferred");
    EXPECT_EQ(kelvo_base::read_file(f.folder / "server-update-deferred"), ".tmpTicket");
    // The next busy question is answered with false and ends the wait. The time stamp taken above
    // must still hold then, so the hand-over doesn't touch the deferral file either.
    f.busy->store(false);
    auto joined = waiting.join();
    auto out = co_await std::move(joined);
    EXPECT_EQ(fs::last_write_time(f.folder / "server-update-deferred"), stamp);
    co_return out;
  }());
  auto* replacement = std::get_if<up::Replacement>(&outcome);
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(replacement->build, kNew);
  EXPECT_EQ(replacement->executable, f.builds / ("kelvo-" + kNew));
  // "launch.lock" stays held until the new image starts.
  dd::LockFile probe = dd::lock(f.folder / "launch.lock");
  // The wait has returned by now while outcome is still in scope, so the lock has outlived the
  // coroutine that took it.
  EXPECT_FALSE(probe.try_lock_exclusive());
}

TEST(DaemonUpgrade, AStarterHoldingLaunchLockDelaysTheHandOver) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  WaitFixture f;
  f.install(kNew);
  f.request(kNew, ".tmpTicket");
  // Taken before the wait starts; otherwise the wait could win the lock and hand over at once.
  auto starter = dd::lock(f.folder / "launch.lock");
  ASSERT_TRUE(starter.try_lock_exclusive());
  auto outcome = runtime.block_on([&]() -> kelvo_base::Task<up::WaitOutcome> {
    auto waiting = kelvo_base::spawn(co_await boost::asio::this_coro::executor, up::wait(f.folder, f.options()));
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(40));
    co_await std::move(pause);
    // Request, executable and an idle daemon are all in place, so only the lock holds the
    // hand-over back. The count of zero shows that the lock comes before the busy question.
    EXPECT_EQ(f.checks->load(), 0);
    // Closing the file lets go of the lock, and a later round of the wait can take it.
    starter.close();
    auto joined = waiting.join();
    co_return co_await std::move(joined);
  }());
  EXPECT_TRUE(std::holds_alternative<up::Replacement>(outcome));
}

TEST(DaemonUpgrade, InterruptStopsWithOrWithoutABuild) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  for (bool managed : {false, true}) {
    WaitFixture f;
    auto options = f.options();
    // Without a current build there is nothing to compare a request with, but the wait must still
    // listen for the interrupt.
    if (!managed) options.current_build.reset();
    auto outcome = runtime.block_on([&]() -> kelvo_base::Task<up::WaitOutcome> {
      auto waiting = kelvo_base::spawn(co_await boost::asio::this_coro::executor, up::wait(f.folder, options));
      auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
      co_await std::move(pause);
      // Raised 20 ms into the wait, so that it normally reaches a wait that is already listening
      // and not one that finds the flag up at its start.
      f.raise_interrupt();
      auto joined = waiting.join();
      co_return co_await std::move(joined);
    }());
    EXPECT_TRUE(std::holds_alternative<up::Stop>(outcome)) << managed;
  }
}

// A request file that cannot be read (here a folder in its place) is logged
// at its first failure and then once a minute at most, by the daemon's clock.
TEST(DaemonUpgrade, AnUnreadableRequestIsLoggedOnceAMinute) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  WaitFixture f;
  fs::create_directories(f.folder / "server-update.json");
  auto options = f.options();
  auto lines = std::make_shared<std::vector<std::string>>();
  auto checks = std::make_shared<int>(0);
  options.log = [lines](const std::string& line) { lines->push_back(line); };
  // Ten seconds pass between checks; the thirteenth ends the wait.
  options.now = [checks, &f] {
    // The interrupt is raised from inside the clock, during the thirteenth check. That check still
    // runs to its end, which is why its failure at 130 s is logged before the wait stops.
    if (++*checks == 13) f.raise_interrupt();
    return std::chrono::steady_clock::time_point() + std::chrono::seconds(10) * *checks;
  };
  auto outcome = runtime.block_on(up::wait(f.folder, options));
  EXPECT_TRUE(std::holds_alternative<up::Stop>(outcome));
  // Thirteen calls for thirteen checks: the clock is read once a check. A second reading would
  // shift the times that the next expectation counts on.
  EXPECT_EQ(*checks, 13);
  ASSERT_EQ(lines->size(), 3u);  // at 10 s, 70 s and 130 s
  EXPECT_EQ((*lines)[0].rfind("Could not read server-update.json: ", 0), 0u) << (*lines)[0];
}

TEST(DaemonUpgrade, RequestSideWritesOnlyForAnotherBuild) {
  kelvo_base::Runtime runtime({.worker_threads = 2});
  TempDir dir;
  // The endpoint names kNew as the running build, so asking for kNew has nothing to change and
  // must write no request.
  dd::Endpoint endpoint{kNew, 1, "f", "", "kelvo", 2};
  dd::write_endpoint(dir.path(), endpoint);
  runtime.block_on(up::request_update(dir.path(), kNew));
  EXPECT_FALSE(fs::exists(dir.path() / "server-update.json"));

  // Another build, and no daemon holds "daemon.lock": asked, then on at once.
  auto started = std::chrono::steady_clock::now();
  runtime.block_on(up::request_update(dir.path(), kOld));
  // A loose upper bound: with no daemon to wait for, the call has to come back without sitting out
  // a hand-over.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto request = kelvo_base::from_json_text<up::Request>(kelvo_base::read_file(dir.path() / "server-update.json"));
  EXPECT_EQ(request.build, kOld);
  // Ten characters are ".tmp" and six more, the shape of the ".tmpAAAAAA" used above. The ticket
  // is only a name: no file called so may remain in the folder.
  EXPECT_EQ(request.ticket.size(), 10u);
  EXPECT_TRUE(request.ticket.starts_with(".tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / request.ticket));
}

// Serving ends in order whichever of its two tasks ends it, a failing one
// included: the failure comes back beside a stop instead of skipping the end.
TEST(DaemonUpgrade, ServingEndsWithAStopWhenEitherTaskFails) {
  struct Case {
    const char* name;
    bool watcher_fails;
    bool queue_fails;
  } cases[] = {
      {"queue fails", false, true},
      {"watcher fails", true, false},
      {"watcher stops", false, false},
  };
  for (const Case& c : cases) {
    kelvo_base::Runtime runtime;
    auto never = std::make_shared<kelvo_base::Notify>();
    // The closure has to outlive the tasks, because a coroutine lambda reaches its captures
    // through the closure object. A task that neither fails nor ends waits on a Notify that nobody
    // wakes.
    const auto task = [never](bool fails, bool ends) -> kelvo_base::Task<up::WaitOutcome> {
      if (fails) throw kelvo_base::Error("prompt queue stopped");
      if (!ends) co_await never->notified();
      co_return up::Stop{};
    };
    // The watcher ends by itself only where the queue doesn't fail; the queue never ends by
    // itself. For "queue fails" the watcher thus hangs, and the end must come from the queue's
    // exception alone.
    dd::ServeEnd end = runtime.block_on(
        dd::serve_until_end(task(c.watcher_fails, !c.queue_fails), task(c.queue_fails, false)));
    EXPECT_TRUE(std::holds_alternative<up::Stop>(end.outcome)) << c.name;
    EXPECT_EQ(end.failure != nullptr, c.watcher_fails || c.queue_fails) << c.name;
  }
}

}  // namespace
