// When a command call answers: the settle step of a session, on a clock the
// test moves by hand, with the session fed as its readers and waiter would.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_tools/exec/session.hpp"

namespace kelvo_tools {

// Feeds a session the way its two readers and its waiter do.
struct ExecSessionTestPeer {
  static void output(ExecSession& session, std::string_view text) { session.append_output(text); }
  static void close_stream(ExecSession& session) { session.stream_closed(); }
  static kelvo_base::Task<void> process_ended(std::shared_ptr<ExecSession> session, ExecExit exit) {
    session->mark_reaped();
    co_await session->conclude(exit);
  }
};

namespace {

using kelvo_base::Json;
using kelvo_base::Task;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Time moves only when the test says so; every deadline a sleeper asked for
// is a stop on the way, so a wake happens at the instant it was due.
class ManualExecClock final : public ExecClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  Task<bool> sleep_until(TimePoint when) const override {
    {
      std::lock_guard lock(mutex_);
      deadlines_.insert(when);
    }
    for (;;) {
      auto woken = advanced_.notified_or_cancelled();
      if (now() >= when) co_return true;
      const bool notified = co_await std::move(woken);
      if (!notified) co_return false;
    }
  }
  // Moves to `target`, stopping at each deadline on the way and letting the
  // woken tasks run before going on.
  Task<void> advance_to(TimePoint target) {
    for (;;) {
      std::optional<TimePoint> stop;
      {
        std::lock_guard lock(mutex_);
        auto next = deadlines_.upper_bound(now_);
        if (next != deadlines_.end() && *next <= target) stop = *next;
        now_ = stop.value_or(target);
      }
      advanced_.notify_waiters();
      co_await settle_tasks();
      if (!stop) co_return;
    }
  }
  // One worker thread: posting to the back of its queue a number of times
  // lets every woken task run to its next wait.
  static Task<void> settle_tasks() {
    for (int i = 0; i < 64; ++i) co_await kelvo_base::yield_now();
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_ = std::chrono::steady_clock::now();
  mutable std::set<TimePoint> deadlines_;
  mutable kelvo_base::Notify advanced_;
};

enum class Does { Print, CloseStreams, Exit };
struct Event {
  std::uint64_t at_ms;
  Does does;
  std::string text;
  std::int32_t code = 0;
};
struct SettleCase {
  const char* name;
  std::optional<std::uint64_t> yield_ms;
  std::vector<Event> events;
  std::uint64_t answered_at_ms;
  const char* status;
  const char* output;
};

struct Settled {
  ExecSnapshot snap;
  bool stored = false;
};

Task<Settled> run_case(SettleCase c) {
  auto clock = std::make_shared<ManualExecClock>();
  auto store = std::make_shared<ExecSessionManager>(clock);
  auto session = std::make_shared<ExecSession>("thread-1", "cmd", "", "sh", std::nullopt, false, store->clock());
  std::uint64_t id = store->next_id();
  store->insert(id, session);
  TimePoint start = clock->now();
  auto executor = co_await boost::asio::this_coro::executor;
  auto settling = kelvo_base::spawn(executor, settle_and_snapshot(c.yield_ms, std::nullopt, store, session, id));
  co_await ManualExecClock::settle_tasks();
  for (const Event& e : c.events) {
    TimePoint at = start + milliseconds(e.at_ms);
    co_await clock->advance_to(at);
    if (e.does == Does::Print) {
      ExecSessionTestPeer::output(*session, e.text);
    } else if (e.does == Does::CloseStreams) {
      ExecSessionTestPeer::close_stream(*session);
      ExecSessionTestPeer::close_stream(*session);
    } else {
      auto ended = ExecSessionTestPeer::process_ended(session, ExecExit{e.code, false});
      kelvo_base::spawn(executor, std::move(ended));
    }
    co_await ManualExecClock::settle_tasks();
  }
  // Far past every deadline: a call still waiting by now never answers.
  TimePoint end = start + std::chrono::seconds(60);
  co_await clock->advance_to(end);
  Settled out;
  auto joined = settling.join();
  out.snap = co_await std::move(joined);
  out.stored = store->find(id, "thread-1") != nullptr;
  session->kill();
  co_return out;
}

TEST(ExecSettleTest, AnswersWhenTheCommandEndsOrTheYieldTimeHasPassed) {
  const SettleCase cases[] = {
      {"exits at once", 1000,
       {{0, Does::Print, "hi\n"}, {0, Does::CloseStreams, ""}, {0, Does::Exit, "", 0}},
       0, "completed", "hi"},
      {"exits within the yield time", std::nullopt,
       {{0, Does::Print, "one\n"}, {300, Does::Print, "two\n"}, {300, Does::CloseStreams, ""}, {300, Does::Exit, "", 3}},
       300, "failed", "one\ntwo"},
      {"still running at the yield time", 1000, {{10, Does::Print, "so far\n"}}, 1250, "running", "so far"},
      {"exits in the grace after the yield time", 1000, {{1100, Does::CloseStreams, ""}, {1100, Does::Exit, "", 0}},
       1100, "completed", "(no output)"},
      {"output still arriving after the exit", 1000,
       {{100, Does::Exit, "", 0}, {200, Does::Print, "late\n"}, {300, Does::CloseStreams, ""}},
       300, "completed", "late"},
      // A background job holds the pipes open: the exit is recorded once
      // the drain bound has passed.
      {"streams held open after the exit", 2000, {{100, Does::Exit, "", 0}}, 1100, "completed", "(no output)"},
      {"yield time 0, still running", 0, {}, 250, "running", ""},
      {"yield time 0, exits at once", 0, {{0, Does::CloseStreams, ""}, {0, Does::Exit, "", 0}}, 0, "completed",
       "(no output)"},
  };
  kelvo_base::Runtime runtime({.worker_threads = 1});
  for (const SettleCase& c : cases) {
    Settled got = runtime.block_on(run_case(c));
    const Json& data = got.snap.data;
    EXPECT_EQ(data.at("duration_ms").get_uint(), c.answered_at_ms) << c.name;
    EXPECT_EQ(data.at("status").get_string(), c.status) << c.name;
    EXPECT_EQ(data.at("aggregated_output").get_string(), c.output) << c.name;
    bool running = std::string_view(c.status) == "running";
    // An ended session is forgotten by the call that reports its end.
    EXPECT_EQ(got.stored, running) << c.name;
    EXPECT_EQ(got.snap.text.find("Session id: 1") != std::string::npos, running) << c.name;
  }
}

}  // namespace
}  // namespace kelvo_tools
