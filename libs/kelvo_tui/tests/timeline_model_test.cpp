/*
 * Checks how a chat timeline collects its items, folds them, and lays them out as styled terminal
 * rows. Items are rendered alone through small helpers or drawn through a timeline state, which
 * keeps a render cache between frames and tracks the first item that needs laying out again.
 * Pushes and tool records change the items and mark or drop that cache, and the next draw brings
 * it up to date. Many tests therefore draw once, change something and draw again. The strongest
 * checks run two timelines through the same changes, drop the cache of one before every frame, and
 * require equal results. Streaming runs on a fake clock, so reveal speeds come out as exact
 * character counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "kelvo_api/plan_review.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/timeline/history.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/render.hpp"
#include "kelvo_tui/clock.hpp"
#include "timeline_support.hpp"

namespace {

using namespace kelvo_tui::app::timeline;
using kelvo_term::Line;
using kelvo_tui::FakeClock;
using Kind = TimelineItem::Kind;

using kelvo_tui::testing::cached_layout;
using kelvo_tui::testing::drawn_lines;
using kelvo_tui::testing::kTheme;
using kelvo_tui::testing::pin_tool_times;

// Joins the text of the spans and drops their styles, so an expectation can be one string. Tests
// that care about colour go through same_lines or dump_lines instead.
std::string plain(const Line& line) {
  std::string out;
  for (const auto& span : line.spans) out += span.content;
  return out;
}

std::vector<std::string> plain(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(plain(line));
  return out;
}

// Draws one item outside any timeline, at animation tick 0, and throws the collected links away.
// The flags come in a different order here than in item.render: the helper takes folding,
// expanded, selected, while render takes selected and expanded first and folding much later.
// Swapping two of them still compiles.
std::vector<std::string> rendered(const TimelineItem& item, std::uint16_t width, bool folding = false,
                                  bool expanded = false, bool selected = false) {
  std::vector<Line> lines;
  LinkTargets links;
  item.render(selected, expanded, kTheme, width, 0, folding, local_now(), lines, links);
  return plain(lines);
}

// Takes off trailing spaces and no other white space, for rows that are padded out towards the
// width.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The clock must stay declared before the timeline: members are initialised in declaration order,
// and the timeline's initialiser is handed the clock. The second flag is folding, off here. The
// area of 40 by 10 cells is what the row and scroll numbers in the tests below are worked out
// from.
struct TimelineFixture : ::testing::Test {
  FakeClock clock;
  TimelineState timeline{true, false, 3.0F, clock};
  kelvo_term::Rect area{0, 0, 40, 10};

  // Draws at tick 0, so a running call's spinner stands still between two draws. The lines come
  // back in the frame, and the state keeps the cache that tests then look into.
  TimelineFrame draw() { return timeline.render_with_links(area, kTheme, 0); }
  std::vector<std::string> screen() {
    auto frame = draw();
    return plain(frame.text);
  }
};

// --- Streaming and turns ----------------------------------------------------

TEST_F(TimelineFixture, StreamedTextStartsItemsByPhaseAndTurn) {
  timeline.push_prompt("hi");
  timeline.push_assistant_delta_streaming("Let me ", std::string("commentary"));
  timeline.push_assistant_delta_streaming("look.", std::string("commentary"));
  timeline.push_assistant_delta_streaming("Done", std::string("final_answer"));
  timeline.push_reasoning_delta_streaming("think");
  timeline.push_assistant_delta_streaming(" again", std::nullopt);
  // Five items: the prompt, the commentary joined from two deltas of the same phase, the final
  // answer, the reasoning, and the text after the reasoning. A change of phase or of kind starts a
  // new item.
  ASSERT_EQ(timeline.items().size(), 5u);
  EXPECT_EQ(timeline.items()[1].text(), "Let me look.");
  EXPECT_EQ(timeline.items()[2].text(), "Done");
  EXPECT_EQ(timeline.items()[3].kind(), Kind::Reasoning);
  // A reasoning delta flushed the answer before it: it shows whole.
  const auto* done = timeline.items()[2].get<AssistantMessage>();
  EXPECT_EQ(done->animator->revealed_chars, done->animator->total_chars);
  // Two messages of one turn have their own source ids, even though they were streamed one right
  // after the other.
  EXPECT_NE(done->source_id, timeline.items()[1].get<AssistantMessage>()->source_id);

  timeline.push_turn_completed(TurnSummary{});
  // The last assistant message of the turn is stamped; a commentary message
  // would not be, and a delta after the summary starts a new item.
  EXPECT_TRUE(timeline.items()[4].get<AssistantMessage>()->completion.has_value());
  EXPECT_FALSE(timeline.items()[1].get<AssistantMessage>()->completion.has_value());
  timeline.push_assistant_delta_streaming("more", std::nullopt);
  // The five items from before, the summary, and a new message for "more". The delta does not join
  // " again", because the summary now stands between them.
  EXPECT_EQ(timeline.items().size(), 7u);
}

// Compares alignment, span boundaries, text and style. The same text cut into spans at other
// places counts as different, which plain() would not notice.
bool same_lines(const std::vector<Line>& a, const std::vector<Line>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].alignment != b[i].alignment || a[i].spans.size() != b[i].spans.size()) return false;
    for (std::size_t k = 0; k < a[i].spans.size(); ++k) {
      if (a[i].spans[k].content != b[i].spans[k].content || a[i].spans[k].style != b[i].spans[k].style) return false;
    }
  }
  return true;
}

// Like rendered(), but keeps the styles, for comparing with same_lines. The width of 30 makes the
// reply in the next test wrap.
std::vector<Line> styled(const TimelineItem& item, bool folding) {
  std::vector<Line> lines;
  LinkTargets links;
  item.render(false, false, kTheme, 30, 0, folding, local_now(), lines, links);
  return lines;
}

// A finished turn's reasoning and reply give up their reveal (its state and
// copy of the text) and draw as before; a reply still revealing keeps it.
TEST_F(TimelineFixture, AFinishedTurnsStreamedItemsGiveUpTheirRevealAndDrawTheSame) {
  timeline.push_prompt("hi");
  timeline.push_reasoning_delta_streaming("**Plan**\nlook at the parser first");
  timeline.push_assistant_delta_streaming("Here is ");
  timeline.push_assistant_delta_streaming("the **answer**, with [a link](https://example.com) and\n- a\n- list");
  // Everything must be revealed before the copies are taken, otherwise the copies would show a
  // partial text and differ from the finished items for that reason alone.
  timeline.flush_streaming_animation();
  // Copying an item copies its message and reveal state too, so these stay as they are while the
  // turn's end changes the timeline's own items.
  std::vector<TimelineItem> before(timeline.items().begin(), timeline.items().end());
  // The turn's end stamps the reply with a completion, which can show in its drawing. The copy
  // gets the same stamp by hand, with the same one second as the summary below, so that the reveal
  // is the one thing left to differ.
  before[2].get<AssistantMessage>()->mark_completed(MessageCompletion{nullptr, std::chrono::seconds(1)});
  TurnSummary summary;
  summary.elapsed = std::chrono::seconds(1);
  timeline.push_turn_completed(summary);
  ASSERT_EQ(timeline.items().size(), 4u);
  // Item 1 is the reasoning and item 2 the reply. Both are compared unfolded and folded, since
  // folding takes another way through the drawing.
  for (std::size_t i : {1u, 2u}) {
    for (bool folding : {false, true}) {
      EXPECT_TRUE(same_lines(styled(before[i], folding), styled(timeline.items()[i], folding))) << i;
    }
  }
  const auto* reply = timeline.items()[2].get<AssistantMessage>();
  EXPECT_TRUE(reply->animator->text.empty());
  EXPECT_FALSE(reply->animator->animating());
  EXPECT_TRUE(timeline.items()[1].get<Reasoning>()->animator->text.empty());
  EXPECT_EQ(reply->text.capacity(), reply->text.size());  // no room left from the appends

  // Text streamed into a reply shown whole (its reveal given up) goes on
  // after what it shows.
  AssistantMessage whole;
  // The text is set without touching the animator, which leaves the message in the same state as
  // one whose reveal was given up: text present, animator empty.
  whole.text = "Shown whole already";
  timeline.push_item(std::move(whole));
  timeline.push_assistant_delta_streaming(", and more");
  ASSERT_EQ(timeline.items().size(), 5u);
  const auto* grown = timeline.items()[4].get<AssistantMessage>();
  EXPECT_EQ(grown->text, "Shown whole already, and more");
  EXPECT_EQ(grown->animator->text, grown->text);
  // The 19 characters that were already on screen count as revealed, and the delta shows its first
  // character, the comma, on arrival. Without that, the message would go blank and be revealed
  // again from its start.
  EXPECT_EQ(grown->animator->visible_text(), "Shown whole already,");
  timeline.flush_streaming_animation();
  EXPECT_EQ(grown->animator->visible_text(), grown->text);
}

// Items keep their order however the list grows, and a long list keeps
// little unused room.
TEST_F(TimelineFixture, ALongTimelineKeepsItsOrderAndLittleRoom) {
  for (int i = 0; i < 3000; ++i) timeline.push_notice("notice " + std::to_string(i));
  ASSERT_EQ(timeline.items().size(), 3000u);
  // Samples seven places: 0, 499, 998 and so on up to 2994. The odd stride keeps the samples off
  // round numbers, where a block boundary would be likely to fall.
  for (int i = 0; i < 3000; i += 499) EXPECT_EQ(timeline.items()[i].text(), "notice " + std::to_string(i));
  // For 3000 items at most 375 slots may stand empty, so the list cannot simply double its room
  // when it is full.
  EXPECT_LE(timeline.items().capacity() - timeline.items().size(), timeline.items().size() / 8);
}

// A response of the turn that never ended (its stream broke off and is tried
// again) leaves its streamed reasoning and text to the next one; a response
// that ended, a row after the text and another turn's text all stay.
TEST_F(TimelineFixture, ANewResponseDropsWhatAnUnendedOneStreamed) {
  timeline.push_prompt("hi");
  timeline.begin_response("t1");
  timeline.push_reasoning_delta_streaming("think 1");
  timeline.push_assistant_delta_streaming("round 1");
  timeline.end_assistant_message();
  timeline.begin_response("t1");
  timeline.push_reasoning_delta_streaming("think 2");
  timeline.push_assistant_delta_streaming("broken 2");
  timeline.begin_response("t1");
  timeline.begin_response("t1");  // a second start drops nothing more
  // What is left is the prompt, "think 1" and "round 1". The first response was ended, so its
  // reasoning and text stay, while "think 2" and "broken 2" went when the third response began.
  ASSERT_EQ(timeline.items().size(), 3u);
  EXPECT_EQ(timeline.items()[2].text(), "round 1");
  EXPECT_FALSE(timeline.has_streaming_text());
  timeline.push_assistant_delta_streaming("retried");
  ASSERT_EQ(timeline.items().size(), 4u);
  EXPECT_EQ(timeline.items()[3].text(), "retried");
  timeline.end_assistant_message();

  // From here on the items are 4 "before a call", 5 the tool call and 6 "of a failed turn". The
  // call stands after the text, so the next begin_response for t1 leaves that text alone. The last
  // one names another turn, t2, and so drops nothing, although item 6 was not ended.
  timeline.begin_response("t1");
  timeline.push_assistant_delta_streaming("before a call");
  timeline.record_tool_requested("call_1", "read_file", "{}");
  timeline.begin_response("t1");
  timeline.push_assistant_delta_streaming("of a failed turn");
  timeline.begin_response("t2");
  ASSERT_EQ(timeline.items().size(), 7u);
  EXPECT_EQ(timeline.items()[4].text(), "before a call");
  EXPECT_EQ(timeline.items()[6].text(), "of a failed turn");
}

TEST_F(TimelineFixture, TurnCompletionStopsAtThePreviousPromptAndSkipsCommentary) {
  timeline.push_assistant_delta_streaming("old answer", std::nullopt);
  timeline.push_prompt("next");
  timeline.push_assistant_delta_streaming("thinking aloud", std::string("commentary"));
  // The search for a message to stamp goes back from the end. It passes over item 2, which is
  // commentary, and ends at the prompt, item 1, so the answer of the earlier turn stays without a
  // stamp.
  timeline.push_turn_completed(TurnSummary{});
  EXPECT_FALSE(timeline.items()[0].get<AssistantMessage>()->completion.has_value());
  EXPECT_FALSE(timeline.items()[2].get<AssistantMessage>()->completion.has_value());
  EXPECT_EQ(timeline.items().back().kind(), Kind::TurnSummary);
}

TEST_F(TimelineFixture, RevealPacesStreamedTextOnTheClock) {
  // With nothing streaming, a tick reports that nothing changed, so the caller has no reason to
  // draw.
  EXPECT_FALSE(timeline.tick_streaming_animation(clock.now(), 40));
  timeline.push_assistant_delta_streaming(std::string(100, 'x'), std::nullopt);
  ASSERT_TRUE(timeline.animating().has_value());
  const auto* message = timeline.items()[0].get<AssistantMessage>();
  // The first character shows in the frame drawn on the delta's arrival.
  EXPECT_EQ(message->animator->revealed_chars, 1u);
  EXPECT_EQ(message->animator->tail_frames, StreamAnimator::kTailFrames);
  // 40 columns reveal 40 / 0.62 characters a second below a 240 backlog.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(timeline.tick_streaming_animation(clock.now(), 40));
  // 40 / 0.62 is about 64.5 characters a second, so half a second adds 32.3 to the one already
  // shown: 33 whole characters.
  EXPECT_EQ(message->animator->revealed_chars, 33u);
  EXPECT_EQ(message->animator->tail_frames, StreamAnimator::kTailFrames - 1);
  clock.advance(std::chrono::seconds(10));
  timeline.tick_streaming_animation(clock.now(), 40);
  // Ten seconds would be enough for some 645 characters. The count stops at the 100 that have
  // arrived.
  EXPECT_EQ(message->animator->revealed_chars, 100u);
  // The tail fades one frame per tick, then the animation ends.
  for (std::size_t i = 0; i < StreamAnimator::kTailFrames + 1; ++i) timeline.tick_streaming_animation(clock.now(), 40);
  EXPECT_FALSE(timeline.animating().has_value());
  EXPECT_FALSE(timeline.tick_streaming_animation(clock.now(), 40));
  // A delta that finds the reveal caught up shows its first character at
  // once; one behind a backlog waits its turn.
  timeline.push_assistant_delta_streaming("ab", std::nullopt);
  // The 100 characters before were all shown, so "a" shows at once and makes 101. When "cd"
  // arrives, "b" is still waiting, so the reveal is behind and the count does not move.
  EXPECT_EQ(message->animator->revealed_chars, 101u);
  timeline.push_assistant_delta_streaming("cd", std::nullopt);
  EXPECT_EQ(message->animator->revealed_chars, 101u);

  // The other phase starts a second message whose reveal is not finished, so there is something to
  // flush. The second flush finds nothing left and says so, which lets a caller skip a needless
  // draw.
  timeline.push_assistant_delta_streaming("y", std::string("final_answer"));
  EXPECT_TRUE(timeline.flush_streaming_animation());
  EXPECT_FALSE(timeline.flush_streaming_animation());
}

TEST(TimelineMessages, ReasoningVisibleBodyDropsABoldHeading) {
  // The heading is dropped together with the blank lines after it. A heading with no body leaves
  // an empty string, a pair of bold marks around blanks is no heading and stays, and a text of
  // white space alone counts as empty.
  EXPECT_EQ(messages::reasoning_visible_body("**Plan**\n\nStep one"), "Step one");
  EXPECT_EQ(messages::reasoning_visible_body("**Plan**"), "");
  EXPECT_EQ(messages::reasoning_visible_body("just text"), "just text");
  EXPECT_EQ(messages::reasoning_visible_body("**  **\nx"), "**  **\nx");
  EXPECT_EQ(messages::reasoning_visible_body(" \n"), "");
}

// --- Invalidation -----------------------------------------------------------

TEST_F(TimelineFixture, EachMutatorDropsOrDirtiesTheRenderCacheAsItChangesItems) {
  // What a change should leave behind: whether the cache survives, and from which item on it must
  // be laid out again. No index means either that the cache is gone or that nothing in it is out
  // of date.
  struct Case {
    const char* name;
    std::function<void(TimelineState&)> op;
    bool cache_kept;
    std::optional<std::size_t> dirty_from;
  };
  // The indices refer to the three items set up below: 0 the prompt, 1 the call c1, 2 the answer.
  // A notice is new at index 3. Completing an unknown call also adds an item at 3, yet the layout
  // is redone from 2, the answer before it. Output for an unknown call adds nothing and dirties
  // nothing. Changes that can move or reshape earlier rows, such as removing a call or toggling a
  // fold, drop the cache whole.
  const std::vector<Case> cases = {
      {"append", [](TimelineState& t) { t.push_notice("n"); }, true, 3},
      {"delta on the last item", [](TimelineState& t) { t.push_assistant_delta_streaming("more", std::nullopt); },
       true, 2},
      {"tool argument delta", [](TimelineState& t) { t.record_tool_delta("c1", "{}"); }, true, 1},
      {"tool completed", [](TimelineState& t) { t.record_tool_completed("c1", false, "ok"); }, true, 1},
      {"unknown tool completed", [](TimelineState& t) { t.record_tool_completed("zz", false, "ok"); }, true, 2},
      {"output delta of an unknown call", [](TimelineState& t) { t.record_tool_output_delta("zz", "x"); }, true,
       std::nullopt},
      {"remove tool", [](TimelineState& t) { t.remove_tool("c1"); }, false, std::nullopt},
      {"fold toggle", [](TimelineState& t) { t.toggle_expansion(1); }, false, std::nullopt},
      {"settings", [](TimelineState& t) { t.set_settings(true); }, false, std::nullopt},
      {"focus latest", [](TimelineState& t) { t.focus_latest(); }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new state for every case, so that one change cannot leave marks for the next.
    TimelineState t(true, false, 3.0F, clock);
    t.push_prompt("hi");
    t.record_tool_requested("c1", "read_file", "");
    t.push_assistant_delta_streaming("answer", std::nullopt);
    // The draw builds the cache and clears the dirty mark left by the three pushes. Without it the
    // index read afterwards could come from the setup.
    t.render_with_links(area, kTheme, 0);
    ASSERT_TRUE(t.has_render_cache());
    c.op(t);
    EXPECT_EQ(t.has_render_cache(), c.cache_kept) << c.name;
    EXPECT_EQ(t.render_dirty_from(), c.dirty_from) << c.name;
  }
}

TEST_F(TimelineFixture, ADeltaReRendersOnlyTheLastItemAndMatchesAFullRebuild) {
  timeline.push_prompt("hi");
  for (int i = 0; i < 5; ++i) timeline.push_notice("notice " + std::to_string(i));
  timeline.push_assistant_delta_streaming("one", std::nullopt);
  // Reveals the text whole, here and after the second delta. Otherwise the frames would hold just
  // the part shown so far.
  timeline.flush_streaming_animation();
  draw();
  const std::size_t first_line_of_last = timeline.render_cache()->item_records.back().first_line;
  timeline.push_assistant_delta_streaming(" two", std::nullopt);
  timeline.flush_streaming_animation();
  // Item 0 is the prompt and items 1 to 5 are the notices, so the answer is item 6. Neither the
  // delta nor the flush marks anything before it.
  EXPECT_EQ(timeline.render_dirty_from(), std::optional<std::size_t>(6));
  const auto partial = screen();
  EXPECT_EQ(timeline.render_cache()->item_records.back().first_line, first_line_of_last);
  // Lays everything out from nothing at the same size. The partly redone frame must be equal to
  // that.
  timeline.invalidate_render_cache();
  EXPECT_EQ(screen(), partial);
  // Two equal frames would prove little if both lacked the new text, so it is looked up as a row
  // of its own.
  EXPECT_NE(std::find(partial.begin(), partial.end(), "one two"), partial.end());
}

TEST_F(TimelineFixture, AppendsKeepTheCacheAndLayOutAsAFullRenderWould) {
  using Op = std::function<void(TimelineState&)>;
  // Builds a step that starts and completes one call. The id is captured by copy, since the step
  // runs long after the builder has returned.
  const auto tool = [](std::string id) {
    return [id](TimelineState& t) {
      t.record_tool_requested(id, "read_file", "{\"path\":\"src/" + id + ".cpp\"}");
      t.record_tool_completed(id, false, "line one\nline two");
    };
  };
  // Gives ids such as a0, a1, a2. The inner lambda copies the prefix, the count and the tool
  // builder, so it holds nothing from the call that made it.
  const auto tools = [&](std::string prefix, int n) {
    return [=](TimelineState& t) {
      for (int i = 0; i < n; ++i) tool(prefix + std::to_string(i))(t);
    };
  };
  const auto prompt = [](std::string text) { return [text](TimelineState& t) { t.push_prompt(text); }; };
  const auto say = [](std::string text, std::optional<std::string> phase = std::nullopt) {
    return [text, phase](TimelineState& t) { t.push_assistant_delta_streaming(text, phase); };
  };
  const auto think = [](std::string text) {
    return [text](TimelineState& t) { t.push_reasoning_delta_streaming(text); };
  };
  const Op done = [](TimelineState& t) { t.push_turn_completed(TurnSummary{}); };
  const Op notice = [](TimelineState& t) { t.push_notice("note"); };
  // The running call and its completion are separate steps, so that frames are drawn in between,
  // with the spinner moving and other items arriving after the call.
  const Op running = [](TimelineState& t) { t.record_tool_requested("run", "shell", "{\"command\":\"make\"}"); };
  const Op finish = [](TimelineState& t) { t.record_tool_completed("run", false, "ok"); };
  const Op flush = [](TimelineState& t) { t.flush_streaming_animation(); };
  const Op focus = [](TimelineState& t) { t.focus_item(1); };

  // A copy of the shared theme with reasoning hidden. The cases point to it, so it has to outlive
  // them.
  kelvo_tui::app::Theme hidden_thinking = kTheme;
  hidden_thinking.hide_thinking = true;
  // A sequence of changes with one frame drawn after every step. A step that makes several changes
  // therefore tests a cache that has to catch up on all of them at once.
  struct Case {
    const char* name;
    std::vector<Op> steps;
    bool show_all_tools = false;
    const kelvo_tui::app::Theme* theme = &kTheme;
  };
  const std::vector<Case> cases = {
      {"calls join a run until it collapses",
       {prompt("go"), tool("a"), tool("b"), tool("c"), tool("d"), tool("e"), tool("f"), tool("g"), tool("h"),
        say("done [docs](https://docs.test/a)"), flush, done}},
      {"commentary announces its calls",
       {prompt("go"), say("checking", "commentary"), tool("a"), say("more", "commentary"), say(" text", "commentary"),
        tool("b"), say("final with https://x.test/q", "final_answer"), done}},
      {"a run goes on past prompts and notices",
       {prompt("one"), tools("a", 7), say("answer"), done, prompt("two"), tools("b", 3), notice, tools("c", 5), done}},
      {"several items between frames", {[&](TimelineState& t) { prompt("go")(t); tools("a", 9)(t); notice(t); },
                                        [&](TimelineState& t) { tools("b", 2)(t); say("x")(t); tools("c", 8)(t); }}},
      {"newer reasoning hides the older",
       {prompt("go"), think("**Plan**"), think("\n\nbody"), say("a"), think("again"), tool("a"), think("third"), done}},
      {"hidden reasoning", {prompt("go"), think("thinking"), say("a"), think("more"), done}, false, &hidden_thinking},
      {"all tools shown", {prompt("go"), tools("a", 8), say("x"), tools("b", 3), done}, true},
      {"a running call and a focused item", {prompt("go"), running, focus, tool("a"), notice, finish, tools("b", 7)}},
  };
  for (const auto& c : cases) {
    // Both timelines go through the same steps. The one named cached carries its layout from frame
    // to frame, and fresh has it dropped before each draw, so any difference comes from the reuse.
    TimelineState cached(true, false, 3.0F, clock);
    TimelineState fresh(true, false, 3.0F, clock);
    for (auto* t : {&cached, &fresh}) t->set_show_all_tools(c.show_all_tools);
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      for (auto* t : {&cached, &fresh}) {
        c.steps[step](*t);
        // Done on both after every step and before the frames are drawn, because a call's row can
        // show elapsed time, and the two timelines record their calls at slightly different
        // moments.
        pin_tool_times(*t);
      }
      // The spinner moves every other frame.
      const std::uint64_t tick = step / 2;
      fresh.invalidate_render_cache();
      const auto want = plain(fresh.render_with_links(area, *c.theme, tick).text);
      const auto got = plain(cached.render_with_links(area, *c.theme, tick).text);
      ASSERT_EQ(got, want) << c.name << ", step " << step;
      // The window shows ten rows at most. Comparing the kept layouts also covers the lines and
      // positions outside it, where a wrong value would show up only after scrolling.
      ASSERT_EQ(cached_layout(*cached.render_cache()), cached_layout(*fresh.render_cache()))
          << c.name << ", step " << step;
    }
  }
}

TEST_F(TimelineFixture, AnAppendReLaysOutOnlyTheItemBeforeIt) {
  // The prompt and 20 notices make 21 items, so the last is item 20 and item 19 is the nearest one
  // that the append must leave alone.
  timeline.push_prompt("go");
  for (int i = 0; i < 20; ++i) timeline.push_notice("notice " + std::to_string(i));
  draw();
  const TimelineRenderCache* before = timeline.render_cache();
  // The spans are copied, not referred to, because the next draw changes the cache's lines in
  // place.
  const auto kept_line = before->lines[before->item_records[19].first_line].spans;
  timeline.push_notice("new");
  // The append marks the cache and does not replace it, so the same object is still there before
  // the next draw, and after it as well.
  ASSERT_EQ(timeline.render_cache(), before);
  draw();
  // The items before the last one keep their lines (the last one gains the
  // blank line that now separates it).
  EXPECT_EQ(timeline.render_cache(), before);
  EXPECT_EQ(timeline.render_cache()->item_records.size(), 22u);
  EXPECT_EQ(timeline.render_cache()->lines[timeline.render_cache()->item_records[19].first_line].spans.size(),
            kept_line.size());
}

TEST_F(TimelineFixture, NavigationStopsFollowingTheTailButAPromptJumpsBack) {
  for (int i = 0; i < 20; ++i) timeline.push_item(Error{"e" + std::to_string(i)});
  draw();
  EXPECT_TRUE(timeline.follow_tail());
  // Moving the focus to an item ends the following of the tail. A prompt pushed afterwards clears
  // the focus and follows the tail again, so the user sees what was just sent.
  timeline.focus_latest();
  EXPECT_EQ(timeline.focused(), std::optional<std::size_t>(19));
  timeline.push_prompt("again");
  EXPECT_TRUE(timeline.follow_tail());
  EXPECT_FALSE(timeline.focused().has_value());
}

// --- Tool records -----------------------------------------------------------

TEST_F(TimelineFixture, ToolPiecesFoldIntoOneItemWhateverArrivesFirst) {
  // Any first piece of a call creates its item, whether a completion or an argument delta. As no
  // name is known yet, the item is called "tool " and the start of its id: "call_abcdefghij" is
  // cut after eight bytes to "call_abc", and "short" is used whole.
  timeline.record_tool_completed("call_abcdefghij", false, "done");
  timeline.record_tool_delta("short", "{\"pa");
  // The é takes two bytes, the eighth and the ninth, so a cut at eight would split it. The name
  // takes the whole character instead.
  timeline.record_tool_delta("1234567é", "");  // the ninth byte continues a character
  ASSERT_EQ(timeline.items().size(), 3u);
  const auto* first = timeline.items()[0].get<ToolTimelineTool>();
  EXPECT_EQ(first->name, "tool call_abc");
  EXPECT_EQ(first->status, ToolStatus::Succeeded);
  EXPECT_EQ(first->output, std::optional<std::string>("done"));
  EXPECT_EQ(timeline.items()[1].get<ToolTimelineTool>()->name, "tool short");
  EXPECT_EQ(timeline.items()[2].get<ToolTimelineTool>()->name, "tool 1234567é");

  // A later request refines name and arguments, never status or output.
  timeline.record_tool_requested("call_abcdefghij", "read_file", "{\"path\":\"a\"}");
  // A blank name and empty arguments carry no news, so they do not overwrite what the request
  // before them brought.
  timeline.record_tool_requested("call_abcdefghij", " ", "");
  first = timeline.items()[0].get<ToolTimelineTool>();
  EXPECT_EQ(first->name, "read_file");
  EXPECT_EQ(first->arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(first->status, ToolStatus::Succeeded);

  // Streamed output does not survive a blank completion.
  timeline.record_tool_output_delta("short", "partial");
  timeline.record_tool_completed("short", true, "  ");
  EXPECT_FALSE(timeline.items()[1].get<ToolTimelineTool>()->output.has_value());
  EXPECT_EQ(timeline.items()[1].get<ToolTimelineTool>()->status, ToolStatus::Failed);
  // Output is the exception to items being made on first sight: for an id that no item has, it is
  // dropped.
  timeline.record_tool_output_delta("nobody", "x");
  EXPECT_EQ(timeline.items().size(), 3u);
}

TEST_F(TimelineFixture, ExecSessionUpdatesReopenAndAppendOutput) {
  timeline.record_tool_requested("s1", "exec_command", "{\"cmd\":\"make\"}");
  timeline.record_tool_completed("s1", false, "building");
  // The last flag says that the session still runs. The completed call goes back to running and
  // loses its end time. The text "(no output)" is a placeholder and is not appended to what the
  // call printed before.
  timeline.record_tool_session_update("s1", false, "(no output)", true);
  auto* tool = timeline.items()[0].get<ToolTimelineTool>();
  EXPECT_EQ(tool->status, ToolStatus::Running);
  EXPECT_FALSE(tool->completed_at.has_value());
  EXPECT_EQ(tool->output, std::optional<std::string>("building"));
  timeline.record_tool_session_update("s1", false, "done", false);
  EXPECT_EQ(tool->status, ToolStatus::Succeeded);
  // The later output goes on a new line after the earlier one. Replacing it would lose what was
  // printed before the session was reopened.
  EXPECT_EQ(tool->output, std::optional<std::string>("building\ndone"));
}

// Items 0 and 1 are both expanded before the third call comes in. It is named exec_command and not
// shell, but both names count as shell calls, so "a" is collapsed, while the file read "b" stays
// open.
TEST_F(TimelineFixture, AShellCallCollapsesEarlierExpandedShellCallsOnly) {
  timeline.record_tool_requested("a", "shell", "ls");
  timeline.record_tool_requested("b", "read_file", "{}");
  timeline.toggle_expansion(0);
  timeline.toggle_expansion(1);
  timeline.record_tool_requested("c", "exec_command", "{\"cmd\":\"pwd\"}");
  EXPECT_FALSE(timeline.fold_state().expanded("a"));
  EXPECT_TRUE(timeline.fold_state().expanded("b"));
}

TEST_F(TimelineFixture, RemovingAToolShiftsIndicesAndFocus) {
  timeline.push_item(Error{"first"});
  timeline.record_tool_requested("t1", "read_file", "");
  timeline.record_tool_requested("t2", "read_file", "");
  timeline.focus_latest();
  // The items are 0 the error, 1 the call t1 and 2 the call t2.
  ASSERT_EQ(timeline.focused(), std::optional<std::size_t>(2));
  EXPECT_TRUE(timeline.remove_tool("t1"));
  EXPECT_FALSE(timeline.remove_tool("t1"));
  // With t1 gone, t2 moves from 2 to 1. The focus and the index by call id must both move with it,
  // or the next update for t2 would reach the wrong item. Removing the focused item itself clears
  // the focus.
  EXPECT_EQ(timeline.focused(), std::optional<std::size_t>(1));
  EXPECT_EQ(timeline.tool_index().at("t2"), 1u);
  EXPECT_TRUE(timeline.remove_tool("t2"));
  EXPECT_FALSE(timeline.focused().has_value());
}

// Messages are folded under a key made from their index, so a removal renames the keys of the
// messages after it: "message-2" becomes "message-1". If the old key stayed, it would expand
// whatever item came to stand at index 2. Tool calls are keyed by call id and need no renaming.
TEST_F(TimelineFixture, RemovingAToolKeepsTheMessagesAfterItFolded) {
  timeline.push_item(Error{"before"});
  timeline.record_tool_requested("t1", "read_file", "");
  timeline.push_item(Error{"after"});
  timeline.toggle_expansion(0);
  timeline.toggle_expansion(2);
  ASSERT_TRUE(timeline.fold_state().expanded("message-2"));
  EXPECT_TRUE(timeline.remove_tool("t1"));
  // The message that followed the call is now item 1 and stays expanded.
  EXPECT_TRUE(timeline.fold_state().expanded("message-0"));
  EXPECT_TRUE(timeline.fold_state().expanded("message-1"));
  EXPECT_FALSE(timeline.fold_state().expanded("message-2"));
}

// Arguments that are not JSON are taken as the command itself, trimmed. From a JSON object the
// command member is read. An object cut off halfway, as it is while arguments stream in, gives no
// command, so the broken text is not shown as one. An array or a blank gives none either.
TEST(TimelineTools, ShellCommandOfArguments) {
  EXPECT_EQ(ToolTimelineTool::shell_command("  ls -la \n"), std::optional<std::string>("ls -la"));
  EXPECT_EQ(ToolTimelineTool::shell_command("{\"cmd\": \"make\"}"), std::optional<std::string>("make"));
  EXPECT_EQ(ToolTimelineTool::shell_command("{\"cmd\": \"ma"), std::nullopt);
  EXPECT_EQ(ToolTimelineTool::shell_command("[1]"), std::nullopt);
  EXPECT_EQ(ToolTimelineTool::shell_command(" "), std::nullopt);
}

// Reasoning added whole (as resumed history adds it) to the reasoning item
// before it shows the joined text whole: after a reasoning shown whole,
// one still being revealed, and one whose turn is over.
TEST(TimelineReasoning, AddedWholeToTheLastReasoningShowsTheJoinedTextWhole) {
  // A way of leaving a reasoning item last in the timeline. The same text is then added to it,
  // whatever state its reveal is in.
  struct Case {
    const char* name;
    std::function<void(TimelineState&)> before;
  };
  const Case cases[] = {
      {"shown whole", [](TimelineState& t) { t.push_reasoning_delta("first 漢"); }},
      {"being revealed", [](TimelineState& t) { t.push_reasoning_delta_streaming("first 漢"); }},
      {"its turn over",
       [](TimelineState& t) {
         t.push_reasoning_delta_streaming("first 漢");
         t.push_turn_completed(TurnSummary{});
         // The summary has already made the reasoning give up its reveal. With it taken away, the
         // next piece joins that reasoning instead of starting a new item.
         t.items_mut().pop_back();  // the summary: the reasoning is last again
       }},
  };
  for (const Case& c : cases) {
    TimelineState t;
    c.before(t);
    t.push_reasoning_delta(" then second");
    const Reasoning& reasoning = *t.items().back().get<Reasoning>();
    EXPECT_EQ(reasoning.text, "first 漢 then second") << c.name;
    EXPECT_EQ(reasoning.animator->text, reasoning.text) << c.name;
    // The total counts characters, not bytes. The joined text has 19 characters in 21 bytes, since
    // 漢 takes three. A byte count here would make the reveal run on past the end of the text.
    EXPECT_EQ(reasoning.animator->total_chars, char_count(reasoning.text)) << c.name;
    EXPECT_FALSE(reasoning.animator->animating()) << c.name;
  }
}

TEST(TimelineFolds, KeysByKindAndToggle) {
  TimelineState t;
  t.push_prompt("p");
  t.push_reasoning_delta("r");
  t.record_tool_requested("call-1", "shell", "");
  t.push_turn_completed(TurnSummary{});
  // A message's key comes from its index and a tool's is its call id. Reasoning and summaries have
  // no key here, and an index past the end also gives none instead of failing.
  EXPECT_EQ(t.fold_key_for_index(0), std::optional<std::string>("message-0"));
  EXPECT_EQ(t.fold_key_for_index(1), std::nullopt);
  EXPECT_EQ(t.fold_key_for_index(2), std::optional<std::string>("call-1"));
  EXPECT_EQ(t.fold_key_for_index(3), std::nullopt);
  EXPECT_EQ(t.fold_key_for_index(9), std::nullopt);
  t.toggle_expansion(0);
  EXPECT_TRUE(t.fold_state().expanded("message-0"));
  t.toggle_expansion(0);
  EXPECT_FALSE(t.fold_state().expanded("message-0"));
  // Two toggles bring the fold back to where it was, but the mark that the user changed it stays
  // set.
  EXPECT_TRUE(t.fold_state().changed);
}

// --- Item rendering ---------------------------------------------------------

// A prompt of wide characters (CJK, full-width letters, emoji) fills its
// rows to the width in cells: a row counted in characters spills onto the
// next one without its bar. Narrow scripts and combining marks stay as they were.
TEST(TimelineRender, PromptRowsFitTheWidthInCells) {
  const std::string prompt =
      "[t002] 漢字かな交じり 全角ＡＢＣ 🎉 ✅ 🚀 עברית العربية e\u0301 P0001 P0002 P0003 P0004 P0005 P0006 P0007 "
      "全角テキストの長い単語ＡＢＣＤＥＦＧＨＩＪＫＬＭＮＯＰ QQ";
  for (const std::uint16_t width : {std::uint16_t{20}, std::uint16_t{60}, std::uint16_t{100}, std::uint16_t{160}}) {
    SCOPED_TRACE(width);
    const auto rows = rendered(User{{}, prompt, {}}, width);
    // A prompt has an empty row above and below its text, so three rows are the least there can
    // be.
    ASSERT_GE(rows.size(), 3u);
    for (const std::string& row : rows) {
      // The width is measured in terminal cells: 漢 takes two and a combining accent none. Neither
      // the byte length nor the character count would do here.
      EXPECT_EQ(kelvo_term::text_width(row), width) << row;
      EXPECT_TRUE(row.starts_with("▌")) << row;
    }
  }
}

TEST(TimelineRender, LinesPerItemKind) {
  EXPECT_EQ(rendered(User{{}, "hi", {}}, 20),
            (std::vector<std::string>{"▌                   ", "▌ ❯ hi              ", "▌                   "}));
  // The rows are the empty top one, "a", the blank line, "b" and the empty bottom one. Row 2 is
  // the blank line inside the prompt, which keeps its bar and its padding so the block has no gap.
  EXPECT_EQ(rendered(User{{}, "a\n\nb", {}}, 10)[2], "▌         ");
  EXPECT_EQ(rendered(ShellCommand{"ls"}, 40), (std::vector<std::string>{"$ !ls"}));
  EXPECT_EQ(rendered(Error{"a\nb"}, 40), (std::vector<std::string>{"! a", "    b"}));
  EXPECT_EQ(rendered(ShellOutput{"x"}, 40), (std::vector<std::string>{"↳ x"}));
  // Notices wrap between words, every row under the text.
  EXPECT_EQ(rendered(Notice{"server mute did not answer\n  its tail"}, 20),
            (std::vector<std::string>{"    server mute did", "    not answer", "      its tail"}));
  // So do System lines; in both a path wider than a row stays whole on one
  // line, for the layout to run on at the edge.
  EXPECT_EQ(rendered(Notice{"Workflow script saved: /tmp/workflows/try-it.js"}, 20),
            (std::vector<std::string>{"    Workflow script", "    saved: /tmp/workflows/try-it.js"}));
  EXPECT_EQ(rendered(System{"Removed fork workspace /tmp/forks/try-it now"}, 20),
            (std::vector<std::string>{"    Removed fork", "    workspace /tmp/forks/try-it", "    now"}));

  std::string twenty = "line 0";
  for (int i = 1; i < 20; ++i) twenty += "\nline " + std::to_string(i);
  const auto folded = rendered(System{twenty}, 40, true);
  // Folded, the item shows its first 8 lines and one marker row, which makes 9. The marker counts
  // the rest: 20 - 8 = 12. Being expanded overrides folding, and without folding the length does
  // not matter.
  ASSERT_EQ(folded.size(), 9u);
  EXPECT_EQ(folded.back(), "  … 12 more lines");
  EXPECT_EQ(rendered(System{twenty}, 40, true, true).size(), 20u);
  EXPECT_EQ(rendered(System{twenty}, 40, false).size(), 20u);

  TurnSummary summary;
  summary.elapsed = std::chrono::milliseconds(2500);
  summary.prompt_tokens = 1200;
  summary.completion_tokens = 30;
  summary.thread_tokens = 1500000;
  summary.reasoning_tokens = 1500;
  // Shows the scaling: 1200 tokens become 1.2K and 1500000 become 1.5M, while 30 stays as it is. A
  // reasoning count of zero leaves its whole part out, as the second check shows, instead of
  // printing a 0.
  EXPECT_EQ(rtrim(rendered(summary, 80)[0]),
            "  Turn completed in 2.5 sec.  ↑ 1.2K  ↓ 30  thinking 1.5K  thread 1.5M tokens");
  summary.reasoning_tokens = 0;
  EXPECT_EQ(rtrim(rendered(summary, 80)[0]), "  Turn completed in 2.5 sec.  ↑ 1.2K  ↓ 30  thread 1.5M tokens");

  // A reasoning item whose visible body is blank draws nothing.
  Reasoning heading_only;
  heading_only.text = "**Plan**";
  // The animator has to be told about text that was set directly. The item is then empty because
  // of its heading, not because nothing has been revealed yet.
  heading_only.animator->sync_to_text(heading_only.text);
  EXPECT_TRUE(rendered(heading_only, 40).empty());
}

// The wide kinds are held boxed: each is still found, visited and copied as
// itself, and a copy is its own.
TEST(TimelineItems, WideKindsReadVisitAndCopyAsThemselves) {
  AssistantMessage reply;
  reply.text = "the answer";
  reply.animator->sync_to_text(reply.text);
  Reasoning thought;
  thought.text = "a thought";
  ToolTimelineTool tool;
  tool.call_id = "c1";
  tool.name = "read_file";
  kelvo_api::plan_review::PlanReview plan;
  plan.title = "the plan";
  // The last column is the text that both text() and a visitor should see. Calls and plans give an
  // empty one, though they have other content.
  const std::vector<std::tuple<TimelineItem, Kind, std::string>> cases = {
      {TimelineItem(reply), Kind::Assistant, "the answer"},
      {TimelineItem(thought), Kind::Reasoning, "a thought"},
      {TimelineItem(tool), Kind::Tool, ""},
      {TimelineItem(plan), Kind::PlanReview, ""},
      {TimelineItem(User{{}, "a prompt", {}}), Kind::User, "a prompt"},
  };
  for (const auto& [item, kind, text] : cases) {
    EXPECT_EQ(item.kind(), kind);
    EXPECT_EQ(item.text(), text);
    std::string visited;
    item.visit([&](const auto& v) {
      // The branch is chosen at compile time for the concrete kind. A kind without a text member
      // leaves the string empty, so this also shows that the visitor receives the real type and
      // not its box.
      if constexpr (requires { v.text; }) visited = v.text;
    });
    EXPECT_EQ(visited, text);
  }
  EXPECT_EQ(std::get<0>(cases[2]).get<ToolTimelineTool>()->call_id, "c1");
  EXPECT_EQ(std::get<0>(cases[3]).get<kelvo_api::plan_review::PlanReview>()->title, "the plan");
  // Asking for a kind that the item does not hold gives null, which callers can test instead of
  // checking kind() first.
  EXPECT_EQ(std::get<0>(cases[0]).get<Reasoning>(), nullptr);
  EXPECT_EQ(rendered(std::get<0>(cases[0]), 40), rendered(TimelineItem(reply), 40));

  TimelineItem original(reply);
  TimelineItem copy = original;
  // Copying and, further down, assigning both duplicate the boxed value. If the box were shared,
  // this change would show up in the original too.
  copy.get<AssistantMessage>()->text = "changed";
  EXPECT_EQ(original.text(), "the answer");
  EXPECT_EQ(copy.text(), "changed");
  copy = original;
  EXPECT_EQ(copy.text(), "the answer");
  EXPECT_NE(copy.get<AssistantMessage>(), original.get<AssistantMessage>());
  // Growing the list keeps each kind where it is.
  std::vector<TimelineItem> items;
  items.emplace_back(reply);
  const AssistantMessage* held = items[0].get<AssistantMessage>();
  // A hundred more items force the vector to move its elements, but the message lives in its own
  // allocation and keeps its address. A pointer to one of the boxed kinds therefore survives
  // appends, though not the removal of its item.
  for (int i = 0; i < 100; ++i) items.emplace_back(System{"s"});
  EXPECT_EQ(items[0].get<AssistantMessage>(), held);
  EXPECT_EQ(items[0].text(), "the answer");
}

TEST(TimelineRender, EntryPointHintsDrawAsATable) {
  // A notice with this heading and numbered lines becomes a table. The first row counts the
  // entries, names are padded to the longest one, README.md, and an entry with no reason after a
  // dash gets "workspace evidence". With no numbered entry, as in the last check, it is drawn as
  // an ordinary notice.
  const auto lines = rendered(Notice{"Likely entry points:\n1. Makefile - entry point\n2. README.md"}, 60);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  ⌖ Likely entry points (2)");
  EXPECT_EQ(rtrim(lines[1]), "     1. Makefile   entry point");
  EXPECT_EQ(rtrim(lines[2]), "     2. README.md  workspace evidence");
  EXPECT_EQ(rendered(Notice{"Likely entry points:\nnone"}, 60),
            (std::vector<std::string>{"    Likely entry points:", "    none"}));
}

TEST(TimelineRender, ToolRowsSymbolsTimesAndOutput) {
  ToolTimelineTool tool;
  tool.call_id = "c";
  tool.name = "read_file";
  tool.arguments = "{\"path\":\"src/main.cpp\"}";
  tool.status = ToolStatus::Succeeded;
  tool.started_at = local_now();
  tool.completed_at = tool.started_at;
  const auto row = rendered(tool, 40)[0];
  EXPECT_EQ(kelvo_term::text_width(row), 40u) << row;
  // substr counts bytes: two spaces and the three bytes of the check mark make five.
  EXPECT_EQ(row.substr(0, 5), "  ✔");

  struct SymbolCase {
    const char* name;
    ToolStatus status;
    const char* symbol;
  };
  // For a call that succeeded the symbol depends on the tool's name. A failed or a running one
  // shows the same symbol whatever it is called.
  for (const auto& c : std::vector<SymbolCase>{{"read_edit", ToolStatus::Succeeded, "✔"},
                                               {"apply_patch", ToolStatus::Succeeded, "◆"},
                                               {"run_tests", ToolStatus::Succeeded, "●"},
                                               {"anything", ToolStatus::Failed, "✘"},
                                               {"anything", ToolStatus::Running, "↻"}}) {
    EXPECT_EQ(render::tools::tool_status_symbol_and_style(c.name, c.status, 0, kTheme).first, c.symbol) << c.name;
  }
  std::vector<std::uint8_t> spinner;
  for (std::uint64_t tick = 0; tick < 6; ++tick) {
    spinner.push_back(
        render::tools::tool_status_symbol_and_style("x", ToolStatus::Running, tick, kTheme).second.fg->index);
  }
  // The colour climbs to its brightest at tick 3 and comes back down the same way, so the pulse
  // has no jump in it.
  EXPECT_EQ(spinner, (std::vector<std::uint8_t>{54, 91, 129, 135, 129, 91}));

  // A running shell call shows its elapsed time and the tail of its output;
  // once it has finished and stays collapsed, no time and its last lines.
  ToolTimelineTool shell;
  shell.name = "shell";
  shell.arguments = "{\"command\":\"make\"}";
  shell.started_at = local_now();
  for (int i = 0; i < 30; ++i) shell.output = shell.output.value_or("") + "l" + std::to_string(i) + "\n";
  auto lines = rendered(shell, 60);
  // The call's own row, the last 24 lines of output and one note. Of the 30 lines l0 to l29, 6 are
  // left out, so the first one shown is l6.
  EXPECT_EQ(lines.size(), 1u + 24u + 1u);
  EXPECT_EQ(lines[1], "l6");
  EXPECT_EQ(lines.back(), "… output scrolled, 6 earlier lines hidden");
  EXPECT_NE(lines[0].find("s"), std::string::npos);
  shell.status = ToolStatus::Succeeded;
  shell.completed_at = shell.started_at;
  lines = rendered(shell, 60);
  // Collapsed, a finished call keeps its last three lines and counts the other 27 above them. The
  // first row is compared with itself here, and the check after this one looks at it separately.
  EXPECT_EQ(lines, (std::vector<std::string>{lines[0], "… 27 earlier lines hidden", "l27", "l28", "l29"}));
  EXPECT_EQ(lines[0].find("s "), std::string::npos) << lines[0];
  shell.output = "only";
  // One line of output needs no note about hidden lines: the call's row and the line make two.
  // With no output at all, the call's row stands alone.
  EXPECT_EQ(rendered(shell, 60).size(), 2u);
  shell.output.reset();
  EXPECT_EQ(rendered(shell, 60).size(), 1u);
  // The row says in words what the symbol alone does not.
  for (const auto& [note, word] : std::vector<std::pair<ToolNote, std::string>>{
           {ToolNote::AwaitingApproval, "needs approval"}, {ToolNote::Declined, "declined"},
           {ToolNote::Interrupted, "interrupted"}}) {
    shell.note = note;
    EXPECT_NE(rendered(shell, 60)[0].find("Run  " + word), std::string::npos) << rendered(shell, 60)[0];
  }
  // The note is cleared before the call is drawn expanded, so that no status word is left over
  // from the loop.
  shell.note = ToolNote::None;
  shell.output = std::string();
  for (int i = 0; i < 30; ++i) *shell.output += "l" + std::to_string(i) + "\n";
  // Expanded: the command, then the output.
  lines = rendered(shell, 60, false, true);
  EXPECT_EQ(lines[1], "  $ make");

  ToolTimelineTool swarm;
  swarm.name = "agent_swarm";
  swarm.started_at = local_now();
  swarm.swarm_progress = AgentSwarmProgressSnapshot{5, 2, 1, 0};
  // The snapshot holds the total, then the counts that succeeded, failed and were aborted. Done is
  // the sum of these three: 2 + 1 + 0 = 3 of 5.
  EXPECT_EQ(rendered(swarm, 60).back(), "  ↳ swarm: 3/5 done (2 ok, 1 failed, 0 aborted)");
  swarm.status = ToolStatus::Succeeded;
  swarm.output =
      "<agent_swarm_result>\n<subagent outcome=\"failed\" agent_id=\"abcdefghijkl\"/>\n</agent_swarm_result>";
  lines = rendered(swarm, 60, false, true);
  EXPECT_EQ(lines[1], "  ↳ swarm: no children");
  // The child's row is read from the result text. Its id of twelve letters is cut to the first
  // eight.
  EXPECT_EQ(lines[2], "    ✗ (resume)  (abcdefgh)");
}

TEST(TimelineRender, TerminalOutputKeepsColoursAndDropsOtherSequences) {
  const kelvo_term::Style base = kelvo_term::Style{}.with_fg(kelvo_term::Color::indexed(244));
  struct Case {
    std::string input;
    std::vector<std::string> spans;
  };
  // Colour sequences split the text into styled spans. The others vanish with all they carry: a
  // window title ended by a bell, a hyperlink's opening part ended by ESC and a backslash, a
  // two-byte ESC M, and a clear-screen. Printing a title's payload would put text on screen that
  // the program never meant as output, and passing a sequence on would let it act on the terminal
  // itself.
  const std::vector<Case> cases = {
      {"plain", {"plain"}},
      {"\x1b[31mred\x1b[0m ok", {"red", " ok"}},
      {"\x1b]0;pwn\x07ok", {"ok"}},
      {"\x1b]8;;http://x\x1b\\link", {"link"}},
      {"a\x1b" "Mb", {"a", "b"}},
      {"\x1b[2Jclear", {"clear"}},
      {"\x1b[4mx", {"x"}},
  };
  for (const auto& c : cases) {
    const Line line = render::tools::terminal_output_line(c.input, base);
    std::vector<std::string> spans;
    for (const auto& span : line.spans) {
      spans.push_back(span.content);
      // Neither ESC nor the bell may reach a span, whatever the input was, because span text goes
      // to the terminal.
      EXPECT_EQ(span.content.find('\x1b'), std::string::npos) << c.input;
      EXPECT_EQ(span.content.find('\x07'), std::string::npos) << c.input;
    }
    EXPECT_EQ(spans, c.spans) << c.input;
  }
  const Line red = render::tools::terminal_output_line("\x1b[31mred\x1b[0m ok", base);
  // Code 31 is red, palette entry 1. The reset, code 0, goes back to the base style that was
  // passed in and not to the terminal's own default, so output after it keeps the dimmed colour of
  // its surroundings.
  EXPECT_EQ(red.spans[0].style.fg, kelvo_term::Color::indexed(1));
  EXPECT_EQ(red.spans[1].style.fg, base.fg);
  EXPECT_EQ(render::tools::terminal_output_line("\x1b[38;5;208mx", base).spans[0].style.fg,
            kelvo_term::Color::indexed(208));
  // One sequence may set several things: bold, then a colour given as red, green and blue.
  const Line rgb = render::tools::terminal_output_line("\x1b[1;38;2;10;20;30mx", base);
  EXPECT_EQ(rgb.spans[0].style.fg, kelvo_term::Color::rgb(10, 20, 30));
  EXPECT_TRUE(kelvo_term::has(rgb.spans[0].style.add_modifier, kelvo_term::Modifier::Bold));
}

// --- Layout -----------------------------------------------------------------

TEST_F(TimelineFixture, EmptyTimelineHasThreeBlankLines) {
  const auto frame = draw();
  EXPECT_EQ(frame.text.size(), 3u);
  EXPECT_EQ(frame.top, 0u);
  // With no rows to draw in, the frame is empty, and so is the list of rows that can be clicked.
  // Rows left over from the draw before would point at items that are no longer on screen.
  area.height = 0;
  EXPECT_TRUE(draw().text.empty());
  EXPECT_TRUE(timeline.visible_hit_rows().empty());
}

TEST_F(TimelineFixture, LongRunsOfToolCallsCollapseBehindOneLine) {
  timeline.push_assistant_delta_streaming("start", std::nullopt);
  for (int i = 0; i < 4; ++i) timeline.record_tool_requested("a" + std::to_string(i), "read_file", "");
  timeline.push_prompt("a prompt does not end the run");
  for (int i = 4; i < 7; ++i) timeline.record_tool_requested("a" + std::to_string(i), "read_file", "");
  timeline.push_assistant_delta_streaming("end", std::nullopt);
  const auto visibility = timeline.tool_visibility();
  ASSERT_EQ(visibility.collapsed_groups.size(), 1u);
  // The seven calls are items 1 to 4 and 6 to 8, with the prompt at 5 between them. Six stay
  // visible and one is hidden. The second number of the pair is that hidden count, which the row
  // below shows as "1 more".
  EXPECT_EQ(visibility.collapsed_groups[0], (std::pair<std::size_t, std::size_t>{2, 1}));
  EXPECT_EQ(visibility.visible_tools.size(), 6u);
  // High enough for the whole timeline, so the collapsed line cannot be scrolled out of the frame.
  area.height = 60;
  const auto lines = screen();
  // The text takes 10 cells and is padded with 30 spaces to the full 40.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  › 1 more" + std::string(30, ' ')), lines.end());
  timeline.set_show_all_tools(true);
  EXPECT_TRUE(timeline.tool_visibility().collapsed_groups.empty());
}

TEST_F(TimelineFixture, ARunningToolReRendersWhenTheTickMoves) {
  timeline.push_prompt("go");
  timeline.record_tool_requested("t", "read_file", "");
  timeline.render_with_links(area, kTheme, 1);
  EXPECT_EQ(timeline.render_cache()->first_running_tool, std::optional<std::size_t>(1));
  // Looks the row up again at every use, because the next draw lays the running call out anew and
  // a kept reference might no longer be good. The colour saved below is a copy for the same
  // reason.
  const auto tool_line = [&]() -> const Line& {
    const auto* cache = timeline.render_cache();
    return cache->lines[cache->item_records[1].first_line];
  };
  const auto before = tool_line().spans[1].style.fg;
  // No item has changed since the last draw. The moved tick alone makes the running call draw
  // again, in the spinner's next colour.
  timeline.render_with_links(area, kTheme, 2);
  EXPECT_EQ(timeline.render_cache()->animation_tick, 2u);
  EXPECT_NE(tool_line().spans[1].style.fg, before);
}

TEST_F(TimelineFixture, ScrollFollowsTheTailOrCentresTheFocusedItem) {
  for (int i = 0; i < 30; ++i) timeline.push_item(Error{"e" + std::to_string(i)});
  auto frame = draw();
  // 30 items, a separator after each but the last, three closing lines.
  EXPECT_EQ(frame.top, 30u * 2u - 1u + 3u - 10u);
  // Item 10 starts at row 20: centred, it lands half a window below the top.
  timeline.focus_item(10);
  frame = draw();
  EXPECT_EQ(frame.top, 15u);
  const auto& hits = timeline.visible_hit_rows();
  // Row 20 seen from a top of 15 is window row 5, so a click there finds item 10.
  EXPECT_NE(std::find(hits.begin(), hits.end(), std::pair<std::uint16_t, std::size_t>{5, 10}), hits.end());
  // Focused near the bottom, the view stops at the bottom.
  timeline.focus_item(29);
  frame = draw();
  // Item 29 starts at row 58, and centring it would put the top at 53. That is past the last full
  // window, so it is held at 52.
  EXPECT_EQ(frame.top, 52u);
}

TEST_F(TimelineFixture, WideLinesCountSeveralRowsAndCommentaryJoinsItsTool) {
  area.width = 10;
  // Shell output is drawn as it came (notices are wrapped before layout).
  timeline.push_item(ShellOutput{std::string(27, 'x')});
  draw();
  // "↳ " + 27 = 29 cells: three rows of 10.
  EXPECT_EQ(timeline.render_cache()->line_row_ends[0], 3u);

  TimelineState t(true, false, 3.0F, clock);
  t.push_assistant_delta_streaming("checking", std::string("commentary"));
  t.record_tool_requested("r", "read_file", "");
  t.render_with_links(area, kTheme, 0);
  EXPECT_EQ(t.render_cache()->item_records[1].first_line, 1u);
  TimelineState u(true, false, 3.0F, clock);
  u.push_assistant_delta_streaming("done", std::string("final_answer"));
  u.record_tool_requested("r", "read_file", "");
  u.render_with_links(area, kTheme, 0);
  EXPECT_EQ(u.render_cache()->item_records[1].first_line, 2u);
}

TEST(TimelineLayout, WindowLinesKeepFourRowsAroundTheWindow) {
  std::vector<Line> lines(100, Line("x"));
  std::vector<std::size_t> ends;
  // Every line takes one row, so the running totals are simply 1 to 100.
  for (std::size_t i = 1; i <= 100; ++i) ends.push_back(i);
  const auto window = layout::render_window_lines(lines, ends, 50, 10);
  // The 10 rows of the window with 4 spare rows above and 4 below make 18. The scroll of 4 skips
  // the spare ones above, so row 50 still comes out on top. A window without height gets no lines
  // at all.
  EXPECT_EQ(window.lines.size(), 18u);
  EXPECT_EQ(window.window_scroll, 4u);
  EXPECT_TRUE(layout::render_window_lines(lines, ends, 0, 0).lines.empty());
}

// The revealed text found from where the last look ended is the one
// counted from the start: text appended in pieces that cut characters
// apart (a piece may end inside one), and a text replaced by a shorter one.
TEST(StreamAnimatorReveal, VisibleTextCountsOnAsFromTheStart) {
  // Holds characters of one to four bytes, a combining accent, an emoji with a modifier, and two
  // bytes that are not valid UTF-8. Counting must come through all of them in the same way from
  // either starting point.
  const std::string whole = "ab漢字e\u0301👍🏽 c\n\xff\xfe tail 字";
  StreamAnimator animator;
  std::size_t revealed = 0;
  // Three bytes at a time do not line up with the characters, so a piece can end inside one and
  // the next piece completes it. A remembered position must not land in the middle of it.
  for (std::size_t at = 0; at < whole.size(); at += 3) {
    animator.text.append(whole.substr(at, 3));
    animator.total_chars = char_count(animator.text);
    for (const std::size_t step : {0, 1, 2}) {
      // Looks again without moving, then moves on by one and by two characters. The count may go
      // one past the total, which must give the whole text and no more.
      revealed = std::min(revealed + step, animator.total_chars + 1);
      animator.revealed_chars = revealed;
      EXPECT_EQ(animator.visible_text(),
                std::string_view(animator.text).substr(0, char_prefix_bytes(animator.text, revealed)))
          << "after " << at + 3 << " bytes, " << revealed << " characters";
    }
  }
  // The new text is shorter than the place reached in the old one. A position kept from before
  // would lie outside it, so the search has to start over, and the count going back to 0 must be
  // honoured too.
  animator.sync_to_text("短");
  animator.revealed_chars = 0;
  EXPECT_EQ(animator.visible_text(), "");
  animator.revealed_chars = 1;
  EXPECT_EQ(animator.visible_text(), "短");
}

// A long answer streamed delta by delta into a timeline that keeps its
// layout from frame to frame is drawn, at every frame, as a timeline laid
// out afresh draws it: through resizes, reveals, folds, selection, a theme
// change and a retried response that streams other text in the same place.
std::string stream_layout_answer(int variant) {
  std::string long_word(300, 'w');
  // A word of 300 letters is wider than the widest frame of 200, and has to be broken inside the
  // word.
  std::string long_line;
  for (int i = 0; i < 60; ++i) long_line += "word" + std::to_string(i % 7) + " ";
  // Puts side by side the pieces whose drawing depends on what follows them. A row with bars
  // becomes a table only when the line of dashes arrives, and a fence changes the meaning of all
  // lines up to its end. A layout kept from earlier deltas must be taken back at such points.
  std::string text =
      "## Plan " + std::to_string(variant) +
      "\n"
      "Some **bold** and `code` and a [link](https://example.test/a) in a paragraph that runs on well past "
      "the width of a narrow timeline.\n"
      "\n"
      "- first item with 漢字漢字漢字 wide characters and e\u0301 combining marks\n"
      "- second\titem with a tab\n"
      "1. numbered: " + long_line + "\n"
      "> a quote with [another](https://example.test/b)\n"
      "\n"
      "| name | value |\n"
      "|:-----|------:|\n"
      "| alpha | 1 |\n"
      "| 漢字 | [x](https://example.test/c) |\n"
      "plain after the table\n"
      "a | b is no table\n"
      "```cpp\n"
      "int main() { return a | b; }\n"
      "\tindented\n"
      "```\n"
      "a line ending in CRLF\r\n"
      + long_word + "\n"
      "| h1 | h2 |\n"
      "|---|---|\n"
      "| r1 | r2 |\n"
      "\n\n\n"
      "emoji 👍🏽 and https://example.test/d\n";
  // Variant 0 is streamed twice over, so a long stretch is already settled while the same
  // constructs come round again. The other variants end inside an open fence, which has no closing
  // line to settle it.
  return variant == 0 ? text + text : text + "```\nleft open | fence\n";
}

struct StreamStep {
  std::string delta;
  std::uint16_t width;
};

// Writes each span as its text, then the foreground, background and underline colours, then the
// modifiers, with a dash for a colour that is not set. Lines that look alike but differ in style
// give different strings, and a failed comparison can be read.
std::vector<std::string> dump_lines(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string row;
    for (const auto& span : line.spans) {
      row += "[" + span.content + "|";
      const auto& st = span.style;
      for (const auto& c : {st.fg, st.bg, st.underline_color}) {
        // All fields of a colour are written, as the kind decides which of them count.
        row += c ? std::to_string(static_cast<int>(c->kind)) + ":" + std::to_string(c->index) + "," +
                       std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b)
                 : std::string("-");
        row += ";";
      }
      row += std::to_string(static_cast<int>(st.add_modifier)) + "]";
    }
    out.push_back(std::move(row));
  }
  return out;
}

// A reasoning text whose heading streams in after blank lines (the body starts
// elsewhere once it is whole), with the pieces that wrap differently:
// wide and combining characters, tabs, a word wider than a row, blank and
// white-space-only lines, a CRLF line, and short lines the fading tail
// spans.
std::string stream_layout_reasoning() {
  std::string long_line;
  for (int i = 0; i < 40; ++i) long_line += "thought" + std::to_string(i % 5) + " ";
  const std::string part = "Weighing 漢字漢字 and e\u0301 against\ta tab and " + long_line +
                           "\n\n   \n" + std::string(120, 'w') + " after a long word\r\n"
                           "- a list line 👍🏽\n\n\nshort\nlines\nof\na\nfew\nletters\nlast line ";
  // The blank lines in front hold the heading back, and until its closing marks arrive it reads as
  // ordinary text. The body then begins elsewhere, so lines kept from before that moment no longer
  // fit. Four parts make the text long enough for most of the widths below to be used.
  return "\n \n**Weighing the options**\n\n" + part + part + part + part;
}

TEST(TimelineStreamLayout, EveryFrameIsTheFreshLayout) {
  // What happens to both timelines while the text streams in: shown whole at once, revealed by the
  // clock, folded and focused with a change of theme, dropped and streamed again, or pushed down
  // by older items.
  enum class Twist { None, Reveal, FoldsAndFocus, Retry, Prepend };
  struct Case {
    const char* name;
    Twist twist;
    bool folding;
    bool reasoning = false;
  };
  const Case cases[] = {
      {"shown whole", Twist::None, false},
      {"revealed with the fading tail", Twist::Reveal, false},
      {"folding, expanded, selected, theme change", Twist::FoldsAndFocus, true},
      {"a retried response", Twist::Retry, false},
      {"older history put in front, twice", Twist::Prepend, false},
      {"folded and revealed", Twist::Reveal, true},
      {"reasoning shown whole", Twist::None, false, true},
      {"reasoning revealed with the fading tail", Twist::Reveal, false, true},
      {"reasoning folded, selected, theme change", Twist::FoldsAndFocus, true, true},
      {"reasoning folded and revealed", Twist::Reveal, true, true},
      {"reasoning, older history put in front", Twist::Prepend, false, true},
      {"folded reasoning, older history put in front", Twist::Prepend, true, true},
  };
  // The width changes every 41 steps: 80 up to step 40, 24 up to step 81, and so on round the
  // list. A width of 1 leaves no room for a wide character, and 200 is wider than most lines.
  const std::uint16_t widths[] = {80, 24, 7, 200, 1, 33};
  const kelvo_tui::app::Theme light = kelvo_tui::app::Theme::builtin(false, true);
  for (const Case& c : cases) {
    FakeClock clock;
    TimelineState live(true, c.folding, 3.0F, clock);
    TimelineState fresh(true, c.folding, 3.0F, clock);
    // All changes go through here, so that the two timelines cannot drift apart. They also share
    // one clock.
    const auto both = [&](const auto& f) {
      f(live);
      f(fresh);
    };
    both([](TimelineState& t) {
      t.push_prompt("say a lot");
      t.begin_response("t1");
    });
    const auto text_for = [&](int variant) { return c.reasoning ? stream_layout_reasoning() : stream_layout_answer(variant); };
    std::string text = text_for(c.twist == Twist::Retry ? 1 : 0);
    std::uint32_t seed = 12345;
    // A small generator with a fixed seed, restarted for every case. The pieces are uneven but the
    // same in every run, so a step number in a failure message can be found again.
    const auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) & 0x7FFF;
    };
    std::size_t at = 0;
    std::size_t step = 0;
    bool retried = false;
    const kelvo_tui::app::Theme* theme = &kTheme;
    while (at < text.size()) {
      // Between 1 and 24 bytes, or what is left. The cut falls between bytes, so it can split a
      // character, a bold mark or a table row across two deltas.
      const std::size_t size = std::min<std::size_t>(1 + next() % 24, text.size() - at);
      const std::string delta = text.substr(at, size);
      at += size;
      ++step;
      const std::uint16_t width = widths[(step / 41) % std::size(widths)];
      if (c.twist == Twist::Prepend && (step == 60 || step == 130)) {
        // Right after a frame (a pending change lays everything out again).
        both([](TimelineState& t) {
          // Both older items share one turn id, and it is not the id of the turn that is
          // streaming.
          const auto shared = std::make_shared<const std::string>("t0");
          const HistoryServices services;
          t.prepend_history(
              {ResumeItem{kelvo_api::thread::UserMessage{"u", "older", {}, std::nullopt}, shared, std::nullopt},
               ResumeItem{kelvo_api::thread::AgentMessage{"a", "see [a](https://old.test/a) and https://old.test/b",
                                                          std::string("final_answer"), std::nullopt},
                          shared, std::nullopt}},
              services);
        });
        // The streaming item's kept layout moved with it.
        const auto* cache = live.render_cache();
        ASSERT_NE(cache, nullptr) << c.name;
        const std::size_t last = live.items().size() - 1;
        // Which kept layout applies depends on how the item is drawn: a folded one has its own,
        // and otherwise reasoning and messages are kept separately. The item stored with it must
        // be the streaming item's new index. With the old one the kept lines would be used for
        // another item, or not at all.
        const bool moved = c.folding     ? cache->kept_fold && cache->kept_fold->item == last
                           : c.reasoning ? cache->kept_reasoning && cache->kept_reasoning->item == last
                                         : cache->kept_message && cache->kept_message->item == last;
        EXPECT_TRUE(moved) << c.name << " at step " << step;
      }
      both([&](TimelineState& t) {
        if (c.reasoning) {
          t.push_reasoning_delta_streaming(delta);
        } else {
          t.push_assistant_delta_streaming(delta, std::string("final_answer"));
        }
      });
      switch (c.twist) {
        case Twist::None:
          both([](TimelineState& t) { t.flush_streaming_animation(); });
          break;
        case Twist::Reveal:
          // Now and then past the tail's hold: the reveal catches up and
          // the next delta's first characters fade in again.
          clock.advance(std::chrono::milliseconds(step % 29 == 0 ? 10500 : step % 5 == 0 ? 400 : 16));
          both([&](TimelineState& t) { t.tick_streaming_animation(width); });
          break;
        case Twist::FoldsAndFocus:
          both([&](TimelineState& t) {
            t.flush_streaming_animation();
            // Item 1 is the text being streamed, as item 0 is the prompt. It is toggled at steps
            // 10, 60 and 110.
            if (step % 50 == 10) t.toggle_expansion(1);  // expanded from here, folded again 50 steps on
            if (step == 120) t.focus_item(1);
            if (step == 135) t.reset_view();
          });
          // Frames 90 to 99 are drawn in the light theme. Kept lines hold their colours, so both
          // changes must lead to lines drawn anew.
          if (step == 90) theme = &light;
          if (step == 100) theme = &kTheme;
          break;
        case Twist::Prepend:
          both([](TimelineState& t) { t.flush_streaming_animation(); });
          break;
        case Twist::Retry:
          both([](TimelineState& t) { t.flush_streaming_animation(); });
          // Happens once, past the middle of the first answer. That response was not ended, so
          // beginning it again drops its text, and variant 2 starts from its first byte. The
          // heading differs at its number, while much of what follows is the same, so lines kept
          // from the dropped text could easily pass for right.
          if (!retried && at > text.size() / 2) {
            // The stream broke off: another answer streams in the same place.
            retried = true;
            both([](TimelineState& t) { t.begin_response("t1"); });
            text = text_for(2);
            at = 0;
          }
          break;
      }
      const kelvo_term::Rect area{0, 0, width, 20};
      const auto frame = live.render_with_links(area, *theme, 0);
      // Dropped before every frame, while the live timeline has to find out for itself what is out
      // of date.
      fresh.invalidate_render_cache();
      const auto expected = fresh.render_with_links(area, *theme, 0);
      // The streaming item as drawn on its own, outside the cache.
      const std::size_t last = fresh.items().size() - 1;
      const auto key = fresh.fold_key_for_index(last);
      // Works out the selection from the state, since the item drawn alone must get the same flag
      // as it has in the timeline. With no focus, or one on another item, it is not selected.
      const bool selected = fresh.focus_follows() && fresh.focused() == last && fresh.is_focusable(last);
      std::vector<Line> alone;
      LinkTargets links;  // numbered on from the items' before it
      links.append_from(*fresh.render_cache()->links, 0);
      // Cuts the copied links back to those of the items before this one, so that the numbers
      // given out next match the ones in the timeline's layout.
      links.truncate(fresh.render_cache()->item_records[last].first_link);
      fresh.items()[last].render(selected, key && fresh.fold_state().expanded(*key), *theme, width, 0, c.folding,
                                 local_now(), alone, links);
      const TimelineRenderCache& laid = *fresh.render_cache();
      const std::vector<Line> item_lines =
          drawn_lines(laid, fresh.items(), laid.item_records[last].first_line, laid.tail_line);
      // Ties the fresh layout to the item's own drawing. Comparing the two timelines alone would
      // not notice a mistake that both of them make.
      ASSERT_EQ(dump_lines(item_lines), dump_lines(alone)) << c.name << ": frame " << step << " at width " << width;
      // The whole kept layout, the lines handed out, the top and the scroll must all agree. Text
      // alone could match while a position or a link is off.
      const bool same = cached_layout(*live.render_cache()) == cached_layout(*fresh.render_cache()) &&
                        dump_lines(frame.text) == dump_lines(expected.text) && frame.top == expected.top &&
                        frame.window_scroll == expected.window_scroll;
      // Reports the first line that differs and ends this case. Later frames build on the same
      // kept lines and would mostly repeat the failure.
      if (!same) {
        const auto got = dump_lines(live.render_cache()->lines);
        const auto want = dump_lines(fresh.render_cache()->lines);
        std::size_t line = 0;
        while (line < got.size() && line < want.size() && got[line] == want[line]) ++line;
        ADD_FAILURE() << c.name << ": frame " << step << " at width " << width << " differs from line " << line
                      << " of " << got.size() << " / " << want.size() << ":\n"
                      << (line < got.size() ? got[line] : "(none)") << "\n"
                      << (line < want.size() ? want[line] : "(none)");
        break;
      }
    }
    // Makes sure the stream was long enough for the events above, the last of which comes at step
    // 135, and for four of the widths. A shorter text would pass without having tested them.
    EXPECT_GT(step, 150u) << c.name;
    // The frames went on from kept lines (a folded item keeps none).
    const auto* cache = live.render_cache();
    // Counts the places from which the kept layout can be taken up again. With one or none, every
    // frame would have been laid out from the start, and the equal results would say nothing about
    // reuse.
    const std::size_t kept_points = c.reasoning ? (cache->kept_reasoning ? cache->kept_reasoning->rows.points.size() : 0)
                                                : (cache->kept_message ? cache->kept_message->points.size() : 0);
    EXPECT_TRUE(c.folding || kept_points > 1) << c.name;
  }
}

}  // namespace
