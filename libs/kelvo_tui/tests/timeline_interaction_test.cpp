/*
 * Feeds key and mouse events to a timeline and checks the focus, scroll position, folds, detail
 * and context menu that result. A test usually pushes items, draws a frame, sends events and reads
 * the state back; items are named by the order they were pushed, from 0. Drawing matters because a
 * click is resolved through the rows of a frame, and because checks on the render cache need one
 * to exist first. The handlers return whether they used the event, which is checked apart from any
 * change of state. The last tests place the context menu, both directly and through right clicks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_api/trace.hpp"
#include "kelvo_tui/app/timeline/interaction.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/clock.hpp"
#include "timeline_support.hpp"

namespace {

using namespace kelvo_tui::app::timeline;
using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using kelvo_term::MouseButton;
using kelvo_term::MouseEvent;
using kelvo_tui::FakeClock;

using kelvo_tui::testing::kTheme;

KeyEvent key(KeyCode::Kind kind, std::uint8_t modifiers = kelvo_term::kNone) {
  return KeyEvent{KeyCode::of(kind), modifiers, kelvo_term::KeyEventKind::Press};
}
KeyEvent chr(char32_t c) { return KeyEvent{KeyCode::character(c), kelvo_term::kNone, kelvo_term::KeyEventKind::Press}; }

// The default column of 3 lies inside the fixture's area, so a test that cares only about the row
// can leave it out.
MouseEvent mouse(MouseEvent::Kind kind, std::uint16_t row, MouseButton button = MouseButton::Left,
                 std::uint16_t column = 3) {
  return MouseEvent{kind, button, column, row, kelvo_term::kNone};
}

// Every line ends in a newline, the last one too, so lines(8) holds eight newlines. The tests of
// the folding limit depend on this count.
std::string lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// The clock is declared before the timeline because members are initialised in declaration order
// and the timeline's initialiser uses it. Time moves only when a test advances the clock, which
// keeps the wheel tests exact.
struct InteractionFixture : ::testing::Test {
  FakeClock clock;
  TimelineState timeline{true, false, 3.0F, clock};
  kelvo_term::Rect area{0, 0, 60, 10};

  // Reads the area at the time of the call, so a test that wants another height sets it before
  // drawing.
  void draw() { timeline.render_with_links(area, kTheme, 0); }
  // The screen row of an item's first visible row.
  std::optional<std::uint16_t> row_of(std::size_t item) {
    // An item may cover several rows; the first entry with its index wins. An item without a
    // visible row gives nullopt, so callers assert the result or know the item is on screen.
    for (const auto& [row, index] : timeline.visible_hit_rows()) {
      if (index == item) return row;
    }
    return std::nullopt;
  }
};

// --- Keys -------------------------------------------------------------------

TEST_F(InteractionFixture, ArrowKeysWalkTheFocusableItems) {
  // Focusable: 1 (error), 2 (tool), 4 (error); 0 and 3 are plain notices.
  timeline.push_notice("n0");
  timeline.push_error("e1");
  timeline.record_tool_requested("t2", "read_file", "{}");
  timeline.push_notice("n3");
  timeline.push_error("e4");

  struct Case {
    // With nullopt no item is given the focus after the view is reset.
    std::optional<std::size_t> start;
    KeyEvent key;
    std::optional<std::size_t> focused;
    bool follow_tail;
  };
  // Moves go through the focusable items 1, 2 and 4 only: Up from 4 skips the notice at 3 and
  // lands on 2. Following the tail depends on the key as well as the place: Down or End arriving
  // at 4 turns it on, while Up arriving at the same 4 leaves it off.
  const std::vector<Case> cases = {
      {std::nullopt, key(KeyCode::Kind::Up), 4, false},   // nothing focused: the last entry
      {4, key(KeyCode::Kind::Up), 2, false},
      {1, chr(U'k'), 1, false},                            // the first stays first
      {3, key(KeyCode::Kind::Up), 4, false},               // not in the list: the last entry
      {std::nullopt, key(KeyCode::Kind::Down), 4, true},  // the last, not the first
      {1, chr(U'j'), 2, false},
      {4, key(KeyCode::Kind::Down), 4, true},
      {1, key(KeyCode::Kind::End), 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << (c.start ? std::to_string(*c.start) : "none"));
    // All cases share one timeline, so the focus left by the case before has to go, or a start of
    // "none" would not be one.
    timeline.reset_view();
    if (c.start) timeline.focus_item(*c.start);
    // Builds the render cache, without which the check below that the key dropped it would prove
    // nothing.
    draw();
    EXPECT_TRUE(timeline.handle_key(c.key));
    EXPECT_EQ(timeline.focused(), c.focused);
    EXPECT_EQ(timeline.follow_tail(), c.follow_tail);
    // The cache goes even when the focus stays where it was, as with 'k' on the first item.
    EXPECT_FALSE(timeline.has_render_cache());
  }
}

// An unused key returns false and leaves both the focus and the cache alone. The arrows are tried
// with Shift here because without it they are used.
TEST_F(InteractionFixture, UnusedKeysChangeNothing) {
  timeline.push_error("e");
  timeline.focus_item(0);
  draw();
  for (const KeyEvent& k : {key(KeyCode::Kind::Up, kelvo_term::kShift), key(KeyCode::Kind::Down, kelvo_term::kShift),
                            chr(U'x'), key(KeyCode::Kind::Tab)}) {
    EXPECT_FALSE(timeline.handle_key(k));
  }
  EXPECT_EQ(timeline.focused(), std::optional<std::size_t>(0));
  EXPECT_TRUE(timeline.has_render_cache());
}

// focus_item accepts a notice although the arrow keys would not stop there. Up then finds no
// focusable item at all, so it clears the focus instead of keeping a stale one, and still counts
// as used.
TEST_F(InteractionFixture, UpWithNothingFocusableClearsTheFocus) {
  timeline.push_notice("only a notice");
  timeline.focus_item(0);
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::Up)));
  EXPECT_EQ(timeline.focused(), std::nullopt);
  // End has no item to focus either, yet it still goes back to following the tail.
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::End)));
  EXPECT_EQ(timeline.focused(), std::nullopt);
  EXPECT_TRUE(timeline.follow_tail());
}

// Unlike the arrow keys, paging and Home keep the render cache, since it is still there after each
// of them.
TEST_F(InteractionFixture, PagesHomeAndEscScrollWithoutDroppingTheCache) {
  for (int i = 0; i < 30; ++i) timeline.push_error("e" + std::to_string(i));
  // Five rows are fewer than the smallest page, so the distance moved below shows that minimum and
  // not the height of the area.
  area.height = 5;
  draw();
  const std::size_t bottom = timeline.scroll_top();
  // Leaves room for a full page up: with the bottom above 24, taking 12 away cannot reach the top,
  // where the move would be cut short.
  ASSERT_GT(bottom, 24u);
  // The wheel's acceleration is set by hand to values that differ from its resting state, so that
  // the reset done by PageUp can be seen.
  timeline.scroll_accel().step = 7.0F;
  timeline.scroll_accel().last_direction = kelvo_tui::app::ScrollDirection::Up;

  // A page is never smaller than 12 rows.
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::PageUp)));
  EXPECT_EQ(timeline.scroll_top(), bottom - 12);
  EXPECT_FALSE(timeline.follow_tail());
  EXPECT_EQ(timeline.scroll_accel().step, timeline.scroll_accel().base_step);
  EXPECT_EQ(timeline.scroll_accel().last_direction, std::nullopt);
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::PageDown)));
  EXPECT_EQ(timeline.scroll_top(), bottom);
  // Ten pages ask for at least 120 rows; the position stops at 0 and does not wrap, which matters
  // for an unsigned value.
  for (int i = 0; i < 10; ++i) timeline.handle_key(key(KeyCode::Kind::PageUp));
  EXPECT_EQ(timeline.scroll_top(), 0u);
  EXPECT_TRUE(timeline.has_render_cache());

  timeline.focus_item(3);
  // Drawn after the focus is set, so that the cache check below speaks of Home alone.
  draw();
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::Home)));
  EXPECT_EQ(timeline.scroll_top(), 0u);
  EXPECT_EQ(timeline.focused(), std::nullopt);
  EXPECT_TRUE(timeline.has_render_cache());

  timeline.focus_item(3);
  // Esc goes the other way from Home: it also clears the focus, but returns to the tail instead of
  // the top.
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::Esc)));
  EXPECT_EQ(timeline.focused(), std::nullopt);
  EXPECT_FALSE(timeline.focus_follows());
  EXPECT_TRUE(timeline.follow_tail());
}

TEST_F(InteractionFixture, EnterOpensADetailOrTogglesTheFold) {
  // Nothing focused: used, nothing changes.
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::Enter)));
  EXPECT_EQ(timeline.tool_detail(), std::nullopt);

  // A finished tool with output that is not a shell tool: Enter unfolds it in place and opens no
  // detail. The fold is kept under the call id "read", not under the item's index.
  timeline.record_tool_requested("read", "read_file", R"({"path":"a"})");
  timeline.record_tool_completed("read", false, std::string("contents"));
  // A shell tool opens its detail instead, even before it has completed, and its fold stays as it
  // was. Only the "command" argument becomes the detail's command; "cwd" is not part of it.
  timeline.record_tool_requested("sh", "shell", R"({"command":"ls -l","cwd":"/tmp"})");
  timeline.focus_item(0);
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::Enter)));
  EXPECT_EQ(timeline.tool_detail(), std::nullopt);
  EXPECT_TRUE(timeline.fold_state().expanded("read"));

  timeline.focus_item(1);
  EXPECT_TRUE(timeline.handle_key(key(KeyCode::Kind::Enter)));
  ASSERT_TRUE(timeline.tool_detail());
  EXPECT_EQ(timeline.tool_detail()->command, std::optional<std::string>("ls -l"));
  EXPECT_FALSE(timeline.fold_state().expanded("sh"));
}

// --- Details and expansion ---------------------------------------------------

TEST_F(InteractionFixture, DetailsOfErrorsShellCommandsAndShellTools) {
  // The order of these items is the test: a shell command finds its output by looking ahead past
  // blank outputs, but not past the next command. So item 1 skips 2 and takes "built" from 3, and
  // item 4 takes "later output" from 5.
  timeline.push_error("boom");                           // 0
  timeline.push_item(ShellCommand{"make"});              // 1
  timeline.push_item(ShellOutput{"  "});                 // 2: blank, passed over
  timeline.push_item(ShellOutput{"built"});              // 3
  timeline.push_item(ShellCommand{"true"});              // 4: no output of its own
  timeline.push_item(ShellOutput{"later output"});       // 5
  // The command may come under "cmd" as well as "command", and the output gathered so far is shown
  // while the tool still runs.
  timeline.record_tool_requested("x", "exec_command", R"({"cmd":"pwd"})");  // 6
  timeline.record_tool_output_delta("x", "/home");
  timeline.record_tool_requested("r", "read_file", "{}");  // 7
  // These arguments are not JSON; the whole text is then taken as the command.
  timeline.record_tool_requested("f", "shell", "echo hi");  // 8
  timeline.record_tool_completed("f", true, std::nullopt);

  const auto error = timeline.detail_for_index(0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title, "Error");
  EXPECT_EQ(error->output, std::optional<std::string>("boom"));
  EXPECT_TRUE(error->failed);

  const auto make = timeline.detail_for_index(1);
  ASSERT_TRUE(make);
  EXPECT_EQ(make->title, "Shell");
  EXPECT_EQ(make->command, std::optional<std::string>("make"));
  EXPECT_EQ(make->output, std::optional<std::string>("built"));
  EXPECT_FALSE(make->failed || make->running);

  // The output after the next command is that command's.
  ASSERT_TRUE(timeline.detail_for_index(4));
  EXPECT_EQ(timeline.detail_for_index(1)->output, std::optional<std::string>("built"));
  EXPECT_EQ(timeline.detail_for_index(4)->output, std::optional<std::string>("later output"));
  // The detail is worked out anew at each call, so a change to the item shows at once. With only
  // an empty output left, the result is nullopt and not an empty string.
  timeline.items_mut()[5] = ShellOutput{""};
  EXPECT_EQ(timeline.detail_for_index(4)->output, std::nullopt);

  const auto running = timeline.detail_for_tool_id("x");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->title, "Exec Command");
  EXPECT_EQ(running->call_id, "x");
  EXPECT_EQ(running->command, std::optional<std::string>("pwd"));
  // The arguments are left out here, where the command was taken from them.
  EXPECT_EQ(running->arguments, std::nullopt);
  EXPECT_EQ(running->output, std::optional<std::string>("/home"));
  EXPECT_TRUE(running->running);

  const auto failed = timeline.detail_for_tool_id("f");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->failed);
  EXPECT_FALSE(failed->running);
  EXPECT_EQ(failed->command, std::optional<std::string>("echo hi"));

  EXPECT_EQ(timeline.detail_for_index(2), std::nullopt);  // shell output
  EXPECT_EQ(timeline.detail_for_index(7), std::nullopt);  // not a shell tool
  EXPECT_EQ(timeline.detail_for_index(99), std::nullopt);
  EXPECT_EQ(timeline.detail_for_tool_id("unknown"), std::nullopt);
}

// Asks the same items twice: first while they lack content or folding is off, then after a delta,
// a plan rewrite and the setting have arrived. An item's kind alone does not decide the answer.
TEST_F(InteractionFixture, WhatCanExpand) {
  kelvo_api::trace::SubagentTraceSummary summary;
  summary.trace_id = "tr";
  kelvo_api::plan_review::PlanReview plan;
  plan.id = "plan";
  plan.markdown = "  \n";

  timeline.record_tool_requested("out", "read_file", "{}");  // 0
  timeline.record_tool_completed("out", false, std::string("text"));
  // A shell tool can expand on the strength of its command, without output; the tool "bare" below
  // has neither and cannot.
  timeline.record_tool_requested("cmd", "shell", R"({"command":"ls"})");  // 1
  timeline.record_tool_requested("bare", "read_file", "{}");              // 2
  timeline.record_subagent_trace_created(summary);                        // 3
  timeline.record_plan_review_created(plan);                              // 4
  timeline.push_prompt(lines(9));                                          // 5
  // Eight lines with a newline after the last: that final newline must not count as a ninth line,
  // or this prompt would pass the limit that the nine lines above it do pass.
  timeline.push_prompt(lines(8));                                          // 6
  timeline.push_turn_completed(TurnSummary{});                              // 7

  EXPECT_TRUE(timeline.item_can_expand(0));
  EXPECT_TRUE(timeline.item_can_expand(1));
  EXPECT_FALSE(timeline.item_can_expand(2));
  EXPECT_FALSE(timeline.item_can_expand(3));  // no deltas yet
  EXPECT_FALSE(timeline.item_can_expand(4));  // blank plan
  EXPECT_FALSE(timeline.item_can_expand(5));  // folding off
  EXPECT_FALSE(timeline.item_can_expand(7));
  // Items run from 0 to 7, so 8 is just past the end and answers false.
  EXPECT_FALSE(timeline.item_can_expand(8));

  kelvo_api::trace::SubagentTraceDelta delta;
  delta.trace_id = "tr";
  delta.item = kelvo_api::trace::Status{kelvo_api::trace::SubagentTraceStatus::Running, std::nullopt};
  timeline.record_subagent_trace_delta(delta);
  kelvo_api::plan_review::PlanRewrite rewrite;
  // The rewrite finds its plan by this id, which has to match the one recorded above.
  rewrite.review_id = "plan";
  rewrite.replacement_markdown = "1. do it";
  timeline.record_plan_review_rewrite(rewrite);
  timeline.set_settings(true);
  EXPECT_TRUE(timeline.item_can_expand(3));
  EXPECT_TRUE(timeline.item_can_expand(4));
  EXPECT_TRUE(timeline.item_can_expand(5));
  EXPECT_FALSE(timeline.item_can_expand(6));  // exactly 8 lines
  EXPECT_FALSE(timeline.item_can_expand(7));
}

// kMaxIndex stands for the line that sums up the hidden tools, not for an item. Six tools need no
// such line; the seventh brings it into being.
TEST_F(InteractionFixture, TheCollapsedToolsLineExpandsUntilAllToolsShow) {
  for (int i = 0; i < 6; ++i) timeline.record_tool_requested("t" + std::to_string(i), "read_file", "{}");
  EXPECT_FALSE(timeline.item_can_expand(kMaxIndex));
  timeline.record_tool_requested("t6", "read_file", "{}");
  EXPECT_TRUE(timeline.item_can_expand(kMaxIndex));

  area.height = 40;
  draw();
  const auto collapsed = row_of(kMaxIndex);
  ASSERT_TRUE(collapsed);
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *collapsed)));
  EXPECT_TRUE(timeline.show_all_tools());
  EXPECT_TRUE(timeline.focus_follows());
  EXPECT_FALSE(timeline.follow_tail());
  // Once all tools show, there is nothing left for the line to expand, although there are still
  // seven of them.
  EXPECT_FALSE(timeline.item_can_expand(kMaxIndex));
}

// --- Mouse ------------------------------------------------------------------

TEST_F(InteractionFixture, WheelScrollsWithAccelerationAndKeepsTheCache) {
  for (int i = 0; i < 40; ++i) timeline.push_error("e" + std::to_string(i));
  draw();
  timeline.focus_item(20);
  // The view has to be well below the top before the wheel is turned, since the checks subtract up
  // to 6 rows from this position.
  draw();
  const std::size_t top = timeline.scroll_top();

  // The first event moves by the plain step of 3 rows, and it drops the focus.
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::ScrollUp, 0)));
  EXPECT_EQ(timeline.scroll_top(), top - 3);
  EXPECT_EQ(timeline.focused(), std::nullopt);
  EXPECT_TRUE(timeline.focus_follows());
  EXPECT_FALSE(timeline.follow_tail());
  // A second event right after scrolls further.
  clock.advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::ScrollUp, 0)));
  // The first event took 3 rows, so a total above 6 means that the second took more than 3.
  EXPECT_LT(timeline.scroll_top(), top - 6);
  for (int i = 0; i < 20; ++i) timeline.handle_mouse(mouse(MouseEvent::Kind::ScrollUp, 0));
  EXPECT_EQ(timeline.scroll_top(), 0u);

  // After a pause of a second, and in the other direction, the step is back to 3: from row 0 to
  // row 3.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::ScrollDown, 0)));
  EXPECT_EQ(timeline.scroll_top(), 3u);
  EXPECT_TRUE(timeline.has_render_cache());

  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::ScrollLeft, 0)));
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Drag, 0)));
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Moved, 0)));
}

TEST_F(InteractionFixture, ClicksFocusToggleAndOpenDetails) {
  timeline.set_settings(true);
  // High enough for every item to be on screen, so that each has a row to click.
  area.height = 60;
  timeline.push_prompt(lines(10));                                  // 0: long user message
  timeline.restore_assistant(lines(10), std::nullopt, std::nullopt);  // 1: long assistant message
  timeline.restore_assistant("short", std::nullopt, std::nullopt);    // 2
  timeline.record_tool_requested("sh", "shell", R"({"command":"ls"})");  // 3
  timeline.record_tool_requested("rd", "read_file", "{}");               // 4
  timeline.record_tool_completed("rd", false, std::string("text"));
  draw();
  const auto user = row_of(0), assistant = row_of(1), brief = row_of(2), shell = row_of(3), read = row_of(4);
  ASSERT_TRUE(user && assistant && brief && shell && read);

  // The first click on a long assistant message toggles it at once.
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *assistant)));
  EXPECT_TRUE(timeline.fold_state().expanded("message-1"));
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *brief)));

  // A long user message: the first click focuses, the second toggles.
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *user)));
  EXPECT_EQ(timeline.focused(), std::optional<std::size_t>(0));
  EXPECT_FALSE(timeline.fold_state().expanded("message-0"));
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *user)));
  EXPECT_TRUE(timeline.fold_state().expanded("message-0"));
  EXPECT_FALSE(timeline.follow_tail());

  // A shell tool opens its detail; the last item follows the tail.
  draw();
  // The row is looked up again because the messages unfolded above have moved the items below
  // them.
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *row_of(3))));
  ASSERT_TRUE(timeline.tool_detail());
  EXPECT_EQ(timeline.tool_detail()->call_id, "sh");
  // Cleared so that the last check can tell that clicking the other tool opened no detail.
  timeline.tool_detail_mut().reset();
  draw();
  // The last item takes two clicks: the first only focuses it and follows the tail, the second
  // toggles its fold.
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *row_of(4))));
  EXPECT_TRUE(timeline.follow_tail());
  EXPECT_FALSE(timeline.fold_state().expanded("rd"));
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *row_of(4))));
  EXPECT_TRUE(timeline.fold_state().expanded("rd"));
  EXPECT_EQ(timeline.tool_detail(), std::nullopt);
}

TEST_F(InteractionFixture, ReleasesMiddleButtonAndRowsOffTheItems) {
  timeline.push_error("e");
  draw();
  const auto hit = row_of(0);
  ASSERT_TRUE(hit);
  // A release over an item is used even with no press before it, but it does not set the focus, as
  // the last check shows.
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Up, *hit)));
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Up, *hit, MouseButton::Right)));
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Up, *hit, MouseButton::Middle)));
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *hit, MouseButton::Middle)));
  // Row 9 is the bottom row of the area, below the single error, so neither press nor release hits
  // an item.
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Up, 9)));
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, 9)));
  EXPECT_EQ(timeline.focused(), std::nullopt);
}

// --- Context menu -----------------------------------------------------------

TEST(TranscriptContextMenu, StaysInsideTheArea) {
  using Action = TranscriptContextMenu::Action;
  // The height is one row for copying plus one for each of the two flags that is set.
  struct Case {
    std::uint16_t column, row;
    kelvo_term::Rect area;
    bool expand, jump;
    std::uint16_t x, y, height;
  };
  // The menu is 22 wide and is pushed back from the far edges: in the first case x is 30 - 22 = 8
  // and y is 10 - 3 = 7. If the area is too small, the menu keeps its size and starts at the
  // area's corner. In the last case the edge would be 66000, beyond 16 bits; it is held at 65535,
  // giving 65535 - 22 = 65513 and 65535 - 2 = 65533.
  const std::vector<Case> cases = {
      {29, 9, {0, 0, 30, 10}, true, true, 8, 7, 3},      // bottom-right corner
      {2, 1, {0, 0, 30, 10}, false, true, 2, 1, 2},
      {0, 0, {5, 4, 30, 10}, false, false, 5, 4, 1},     // before the area: its corner
      {15, 3, {0, 0, 10, 2}, true, true, 0, 0, 3},       // narrower and lower than the menu
      {65535, 65535, {65000, 65000, 1000, 1000}, true, false, 65513, 65533, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.column << "," << c.row);
    const auto menu = TranscriptContextMenu::at_message("t", c.column, c.row, c.area, c.expand, c.jump);
    EXPECT_EQ(menu.x, c.x);
    EXPECT_EQ(menu.y, c.y);
    EXPECT_EQ(menu.width, 22);
    EXPECT_EQ(menu.height, c.height);
  }
  const auto all = TranscriptContextMenu::at_message("t", 0, 0, {0, 0, 80, 24}, true, true);
  ASSERT_EQ(all.entries.size(), 3u);
  EXPECT_EQ(all.entries[0], std::make_pair(std::string("Copy message"), Action::CopyMessage));
  EXPECT_EQ(all.entries[1], std::make_pair(std::string("Expand/collapse"), Action::ExpandCollapse));
  EXPECT_EQ(all.entries[2], std::make_pair(std::string("Jump to tool call"), Action::JumpToToolCall));
}

TEST_F(InteractionFixture, RightClickOpensTheMenuOnMessagesOnly) {
  // Before any frame the menu fits a one-row area.
  timeline.push_notice("hello");  // 0
  EXPECT_TRUE(timeline.open_context_menu(0, 70, 5));
  ASSERT_TRUE(timeline.context_menu());
  EXPECT_EQ(timeline.context_menu()->target, "transcript-message-0");
  EXPECT_EQ(timeline.context_menu()->x, 70);
  EXPECT_EQ(timeline.context_menu()->y, 0);
  EXPECT_EQ(timeline.context_menu()->height, 2);  // no expand entry

  timeline.record_tool_requested("t", "read_file", "{}");  // 1
  timeline.push_turn_completed(TurnSummary{});              // 2
  // A tool, a turn summary and an index past the end get no menu.
  EXPECT_FALSE(timeline.open_context_menu(1, 0, 0));
  EXPECT_FALSE(timeline.open_context_menu(2, 0, 0));
  EXPECT_FALSE(timeline.open_context_menu(9, 0, 0));

  draw();
  EXPECT_FALSE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *row_of(1), MouseButton::Right)));
  // A menu at column 55 would end at 77, outside the 60 columns, so it moves left to 38. The right
  // click leaves the focus alone.
  EXPECT_TRUE(timeline.handle_mouse(mouse(MouseEvent::Kind::Down, *row_of(0), MouseButton::Right, 55)));
  EXPECT_EQ(timeline.context_menu()->target, "transcript-message-0");
  EXPECT_EQ(timeline.context_menu()->x, 60 - 22);
  EXPECT_EQ(timeline.focused(), std::nullopt);
}

}  // namespace
