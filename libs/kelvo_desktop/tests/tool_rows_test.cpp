/*
 * Checks the text and layout choices behind the transcript: labels for single tool calls and
 * groups, their status suffixes, the look and spacing of message rows, and the advice after an
 * interrupted turn. The functions under test take plain values and return plain values, so no
 * window or workspace is needed. Small builders make the calls and messages. The kind of a call
 * comes from its title, its is_command flag or its preview lines, and its status then picks the
 * wording.
 */
#include "kelvo_desktop/tool_rows/summary.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/text.hpp"
#include "kelvo_desktop/conversation/rows.hpp"

namespace kelvo_desktop {
namespace {

using conversation::Message;
using conversation::ToolCall;
using conversation::ToolStatus;

ToolCall call(std::string title, ToolStatus status = ToolStatus::Done, std::string subject = "") {
  ToolCall c;
  // Built before title and subject are moved from. command("a") gets the id "Runa", which the
  // group key test relies on.
  c.id = title + subject;
  c.title = std::move(title);
  c.subject = std::move(subject);
  c.status = status;
  return c;
}
// The flag is what sets a command apart from an ordinary call with the title "Run".
ToolCall command(std::string subject, ToolStatus status = ToolStatus::Done) {
  ToolCall c = call("Run", status, std::move(subject));
  c.is_command = true;
  return c;
}
ToolCall edit(std::string title, ToolStatus status) {
  ToolCall c = call(std::move(title), status);
  // A preview line marks the call as an edit; the title carries the file name and the line counts.
  c.preview_lines = {"+a"};
  return c;
}

TEST(ToolSummary, Group) {
  using tool_rows::summary::group;
  // Parts come in a fixed order, not in call order: the integration is last but one in the list
  // and first in the text.
  EXPECT_EQ(group({call("Read"), call("Read"), call("github integration"), command("ls")}),
            "Used github integration \u00b7 Ran 1 command \u00b7 Read 2 files");
  // One running call turns the whole summary into a plain count, which includes finished calls: 3,
  // not 1.
  EXPECT_EQ(group({call("Read"), command("ls", ToolStatus::Running), call("x")}), "Running tools \u00b7 3 calls");
  EXPECT_EQ(group({command("a", ToolStatus::Running)}), "Running tools \u00b7 1 calls");
  // Failed calls add nothing to a summary, so a group with no other calls falls back to a neutral
  // text.
  EXPECT_EQ(group({call("Read", ToolStatus::Failed), command("a", ToolStatus::Failed)}), "Tool calls");
  // An integration is named once however often it was called.
  EXPECT_EQ(group({call("gh integration"), call("gh integration"), call("gh integration", ToolStatus::Failed)}),
            "Used gh integration");
  // "Read skill" is counted apart from file reads, and a title without wording of its own, here
  // "fetch", counts as a tool.
  EXPECT_EQ(group({edit("Edited a (+1 -0)", ToolStatus::Done), edit("Edited b (+2 -0)", ToolStatus::Done),
                   call("Search"), call("List files"), call("Read skill"), call("fetch")}),
            "Read 1 skill \u00b7 Searched 1 pattern \u00b7 Listed 1 folder \u00b7 Made 2 edits \u00b7 Used 1 tool");
}

TEST(ToolSummary, Single) {
  using tool_rows::summary::single;
  // Status picks the verb form: "Running" while it runs, "Ran" when done, "Run" after a failure.
  // Edits use the bare verb for both running and failed, and drop the line counts until they are
  // done. Runs of spaces and line breaks in a subject become one space. Inside a group an
  // integration shows its name and subject instead of a verb.
  struct Case {
    ToolCall call;
    bool in_group;
    const char* want;
  } cases[] = {
      {command("cargo   test\n--all", ToolStatus::Running), false, "Running cargo test --all"},
      {command("ls"), false, "Ran ls"},
      {command("ls", ToolStatus::Failed), false, "Run ls"},
      {call("Search", ToolStatus::Failed, "foo"), false, "Search foo"},
      {call("List files", ToolStatus::Running, "src"), false, "Listing files src"},
      {edit("Edited src/a.rs (+3 -1)", ToolStatus::Running), false, "Edit src/a.rs"},
      {edit("Wrote b.txt (+1 -0)", ToolStatus::Failed), false, "Write b.txt"},
      {edit("Edited src/a.rs (+3 -1)", ToolStatus::Done), false, "Edited src/a.rs (+3 -1)"},
      {call("github integration", ToolStatus::Running, "repo"), false, "Using github integration"},
      {call("github integration", ToolStatus::Failed, "repo"), false, "Use github integration"},
      {call("github integration", ToolStatus::Done, "repo"), true, "github \u00b7 repo"},
      {call(" integration", ToolStatus::Done), false, "Used  integration"},
  };
  for (const Case& c : cases) EXPECT_EQ(single(c.call, c.in_group), c.want) << c.call.title;
}

// A label is one line of at most kMaxLabelChars characters, cut on a
// character boundary with an ellipsis, however long the call's subject.
TEST(ToolSummary, LabelsStopAtTheirBound) {
  using tool_rows::summary::kMaxLabelChars;
  using tool_rows::summary::single;
  // Bytes and characters differ here, so a bound counted in bytes would cut these labels at half
  // their length.
  const std::string e = "\u00e9";  // two bytes
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::size_t room = kMaxLabelChars - 5;  // after "Read "
  // The ellipsis comes on top of the bound. In "many lines" the text before it is 8 + 338 * 3 + 2
  // = 1024 characters, so 338 must be worked out again if the bound changes. An integration's
  // subject stops at its first line break, whereas other subjects run their lines together.
  struct Case {
    const char* name;
    ToolCall call;
    bool in_group;
    std::string want;
  } cases[] = {
      {"short", call("Read", ToolStatus::Done, "notes.txt"), false, "Read notes.txt"},
      {"exactly full", call("Read", ToolStatus::Done, std::string(room, 'x')), false, "Read " + std::string(room, 'x')},
      {"one word too long", call("Read", ToolStatus::Done, std::string(20u << 20, 'x')), false,
       "Read " + std::string(room, 'x') + "\u2026"},
      {"full before a space", call("Read", ToolStatus::Done, std::string(room, 'x') + " y"), false,
       "Read " + std::string(room, 'x') + "\u2026"},
      {"many lines", call("Read", ToolStatus::Running, times("ab\n", 1000)), false,
       "Reading " + times("ab ", 338) + "ab\u2026"},
      {"two-byte characters", call("Read", ToolStatus::Done, times(e, 4000)), false, "Read " + times(e, room) + "\u2026"},
      {"integration subject of lines", call("gh integration", ToolStatus::Done, "first line\nsecond"), true,
       "gh \u00b7 first line\u2026"},
      {"long integration subject", call("gh integration", ToolStatus::Done, times(e, 4000)), true,
       "gh \u00b7 " + times(e, kMaxLabelChars - 5) + "\u2026"},
  };
  for (const Case& c : cases) {
    const std::string got = single(c.call, c.in_group);
    EXPECT_EQ(got, c.want) << c.name;
    // Catches a cut through the middle of a two-byte character.
    EXPECT_TRUE(kelvo_base::is_valid_utf8(got)) << c.name;
  }
}

TEST(ToolSummary, SuffixAndLabel) {
  // The flag is true for failures and false for running. A lone failed call reads "Failed"; in a
  // group the failures are counted, so two out of three give "2 failed".
  EXPECT_EQ(tool_rows::suffix(std::vector{command("a", ToolStatus::Failed)}), (tool_rows::Suffix{"Failed", true}));
  EXPECT_EQ(tool_rows::suffix(std::vector{command("a", ToolStatus::Failed), command("b", ToolStatus::Failed), command("c")}),
            (tool_rows::Suffix{"2 failed", true}));
  EXPECT_EQ(tool_rows::suffix(std::vector{command("a", ToolStatus::Running)}), (tool_rows::Suffix{"Running", false}));
  // A group with a running call gets no suffix, as its summary already says that tools are
  // running.
  EXPECT_FALSE(tool_rows::suffix(std::vector{command("a", ToolStatus::Running), command("b")}));
  EXPECT_EQ(tool_rows::trigger_label("Ran ls", tool_rows::Suffix{"Failed", true}), "Ran ls Failed");
  // The key comes from the first call's id alone, so it stays the same when more calls join the
  // group.
  EXPECT_EQ(tool_rows::group_key({command("a"), command("b")}), "group/Runa");
}

TEST(TranscriptRows, LookPaddingAndChanges) {
  auto make = [](std::string role, std::string text, std::vector<ToolCall> calls = {}) {
    Message out;
    out.role = std::move(role);
    out.text = std::move(text);
    out.tool_calls = std::move(calls);
    return out;
  };
  Message you = make("You", "hi");
  Message kelvo = make("Kelvo", "**hi**");
  Message system = make("System", "note");
  Message plan = make("Plan", "1. a");
  Message tools = make("Tool", "", {command("ls")});
  // The role alone decides the look here: the first flag is set for "You", the second for "System"
  // and "Plan". "Kelvo" and "Plan" are rendered as Markdown.
  EXPECT_EQ(conversation::row_look(you), (conversation::RowLook{true, false, conversation::Body::Plain}));
  EXPECT_EQ(conversation::row_look(kelvo), (conversation::RowLook{false, false, conversation::Body::Markdown}));
  EXPECT_EQ(conversation::row_look(system), (conversation::RowLook{false, true, conversation::Body::Plain}));
  EXPECT_EQ(conversation::row_look(plan), (conversation::RowLook{false, true, conversation::Body::Markdown}));
  EXPECT_EQ(conversation::row_look(tools).body, conversation::Body::Tools);

  EXPECT_EQ(conversation::row_padding(true, 0, false), (conversation::RowPadding{8, 8}));
  EXPECT_EQ(conversation::row_padding(false, 0, false), (conversation::RowPadding{8, 0}));
  EXPECT_EQ(conversation::row_padding(false, 0, true), (conversation::RowPadding{0, 0}));
  EXPECT_EQ(conversation::row_padding(false, 3, false), (conversation::RowPadding{0, 0}));
  // A width of 500 leaves 440, which is 60 less; 1200 would leave 1140 that way but gives 736.
  EXPECT_FLOAT_EQ(conversation::content_width(1200), 736);
  EXPECT_FLOAT_EQ(conversation::content_width(500), 440);

  auto a = std::make_shared<const Message>(you);
  auto b = std::make_shared<const Message>(kelvo);
  auto b2 = std::make_shared<const Message>(make("Kelvo", "**hi** more"));
  // A separate object with equal content, so comparing pointers alone would report a change.
  auto b_same = std::make_shared<const Message>(kelvo);
  // The result is the index of the first differing row. If one list merely continues the other it
  // is the shorter length, and for equal lists it is their size, 2 here.
  EXPECT_EQ(conversation::first_changed({a, b}, {a, b2}), 1u);
  EXPECT_EQ(conversation::first_changed({a, b}, {a, b_same}), 2u);  // same content, new record
  EXPECT_EQ(conversation::first_changed({a}, {a, b}), 1u);
  EXPECT_EQ(conversation::first_changed({}, {a}), 0u);

  // "Ready" hides the activity line only while nothing is working; a failed turn shows it even
  // when idle.
  EXPECT_FALSE(conversation::activity_wanted(false, "Ready"));
  EXPECT_TRUE(conversation::activity_wanted(false, "Turn failed"));
  EXPECT_TRUE(conversation::activity_wanted(true, "Ready"));
}

// A turn the app server's stop cut off: the advice and the marked prompt
// show only while the session says it needs recovery and nothing runs.
TEST(ConversationRows, AnInterruptedTurnIsExplainedAndItsPromptMarked) {
  auto prompt = [](const char* role, const char* text) {
    Message m;
    m.role = role;
    m.text = text;
    return std::make_shared<const Message>(std::move(m));
  };
  // The marked prompt must be the last "You" row, index 2: the note after it is skipped and the
  // earlier prompt at 0 is left alone.
  const std::vector<conversation::SharedMessage> rows = {prompt("You", "first"), prompt("Kelvo", "done"),
                                                         prompt("You", "count the stars"), prompt("System", "note")};
  // An assert, because the next line dereferences the result.
  ASSERT_TRUE(conversation::recovery_advice("Recovery needed", false));
  EXPECT_NE(conversation::recovery_advice("Recovery needed", false)->find("interrupted"), std::string_view::npos);
  EXPECT_EQ(conversation::interrupted_prompt(rows, "Recovery needed", false), 2u);
  struct Case {
    const char* status;
    bool working;
  };
  // The first case has the right status but is still working; the others are idle with a different
  // status. Either one is enough to hide both the advice and the mark.
  for (const Case& c : {Case{"Recovery needed", true}, Case{"Ready", false}, Case{"Turn failed", false},
                        Case{"Interrupt requested \u2014 cleaning up", false}}) {
    EXPECT_FALSE(conversation::recovery_advice(c.status, c.working)) << c.status;
    EXPECT_FALSE(conversation::interrupted_prompt(rows, c.status, c.working)) << c.status;
  }
  // With no "You" row there is nothing to mark, even when recovery is needed.
  EXPECT_FALSE(conversation::interrupted_prompt({prompt("Kelvo", "hello")}, "Recovery needed", false));
}

}  // namespace
}  // namespace kelvo_desktop
