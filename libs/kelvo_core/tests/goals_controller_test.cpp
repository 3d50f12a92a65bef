/*
 * Runs the goal controller against a store with a real temporary folder and two clocks moved by
 * hand. A goal is created or set for a thread, turns then charge tokens and time to it, and the
 * outcome is read back through the controller, from goal.json or from the published events. Turns
 * follow a fixed order: begin_turn, then usage or activity, then finish_turn, whose count of
 * fruitless continuations may change the goal's status. Reading through the controller can itself
 * update the goal, so tests read the file when they want just what was saved.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_core/goals/controller.hpp"

namespace kelvo_core::goals {
namespace {

namespace fs = std::filesystem;
using kelvo_api::goals::RemoveTokenBudget;
using kelvo_api::goals::SetTokenBudget;
using kelvo_api::goals::ThreadGoalSetRequest;
using S = ThreadGoalStatus;

// A controller over an in-memory store with a folder root, and clocks the
// test moves by hand.
class GoalTest : public ::testing::Test {
 protected:
  // The thread record comes before the controller is used, because a goal is refused for a thread
  // the store doesn't know. Subscribing here, before any test body runs, lets events() see a
  // goal's first event.
  GoalTest() : runtime_(options()) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-goals-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the pattern must be a writable
    // string, and it holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    store_ = std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStore>(root_);
    run(store_->create_thread(kelvo_api::thread_store_testing::thread_metadata("t1", now_)));
    GoalClocks clocks;
    // The clocks read the fixture's fields at each call, so advance() takes effect on a controller
    // that already exists.
    clocks.now_utc = [this] { return now_; };
    clocks.monotonic_now = [this] { return monotonic_; };
    controller_ = std::make_shared<RuntimeGoalController>(bus_, store_, clocks);
    receiver_.emplace(bus_.subscribe());
  }
  // Runs before the members are destroyed, so the controller and store still exist while the
  // folder goes. The error_code form keeps a failed removal from throwing out of a destructor.
  ~GoalTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  template <class T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  std::string failure(kelvo_base::Task<std::optional<ThreadGoal>> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Moves both clocks by the same span, so elapsed seconds and timestamps stay in step.
  void advance(int seconds) {
    monotonic_ += std::chrono::seconds(seconds);
    now_ = now_.plus(std::chrono::seconds(seconds));
  }
  // Goes round the controller and its cache, and so doesn't charge running turns as
  // get_thread_goal does.
  ThreadGoal goal_on_disk() {
    return parse_saved_goal(kelvo_base::read_file(root_ / "t1" / "goal.json")).goal;
  }
  // The kinds of the events published since the last call.
  std::vector<std::string> events() {
    std::vector<std::string> kinds;
    // Takes what is already queued and doesn't wait, so an event must be published by the time the
    // controller's call returns. Calling this and dropping the result clears the queue for the
    // next check.
    for (auto result = receiver_->try_recv(); result.has_value(); result = receiver_->try_recv()) {
      kinds.push_back(result.value().kind);
    }
    return kinds;
  }

  // Static because it runs in the constructor's initialiser list, before the fixture has any
  // members.
  static kelvo_base::RuntimeOptions options() {
    kelvo_base::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }

  // Declared first, so it is destroyed last, after the controller, store and receiver that ran
  // tasks on it.
  kelvo_base::Runtime runtime_;
  fs::path root_;
  // This Unix time is 2023-11-14T22:13:20Z, the text expected in goal.json below.
  kelvo_base::DateTime now_ = kelvo_base::DateTime::from_unix(1'700'000'000);
  std::chrono::steady_clock::time_point monotonic_{};
  event_bus::EventBus bus_{64};
  std::shared_ptr<kelvo_api::thread_store_testing::InMemoryThreadStore> store_;
  std::shared_ptr<RuntimeGoalController> controller_;
  std::optional<kelvo_api::events::EventReceiver> receiver_;
};

// Compares the file byte for byte: key order, two-space indent, no final newline, and no key at
// all for the absent budget. The objective is saved trimmed.
TEST_F(GoalTest, GoalFileRoundTripsWithoutABudgetKey) {
  const ThreadGoal goal = run(controller_->create_thread_goal("t1", "  ship it  ", std::nullopt));
  EXPECT_EQ(goal.objective, "ship it");
  EXPECT_EQ(kelvo_base::read_file(root_ / "t1" / "goal.json"),
            "{\n  \"threadId\": \"t1\",\n  \"objective\": \"ship it\",\n  \"status\": \"active\",\n"
            "  \"tokensUsed\": 0,\n  \"timeUsedSeconds\": 0,\n  \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
            "  \"updatedAt\": \"2023-11-14T22:13:20Z\",\n  \"resumeOnOpen\": false\n}");
  EXPECT_EQ(events(), std::vector<std::string>{"thread/goal/updated"});

  // A fresh controller reads it back.
  RuntimeGoalController other(bus_, store_);
  EXPECT_EQ(run(other.get_thread_goal("t1")), goal);
  // The text gives resumeOnOpen twice with opposite values; parsing throws, so neither value wins.
  EXPECT_THROW(parse_saved_goal(R"({"threadId":"t","objective":"o","status":"active","createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z","resumeOnOpen":true,"resumeOnOpen":false})"),
               kelvo_base::JsonError);
}

TEST_F(GoalTest, NoGoalFileMeansNoGoal) {
  EXPECT_EQ(run(controller_->get_thread_goal("t1")), std::nullopt);
  // Cached: the file appearing later is not read.
  fs::create_directories(root_ / "t1");
  kelvo_base::write_file_atomic(root_ / "t1" / "goal.json", "not json");
  EXPECT_EQ(run(controller_->get_thread_goal("t1")), std::nullopt);
  // With nothing cached, this controller does read the file, and a bad one is an error that names
  // its path, not "no goal".
  RuntimeGoalController fresh(bus_, store_);
  try {
    run(fresh.get_thread_goal("t1"));
    FAIL();
  } catch (const kelvo_base::Error& error) {
    EXPECT_EQ(std::string(error.what()), "parse goal state " + (root_ / "t1" / "goal.json").string());
  }
}

// Unfinished means more than active: a paused goal still blocks a new one, and a complete goal
// makes room.
TEST_F(GoalTest, CreateRefusesWhileAGoalIsUnfinished) {
  run(controller_->create_thread_goal("t1", "first", std::nullopt));
  run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Paused, {}}));
  EXPECT_THROW(run(controller_->create_thread_goal("t1", "second", std::nullopt)), kelvo_base::Error);
  run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Complete, {}}));
  EXPECT_EQ(run(controller_->create_thread_goal("t1", "second", 10)).objective, "second");
  EXPECT_THROW(run(controller_->create_thread_goal("t1", "   ", std::nullopt)), kelvo_base::Error);
  EXPECT_THROW(run(controller_->create_thread_goal("t2", "x", 0)), kelvo_base::Error);
}

TEST_F(GoalTest, SetAppliesObjectiveStatusAndBudgetRules) {
  // An empty request with no goal to change does nothing: no goal comes back and no file is
  // written.
  EXPECT_EQ(run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{})), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "t1" / "goal.json"));

  // An objective is enough to create the goal here, and a goal without a stated status starts
  // active.
  auto goal = run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{"new", std::nullopt, SetTokenBudget{100}}));
  ASSERT_TRUE(goal.has_value());
  EXPECT_EQ(goal->status, S::Active);
  EXPECT_EQ(goal->token_budget, 100);

  // Charged past its budget, a goal keeps budget_limited against pause and block.
  run(controller_->begin_turn("t1", "u1", false));
  // 150 tokens against a budget of 100 change the status by themselves.
  EXPECT_EQ(run(controller_->record_turn_usage("t1", "u1", 150))->status, S::BudgetLimited);
  EXPECT_EQ(run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Paused, {}}))->status,
            S::BudgetLimited);
  // Resuming works because the same request removes the budget. RemoveTokenBudget differs from the
  // empty {} above, which leaves the budget in place.
  EXPECT_EQ(run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Active, RemoveTokenBudget{}}))
                ->status,
            S::Active);
  // Reaching the budget counts as spent: 150 used against a new budget of 150 limits the goal
  // again, though the request names no status.
  EXPECT_EQ(run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, std::nullopt, SetTokenBudget{150}}))
                ->status,
            S::BudgetLimited);
  EXPECT_EQ(goal_on_disk().status, S::BudgetLimited);
}

TEST_F(GoalTest, ClearReportsWhetherAGoalExisted) {
  EXPECT_FALSE(run(controller_->clear_thread_goal("t1")));
  EXPECT_TRUE(events().empty());
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  EXPECT_TRUE(run(controller_->clear_thread_goal("t1")));
  EXPECT_FALSE(run(controller_->clear_thread_goal("t1")));
  // Two events for three clears and one creation: a clear that finds no goal publishes nothing.
  EXPECT_EQ(events(), (std::vector<std::string>{"thread/goal/updated", "thread/goal/cleared"}));
  EXPECT_FALSE(fs::exists(root_ / "t1" / "goal.json"));
}

// Follows one turn that starts before its goal. The 5 seconds before creation are not charged, the
// 3 after it are, and 2 more make 5 at the next read.
TEST_F(GoalTest, TurnsChargeTokensAndWholeSeconds) {
  run(controller_->begin_turn("t1", "before", false));  // no goal yet: charges nothing
  advance(5);
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  advance(3);
  // Attached at creation: its clock started then, not at the turn's start.
  auto goal = run(controller_->record_turn_usage("t1", "before", 40));
  EXPECT_EQ(goal->tokens_used, 40);
  EXPECT_EQ(goal->time_used_seconds, 3);
  events();
  // Nothing new: no write, no event.
  EXPECT_EQ(run(controller_->record_turn_usage("t1", "before", 0))->tokens_used, 40);
  EXPECT_TRUE(events().empty());
  advance(2);
  EXPECT_EQ(run(controller_->get_thread_goal("t1"))->time_used_seconds, 5);  // a read flushes running turns
  EXPECT_EQ(goal_on_disk().time_used_seconds, 5);

  // The negative count takes nothing back: the total is still 40 at the end. A pause set by a
  // finishing turn is saved with resume_on_open, unlike a pause the user sets.
  run(controller_->finish_turn("t1", "before", -7, S::Paused));
  EXPECT_EQ(goal_on_disk().status, S::Paused);
  EXPECT_TRUE(parse_saved_goal(kelvo_base::read_file(root_ / "t1" / "goal.json")).resume_on_open);
  // A paused goal is never charged.
  run(controller_->begin_turn("t1", "later", false));
  EXPECT_EQ(run(controller_->record_turn_usage("t1", "later", 100))->tokens_used, 40);
}

// Silent means a continuation without recorded activity. The count runs 1, 2 for c1 and c2, back
// to 0 at the user's turn, 1 at c3, 0 at c4 for its activity, then 1, 2, 3 for c5 to c7, and the
// third blocks the goal.
TEST_F(GoalTest, ThreeSilentContinuationsBlockTheGoal) {
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  const auto turn = [&](const std::string& id, bool continuation, bool activity) {
    run(controller_->begin_turn("t1", id, continuation));
    if (activity) run(controller_->record_activity(id));
    run(controller_->finish_turn("t1", id, 0, std::nullopt));
    return run(controller_->get_thread_goal("t1"))->status;
  };
  EXPECT_EQ(turn("c1", true, false), S::Active);
  EXPECT_EQ(turn("c2", true, false), S::Active);
  EXPECT_EQ(turn("u", false, false), S::Active);  // a user turn resets the count
  EXPECT_EQ(turn("c3", true, false), S::Active);
  EXPECT_EQ(turn("c4", true, true), S::Active);
  EXPECT_EQ(turn("c5", true, false), S::Active);
  EXPECT_EQ(turn("c6", true, false), S::Active);
  EXPECT_EQ(turn("c7", true, false), S::Blocked);
}

// Goal turns whose every tool call failed make no progress: the third in a
// row pauses the goal, says why, and does not resume it on open; a call that
// worked, a turn without calls or a user's turn starts the count again, and
// resuming clears the reason.
TEST_F(GoalTest, ThreeContinuationsWhoseEveryCallFailedPauseTheGoalAndSayWhy) {
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  const auto turn = [&](const std::string& id, bool continuation, std::uint32_t calls, std::uint32_t failed) {
    run(controller_->begin_turn("t1", id, continuation));
    // Activity is recorded on every turn, so the rule for silent continuations can't block the
    // goal first and hide the one tested here.
    run(controller_->record_activity(id));
    if (calls > 0) run(controller_->record_tool_results(id, calls, failed));
    run(controller_->finish_turn("t1", id, 0, std::nullopt));
    return run(controller_->get_thread_goal("t1"))->status;
  };
  EXPECT_EQ(turn("c1", true, 2, 2), S::Active);
  EXPECT_EQ(turn("c2", true, 2, 2), S::Active);
  EXPECT_EQ(turn("c3", true, 3, 2), S::Active);  // one call worked
  EXPECT_EQ(turn("c4", true, 1, 1), S::Active);
  EXPECT_EQ(turn("c5", true, 0, 0), S::Active);  // no call at all
  EXPECT_EQ(turn("c6", true, 1, 1), S::Active);
  EXPECT_EQ(turn("u", false, 1, 1), S::Active);  // the user's turn
  EXPECT_EQ(turn("c7", true, 1, 1), S::Active);
  EXPECT_EQ(turn("c8", true, 1, 1), S::Active);
  // Counts turns, not calls: c7, c8 and c9 make three, however many calls failed in each. The
  // earlier runs were cut by c3, c5 and the user's turn.
  EXPECT_EQ(turn("c9", true, 4, 4), S::Paused);
  const ThreadGoal paused = goal_on_disk();
  EXPECT_EQ(paused.status_reason,
            "the last 3 goal turns in a row made no progress: every tool call was denied, refused or failed");
  EXPECT_FALSE(parse_saved_goal(kelvo_base::read_file(root_ / "t1" / "goal.json")).resume_on_open);
  // Opening the thread leaves this pause alone, because it was saved without resume_on_open.
  run(controller_->set_goal_open_state("t1", true));
  EXPECT_EQ(goal_on_disk().status, S::Paused);

  run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Active, {}}));
  EXPECT_EQ(goal_on_disk().status_reason, std::nullopt);
  EXPECT_EQ(turn("c10", true, 1, 1), S::Active);  // a resumed goal counts afresh
}

// Covers both sides of the order. First, 20 tokens against a budget of 10 outrank the requested
// Blocked. Then the used 20 plus 90 pass the new budget of 100, yet UsageLimited still replaces
// the budget limit.
TEST_F(GoalTest, UsageLimitOutranksABudgetLimit) {
  run(controller_->create_thread_goal("t1", "g", 10));
  run(controller_->begin_turn("t1", "a", false));
  run(controller_->finish_turn("t1", "a", 20, S::Blocked));
  EXPECT_EQ(goal_on_disk().status, S::BudgetLimited);
  run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Active, SetTokenBudget{100}}));
  run(controller_->begin_turn("t1", "b", false));
  run(controller_->record_turn_usage("t1", "b", 90));
  run(controller_->finish_turn("t1", "b", 0, S::UsageLimited));
  EXPECT_EQ(goal_on_disk().status, S::UsageLimited);
}

// Closing pauses an active goal and remembers to resume it; a pause set through set_thread_goal
// carries no such mark, so opening changes nothing.
TEST_F(GoalTest, ClosingPausesAndOpeningResumes) {
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  run(controller_->set_goal_open_state("t1", false));
  EXPECT_EQ(goal_on_disk().status, S::Paused);
  run(controller_->set_goal_open_state("t1", true));
  EXPECT_EQ(goal_on_disk().status, S::Active);
  // A goal the user paused stays paused.
  run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Paused, {}}));
  run(controller_->set_goal_open_state("t1", true));
  EXPECT_EQ(goal_on_disk().status, S::Paused);
}

// A continuation is admitted only with an active goal. The request is kept for its settings, such
// as the workspace, while its prompt is dropped so that the old text isn't sent again.
TEST_F(GoalTest, ContinuationsReuseTheLastRequestWhileTheGoalIsActive) {
  EXPECT_FALSE(run(controller_->admit_continuation("t1")));
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  EXPECT_TRUE(run(controller_->admit_continuation("t1")));
  run(controller_->record_continuation_request("t1", runtime::StartTurnRequest::for_prompt("t1", "do it", "/ws")));
  const auto request = run(controller_->continuation_request("t1"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->workspace, "/ws");
  EXPECT_TRUE(request->prompt.empty()) << "kept without its prompt";
  run(controller_->forget_thread("t1"));
  EXPECT_EQ(run(controller_->continuation_request("t1")), std::nullopt);
}

// An active goal makes the guard throw. Once it is paused, the caller receives a lock that is
// already held and stays so for as long as the guard lives.
TEST_F(GoalTest, ActiveGoalHoldsTheThreadInPlace) {
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  EXPECT_THROW(run(controller_->idle_goal_guard("t1")), kelvo_base::Error);
  run(controller_->set_thread_goal("t1", ThreadGoalSetRequest{std::nullopt, S::Paused, {}}));
  auto guard = run(controller_->idle_goal_guard("t1"));
  EXPECT_TRUE(guard.owns_lock());
}

TEST_F(GoalTest, GoalsNeverRecreateAMissingThread) {
  // Built by hand, because this goes straight to store_goal. The write must fail without leaving a
  // folder behind for the unknown thread.
  const ThreadGoal goal{"ghost", "o", S::Active, std::nullopt, 0, 0, now_, now_, std::nullopt};
  EXPECT_THROW(run(controller_->store_goal(goal)), kelvo_base::Error);
  EXPECT_FALSE(fs::exists(root_ / "ghost"));
  EXPECT_THROW(run(controller_->get_thread_goal("../escape")), kelvo_base::Error);
}

// The parents form a loop, so the climb has to stop at a thread it has already seen. Each of the
// three gets 30 once; a second pass would show 60. The turn runs on t1 alone, so the parents are
// charged without a turn of their own.
TEST_F(GoalTest, DescendantUsageClimbsTheTeamOnce) {
  for (const char* id : {"lead", "member"}) {
    run(store_->create_thread(kelvo_api::thread_store_testing::thread_metadata(id, now_)));
    run(controller_->create_thread_goal(id, "g", std::nullopt));
  }
  run(controller_->create_thread_goal("t1", "g", std::nullopt));
  // t1 -> member -> lead -> member (a cycle).
  const TeamParentLookup parent = [](const std::string& id) -> std::optional<std::string> {
    if (id == "t1") return "member";
    if (id == "member") return "lead";
    if (id == "lead") return "member";
    return std::nullopt;
  };
  EXPECT_EQ(goal_ancestry("t1", parent), (std::vector<std::string>{"t1", "member", "lead"}));
  run(controller_->begin_turn("t1", "u", false));
  run(record_goal_token_usage(controller_, parent, "t1", "u", 30));
  EXPECT_EQ(run(controller_->get_thread_goal("t1"))->tokens_used, 30);
  EXPECT_EQ(run(controller_->get_thread_goal("member"))->tokens_used, 30);
  EXPECT_EQ(run(controller_->get_thread_goal("lead"))->tokens_used, 30);
}

}  // namespace
}  // namespace kelvo_core::goals
