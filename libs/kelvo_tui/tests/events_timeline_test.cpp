// The streamed-text animation, the timeline's item rules and the tool detail
// view, on their own.
#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/render.hpp"
#include "kelvo_tui/app/tool_detail.hpp"

namespace {

using namespace std::chrono_literals;
using kelvo_term::Line;
using kelvo_term::Span;
using kelvo_tui::Instant;
using kelvo_tui::app::Theme;
using kelvo_tui::app::ToolDetailModal;
using kelvo_tui::app::timeline::StreamAnimator;
namespace timeline = kelvo_tui::app::timeline;
namespace gradient = kelvo_tui::app::timeline::stream_animation;

// An animator with `pending` characters not yet shown, last ticked at `at`.
StreamAnimator pending_animator(std::size_t pending, Instant at) {
  // total_chars has to agree with the text; with one-byte characters, the number of bytes and of
  // characters is the same. last_delta equal to the clock means the text has just arrived, so the
  // stall rule is not yet due.
  StreamAnimator a;
  a.text.assign(pending, 'x');
  a.total_chars = pending;
  a.clock = at;
  a.last_delta = at;
  return a;
}

TEST(StreamAnimation, PacingByBacklogAndWidth) {
  const Instant t0 = Instant{} + 1h;
  struct Case {
    std::size_t pending;
    std::uint16_t width;
    std::chrono::milliseconds dt;
    std::size_t revealed;
  };
  // The speed depends on the backlog and the width, and the product is cut to whole characters.
  // For 500 pending at width 100, 2 * 100 / 0.38 is about 526 a second, so 10 ms give 5.26 and 5
  // are shown. The 3 pending characters cap a step that would allow 161.
  const Case cases[] = {
      {1000, 100, 10ms, 10},  // floor(0.01 * 4 * 100 / 0.38)
      {500, 100, 10ms, 5},    // 2 * w / 0.38
      {100, 100, 100ms, 16},  // w / 0.62
      {100, 0, 1000ms, 1},    // width 0 counts as 1: max(1 / 0.62, 1) per second
      {3, 100, 1000ms, 3},    // never past the text
  };
  for (const Case& c : cases) {
    StreamAnimator a = pending_animator(c.pending, t0);
    EXPECT_TRUE(a.tick(t0 + c.dt, c.width));
    EXPECT_EQ(a.revealed_chars, c.revealed) << c.pending << " " << c.width;
  }
}

TEST(StreamAnimation, StallsRevealOneAfter620msAndPulsesEveryTenSeconds) {
  const Instant t0 = Instant{} + 1h;
  // The backlog is far larger than all ticks of this test can show, about 12000 characters, so the
  // animation does not run out of text before the second pulse.
  StreamAnimator a = pending_animator(100000, t0);
  a.carry = 0;
  // 1 ms at width 1 owes no whole character, and text arrived just now.
  EXPECT_FALSE(a.tick(t0 + 1ms, 1));
  EXPECT_EQ(a.revealed_chars, 0u);
  // Moving the clock by hand makes the next tick just 1 µs long, so pacing owes nothing. The time
  // since last_delta is then 619.001 ms, still short of the 620 ms of a stall.
  a.clock = t0 + 619ms;
  EXPECT_FALSE(a.tick(t0 + 619ms + std::chrono::microseconds(1), 1));
  // With no carried fraction, the 1.001 ms step at width 1 owes about a hundredth of a character.
  // The one shown next therefore comes from the stall rule alone.
  a.carry = 0;
  EXPECT_TRUE(a.tick(t0 + 620ms + std::chrono::microseconds(2), 1));
  EXPECT_EQ(a.revealed_chars, 1u);
  EXPECT_EQ(a.tail_frames, StreamAnimator::kTailFrames);  // the first reveal starts a pulse
  // A reveal within ten seconds starts none; the running one counts down.
  EXPECT_TRUE(a.tick(t0 + 2s, 100));
  EXPECT_EQ(a.tail_frames, StreamAnimator::kTailFrames - 1);
  // The first pulse began at about 620 ms, so 11.4 seconds have passed and this reveal starts a
  // new one, with the full number of frames.
  EXPECT_TRUE(a.tick(t0 + 12s, 100));
  EXPECT_EQ(a.tail_frames, StreamAnimator::kTailFrames);

  // sync_to_text: the same text changes nothing, a new one shows at once.
  StreamAnimator b = pending_animator(5, t0);
  b.sync_to_text("xxxxx");
  EXPECT_EQ(b.revealed_chars, 0u);
  // The new text is as long as the old one in characters, so a comparison of lengths would miss
  // the change. "héllo" has six bytes but counts as five.
  b.sync_to_text("héllo");
  EXPECT_EQ(b.revealed_chars, 5u);
  EXPECT_EQ(b.total_chars, 5u);
  EXPECT_FALSE(b.tick(t0 + 1s, 80));
  EXPECT_FALSE(b.animating());
}

TEST(StreamAnimation, TheGradientColoursTheTailAcrossLinesAndSpans) {
  const Theme theme = Theme::builtin(std::nullopt, false);
  const kelvo_term::Style plain;
  std::vector<Line> lines{Line("ab"), Line(std::vector<Span>{Span("cd"), Span("ef")})};
  // The tail is counted in characters from the end of the last line backwards: five of the six, so
  // all but "a".
  gradient::apply_gradient_to_tail(lines, 5, theme, 0);
  // "a" untouched; "b" is index 0 of its line, "cdef" indices 0 to 3.
  ASSERT_EQ(lines[0].spans.size(), 2u);
  EXPECT_EQ(lines[0].spans[0].content, "a");
  EXPECT_FALSE(lines[0].spans[0].style.fg);
  EXPECT_EQ(lines[0].spans[1].content, "b");
  EXPECT_EQ(lines[0].spans[1].style.fg, theme.accent);
  ASSERT_EQ(lines[1].spans.size(), 4u);
  // The index runs on across spans, so "e" is 2 and still has the accent, while "f" is 3 and has
  // the softer one.
  EXPECT_EQ(lines[1].spans[2].style.fg, theme.accent);
  EXPECT_EQ(lines[1].spans[3].content, "f");
  EXPECT_EQ(lines[1].spans[3].style.fg, theme.accent_soft);

  // The colour depends on the mode and on the distance along the line. In mode 0 it goes from
  // accent through accent_soft and text to muted; mode 1 has the commentary colour at both indices
  // tried.
  const struct {
    std::uint8_t mode;
    std::size_t index;
    kelvo_term::Color colour;
  } colours[] = {
      {0, 2, theme.accent},  {0, 5, theme.accent_soft}, {0, 9, theme.text}, {0, 10, theme.muted},
      {1, 0, theme.commentary}, {1, 12, theme.commentary}, {2, 4, theme.text}, {2, 5, theme.muted},
      {7, 10, theme.subtle},
  };
  for (const auto& c : colours) {
    std::vector<Span> spans;
    gradient::push_gradient_chars(spans, "é", plain, c.index, theme, c.mode);
    // A two-byte character must stay in one span; splitting by bytes would give two broken ones.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].content, "é");
    EXPECT_EQ(spans[0].style.fg, c.colour) << int(c.mode) << " " << c.index;
  }

  const auto cut = gradient::animated_plain_lines("one\r\ntwo\n", plain);
  ASSERT_EQ(cut.size(), 3u);
  // Only "\n" divides lines, so the "\r" stays in the text. The final "\n" opens a third line,
  // which still has one empty span to read.
  EXPECT_EQ(cut[0].spans[0].content, "one\r");
  EXPECT_EQ(cut[2].spans[0].content, "");
}

std::string lines_of(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "line\n";
  return text;
}

TEST(TimelineItemRules, FoldingAndSelection) {
  EXPECT_FALSE(timeline::item_is_foldable_message(timeline::TimelineItem(timeline::User{{}, lines_of(8), {}})));
  EXPECT_TRUE(timeline::item_is_foldable_message(timeline::TimelineItem(timeline::User{{}, lines_of(9), {}})));
  EXPECT_FALSE(timeline::item_is_foldable_message(timeline::TimelineItem(timeline::System{""})));
  timeline::ToolTimelineTool tool;
  tool.output = lines_of(40);
  // Length alone does not make an item foldable: a tool call with 40 lines of output is not a
  // message in this sense.
  EXPECT_FALSE(timeline::item_is_foldable_message(timeline::TimelineItem(tool)));

  for (const bool folding : {false, true}) {
    timeline::TimelineState state(true, folding, 3.0F);
    // The items are, by index: 0 a nine-line prompt, 1 an eight-line prompt, 2 an error, 3 a
    // notice, 4 a tool call.
    state.push_prompt(lines_of(9));
    state.push_prompt(lines_of(8));
    state.push_error("one line");
    state.push_notice("one line");
    state.record_tool_requested("c1", "shell", "{}");
    std::vector<std::size_t> selectable;
    for (std::size_t i = 0; i < state.items().size(); ++i) {
      if (state.is_focusable(i)) selectable.push_back(i);
    }
    // The error and the tool call can be selected either way. The long prompt joins them only with
    // folding on, and the eight-line one, too short to fold, does not.
    EXPECT_EQ(selectable, folding ? (std::vector<std::size_t>{0, 2, 4}) : (std::vector<std::size_t>{2, 4}));
  }
}

TEST(TimelineItemRules, AgentSwarmChildrenFromTheResult) {
  const auto rows = timeline::agent_swarm_result_summary(
      "summary\n  <subagent outcome=\"complete\" item=\"fix &amp;lt;b&amp;gt;\"/>\n"
      "<subagent agent_id=\"a-1\" item=\"say &quot;hi&quot;\">\n<subagents>\nnot <subagent");
  // A line counts if it begins with "<subagent" after its indent. That includes "<subagents>",
  // which gives the third row with no attributes, but not the last line, where the tag comes
  // later.
  ASSERT_EQ(rows.size(), 3u);
  // Entities are decoded once: "&amp;lt;" becomes "&lt;" and must not go on to become "<".
  EXPECT_EQ(rows[0], (timeline::AgentSwarmChildRow{"complete", "fix &lt;b&gt;", std::nullopt}));
  EXPECT_EQ(rows[1], (timeline::AgentSwarmChildRow{"unknown", "say \"hi\"", "a-1"}));
  EXPECT_EQ(rows[2], (timeline::AgentSwarmChildRow{"unknown", std::nullopt, std::nullopt}));
}

kelvo_term::KeyEvent key(kelvo_term::KeyCode::Kind kind, char32_t ch = 0) {
  kelvo_term::KeyEvent k;
  k.code.kind = kind;
  k.code.ch = ch;
  return k;
}

TEST(ToolDetailView, KeysScrollPanWrapAndToggle) {
  using K = kelvo_term::KeyCode::Kind;
  ToolDetailModal modal(timeline::ToolDetail{}, 3.0F, true);
  modal.scroll = 5;
  modal.handle_key(key(K::PageUp));
  // A page is more than five lines, and the scroll stops at 0 instead of wrapping below it.
  EXPECT_EQ(modal.scroll, 0);
  modal.scroll = 65530;
  modal.handle_key(key(K::PageDown));
  // The scroll stops at 65535, the largest 16-bit value, where a plain addition would wrap round
  // to the top.
  EXPECT_EQ(modal.scroll, 65535);
  modal.handle_key(key(K::Char, U'k'));
  EXPECT_EQ(modal.scroll, 65534);
  // Left and Right pan only without wrapping; "w" always resets the pan.
  modal.handle_key(key(K::Right));
  EXPECT_EQ(modal.pan, 0);
  modal.handle_key(key(K::Char, U'W'));
  EXPECT_FALSE(modal.wrap);
  modal.handle_key(key(K::Right));
  modal.handle_key(key(K::Right));
  modal.handle_key(key(K::Left));
  // Two steps right and one left leave one step of 8 columns.
  EXPECT_EQ(modal.pan, 8);
  modal.handle_key(key(K::Char, U'w'));
  EXPECT_EQ(modal.pan, 0);
  // "o" twice comes back to the full view at the top.
  modal.handle_key(key(K::Char, U'o'));
  EXPECT_TRUE(modal.output_only);
  modal.scroll = 9;
  modal.handle_key(key(K::Char, U'O'));
  EXPECT_FALSE(modal.output_only);
  EXPECT_EQ(modal.scroll, 0);
  // The result tells whether the view stays open: an unknown key is swallowed and keeps it, and
  // only Esc of these two closes it.
  EXPECT_TRUE(modal.handle_key(key(K::Char, U'z')));
  EXPECT_FALSE(modal.handle_key(key(K::Esc)));
}

TEST(ToolDetailView, WheelStepsAccelerate) {
  ToolDetailModal modal(timeline::ToolDetail{}, 3.0F, true);
  const Instant t0 = Instant{} + 1h;
  modal.scroll = 100;
  modal.handle_mouse(kelvo_term::MouseEvent::Kind::ScrollUp, t0);
  // The first step has no earlier one to speed it up, so it is the plain 3 given to the
  // constructor.
  EXPECT_EQ(modal.scroll, 97);
  modal.handle_mouse(kelvo_term::MouseEvent::Kind::ScrollUp, t0 + 40ms);
  // 40 ms after the first step in the same direction, 3.7875 rounds to 4, so 97 becomes 93.
  EXPECT_EQ(modal.scroll, 93);  // 3 + 3 * 0.35 * 0.75, rounded
  modal.handle_mouse(kelvo_term::MouseEvent::Kind::ScrollUp, t0 + 240ms);
  // 200 ms after the last step the speed-up is gone and the step is 3 again.
  EXPECT_EQ(modal.scroll, 90);
  modal.handle_mouse(kelvo_term::MouseEvent::Kind::ScrollDown, t0 + 250ms);
  // Only 10 ms have passed, but the direction changed, so the step is not accelerated.
  EXPECT_EQ(modal.scroll, 93);
  // A key resets the acceleration.
  modal.handle_key(key(kelvo_term::KeyCode::Kind::Down));
  EXPECT_FALSE(modal.wheel.last_at);
  EXPECT_FALSE(modal.wheel.last_direction);
}

std::string screen(const timeline::ToolDetail& detail, bool output_only = false) {
  ToolDetailModal modal(detail, 3.0F, false);
  modal.output_only = output_only;
  kelvo_term::Buffer buf(kelvo_term::Rect{0, 0, 60, 20});
  kelvo_tui::app::render_tool_detail_modal(buf, buf.area(), modal, Theme::builtin(std::nullopt, false));
  return buf.plain_text();
}

TEST(ToolDetailView, SectionsOfTheBody) {
  timeline::ToolDetail shell;
  shell.title = "Shell";
  shell.call_id = "c1";
  shell.command = "ls\tx";
  shell.arguments = R"({"workdir":"/tmp","timeout":5})";
  shell.running = true;
  const std::string full = screen(shell);
  EXPECT_NE(full.find(" Shell · running "), std::string::npos) << full;
  // The tab is drawn as four spaces; the desktop panel below keeps it as a tab.
  EXPECT_NE(full.find("$ ls    x"), std::string::npos) << full;
  EXPECT_NE(full.find("workdir: \"/tmp\""), std::string::npos);
  EXPECT_NE(full.find("timeout: 5"), std::string::npos);
  EXPECT_NE(full.find("Waiting for output…"), std::string::npos);
  EXPECT_NE(full.find("Esc close   o output   ↑↓ scroll   w unwrap"), std::string::npos) << full;
  const std::string output_only = screen(shell, true);
  EXPECT_EQ(output_only.find("Command"), std::string::npos);
  // The hint names what "o" would switch to, so it changes from "output" to "details".
  EXPECT_NE(output_only.find("o details"), std::string::npos);

  timeline::ToolDetail failed;
  failed.title = "Error";
  failed.failed = true;
  failed.arguments = "[1, 2]";
  const std::string body = screen(failed);
  EXPECT_NE(body.find("failed"), std::string::npos);
  EXPECT_NE(body.find("[1, 2]"), std::string::npos);  // not an object: verbatim
  EXPECT_NE(body.find("Response body"), std::string::npos);
  // A call that has ended without output says so, where the running one above says it is waiting.
  EXPECT_NE(body.find("No output"), std::string::npos);

  ToolDetailModal modal(shell, 3.0F, false);
  modal.detail.output = "done";
  const auto panel = modal.native();
  EXPECT_EQ(panel.title, "Shell");
  // The desktop body is the raw command, arguments and output joined by line ends, with the JSON
  // as it was given and not split into one line per key.
  EXPECT_EQ(panel.body, "ls\tx\n" + *shell.arguments + "\ndone");
  ASSERT_EQ(panel.keys.size(), 1u);
  EXPECT_EQ(panel.keys[0].label, "Toggle output only");
}

}  // namespace
