// The swarm runs in virtual time: a driver on the one worker thread lets
// every ready task run, then moves the clock to the next sleeper.
#include <gtest/gtest.h>

#include <map>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_subagents/agent_swarm/governor.hpp"
#include "kelvo_ext_subagents/agent_swarm/runner.hpp"
#include "kelvo_ext_subagents/agent_swarm/tool.hpp"
#include "fake_dispatcher.hpp"

namespace {

namespace sw = kelvo_ext_subagents::agent_swarm;
using kelvo_api::subagents::swarm::AgentSwarmChildKind;
using kelvo_api::subagents::swarm::AgentSwarmChildOutcome;
using kelvo_api::subagents::swarm::AgentSwarmChildState;
using kelvo_base::Json;
using sw::SwarmInstant;
using std::chrono::milliseconds;

// A clock that stands still until advance() is called. sleep_until() files a sleeper under its
// deadline and waits; advance() jumps to the earliest deadline and releases what is due. An entry
// stays in the map until it is either fired or abandoned by an exception, so the map holds exactly
// the deadlines the clock may still jump to.
class VirtualTimer final : public sw::SwarmTimer {
 public:
  SwarmInstant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  kelvo_base::Task<void> sleep_until(SwarmInstant deadline) const override {
    auto sleeper = std::make_shared<Sleeper>();
    {
      std::lock_guard lock(mutex_);
      // A deadline already reached returns without suspending, so work of 0 ms needs no clock
      // step.
      if (deadline <= now_) co_return;
      sleepers_.emplace(deadline, sleeper);
    }
    try {
      while (true) {
        // The waiter is made before `fired` is read, so a wake that lands between the check and
        // the await is not missed. The flag decides whether the sleep is over: a wake without it
        // just goes round the loop again.
        auto woken = sleeper->notify.notified();
        {
          std::lock_guard lock(mutex_);
          if (sleeper->fired) co_return;
        }
        co_await std::move(woken);
      }
    } catch (...) {
      // When the wait is broken off by an exception, such as a cancellation, the entry has to go.
      // Otherwise advance() would later jump to a deadline that nobody waits for and distort the
      // times seen by the tests. If advance() has already taken it out, the loop finds nothing.
      std::lock_guard lock(mutex_);
      for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
        // Compared by pointer because several sleepers may share one deadline.
        if (it->second == sleeper) {
          sleepers_.erase(it);
          break;
        }
      }
      throw;
    }
  }
  // Moves to the earliest sleeper and wakes every sleeper due then; false
  // when nobody sleeps.
  bool advance() {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
      std::lock_guard lock(mutex_);
      if (sleepers_.empty()) return false;
      // The max keeps the clock from ever running backwards.
      now_ = std::max(now_, sleepers_.begin()->first);
      // With sleepers at 700, 700 and 1400, one call sets the clock to 700 and releases the first
      // two; the third waits for the next call.
      while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
        due.push_back(sleepers_.begin()->second);
        sleepers_.erase(sleepers_.begin());
      }
      // Set under the lock and before any wake, so a woken sleeper is sure to find its flag set.
      for (auto& s : due) s->fired = true;
    }
    // Done after the lock is released, because a woken sleeper takes the same mutex to read its
    // flag.
    for (auto& s : due) s->notify.notify_one();
    return true;
  }
  std::int64_t elapsed_ms(SwarmInstant at) const {
    // The clock starts at SwarmInstant{}, so this is the number of virtual milliseconds since the
    // timer was made.
    return std::chrono::duration_cast<milliseconds>(at - SwarmInstant{}).count();
  }

 private:
  // Shared by the map and the sleeping coroutine, so it stays alive for the wake after the map has
  // dropped it.
  struct Sleeper {
    kelvo_base::Notify notify;
    bool fired = false;
  };
  mutable std::mutex mutex_;
  SwarmInstant now_{};
  mutable std::multimap<SwarmInstant, std::shared_ptr<Sleeper>> sleepers_;
};

// Runs `task` to its end while moving virtual time whenever everything else
// is idle.
template <typename T>
kelvo_base::Task<T> in_virtual_time(std::shared_ptr<VirtualTimer> timer, kelvo_base::Task<T> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned rather than awaited, so that this coroutine stays free to act as the driver beside it.
  auto handle = kelvo_base::spawn(executor, std::move(task));
  for (int step = 0; step < 100000 && !handle.is_finished(); ++step) {
    // One wake can make a chain of further tasks ready, so the driver steps aside up to 64 times
    // before it touches the clock. Moving the clock while such a chain is still running would make
    // launches appear later than they should. This relies on the tasks sharing one worker thread
    // with the driver.
    for (int i = 0; i < 64 && !handle.is_finished(); ++i) co_await kelvo_base::yield_now();
    // Checked again because the task may have ended during the yields; the clock then stays at the
    // time it finished, which matters to a fixture that reuses the timer.
    if (!handle.is_finished()) timer->advance();
  }
  co_return co_await handle.join();
}

// Each launch works `work` of virtual time, then answers; an item listed in
// `rate_limited` fails with a 429 that many times first.
class FakeLauncher final : public sw::AgentSwarmChildLauncher {
 public:
  FakeLauncher(std::shared_ptr<VirtualTimer> timer, milliseconds work) : timer_(std::move(timer)), work_(work) {}
  // Failures still to come for each item. launch() is const and counts them down, hence mutable.
  mutable std::map<std::string, int> rate_limited;
  // Overrides the constructor's `work` for single items, under the same key that launch() uses.
  std::map<std::string, milliseconds> work_for;
  bool throw_for_b = false;

  kelvo_base::Task<sw::ChildRun> launch(sw::AgentSwarmChildSpec spec) const override {
    // A spec without an item is known by its prompt in all the maps and in the launch log.
    const std::string key = spec.item.value_or(spec.prompt);
    milliseconds work = work_;
    {
      std::lock_guard lock(mutex_);
      // Logged on entry, before the work, so the time is that of the launch. A retry adds a second
      // entry under the same key.
      launches_.emplace_back(key, timer_->elapsed_ms(timer_->now()));
      max_active_ = std::max(max_active_, ++active_);
      if (auto it = work_for.find(key); it != work_for.end()) work = it->second;
    }
    // Lowers the active count on every way out: a result, a thrown error or a cancelled sleep. It
    // takes the mutex itself, which works because the locks in this function sit in inner blocks
    // and are released before it is destroyed.
    struct Done {
      const FakeLauncher* self;
      ~Done() {
        std::lock_guard lock(self->mutex_);
        --self->active_;
      }
    } done{this};
    auto sleeping = timer_->sleep_until(timer_->now() + work);
    co_await std::move(sleeping);
    // Thrown after the work and before the rate limit check, so "b" has been logged as a launch by
    // then.
    if (throw_for_b && key == "b") throw kelvo_base::Error("launcher broke");
    sw::ChildRun run;
    {
      std::lock_guard lock(mutex_);
      // A count of 1 fails the first launch and lets the second through.
      if (auto it = rate_limited.find(key); it != rate_limited.end() && it->second > 0) {
        --it->second;
        run.outcome = AgentSwarmChildOutcome::Failed;
        run.body = "provider said HTTP 429 Too Many Requests";
        // Set directly here; DispatcherChildLauncher, tested further down, has to tell it from the
        // error text.
        run.rate_limited = true;
        co_return run;
      }
    }
    run.body = "did " + key;
    run.agent_id = "agent-" + key;
    co_return run;
  }
  std::vector<std::pair<std::string, std::int64_t>> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  int max_active() const {
    std::lock_guard lock(mutex_);
    return max_active_;
  }

 private:
  std::shared_ptr<VirtualTimer> timer_;
  milliseconds work_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::int64_t>> launches_;
  mutable int active_ = 0;
  mutable int max_active_ = 0;
};

// specs(3) gives items a, b and c with prompts "do a", "do b" and "do c" and indexes 1, 2 and 3.
// The index counts from 1, one more than the position in the list. Letters bound n to 26.
std::vector<sw::AgentSwarmChildSpec> specs(int n) {
  std::vector<sw::AgentSwarmChildSpec> out;
  for (int i = 0; i < n; ++i) {
    sw::AgentSwarmChildSpec spec;
    spec.item = std::string(1, static_cast<char>('a' + i));
    spec.prompt = "do " + *spec.item;
    spec.index = static_cast<std::uint64_t>(i + 1);
    out.push_back(std::move(spec));
  }
  return out;
}

// Runs a whole swarm against a FakeLauncher in virtual time and returns its result.
class SwarmRunner : public ::testing::Test {
 protected:
  sw::AgentSwarmResult run(std::vector<sw::AgentSwarmChildSpec> list, std::shared_ptr<FakeLauncher> launcher,
                           sw::AgentSwarmConfig config, sw::AgentSwarmCancel cancel = {}) {
    // The swarm and the driver must share the launcher's timer: a sleeper on another clock would
    // never be woken by advance(). The clock is not reset between two runs of one test.
    auto swarm = sw::run_agent_swarm_with_observer(std::move(list), launcher, config, cancel, nullptr, timer_);
    return runtime_.block_on(in_virtual_time(timer_, std::move(swarm)));
  }
  std::shared_ptr<VirtualTimer> timer_ = std::make_shared<VirtualTimer>();
  // One thread, as in_virtual_time() needs; with more, yielding would not show that the other
  // tasks are idle.
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(SwarmRunner, LaunchesArePacedAfterTheInitialBurst) {
  // Work of no length frees each slot at once, so the concurrency cap plays no part and the times
  // show the pacing alone.
  auto launcher = std::make_shared<FakeLauncher>(timer_, milliseconds(0));
  sw::AgentSwarmConfig config;  // 5 at once, then one per 700 ms
  auto result = run(specs(10), launcher, config);
  EXPECT_EQ(result.completed, 10u);
  std::vector<std::int64_t> times;
  for (auto& [item, at] : launcher->launches()) times.push_back(at);
  // Items 1 to 5 start at 0. Each later one waits 700 ms more, so the tenth starts at 5 * 700 =
  // 3500.
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 700, 1400, 2100, 2800, 3500}));
}

TEST_F(SwarmRunner, ConcurrencyIsCappedAndResultsKeepSpecOrder) {
  auto launcher = std::make_shared<FakeLauncher>(timer_, milliseconds(1000));
  launcher->work_for["a"] = milliseconds(5000);  // the first ends last
  sw::AgentSwarmConfig config;
  config.max_concurrency = 2;
  // No interval and an initial limit as large as the list switch the pacing off, which leaves
  // max_concurrency as the only brake.
  config.launch_interval_ms = 0;
  config.initial_launch_limit = 10;
  auto result = run(specs(10), launcher, config);
  // Equality checks both sides: never more than two at once, and two did overlap.
  EXPECT_EQ(launcher->max_active(), 2);
  ASSERT_EQ(result.children.size(), 10u);
  // Item a works until 5000 while b ends at 1000, so results in order of completion would fail
  // here.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(result.children[i].index, i + 1);
  EXPECT_EQ(result.children[0].body, "did a");
}

TEST_F(SwarmRunner, RateLimitedLaunchesBackOffExponentiallyThenFail) {
  auto launcher = std::make_shared<FakeLauncher>(timer_, milliseconds(0));
  // More than the runner will ever try, so every attempt is rate limited.
  launcher->rate_limited["a"] = 99;
  sw::AgentSwarmConfig config;
  auto result = run(specs(1), launcher, config);
  std::vector<std::int64_t> times;
  for (auto& [item, at] : launcher->launches()) times.push_back(at);
  // The gaps are 3000, 6000, 12000 and 24000, each twice the one before. After the fifth launch
  // the runner gives up and the child counts as failed.
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 3000, 9000, 21000, 45000}));
  ASSERT_EQ(result.children.size(), 1u);
  EXPECT_EQ(result.children[0].outcome, AgentSwarmChildOutcome::Failed);
  // The entry keeps the body of the failed launch instead of a text about retries.
  EXPECT_EQ(result.children[0].body, "provider said HTTP 429 Too Many Requests");
  EXPECT_EQ(result.failed, 1u);
}

TEST_F(SwarmRunner, WhileRateLimitedGrantsAreSpacedByTheBaseBackoff) {
  auto launcher = std::make_shared<FakeLauncher>(timer_, milliseconds(0));
  launcher->rate_limited["a"] = 1;
  launcher->work_for["b"] = milliseconds(100);
  launcher->work_for["c"] = milliseconds(100);
  sw::AgentSwarmConfig config;
  config.initial_launch_limit = 1;
  // At this interval alone the three items could start within 100 ms, so gaps of 3 s can only come
  // from the rate limited state.
  config.launch_interval_ms = 50;
  auto result = run(specs(3), launcher, config);
  EXPECT_EQ(result.completed, 3u);
  std::map<std::string, std::vector<std::int64_t>> by_item;
  // Item a ends up with two times, the limited launch at [0] and its retry at [1]; b and c have
  // one each.
  for (auto& [item, at] : launcher->launches()) by_item[item].push_back(at);
  // a is rate limited at 0; from then on no two grants are closer than 3 s.
  std::vector<std::int64_t> grants = {by_item["a"][1], by_item["b"][0], by_item["c"][0]};
  // Sorted because the test does not fix whether the retry or the waiting items go first, only how
  // far apart they are.
  std::sort(grants.begin(), grants.end());
  EXPECT_GE(grants[1] - grants[0], 3000);
  EXPECT_GE(grants[2] - grants[1], 3000);
}

TEST_F(SwarmRunner, AThrowingLauncherAndACancelledRunStillGiveEveryEntry) {
  auto launcher = std::make_shared<FakeLauncher>(timer_, milliseconds(0));
  launcher->throw_for_b = true;
  auto result = run(specs(2), launcher, {});
  ASSERT_EQ(result.children.size(), 2u);
  // Position 1 is item b. The exception ends as a failed entry with its message as the body, and
  // does not escape from run().
  EXPECT_EQ(result.children[1].outcome, AgentSwarmChildOutcome::Failed);
  EXPECT_EQ(result.children[1].body, "launcher broke");

  sw::AgentSwarmCancel cancel;
  // Triggered before the run begins, so no child gets to start and the whole list is still
  // reported.
  cancel.trigger();
  auto cancelled = run(specs(3), launcher, {}, cancel);
  EXPECT_EQ(cancelled.aborted, 3u);
  EXPECT_EQ(cancelled.children[0].state, AgentSwarmChildState::NotStarted);
  EXPECT_EQ(cancelled.children[0].body, "aborted before completion");
  // The summary line leaves out the counts that are zero.
  EXPECT_EQ(cancelled.summary_line(), "aborted: 3");
}

TEST(RateLimitGovernor, ShrinksAtMostOncePerIntervalAndRecoversWhenQuiet) {
  auto timer = std::make_shared<VirtualTimer>();
  kelvo_base::Runtime runtime({.worker_threads = 1});
  sw::AgentSwarmConfig config;
  auto governor = sw::RateLimitGovernor::create(config, timer);
  std::vector<sw::GovernorSlot> slots;
  // block_on() is used without the driver here, so nothing moves the clock; each slot has to be
  // granted without a wait. The slots are kept because dropping one gives it back.
  for (int i = 0; i < 4; ++i) slots.push_back(*runtime.block_on(governor->acquire(timer->now(), {})));
  governor->on_rate_limit();
  // With four slots held, the first rate limit sets the limit to 3, one below the number in use.
  EXPECT_EQ(governor->snapshot().limit, 3u);
  // Takes a time since the start of the clock, not a delay: at(1000) and then at(2500) moves it by
  // 1500 ms the second time.
  auto at = [&](std::int64_t ms) {
    // Sleep until then through the timer so that `now` moves.
    runtime.block_on(in_virtual_time(timer, timer->sleep_until(SwarmInstant{} + milliseconds(ms))));
  };
  at(1000);
  // Only 1000 ms after the last cut, so this one changes nothing. By 2500 the interval has passed
  // and the next takes the limit from 3 to 2.
  governor->on_rate_limit();
  EXPECT_EQ(governor->snapshot().limit, 3u);
  at(2500);
  governor->on_rate_limit();
  EXPECT_EQ(governor->snapshot().limit, 2u);
  // Destroying a slot releases it, so active falls from 4 to 1.
  slots.erase(slots.begin() + 1, slots.end());
  EXPECT_EQ(governor->snapshot().active, 1u);
  // Three minutes without a rate limit since the last cut at 2500.
  at(2500 + 180000);
  // The snapshot is read after this acquire and shows the limit one step up, from 2 to 3. The new
  // slot and the one left in the vector make active 2, so both must still be alive at the check.
  auto slot = runtime.block_on(governor->acquire(timer->now(), {}));
  ASSERT_TRUE(slot);
  EXPECT_EQ(governor->snapshot().limit, 3u);
  EXPECT_EQ(governor->snapshot().active, 2u);
}

// Calls the swarm tool as a model would, with JSON arguments, against a FakeDispatcher that
// records the requests. The dispatcher lives as long as the test, so requests of several run()
// calls add up.
class SwarmTool : public ::testing::Test {
 protected:
  SwarmTool() {
    // One role that only reads and one that edits; the plan mode refusal below depends on the
    // second.
    dispatcher_->roles = {subagents_testing::definition("explorer", {"read_file"}),
                          subagents_testing::definition("builder", {"edit"})};
  }
  kelvo_api::tools::ToolResult run(std::string_view arguments,
                                   kelvo_api::policy_mode::PolicyMode mode = kelvo_api::policy_mode::PolicyMode::Default,
                                   std::shared_ptr<kelvo_api::subagents::swarm::AgentSwarmProgressSink> sink = nullptr) {
    sw::AgentSwarmConfig config;
    // This fixture hands the tool no VirtualTimer, so launch pacing is turned off.
    config.launch_interval_ms = 0;
    sw::AgentSwarmTool tool(config.clamped(), dispatcher_);
    kelvo_api::tools::ToolCall call;
    call.id = "swarm-call";
    call.name = "agent_swarm";
    call.arguments = kelvo_base::parse_json(arguments);
    kelvo_api::tools::ToolExecutionContext context("parent", "turn", mode);
    context.swarm_progress_sink = std::move(sink);
    // Blocks until the call is over, which keeps the local tool, call and context alive for as
    // long as the coroutine needs them.
    return runtime_.block_on(tool.execute(call, context));
  }
  std::shared_ptr<subagents_testing::FakeDispatcher> dispatcher_ = std::make_shared<subagents_testing::FakeDispatcher>();
  // With two workers the children may reach the dispatcher in either order.
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// Keeps each progress snapshot as the call id followed by its JSON. Calls may come from either
// worker, hence the lock; the test reads `lines` without it once run() has returned.
class RecordingProgress final : public kelvo_api::subagents::swarm::AgentSwarmProgressSink {
 public:
  kelvo_base::Task<void> emit_progress(std::string, std::string, std::string call_id,
                                       kelvo_api::subagents::swarm::AgentSwarmProgressSnapshot snapshot) override {
    std::lock_guard lock(mutex);
    lines.push_back(call_id + " " + kelvo_base::to_json_string(snapshot));
    co_return;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(SwarmTool, FillsTheTemplateOncePerItemAndLabelsEachChild) {
  auto progress = std::make_shared<RecordingProgress>();
  auto result = run(R"({"description":"audit","prompt_template":"Review {{item}}","items":["a","b"]})",
                    kelvo_api::policy_mode::PolicyMode::Default, progress);
  ASSERT_FALSE(result.is_error) << result.output;
  auto requests = dispatcher_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // A set, since the order of arrival is not fixed. The result itself is checked in item order
  // below.
  std::set<std::string> seen;
  for (const auto& r : requests) seen.insert(r.description + " / " + r.prompt);
  EXPECT_EQ(seen, (std::set<std::string>{"audit #1 (swarm) / Review a", "audit #2 (swarm) / Review b"}));
  // Compared as text, so the order of the keys is part of the check as well as their values.
  EXPECT_EQ(kelvo_base::to_json_string(result.data),
            R"({"summary":"completed: 2","agent_swarm":{"completed":2,"failed":0,"aborted":0,"children":[)"
            R"({"index":1,"kind":"spawn","item":"a","agent_id":"child-thread","outcome":"completed","state":null,)"
            R"("body":"report for Review a","usage":null},{"index":2,"kind":"spawn","item":"b","agent_id":"child-thread",)"
            R"("outcome":"completed","state":null,"body":"report for Review b","usage":null}]}})");
  EXPECT_TRUE(result.output.starts_with("<agent_swarm_result>\n<summary>completed: 2</summary>\n"));
  // One snapshot for each of the two children that ended; the last one counts both.
  EXPECT_EQ(progress->lines.size(), 2u);
  EXPECT_EQ(progress->lines.back(), R"(swarm-call {"total":2,"completed":2,"failed":0,"aborted":0})");

  // A single resumed agent is enough, although new items need at least two. Its prompt arrives
  // trimmed, and the label ends in (resume) instead of (swarm).
  run(R"({"description":"audit","subagent_type":"explorer","resume_agent_ids":{"old-1":" keep going "}})");
  requests = dispatcher_->requests();
  // The dispatcher still holds the two requests of the first run, so the resumed one is the last.
  EXPECT_EQ(requests.back().description, "audit #1 (resume)");
  EXPECT_EQ(requests.back().prompt, "keep going");
}

TEST_F(SwarmTool, RefusalsAndFailedChildren) {
  struct Case {
    const char* arguments;
    kelvo_api::policy_mode::PolicyMode mode;
    const char* kind;
    const char* message;
  } cases[] = {
      {R"({"description":"d","prompt_template":"x {{item}}","items":["a"]})", kelvo_api::policy_mode::PolicyMode::Default,
       "invalid_arguments", "agent_swarm requires at least 2 items unless resume_agent_ids is provided"},
      {R"({"description":"d","subagent_type":"scout","prompt_template":"x {{item}}","items":["a","b"]})",
       kelvo_api::policy_mode::PolicyMode::Default, "unknown_subagent_type", nullptr},
      {R"({"items":["a","b"]})", kelvo_api::policy_mode::PolicyMode::Default, "invalid_arguments", nullptr},
      {R"({"description":"d","subagent_type":"builder","prompt_template":"x {{item}}","items":["a","b"]})",
       kelvo_api::policy_mode::PolicyMode::Plan, "policy_mode",
       "plan mode blocks editor, runner, write, and process subagent tools"},
  };
  // A null message means that only the kind is checked. The builder case is refused because that
  // role has the edit tool and the mode is Plan.
  for (const Case& c : cases) {
    auto result = run(c.arguments, c.mode);
    EXPECT_TRUE(result.is_error) << c.arguments;
    EXPECT_EQ(result.data.at("error").at("kind").get_string(), c.kind) << c.arguments;
    if (c.message != nullptr) {
      EXPECT_EQ(result.output, c.message);
    }
  }
  // Every refusal above came before the first child was dispatched.
  EXPECT_TRUE(dispatcher_->requests().empty());

  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // error comes out of the awaited task and not out of the call itself.
  dispatcher_->answer = [](subagents_testing::SubagentRequest) -> kelvo_base::Task<subagents_testing::SubagentResult> {
    throw kelvo_base::Error("boom");
    co_return subagents_testing::SubagentResult{};
  };
  auto failed = run(R"({"description":"d","prompt_template":"x {{item}}","items":["a","b"]})");
  // Failed children do not make the tool call an error; the failure shows in the summary and in
  // each entry.
  EXPECT_FALSE(failed.is_error);
  EXPECT_EQ(failed.data.at("summary"), Json("failed: 2"));
  // A dispatch that threw has returned no thread id, so the field is null.
  EXPECT_EQ(failed.data.at("agent_swarm").at("children").get_array()[0].at("agent_id"), Json(nullptr));
}

TEST(DispatcherChildLauncher, MapsExitReasonsAndSpotsRateLimits) {
  kelvo_base::Runtime runtime({.worker_threads = 1});
  auto dispatcher = std::make_shared<subagents_testing::FakeDispatcher>();
  // The prompt picks the behaviour: "slow" returns a timeout result, and any other prompt is
  // thrown back as the outer context of an error.
  dispatcher->answer = [](subagents_testing::SubagentRequest request) -> kelvo_base::Task<subagents_testing::SubagentResult> {
    if (request.prompt == "slow") {
      subagents_testing::SubagentResult result;
      result.thread_id = "t";
      result.final_message = "subagent timed out";
      result.exit_reason = kelvo_api::subagents::dispatcher::SubagentExitReason::Timeout;
      co_return result;
    }
    throw std::move(kelvo_base::Error("inner").context(request.prompt));
  };
  sw::DispatcherChildLauncher::Settings settings;
  settings.dispatcher = dispatcher;
  settings.swarm_description = "s";
  sw::DispatcherChildLauncher launcher(settings);
  auto launch = [&](std::string prompt) {
    sw::AgentSwarmChildSpec spec;
    spec.prompt = std::move(prompt);
    spec.index = 1;
    return runtime.block_on(launcher.launch(spec));
  };
  auto slow = launch("slow");
  // A timeout counts as aborted, not failed, and keeps the child's final message as its body.
  EXPECT_EQ(slow.outcome, AgentSwarmChildOutcome::Aborted);
  EXPECT_EQ(slow.body, "subagent timed out");
  // The spellings differ in case and in separators, and one has only the status number; all must
  // be recognised. The body is the outer context, not "inner".
  for (const char* text : {"Rate limit exceeded", "rate_limit_error", "RateLimited", "Too Many Requests", "HTTP 429"}) {
    auto run = launch(text);
    EXPECT_TRUE(run.rate_limited) << text;
    EXPECT_EQ(run.body, text);
  }
  // The counterpart: an ordinary failure must not be taken for a rate limit.
  EXPECT_FALSE(launch("connection reset").rate_limited);
}

}  // namespace
