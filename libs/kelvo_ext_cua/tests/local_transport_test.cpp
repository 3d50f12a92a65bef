// The in-process transport against a driver of the tests' own: the
// observation it builds, one call at a time per lease, the deadline that
// ends the wait but never the driver's action (which keeps the desktop
// until it is done), and the one-shot hand-off that drops late results.
// Deadlines are fired by the tests, never by the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/testing/sanitizer_env.hpp"
#include "kelvo_ext_cua/local_transport.hpp"
#include "kelvo_ext_cua/session.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_tools/testing/fake_runner_session.hpp"

namespace {

namespace em = kelvo_ext_cua::embedded;
using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::Task;
using kelvo_ext_cua::CuaResponse;
using kelvo_ext_cua::CuaTarget;
using kelvo_ext_cua::LocalDesktopLease;
using CallHandle = kelvo_base::JoinHandle<CuaResponse>;

// Drives the embedded transport with a fake driver and hand-fired deadlines, so that races are
// played out step by step. FakeEmbeddedDriver counts entries and exits and can hold its first
// calls back; ManualDeadlines turns a deadline the transport asks for into a latch, numbered in
// the order asked. The timing tests start a call, wait on a counter until it has got to a known
// point, fire a deadline or release the driver, then join the call and look at what the driver
// saw. The last test, built only with KELVO_FROM_CUA_TESTS, runs the whole program against a fake
// model instead.
constexpr auto kSafety = std::chrono::seconds(20);  // only a broken build waits this long

// Opens once; every task waiting on it, now or later, goes on.
class EmLatch {
 public:
  // The flag is set under the lock before the wake-up goes out, so a woken waiter that reads open_
  // again finds it true. Nothing resets the flag, which makes a second open() harmless.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    notify_.notify_waiters();
  }
  Task<void> wait() {
    for (;;) {
      // Taken before open_ is read. If it were taken after the check, an open() falling between
      // the two could be missed and the task would wait with the latch already open.
      auto woken = notify_.notified();
      {
        std::lock_guard lock(mutex_);
        if (open_) co_return;
      }
      // Awaited outside the inner block, so the mutex is not held while the task is suspended; the
      // loop then reads open_ again rather than trusting the wake-up.
      co_await std::move(woken);
    }
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  kelvo_base::Notify notify_;
};

// A count the test thread can wait for.
class EmCounter {
 public:
  void bump() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True as soon as the count is n or more, also when it was so before the call; false once
  // kSafety has passed. Callers wrap it in ASSERT_TRUE, since the steps after it rely on that
  // point having been reached.
  bool reaches(int n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafety, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
};

// Deadlines in the order the calls set them; each passes when the test fires it.
class ManualDeadlines {
 public:
  // The returned function is a plain lambda, not a coroutine: the latch and the time are recorded
  // the moment the transport calls it, not when the wait is first awaited. It keeps a pointer to
  // this object, which must therefore outlive the transport's use of it.
  em::DeadlineWait waiter() {
    return [this](std::chrono::steady_clock::time_point at) -> Task<void> {
      std::shared_ptr<EmLatch> latch = std::make_shared<EmLatch>();
      {
        std::lock_guard lock(mutex_);
        latches_.push_back(latch);
        times_.push_back(at);
      }
      // Bumped after both vectors have grown, so that set(n) returning true means fire(n - 1) and
      // time(n - 1) have an entry to find.
      set_.bump();
      return wait_on(std::move(latch));
    };
  }
  bool set(int n) const { return set_.reaches(n); }
  int count() const { return set_.value(); }
  // Indexes count from 0 in the order the deadlines were asked for, across all transports sharing
  // this object. at() throws if deadline i has not been set yet. Firing before the call awaits its
  // wait still counts, because the latch stays open.
  void fire(std::size_t i) {
    std::lock_guard lock(mutex_);
    latches_.at(i)->open();
  }
  std::chrono::steady_clock::time_point time(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return times_.at(i);
  }

 private:
  // The coroutine takes the latch by value, so its frame shares ownership and the latch lives as
  // long as the wait does. As a static function it needs nothing else from ManualDeadlines.
  static Task<void> wait_on(std::shared_ptr<EmLatch> latch) {
    auto waiting = latch->wait();
    co_await std::move(waiting);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EmLatch>> latches_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  EmCounter set_;
};

// One invocation as the driver received it, after any change the transport made to the arguments.
struct SeenCall {
  std::string tool;
  Json arguments;
};

// Answers from a function; the first `held` invocations wait for release().
class FakeEmbeddedDriver final : public em::CuaDriver {
 public:
  using Answer = std::function<em::DriverResult(const std::string& tool, const Json& arguments)>;
  explicit FakeEmbeddedDriver(Answer answer, int held = 0) : answer_(std::move(answer)), held_(held) {}

  // Keeps only a weak handle: a shared one to itself would keep the driver alive for good. The
  // count lets a test check that the handle was given once.
  void adopt_handle(std::weak_ptr<em::CuaDriver> self) override {
    std::lock_guard lock(mutex_);
    self_ = std::move(self);
    ++adoptions_;
  }
  // Books the call, waits if it is one of the held ones, then answers. The booking is done before
  // entered is bumped, so a test that has seen entered reach 1 also finds the call in calls().
  Task<em::DriverResult> invoke(std::string tool, Json arguments) override {
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({tool, arguments});
      ++in_flight_;
      // High-water mark of invocations running at once. A final value of 1 shows that calls never
      // overlapped over the whole test, which a look at in_flight_ at one moment could not.
      most_in_flight_ = std::max(most_in_flight_, in_flight_);
      // Each held invocation uses up one of the count: with held = 1 the first call waits and the
      // second runs straight through, even if release() has not been called.
      if (held_ > 0) {
        --held_;
        held = true;
      }
    }
    entered.bump();
    if (held) {
      auto waiting = release_.wait();
      co_await std::move(waiting);
    }
    em::DriverResult result;
    // leave() has to run on the throwing path too, or in_flight_ would stay too high and finished
    // would never count the call.
    try {
      result = answer_(tool, arguments);
    } catch (...) {
      leave();
      throw;
    }
    leave();
    co_return result;
  }

  void release() { release_.open(); }
  std::vector<SeenCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
  }
  int adoptions() const {
    std::lock_guard lock(mutex_);
    return adoptions_;
  }
  std::shared_ptr<em::CuaDriver> adopted() const {
    std::lock_guard lock(mutex_);
    return self_.lock();
  }

  // Bumped on the way into and on the way out of invoke(). Tests use them to know that the driver
  // is inside an action, or that it has ended one.
  EmCounter entered;
  EmCounter finished;

 private:
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    finished.bump();
  }

  Answer answer_;
  mutable std::mutex mutex_;
  int held_;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
  int adoptions_ = 0;
  std::weak_ptr<em::CuaDriver> self_;
  std::vector<SeenCall> calls_;
  EmLatch release_;
};

// Echoes the tool and arguments back as the structured value.
em::DriverResult echo_result(const std::string& tool, const Json& arguments) {
  em::DriverResult result;
  Json structured = Json::object();
  structured["tool"] = Json(tool);
  structured["arguments"] = arguments;
  result.structured = std::move(structured);
  return result;
}

// Joins the call and gives the text of its error, or "" if it succeeded, which then fails the
// comparison with an expected message. Only kelvo_base::Error is caught; another exception type
// goes through and fails the test, so the driver's own exceptions must have been translated by
// then.
std::string error_of(CallHandle& handle) {
  try {
    (void)handle.join_blocking();
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "";
}

class EmbeddedTransportTest : public ::testing::Test {
 protected:
  EmbeddedTransportTest() : runtime_(runtime_options()) { runtime_.start(); }
  // Stopped in the destructor's body, before members are destroyed: deadlines_ is declared after
  // runtime_ and so is destroyed first, while the waiters point back at it.
  ~EmbeddedTransportTest() override { runtime_.stop(); }

  static kelvo_base::RuntimeOptions runtime_options() {
    kelvo_base::RuntimeOptions options;
    options.worker_threads = 4;
    return options;
  }

  // Blocks the test thread until the desktop can be leased, so it must not be called while the
  // test itself still holds a lease.
  std::shared_ptr<LocalDesktopLease> lease() { return runtime_.block_on(LocalDesktopLease::acquire()); }
  static CuaTarget local(std::shared_ptr<LocalDesktopLease> lease) {
    CuaTarget target;
    target.lease = std::move(lease);
    return target;
  }
  // Spawns the call and returns at once with its handle. The lease is taken by value: a test that
  // passes a copy keeps the desktop, one that moves its pointer in leaves the call and its worker
  // as the holders.
  CallHandle start(const em::EmbeddedCuaTransport& transport, std::shared_ptr<LocalDesktopLease> on, std::string tool,
                   Json arguments = Json::object(), std::uint64_t timeout_ms = 30'000) {
    return kelvo_base::spawn(runtime_, transport.call(local(std::move(on)), std::move(tool), std::move(arguments),
                                                      timeout_ms));
  }
  // The desktop is free again once no worker keeps a lease.
  void expect_desktop_free() { EXPECT_NE(lease(), nullptr); }

  kelvo_base::Runtime runtime_;
  ManualDeadlines deadlines_;
};

// Without a structured value the observation is made up from the content, with
// "effect":"unverifiable" and the last text as summary. With one, the value is kept and the last
// image is added to it, unless the result is an error. A structured value that is not an object is
// refused.
TEST(EmbeddedNormalize, BuildsTheObservationFromContentAndStructuredValue) {
  const auto text = em::DriverContent::text_item;
  const auto image = em::DriverContent::image_item;
  struct Case {
    const char* name;
    std::vector<em::DriverContent> content;
    // Unset and null are different inputs: unset gives the made-up observation, while a Json null
    // is a value that is no object and ends in the error.
    std::optional<Json> structured;
    // Left unset, it counts as no error, as the value_or(false) below expects.
    std::optional<bool> is_error;
    const char* observation;  // or the error text
    bool expect_error;
  };
  const std::vector<Case> cases = {
      {"texts without structured value: the last is the summary",
       {text("first"), text("second")},
       std::nullopt,
       std::nullopt,
       R"({"effect":"unverifiable","summary":"second"})",
       false},
      {"nothing at all", {}, std::nullopt, false, R"({"effect":"unverifiable"})", false},
      {"an error drops its images, keeps its message",
       {text("not permitted"), image("AAAA", "image/png")},
       std::nullopt,
       true,
       R"({"effect":"unverifiable","summary":"not permitted"})",
       false},
      {"structured value keeps its summary, the last image wins over its screenshot",
       {text("ignored"), image("OLD", "image/png"), image("NEW", "image/jpeg")},
       parse_json(R"({"summary":"kept","screenshot_png_b64":"driver","status":"ok"})"),
       false,
       R"({"summary":"kept","screenshot_png_b64":"NEW","status":"ok","screenshot_mime_type":"image/jpeg"})",
       false},
      {"structured error result", {image("X", "image/png")}, parse_json(R"({"status":"denied"})"), true,
       R"({"status":"denied"})", false},
      {"array", {text("t")}, parse_json("[1]"), std::nullopt, "Cua observation must be an object", true},
      {"null", {}, Json(), std::nullopt, "Cua observation must be an object", true},
      {"text", {}, Json("done"), false, "Cua observation must be an object", true},
  };
  for (const Case& c : cases) {
    em::DriverResult result;
    result.content = c.content;
    result.structured = c.structured;
    result.is_error = c.is_error;
    if (c.expect_error) {
      try {
        (void)em::normalize(std::move(result));
        ADD_FAILURE() << c.name << ": no error";
      } catch (const kelvo_base::Error& e) {
        EXPECT_STREQ(e.what(), c.observation) << c.name;
      }
      continue;
    }
    const CuaResponse response = em::normalize(std::move(result));
    EXPECT_EQ(response.observation, parse_json(c.observation)) << c.name;
    EXPECT_EQ(response.is_error, c.is_error.value_or(false)) << c.name;
  }
}

// A build that throws must leave the cell empty so that the next get() tries again, and callers
// arriving together must share one build and one driver.
TEST(EmbeddedDriverCell, BuildsOnceForConcurrentCallersAndRetriesAFailedBuild) {
  std::atomic<int> builds{0};
  std::atomic<bool> fail_first{true};
  auto driver = std::make_shared<FakeEmbeddedDriver>(echo_result);
  em::DriverCell cell([&]() -> std::shared_ptr<em::CuaDriver> {
    ++builds;
    // exchange() returns the old value, so only the first build throws.
    if (fail_first.exchange(false)) throw std::runtime_error("registry not ready");
    return driver;
  });
  EXPECT_THROW((void)cell.get(), std::runtime_error);
  std::vector<std::thread> callers;
  std::vector<std::shared_ptr<em::CuaDriver>> got(8);
  // Each thread writes its own slot of got, sized beforehand, and the slots are read only after
  // the joins, so no lock is needed.
  for (std::size_t i = 0; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = cell.get(); });
  for (std::thread& t : callers) t.join();
  // One failed build and one that all eight threads share. A build per caller would give 9.
  EXPECT_EQ(builds.load(), 2);
  for (const auto& d : got) EXPECT_EQ(d, driver);
  EXPECT_EQ(driver->adoptions(), 1);
  EXPECT_EQ(driver->adopted(), driver);
}

// Window state requests reach the driver with tree_format set to "elements", whether the caller
// gave another format or none; the same member on a click is left as it was.
TEST_F(EmbeddedTransportTest, PassesCallsThroughAndForcesElementTreesForWindowState) {
  auto driver = std::make_shared<FakeEmbeddedDriver>(echo_result);
  em::EmbeddedCuaTransport transport([driver] { return driver; }, deadlines_.waiter());
  auto held = lease();
  struct Case {
    const char* tool;
    const char* arguments;
    const char* driver_sees;
  };
  const Case cases[] = {
      {"get_window_state", R"({"pid":7,"tree_format":"ax"})", R"({"pid":7,"tree_format":"elements"})"},
      {"get_window_state", R"({"pid":7})", R"({"pid":7,"tree_format":"elements"})"},
      {"click", R"({"x":1,"tree_format":"ax"})", R"({"x":1,"tree_format":"ax"})"},
  };
  for (const Case& c : cases) {
    // The transport works out its deadline somewhere between these two clock readings, so it must
    // lie between before + 5000 ms and after + 5000 ms. That pins the budget without depending on
    // how fast the call ran.
    const auto before = std::chrono::steady_clock::now();
    CallHandle call = start(transport, held, c.tool, parse_json(c.arguments), 5000);
    const CuaResponse response = call.join_blocking();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_FALSE(response.is_error);
    EXPECT_EQ(response.observation.at("tool"), Json(c.tool));
    EXPECT_EQ(response.observation.at("arguments"), parse_json(c.driver_sees)) << c.tool;
    // The newest deadline is this call's own, since the calls are made one after another.
    const auto at = deadlines_.time(static_cast<std::size_t>(deadlines_.count() - 1));
    EXPECT_GE(at, before + std::chrono::milliseconds(5000));
    EXPECT_LE(at, after + std::chrono::milliseconds(5000));
  }
  // A budget past what the clock can hold means no deadline at all.
  CallHandle unbounded = start(transport, held, "click", Json::object(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(unbounded.join_blocking().is_error);
  // Still three, one for each case of the table: the unbounded call never asked for a deadline,
  // yet the driver saw it as the fourth call.
  EXPECT_EQ(deadlines_.count(), 3);
  EXPECT_EQ(driver->calls().size(), 4u);
}

// The call lock is held by the test and no deadline is ever fired, so a check made after taking
// the lock would leave the call waiting. Getting the errors at all shows that they come first.
TEST_F(EmbeddedTransportTest, RefusesARunnerTargetOrAMissingLeaseBeforeAnyLock) {
  auto driver = std::make_shared<FakeEmbeddedDriver>(echo_result);
  em::EmbeddedCuaTransport transport([driver] { return driver; }, deadlines_.waiter());
  auto held = lease();
  auto locked = held->call_lock().try_lock();  // a call that would wait forever
  ASSERT_TRUE(locked.has_value());
  auto session = std::make_shared<kelvo_tools::testing::FakeRunnerSession>("/nowhere");
  CuaTarget runner;
  runner.runner =
      std::make_shared<kelvo_api::remote_runner::RemoteWorkspace>("/w", std::vector<std::string>{}, session);
  // The lease is given as well, so that the refusal can only come from the runner.
  runner.lease = held;
  CallHandle refused = kelvo_base::spawn(runtime_, transport.call(runner, "click", Json::object(), 5000));
  EXPECT_EQ(error_of(refused), em::kRemoteRunnerRefusal);
  // An empty target has neither runner nor lease and so gets past the runner check to the one for
  // the lease.
  CallHandle no_lease = kelvo_base::spawn(runtime_, transport.call(CuaTarget{}, "click", Json::object(), 5000));
  EXPECT_EQ(error_of(no_lease), "local Cua call made without the desktop lease");
  EXPECT_TRUE(driver->calls().empty());
  // A refused call gives up before it even sets a deadline.
  EXPECT_EQ(deadlines_.count(), 0);
}

// A driver that reports an error still gives a response, with is_error set and its message as
// summary. A driver that throws, or that is not there, ends the call with one and the same error
// telling the model to observe again, and the exception's own text does not appear. An unusable
// observation keeps the message of normalize().
TEST_F(EmbeddedTransportTest, DriverFailuresComeBackAsErrorsOrErrorResults) {
  struct Case {
    const char* name;
    std::function<em::DriverResult(const std::string&, const Json&)> answer;
    bool no_driver;
    const char* error;        // of the call
    // Null marks the cases in which the call must fail; error is compared only for those.
    const char* observation;  // when it answers
  };
  const Case cases[] = {
      {"the driver refuses",
       [](const std::string&, const Json&) {
         em::DriverResult r;
         r.content = {em::DriverContent::text_item("accessibility permission missing"),
                      em::DriverContent::image_item("AAAA", "image/png")};
         r.is_error = true;
         return r;
       },
       false, "", R"({"effect":"unverifiable","summary":"accessibility permission missing"})"},
      {"the driver throws",
       [](const std::string&, const Json&) -> em::DriverResult { throw std::runtime_error("driver crashed"); }, false,
       "Cua local worker stopped; observe before another action", nullptr},
      {"no driver", nullptr, true, "Cua local worker stopped; observe before another action", nullptr},
      {"an array observation",
       [](const std::string&, const Json&) {
         em::DriverResult r;
         r.structured = parse_json("[]");
         return r;
       },
       false, "Cua observation must be an object", nullptr},
  };
  // One lease for all: a failed call must leave its call lock free.
  auto held = lease();
  for (const Case& c : cases) {
    auto driver = std::make_shared<FakeEmbeddedDriver>(c.answer);
    // The case without a driver hands the transport a null pointer. Its fake is still built, with
    // an empty answer, but is never invoked.
    std::shared_ptr<em::CuaDriver> given = c.no_driver ? nullptr : driver;
    em::EmbeddedCuaTransport transport([given] { return given; }, deadlines_.waiter());
    CallHandle call = start(transport, held, "click");
    if (c.observation == nullptr) {
      EXPECT_EQ(error_of(call), c.error) << c.name;
      continue;
    }
    const CuaResponse response = call.join_blocking();
    EXPECT_TRUE(response.is_error) << c.name;
    EXPECT_EQ(response.observation, parse_json(c.observation)) << c.name;
  }
  // The test's own lease has to go first, or the acquire in the next line would wait for it.
  held.reset();
  expect_desktop_free();
}

TEST_F(EmbeddedTransportTest, CallsOfOneLeaseRunOneAtATime) {
  auto driver = std::make_shared<FakeEmbeddedDriver>(echo_result, /*held=*/1);
  em::EmbeddedCuaTransport transport([driver] { return driver; }, deadlines_.waiter());
  auto held = lease();
  CallHandle first = start(transport, held, "click", parse_json(R"({"n":1})"));
  // The first call must be inside the driver, and so hold the lock, before the second starts;
  // otherwise the two could take the lock in either order.
  ASSERT_TRUE(driver->entered.reaches(1));
  CallHandle second = start(transport, held, "click", parse_json(R"({"n":2})"));
  ASSERT_TRUE(deadlines_.set(2));  // the second call is under way, waiting for the lock
  // The second call has set its deadline but is kept from the driver by the lock, so only the
  // first call is on record.
  EXPECT_EQ(driver->calls().size(), 1u);
  driver->release();
  EXPECT_EQ(first.join_blocking().observation.at("arguments"), parse_json(R"({"n":1})"));
  EXPECT_EQ(second.join_blocking().observation.at("arguments"), parse_json(R"({"n":2})"));
  EXPECT_EQ(driver->most_in_flight(), 1);
}

// Three calls on one lease: "slow" times out inside the driver, "never" times out waiting for the
// lock, and "next" gets through once the driver is released. The driver must see just "slow" and
// "next", and "next" must get its own answer although the result of "slow" comes in while it
// waits.
TEST_F(EmbeddedTransportTest, TimedOutCallHoldsTheLockAndItsLateResultReachesNoLaterCall) {
  auto driver = std::make_shared<FakeEmbeddedDriver>(echo_result, /*held=*/1);
  em::EmbeddedCuaTransport transport([driver] { return driver; }, deadlines_.waiter());
  auto held = lease();
  CallHandle slow = start(transport, held, "click", parse_json(R"({"n":"slow"})"));
  ASSERT_TRUE(driver->entered.reaches(1));
  // Deadline 0 belongs to the slow call. Firing it ends the wait of the caller only; the driver
  // stays held until release().
  deadlines_.fire(0);
  EXPECT_EQ(error_of(slow), em::kTimedOut);

  // The next call waits for the worker still holding the lock, and gives up
  // at its own deadline without reaching the driver.
  CallHandle waiting = start(transport, held, "click", parse_json(R"({"n":"never"})"));
  ASSERT_TRUE(deadlines_.set(2));
  deadlines_.fire(1);
  EXPECT_EQ(error_of(waiting), em::kTimedOut);

  // A later call gets its own answer once the slow action is done, never the
  // result that came too late.
  CallHandle next = start(transport, held, "click", parse_json(R"({"n":"next"})"));
  ASSERT_TRUE(deadlines_.set(3));
  // Three calls have been started and two have timed out, yet the driver has still seen only the
  // slow one.
  EXPECT_EQ(driver->calls().size(), 1u);
  driver->release();
  const CuaResponse answer = next.join_blocking();
  EXPECT_EQ(answer.observation.at("arguments"), parse_json(R"({"n":"next"})"));
  const std::vector<SeenCall> calls = driver->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, parse_json(R"({"n":"slow"})"));
  EXPECT_EQ(calls[1].arguments, parse_json(R"({"n":"next"})"));
  EXPECT_EQ(driver->most_in_flight(), 1);
}

TEST_F(EmbeddedTransportTest, TimedOutActionKeepsTheDesktopLeasedUntilTheDriverEnds) {
  auto driver = std::make_shared<FakeEmbeddedDriver>(echo_result, /*held=*/1);
  em::EmbeddedCuaTransport transport([driver] { return driver; }, deadlines_.waiter());
  auto held = lease();
  std::weak_ptr<LocalDesktopLease> watched = held;
  // The pointer is moved in, so the test is left with the weak one and watched shows whether the
  // transport still holds the lease.
  CallHandle slow = start(transport, std::move(held), "click");
  ASSERT_TRUE(driver->entered.reaches(1));
  deadlines_.fire(0);
  EXPECT_EQ(error_of(slow), em::kTimedOut);
  // The call is over and its caller has let go of the lease; the worker has not.
  EXPECT_FALSE(watched.expired());

  // A new lease can only be had once the driver has returned.
  auto next = kelvo_base::spawn(runtime_, [](FakeEmbeddedDriver* d) -> Task<int> {
    auto acquiring = LocalDesktopLease::acquire();
    auto got = co_await std::move(acquiring);
    // Read right after the lease was granted. 1 means that the driver had finished by then; a
    // lease given out too early could read 0.
    co_return d->finished.value();
  }(driver.get()));
  EXPECT_EQ(driver->finished.value(), 0);
  driver->release();
  EXPECT_EQ(next.join_blocking(), 1);
  EXPECT_TRUE(watched.expired());
}

// The call times out while its worker is still building the driver. When the build is let go, the
// worker must notice that nobody waits any more and end without acting on the desktop.
TEST_F(EmbeddedTransportTest, AWorkerThatStartsAfterItsCallGaveUpNeverInvokesTheDriver) {
  auto driver = std::make_shared<FakeEmbeddedDriver>(echo_result);
  std::promise<void> building;
  std::promise<void> may_build;
  std::shared_future<void> allowed = may_build.get_future().share();
  // The first worker of the process builds the driver; this build waits for the test.
  em::EmbeddedCuaTransport transport(
      [&, allowed]() -> std::shared_ptr<em::CuaDriver> {
        // Tells the test that the worker is in the build. A promise can be set only once, so a
        // second build would throw here.
        building.set_value();
        allowed.wait();
        return driver;
      },
      deadlines_.waiter());
  auto held = lease();
  std::weak_ptr<LocalDesktopLease> watched = held;
  CallHandle call = start(transport, std::move(held), "click");
  ASSERT_EQ(building.get_future().wait_for(kSafety), std::future_status::ready);
  deadlines_.fire(0);
  EXPECT_EQ(error_of(call), em::kTimedOut);
  may_build.set_value();
  // Waits until the worker has let go of its lease. Only then does an empty call list prove
  // anything; checked earlier, the worker might merely not have got that far.
  expect_desktop_free();  // the worker has ended
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(driver->calls().empty());
}

#ifdef KELVO_FROM_CUA_TESTS

// What a user of this build meets with the macOS backend selected: every
// computer-use call reaches the model as the refusal, and the turn goes on.
TEST(LocalMacosProgram, EveryComputerUseCallAnswersThatItNeedsMacos) {
  namespace fms = kelvo_fake_model_server;
  namespace fs = std::filesystem;
  kelvo_base::testing::TempDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
  fms::FakeModelServer model;
  std::mutex mutex;
  std::vector<std::string> tool_results;
  // Each request carries the whole conversation so far, so the number of tool messages tells the
  // turn: none asks for the window list, one asks for a window's state, two or more end the turn
  // with text. The results are replaced, not appended, so the last request leaves the full list.
  model.set_fallback([&](const fms::RecordedRequest& request) {
    std::vector<std::string> texts;
    const Json body = request.json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role") != Json("tool")) continue;
      const Json& content = message.at("content");
      texts.push_back(content.is_string() ? content.get_string() : kelvo_base::to_json_string(content));
    }
    std::lock_guard lock(mutex);
    tool_results = texts;
    switch (texts.size()) {
      case 0: return fms::chat_completions_tool_call("call_1", "cua_list_windows", Json::object());
      case 1:
        return fms::chat_completions_tool_call("call_2", "cua_get_window_state",
                                               parse_json(R"({"pid":1,"window_id":2})"));
      default: return fms::chat_completions_text("no desktop here");
    }
  });
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program reads it.
  std::ofstream(root / "config" / "config.toml")
      << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << model.base_url()
      << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n\n[cua]\nenabled = true\n"
      << "backend = \"local-macos\"\n";

  kelvo_base::ProcessOptions options;
  // The program is found relative to the test's own executable, which Linux names through
  // /proc/self/exe; the macro holds that relative path.
  options.program = (fs::canonical("/proc/self/exe").parent_path() / KELVO_FROM_CUA_TESTS).lexically_normal().string();
  options.args = {"exec", "--json", "--mode", "bypass", "look at the desktop"};
  options.cwd = root / "work";
  // With nothing inherited, and home, config and data directories in the scratch folder, the
  // settings of the machine's user cannot change the outcome.
  options.inherit_env = false;
  options.env = {{"HOME", (root / "home").string()},
                 {"KELVO_CONFIG_DIR", (root / "config").string()},
                 {"KELVO_DATA_DIR", (root / "config").string()},
                 {"PATH", "/usr/bin:/bin"}};
  // The environment is built from nothing, so the sanitizer settings have to be added by hand.
  kelvo_base::testing::add_sanitizer_settings(options.env);
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto output = runtime.block_on(kelvo_base::run_process(options, std::chrono::seconds(90), ""));
  ASSERT_FALSE(output.timed_out);
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  std::lock_guard lock(mutex);
  // Both tool calls were answered, and the second came after the first refusal, which shows that a
  // refusal does not end the turn.
  ASSERT_EQ(tool_results.size(), 2u) << output.stdout_bytes.substr(0, 4000);
  for (const std::string& text : tool_results) {
    const Json result = parse_json(text);
    EXPECT_EQ(result.at("errors"), parse_json(R"(["local-macos requires macOS"])")) << text;
  }
  EXPECT_NE(output.stdout_bytes.find("no desktop here"), std::string::npos);
}

#endif

}  // namespace
