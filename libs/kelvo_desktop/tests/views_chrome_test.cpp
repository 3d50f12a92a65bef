// The window chrome and the application menu on a headless window whose
// platform window records what the chrome asks of it, and the line icons
// drawn through QtSvg.
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop_test {
namespace {

namespace ui = kelvo_ui;
namespace model = kelvo_desktop::model;

// Stands in for the real window frame. The calls the tests care about append a word to `log` in
// the order they arrive, so one comparison checks both what the chrome asked for and in which
// order. `set_title` leaves no trace, so titles never disturb that comparison.
class RecordingPlatform final : public ui::PlatformWindow {
 public:
  void start_move() override { log.push_back("move"); }
  // The edge is logged as the enumerator's integer. Tests build the expected string with the same
  // cast, so they keep working if the enumerators are renumbered.
  void start_resize(ui::ResizeEdge edge) override { log.push_back("resize " + std::to_string(static_cast<int>(edge))); }
  void minimize() override { log.push_back("minimize"); }
  void toggle_maximize() override {
    log.push_back("zoom");
    // The flag really flips, because the chrome reads it back through `is_maximized` when it
    // draws: it decides between "Maximize window" and "Restore window" and whether the resize
    // edges exist. Two zooms therefore return the window to where it began.
    maximized = !maximized;
  }
  bool is_maximized() const override { return maximized; }
  bool is_active() const override { return true; }
  void close() override { log.push_back("close"); }
  void set_title(const std::string&) override {}
  std::vector<std::string> log;
  bool maximized = false;
};

// Drives a whole WorkspaceView over a session of one tab with a fake clock, a fake attacher and a
// monospace text system. Input goes in through the window's dispatch calls. Results are read from
// the bounds of element ids, the accessibility tree, the platform's log and the inputs recorded
// for the tab's session.
class ChromeViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same directory serves as the saved tab's folder and as the local target, so it is
    // created before the workspace is built on it.
    std::filesystem::create_directories(dir.path() / "alpha");
    SavedSession s;
    SavedTab a = record("a1");
    a.folder = (dir.path() / "alpha").string();
    s.tabs = {a};
    WorkspaceStart st{target::Local{(dir.path() / "alpha").string()}, dir.path() / "state", {}, 1080};
    ws = std::make_unique<Workspace>(std::move(st), std::move(s), attacher, sink, err);
    // The first action is the quit callback and just counts, so a test can choose Quit without
    // ending the process. The remaining actions are left empty.
    view = std::make_unique<kelvo_desktop::views::WorkspaceView>(*ws, kelvo_desktop::views::AppActions{[this] { ++quits; }, {}, {}, {}, {}, {}});
    // The colon parts the left end of the bar from the right: close goes left, minimize and
    // maximize go right in that order.
    view->set_button_layout(model::chrome::parse_button_layout("close:minimize,maximize"));
    window = std::make_shared<ui::Window>(std::make_shared<ui::MonospaceTextSystem>(), executor);
    window->set_size({1080, 720});
    window->set_platform(platform);
    window->set_render([this](ui::Window& w) { return view->render(w); });
    view->focus().focus(*window);
    // Bounds and the accessibility tree come from a drawn frame, so one is drawn here before a
    // test body looks anything up.
    window->draw();
  }
  std::optional<ui::Bounds> find(const ui::ElementId& id) const { return window->bounds_of_id(id); }
  // A missing id is recorded as a failure and yields the point 0,0 instead of reading an empty
  // optional, so the test goes on with a press in the corner. A box 32 wide starting at x 10 gives
  // x 26.
  ui::Point centre(const ui::ElementId& id) const {
    const ui::Bounds b = find(id).value_or(ui::Bounds{});
    EXPECT_TRUE(find(id)) << id.to_string();
    return {b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
  }
  // A full click: the pointer moves there first, then goes down and up. `count` is the click count
  // the platform would report, so 2 stands for the second press of a double click without a first
  // one being sent.
  void press_at(ui::Point p, int count = 1) {
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, count});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, count});
    // Drawn when the press changed something, so that the next lookup by id or name sees the new
    // state and not the frame before the press.
    if (window->needs_draw()) window->draw();
  }
  void key(std::string name, ui::Modifiers mods = {}) {
    window->dispatch_key_down({ui::Keystroke{std::move(name), mods, ""}, false});
    if (window->needs_draw()) window->draw();
  }
  std::string names() const { return window->accessibility_tree().all_text(); }

  kelvo_base::testing::TempDir dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  // The executor runs on the fake clock, so its timers come due when a test advances `clock` and
  // calls `run_ready`, not with real time.
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  std::unique_ptr<kelvo_desktop::views::WorkspaceView> view;
  std::shared_ptr<ui::Window> window;
  int quits = 0;
};

TEST_F(ChromeViewTest, WindowButtonsSitWhereTheLayoutSaysAndDriveThePlatform) {
  const ui::Bounds close = find(ui::ElementId("window-close")).value_or(ui::Bounds{});
  const ui::Bounds minimize = find(ui::ElementId("window-minimize")).value_or(ui::Bounds{});
  const ui::Bounds zoom = find(ui::ElementId("window-maximize")).value_or(ui::Bounds{});
  EXPECT_EQ(close.size.width, 32);
  // The window is 1080 wide, so under 100 means the left end and over 900 the right end.
  EXPECT_LT(close.origin.x, 100);      // left of the bar
  EXPECT_GT(minimize.origin.x, 900);   // right of it, minimize first
  EXPECT_LT(minimize.origin.x, zoom.origin.x);
  EXPECT_EQ(window->accessibility_tree().find_by_name("Maximize window") != nullptr, true);

  press_at(centre(ui::ElementId("window-maximize")));
  EXPECT_EQ(platform->log, std::vector<std::string>{"zoom"});
  // Maximized: the middle button restores, and the edges are gone.
  EXPECT_NE(window->accessibility_tree().find_by_name("Restore window"), nullptr);
  // A maximized window has no edges to pull, so their hit areas are not laid out at all.
  EXPECT_FALSE(find(ui::ElementId("resize-top")));
  press_at(centre(ui::ElementId("window-maximize")));
  EXPECT_NE(window->accessibility_tree().find_by_name("Maximize window"), nullptr);
  ASSERT_TRUE(find(ui::ElementId("resize-bottom-right")));

  // The two presses on the middle button left two "zoom" entries; they are cleared so that the
  // next comparison holds just minimize and close.
  platform->log.clear();
  press_at(centre(ui::ElementId("window-minimize")));
  press_at(centre(ui::ElementId("window-close")));
  EXPECT_EQ(platform->log, (std::vector<std::string>{"minimize", "close"}));
}

// One press on the drag area starts a move and a double press zooms. The expected log has a single
// "move", which also shows that a press with count 2 does not start a move of its own.
TEST_F(ChromeViewTest, TheDragAreaMovesOrZoomsAndTheEdgesResize) {
  const ui::Point drag = centre(ui::ElementId("drag-area"));
  press_at(drag);
  press_at(drag, 2);
  press_at(drag, 2);  // restored: the edges are back
  // A corner wins over the two edges it joins.
  press_at({1078, 718});
  // In a window of 1080 by 720 these points lie a pixel or two inside the border: 1078,718 is near
  // both the right and the bottom edge, 540,1 is the middle of the top and 1,360 the middle of the
  // left side.
  press_at({540, 1});
  press_at({1, 360});
  EXPECT_EQ(platform->log, (std::vector<std::string>{"move", "zoom", "zoom",
                                                     "resize " + std::to_string(static_cast<int>(ui::ResizeEdge::BottomRight)),
                                                     "resize " + std::to_string(static_cast<int>(ui::ResizeEdge::Top)),
                                                     "resize " + std::to_string(static_cast<int>(ui::ResizeEdge::Left))}));
}

TEST_F(ChromeViewTest, TheMenuOpensByF10AndByItsButtonAndRunsItsItems) {
  EXPECT_EQ(names().find("Quit Kelvo Zinto"), std::string::npos);
  key("f10");
  ASSERT_TRUE(view->app_menu().open);
  EXPECT_EQ(view->app_menu().item, 0U);
  EXPECT_NE(names().find("Quit Kelvo Zinto"), std::string::npos);
  // Typing while it is open reaches neither the composer nor the session.
  const std::size_t sent = attacher.log(ws->active_tab).inputs.size();
  // A plain letter would normally be typed into the draft. With the menu open the count of inputs
  // sent to the session must stay as it was.
  key("x");
  EXPECT_EQ(attacher.log(ws->active_tab).inputs.size(), sent);
  // End goes to the last item and Up to the one before it, which is the frame counter. Going from
  // the end keeps this independent of how many items stand above.
  key("end");
  key("up");
  key("enter");
  EXPECT_FALSE(view->app_menu().open);
  EXPECT_TRUE(view->show_fps());
  // The counter's badge: idle at first, a reading once frames come.
  ASSERT_NE(window->accessibility_tree().find_by_name("FPS counter idle"), nullptr);
  // Four frames 16 ms apart on the fake clock give the counter intervals to measure, so the idle
  // badge gives way to a reading.
  for (int i = 0; i < 4; ++i) {
    clock->advance(std::chrono::milliseconds(16));
    window->refresh();
    window->draw();
  }
  EXPECT_NE(names().find("FPS"), std::string::npos);
  EXPECT_EQ(window->accessibility_tree().find_by_name("FPS counter idle"), nullptr) << names();
  // A second without frames makes the reading stale. `run_ready` runs the work that has come due,
  // and the draw then shows the idle badge again.
  clock->advance(std::chrono::seconds(1));
  executor->run_ready();
  window->draw();
  EXPECT_NE(window->accessibility_tree().find_by_name("FPS counter idle"), nullptr);

  // A press outside closes it and reaches nothing below.
  press_at(centre(ui::ElementId("app-menu")));
  ASSERT_TRUE(view->app_menu().open);
  EXPECT_NE(window->accessibility_tree().find_by_name("Show FPS Counter"), nullptr);
  // The check mark is exposed as the item's selected state, which is how assistive technology
  // learns that the counter is on.
  EXPECT_TRUE(window->accessibility_tree().find_by_name("Show FPS Counter")->info.selected);
  press_at({540, 500});
  EXPECT_FALSE(view->app_menu().open);

  // Ctrl+Shift+F toggles it back without the menu; the menu's Quit quits.
  key("f", {true, false, true, false, false});
  EXPECT_FALSE(view->show_fps());
  EXPECT_FALSE(find(ui::ElementId("fps-counter")));
  // The last item asks the active tab's session to toggle its event log.
  key("f10");
  // No Up this time: the event log toggle is the last item itself.
  key("end");
  key("enter");
  EXPECT_FALSE(view->app_menu().open);
  ASSERT_FALSE(attacher.log(ws->active_tab).inputs.empty());
  EXPECT_EQ(attacher.log(ws->active_tab).inputs.back(), model::TabInput(model::tab_input::ToggleEventLog{}));

  press_at(centre(ui::ElementId("app-menu")));
  // Item 0 is Quit, the same item F10 highlights on opening.
  press_at(centre(ui::ElementId("app-menu-item", 0)));
  EXPECT_EQ(quits, 1);
}

TEST_F(ChromeViewTest, SplitPanesHaveHeadersAndADividerThatResizesThem) {
  // One pane: no frame and no header; the bar offers the split.
  const std::uint64_t first = ws->active_tab;
  EXPECT_FALSE(find(ui::ElementId("pane-header", first)));
  // The header and toolbar ids carry the tab's number, so the buttons of two panes can be told
  // apart once the bar is split. The new pane becomes the active one.
  press_at(centre(ui::ElementId("Split Right", first)));
  const std::uint64_t second = ws->active_tab;
  ASSERT_NE(first, second);
  ASSERT_TRUE(find(ui::ElementId("pane", first)) && find(ui::ElementId("pane", second)));
  const ui::AccessNode* divider = window->accessibility_tree().find_by_name("Resize columns");
  ASSERT_NE(divider, nullptr);
  EXPECT_EQ(divider->info.role, ui::Role::Splitter);
  const ui::AccessNode* split = window->accessibility_tree().find_by_name("Split Right");
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->info.shortcut, "Control+D");

  // Dragging the divider 100 px to the right widens the first pane.
  const float before = find(ui::ElementId("pane", first))->size.width;
  // The drag starts at the divider's centre and ends 100 px to the right of it, so the first pane
  // should grow by that distance, within 2 px.
  const ui::Point grip = centre(ui::ElementId("divider", 0));
  window->dispatch_mouse_down({ui::MouseButton::Left, grip, {}, 1});
  // Drawing between the events lays the panes out again with the resize under way, as happens
  // between real pointer events.
  window->draw();
  window->dispatch_mouse_move({{grip.x + 100, grip.y}, ui::MouseButton::Left, {}});
  window->draw();
  window->dispatch_mouse_up({ui::MouseButton::Left, {grip.x + 100, grip.y}, {}, 1});
  window->draw();
  // The release ends the resize. Were the state left behind, later pointer moves could still be
  // taken as part of the drag.
  EXPECT_FALSE(ws->pane_resize);
  EXPECT_NEAR(find(ui::ElementId("pane", first))->size.width, before + 100, 2);

  // Zoom: the active pane alone, its button now restores.
  press_at(centre(ui::ElementId("Zoom Pane", second)));
  // While zoomed, the other pane is not laid out, yet its tab stays in the workspace and comes
  // back on restore.
  EXPECT_FALSE(find(ui::ElementId("pane", first)));
  ASSERT_TRUE(find(ui::ElementId("Restore Panes", second)));
  press_at(centre(ui::ElementId("Restore Panes", second)));
  EXPECT_TRUE(find(ui::ElementId("pane", first)));
  // Closing a pane leaves the other alone, without a header.
  press_at(centre(ui::ElementId("Close Pane", second)));
  // Closing a pane closes its tab as well, so looking the tab up yields null.
  EXPECT_EQ(ws->tab(second), nullptr);
  EXPECT_EQ(window->accessibility_tree().find_by_name("Close Pane"), nullptr);
}

TEST(IconsQt, EveryIconDrawsThroughQtSvg) {
  for (std::size_t i = 0; i < model::kIconCount; ++i) {
    const auto icon = static_cast<model::Icon>(i);
    const std::string_view doc = model::icon_svg(icon);
    // A string_view need not end in a null byte, so the length is passed explicitly.
    QSvgRenderer renderer(QByteArray(doc.data(), static_cast<qsizetype>(doc.size())));
    ASSERT_TRUE(renderer.isValid()) << model::icon_name(icon);
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialized pixels. Without this fill, leftover memory could count as
    // ink.
    image.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixels are read, so the drawing on the image
      // is finished by then.
      QPainter p(&image);
      renderer.render(&p);
    }
    int inked = 0;
    for (int y = 0; y < 24; ++y) {
      // Counts pixels with some opacity among the 576 of a 24 by 24 image. A document that parses
      // but draws nothing would give 0 and fail below.
      for (int x = 0; x < 24; ++x) inked += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    EXPECT_GT(inked, 8) << model::icon_name(icon);
  }
}

}  // namespace
}  // namespace kelvo_desktop_test
