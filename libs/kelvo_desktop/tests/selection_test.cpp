// The transcript selection: its highlight over style runs and the text it
// copies across blocks, lists, tables, links and messages.
#include "kelvo_desktop/markdown/selection.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::markdown::selection {
namespace {

const model::Rgba kSelAccent{1, 1, 1, 1};

conversation::SharedMessage msg(std::string role, std::string text) {
  auto m = std::make_shared<conversation::Message>();
  m->role = std::move(role);
  m->text = std::move(text);
  return m;
}

// The anchor stays at a and the head goes to b, even when b comes first, so a backwards selection
// reaches copy unsorted.
Selection between(Point a, Point b) {
  Selection s;
  s.press(a, false);
  s.drag(b);
  return s;
}

// Treats every message as visible; the predicate is given a message's index.
std::optional<std::string> copied(const Selection& s, const std::vector<conversation::SharedMessage>& ms) {
  return copy(s, ms, [](std::size_t) { return true; }, kSelAccent);
}

TEST(TranscriptSelection, PressDragAndShiftExtend) {
  Selection s;
  s.press({0, 0, 3}, false);
  EXPECT_TRUE(s.empty());  // a click alone selects nothing
  // drag reports whether the head moved, so a drag to the same point is false.
  EXPECT_FALSE(s.drag({0, 0, 3}));
  EXPECT_TRUE(s.drag({1, 0, 2}));
  EXPECT_FALSE(s.empty());
  s.press({2, 0, 0}, true);  // shift keeps the anchor
  EXPECT_EQ(s.anchor, (Point{0, 0, 3}));
  EXPECT_EQ(s.head, (Point{2, 0, 0}));
  s.press({2, 0, 1}, false);
  EXPECT_EQ(s.anchor, (Point{2, 0, 1}));
  s.clear();
  EXPECT_FALSE(s.drag({0, 0, 0}));  // no anchor: a drag does nothing
}

TEST(TranscriptSelection, CopyRebuildsTheSelectedText) {
  // A Point is message, block, offset. In message 1, blocks 0 and 1 are the paragraphs, 2 to 5 the
  // two list items with marker and text apart, 6 to 8 the header cells, 9 to 11 the body cells, 12
  // the link paragraph and 13 the code. Adding a block here shifts the numbers in the cases below.
  const std::vector<conversation::SharedMessage> ms{
      msg("You", "the prompt"),
      msg("Kelvo", "First para.\n\nSecond para.\n\n- item one\n- item two\n\n| a | b | c |\n|---|---|---|\n| 1 | | 3 |\n\n"
                   "See [docs](https://example.com/docs) now.\n\n```\ncode line\n```\n"),
      msg("System", "after"),
  };
  // An offset of 1000 is past the end of its block and stands for the end. A message index past
  // the last one yields no text at all.
  const struct {
    const char* name;
    Point from, to;
    std::optional<std::string> want;
  } cases[] = {
      {"within a plain message", {0, 0, 4}, {0, 0, 10}, "prompt"},
      {"two paragraphs", {1, 0, 6}, {1, 1, 6}, "para.\nSecond"},
      {"a list item with its marker", {1, 2, 0}, {1, 3, 8}, "\u2022 item one"},
      {"a table row, the empty cell keeps its tab", {1, 9, 0}, {1, 11, 1}, "1\t\t3"},
      {"header row then body row", {1, 6, 0}, {1, 11, 1}, "a\tb\tc\n1\t\t3"},
      {"a web link without its arrow", {1, 12, 0}, {1, 12, 1000}, "See docs now."},
      {"code without its final line break", {1, 13, 0}, {1, 13, 1000}, "code line"},
      {"across messages", {0, 0, 4}, {2, 0, 5}, std::nullopt},
      {"backwards equals forwards", {2, 0, 5}, {0, 0, 4}, std::nullopt},
      {"past the last message", {0, 0, 0}, {3, 0, 1}, std::nullopt},
      {"a click", {0, 0, 2}, {0, 0, 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = copied(between(c.from, c.to), ms);
    // For these two, want is not used: just the start and the end of the long text are compared,
    // and both directions must pass the same checks.
    if (std::string(c.name).starts_with("across") || std::string(c.name).starts_with("backwards")) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->starts_with("prompt\nFirst para.\nSecond para.\n\u2022 item one\n")) << c.name << ": " << *got;
      EXPECT_TRUE(got->ends_with("See docs now.\ncode line\nafter")) << c.name << ": " << *got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TranscriptSelection, ToolRowsAndHiddenMessagesCopyNothing) {
  auto tool = std::make_shared<conversation::Message>();
  tool->role = "Tool";
  tool->tool_calls.push_back(conversation::ToolCall{});
  const std::vector<conversation::SharedMessage> ms{msg("You", "before"), tool, msg("Kelvo", "hidden"),
                                                    msg("Kelvo", "answer")};
  const Selection s = between({0, 0, 0}, {3, 0, 6});
  // The tool row and the hidden message leave no blank line behind: one line break joins the two
  // texts.
  EXPECT_EQ(copy(s, ms, [](std::size_t i) { return i != 2; }, kSelAccent), "before\nanswer");
}

}  // namespace
}  // namespace kelvo_desktop::markdown::selection
