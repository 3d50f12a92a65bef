// The panels and help around the composer: the shortcuts dialog and hints,
// the event log, attachments and queued-input panels, the welcome logo and
// the plan panel, drawn headless into a cell buffer, and the keys and tool
// results that drive them through the application.
#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/frame/panels.hpp"
#include "kelvo_tui/app/frame/welcome.hpp"
#include "kelvo_tui/app/plan_panel.hpp"
#include "kelvo_tui/app/shortcuts.hpp"
#include "kelvo_tui/app/state.hpp"
#include "scripted_client.hpp"

namespace {

using kelvo_term::Buffer;
using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_tui::app::PlanItem;
using kelvo_tui::app::PlanItemStatus;
using kelvo_tui::app::PlanPanelState;
using kelvo_tui::app::Theme;
using kelvo_tui::app::TuiApp;
namespace frame = kelvo_tui::app::frame;
namespace shortcuts = kelvo_tui::app::shortcuts;

// The tests pass this theme to the renderers and also compare cell colours with its fields, so
// they check which theme entry was used and not a fixed colour value.
const Theme kTheme = Theme::builtin(true, true);

// Splits the plain text at newlines, so an index equals a screen row when the buffer starts at y
// 0. The rows are UTF-8 strings: substr offsets count bytes, which differ from cells once a border
// or glyph comes before them.
std::vector<std::string> rows_of(const Buffer& buf) {
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Strips spaces and nothing else, so a row that ends in a border keeps its inner padding.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Draws into a buffer at the origin and right-trims the rows, so expected strings need no padding
// and rows left blank become empty strings. Styles are lost here; tests that check colours or
// modifiers render into their own Buffer.
std::vector<std::string> drawn(const kelvo_term::Paragraph& paragraph, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  paragraph.render(buf.area(), buf);
  std::vector<std::string> rows;
  for (std::string& row : rows_of(buf)) rows.push_back(rtrim(std::move(row)));
  return rows;
}

// The argument counts cells. Each "─" takes three bytes, so rule(33) is 99 bytes long.
std::string rule(std::size_t cells) {
  std::string out;
  for (std::size_t i = 0; i < cells; ++i) out += "─";
  return out;
}

KeyEvent key(char32_t c, std::uint8_t mods = kelvo_term::kNone) { return KeyEvent{KeyCode::character(c), mods}; }

// --- shortcuts

TEST(Shortcuts, HelpTextHintsAndTheOpeningKey) {
  const std::string text = shortcuts::help_text();
  // rfind with position 0 can match only at the start, which makes this a starts-with check.
  EXPECT_EQ(text.rfind("Global\n?    show shortcuts\nctrl+p    settings and menus\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("\n\nTodos\nctrl+t    toggle todos")) << text;
  EXPECT_NE(text.find("exit\n\nComposer\nenter    send"), std::string::npos);
  // Both totals are pinned, so adding or removing a shortcut or a group means changing these
  // numbers as well.
  std::size_t rows = 0;
  for (const auto& group : shortcuts::help_groups()) rows += group.shortcuts.size();
  EXPECT_EQ(shortcuts::help_groups().size(), 7u);
  EXPECT_EQ(rows, 35u);

  // Passing true as the second argument adds the ctrl+t hint at the end of the list. The first
  // argument picks the hints that come before "? shortcuts".
  EXPECT_EQ(shortcuts::composer_hints(shortcuts::HintMode::Timeline, true),
            (std::vector<std::string>{"j/k navigate", "enter expand", "? shortcuts", "ctrl+t toggle todos"}));
  EXPECT_EQ(shortcuts::composer_hints(shortcuts::HintMode::Running, false),
            (std::vector<std::string>{"tab queue", "? shortcuts"}));
  EXPECT_EQ(shortcuts::composer_hints(shortcuts::HintMode::Idle, false), (std::vector<std::string>{"? shortcuts"}));

  // Shift has to be accepted because on many keyboard layouts "?" is typed with Shift and a
  // terminal may report it. Control or Alt makes it a different key, and both flags must be true
  // for the dialog to open.
  EXPECT_TRUE(shortcuts::should_open_shortcuts_dialog(key(U'?'), true, true));
  EXPECT_TRUE(shortcuts::should_open_shortcuts_dialog(key(U'?', kelvo_term::kShift), true, true));
  EXPECT_FALSE(shortcuts::should_open_shortcuts_dialog(key(U'?', kelvo_term::kControl), true, true));
  EXPECT_FALSE(shortcuts::should_open_shortcuts_dialog(key(U'?', kelvo_term::kAlt), true, true));
  EXPECT_FALSE(shortcuts::should_open_shortcuts_dialog(key(U'?'), false, true));
  EXPECT_FALSE(shortcuts::should_open_shortcuts_dialog(key(U'?'), true, false));
}

TEST(Shortcuts, CycleModeRowFollowsARebinding) {
  // Configured keys replace the default instead of joining it: both new keys share one row,
  // separated by " / ", and shift+tab disappears from the text.
  auto config = kelvo_tui::keymap::Keymap::from_config({{"mode/cycle", {"ctrl+y", "f2"}}});
  const std::string text = shortcuts::help_text(config.keymap);
  EXPECT_NE(text.find("\nctrl+y / f2    cycle mode\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("shift+tab    cycle mode"), std::string::npos);
}

TEST(Shortcuts, DialogSizeAndPlacement) {
  struct Case {
    Rect area;
    Rect box;
  };
  // The 50 by 10 area loses four cells on the left and right and two rows above and below, giving
  // 42 by 6 at (4, 2). The 100 by 40 area could hold 92 by 36 with those margins but gets 86 by
  // 28, centred at (100 - 86) / 2 = 7 and (40 - 28) / 2 = 6. Six cells are fewer than the margins
  // need, so the width stops at 1; an area of width 0 gives a box of width 0.
  for (const Case& c : {Case{{0, 0, 100, 40}, {7, 6, 86, 28}}, Case{{0, 0, 50, 10}, {4, 2, 42, 6}},
                        Case{{0, 0, 6, 10}, {2, 2, 1, 6}}, Case{{3, 1, 0, 10}, {3, 3, 0, 6}}}) {
    EXPECT_EQ(shortcuts::shortcuts_dialog_area(c.area), c.box);
  }
}

TEST(Shortcuts, DialogOverTheFrame) {
  Buffer buf(Rect{0, 0, 100, 40});
  // Text placed inside the future box, at row 10 from x 10, so that a later check can tell whether
  // the dialog clears the cells it covers.
  buf.set_stringn(10, 10, "underneath underneath", 30, {});
  shortcuts::render_shortcuts_dialog(buf, buf.area(), kTheme);
  const std::vector<std::string> rows = rows_of(buf);
  EXPECT_NE(rows[6].find(" shortcuts  [?] "), std::string::npos) << rows[6];
  // Rows past the left border ("│" is three bytes).
  const auto inside = [&](std::size_t row) { return rtrim(rows[row].substr(10)); };
  // Seven spaces and a three-byte border make ten bytes, which is where the helper above starts
  // its cut.
  EXPECT_EQ(rows[7].substr(0, 10), std::string(7, ' ') + "│");
  EXPECT_EQ(inside(7), "Global                                                                              │");
  EXPECT_EQ(inside(8).rfind("  ?                 show shortcuts   ", 0), 0u) << rows[8];
  // A key of 18 characters runs into its description.
  EXPECT_NE(rows[11].find("left (empty input)agent overview"), std::string::npos) << rows[11];
  // Row 10 must hold dialog content alone; without clearing, the earlier text would show through
  // between keys and descriptions.
  EXPECT_EQ(rows_of(buf)[10].find("underneath"), std::string::npos);
  // Footer on the last inner row.
  EXPECT_EQ(inside(32).rfind("Esc close   ? close   Enter close   ", 0), 0u) << rows[32];
  // The box starts at row 6 and is 28 high, so its bottom border is on row 6 + 28 - 1 = 33.
  EXPECT_EQ(rows[33].substr(0, 10), std::string(7, ' ') + "╰");
  // Key column: bold text on the key background; descriptions muted.
  const auto& key_cell = buf.at(10, 8);
  // The left border is at x 7 and keys are indented by two cells, so x 10 is the first key cell.
  // Row 8 is the first shortcut, after the border on row 6 and the group title on row 7.
  EXPECT_EQ(key_cell.fg, kTheme.text);
  EXPECT_EQ(key_cell.bg, kTheme.dialog_key_bg);
  EXPECT_TRUE((key_cell.modifier & Modifier::Bold) == Modifier::Bold);
  // Descriptions begin 18 cells after the key, at 10 + 18 = 28.
  EXPECT_EQ(buf.at(28, 8).fg, kTheme.muted);
}

// --- event log, attachments, queued inputs

TEST(Panels, EventLogShowsTheNewestSixOrAnItalicPlaceholder) {
  std::deque<std::string> events;
  for (int i = 1; i <= 12; ++i) events.push_back("message " + std::to_string(i));
  // Eight rows leave room for seven messages under the title, yet six are expected, so the limit
  // does not come from the height. Of twelve events, 7 to 12 remain, oldest first.
  std::vector<std::string> rows = drawn(frame::event_log_panel(events, kTheme), 40, 8);
  EXPECT_EQ(rows[0], " events ────────────────────────────────");
  EXPECT_EQ(rows[1], "• message 7");
  EXPECT_EQ(rows[6], "• message 12");

  // Rendered directly because drawn() returns text alone and the italic, muted style is checked
  // too.
  Buffer buf(Rect{0, 0, 30, 3});
  frame::event_log_panel({}, kTheme).render(buf.area(), buf);
  EXPECT_EQ(rtrim(rows_of(buf)[1]), "No events yet.");
  EXPECT_TRUE((buf.at(0, 1).modifier & Modifier::Italic) == Modifier::Italic);
  EXPECT_EQ(buf.at(0, 1).fg, kTheme.muted);
}

TEST(Panels, AttachmentsBarShowsTheLastThreeAndCountsTheRest) {
  std::vector<frame::AttachmentRow> rows;
  for (int i = 1; i <= 5; ++i) rows.push_back({"a" + std::to_string(i) + ".png", "/tmp/a" + std::to_string(i) + ".png"});
  rows.push_back({"Saved image", std::nullopt});
  // Six rows are passed and the last three are shown, which leaves 6 - 3 = 3 for the count. A row
  // without a path shows its label alone. The title takes 17 cells and the rule fills the other 33
  // of 50.
  EXPECT_EQ(drawn(frame::attachments_panel(rows, kTheme), 50, 5),
            (std::vector<std::string>{" attached images " + rule(33), "image a4.png  /tmp/a4.png",
                                      "image a5.png  /tmp/a5.png", "image Saved image", "+3 more images"}));
  // Four rows leave one hidden, which needs the singular "image".
  rows.resize(4);
  EXPECT_EQ(drawn(frame::attachments_panel(rows, kTheme), 50, 5)[4], "+1 more image");

  Buffer buf(Rect{0, 0, 40, 4});
  const auto buttons = frame::draw_attachment_buttons(buf, buf.area(), 5, kTheme);
  ASSERT_EQ(buttons.size(), 3u);
  // The index refers to the full attachment list and not to the visible position: with five
  // attachments the first visible one is number 2, counted from 0. Removing by visible position
  // would hit the wrong image.
  EXPECT_EQ(buttons[0].attachment, 2u);
  // The button is three cells wide and ends at the right edge, so x is 40 - 3 = 37; y is 1 because
  // row 0 is the panel title.
  EXPECT_EQ(buttons[0].area, (Rect{37, 1, 3, 1}));
  EXPECT_EQ(rows_of(buf)[1].substr(37), "[x]");
  EXPECT_EQ(buf.at(37, 1).fg, kTheme.error);
}

TEST(Panels, QueuedInputsCarryQueuePositionsAndTheHover) {
  std::vector<std::string> prompts;
  for (int i = 1; i <= 7; ++i) prompts.push_back("prompt " + std::to_string(i));
  // Seven prompts on five rows: the heading, three prompts and a count of the remaining 7 - 3 = 4.
  const std::vector<std::string> rows = drawn(frame::queued_inputs_panel(prompts, kTheme), 80, 5);
  EXPECT_EQ(rows[0], "Queued follow-up inputs  enter queues while running");
  EXPECT_EQ(rows[1].rfind("↳ prompt 1  #1", 0), 0u);
  EXPECT_EQ(rows[4], "↳ ... 4 more queued inputs");

  // Shown prompts at queue positions 0, 2, 3 (another thread's at 1).
  Buffer buf(Rect{0, 0, 60, 5});
  // The 2 is a queue position, not a screen row; it is matched against the row field of the
  // buttons.
  const std::optional<frame::HoveredQueuedButton> hovered{{2, frame::QueuedPromptButton::Kind::Steer}};
  const auto buttons = frame::draw_queued_buttons(buf, buf.area(), {0, 2, 3}, hovered, kTheme);
  // Three prompts with three buttons each. They come prompt by prompt, so buttons 3 to 5 belong to
  // queue position 2 and button 8 to position 3.
  ASSERT_EQ(buttons.size(), 9u);
  EXPECT_EQ(buttons[3].row, 2u);
  EXPECT_EQ(buttons[8].row, 3u);
  // Comparing two booleans checks both directions: the hovered button must have the highlight
  // background and the other eight must not.
  for (const auto& b : buttons) {
    const auto& cell = buf.at(b.area.x, b.area.y);
    const bool is_hovered = b.row == 2 && b.kind == frame::QueuedPromptButton::Kind::Steer;
    EXPECT_EQ(cell.bg == kTheme.dialog_key_bg, is_hovered) << b.row;
  }
  EXPECT_TRUE(rtrim(rows_of(buf)[2]).ends_with("edit  steer  del"));
}

// --- welcome

TEST(Welcome, LogoGrowsThenSettles) {
  kelvo_tui::app::Welcome welcome;
  // Each area is one short in one dimension, since 11 by 5 is enough at the end of this test.
  // Drawing into them must not start the animation, or the logo would already have aged when the
  // terminal grows.
  for (Rect small : {Rect{0, 0, 10, 20}, Rect{0, 0, 40, 4}}) {
    Buffer buf(small);
    frame::render_welcome(welcome, buf, small, kTheme, 7);
    EXPECT_FALSE(welcome.first_frame);
  }
  // The buffer is new on each call while the welcome state is shared, so differences between calls
  // come from the tick alone. The sampled cell (8, 4) is the last dash to the left of the star,
  // which is at x 9.
  const auto at = [&](std::uint64_t tick) {
    Buffer buf(Rect{0, 0, 20, 10});
    frame::render_welcome(welcome, buf, buf.area(), kTheme, tick);
    // The pair holds its own copy of the cell, so the result stays valid after the local buffer is
    // gone.
    return std::pair(rows_of(buf), buf.at(8, 4));
  };
  auto [rows, centre] = at(100);
  // The first render that fits stores its tick, and later growth counts from there: ticks 102, 104
  // and 105 below are ages 2, 4 and 5.
  EXPECT_EQ(welcome.first_frame, 100u);
  EXPECT_EQ(rows[4], "     ────✦────      ");
  EXPECT_EQ(rtrim(rows[3]), "");
  EXPECT_EQ(centre.fg, kTheme.accent_soft);
  EXPECT_TRUE((centre.modifier & Modifier::Bold) == Modifier::Bold);
  // At age 2 the inner spokes have appeared next to the bar while the outer rows are still blank;
  // age 4 adds those.
  rows = at(102).first;
  EXPECT_EQ(rtrim(rows[3]), "        ╲│╱");
  EXPECT_EQ(rtrim(rows[2]), "");
  rows = at(104).first;
  EXPECT_EQ(rtrim(rows[2]), "       ╲ │ ╱");
  EXPECT_EQ(rtrim(rows[6]), "       ╱ │ ╲");
  // At age 5 the logo has settled, and the accent colour and bold are gone.
  centre = at(105).second;
  EXPECT_EQ(centre.fg, kTheme.muted);
  EXPECT_FALSE((centre.modifier & Modifier::Bold) == Modifier::Bold);

  kelvo_tui::app::Welcome exact;
  Buffer fit(Rect{0, 0, 11, 5});
  frame::render_welcome(exact, fit, fit.area(), kTheme, 0);
  // Age 4 is reached only if tick 0 was stored as a real first frame. If 0 were taken for "not
  // started", this call would begin the animation again and row 0 would be blank.
  frame::render_welcome(exact, fit, fit.area(), kTheme, 4);
  EXPECT_EQ(rows_of(fit)[0], "   ╲ │ ╱   ");
}

// --- plan panel

TEST(PlanPanel, ReadsTheToolOutput) {
  PlanPanelState plan;
  // Steps that survive start with a dash and a space, name a known lower-case status and have text
  // after the colon. Indentation, carriage returns and outer spaces are stripped, and the split is
  // at the first colon, so "fix: the second colon stays" remains whole. Other lines are dropped
  // silently.
  plan.replace_from_update_plan_output(
      "Explanation first\r\n"
      "  - in_progress:  write the parser \r\n"
      "- pending: fix: the second colon stays\n"
      "- Pending: capitalised\n- done: unknown\n* pending: star\n-pending: glued\n- blocked:\n- blocked: \n"
      "- completed: ship\n- blocked: wait");
  EXPECT_EQ(plan.items, (std::vector<PlanItem>{{"write the parser", PlanItemStatus::InProgress},
                                                {"fix: the second colon stays", PlanItemStatus::Pending},
                                                {"ship", PlanItemStatus::Completed},
                                                {"wait", PlanItemStatus::Blocked}}));
  EXPECT_TRUE(plan.visible);
  // The native form puts a status glyph and two spaces before each step, and is empty while the
  // panel is hidden even though the items are still there.
  EXPECT_EQ(plan.native_steps(), (std::vector<std::string>{"●  write the parser", "○  fix: the second colon stays",
                                                           "✓  ship", "×  wait"}));
  plan.visible = false;
  EXPECT_TRUE(plan.native_steps().empty());
  // Output without any step replaces the plan with nothing, and the panel hidden just before must
  // not reappear.
  plan.replace_from_update_plan_output("nothing here");
  EXPECT_TRUE(plan.items.empty());
  EXPECT_FALSE(plan.visible);
}

TEST(PlanPanel, LinesCounterAndMiddleCut) {
  const std::string long_step = std::string(68, 'a') + "MIDDLE" + std::string(67, 'z');  // 141
  // The dots take 3 of 140 cells and leave 137, split as 68 on the left and 69 on the right, so
  // the odd cell goes to the right: "LE" and 67 z.
  EXPECT_EQ(kelvo_tui::app::truncate_middle(long_step, 140), std::string(68, 'a') + "...LE" + std::string(67, 'z'));
  EXPECT_EQ(kelvo_tui::app::truncate_middle(long_step.substr(1), 140), long_step.substr(1));
  // Four minus the dots leaves one, which goes to the right side. Counting bytes instead would cut
  // the two-byte é.
  EXPECT_EQ(kelvo_tui::app::truncate_middle("ééééé", 4), "...é");
  // Cells, cut between whole graphemes on both sides; a wide character at
  // either cut is dropped, so the result may be a cell short.
  struct MiddleCase {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // For the Japanese text at 9, six cells remain, three per side, and each side fits one wide
  // character, so the result is 7 cells. The full-width letters at 10 leave 3 and 4, which fit one
  // and two letters. An e with its combining accent counts as one cell and must stay together.
  for (const MiddleCase& c : std::vector<MiddleCase>{
           {"漢字かな交じり文", 16, "漢字かな交じり文"},
           {"漢字かな交じり文", 9, "漢...文"},
           {"ＡＢＣＤＥＦ", 10, "Ａ...ＥＦ"},
           {"🎉🚀✅🎉🚀", 7, "🎉...🚀"},
           {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 5, "e\u0301...e\u0301"},
           {"שלום עולם", 7, "של...לם"},
       }) {
    EXPECT_EQ(kelvo_tui::app::truncate_middle(c.text, c.max), c.want) << c.text << " at " << c.max;
  }

  std::vector<PlanItem> items;
  for (int i = 1; i <= 12; ++i) items.push_back({"step " + std::to_string(i), PlanItemStatus::Pending});
  // Eight steps and a counting row: 12 - 8 = 4 are left over.
  std::vector<std::string> rows = drawn(kelvo_tui::app::render_plan_panel(items, kTheme), 30, 9);
  EXPECT_EQ(rows[0], "  ◇ step 1");
  EXPECT_EQ(rows[8], "  › 4 more todos");
  // The ninth step would fit on the ninth row, but the cap of eight still applies and the row says
  // how many are hidden.
  items.resize(9);
  EXPECT_EQ(drawn(kelvo_tui::app::render_plan_panel(items, kTheme), 30, 9)[8], "  › 1 more todo");

  items.resize(12);
  // The counter text "│ 12 ◇ │" is eight cells wide, but the area covers seven, columns 32 to 38,
  // and leaves out the last column, 39.
  EXPECT_EQ(kelvo_tui::app::plan_counter_area(Rect{0, 5, 40, 4}, items), (Rect{32, 5, 7, 1}));
  // No area is returned when the row is too narrow, the height is zero or the plan is empty, so
  // callers must test the result before using it.
  EXPECT_FALSE(kelvo_tui::app::plan_counter_area(Rect{0, 5, 7, 4}, items));
  EXPECT_FALSE(kelvo_tui::app::plan_counter_area(Rect{0, 5, 40, 0}, items));
  EXPECT_FALSE(kelvo_tui::app::plan_counter_area(Rect{0, 5, 40, 4}, {}));

  struct Case {
    std::vector<PlanItemStatus> statuses;
    std::string glyph;
    kelvo_term::Color colour;
    bool bold;
  };
  using S = PlanItemStatus;
  // One glyph sums up the whole plan. A blocked step wins over one in progress, the check mark
  // needs every step completed, and completed steps mixed with pending ones still show the plain
  // pending glyph.
  for (const Case& c : {Case{{S::Blocked, S::InProgress, S::Pending}, "×", kTheme.error, true},
                        Case{{S::Completed, S::Completed}, "✓", kTheme.mode_accept_all, true},
                        Case{{S::Completed, S::InProgress}, "◆", kTheme.tool_secondary, true},
                        Case{{S::Pending, S::Completed}, "◇", kTheme.subtle, false}}) {
    std::vector<PlanItem> plan;
    for (S s : c.statuses) plan.push_back({"x", s});
    Buffer buf(Rect{0, 0, 10, 1});
    kelvo_tui::app::render_plan_counter(plan, kTheme).render(buf.area(), buf);
    EXPECT_EQ(rtrim(rows_of(buf)[0]), "│ " + std::to_string(plan.size()) + " " + c.glyph + " │");
    // With a one-digit count the glyph is at x 4, after the border, a space, the digit and another
    // space.
    EXPECT_EQ(buf.at(4, 0).fg, c.colour);
    EXPECT_EQ((buf.at(4, 0).modifier & Modifier::Bold) == Modifier::Bold, c.bold);
  }
}

// --- through the application

class NoEvents final : public kelvo_app_client::AppEventReceiver {
 public:
  kelvo_base::Task<kelvo_api::events::EventRecvResult> recv() override { co_return try_recv(); }
  kelvo_api::events::EventRecvResult try_recv() override { return kelvo_api::events::EventRecvResult::empty(); }
};

// Runs the startup coroutine to its end against the scripted client. The runtime is local to this
// call, and the returned app outlives it.
std::unique_ptr<TuiApp> new_app() {
  auto client = kelvo_tui::testing::new_thread_client("0123456789abcdef", "/work", "low");
  kelvo_base::Runtime runtime;
  return runtime.block_on(TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), "",
                                                   kelvo_tui::app::tui_startup::New{}, nullptr));
}

// Blocks until the key is fully handled, so a test can check the app's state on the next
// statement.
void press(TuiApp& app, KeyEvent k) {
  kelvo_base::Runtime runtime;
  runtime.block_on(app.handle_key_event(k));
}

// Draws one whole frame. The plan test reads the counter's hit area from the app after calling
// this, so the order of drawing and checking matters there.
std::vector<std::string> frame_rows(TuiApp& app, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  kelvo_term::Frame f(buf, buf.area());
  app.render(f);
  return rows_of(buf);
}

// Matches anywhere in a row, so leading spaces in the text say nothing about the column.
bool has_row(const std::vector<std::string>& rows, std::string_view text) {
  for (const auto& row : rows) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PanelsInTheApp, PlanToolResultFillsThePanelAndCtrlTTogglesIt) {
  std::unique_ptr<TuiApp> app = new_app();
  // Without a plan Ctrl+T does nothing.
  press(*app, key(U't', kelvo_term::kControl));
  // Toggling with a plan logs an event, so an empty log shows that the key was ignored.
  EXPECT_TRUE(app->recent_events.empty());

  // The completion carries an id but no tool name, so the request has to be recorded first for the
  // result to be recognised as a plan update.
  app->record_tool_requested_with_id("call_1", "update_plan", "{}");
  app->record_tool_completed("call_1", false, std::string("- completed: read\n- in_progress: write\n- pending: test"));
  ASSERT_EQ(app->plan_panel.items.size(), 3u);
  EXPECT_TRUE(app->plan_panel.visible);
  // A failed update keeps the plan.
  app->record_tool_requested_with_id("call_2", "update_plan", "{}");
  app->record_tool_completed("call_2", true, std::string("- pending: other"));
  EXPECT_EQ(app->plan_panel.items.size(), 3u);

  std::vector<std::string> rows = frame_rows(*app, 80, 30);
  EXPECT_TRUE(has_row(rows, "  ◆ write"));
  EXPECT_TRUE(has_row(rows, "│ 3 ◆ │"));
  EXPECT_TRUE(has_row(rows, "? shortcuts  ctrl+t toggle todos"));
  ASSERT_TRUE(app->plan_counter_hit_area);
  // One less than the seven cells of "│ 3 ◆ │", as in the area test above.
  EXPECT_EQ(app->plan_counter_hit_area->width, 6);

  press(*app, key(U't', kelvo_term::kControl));
  EXPECT_FALSE(app->plan_panel.visible);
  EXPECT_EQ(app->recent_events.back(), "todos hidden");
  rows = frame_rows(*app, 80, 30);
  EXPECT_FALSE(has_row(rows, "  ◆ write"));
  // Hiding affects the step list alone; the counter stays as a sign that a plan exists.
  EXPECT_TRUE(has_row(rows, "│ 3 ◆ │"));
  press(*app, key(U't', kelvo_term::kControl));
  EXPECT_EQ(app->recent_events.back(), "todos shown");
}

TEST(PanelsInTheApp, QuestionMarkOpensTheDialogAndCtrlLTheEventLog) {
  std::unique_ptr<TuiApp> app = new_app();
  std::vector<std::string> rows = frame_rows(*app, 100, 30);
  EXPECT_TRUE(has_row(rows, "────✦────"));
  press(*app, key(U'?', kelvo_term::kShift));
  EXPECT_TRUE(app->shortcuts_open);
  rows = frame_rows(*app, 100, 30);
  EXPECT_TRUE(has_row(rows, " shortcuts  [?] "));
  EXPECT_TRUE(has_row(rows, "  shift+tab         cycle mode"));
  // An open dialog keeps the keys to itself: "x" neither closes it nor, as the empty composer
  // shows below, gets typed.
  press(*app, key(U'x'));
  EXPECT_TRUE(app->shortcuts_open);
  press(*app, key(U'?'));
  EXPECT_FALSE(app->shortcuts_open);
  EXPECT_EQ(app->composer.text(), "");

  // Showing the log is itself logged, so the panel already has an entry when it first appears.
  press(*app, key(U'l', kelvo_term::kControl));
  rows = frame_rows(*app, 100, 30);
  EXPECT_TRUE(has_row(rows, " events ───"));
  EXPECT_TRUE(has_row(rows, "• event log shown"));
}

TEST(PanelsInTheApp, ModeCycleKeyAlsoMatchesShiftTabReportedAsTab) {
  std::unique_ptr<TuiApp> app = new_app();
  // Terminals report Shift+Tab either as BackTab or as Tab with Shift. This form must match as
  // well, while plain Tab must stay free for its own use.
  EXPECT_TRUE(kelvo_tui::app::is_policy_mode_shortcut_key_in(app->keymap, KeyEvent{KeyCode::of(KeyCode::Kind::Tab),
                                                                                  kelvo_term::kShift}));
  EXPECT_FALSE(kelvo_tui::app::is_policy_mode_shortcut_key_in(app->keymap, KeyEvent{KeyCode::of(KeyCode::Kind::Tab)}));
  // After rebinding, the built-in Shift+Tab handling has to stop too, or the old key would go on
  // cycling the mode.
  auto rebound = kelvo_tui::keymap::Keymap::from_config({{"mode/cycle", {"ctrl+y"}}}).keymap;
  EXPECT_TRUE(kelvo_tui::app::is_policy_mode_shortcut_key_in(rebound, key(U'y', kelvo_term::kControl)));
  EXPECT_FALSE(kelvo_tui::app::is_policy_mode_shortcut_key_in(rebound, KeyEvent{KeyCode::of(KeyCode::Kind::BackTab),
                                                                               kelvo_term::kShift}));
}

}  // namespace
