/*
 * Folds the work of a conversation turn into one progress row and checks the result, then tests
 * the helpers behind queued messages, the mention popup, and the queue's menu and drag. The
 * builders make short transcripts and the rows expected from them. The rows returned by one
 * project call are passed to the next, which is how open groups survive a new projection. The
 * later tests feed plain numbers and strings to functions that keep nothing between calls, so
 * their expected values can be worked out by hand.
 */
#include "kelvo_desktop/conversation/progress.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::conversation::progress {
namespace {

SharedMessage msg(std::string role, std::optional<PromptKey> key = std::nullopt,
                  std::optional<Completion> done = std::nullopt) {
  auto m = std::make_shared<Message>();
  m->role = std::move(role);
  m->prompt_key = std::move(key);
  m->completion = std::move(done);
  return m;
}
SharedMessage prompt() { return msg("You", prompt_key::New{}); }
// The completion is what makes this message the end of a group; the same role without one counts
// as progress.
SharedMessage answer(std::uint64_t secs = 3) { return msg("Kelvo", std::nullopt, Completion{std::nullopt, secs, 0}); }
Row m(std::size_t i) { return MessageRow{i}; }
// Both bounds name messages that keep rows of their own: first is the prompt, last the answer. So
// group(0, 4) stands for messages 1 to 3. The flag comes last here but first in ProgressRow.
Row group(std::size_t first, std::size_t last, bool expanded = false) { return ProgressRow{expanded, first, last}; }

// A group needs a prompt, some progress and a completed answer to that prompt. The "Turn" marker
// gets no row, and a steered prompt inside the range keeps its row without splitting the group.
TEST(TurnProgress, Projection) {
  struct Case {
    const char* name;
    std::vector<SharedMessage> messages;
    std::vector<Row> rows;
  } cases[] = {
      {"tools fold between prompt and answer",
       {prompt(), msg("Kelvo"), msg("Tool"), msg("Tool"), answer(), msg("Turn")},
       {m(0), group(0, 4), m(4)}},
      {"assistant text alone is progress", {prompt(), msg("Kelvo"), answer()}, {m(0), group(0, 2), m(2)}},
      {"no progress, no button", {prompt(), answer(), msg("Turn")}, {m(0), m(1)}},
      {"an error ends the turn's group", {prompt(), msg("Tool"), msg("Error"), answer()}, {m(0), m(1), m(2), m(3)}},
      {"a steered prompt stays visible",
       {prompt(), msg("Tool"), msg("You", prompt_key::Steer{}), msg("Tool"), answer()},
       {m(0), group(0, 4), m(2), m(4)}},
      {"trailing output before the marker joins",
       {prompt(), msg("Tool"), answer(), msg("Output"), msg("Turn")},
       {m(0), group(0, 2), m(2)}},
      {"trailing output before more text does not",
       {prompt(), msg("Tool"), answer(), msg("Output"), msg("Kelvo")},
       {m(0), group(0, 2), m(2), m(3), m(4)}},
      {"an image keeps its message visible",
       {prompt(), msg("Tool"),
        [] {
          // This message sits at index 2, inside group(0, 3), yet it keeps its own row after the
          // group's.
          auto x = std::make_shared<Message>();
          x->role = "Tool";
          x->images = {"a.png"};
          return SharedMessage(x);
        }(),
        answer()},
       {m(0), group(0, 3), m(2), m(3)}},
      {"a completion for another prompt is no group",
       {msg("You", prompt_key::Id{"p1"}), msg("Tool"),
        msg("Kelvo", std::nullopt, Completion{std::string("p2"), 1, 0})},
       {m(0), m(1), m(2)}},
      {"two turns",
       {prompt(), msg("Tool"), answer(), msg("Turn"), prompt(), msg("Shell"), answer(), msg("Turn")},
       {m(0), group(0, 2), m(2), m(4), group(4, 6), m(6)}},
  };
  for (const Case& c : cases) EXPECT_EQ(project(c.messages, {}), c.rows) << c.name;
}

TEST(TurnProgress, ToggleOpensOneGroupAndKeepsOthers) {
  std::vector<SharedMessage> ms = {prompt(), msg("Tool"), answer(), prompt(), msg("Tool"), answer()};
  const auto closed = project(ms, {});
  // The third argument is how many messages were put in front, the fourth names the group to flip
  // by its last message. An open group is followed by rows for the messages it covers, here m(1).
  const auto opened = project(ms, closed, 0, 2);
  EXPECT_EQ(opened, (std::vector<Row>{m(0), group(0, 2, true), m(1), m(2), m(3), group(3, 5), m(5)}));
  const auto both = project(ms, opened, 0, 5);
  EXPECT_EQ(std::get<ProgressRow>(both[1]).expanded, true);
  // Flipping group 2 again closes it, and a projection without a toggle leaves it closed.
  EXPECT_EQ(project(ms, project(ms, opened, 0, 2), 0, std::nullopt), closed);
  // Older history placed before the rows moves the open group with it.
  std::vector<SharedMessage> older = {prompt(), answer()};
  older.insert(older.end(), ms.begin(), ms.end());
  // The open group was (0, 2) in the old rows; two messages in front make it (2, 4). It is at row
  // 3 because the older turn has no progress and takes just two rows.
  EXPECT_EQ(project(older, opened, 2)[3], group(2, 4, true));
}

// Seconds are dropped once there are hours: 3661 s is 1h 1m 1s and reads "1h 1m". Without a time
// the text depends on whether the group is open.
TEST(TurnProgress, Labels) {
  EXPECT_EQ(label(0, false), "Worked for <1s");
  EXPECT_EQ(label(59, false), "Worked for 59s");
  EXPECT_EQ(label(60, false), "Worked for 1m 0s");
  EXPECT_EQ(label(3661, true), "Worked for 1h 1m");
  EXPECT_EQ(label(std::nullopt, false), "Show all progress");
  EXPECT_EQ(label(std::nullopt, true), "Hide progress");
}

}  // namespace
}  // namespace kelvo_desktop::conversation::progress

#include "kelvo_desktop/conversation/mentions.hpp"
#include "kelvo_desktop/conversation/queue.hpp"

namespace {

TEST(QueuedMessages, CompactFormsAndVisibleRows) {
  namespace q = kelvo_desktop::conversation::queue;
  const struct {
    const char* text;
    bool strip;
    const char* want;
  } cases[] = {
      {"  fix\n\tthe   build ", false, "fix the build"},
      {"look at this\nattached image: shot.png", true, "look at this"},
      {"look at this\nattached image: shot.png", false, "look at this attached image: shot.png"},
      {"a\nattached image:", true, "a attached image:"},  // too short to be the attachment line
  };
  for (const auto& c : cases) EXPECT_EQ(q::compact(c.text, c.strip), c.want) << c.text;
  // Cut at 512 bytes, never inside a character.
  const std::string long_text = std::string(511, 'x') + "\u00e9tail";
  // The accented letter takes bytes 512 and 513, so a cut at 512 would split it; the text ends at
  // 511 instead. The ellipsis is added after the cut and isn't counted in the limit.
  EXPECT_EQ(q::compact(long_text, false), std::string(511, 'x') + "\u2026");
  EXPECT_EQ(q::compact(std::string(600, 'y'), false), std::string(512, 'y') + "\u2026");
  EXPECT_EQ(q::compact(std::string(512, 'y'), false), std::string(512, 'y'));
  EXPECT_EQ(q::visible_rows(300, 5), 1u);
  EXPECT_EQ(q::visible_rows(720, 5), 3u);
  // The same height has room for 3 rows, but only 2 messages are queued.
  EXPECT_EQ(q::visible_rows(720, 2), 2u);
  EXPECT_EQ(q::hint(1), "Click to edit");
  EXPECT_EQ(q::hint(2), "Click to edit \u00B7 Drag to reorder");
}

TEST(MentionPopup, HeightRowsAndScrolling) {
  namespace mn = kelvo_desktop::conversation::mentions;
  EXPECT_FLOAT_EQ(mn::list_height(900, 3), 162);
  // Rows are 54 high and the list shows whole ones: 108 is two rows. Even a height of 100 still
  // gets one.
  EXPECT_FLOAT_EQ(mn::list_height(300, 20), 108);
  EXPECT_FLOAT_EQ(mn::list_height(100, 20), 54);
  const mn::Row file = mn::row("@src/a.rs", "@a.rs\nFile \u00B7 src/a.rs");
  EXPECT_EQ(file.title, "@a.rs");
  EXPECT_EQ(file.detail, "File \u00B7 src/a.rs");
  EXPECT_EQ(file.kind, mn::Kind::File);
  // The detail reads like a file's, but the kind is Skill: the leading $ decides.
  EXPECT_EQ(mn::row("$review", "$review\nFile \u00B7 x").kind, mn::Kind::Skill);
  const mn::Row bare = mn::row("@x", "@x");
  EXPECT_EQ(bare.title, "@x");
  EXPECT_EQ(bare.detail, "");
  EXPECT_EQ(bare.kind, mn::Kind::Other);
  // The least movement that shows the row; a visible row keeps the offset.
  EXPECT_EQ(mn::scroll_to(0, 108, 1), 0);
  // Row 3 ends at 4 * 54 = 216, so a view of 108 must start at 108 to show it whole.
  EXPECT_EQ(mn::scroll_to(0, 108, 3), 4 * 54 - 108);
  // Row 1 lies above the view, so its top edge, 54, becomes the offset.
  EXPECT_EQ(mn::scroll_to(200, 108, 1), 54);
}

TEST(QueueMenuAndDrag, EntriesMovesAndPlacement) {
  namespace q = kelvo_desktop::conversation::queue;
  using K = q::MenuEntry::Kind;
  const std::vector<std::uint64_t> ids{7, 8, 9};
  auto kinds = [&](std::uint64_t row) {
    std::vector<K> out;
    // The result is dereferenced unchecked, so row must be one of ids.
    const auto entries = q::menu_entries(ids, row);
    for (const auto& e : *entries) out.push_back(e.kind);
    return out;
  };
  EXPECT_EQ(kinds(7), (std::vector<K>{K::Edit, K::MoveDown}));
  EXPECT_EQ(kinds(9), (std::vector<K>{K::Edit, K::MoveUp}));
  const auto middle = *q::menu_entries(ids, 8);
  ASSERT_EQ(middle.size(), 3u);
  // The id and the flag mean the same as in Drop: the neighbour to land by, and whether to land
  // after it.
  EXPECT_EQ(middle[1], (q::MenuEntry{K::MoveUp, "Move up", 7, false}));
  EXPECT_EQ(middle[2], (q::MenuEntry{K::MoveDown, "Move down", 9, true}));
  EXPECT_EQ(q::menu_entries({7}, 7)->size(), 1u);
  EXPECT_FALSE(q::menu_entries(ids, 5));  // the row left the queue: the menu closes
  // Keys wrap over the entries; a single entry stays selected.
  EXPECT_EQ(q::menu_step(0, -1, 3), 2u);
  EXPECT_EQ(q::menu_step(2, 1, 3), 0u);
  EXPECT_EQ(q::menu_step(0, 1, 1), 0u);
  EXPECT_EQ(q::menu_step(2, 0, 2), 1u);  // a selection left over from a longer menu
  // 12 right of and 16 above the click, kept 8 px inside the window.
  EXPECT_EQ(q::menu_origin(100, 200, 110, 1000, 800), (std::pair<float, float>{112, 184}));
  // Both sides overflow: 990 + 12 is past the window, so the menu's width of 158 and height of 110
  // are counted back from the far edges.
  EXPECT_EQ(q::menu_origin(990, 795, 110, 1000, 800), (std::pair<float, float>{1000 - 8 - 158, 800 - 8 - 110}));
  EXPECT_EQ(q::menu_origin(0, 0, 110, 1000, 800), (std::pair<float, float>{12, 8}));

  // Downwards lands after the target, upwards before it; itself or a gone row asks nothing.
  EXPECT_EQ(q::drop(ids, 7, 9), (q::Drop{9, true}));
  EXPECT_EQ(q::drop(ids, 9, 7), (q::Drop{7, false}));
  EXPECT_FALSE(q::drop(ids, 8, 8));
  EXPECT_FALSE(q::drop(ids, 4, 8));
  EXPECT_EQ(q::pill_width(200), 100);
  EXPECT_EQ(q::pill_width(300), 162);
  // 5 px below the top edge: (15 - 5) x 0.26 per frame up; clamped at the top.
  EXPECT_FLOAT_EQ(q::autoscroll(-50, 100, 105, 100, 105, true), -50 + 2.6F);
  EXPECT_FLOAT_EQ(q::autoscroll(-1, 100, 100, 100, 105, true), 0);
  // The view spans 100 to 205, so 204 is 1 px inside the bottom edge: (15 - 1) x 0.26 down.
  EXPECT_FLOAT_EQ(q::autoscroll(-50, 100, 204, 100, 105, true), -50 - 14 * 0.26F);
  EXPECT_FLOAT_EQ(q::autoscroll(0, 0, 204, 100, 105, true), 0);  // everything fits
  EXPECT_FLOAT_EQ(q::autoscroll(-50, 100, 150, 100, 105, true), -50);
  // The pointer is near the top edge, but with the last flag false the offset stays put.
  EXPECT_FLOAT_EQ(q::autoscroll(-50, 100, 101, 100, 105, false), -50);
}

}  // namespace
