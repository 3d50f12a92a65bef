/*
 * Checks the window's layout arithmetic, text trimming and slide timing against worked values. The
 * earlier cases call free functions with literal sizes and need no setup. The later ones build a
 * Workspace over the recording fakes, drive it through its own entry points (views, resizes,
 * drops, hover events) and read back its state and the last saved session. In the slide tests time
 * is either passed in or read from a clock the test moves by hand, so a half-finished slide is
 * checked at an exact instant without waiting.
 */
#include "kelvo_desktop/model/geometry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

using namespace std::chrono_literals;
// A fixed origin for the slides: tests add offsets to it, so no result depends on when they run.
const Instant t0{};

TEST(FrameGeometry, SidebarWidthSlideAndPeek) {
  // 230 is 23% of 1000. The same share would be 207 at 900 and 299 at 1300, so the other two
  // values pin a lower and an upper limit.
  EXPECT_EQ(sidebar_width(1000), 230);
  EXPECT_EQ(sidebar_width(900), 218);
  EXPECT_EQ(sidebar_width(1300), 274);

  // Without a motion the sidebar is at rest and the open flag alone gives the fraction. With one,
  // the slide runs 160 ms from the motion's start value: at 80 ms, 1 - 0.5^3 = 0.875.
  EXPECT_EQ(sidebar_slide(true, std::nullopt, t0).fraction, 1);
  const SidebarMotion opening{t0, 0};
  const Slide mid = sidebar_slide(true, opening, t0 + 80ms);
  EXPECT_NEAR(mid.fraction, 1 - 0.125, 1e-5);  // cubic ease-out at half time
  EXPECT_TRUE(mid.running);
  const Slide done = sidebar_slide(true, opening, t0 + 160ms);
  EXPECT_EQ(done.fraction, 1);
  EXPECT_FALSE(done.running);

  // Showing takes 140 ms. The hide begins at 70 ms from the 0.875 reached by then, not from 1, so
  // the pane does not jump; it takes 100 ms, and 50 ms in, half of 0.875 is left.
  Peek peek;
  EXPECT_EQ(peek.progress(t0), 0);
  peek.transition(true, t0, false);
  EXPECT_NEAR(peek.progress(t0 + 70ms), 1 - 0.125, 1e-5);
  EXPECT_EQ(peek.progress(t0 + 140ms), 1);
  peek.transition(false, t0 + 70ms, false);  // hiding from where it was
  EXPECT_NEAR(peek.start_value, 0.875, 1e-5);
  EXPECT_NEAR(peek.progress(t0 + 120ms), 0.875 * (1 - 0.25 * 2), 1e-5);
  EXPECT_EQ(peek.progress(t0 + 170ms), 0);
  peek.transition(true, t0 + 200ms, true);  // animations off: at once
  EXPECT_EQ(peek.progress(t0 + 200ms), 1);

  const PeekFrame hidden = peek_frame(0);
  EXPECT_EQ(hidden.left, -300);
  EXPECT_EQ(hidden.right, 316);
  EXPECT_FLOAT_EQ(hidden.opacity, 0.55F);
  EXPECT_EQ(peek_frame(1).handle_opacity, 0);

  // The flag adds 34 px to the empty pane: 156 - 122.
  EXPECT_EQ(floating_pane_height(0, false), 122);
  EXPECT_EQ(floating_pane_height(0, true), 156);
  EXPECT_EQ(floating_pane_height(20, false), 422);
  // No colour and an explicit reset both fall back to the default background; only an RGB colour
  // replaces it.
  EXPECT_EQ(to_hex(window_background(std::nullopt)), 0x1A1917U);
  EXPECT_EQ(to_hex(window_background(TermColor(term_color::Reset{}))), 0x1A1917U);
  EXPECT_EQ(to_hex(window_background(TermColor(term_color::Rgb{0x102030}))), 0x102030U);
}

TEST(TabBarGeometry, RoomControlsAndTabWidths) {
  struct Case {
    float viewport;
    bool split;
    BarControls controls;
    bool split_room;
    float tab_width;
  };
  // Window controls take 100 px; 8 more are always taken.
  const Case cases[] = {
      {1600, false, BarControls::All, true, 228},
      {800, false, BarControls::All, true, 228},          // w 638: 368 left over, capped
      {700, true, BarControls::All, false, 228},          // split: no split buttons
      {500, false, BarControls::WithSwitcher, true, 172},  // available 392, w 338
      {408, false, BarControls::ThreadsAndNew, false, 188},  // available 300: no room to split
      {358, false, BarControls::ThreadsAndNew, false, 138},
      {280, false, BarControls::ThreadsOnly, false, 112},
  };
  // The bounds 112 and 228 are checked beside the exact width, so a row added to the table cannot
  // quietly accept a tab outside them. At 280 px only 280 - 100 - 8 = 172 px is available and the
  // width rests on the lower bound.
  for (const Case& c : cases) {
    const BarLayout b = bar_layout(c.viewport, 100, false, false, c.split);
    EXPECT_EQ(b.split_room, c.split_room) << c.viewport;
    EXPECT_EQ(b.controls, c.controls) << c.viewport;
    EXPECT_EQ(b.tab_width, c.tab_width) << c.viewport;
    EXPECT_GE(b.tab_width, 112);
    EXPECT_LE(b.tab_width, 228);
  }
  // The two flags set here cost a further 76 and 16 px, which leaves 400.
  EXPECT_EQ(bar_layout(600, 100, true, true, false).available, 600 - 100 - 8 - 76 - 16);
  EXPECT_EQ(bar_layout(280, 100, false, false, false).tab_min_width, 112);
  EXPECT_EQ(bar_layout(1600, 100, false, false, false).tab_min_width, 144);

  // The first eight tabs take 1 to 8 and 9 means the last tab, however many there are. With twelve
  // tabs index 8 therefore has no number, while with nine tabs it is the last and gets 9.
  EXPECT_EQ(shortcut_number(0, 12), 1);
  EXPECT_EQ(shortcut_number(7, 12), 8);
  EXPECT_EQ(shortcut_number(8, 12), std::nullopt);
  EXPECT_EQ(shortcut_number(11, 12), 9);
  EXPECT_EQ(shortcut_number(8, 9), 9);

  // Parts that are absent leave no separator behind. In the second call a status text is given
  // while the working flag is also set, and the text takes the place of "Working".
  EXPECT_EQ(project_tab_description("/srv/app", "Green", true, std::nullopt, true, 2),
            "/srv/app \u00b7 Green label \u00b7 Bookmarked \u00b7 Working \u00b7 Ctrl+2");
  EXPECT_EQ(project_tab_description("SSH \u00b7 h", std::nullopt, false, "Needs answer", true, std::nullopt),
            "SSH \u00b7 h \u00b7 Needs answer");
}

// The first window keeps its size where it fits and never starts off screen.
TEST(WindowGeometry, TheFirstWindowFitsTheScreenCentred) {
  struct Case {
    const char* name;
    WindowPlace area;
    WindowPlace want;
  };
  // Each axis is fitted by itself, then centred from the area's own origin. Below the panel y is
  // 32 + (1048 - 720) / 2 = 196, and on the second screen x is 1920 + (1280 - 1080) / 2 = 2020. An
  // area smaller than the window shrinks it to the area's size.
  const Case cases[] = {
      {"room to spare", {0, 0, 1920, 1080}, {420, 180, 1080, 720}},
      {"a panel at the top", {0, 32, 1920, 1048}, {420, 196, 1080, 720}},
      {"scale 2 on 1600 x 1000", {0, 0, 800, 500}, {0, 0, 800, 500}},
      {"too narrow only", {0, 0, 900, 1000}, {0, 140, 900, 720}},
      {"a second screen", {1920, 0, 1280, 800}, {2020, 40, 1080, 720}},
  };
  for (const Case& c : cases) EXPECT_EQ(first_window_place(c.area, 1080, 720), c.want) << c.name;
}

// The strip scrolls only as far as it must to show the selected tab, and
// never past its ends.
TEST(TabBarGeometry, TheStripScrollsTheSelectedTabIntoView) {
  // The tab's edges are window positions at the current offset, so the correction is added to that
  // offset: 400 + (20 - 100) = 320 for a tab cut off on the left. For the last tab 890 + (1134 -
  // 500) = 1524 is held to 900.
  struct Case {
    const char* name;
    float offset, tab_left, tab_right, want;
  };
  // The view spans 100..500; the content may scroll 0..900.
  const Case cases[] = {
      {"inside: stays", 200, 150, 300, 200},
      {"past the right: its end at the edge", 0, 520, 664, 164},
      {"before the left: its start at the edge", 400, 20, 164, 320},
      {"the first tab: back to the start", 300, -200, -56, 0},
      {"the last tab: no further than the end", 890, 990, 1134, 900},
      {"wider than the view: its start", 0, 600, 1100, 500},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(strip_reveal_offset(c.offset, 900, 100, 500, c.tab_left, c.tab_right), c.want) << c.name;
  }
  EXPECT_FLOAT_EQ(strip_reveal_offset(0, 0, 100, 500, 520, 664), 0) << "nothing to scroll";
}

TEST(PaneControls, LinuxShortcutsShownShortAndAnnouncedInFull) {
  // The argument says whether a pane is zoomed now: it turns the third command from zooming into
  // restoring. The order of the four is part of what is tested, since they are read by index.
  const auto commands = pane_commands(false);
  ASSERT_EQ(commands.size(), 4U);
  EXPECT_EQ(commands[0].tooltip(), "Split Right   Ctrl+D");
  EXPECT_EQ(commands[0].binding, "Control+D");
  EXPECT_EQ(commands[1].shortcut, "Ctrl+Shift+D");
  EXPECT_EQ(commands[2].label, "Zoom Pane");
  EXPECT_EQ(pane_commands(true)[2].label, "Restore Panes");
  EXPECT_EQ(pane_commands(true)[2].icon, "Collapse");
  EXPECT_EQ(commands[3].tooltip(), "Close Pane   Ctrl+W");
  // Neither the displayed shortcut nor the key binding may carry the Mac's Command key, as a sign
  // or as Meta.
  for (const auto& c : commands) {
    EXPECT_EQ(c.shortcut.find("\u2318"), std::string_view::npos);
    EXPECT_EQ(c.binding.find("Meta"), std::string_view::npos);
  }
}

TEST(OverlayGeometry, SwitcherAndPickerPlacement) {
  // The three heights fit 67 px plus 36 px a row, with at least one and at most eight rows
  // counted: twelve projects give 67 + 288 = 355.
  EXPECT_EQ(switcher_height(0), 103);
  EXPECT_EQ(switcher_height(3), 175);
  EXPECT_EQ(switcher_height(12), 355);
  EXPECT_EQ(switcher_placeholder(1, false), "Search bookmarked projects");
  EXPECT_EQ(switcher_placeholder(3, true), "Sandboxes \u203a ComputeSDK \u00b7 Search sandboxes and actions");

  // A narrow window: the popup shrinks and keeps 12 px from the edge.
  const auto narrow = picker_popup("modes", 3, 300, 800, Rect{0, 200, 40, 20});
  EXPECT_EQ(narrow.width, 276);
  EXPECT_EQ(narrow.left, 12);
  // 200 px down with 600 px beneath: below; 500 px down: above.
  const Rect low{500, 200, 12, 24};
  // The popup's right edge lines up with the anchor's: 500 + 12 = 512, less the width of 328.
  const auto below = picker_popup("models", 4, 1200, 824, low);
  EXPECT_TRUE(below.below);
  EXPECT_EQ(below.top, 200 + 24 - 48 + 7);
  EXPECT_EQ(below.width, 328);
  EXPECT_EQ(below.left, 512 - 328);
  EXPECT_EQ(below.height, 60 + 34 * 4);
  const auto above = picker_popup("effort", std::nullopt, 1200, 900, Rect{500, 500, 12, 24});
  EXPECT_FALSE(above.below);
  // Above the anchor the popup is placed by its bottom, measured up from the window's lower edge,
  // so its height can change without moving the end next to the anchor.
  EXPECT_EQ(above.bottom, 900 - 500 + 7);
  EXPECT_EQ(above.height, 111);  // no items: one and a half rows
  // Forty entries would need 60 + 34 * 40 = 1420 px; in this window the height is cut to two whole
  // rows.
  const auto cramped = picker_popup("models", 40, 1200, 400, Rect{500, 200, 12, 24});
  EXPECT_TRUE(cramped.below);  // 142 px above, 166 below
  EXPECT_EQ(cramped.height, 60 + 34 * 2);
}

TEST(TextRules, EllipsisAndControlCharacters) {
  EXPECT_EQ(ellipsize("short", 10), "short");
  EXPECT_EQ(ellipsize("abcdefghij", 10), "abcdefghij");
  // The ellipsis counts towards the limit: nine letters and the sign make ten. Characters are
  // counted, not bytes, so a multibyte one is never cut in half.
  EXPECT_EQ(ellipsize("abcdefghijk", 10), "abcdefghi\u2026");
  EXPECT_EQ(ellipsize("ééééé", 3), "éé\u2026");
  EXPECT_EQ(ellipsize("😀😀😀", 2), "😀\u2026");
  // Only the escape byte itself goes; the "[31m" after it is printable and stays. The two bytes C2
  // 85 are one control character, U+0085. With the flag true newline and tab survive but a
  // carriage return does not, and a byte that is not valid UTF-8 is dropped.
  EXPECT_EQ(strip_controls("é😀\n\t\x01\x1b[31m\xc2\x85x\x7f", false), "é😀[31mx");
  EXPECT_EQ(strip_controls("a\nb\tc\rd", true), "a\nb\tcd");
  EXPECT_EQ(strip_controls("bad\xff byte", true), "bad byte");
}

TEST(FrameUpkeep, CrossingTheCompactThresholdAndMarkingRepliesRead) {
  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace w(WorkspaceStart{target::Local{"/work/app"}, dir.path() / "desktop" / "s", {}, 1000}, SavedSession{},
              attacher, sink, err);
  w.apply_view(1, view_of("t"));
  w.toggle_sidebar();
  // The threshold is exact: 775 px is compact and closes the sidebar, 776 px is not.
  w.window_resized(775, 600);
  EXPECT_TRUE(w.compact);
  EXPECT_FALSE(w.sidebar_open);
  w.window_resized(776, 600);
  EXPECT_FALSE(w.compact);
  EXPECT_TRUE(w.sidebar_open);  // restored from the saved open sidebars

  w.apply_view(1, with(view_of("t"), [](TabView& v) { v.completion = "m1"; }));
  w.apply_view(1, with(view_of("t"), [](TabView& v) { v.completion = "m2"; }));
  ASSERT_TRUE(is_unread(w.tab(1)->saved->completion));
  w.mark_read(true, false);  // not at the end yet
  EXPECT_TRUE(is_unread(w.tab(1)->saved->completion));
  // An open switcher keeps the reply unread even when both arguments would allow marking it.
  w.switcher_open = true;
  w.mark_read(true, true);
  EXPECT_TRUE(is_unread(w.tab(1)->saved->completion));
  w.switcher_open = false;
  w.mark_read(true, true);
  EXPECT_TRUE(same_completion(w.tab(1)->saved->completion, completion::Seen{"m2"}));
  // Reading must also reach the sink, or the reply would be unread again in a restored session.
  EXPECT_TRUE(same_completion(sink.saved.back().tabs[0].completion, completion::Seen{"m2"}));
}

TEST(FrameUpkeep, DroppedFoldersOpenAndFilesAreIgnored) {
  kelvo_base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "one");
  std::ofstream(dir.path() / "notes.txt") << "x";
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace w(WorkspaceStart{target::Local{"/work/app"}, dir.path() / "desktop" / "s", {}, 1000}, SavedSession{},
              attacher, sink, err);
  // Of the three paths only the folder adds a project. Its trailing "." is resolved, so the target
  // is the canonical path.
  w.drop_paths({(dir.path() / "notes.txt").string(), (dir.path() / "one" / ".").string(),
                (dir.path() / "missing").string()});
  ASSERT_EQ(w.projects.size(), 2U);
  EXPECT_TRUE(same_target(w.projects[1].target, target::Local{std::filesystem::canonical(dir.path() / "one").string()}));
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

// Workspace whose time stands still until a test advances now.
class PeekOnAClock : public ::testing::Test {
 protected:
  PeekOnAClock()
      : w(WorkspaceStart{target::Local{"/work/app"}, dir.path() / "desktop" / "s", {}, 1000}, SavedSession{},
          attacher, sink, err) {
    // Set in the body, when now has been initialised: it is declared after w. The lambda reads the
    // member at each call, so a later "now += ..." takes effect at once.
    w.clock = [this] { return now; };
    w.apply_view(1, view_of("t"));
  }
  // These must stay declared before w, which is built from them and has to be destroyed first.
  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace w;
  Instant now{};
};

TEST_F(PeekOnAClock, HoverDelaysAndAShortLeaveKeepsItOpen) {
  // Hovering returns a delay and a timer id; the test plays the event loop and reports the id back
  // when it "fires". A report with an outdated id changes nothing.
  auto handle = w.peek_hover(PeekZone::Handle, true);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->delay, std::chrono::milliseconds(45));
  w.peek_hover(PeekZone::Handle, false);  // left before the delay: the timer is void
  w.peek_timer_fired(handle->timer);
  EXPECT_FALSE(w.peek.shown);

  auto edge = w.peek_hover(PeekZone::Edge, true);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->delay, std::chrono::milliseconds(105));
  now += 105ms;
  w.peek_timer_fired(edge->timer);
  EXPECT_TRUE(w.peek.shown);
  now += 140ms;
  EXPECT_EQ(w.peek.progress(now), 1);

  auto leave = w.peek_hover(PeekZone::Edge, false);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->delay, std::chrono::milliseconds(65));
  now += 30ms;
  EXPECT_FALSE(w.peek_hover(PeekZone::Pane, true));  // back within 65 ms: stays open
  w.peek_timer_fired(leave->timer);
  EXPECT_TRUE(w.peek.shown);

  auto out = w.peek_hover(PeekZone::Pane, false);
  ASSERT_TRUE(out);
  // Fired without moving the clock: the id decides, not the time that has passed.
  w.peek_timer_fired(out->timer);
  EXPECT_FALSE(w.peek.shown);
  now += 50ms;
  EXPECT_GT(w.peek.progress(now), 0);  // sliding out
  // No timer is returned because the pane is still partly visible, 50 ms into its slide out, so it
  // is shown again without the hover delay.
  EXPECT_FALSE(w.peek_hover(PeekZone::Edge, true));  // comes back at once
  EXPECT_TRUE(w.peek.shown);

  // Escape slides it out; an open sidebar refuses peeking.
  w.navigation(KeyPress{"escape", std::nullopt, {}}, now);
  EXPECT_FALSE(w.peek.shown);
  w.toggle_sidebar();
  EXPECT_FALSE(w.peek_hover(PeekZone::Edge, true));
}

TEST_F(PeekOnAClock, TheSidebarSlidesFromWhereItIs) {
  w.toggle_sidebar();
  EXPECT_TRUE(w.sidebar_frame().running);
  now += 80ms;
  const float half = w.sidebar_frame().fraction;
  EXPECT_NEAR(half, 0.875, 1e-5);
  w.toggle_sidebar();  // closing midway starts from 0.875
  EXPECT_NEAR(w.sidebar_frame().fraction, 0.875, 1e-5);
  now += 160ms;
  const Slide done = w.sidebar_frame();
  EXPECT_EQ(done.fraction, 0);
  EXPECT_FALSE(done.running);
  // Only sidebar_frame() has run on the workspace since the toggle, so asking for the frame is
  // also what clears a finished motion.
  EXPECT_FALSE(w.sidebar_motion);
  w.animations_off = true;
  w.toggle_sidebar();
  EXPECT_EQ(w.sidebar_frame().fraction, 1);
}

}  // namespace
}  // namespace kelvo_desktop_test
