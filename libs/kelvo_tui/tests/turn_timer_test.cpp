#include "kelvo_tui/app/turn_timer.hpp"

#include <gtest/gtest.h>

namespace kelvo_tui::app {
namespace {

using std::chrono::seconds;

TEST(TurnTimer, LeavesOutTheTimeSpentWaitingForTheUser) {
  FakeClock clock;
  TurnTimer timer;
  TerminalProgress progress = TerminalProgress::NoTurn;
  EXPECT_EQ(timer.elapsed(clock.now()), Duration{0});

  const auto wall = kelvo_base::DateTime::from_unix(1'700'000'000);
  timer.start(clock.now(), wall);
  ActiveTurnWait wait{.active_turn_id = "t1"};
  sync_active_turn_wait(timer, progress, wait, clock.now());
  EXPECT_EQ(progress, TerminalProgress::Working);

  clock.advance(seconds(5));
  EXPECT_EQ(timer.elapsed(clock.now()), seconds(5));

  // A question opens: right after the pause began nothing changed, and the
  // waiting does not count.
  wait.question_turn_id = "t1";
  sync_active_turn_wait(timer, progress, wait, clock.now());
  EXPECT_EQ(progress, TerminalProgress::Question);
  EXPECT_EQ(timer.elapsed(clock.now()), seconds(5));
  clock.advance(seconds(3));
  EXPECT_EQ(timer.elapsed(clock.now()), seconds(5));

  // Syncing again while still waiting keeps the pause's start.
  sync_active_turn_wait(timer, progress, wait, clock.now());
  clock.advance(seconds(1));
  EXPECT_EQ(timer.elapsed(clock.now()), seconds(5));

  // Answered: the clock runs again and the pause is counted in.
  wait.question_turn_id.reset();
  sync_active_turn_wait(timer, progress, wait, clock.now());
  EXPECT_EQ(progress, TerminalProgress::Working);
  EXPECT_EQ(timer.paused_total, seconds(4));
  clock.advance(seconds(2));
  EXPECT_EQ(timer.elapsed(clock.now()), seconds(7));

  // A second pause adds to the first.
  wait.tool_approval_turn_id = "t1";
  sync_active_turn_wait(timer, progress, wait, clock.now());
  clock.advance(seconds(10));
  EXPECT_EQ(timer.elapsed(clock.now()), seconds(7));
  EXPECT_EQ(timer.started_wall, wall);

  // Finishing while paused reads the working time and leaves the timer idle.
  EXPECT_EQ(timer.finish(clock.now()), seconds(7));
  EXPECT_EQ(timer, TurnTimer{});
  EXPECT_EQ(timer.elapsed(clock.now()), Duration{0});
}

TEST(TurnTimer, NeverGoesNegative) {
  FakeClock clock;
  const Instant earlier = clock.now();
  clock.advance(seconds(10));
  TurnTimer timer;
  timer.start(clock.now());
  EXPECT_EQ(timer.elapsed(earlier), Duration{0});

  // A pause stamped before the start, read later, still cannot push the
  // working time below zero.
  timer.paused_at = earlier;
  clock.advance(seconds(1));
  EXPECT_EQ(timer.elapsed(clock.now()), Duration{0});
  timer.resume(clock.now());
  EXPECT_EQ(timer.paused_at, std::nullopt);
  EXPECT_EQ(timer.elapsed(clock.now()), Duration{0});

  // Pausing an idle timer does nothing; resuming an unpaused one neither.
  TurnTimer idle;
  idle.pause(clock.now());
  idle.resume(clock.now());
  EXPECT_EQ(idle, TurnTimer{});
}

TEST(SyncActiveTurnWait, OnlyTheActiveTurnsDialogsCount) {
  struct Case {
    const char* name;
    ActiveTurnWait wait;
    TerminalProgress progress;
    bool paused;
  } cases[] = {
      {"nothing pending", {.active_turn_id = "t1"}, TerminalProgress::Working, false},
      {"question and approval",
       {.active_turn_id = "t1", .question_turn_id = "t1", .tool_approval_turn_id = "t1"},
       TerminalProgress::Question, true},
      {"plan exit", {.active_turn_id = "t1", .plan_exit_turn_id = "t1"}, TerminalProgress::Approval, true},
      {"tool approval", {.active_turn_id = "t1", .tool_approval_turn_id = "t1"}, TerminalProgress::Approval, true},
      {"question of another turn",
       {.active_turn_id = "t1", .question_turn_id = "t0", .tool_approval_turn_id = "t1"},
       TerminalProgress::Approval, true},
      {"dialogs of other turns",
       {.active_turn_id = "t1", .question_turn_id = "t0", .plan_exit_turn_id = "t11", .tool_approval_turn_id = ""},
       TerminalProgress::Working, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TurnTimer timer;
    timer.start(clock.now());
    TerminalProgress progress = TerminalProgress::NoTurn;
    sync_active_turn_wait(timer, progress, c.wait, clock.now());
    EXPECT_EQ(progress, c.progress) << c.name;
    EXPECT_EQ(timer.is_paused(), c.paused) << c.name;
  }

  // Without an active turn neither the timer nor the state is touched, even
  // with dialogs open.
  FakeClock clock;
  TurnTimer timer;
  timer.start(clock.now());
  timer.pause(clock.now());
  const TurnTimer before = timer;
  TerminalProgress progress = TerminalProgress::Done;
  clock.advance(seconds(1));
  sync_active_turn_wait(timer, progress, {.question_turn_id = "t1"}, clock.now());
  sync_active_turn_wait(timer, progress, {}, clock.now());
  EXPECT_EQ(progress, TerminalProgress::Done);
  EXPECT_EQ(timer, before);
}

}  // namespace
}  // namespace kelvo_tui::app
