#include <gtest/gtest.h>

#include <algorithm>

#include "kelvo_desktop/conversation/history.hpp"
#include "kelvo_desktop/conversation/rail.hpp"

namespace kelvo_desktop::conversation {
namespace {

using progress::MessageRow;
using progress::ProgressRow;
using progress::Row;

SharedMessage msg(std::string role, std::string text = "x") {
  auto m = std::make_shared<Message>();
  m->role = std::move(role);
  m->text = std::move(text);
  return m;
}

std::vector<Row> plain_rows(std::size_t n) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(MessageRow{i});
  return rows;
}

// ---- The rail's arithmetic ------------------------------------------------

TEST(TurnRail, TicksSpreadOverTheStripAndSqueezeWhenTheyAreMany) {
  const rail::Geometry two = rail::geometry(100, 2);
  EXPECT_FLOAT_EQ(two.span, 8);
  EXPECT_EQ(two.ticks, 2u);
  EXPECT_FLOAT_EQ(rail::tick_y(two, 0), two.margin);
  EXPECT_FLOAT_EQ(rail::tick_y(two, 1), two.margin + 8);
  EXPECT_FLOAT_EQ(two.margin, 46);

  const rail::Geometry many = rail::geometry(412, 500);
  EXPECT_FLOAT_EQ(many.span, 400);
  EXPECT_EQ(many.ticks, 51u);
  EXPECT_EQ(rail::tick_of(many, 250), 25u);
  EXPECT_EQ(rail::tick_of(many, 0), 0u);
  EXPECT_EQ(rail::tick_of(many, 499), 50u);
  // The pointer maps back along the span, clamped at both ends.
  EXPECT_EQ(rail::turn_at(many, 6), 0u);
  EXPECT_EQ(rail::turn_at(many, -40), 0u);
  EXPECT_EQ(rail::turn_at(many, 206), 250u);
  EXPECT_EQ(rail::turn_at(many, 900), 499u);
}

TEST(TurnRail, TickLooksMarkTheHoveredTheCurrentAndTheirNeighbours) {
  EXPECT_EQ(rail::tick_look(5, 2, 5), (rail::TickLook{1.0F, 14}));
  EXPECT_EQ(rail::tick_look(2, 2, 5), (rail::TickLook{0.72F, 11}));
  EXPECT_EQ(rail::tick_look(4, 2, 5), (rail::TickLook{0.32F, 8}));
  EXPECT_EQ(rail::tick_look(8, 2, 5), (rail::TickLook{0.25F, 4}));
  EXPECT_EQ(rail::tick_look(2, 2, 2), (rail::TickLook{1.0F, 14}));  // nothing hovered
}

TEST(TurnRail, TheCurrentTurnFollowsAJumpTheEndOrTheFirstVisibleRow) {
  const std::vector<std::size_t> starts{0, 4, 9};
  struct Case {
    std::optional<std::size_t> pending;
    bool follows_end;
    std::size_t first_visible;
    std::size_t turn;
  } cases[] = {
      {4, true, 0, 1},              // a pending jump exactly on a turn start
      {5, true, 0, 2},              // not a start: the end is followed
      {std::nullopt, false, 8, 1},  // the last start at or before row 8
      {std::nullopt, false, 9, 2},
      {std::nullopt, false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rail::current_turn(starts, c.pending, c.follows_end, c.first_visible), c.turn) << c.first_visible;
  }
  EXPECT_EQ(rail::current_turn({3, 7}, std::nullopt, false, 1), 0u);  // before the first start
}

TEST(TurnRail, AHoverSurvivesOlderTurnsArrivingInFront) {
  rail::Hover h{3, 10, 0};
  EXPECT_EQ(rail::valid_hover(h, 10, 20), 3u);
  EXPECT_EQ(rail::valid_hover(h, 15, 20), 8u);  // five turns came in front
  EXPECT_EQ(rail::displayed_turn(h, 15, 20, 0), 8u);
  EXPECT_FALSE(rail::valid_hover(h, 9, 20));    // a reset history
  EXPECT_FALSE(rail::valid_hover(h, 10, 3));    // beyond the turns there are
  EXPECT_EQ(rail::displayed_turn(h, 10, 3, 1), 1u);
  EXPECT_EQ(rail::status_text(1, 5, false), "Turn 2 of 5");
  EXPECT_EQ(rail::status_text(1, 5, true), "Turn 2 of 5 loaded");
}

TEST(TurnRail, TheWheelMovesTheHoverOneTurnPer24PxAndKeepsTheRest) {
  rail::Hover h;
  std::size_t at = 4;
  at = rail::wheel(h, 10, at, 10);
  at = rail::wheel(h, 10, at, 10);
  EXPECT_EQ(at, 4u);
  at = rail::wheel(h, 10, at, 10);
  EXPECT_EQ(at, 5u);
  EXPECT_NEAR(h.wheel * rail::kWheelStep, 6, 1e-4);
  // Up to earlier turns, never past the first or the last.
  EXPECT_EQ(rail::wheel(h, -200, 5, 10), 0u);
  EXPECT_EQ(rail::wheel(h, 1000, 5, 10), 9u);
}

TEST(TurnRail, BriefIsOneLineOfTheFirst240Characters) {
  struct Case {
    std::string text;
    bool markdown;
    std::string out;
  } cases[] = {
      {"  two\n\n  lines\t here ", false, "two lines here"},
      {"# Title\n\nSome **bold** and `code` &amp; more\nnext", true, "Title Some bold and code & more next"},
      {"- one\n- two", true, "one two"},
      {std::string(240, 'a'), false, std::string(240, 'a')},
      {std::string(241, 'a'), false, std::string(240, 'a') + "\u2026"},
      {std::string(239, 'a') + "\u00e9\u00e9", false, std::string(239, 'a') + "\u00e9\u2026"},  // characters, not bytes
      {"   ", false, ""},
      {std::string(300, ' '), false, ""},  // nothing left: no "…"
  };
  for (const auto& c : cases) EXPECT_EQ(rail::brief(c.text, c.markdown), c.out) << c.text;
}

TEST(TurnRail, ThePreviewTakesThePromptAndTheNearestAnswerOfItsTurn) {
  auto image_only = msg("You", "");
  std::const_pointer_cast<Message>(image_only)->images = {"/tmp/a.png"};
  const std::vector<SharedMessage> messages{
      msg("You", "first prompt"), msg("Kelvo", "early"), msg("Tool", ""), msg("Kelvo", "**final** answer"),
      image_only,                 msg("Kelvo", ""),      msg("You", ""),
  };
  const rail::Preview p = rail::preview(messages, 0, 4);
  EXPECT_EQ(p.prompt, "first prompt");
  EXPECT_EQ(p.reply, "final answer");
  const rail::Preview image = rail::preview(messages, 4, 6);
  EXPECT_EQ(image.prompt, "Image");
  EXPECT_FALSE(image.reply);  // the only answer is empty
  EXPECT_EQ(rail::preview(messages, 6, 7).prompt, "Message");
  EXPECT_FLOAT_EQ(rail::card_height(true), 88);
  EXPECT_FLOAT_EQ(rail::card_height(false), 54);
  // Inside the strip whenever the strip is taller than the card.
  EXPECT_FLOAT_EQ(rail::card_top(10, 88, 400), 0);
  EXPECT_FLOAT_EQ(rail::card_top(390, 88, 400), 312);
  EXPECT_FLOAT_EQ(rail::card_top(200, 88, 400), 156);
  EXPECT_FLOAT_EQ(rail::card_top(200, 88, 50), 0);
}

// ---- Turn starts, rows and the row update ---------------------------------

TEST(TranscriptHistory, TurnStartsAndPendingJumpsFollowOlderPages) {
  std::vector<SharedMessage> messages{msg("You"), msg("Kelvo"), msg("You"), msg("Kelvo")};
  history::History h;
  history::set_rows(h, plain_rows(4), messages, 0);
  EXPECT_EQ(*h.turn_starts, (std::vector<std::size_t>{0, 2}));
  const auto kept = h.turn_starts;
  h.pending_jump = 2;
  history::set_rows(h, plain_rows(4), messages, 0);
  EXPECT_EQ(h.turn_starts, kept);  // unchanged: the same list
  // Three older messages, one of them a prompt, come in front.
  std::vector<SharedMessage> more{msg("You"), msg("Kelvo"), msg("System")};
  more.insert(more.end(), messages.begin(), messages.end());
  history::set_rows(h, plain_rows(7), more, 3);
  EXPECT_EQ(*h.turn_starts, (std::vector<std::size_t>{0, 3, 5}));
  EXPECT_EQ(h.turn_shift, 1u);
  EXPECT_EQ(h.pending_jump, 5u);
  // The jump's message now in a group row: the jump is dropped.
  std::vector<Row> grouped = plain_rows(5);
  grouped.push_back(ProgressRow{false, 5, 6});
  h.pending_jump = 5;
  history::set_rows(h, grouped, more, 0);
  EXPECT_FALSE(h.pending_jump);
}

TEST(TranscriptHistory, RowsChangeWhenTheirMessageOrGroupDoes) {
  const std::vector<SharedMessage> old_m{msg("You", "a"), msg("Kelvo", "b")};
  std::vector<SharedMessage> new_m{msg("System"), old_m[0], msg("Kelvo", "b")};
  EXPECT_TRUE(history::same_row(MessageRow{0}, MessageRow{1}, 1, old_m, new_m));   // the same record
  EXPECT_TRUE(history::same_row(MessageRow{1}, MessageRow{2}, 1, old_m, new_m));   // an equal copy
  EXPECT_FALSE(history::same_row(MessageRow{0}, MessageRow{0}, 1, old_m, new_m));  // not moved by the shift
  new_m[2] = msg("Kelvo", "b and more");
  EXPECT_FALSE(history::same_row(MessageRow{1}, MessageRow{2}, 1, old_m, new_m));
  EXPECT_TRUE(history::same_row(ProgressRow{false, 0, 1}, ProgressRow{false, 1, 2}, 1, old_m, new_m));
  EXPECT_FALSE(history::same_row(ProgressRow{false, 0, 1}, ProgressRow{true, 1, 2}, 1, old_m, new_m));
  EXPECT_FALSE(history::same_row(ProgressRow{false, 0, 1}, MessageRow{2}, 1, old_m, new_m));
  EXPECT_FALSE(history::same_row(MessageRow{5}, MessageRow{5}, 0, old_m, old_m));  // out of range
}

TEST(TranscriptHistory, TheUpdatePlanTouchesOnlyWhatChanged) {
  std::vector<SharedMessage> m;
  for (int i = 0; i < 12; ++i) m.push_back(msg(i % 2 ? "Kelvo" : "You", std::to_string(i)));
  const history::ListView following{0, 0, true};

  // Nothing changed: nothing measured, nothing spliced.
  auto same = history::plan_update(plain_rows(12), plain_rows(12), 0, m, m, following);
  EXPECT_EQ(same.front, 0u);
  EXPECT_FALSE(same.remeasure);
  EXPECT_FALSE(same.splice);
  EXPECT_FALSE(same.estimate);
  EXPECT_FALSE(same.scroll);

  // A streamed delta to the last message: that row alone.
  auto streamed = m;
  streamed.back() = msg("Kelvo", "11 and more");
  auto delta = history::plan_update(plain_rows(12), plain_rows(12), 0, m, streamed, following);
  ASSERT_TRUE(delta.remeasure);
  EXPECT_EQ(*delta.remeasure, (std::pair<std::size_t, std::size_t>{11, 11}));
  EXPECT_FALSE(delta.splice);

  // Two new messages at the end: spliced on, the estimate set.
  auto grown = m;
  grown.push_back(msg("You"));
  grown.push_back(msg("Kelvo"));
  auto added = history::plan_update(plain_rows(12), plain_rows(14), 0, m, grown, following);
  EXPECT_FALSE(added.remeasure);
  EXPECT_EQ(added.splice, (history::Plan::Splice{12, 0, 2}));
  EXPECT_TRUE(added.estimate);

  // One row added while following: no estimate change.
  grown.pop_back();
  EXPECT_FALSE(history::plan_update(plain_rows(12), plain_rows(13), 0, m, grown, following).estimate);
  // The same while the reader is up the list: the estimate is set.
  EXPECT_TRUE(history::plan_update(plain_rows(12), plain_rows(13), 0, m, grown, {3, 0, false}).estimate);
}

TEST(TranscriptHistory, OlderMessagesGoInAtTheTopWithoutMovingTheReader) {
  std::vector<SharedMessage> m;
  for (int i = 0; i < 12; ++i) m.push_back(msg(i % 2 ? "Kelvo" : "You", std::to_string(i)));
  // Three older messages that make two rows: a prompt and a group.
  std::vector<SharedMessage> older{msg("You", "o0"), msg("Tool", ""), msg("Kelvo", "o2")};
  std::vector<SharedMessage> all = older;
  all.insert(all.end(), m.begin(), m.end());
  std::vector<Row> rows{MessageRow{0}, ProgressRow{false, 0, 2}};
  for (std::size_t i = 3; i < all.size(); ++i) rows.push_back(MessageRow{i});
  const history::Plan plan = history::plan_update(plain_rows(12), rows, 3, m, all, {10, 7.5F, false});
  EXPECT_EQ(plan.front, 2u);
  EXPECT_FALSE(plan.remeasure);
  EXPECT_FALSE(plan.splice);
  EXPECT_TRUE(plan.estimate);
  // The list shifts its position by the inserted rows itself: no scroll.
  EXPECT_FALSE(plan.scroll);

  // A row above the reader's went (its message now in a group): the
  // reader's row moves up by one and keeps its offset.
  auto without = [&](std::vector<std::size_t> gone) {
    std::vector<Row> out{MessageRow{0}, ProgressRow{false, 0, 2}};
    for (std::size_t i = 3; i < all.size(); ++i) {
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(MessageRow{i});
    }
    return out;
  };
  const history::Plan up = history::plan_update(plain_rows(12), without({12}), 3, m, all, {10, 7.5F, false});
  EXPECT_EQ(up.scroll, (history::Plan::Scroll{11, 7.5F}));
  // The reader's own message went too: the row before the next one, at 0.
  const history::Plan gone = history::plan_update(plain_rows(12), without({12, 13}), 3, m, all, {10, 7.5F, false});
  EXPECT_EQ(gone.scroll, (history::Plan::Scroll{10, 0}));
  // Following the end, nothing is anchored.
  EXPECT_FALSE(history::plan_update(plain_rows(12), without({12}), 3, m, all, {10, 7.5F, true}).scroll);
}

TEST(TranscriptHistory, PartsOfALongReplyAreMeasuredAgainOnlyWhenTheyChange) {
  const std::vector<SharedMessage> old_m{msg("You", "a"), msg("Kelvo", "long")};
  const std::vector<SharedMessage> new_m{old_m[0], msg("Kelvo", "long and more")};
  // A part before the last: its version decides; the last: its record.
  EXPECT_TRUE(history::same_row(MessageRow{1, 0, 3, 7}, MessageRow{1, 0, 3, 7}, 0, old_m, new_m));
  EXPECT_FALSE(history::same_row(MessageRow{1, 0, 3, 7}, MessageRow{1, 0, 3, 8}, 0, old_m, new_m));
  EXPECT_FALSE(history::same_row(MessageRow{1, 2, 3, 9}, MessageRow{1, 2, 3, 9}, 0, old_m, new_m));
  EXPECT_TRUE(history::same_row(MessageRow{1, 2, 3, 9}, MessageRow{1, 2, 3, 9}, 0, old_m, old_m));
  // The last part that is no longer last draws without the pictures: again.
  EXPECT_FALSE(history::same_row(MessageRow{1, 2, 3, 9}, MessageRow{1, 2, 4, 9}, 0, old_m, new_m));
  EXPECT_FALSE(history::same_row(MessageRow{1, 0, 3, 7}, MessageRow{1, 1, 3, 7}, 0, old_m, new_m));
  // Unversioned rows compare their records.
  EXPECT_FALSE(history::same_row(MessageRow{1, 0, 3, 0}, MessageRow{1, 0, 3, 0}, 0, old_m, new_m));

  // A streamed delta that opens a fourth part: the old last part measured
  // again, the new one spliced on.
  const std::vector<Row> before{MessageRow{0}, MessageRow{1, 0, 3, 1}, MessageRow{1, 1, 3, 2}, MessageRow{1, 2, 3, 3}};
  const std::vector<Row> after{MessageRow{0}, MessageRow{1, 0, 4, 1}, MessageRow{1, 1, 4, 2}, MessageRow{1, 2, 4, 3},
                               MessageRow{1, 3, 4, 4}};
  const history::Plan plan = history::plan_update(before, after, 0, old_m, new_m, {0, 0, true});
  EXPECT_EQ(plan.remeasure, (std::pair<std::size_t, std::size_t>{3, 3}));
  EXPECT_EQ(plan.splice, (history::Plan::Splice{4, 0, 1}));

  // Only a prompt's first row starts a turn.
  history::History h;
  history::set_rows(h, after, new_m, 0);
  EXPECT_EQ(*h.turn_starts, (std::vector<std::size_t>{0}));

  // A reader inside the third part stays in it when rows above come and go.
  std::vector<SharedMessage> shifted{msg("You", "older"), old_m[0], old_m[1]};
  std::vector<Row> grown{MessageRow{0}};
  for (const Row& r : before) {
    MessageRow m = std::get<MessageRow>(r);
    ++m.message;
    grown.push_back(m);
  }
  EXPECT_FALSE(history::plan_update(before, grown, 1, old_m, shifted, {3, 12.5F, false}).scroll);
  std::vector<Row> fewer{MessageRow{1, 0, 3, 1}, MessageRow{1, 1, 3, 2}, MessageRow{1, 2, 3, 3}};
  EXPECT_EQ(history::plan_update(before, fewer, 0, old_m, old_m, {3, 12.5F, false}).scroll,
            (history::Plan::Scroll{2, 12.5F}));
}

// ---- Paging, jumps and the notice -----------------------------------------

TEST(TranscriptHistory, OlderPagesAreAskedForOncePerCursor) {
  history::History h;
  history::Paging p{true, false, std::nullopt, 7};
  EXPECT_TRUE(history::may_request_older(h, p, false));
  history::requested(h, p);
  EXPECT_FALSE(history::may_request_older(h, p, true));  // the same cursor
  p.cursor = 8;
  EXPECT_TRUE(history::may_request_older(h, p, false));
  p.loading_older = true;
  EXPECT_FALSE(history::may_request_older(h, p, true));
  p.loading_older = false;
  p.error = "gone";
  EXPECT_FALSE(history::may_request_older(h, p, false));  // only a forced retry after a failure
  EXPECT_TRUE(history::may_request_older(h, p, true));
  p.has_older = false;
  EXPECT_FALSE(history::may_request_older(h, p, true));
}

TEST(TranscriptHistory, TheNoticeShowsLoadingThenRetryUntilTheCursorMoves) {
  history::History h;
  history::Paging p{true, false, std::nullopt, 3};
  EXPECT_EQ(history::notice(h, p), history::Notice::None);
  h.loading = history::Loading::FirstTurn;
  history::requested(h, p);
  EXPECT_EQ(history::notice(h, p), history::Notice::Loading);
  // The page failed at a new cursor: the wait ends, "Retry history" shows.
  p.cursor = 4;
  p.error = "could not load";
  history::settle_error(h, p);
  EXPECT_EQ(h.loading, history::Loading::Idle);
  EXPECT_EQ(history::notice(h, p), history::Notice::Retry);
  // Retried at this cursor: hidden until the cursor moves or the error goes.
  history::requested(h, p);
  EXPECT_EQ(history::notice(h, p), history::Notice::None);
  p.cursor = 5;
  EXPECT_EQ(history::notice(h, p), history::Notice::Retry);
  p.loading_older = true;
  EXPECT_EQ(history::notice(h, p), history::Notice::None);
}

TEST(TranscriptHistory, JumpsMoveBetweenTurnStarts) {
  std::vector<SharedMessage> messages;
  for (int i = 0; i < 10; ++i) messages.push_back(msg(i % 3 == 0 ? "You" : "Kelvo"));  // turns at 0, 3, 6, 9
  history::History h;
  history::set_rows(h, plain_rows(10), messages, 0);
  const history::Position following{0, 0, true, 300, 10};
  using history::Jump;
  // Following the end, the last start counts as current: previous is 6.
  auto prev = history::jump(h, Jump::Previous, 0, following, false);
  EXPECT_EQ(prev.row, 6u);
  EXPECT_EQ(h.pending_jump, 6u);
  EXPECT_EQ(history::jump(h, Jump::Next, 0, following, false).row, 9u);
  auto tail = history::jump(h, Jump::Next, 0, following, false);
  EXPECT_TRUE(tail.follow_end);
  EXPECT_FALSE(h.pending_jump);
  // Not following, no pin: 0.5 px into row 3 goes to 0, 2 px into it to 3.
  EXPECT_EQ(history::jump(h, Jump::Previous, 0, {3, 0.5F, false, 300, 10}, false).row, 0u);
  h.pending_jump.reset();
  EXPECT_EQ(history::jump(h, Jump::Previous, 0, {3, 2, false, 300, 10}, false).row, 3u);
  // Nothing above and older history left: wait for it and ask now.
  h.pending_jump.reset();
  auto wait = history::jump(h, Jump::Previous, 0, {0, 0, false, 300, 10}, true);
  EXPECT_TRUE(wait.request_older);
  EXPECT_EQ(h.loading, history::Loading::PreviousTurn);
  auto first = history::jump(h, Jump::First, 0, following, true);
  EXPECT_TRUE(first.request_older);
  EXPECT_EQ(h.loading, history::Loading::FirstTurn);
  EXPECT_EQ(history::jump(h, Jump::First, 0, following, false).row, 0u);
  // Pages: the viewport less 40 px, at least 48 px.
  EXPECT_EQ(history::jump(h, Jump::Page, 1, {0, 0, false, 300, 10}, false).scroll_by, 260.0F);
  EXPECT_EQ(history::jump(h, Jump::Page, -1, {0, 0, false, 70, 10}, false).scroll_by, -48.0F);
  EXPECT_TRUE(history::jump(h, Jump::Older, 0, following, true).request_older);
  // The rail's jump: a turn's start at the top.
  EXPECT_EQ(history::jump_to_turn(h, 2, 10).row, 6u);
  EXPECT_FALSE(history::jump_to_turn(h, 9, 10).row);
}

TEST(TranscriptHistory, UpkeepServesWaitingJumpsAndPagesOlderHistory) {
  std::vector<SharedMessage> messages;
  for (int i = 0; i < 60; ++i) messages.push_back(msg(i % 10 == 0 ? "You" : "Kelvo"));
  history::History h;
  history::set_rows(h, plain_rows(60), messages, 0);
  const history::Position near_top{20, 0, false, 300, 60};
  // The first page is asked for at once; then only near the top.
  EXPECT_TRUE(history::upkeep(h, {50, 0, true, 300, 60}, true, false, 5000).request_older);
  h.loading_older = true;
  EXPECT_FALSE(history::upkeep(h, {50, 0, true, 300, 60}, true, false, 5000).request_older);
  EXPECT_TRUE(history::upkeep(h, near_top, true, false, 5000).request_older);
  EXPECT_FALSE(history::upkeep(h, {40, 0, false, 300, 60}, true, false, 5000).request_older);
  // A list that cannot scroll keeps asking.
  EXPECT_TRUE(history::upkeep(h, {0, 0, true, 300, 60}, true, false, 0).request_older);
  // A previous-turn jump is served once a start lies above the top row.
  h.loading = history::Loading::PreviousTurn;
  const history::Upkeep served = history::upkeep(h, {25, 0, false, 300, 60}, true, false, 5000);
  EXPECT_EQ(served.row, 20u);
  EXPECT_EQ(h.loading, history::Loading::Idle);
  // No older history left while a first-turn jump waits: row 0.
  h.loading = history::Loading::FirstTurn;
  const history::Upkeep done = history::upkeep(h, near_top, false, false, 5000);
  EXPECT_EQ(done.row, 0u);
  EXPECT_FALSE(done.request_older);
  EXPECT_EQ(h.pending_jump, 0u);
  // A scroll by the reader drops what waited.
  h.loading = history::Loading::FirstTurn;
  history::scrolled(h);
  EXPECT_EQ(h.loading, history::Loading::Idle);
  EXPECT_FALSE(h.pending_jump);
}

// Loaded rows that begin inside a turn (its prompt still in older history)
// ask for the older page while the reader is on them, though far from the
// top of a long list.
TEST(TranscriptHistory, RowsThatStartInsideATurnAskForItsBeginning) {
  struct Case {
    const char* name;
    std::vector<std::string> roles;
    bool partial;
    std::size_t lead_row;
  } cases[] = {
      {"a prompt first", {"You", "Tool", "Kelvo"}, false, 0},
      {"a tool call before the first prompt", {"Error", "Tool", "Kelvo", "You"}, true, 1},
      {"only the row before the prompt decides", {"Error", "Error", "You"}, false, 1},
      {"no prompt loaded at all", {"Error", "Shell"}, true, 1},
      {"nothing loaded", {}, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<SharedMessage> messages;
    for (const auto& role : c.roles) messages.push_back(msg(role));
    history::History h;
    history::set_rows(h, plain_rows(messages.size()), messages, 0);
    EXPECT_EQ(h.lead_partial, c.partial) << c.name;
    EXPECT_EQ(h.lead_row, c.lead_row) << c.name;
  }
  // A final answer of an earlier turn counts: it carries the turn's completion.
  std::vector<SharedMessage> messages{msg("Error"), msg("Error"), msg("You")};
  auto answer = std::make_shared<Message>(*messages[1]);
  answer->role = "Kelvo";
  answer->completion = Completion{};
  messages[1] = answer;
  history::History h;
  history::set_rows(h, plain_rows(3), messages, 0);
  EXPECT_TRUE(h.lead_partial);

  // 80 rows, the first turn start at row 50, tool calls from row 0: asked
  // while the top row is at or before the lead row, or with no turn loaded.
  std::vector<SharedMessage> long_list;
  for (int i = 0; i < 80; ++i) long_list.push_back(msg(i == 50 ? "You" : (i < 3 ? "Error" : "Tool")));
  history::History lead;
  history::set_rows(lead, plain_rows(80), long_list, 0);
  lead.loading_older = true;
  ASSERT_TRUE(lead.lead_partial);
  EXPECT_EQ(lead.lead_row, 3u);
  EXPECT_TRUE(history::upkeep(lead, {3, 0, true, 300, 80}, true, false, 5000).request_older);
  EXPECT_FALSE(history::upkeep(lead, {4, 0, true, 300, 80}, true, false, 5000).request_older);
  EXPECT_TRUE(history::upkeep(lead, {30, 0, false, 300, 80}, true, false, 5000).request_older);
  EXPECT_FALSE(history::upkeep(lead, {40, 0, false, 300, 80}, true, false, 5000).request_older);
  history::History none;
  std::vector<SharedMessage> tools(80, msg("Tool"));
  history::set_rows(none, plain_rows(80), tools, 0);
  none.loading_older = true;
  EXPECT_TRUE(history::upkeep(none, {70, 0, true, 300, 80}, true, false, 5000).request_older);
}

}  // namespace
}  // namespace kelvo_desktop::conversation
