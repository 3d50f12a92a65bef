/*
 * Checks that older pages of a stored thread can be put in front of a live timeline. Stored items
 * are built by small helpers, turned into timeline items by prepend_history, and compared with
 * what the timeline then holds. Positions kept by index, such as the tool index, image previews,
 * focus, fold keys and the dirty mark, have to move by the number of items added. Rendering before
 * a prepend matters in several tests, since the cached lines and the reading position are then
 * carried over and not built afresh.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_api/trace.hpp"
#include "kelvo_tui/app/stored_images.hpp"
#include "kelvo_tui/app/timeline/history.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/clock.hpp"
#include "timeline_support.hpp"

namespace {

using namespace kelvo_tui::app::timeline;
namespace thread = kelvo_api::thread;
using kelvo_tui::FakeClock;
using Kind = TimelineItem::Kind;

using kelvo_tui::testing::cached_layout;
using kelvo_tui::testing::kTheme;
using kelvo_tui::testing::pin_tool_times;

std::shared_ptr<const std::string> turn(std::string id) { return std::make_shared<const std::string>(std::move(id)); }

// The turn id defaults to "t1", so tests that depend on which turn is active must name theirs.
ResumeItem item(thread::ThreadItem value, std::string turn_id = "t1",
                std::optional<MessageCompletion> completion = std::nullopt) {
  return ResumeItem{std::move(value), turn(std::move(turn_id)), std::move(completion)};
}

thread::ToolExecution tool(std::string id, std::string name, thread::ThreadItemStatus status,
                           std::optional<std::string> output = std::nullopt,
                           std::optional<std::string> error = std::nullopt) {
  thread::ToolExecution t;
  t.id = std::move(id);
  // Built from t.id because id has already been moved from. The call id differs from the item id,
  // which lets a test see which of the two the timeline uses.
  t.tool_call_id = "call-" + t.id;
  t.tool_name = std::move(name);
  t.status = status;
  // The space after the colon is deliberate input: the timeline's arguments are compared with the
  // compact form, so they must come from the parsed value and not from this text.
  t.input = kelvo_base::parse_json(R"({"path": "a.txt"})");
  t.output = std::move(output);
  t.error = std::move(error);
  return t;
}

// Joins the spans of each line and drops their styles, so two renders can be compared by their
// words alone.
std::vector<std::string> history_plain(const std::vector<kelvo_term::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text;
    for (const auto& span : line.spans) text += span.content;
    out.push_back(std::move(text));
  }
  return out;
}

// A completion with a known duration, so that a test can tell a restored one from an empty one by
// its two seconds.
const MessageCompletion kDone{nullptr, std::chrono::seconds(2)};

struct HistoryFixture : ::testing::Test {
  // The clock is declared before the timeline because members are built in order and the timeline
  // takes the clock in its constructor. It is also destroyed after it.
  FakeClock clock;
  // The second argument is the folding switch, off here; tests that need folding build a
  // TimelineState of their own.
  TimelineState timeline{true, false, 3.0F, clock};
  HistoryServices services;
  kelvo_term::Rect area{0, 0, 60, 10};

  TimelineFrame draw() { return timeline.render_with_links(area, kTheme, 0); }
};

TEST_F(HistoryFixture, StoredItemsBecomeFinishedTimelineItems) {
  services.display_prompt = [](std::string_view text) { return std::string(text) + " [notes.md]"; };
  services.routing_summary = [](const thread::RoutingDecision& d) { return "routed " + d.id; };
  // This item is present before the page arrives, so it has to end up last, behind the ten items
  // the page yields.
  timeline.push_notice("already shown");

  // Fifteen stored items give ten timeline items. Besides the blank reasoning and the two marked
  // hidden, the raw item holding only spaces and the one holding an object are dropped.
  const std::vector<ResumeItem> page = {
      item(thread::UserMessage{"u", "hello", {}, std::nullopt}),
      item(thread::AgentMessage{"a1", "checking", std::string("commentary"), std::nullopt}, "t1", kDone),
      item(thread::AgentMessage{"a2", "answer", std::string("final_answer"), std::nullopt}, "t1", kDone),
      item(thread::Reasoning{"r1", {"sum"}, {"first", "second"}, std::nullopt}),
      item(thread::Reasoning{"r2", {"only", "summary"}, {}, std::nullopt}),
      item(thread::Reasoning{"r3", {" "}, {}, std::nullopt}),  // blank: no item
      item(tool("ok", "read_file", thread::ThreadItemStatus::Completed, "contents")),
      item(tool("bad", "read_file", thread::ThreadItemStatus::Failed, std::nullopt, "denied")),
      item(tool("stdin", "write_stdin", thread::ThreadItemStatus::Completed)),  // hidden
      item(thread::RoutingDecision{"rd", {}, std::nullopt}),
      item(thread::Compaction{"c", "summary", std::nullopt}),  // hidden
      item(thread::Error{"e", "it broke", std::nullopt}),
      item(thread::Raw{"raw1", kelvo_base::Json(std::string("raw text")), std::nullopt}),
      item(thread::Raw{"raw2", kelvo_base::Json(std::string("  ")), std::nullopt}),
      item(thread::Raw{"raw3", kelvo_base::parse_json(R"({"a":1})"), std::nullopt}),
  };
  timeline.prepend_history(page, services);

  const auto& items = timeline.items();
  std::vector<Kind> kinds;
  // Checking the kinds first fixes the positions that the lookups by index below rely on.
  for (const auto& i : items) kinds.push_back(i.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::User, Kind::Assistant, Kind::Assistant, Kind::Reasoning, Kind::Reasoning,
                                      Kind::Tool, Kind::Tool, Kind::System, Kind::Error, Kind::System, Kind::Notice}));

  const auto& user = *items[0].get<User>();
  EXPECT_EQ(user.text, "hello [notes.md]");
  EXPECT_EQ(user.origin.kind, UserOrigin::Kind::Restored);
  EXPECT_EQ(*user.origin.turn_id, "t1");

  // Commentary carries no completion; the final answer does. Both show whole.
  EXPECT_FALSE(items[1].get<AssistantMessage>()->completion);
  const auto& answer = *items[2].get<AssistantMessage>();
  ASSERT_TRUE(answer.completion);
  EXPECT_EQ(answer.completion->elapsed, std::chrono::seconds(2));
  // The six characters of "answer" count as revealed already, so a restored message is not typed
  // out again.
  EXPECT_EQ(answer.animator->revealed_chars, 6u);
  EXPECT_FALSE(answer.animator->animating());

  // The content parts are preferred and the summary "sum" is ignored. Only when there is no
  // content, as in r2, does the summary become the text. Parts are joined with a blank line.
  EXPECT_EQ(items[3].text(), "first\n\nsecond");
  EXPECT_EQ(items[4].text(), "only\n\nsummary");
  EXPECT_FALSE(items[3].get<Reasoning>()->animator->animating());

  const auto& ok = *items[5].get<ToolTimelineTool>();
  // The key is "history:" plus the stored item id, not the tool_call_id "call-ok". The prefix sets
  // restored calls apart from live ones recorded under a bare id.
  EXPECT_EQ(ok.call_id, "history:ok");
  EXPECT_EQ(ok.name, "read_file");
  EXPECT_EQ(ok.arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(ok.output, std::optional<std::string>("contents"));
  EXPECT_EQ(ok.status, ToolStatus::Succeeded);
  EXPECT_TRUE(ok.completed_at);
  const auto& bad = *items[6].get<ToolTimelineTool>();
  // A failed call has no output of its own, so its error text takes that place.
  EXPECT_EQ(bad.output, std::optional<std::string>("denied"));
  EXPECT_EQ(bad.status, ToolStatus::Failed);

  EXPECT_EQ(items[7].text(), "routed rd");
  EXPECT_EQ(items[8].text(), "it broke");
  EXPECT_EQ(items[9].text(), "raw text");
  // The index counts timeline items and not stored ones: the blank reasoning before this call
  // takes no position, so the call sits at 5.
  EXPECT_EQ(timeline.tool_index().at("history:ok"), 5u);
  EXPECT_EQ(timeline.animating(), std::nullopt);
}

// The turn guards' prompts in an older page are the system's; a prompt the
// user typed that merely mentions them stays the user's.
TEST_F(HistoryFixture, TheTurnGuardsPromptsBecomeSystemItems) {
  const std::string todos =
      "Unfinished todos: the latest checklist still has pending or in-progress work. Continue.\n\n"
      "Remaining todos:\n- pending: parse\n";
  const std::string gate = "Verification gate blocked final completion. Before answering, call `verification_review`";
  // Contains the guard's wording but does not begin with it, which is what keeps it a user prompt.
  const std::string typed = "why did it say Unfinished todos: the latest checklist still has pending work?";
  timeline.prepend_history({item(thread::UserMessage{"u1", typed, {}, std::nullopt}),
                            item(thread::UserMessage{"u2", todos, {}, std::nullopt}),
                            item(thread::UserMessage{"u3", gate, {}, std::nullopt})},
                           services);
  const auto& items = timeline.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].get<User>()->text, typed);
  ASSERT_EQ(items[1].kind(), Kind::System);
  EXPECT_EQ(items[1].get<System>()->text, todos);
  EXPECT_EQ(items[2].kind(), Kind::System);
  // The opening words alone are not enough; the text has to go on as the guard's own prompt does.
  EXPECT_FALSE(is_harness_prompt("Unfinished todos: fix them"));
}

// Pages put in front keep the order of the page and then the items there;
// the list keeps the little spare room appending leaves.
TEST_F(HistoryFixture, OlderPagesGoInFrontInOrderWithLittleRoom) {
  // The newer prompts go in first, so each of the three pages has to move what is already there:
  // 40 + 3 × 700 = 2140 items.
  for (int i = 0; i < 40; ++i) timeline.push_prompt("newer " + std::to_string(i));
  for (int page = 0; page < 3; ++page) {
    std::vector<ResumeItem> items;
    for (int i = 0; i < 700; ++i) {
      const std::string id = "p" + std::to_string(page) + "-" + std::to_string(i);
      items.push_back(item(thread::UserMessage{id, id, {}, std::nullopt}));
    }
    timeline.prepend_history(items, services);
  }
  const auto& all = timeline.items();
  ASSERT_EQ(all.size(), 2140u);
  // The page prepended last is the oldest and comes first, with its own order kept. Page 2 takes 0
  // to 699, page 1 starts at 700, page 0 ends at 2099 and the newer prompts follow.
  EXPECT_EQ(all[0].get<User>()->text, "p2-0");
  EXPECT_EQ(all[699].get<User>()->text, "p2-699");
  EXPECT_EQ(all[700].get<User>()->text, "p1-0");
  EXPECT_EQ(all[2099].get<User>()->text, "p0-699");
  EXPECT_EQ(all[2100].get<User>()->text, "newer 0");
  EXPECT_EQ(all[2139].get<User>()->text, "newer 39");
  // With 2140 items at most 267 slots may be spare. Growth that doubled the list for a page could
  // leave far more memory unused.
  EXPECT_LE(all.capacity() - all.size(), all.size() / 8);
}

TEST_F(HistoryFixture, AnInterruptedCallRunsOnlyInTheActiveTurn) {
  // The two calls are stored alike as in progress and differ only in their turn, so the active
  // turn passed below is what separates them.
  const std::vector<ResumeItem> page = {
      item(tool("old", "shell", thread::ThreadItemStatus::InProgress), "t1"),
      item(tool("live", "shell", thread::ThreadItemStatus::InProgress), "t2"),
  };
  timeline.prepend_history(page, services, std::string("t2"));
  const auto& old = *timeline.items()[0].get<ToolTimelineTool>();
  EXPECT_EQ(old.status, ToolStatus::Failed);
  // An interrupted call needs a completion time as well as the failed status, since no later event
  // will finish it.
  EXPECT_TRUE(old.completed_at);
  EXPECT_EQ(timeline.items()[1].get<ToolTimelineTool>()->status, ToolStatus::Running);

  // Without an active turn nothing runs, so the spinner does not re-render
  // the restored rows.
  TimelineState quiet(true, false, 3.0F, clock);
  quiet.prepend_history(page, services);
  quiet.render_with_links(area, kTheme, 1);
  // The row for "live" was restored too, yet without an active turn it is not taken as a running
  // call.
  EXPECT_EQ(quiet.render_cache()->first_running_tool, std::nullopt);
}

TEST_F(HistoryFixture, APageOfHiddenItemsChangesNothing) {
  timeline.push_error("shown");
  // Renders once so that there is a cache to lose. The page below adds no items, and so it must
  // leave that cache standing.
  draw();
  timeline.prepend_history({item(thread::Compaction{"c", "s", std::nullopt}),
                            item(tool("s", "write_stdin", thread::ThreadItemStatus::Completed))},
                           services);
  EXPECT_EQ(timeline.items().size(), 1u);
  EXPECT_TRUE(timeline.has_render_cache());
  timeline.prepend_history({}, services);
  EXPECT_EQ(timeline.items().size(), 1u);
}

TEST_F(HistoryFixture, RepeatedIdsKeepTheExistingItemAndTheLatestOfThePage) {
  // This live call has the very key that stored item "x" will get, which forces the clash.
  timeline.record_tool_requested("history:x", "read_file", "{}");
  timeline.record_tool_requested("live", "read_file", "{}");
  timeline.prepend_history({item(tool("x", "a", thread::ThreadItemStatus::Completed)),
                            item(tool("y", "b", thread::ThreadItemStatus::Completed)),
                            item(tool("y", "c", thread::ThreadItemStatus::Completed))},
                           services);
  ASSERT_EQ(timeline.items().size(), 5u);
  // The page takes positions 0 to 2 and moves the live calls to 3 and 4. The key "history:x"
  // follows the existing item to 3 and does not point at the page's copy at 0.
  EXPECT_EQ(timeline.tool_index().at("history:x"), 3u);
  EXPECT_EQ(timeline.tool_index().at("live"), 4u);
  // Both items with id "y" stay in the list at 1 and 2, and the index points to the later one.
  EXPECT_EQ(timeline.tool_index().at("history:y"), 2u);
}

TEST_F(HistoryFixture, APrependKeepsFocusIndicesPreviewsAndTheReadingPosition) {
  for (int i = 0; i < 20; ++i) timeline.push_error("e" + std::to_string(i));
  // The trace lands at index 20, behind the twenty errors, so three older items must bring it to
  // 23.
  timeline.record_subagent_trace_created([] {
    kelvo_api::trace::SubagentTraceSummary s;
    s.trace_id = "tr";
    return s;
  }());
  timeline.image_previews_mut().attach(2, {"/tmp/a.png"});
  // The cache is made clean first so that the mark at 4 is the only dirt in it, and its move to 7
  // can be seen exactly.
  timeline.native_cache().set_clean();
  timeline.native_cache().mark_dirty_from(4);

  // The user scrolled to the top and reads the first error.
  draw();
  // Home leaves the bottom of the timeline. A fixed reading position is needed here, because the
  // test asks whether the same rows stay in view when content appears above them.
  timeline.handle_key({kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Home)});
  auto frame = draw();
  ASSERT_EQ(frame.top, 0u);
  // Kept to compare after the prepend: the same screen row must show the same item, now under a
  // number 3 higher.
  const auto first_row = timeline.visible_hit_rows().front();

  const std::vector<ResumeItem> page = {item(thread::Error{"o1", "older 1", std::nullopt}),
                                        item(thread::Error{"o2", "older 2", std::nullopt}),
                                        item(thread::Error{"o3", "older 3", std::nullopt})};
  timeline.prepend_history(page, services);
  EXPECT_EQ(timeline.trace_index().at("tr"), 23u);
  EXPECT_EQ(timeline.image_previews().entries.count(5), 1u);
  // The entry must be moved and not copied, or the picture would also show at one of the older
  // items.
  EXPECT_EQ(timeline.image_previews().entries.count(2), 0u);
  EXPECT_EQ(timeline.native_cache().dirty_from(), std::optional<std::size_t>(7));

  // Three errors and their separators, six rows, are now above the view.
  frame = draw();
  EXPECT_EQ(frame.top, 6u);
  EXPECT_EQ(timeline.visible_hit_rows().front(), std::make_pair(first_row.first, first_row.second + 3));
  // The lines measured for that are kept as the cache and match a rebuild.
  timeline.invalidate_render_cache();
  const auto rebuilt = draw();
  EXPECT_EQ(history_plain(rebuilt.text), history_plain(frame.text));
  EXPECT_EQ(rebuilt.top, frame.top);

  // A focused item stays focused, 3 higher.
  timeline.focus_item(10);
  // The text is copied into its own string because the prepend shifts the items, and the
  // comparison comes after it.
  const std::string focused_text(timeline.items()[10].text());
  timeline.prepend_history(page, services);
  EXPECT_EQ(timeline.focused(), std::optional<std::size_t>(13));
  EXPECT_EQ(timeline.items()[13].text(), focused_text);
}

// Compares two ways to the same picture: the cached layout extended by a prepend, and one built
// from nothing. The cases are chosen where old and new items affect each other, such as links,
// runs of calls, reasoning, and folded or running items.
TEST_F(HistoryFixture, APrependLaysOutTheNewItemsAsAFullRenderWould) {
  const auto stored_tool = [](std::string id) {
    return item(tool(std::move(id), "read_file", thread::ThreadItemStatus::Completed, "contents"));
  };
  const auto answer = [](std::string text) {
    return item(thread::AgentMessage{"a", std::move(text), std::string("final_answer"), std::nullopt}, "t0", kDone);
  };
  const auto user = [](std::string text) { return item(thread::UserMessage{"u", std::move(text), {}, std::nullopt}); };
  const auto reasoning = [](std::string text) {
    return item(thread::Reasoning{"r", {}, {std::move(text)}, std::nullopt});
  };
  // Records n finished calls in a row, giving the adjacent items that form a run. The prefix keeps
  // the ids of two runs in one timeline apart.
  const auto calls = [](TimelineState& t, std::string prefix, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = prefix + std::to_string(i);
      t.record_tool_requested(id, "read_file", "{}");
      t.record_tool_completed(id, false, "ok");
    }
  };
  // Thirteen lines in all, counting the first, which is more than the area's ten rows.
  std::string long_answer = "long";
  for (int i = 0; i < 12; ++i) long_answer += "\nline " + std::to_string(i);

  struct Case {
    const char* name;
    std::function<void(TimelineState&)> current;
    std::vector<ResumeItem> page;
    // Only the last case turns folding on; it becomes the second constructor argument in the loop.
    bool folding = false;
  };
  const std::vector<Case> cases = {
      {"links before links",
       [](TimelineState& t) {
         t.push_prompt("see https://now.test/1");
         t.push_assistant_delta_streaming("and [b](https://now.test/2)", std::string("final_answer"));
         t.push_turn_completed(TurnSummary{});
       },
       {user("old https://old.test/1"), answer("older [a](https://old.test/2) and https://old.test/3"),
        stored_tool("t1")}},
      {"the page's calls join the first run, collapsed already",
       [&](TimelineState& t) {
         // Eight calls here and four at the end of the page are adjacent after the prepend, a run
         // of twelve that crosses the seam. The two calls after the answer form a separate run.
         calls(t, "c", 8);
         t.push_assistant_delta_streaming("answer", std::string("final_answer"));
         calls(t, "d", 2);
       },
       {user("go"), stored_tool("p1"), stored_tool("p2"), stored_tool("p3"), stored_tool("p4")}},
      {"a run with no answer after it", [&](TimelineState& t) { calls(t, "c", 3); },
       {user("go"), stored_tool("p1"), stored_tool("p2"), stored_tool("p3"), stored_tool("p4")}},
      {"reasoning in the page only",
       [](TimelineState& t) { t.push_prompt("now"); },
       {user("go"), reasoning("old thought"), answer("a")}},
      {"reasoning on both sides",
       [](TimelineState& t) {
         t.push_reasoning_delta("new thought");
         t.push_assistant_delta_streaming("x", std::nullopt);
       },
       {reasoning("old thought"), answer("a")}},
      {"a running call and an expanded message",
       [&](TimelineState& t) {
         t.push_assistant_delta_streaming(long_answer, std::string("final_answer"));
         // Finishes the streamed text before the message is expanded, so that the full answer is
         // laid out in both renders.
         t.flush_streaming_animation();
         t.toggle_expansion(0);
         t.record_tool_requested("run", "read_file", "{}");
       },
       {user("go"), answer(long_answer)}, true},
  };
  for (const auto& c : cases) {
    TimelineState t(true, c.folding, 3.0F, clock);
    c.current(t);
    pin_tool_times(t);
    // The first render creates the cache that the prepend has to extend. Without it there would be
    // nothing to splice into.
    t.render_with_links(area, kTheme, 1);
    t.prepend_history(c.page, services);
    // If the prepend simply dropped the cache, the comparison would have no spliced layout to look
    // at, so this is a hard stop.
    ASSERT_TRUE(t.has_render_cache()) << c.name;
    // Taken by value before the cache is dropped, since the second render fills the cache again.
    const auto spliced = cached_layout(*t.render_cache());
    t.invalidate_render_cache();
    // The width, theme and last argument match the first render, so a difference can come only
    // from the splice.
    t.render_with_links(area, kTheme, 1);
    EXPECT_EQ(spliced, cached_layout(*t.render_cache())) << c.name;
  }
}

TEST_F(HistoryFixture, AnExpandedMessageStaysExpandedWhenOlderItemsArrive) {
  TimelineState t(true, true, 3.0F, clock);
  t.push_prompt("hi");
  t.push_assistant_delta_streaming("answer", std::nullopt);
  t.toggle_expansion(1);
  // Fold keys carry the item's index, so "message-1" names whatever stands at position 1 and has
  // to be rewritten when items move.
  ASSERT_EQ(t.fold_key_for_index(1), std::optional<std::string>("message-1"));
  t.prepend_history({item(thread::Error{"o1", "older 1", std::nullopt}),
                     item(thread::Error{"o2", "older 2", std::nullopt})},
                    services);
  // Two older errors move the answer from 1 to 3. The old key must be cleared too, or a message
  // later found at position 1 would appear expanded without the user asking.
  EXPECT_TRUE(t.fold_state().expanded("message-3"));
  EXPECT_FALSE(t.fold_state().expanded("message-1"));
}

TEST_F(HistoryFixture, UserImagesBecomeFilesAndPreviews) {
  kelvo_tui::app::StoredImages stored;
  // The services hold a plain pointer, so the store has to stay alive for as long as they are
  // used.
  services.stored_images = &stored;
  services.tool_image_paths = [](const ToolTimelineTool& t) {
    return std::vector<std::filesystem::path>{"/shots/" + t.name + ".png"};
  };
  // The second image's data is not valid base64, so the message has one image that can be stored
  // and one that cannot.
  thread::UserMessage message{"u", "look", {{"data:image/png;base64,iVBORw0KGgo="}, {"data:image/png;base64,@@"}},
                              std::nullopt};
  timeline.push_notice("current");
  // Attached to the only item there is, at index 0, a place that the page's user message takes
  // over.
  timeline.image_previews_mut().attach(0, {"/tmp/current.png"});
  timeline.prepend_history({item(message), item(tool("t", "screenshot", thread::ThreadItemStatus::Completed)),
                            item(tool("f", "screenshot", thread::ThreadItemStatus::Failed))},
                           services);

  const auto& user = *timeline.items()[0].get<User>();
  ASSERT_EQ(user.image_paths.size(), 1u);  // the broken image is skipped
  EXPECT_TRUE(std::filesystem::exists(user.image_paths[0]));
  const auto& previews = timeline.image_previews().entries;
  // Three entries for four items: the user message at 0, the finished call at 1 and the current
  // notice at 3. The failed call at 2 gets no preview, although the callback would have returned a
  // path for it.
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews.at(0)[0].path, user.image_paths[0]);
  EXPECT_EQ(previews.at(1)[0].path, std::filesystem::path("/shots/screenshot.png"));
  EXPECT_EQ(previews.at(3)[0].path, std::filesystem::path("/tmp/current.png"));
}

}  // namespace
