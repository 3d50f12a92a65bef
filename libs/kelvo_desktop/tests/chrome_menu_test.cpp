// The window chrome's arithmetic, the application menu's keys and the
// line-icon set, without a display.
#include <gtest/gtest.h>

#include "kelvo_desktop/model/app_menu.hpp"
#include "kelvo_desktop/model/chrome.hpp"
#include "kelvo_desktop/model/fps.hpp"
#include "kelvo_desktop/model/icons.hpp"
#include "kelvo_desktop/model/shutdown.hpp"

#include <sstream>
#include <thread>

namespace kelvo_desktop::model {
namespace {

// Pins down the desktop model's logic by feeding it plain values and comparing what comes back.
// The chrome tests fill a WindowFacts and read the buttons and resize edges derived from it; the
// menu test sends key presses, made with chrome_key, through one State, so that each step starts
// where the last one ended. The frame counter takes its time points as arguments, so its limits
// are checked without waiting. The shutdown test alone uses a second thread, which releases
// controllers while the main one waits.
KeyPress chrome_key(std::string name, bool ctrl = false, bool shift = false) {
  KeyPress k;
  k.key = std::move(name);
  k.mods.control = ctrl;
  k.mods.shift = shift;
  return k;
}

// The quit's wait for the tab attachments: no message when none is left,
// one line when one outlives the limit, and an attachment ending on its
// worker while the UI thread waits ends the wait without the message.
TEST(Shutdown, TheWaitForControllersEndsAtTheLastDisconnectOrTimesOutWithOneLine) {
  const std::string timed_out = std::string(shutdown::kTimedOut) + "\n";
  struct Case {
    int connected;
    int released_on_worker;
    bool all;
    std::string message;
  };
  // With two connected and one released, one is left, so the wait gives up and writes its line;
  // with nothing connected it succeeds even at a limit of zero.
  const Case cases[] = {{0, 0, true, ""}, {1, 0, false, timed_out}, {2, 1, false, timed_out}, {2, 2, true, ""}};
  for (const Case& c : cases) {
    shutdown::Controllers controllers;
    for (int i = 0; i < c.connected; ++i) controllers.connect();
    std::thread worker([&] {
      for (int i = 0; i < c.released_on_worker; ++i) controllers.disconnect();
    });
    // The limit only matters when an attachment never ends: the worker that
    // does end them is joined before a short wait is asked for.
    worker.join();
    std::ostringstream err;
    EXPECT_EQ(controllers.wait(std::chrono::milliseconds(0), err), c.all) << c.connected;
    EXPECT_EQ(err.str(), c.message) << c.connected;
  }
  // Released while the wait runs: a long limit ends at the disconnect.
  shutdown::Controllers controllers;
  controllers.connect();
  // Either order passes: a disconnect before the wait starts leaves nothing to wait for, and one
  // during it must wake the waiter. A missed wake-up would show as a test that hangs for an hour,
  // not as a quick failure.
  std::thread worker([&] { controllers.disconnect(); });
  std::ostringstream err;
  EXPECT_TRUE(controllers.wait(std::chrono::hours(1), err));
  worker.join();
  EXPECT_EQ(err.str(), "");
}

TEST(Chrome, ButtonLayoutsAndTheControlsTheyYield) {
  using B = chrome::Button;
  // The colon separates the left side from the right, and the order within a side is kept.
  EXPECT_EQ(chrome::parse_button_layout("close:minimize,maximize"),
            (chrome::ButtonLayout{{B::Close}, {B::Minimize, B::Maximize}}));
  // appmenu and spacer are skipped without spoiling the rest of the layout, which leaves the left
  // side empty here.
  EXPECT_EQ(chrome::parse_button_layout("appmenu:minimize,spacer,maximize,close"),
            (chrome::ButtonLayout{{}, {B::Minimize, B::Maximize, B::Close}}));
  // Repeats are kept, but a side is cut after three buttons, so the fourth close is dropped.
  EXPECT_EQ(chrome::parse_button_layout("close,close,close,close:"), (chrome::ButtonLayout{{B::Close, B::Close, B::Close}, {}}));
  // Without a colon there is no layout at all, rather than one with a single side.
  EXPECT_FALSE(chrome::parse_button_layout("close,minimize"));

  chrome::WindowFacts f;
  f.layout = chrome::parse_button_layout("close:minimize,maximize");
  const chrome::Controls c = chrome::controls(f);
  EXPECT_EQ(c.left, std::vector<B>{B::Close});
  EXPECT_EQ(c.right, (std::vector<B>{B::Minimize, B::Maximize}));
  // 45 for the single button on the left plus 77 for the pair on the right, 122 in all.
  EXPECT_FLOAT_EQ(c.width, 45 + 77);

  // A window that cannot be resized offers no maximize; the platform's own
  // decorations, fullscreen or no layout at all give no buttons.
  chrome::WindowFacts fixed = f;
  fixed.resizable = false;
  EXPECT_EQ(chrome::controls(fixed).right, std::vector<B>{B::Minimize});
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and the list's type could not be deduced.
  for (auto change : {+[](chrome::WindowFacts& w) { w.fullscreen = true; },
                      +[](chrome::WindowFacts& w) { w.client_decorations = false; },
                      +[](chrome::WindowFacts& w) { w.layout.reset(); }}) {
    chrome::WindowFacts g = f;
    change(g);
    EXPECT_EQ(chrome::controls(g), chrome::Controls{});
  }

  const ChromeColors palette = chrome_colors(std::nullopt);
  EXPECT_EQ(chrome::button_look(B::Maximize, false, palette).label, "Maximize window");
  EXPECT_EQ(chrome::button_look(B::Maximize, true, palette).label, "Restore window");
  EXPECT_EQ(chrome::button_look(B::Maximize, true, palette).icon, "Restore");
  EXPECT_EQ(to_hex(chrome::button_look(B::Close, false, palette).hover), 0xE55050U);
}

TEST(Chrome, ResizeEdgesLeaveOutTiledSidesAndMaximizedWindows) {
  chrome::WindowFacts f;
  std::vector<std::string_view> names;
  for (const auto& e : chrome::resize_edges(f)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"top", "bottom", "left", "right", "top-left", "top-right",
                                                  "bottom-left", "bottom-right"}));
  // Tiling the left side also takes away both corners that touch it, so three of the eight edges
  // go.
  f.tiling.left = true;
  names.clear();
  for (const auto& e : chrome::resize_edges(f)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"top", "bottom", "right", "top-right", "bottom-right"}));
  for (auto change : {+[](chrome::WindowFacts& w) { w.maximized = true; }, +[](chrome::WindowFacts& w) { w.fullscreen = true; },
                      +[](chrome::WindowFacts& w) { w.resizable = false; },
                      +[](chrome::WindowFacts& w) { w.client_decorations = false; }}) {
    // Default facts give all eight edges, as shown above, so an empty result comes from the one
    // change made here.
    chrome::WindowFacts g;
    change(g);
    EXPECT_TRUE(chrome::resize_edges(g).empty());
  }
}

TEST(Chrome, MaterialStopsFollowTheBaseAndItsInksStayReadable) {
  const Rgba light = rgb_hex(0xF0F0F0);
  const Rgba dark = rgb_hex(0x252422);
  // Much whiter on a light base (0.40 of white) than on a dark one (0.04).
  EXPECT_NEAR(chrome::bar_stops(light).top.r, 0.4F + 0.6F * light.r, 1e-5);
  // 0x25 is 37, or 0.145 of 255, so the red of the top stop comes to 0.04 + 0.96 * 0.145, about
  // 0.179.
  EXPECT_NEAR(chrome::bar_stops(dark).top.r, 0.04F + 0.96F * dark.r, 1e-5);
  EXPECT_NEAR(chrome::bar_stops(dark).top.a, 0.75F, 1e-6);
  EXPECT_NEAR(chrome::group_stops(dark).bottom.a, 0.82F, 1e-6);
  for (std::uint32_t bg : {0x252422U, 0xF4F3EFU, 0x808080U}) {
    ChromeColors p = chrome_colors(std::nullopt);
    p.background = rgb_hex(bg);
    // These greys lie close to the middle grey background, so that round passes only if
    // material_colors moves the inks far enough to reach the ratio.
    p.text = rgb_hex(0x8A8A8A);
    p.muted = rgb_hex(0x7A7A7A);
    const ChromeColors m = chrome::material_colors(p, true);
    const chrome::Stops bar = chrome::bar_stops(p.background);
    const chrome::Stops group = chrome::group_stops(p.background);
    // The layers are blended from the back, bar over background and then group over bar, because
    // the text is read against the blend of the three.
    Rgba under = over(bar.top, bar.top.a, p.background);
    under = over(group.top, group.top.a, under);
    EXPECT_GE(contrast(relative_luminance(m.text), relative_luminance(under)), 4.5) << std::hex << bg;
    EXPECT_GE(contrast(relative_luminance(m.muted), relative_luminance(under)), 4.5) << std::hex << bg;
    EXPECT_EQ(m.border, p.border);
    // With the flag off the palette comes back unchanged, low-contrast inks included.
    EXPECT_EQ(chrome::material_colors(p, false), p);
  }
}

TEST(AppMenu, MenusBindingsAndKeys) {
  const auto menus = app_menu::menus(false);
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[0].title, "Kelvo Zinto");
  EXPECT_EQ(menus[0].items[0].label, "Quit Kelvo Zinto");
  EXPECT_EQ(menus[1].items[0].label, "Open Folder\u2026");
  EXPECT_EQ(menus[2].items[0].label, "Show FPS Counter");
  EXPECT_FALSE(menus[2].items[0].checked);
  EXPECT_TRUE(app_menu::menus(true)[2].items[0].checked);
  EXPECT_EQ(app_menu::action_name(app_menu::Action::ToggleFps), "zinto::ToggleFps");
  ASSERT_EQ(menus[2].items.size(), 2u);
  EXPECT_EQ(menus[2].items[1].label, "Show Event Log");
  EXPECT_EQ(menus[2].items[1].shortcut, "Ctrl+L");
  EXPECT_FALSE(menus[2].items[1].checked);
  EXPECT_TRUE(app_menu::menus(false, true)[2].items[1].checked);
  EXPECT_FALSE(app_menu::menus(false, true)[2].items[0].checked);

  EXPECT_EQ(app_menu::binding(chrome_key("q", true)), app_menu::Action::Quit);
  EXPECT_EQ(app_menu::binding(chrome_key("o", true)), app_menu::Action::OpenFolder);
  EXPECT_EQ(app_menu::binding(chrome_key("f", true, true)), app_menu::Action::ToggleFps);
  // Shift is part of the binding, so Ctrl+F alone maps to no action.
  EXPECT_FALSE(app_menu::binding(chrome_key("f", true)));
  EXPECT_FALSE(app_menu::binding(chrome_key("q")));
  EXPECT_FALSE(app_menu::binding(chrome_key("l", true)));  // the session's own key
  EXPECT_TRUE(app_menu::opens_menu(chrome_key("f10")));
  EXPECT_FALSE(app_menu::opens_menu(chrome_key("f10", false, true)));

  // Closed, the menu takes nothing.
  app_menu::State s;
  EXPECT_FALSE(app_menu::key(s, chrome_key("down"), false).handled);
  s.open = true;
  struct Step {
    const char* key;
    std::optional<std::size_t> item;
    std::optional<app_menu::Action> run;
    bool open;
  };
  // The items are numbered through across the three menus, 0 to 3, so going down from 3 returns to
  // 0 and going up from 0 returns to 3. Enter on 3 runs the event log entry, clears the highlight
  // and closes the menu. The rows share one state and depend on their order.
  const Step steps[] = {
      {"down", 0, {}, true},  {"down", 1, {}, true}, {"down", 2, {}, true}, {"down", 3, {}, true},
      {"down", 0, {}, true},  // wraps
      {"up", 3, {}, true},    {"x", 3, {}, true},    // swallowed
      {"enter", {}, app_menu::Action::ToggleEventLog, false},
  };
  for (const Step& step : steps) {
    const auto out = app_menu::key(s, chrome_key(step.key), false);
    EXPECT_TRUE(out.handled) << step.key;
    EXPECT_EQ(out.run, step.run) << step.key;
    EXPECT_EQ(s.item, step.item) << step.key;
    EXPECT_EQ(s.open, step.open) << step.key;
  }
  // Enter with nothing highlighted keeps it open; Escape closes; a binding
  // runs and closes it.
  s = {true, std::nullopt};
  EXPECT_FALSE(app_menu::key(s, chrome_key("enter"), false).run);
  EXPECT_TRUE(s.open);
  EXPECT_TRUE(app_menu::key(s, chrome_key("escape"), false).handled);
  EXPECT_FALSE(s.open);
  s = {true, 1};
  // Item 1 is highlighted, yet the binding wins: Ctrl+Q runs Quit rather than the highlighted
  // entry.
  EXPECT_EQ(app_menu::key(s, chrome_key("q", true), false).run, app_menu::Action::Quit);
  EXPECT_FALSE(s.open);
}

TEST(Icons, FiftyEightDocumentsWithTheirSizesAndSharedDrawings) {
  EXPECT_EQ(icon_name(Icon::Minus), "Minus");
  EXPECT_EQ(icon_name(Icon::Next), "Next");
  EXPECT_EQ(icon_named("Restore"), Icon::Restore);
  EXPECT_FALSE(icon_named("Nope"));
  EXPECT_EQ(icon_size(Icon::Plus), 18);
  EXPECT_EQ(icon_size(Icon::Close), 14);
  EXPECT_EQ(icon_size(Icon::ChevronDown), 12);
  EXPECT_EQ(icon_size(Icon::Folder), 16);
  EXPECT_EQ(icon_svg(Icon::ArrowUp), icon_svg(Icon::Parent));
  EXPECT_EQ(icon_svg(Icon::Package), icon_svg(Icon::Model));
  // The palette's marks are these exact shapes: the bolt, the cube, the tick.
  EXPECT_NE(icon_svg(Icon::Bolt).find("d=\"M14 2L3 14H11L10 22L21 9H13Z\""), std::string_view::npos);
  EXPECT_NE(icon_svg(Icon::Model).find("d=\"M12 2L21 7V17L12 22L3 17V7ZM3 7L12 12L21 7M12 12V22\""),
            std::string_view::npos);
  EXPECT_NE(icon_svg(Icon::Check).find("d=\"M4 12L10 18L20 6\""), std::string_view::npos);
  EXPECT_EQ(icon_svg(Icon::ChevronRight), icon_svg(Icon::Next));
  EXPECT_NE(icon_svg(Icon::Bookmark), icon_svg(Icon::BookmarkFilled));
  EXPECT_NE(icon_svg(Icon::More).find("stroke-width=\"3.2\""), std::string_view::npos);
  EXPECT_NE(icon_svg(Icon::Stop).find("width=\"24\""), std::string_view::npos);
  EXPECT_EQ(icon_svg(Icon::Stop).find("viewBox"), std::string_view::npos);
  for (std::size_t i = 0; i < kIconCount; ++i) {
    const std::string_view doc = icon_svg(static_cast<Icon>(i));
    EXPECT_TRUE(doc.starts_with("<svg ") && doc.ends_with("</svg>")) << i;
    // Mapping each name back to its own icon also proves that no two icons share a name, even
    // where they share a drawing.
    EXPECT_EQ(icon_named(icon_name(static_cast<Icon>(i))), static_cast<Icon>(i));
  }
}

TEST(FpsCounter, ReadsRateAndLongestGapAndGoesIdle) {
  using std::chrono::milliseconds;
  fps::Counter c;
  const fps::Instant t0{std::chrono::seconds(100)};
  EXPECT_EQ(c.reading().fps, "\u2014 FPS");
  EXPECT_EQ(c.reading().label, "FPS counter idle");
  // Four renders 10 ms apart are enough for a first reading.
  EXPECT_FALSE(c.record(t0));
  EXPECT_FALSE(c.record(t0 + milliseconds(10)));
  EXPECT_FALSE(c.record(t0 + milliseconds(20)));
  EXPECT_TRUE(c.record(t0 + milliseconds(40)));
  // Gaps of 10, 10 and 20 ms make three frames in 40 ms, which is 75 a second; the longest gap is
  // the 20.
  EXPECT_EQ(c.reading(), (fps::Reading{"75 FPS", "max 20.0ms", "75 FPS, longest frame gap 20.0 milliseconds"}));
  // At most five refreshes a second.
  EXPECT_FALSE(c.record(t0 + milliseconds(100)));
  // The last refresh came at 40 ms, so 100 ms is too early, while 240 ms is exactly 200 ms later
  // and therefore due.
  EXPECT_TRUE(c.record(t0 + milliseconds(240)));
  // A pause of a second restarts the window; idle drops the texts and the
  // render it causes is not counted.
  c.idle();
  EXPECT_EQ(c.reading().gap, "Idle");
  // This is the render that going idle causes, so the one at 2016 ms is the first to count in the
  // new window, and a single render gives no gap to measure.
  EXPECT_FALSE(c.record(t0 + milliseconds(2000)));
  EXPECT_FALSE(c.record(t0 + milliseconds(2016)));
  EXPECT_EQ(c.reading().gap, "Idle");
}

}  // namespace
}  // namespace kelvo_desktop::model
