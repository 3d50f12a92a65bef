/*
 * Runs a window without a display: a render callback builds an element tree, the test feeds it
 * input or moves the clock, and then reads back the scene, the bounds, the accessibility tree or
 * what the listeners logged. The harness gives it a clock that moves only when told and
 * fixed-width text, so times and sizes come out exact. Its constructor draws the first frame, so
 * bounds can be asked for at once. A variable read by the render callback shows its new value only
 * after a refresh() and another frame.
 */
#include "kelvo_ui/window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvo_ui {
namespace {

using namespace std::chrono_literals;

// A window on the fake clock with fixed-width text.
struct Harness {
  // The order of these three matters: the executor is built from the clock, and the window from
  // the executor.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<UiExecutor> executor = std::make_shared<UiExecutor>(clock);
  Window window{std::make_shared<MonospaceTextSystem>(), executor};

  explicit Harness(Window::Render render, Size size = {400, 300}) {
    window.set_size(size);
    window.set_render(std::move(render));
    window.draw();
  }
  // Due work runs first, since a timer that fires may be what makes the window need a draw. A
  // window that needs none keeps its scene as it was.
  void frame() {
    executor->run_ready();
    if (window.needs_draw()) window.draw();
  }
  void advance(Duration d) {
    clock->advance(d);
    frame();
  }
  // An id without bounds is reported as a failure and gives the point (0, 0), so the test goes on
  // without reading an empty optional.
  Point center(std::string_view id) {
    auto b = window.bounds_of(id);
    EXPECT_TRUE(b) << id;
    return b ? Point{b->origin.x + b->size.width / 2, b->origin.y + b->size.height / 2} : Point{};
  }
  // Press and release fall on the same point, taken from the last drawn frame, with no frame
  // between them. A tree that has changed must be drawn before its elements can be clicked.
  void click(std::string_view id) {
    Point p = center(id);
    window.dispatch_mouse_down({MouseButton::Left, p, {}, 1});
    window.dispatch_mouse_up({MouseButton::Left, p, {}, 1});
    frame();
  }
  // The key's name and the text it types are separate: "a" is passed twice to type a letter, while
  // "enter" alone carries no text. Only the press is sent, never a release.
  void key(std::string name, std::string key_char = {}, Modifiers m = {}) {
    window.dispatch_key_down({{std::move(name), m, std::move(key_char)}, false});
    frame();
  }
};

TEST(WindowDispatch, CaptureRunsRootFirstBubbleTargetFirstAndStopEndsBoth) {
  std::vector<std::string> log;
  std::string stop_at;
  auto rec = [&](std::string who) {
    // The name is copied into the listener because the parameter is gone once rec returns. The log
    // and the stopping point are taken by reference, so the test can change them between presses.
    return [&, who](const MouseDownEvent&, DispatchPhase ph, EventContext& cx) {
      log.push_back(who + (ph == DispatchPhase::Capture ? ":capture" : ":bubble"));
      if (who + (ph == DispatchPhase::Capture ? ":capture" : ":bubble") == stop_at) cx.stop_propagation();
    };
  };
  Harness h([&](Window&) {
    return div().id("root").size_full().on_mouse_down(MouseButton::Left, rec("root")).child(
        div().id("mid").size(px(100)).on_mouse_down(MouseButton::Left, rec("mid")).child(
            div().id("leaf").size(px(20)).on_mouse_down(MouseButton::Left, rec("leaf"))));
  });
  Point p = h.center("root/mid/leaf");
  h.window.dispatch_mouse_down({MouseButton::Left, p, {}, 1});
  EXPECT_EQ(log, (std::vector<std::string>{"root:capture", "mid:capture", "leaf:capture", "leaf:bubble", "mid:bubble",
                                           "root:bubble"}));
  log.clear();
  // Stopping at the middle element's capture must keep the press from the leaf and cancel the
  // whole bubble phase. The press still counts as handled, so the dispatch returns true.
  stop_at = "mid:capture";
  EXPECT_TRUE(h.window.dispatch_mouse_down({MouseButton::Left, p, {}, 1}));
  EXPECT_EQ(log, (std::vector<std::string>{"root:capture", "mid:capture"}));
  // A right press does not reach left-button listeners.
  log.clear();
  h.window.dispatch_mouse_down({MouseButton::Right, p, {}, 1});
  EXPECT_TRUE(log.empty());
}

TEST(WindowDispatch, ClickNeedsPressAndReleaseOnTheElementAndHoverFollowsThePointer) {
  int clicks = 0;
  std::vector<bool> hovers;
  Harness h([&](Window&) {
    return div().id("root").size_full().flex_row().children({});
  });
  h.window.set_render([&](Window&) {
    return div().id("root").size_full().flex_row()
        .child(div().id("a").size(px(50)).cursor(Cursor::PointingHand)
                   .hover({Rgba::hex(0xff0000), {}, {}, {}})
                   .on_hover([&](bool in, EventContext&) { hovers.push_back(in); })
                   .on_click([&](const ClickEvent&, EventContext&) { ++clicks; }))
        .child(div().id("b").size(px(50)));
  });
  // No refresh() is called after the callback is replaced; this frame must draw the new tree all
  // the same, or the click below finds no "root/a".
  h.frame();
  h.click("root/a");
  EXPECT_EQ(clicks, 1);
  // Pressed on a, released on b: no click.
  h.window.dispatch_mouse_down({MouseButton::Left, h.center("root/a"), {}, 1});
  h.window.dispatch_mouse_up({MouseButton::Left, h.center("root/b"), {}, 1});
  EXPECT_EQ(clicks, 1);

  h.window.dispatch_mouse_move({h.center("root/a"), std::nullopt, {}});
  EXPECT_EQ(h.window.cursor(), Cursor::PointingHand);
  // The cursor changes with the move itself, but the hover fill is in the scene only once another
  // frame is painted.
  h.frame();
  bool red = false;
  for (const auto& p : h.window.scene().primitives) {
    if (const auto* q = std::get_if<QuadPrimitive>(&p)) red = red || q->background == Rgba::hex(0xff0000);
  }
  EXPECT_TRUE(red);
  h.window.dispatch_mouse_move({h.center("root/b"), std::nullopt, {}});
  EXPECT_EQ(h.window.cursor(), Cursor::Default);
  EXPECT_FALSE(h.window.is_hovered("root/a"));
  // One entry in and one out: the earlier presses and releases came without a move and add none.
  EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
}

TEST(WindowFocus, KeysFollowTheFocusPathTypedTextReachesTheInputHandler) {
  // Keeps the typed text and answers the rest of the interface with as little as it allows.
  // Marking text does nothing, as no test here composes any.
  struct Recorder : InputHandler {
    std::string typed;
    std::optional<std::pair<std::string, Range>> text_for_range(Range) override { return std::nullopt; }
    std::optional<Range> selected_text_range() override { return Range{}; }
    std::optional<Range> marked_text_range() override { return std::nullopt; }
    void unmark_text() override {}
    void replace_text_in_range(std::optional<Range>, std::string_view t) override { typed += t; }
    void replace_and_mark_text_in_range(std::optional<Range>, std::string_view, std::optional<Range>) override {}
    std::optional<Bounds> bounds_for_range(Range, Bounds b) override { return b; }
    std::optional<std::size_t> character_index_for_point(Point) override { return std::nullopt; }
  };
  auto handler = std::make_shared<Recorder>();
  FocusHandle main;
  FocusHandle first;
  FocusHandle second;
  // The root's own handle is left out of the tab stops, so focus_next() and focus_prev() go round
  // between these two.
  first.tab_stop(true);
  second.tab_stop(true);
  std::vector<std::string> keys;
  Harness h([&](Window&) {
    return div().id("root").size_full().track_focus(main)
        .on_key_down([&](const KeyDownEvent& e, DispatchPhase ph, EventContext& cx) {
          // The listener is called in both phases; without this check a key would be logged twice.
          if (ph != DispatchPhase::Bubble) return;
          keys.push_back("root:" + e.keystroke.key);
          if (e.keystroke.key == "enter") cx.stop_propagation();
        })
        .on_paint([handler](Bounds b, Scene&, Window& w) { w.set_input_handler(handler, b); })
        .child(div().id("one").size(px(20)).track_focus(first)
                   .focus_visible({{}, Rgba::hex(0x00ff00), {}, {}})
                   .on_key_down([&](const KeyDownEvent& e, DispatchPhase ph, EventContext&) {
                     if (ph == DispatchPhase::Bubble) keys.push_back("one:" + e.keystroke.key);
                   }))
        .child(div().id("two").size(px(20)).track_focus(second));
  });
  main.focus(h.window);
  h.frame();
  h.key("a", "a");
  h.key("enter");  // handled: types nothing
  h.key("c", "c", Modifiers{true, false, false, false, false});  // Ctrl+C types nothing
  EXPECT_EQ(handler->typed, "a");
  // The focus is on the root, so "one" lies off the focus path and its listener hears none of the
  // three keys. Ctrl+C is still dispatched as a key although it types nothing.
  EXPECT_EQ(keys, (std::vector<std::string>{"root:a", "root:enter", "root:c"}));

  // The focus stands on the root, which is no tab stop; the first step from there goes to the
  // first stop.
  h.window.focus_next();
  h.frame();
  EXPECT_TRUE(first.is_focused(h.window));
  // An element contains the focus when something inside it has it, here the first child.
  EXPECT_TRUE(main.contains_focused(h.window));
  keys.clear();
  h.key("x");
  // The focused child hears the key first, then it bubbles to the root.
  EXPECT_EQ(keys, (std::vector<std::string>{"one:x", "root:x"}));
  bool ring = false;
  for (const auto& p : h.window.scene().primitives) {
    if (const auto* q = std::get_if<QuadPrimitive>(&p)) ring = ring || q->border_color == Rgba::hex(0x00ff00);
  }
  EXPECT_TRUE(ring);  // keyboard focus shows the focus style
  h.window.focus_next();
  EXPECT_TRUE(second.is_focused(h.window));
  h.window.focus_next();  // wraps
  EXPECT_TRUE(first.is_focused(h.window));
  h.window.focus_prev();
  EXPECT_TRUE(second.is_focused(h.window));
  // A press focuses the nearest focusable element, unless prevented.
  h.click("root/two");
  // The click before left the focus on "two", so it is this press that moves it. The press alone
  // is enough, without a release or a frame.
  h.window.dispatch_mouse_down({MouseButton::Left, h.center("root/one"), {}, 1});
  EXPECT_TRUE(first.is_focused(h.window));
}

// The row has a focus handle of its own, so a press on it would take the focus from the root if
// its listener did not prevent that.
TEST(WindowFocus, PreventDefaultKeepsTheFocus) {
  FocusHandle main;
  FocusHandle row;
  Harness h([&](Window&) {
    return div().id("root").size_full().track_focus(main).child(
        div().id("row").size(px(30)).track_focus(row).on_mouse_down(
            MouseButton::Right, [](const MouseDownEvent&, DispatchPhase, EventContext& cx) { cx.prevent_default(); }));
  });
  main.focus(h.window);
  h.window.dispatch_mouse_down({MouseButton::Right, h.center("root/row"), {}, 1});
  EXPECT_TRUE(main.is_focused(h.window));
}

// A text's caret stands before its byte index, at the end of what shows
// when an ellipsis cut it off; a painting callback learns whether the
// focused element is a text field of its own.
TEST(WindowText, ACaretStandsAtItsIndexAndTextFieldsKnowTheyHoldTheFocus) {
  FocusHandle field;
  // Gets one entry each time the root is painted, so the last entry tells about the latest frame.
  std::vector<bool> in_field;
  const Rgba red{1, 0, 0, 1};
  std::string shown = "abcdef";
  std::size_t at = 2;
  Harness h([&](Window&) {
    return div().id("root").size_full().flex_col().on_paint([&](Bounds, Scene&, Window& w) {
      in_field.push_back(w.focus_in_text_input());
    }).child(div().id("line").w(px(40)).child(text(shown).truncate().line_height(20).caret(at, red)))
        .child(div().id("field").role(Role::TextInput).track_focus(field).size(px(20)))
        .child(div().id("button").role(Role::Button).track_focus(FocusHandle()).size(px(20)));
  });
  // The caret is found by its fill, as it is the one red quad in this tree. Only the first match
  // is returned, and nothing when no caret is painted.
  auto caret = [&]() -> std::optional<Bounds> {
    for (const auto& p : h.window.scene().primitives) {
      if (const auto* q = std::get_if<QuadPrimitive>(&p); q && q->background == red) return q->bounds;
    }
    return std::nullopt;
  };
  // Monospace: 8 px a character at the default 16 px.
  ASSERT_TRUE(caret());
  EXPECT_EQ(*caret(), (Bounds{{16, 0}, {1.5F, 20}}));
  EXPECT_FALSE(in_field.back());
  // Cut to "abcd…" in 40 px: an index past the cut sits after the ellipsis.
  at = 6;
  h.window.refresh();
  h.frame();
  ASSERT_TRUE(caret());
  // Four characters and the ellipsis take 5 x 8 = 40 px, so index 6 is drawn there and not at 6 x
  // 8 = 48.
  EXPECT_EQ(caret()->origin.x, 40);
  h.click("root/field");
  EXPECT_TRUE(in_field.back());
  h.click("root/button");
  EXPECT_FALSE(in_field.back()) << "a focused button is no text field";
}

TEST(WindowState, KeyedStateLivesWhileDrawnAndAnimationsRunOnTheClock) {
  bool show = true;
  std::vector<float> progress;
  Harness h([&](Window& w) {
    Element root = div().id("root").size_full();
    if (show) {
      // The state is kept under this path of ids and made on the first frame that asks for it;
      // later frames get the same integer back.
      auto counter = w.use_keyed_state<int>(GlobalElementId{{"root", "panel"}}, [] { return 0; });
      ++*counter;
      root.child(div().id("panel").size(px(10)).with_animation(
          "panel-enter", Animation::once(100ms), [&](Element& e, float p) {
            progress.push_back(p);
            e.opacity(0.75f + 0.25f * p);
          }));
    }
    return root;
  });
  EXPECT_EQ(h.window.keyed_state_count(), 1u);
  EXPECT_TRUE(h.window.needs_draw());  // the animation asks for the next frame
  // The clock reads 50 ms of 100 here, and 110 ms after the next step. Progress is therefore 0,
  // 0.5 and then 1, held at the end rather than running to 1.1.
  h.advance(50ms);
  h.advance(60ms);
  EXPECT_FALSE(h.window.needs_draw());  // finished: no more frames
  // One entry for each drawn frame: the one in the constructor and one for each step of the clock.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_FLOAT_EQ(progress[0], 0);
  EXPECT_FLOAT_EQ(progress[1], 0.5f);
  EXPECT_FLOAT_EQ(progress[2], 1);
  // Gone for one frame: state and animation are dropped, and coming back
  // starts both afresh.
  show = false;
  // Changing the flag alone draws nothing; the window has to be told that its content is out of
  // date.
  h.window.refresh();
  h.frame();
  EXPECT_EQ(h.window.keyed_state_count(), 0u);
  show = true;
  h.window.refresh();
  h.frame();
  // The clock has run on well past 100 ms, so a progress of 0 shows that the start time was taken
  // anew.
  EXPECT_FLOAT_EQ(progress.back(), 0);
}

// The button sits in the bottom right corner, so a tooltip placed beside it without correction
// would run out of the window on two sides.
TEST(WindowLayers, TooltipShowsAfterTheDelayInsideTheWindowAndHidesOnPress) {
  Harness h([&](Window&) {
    return div().id("root").size_full().child(div().id("btn").size(px(30)).absolute().right(px(0)).bottom(px(0)).tooltip(
        [] { return div().role(Role::Tooltip).p(8).child(text("Close project (Ctrl+Shift+W)")); }));
  });
  // The move onto the button starts the delay. The two steps of the clock, 499 ms and 1 ms, put
  // the boundary at exactly 500 ms.
  h.window.dispatch_mouse_move({h.center("root/btn"), std::nullopt, {}});
  h.advance(499ms);
  EXPECT_FALSE(h.window.tooltip_visible());
  h.advance(1ms);
  EXPECT_TRUE(h.window.tooltip_visible());
  // Taken as a copy, so the node found in it stays valid whatever the window draws later.
  const AccessNode tree = h.window.accessibility_tree();
  const AccessNode* tip = tree.find_by_name("Close project (Ctrl+Shift+W)");
  ASSERT_NE(tip, nullptr);
  // One tooltip node, named by its text.
  EXPECT_EQ(tip->info.role, Role::Tooltip);
  // A std::function because the lambda calls itself while it walks the children.
  std::function<int(const AccessNode&)> tooltips = [&](const AccessNode& n) {
    int count = n.info.role == Role::Tooltip ? 1 : 0;
    for (const AccessNode& c : n.children) count += tooltips(c);
    return count;
  };
  EXPECT_EQ(tooltips(tree), 1);
  // Snapped 8 px inside the window's right and bottom edges.
  EXPECT_LE(tip->bounds.right(), 400 - 8 + 0.01);
  EXPECT_LE(tip->bounds.bottom(), 300 - 8 + 0.01);
  // The press is on the button the tooltip belongs to, with the pointer still over it; the tooltip
  // must go even so.
  h.window.dispatch_mouse_down({MouseButton::Left, h.center("root/btn"), {}, 1});
  h.frame();
  EXPECT_FALSE(h.window.tooltip_visible());
  EXPECT_EQ(h.window.accessibility_tree().find_by_name("Close project (Ctrl+Shift+W)"), nullptr);
}

// A tooltip's node is named by its text, and one with nothing to say has
// none: assistive technology never meets an empty tooltip.
TEST(WindowLayers, TooltipNodesAreNamedByTheirTextAndEmptyOnesLeaveNone) {
  // The first round has two texts and the second an empty element. Both become visible after the
  // delay, and only the accessibility tree tells them apart.
  for (const bool empty : {false, true}) {
    Harness h([&](Window&) {
      return div().id("root").size_full().child(div().id("btn").size(px(30)).tooltip([empty] {
        return empty ? div() : div().p(8).child(text("path/a.txt")).child(text("Click to copy path"));
      }));
    });
    h.window.dispatch_mouse_move({h.center("root/btn"), std::nullopt, {}});
    h.advance(500ms);
    ASSERT_TRUE(h.window.tooltip_visible());
    std::vector<std::string> names;
    std::function<void(const AccessNode&)> walk = [&](const AccessNode& n) {
      if (n.info.role == Role::Tooltip) names.push_back(n.info.name);
      for (const AccessNode& c : n.children) walk(c);
    };
    walk(h.window.accessibility_tree());
    // The two texts are joined by a line break into one name, in the order they stand in the
    // tooltip.
    EXPECT_EQ(names, empty ? std::vector<std::string>{} : std::vector<std::string>{"path/a.txt\nClick to copy path"});
  }
}

TEST(WindowLayers, AnchoredMenuIsHitAboveEverythingAndDeferredPaintsLast) {
  int menu_clicks = 0;
  int under_clicks = 0;
  Harness h([&](Window&) {
    return div().id("root").size_full()
        .child(div().id("under").size(px(200)).bg(Rgba::hex(0x111111))
                   .on_click([&](const ClickEvent&, EventContext&) { ++under_clicks; })
                   .child(div().id("menu").anchored({{350, 20}, Corner::TopLeft, FitMode::SwitchAnchor, 0, false})
                              .w(px(120)).h(px(60)).bg(Rgba::hex(0x222222))
                              .on_click([&](const ClickEvent&, EventContext& cx) {
                                // The menu is drawn away from "under" but is still its child for
                                // events. Without this stop the click would bubble on and
                                // under_clicks would become 1.
                                ++menu_clicks;
                                cx.stop_propagation();
                              })))
        .child(div().id("later").size(px(10)).bg(Rgba::hex(0x333333)));
  });
  // Flipped to the anchor's left: 350 + 120 would leave the window.
  EXPECT_EQ(h.window.bounds_of("root/under/menu"), (Bounds{{230, 20}, {120, 60}}));
  std::vector<Rgba> order;
  for (const auto& p : h.window.scene().primitives) {
    if (const auto* q = std::get_if<QuadPrimitive>(&p)) order.push_back(q->background);
  }
  // In the tree the menu comes before "later", yet it is painted after it, which is what puts it
  // above everything.
  EXPECT_EQ(order, (std::vector<Rgba>{Rgba::hex(0x111111), Rgba::hex(0x333333), Rgba::hex(0x222222)}));
  // The menu's place, from x = 230 on, lies outside the 200 px box of its parent, so it must be
  // found by its own bounds and not through the parent's.
  h.click("root/under/menu");
  EXPECT_EQ(menu_clicks, 1);
  EXPECT_EQ(under_clicks, 0);
}

TEST(WindowLists, UniformListDrawsOnlyVisibleRowsAndScrolls) {
  auto state = std::make_shared<UniformListState>();
  // Collects the ranges the list asks for. The last one belongs to the latest frame, however often
  // the list asked in between.
  std::vector<Range> rendered;
  int clicked = -1;
  Harness h([&](Window&) {
    return div().id("root").size_full().flex_col().child(
        uniform_list("rows", state, 500, 30, [&](Range r) {
          rendered.push_back(r);
          std::vector<Element> rows;
          for (std::size_t i = r.start; i < r.end; ++i) {
            // The listener takes the index by value, as it is called long after this loop has
            // ended.
            rows.push_back(div().id(ElementId("row", i)).h(px(30)).w(full()).on_click(
                [&clicked, i](const ClickEvent&, EventContext&) { clicked = static_cast<int>(i); }).child(
                    text("thread " + std::to_string(i))));
          }
          return rows;
        }).flex_1());
  });
  ASSERT_FALSE(rendered.empty());
  // Rows of 30 px fill the 300 px window exactly ten times, and the end of the range is not
  // included.
  EXPECT_EQ(rendered.back(), (Range{0, 10}));
  h.window.dispatch_scroll_wheel({{10, 10}, {0, 95}, {}});
  h.frame();
  // At an offset of 95 the first row is 95 / 30, rounded down to 3, and the view ends at 395,
  // inside row 13. The range ends one past it, at 14, so rows cut at either edge are built too.
  EXPECT_EQ(rendered.back(), (Range{3, 14}));
  h.click("root/rows/row#5");
  EXPECT_EQ(clicked, 5);
  EXPECT_EQ(h.window.bounds_of("root/rows/row#5")->origin.y, 5 * 30 - 95);
  EXPECT_NE(h.window.accessibility_tree().find_by_name("thread 13"), nullptr);
  // Row 20 was never built for this frame, so it has no node either; the tree holds only the rows
  // the list asked for.
  EXPECT_EQ(h.window.accessibility_tree().find_by_name("thread 20"), nullptr);
}

TEST(WindowLists, MeasuredListStacksRowsOfTheirOwnHeight) {
  auto state = std::make_shared<ListState>(50);
  // Following the tail places the list at its end from the first frame, without any scrolling by
  // the test.
  state->set_follow_tail(true);
  Harness h([&](Window&) {
    return div().id("root").size_full().flex_col().child(
        list("transcript", state, [](std::size_t i) {
          // Long rows wrap to more lines at the list's width.
          return div().id(ElementId("msg", i)).child(text(std::string(i % 2 ? 100 : 10, 'x')));
        }).h(px(100)).w(px(200)));
  });
  // 16 px text at 8 px per character: 25 characters a line, 20 px lines.
  auto last = h.window.bounds_of("root/transcript/msg#49");
  ASSERT_TRUE(last);
  // Row 49 is odd and holds 100 characters: at 25 to a line that is four lines, 80 px. Its bottom
  // lies on the lower edge of the 100 px list.
  EXPECT_FLOAT_EQ(last->size.height, 80);
  EXPECT_FLOAT_EQ(last->bottom(), 100);
  auto prev = h.window.bounds_of("root/transcript/msg#48");
  ASSERT_TRUE(prev);
  // Row 48 holds ten characters, a single line of 20 px, and with the 80 px below it fills the
  // view exactly.
  EXPECT_FLOAT_EQ(prev->size.height, 20);
}

TEST(WindowText, TruncatedTextInAShrinkingRowEndsWithAnEllipsis) {
  Harness h([&](Window&) {
    return div().id("root").size_full().child(
        div().id("tab").w(px(100)).flex_row().gap(4).child(div().size(px(20)).flex_none()).child(
            text("a very long project title").truncate()));
  });
  // Points into the scene, so it holds only until the next draw. The tree has a single text, so
  // the loop can't pick the wrong one.
  const TextPrimitive* shown = nullptr;
  for (const auto& p : h.window.scene().primitives) {
    if (const auto* t = std::get_if<TextPrimitive>(&p)) shown = t;
  }
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->text->lines.size(), 1u);
  // 76 px of room at 8 px a character: eight characters and the ellipsis.
  EXPECT_EQ(shown->text->lines[0].display, "a very l\u2026");
  // The 20 px box and the gap of 4 stand before the text, which leaves it the 76 px counted above.
  EXPECT_FLOAT_EQ(shown->bounds.origin.x, 24);
}

// A sideways scroller inside a vertical one: each takes the wheel along its
// own axis only, and Shift turns a vertical wheel sideways for the inner one.
TEST(WindowScroll, SidewaysScrollerKeepsItsWidthAndPassesTheVerticalWheelOn) {
  auto outer = std::make_shared<ScrollHandle>();
  auto inner = std::make_shared<ScrollHandle>();
  Harness h([&](Window&) {
    Element body = div().id("body").flex_col().h(px(100)).w(px(100)).overflow_y_scroll(outer);
    body.child(div().id("code").flex_row().w(px(100)).h(px(40)).overflow_x_scroll(inner).child(
        div().id("line").w(px(300)).h(px(20))));
    // The code block of 40 px and four rows of 30 make 160 px in a body of 100, so the outer
    // scroller has room for the wheel below.
    for (int i = 0; i < 4; ++i) body.child(div().id(ElementId("item", static_cast<std::uint64_t>(i))).h(px(30)));
    return div().id("root").size_full().child(std::move(body));
  });
  EXPECT_FLOAT_EQ(h.window.bounds_of("root/body/code/line")->size.width, 300);  // not squeezed
  // The 300 px line in a 100 px view leaves 200 to scroll. Its 20 px of height fit into 40, so the
  // inner scroller has no vertical way at all.
  EXPECT_FLOAT_EQ(inner->max_offset.x, 200);
  EXPECT_FLOAT_EQ(inner->max_offset.y, 0);
  h.window.dispatch_scroll_wheel({{50, 20}, {0, 30}, {}});
  h.frame();
  EXPECT_FLOAT_EQ(outer->offset.y, 30) << "the vertical wheel over the code reaches the outer scroller";
  EXPECT_FLOAT_EQ(inner->offset.x, 0);
  // The offset is set directly and not by an event, so the window must be refreshed before its
  // bounds agree with it.
  outer->offset = {};
  h.window.refresh();
  h.frame();
  h.window.dispatch_scroll_wheel({{50, 20}, {80, 0}, {}});
  h.frame();
  EXPECT_FLOAT_EQ(inner->offset.x, 80);
  EXPECT_FLOAT_EQ(outer->offset.y, 0);
  EXPECT_FLOAT_EQ(h.window.bounds_of("root/body/code/line")->left(), -80);
  Modifiers shift;
  shift.shift = true;
  // The inner scroller is at 80 and can go to 200; the 500 asked for is cut to that, and nothing
  // of the rest reaches the body.
  h.window.dispatch_scroll_wheel({{50, 20}, {0, 500}, shift});
  h.frame();
  EXPECT_FLOAT_EQ(inner->offset.x, 200);
  EXPECT_FLOAT_EQ(outer->offset.y, 0);
  // At its end, Shift's sideways wheel moves nothing rather than the body.
  h.window.dispatch_scroll_wheel({{50, 20}, {0, 50}, shift});
  h.frame();
  EXPECT_FLOAT_EQ(outer->offset.y, 0);
  // The vertical scroller never moves sideways, though its content is wider.
  h.window.dispatch_scroll_wheel({{50, 80}, {60, 0}, {}});
  h.frame();
  // The pointer was at y = 80, below the 40 px code block, so the inner scroller had no part in
  // this.
  EXPECT_FLOAT_EQ(outer->offset.x, 0);
}

TEST(WindowScroll, ScrollContainerKeepsItsContentAndClampsTheOffset) {
  auto scroll = std::make_shared<ScrollHandle>();
  Harness h([&](Window&) {
    Element body = div().id("body").flex_col().h(px(100)).w(px(100)).overflow_y_scroll(scroll);
    for (int i = 0; i < 10; ++i) body.child(div().id(ElementId("item", static_cast<std::uint64_t>(i))).h(px(30)));
    return div().id("root").size_full().child(std::move(body));
  });
  EXPECT_FLOAT_EQ(h.window.bounds_of("root/body/item#9")->size.height, 30);  // not squeezed
  // Ten rows of 30 px are 300, less the 100 px view.
  EXPECT_FLOAT_EQ(scroll->max_offset.y, 200);
  h.window.dispatch_scroll_wheel({{50, 50}, {0, 500}, {}});
  h.frame();
  EXPECT_FLOAT_EQ(scroll->offset.y, 200);
  // At the full offset the last row ends at 300 - 200 = 100, the lower edge of the view, with no
  // empty space after it.
  EXPECT_FLOAT_EQ(h.window.bounds_of("root/body/item#9")->bottom(), 100);
  // Rows scrolled out of the viewport are not hit.
  int hits = 0;
  // The same body with click listeners on its rows, and an element below it that the rows scrolled
  // out of view overlap.
  h.window.set_render([&](Window&) {
    Element body = div().id("body").flex_col().h(px(100)).w(px(100)).overflow_y_scroll(scroll);
    for (int i = 0; i < 10; ++i) {
      body.child(div().id(ElementId("item", static_cast<std::uint64_t>(i))).h(px(30)).on_click(
          [&](const ClickEvent&, EventContext&) { ++hits; }));
    }
    return div().id("root").size_full().flex_col().child(std::move(body)).child(div().id("below").h(px(50)));
  });
  scroll->offset = {};  // rows 3 to 9 now lie under "below", outside the viewport
  h.window.refresh();
  h.frame();
  // Makes sure the click proves something: row 4 spans 120 to 150, and the centre of "below" is at
  // 125. A hit test that ignored the clip could find the row there.
  ASSERT_LT(h.window.bounds_of("root/body/item#4")->top(), h.center("root/below").y);
  ASSERT_GT(h.window.bounds_of("root/body/item#4")->bottom(), h.center("root/below").y);
  h.click("root/below");
  EXPECT_EQ(hits, 0);
  // Row 1 spans 30 to 60, inside the view, so the same listeners do work where the rows can be
  // seen.
  h.click("root/body/item#1");
  EXPECT_EQ(hits, 1);
}

// A vertical scroller inside another takes the wheel while it can move that
// way; at either end the wheel moves the outer one.
TEST(WindowScroll, AnInnerScrollerAtItsEndPassesTheWheelOn) {
  auto outer = std::make_shared<ScrollHandle>();
  auto inner = std::make_shared<ScrollHandle>();
  Harness h([&](Window&) {
    Element body = div().id("body").flex_col().h(px(100)).w(px(100)).overflow_y_scroll(outer);
    body.child(div().id("panel").flex_col().max_h(px(50)).overflow_y_scroll(inner).child(div().id("tall").h(px(80))));
    body.child(div().id("rest").h(px(200)));
    return div().id("root").size_full().child(std::move(body));
  });
  // The content of 80 px in a panel of at most 50 leaves 30 to scroll.
  ASSERT_FLOAT_EQ(inner->max_offset.y, 30);
  // The wheel's movement first, then where both offsets must stand after it; these are positions
  // and not changes.
  struct Step {
    float delta, inner, outer;
  };
  // The second step asks for 20 with only 10 left: the inner scroller goes to 30 and the rest is
  // dropped, not passed on. Only the third, which starts at the end, moves the outer one. Going
  // back, -40 from 20 stops at 0 and the outer offset stays at 20.
  for (const Step& s : {Step{20, 20, 0}, Step{20, 30, 0}, Step{20, 30, 20}, Step{-10, 20, 20}, Step{-40, 0, 20}}) {
    // The centre is asked for again on each step, because the panel moves once the outer scroller
    // does.
    h.window.dispatch_scroll_wheel({h.center("root/body/panel"), {0, s.delta}, {}});
    h.frame();
    EXPECT_FLOAT_EQ(inner->offset.y, s.inner) << "after " << s.delta;
    EXPECT_FLOAT_EQ(outer->offset.y, s.outer) << "after " << s.delta;
  }
  // Scrolled up to its start, the panel hands an upward wheel to the body.
  h.window.dispatch_scroll_wheel({h.center("root/body/panel"), {0, -10}, {}});
  h.frame();
  EXPECT_FLOAT_EQ(outer->offset.y, 10);
}

TEST(WindowDrag, DraggingARowDropsItOnAnAcceptingTargetInsteadOfClicking) {
  // What a drag carries: the row it began on. It travels as a std::any, so a target must check the
  // type before it reads it.
  struct Move {
    int from;
  };
  std::vector<std::string> log;
  Harness h([&](Window&) {
    Element root = div().id("root").size_full().flex_col();
    for (int i = 0; i < 3; ++i) {
      root.child(div().id(ElementId("row", static_cast<std::uint64_t>(i))).h(px(30)).w(full())
                     .on_drag(Move{i}, [] { return div().w(px(80)).h(px(32)).bg(Rgba::hex(0x444444)); })
                     .on_drop([i](const std::any& p) {
                                // Casting a pointer gives null for a payload of another type, so
                                // such a drag is refused here without an exception.
                                const Move* m = std::any_cast<Move>(&p);
                                return m && m->from != i;  // never onto itself
                              },
                              [&log, i](const std::any& p, EventContext&) {
                                // This cast throws on another type, so it relies on the test above
                                // having accepted the payload.
                                log.push_back("move " + std::to_string(std::any_cast<Move>(p).from) + " onto " +
                                              std::to_string(i));
                              })
                     .drag_over({Rgba::hex(0x00ffff), {}, {}, {}})
                     .on_click([&log, i](const ClickEvent&, EventContext&) { log.push_back("click " + std::to_string(i)); }));
    }
    return root;
  });
  // Both points come from the first frame: with rows of 30 px they lie at y = 15 and y = 75.
  Point from = h.center("root/row#0");
  Point to = h.center("root/row#2");
  h.window.dispatch_mouse_down({MouseButton::Left, from, {}, 1});
  h.window.dispatch_mouse_move({{from.x + 1, from.y}, MouseButton::Left, {}});
  EXPECT_FALSE(h.window.has_active_drag());  // under the threshold
  h.window.dispatch_mouse_move({to, MouseButton::Left, {}});
  ASSERT_TRUE(h.window.has_active_drag());
  h.frame();
  bool highlighted = false;
  for (const auto& p : h.window.scene().primitives) {
    if (const auto* q = std::get_if<QuadPrimitive>(&p)) {
      // The colour alone would not tell which row is lit, so the bounds must be those of row 2.
      highlighted = highlighted || (q->background == Rgba::hex(0x00ffff) && q->bounds == *h.window.bounds_of("root/row#2"));
    }
  }
  EXPECT_TRUE(highlighted);
  h.window.dispatch_mouse_up({MouseButton::Left, to, {}, 1});
  // The single entry also shows that the release made no click, neither on the row it began on nor
  // on the one it ended over.
  EXPECT_EQ(log, (std::vector<std::string>{"move 0 onto 2"}));
  EXPECT_FALSE(h.window.has_active_drag());
  // Dropped back on itself: refused, and no click either.
  log.clear();
  h.window.dispatch_mouse_down({MouseButton::Left, from, {}, 1});
  // Ten pixels sideways keep the pointer over row 0, which refuses a payload from itself. The
  // gesture is a drag all the same, so the release does not count as a click.
  h.window.dispatch_mouse_move({{from.x + 10, from.y}, MouseButton::Left, {}});
  h.window.dispatch_mouse_up({MouseButton::Left, {from.x + 10, from.y}, {}, 1});
  EXPECT_TRUE(log.empty());
}

TEST(WindowDrag, ADragCarriedOutOfTheWindowIsHandedToTheSystemOnce) {
  struct Picture {};
  std::vector<std::string> log;
  // Left without pixels, since the test only checks that this same object comes out again.
  auto pixels = std::make_shared<RasterImage>();
  Harness h([&](Window&) {
    return div().id("root").size_full().flex_col()
        .child(div().id("tile").size(px(40))
                   .on_drag(Picture{}, [] { return div().id("preview").size(px(20)); })
                   .drag_out([&] {
                     // Logged on each call, so the log at the end also shows that the source was
                     // asked for its files just once.
                     log.push_back("out");
                     return ExternalDrag{{"/pics/a.png"}, pixels, {96, 72}};
                   })
                   .on_click([&](const ClickEvent&, EventContext&) { log.push_back("click"); }))
        .child(div().id("plain").size(px(40)).on_drag(Picture{}, [] { return div().size(px(20)); }));
  });
  const Point from = h.center("root/tile");
  h.window.dispatch_mouse_down({MouseButton::Left, from, {}, 1});
  h.window.dispatch_mouse_move({{from.x + 20, from.y}, MouseButton::Left, {}});
  ASSERT_TRUE(h.window.has_active_drag());
  EXPECT_FALSE(h.window.take_external_drag());  // still inside: the window's own drag, with its preview
  h.frame();
  EXPECT_TRUE(h.window.bounds_of_id(ElementId("preview")));
  // At x = -5 the pointer has left the window. From here the system carries the drag, so the
  // window must give up its own at once.
  h.window.dispatch_mouse_move({{-5, from.y}, MouseButton::Left, {}});
  EXPECT_FALSE(h.window.has_active_drag());
  auto out = h.window.take_external_drag();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->paths, (std::vector<std::string>{"/pics/a.png"}));
  // Compares the pointers: the very picture offered is handed over.
  EXPECT_EQ(out->preview, pixels);
  EXPECT_FALSE(h.window.take_external_drag());  // taken once
  h.frame();
  EXPECT_FALSE(h.window.bounds_of_id(ElementId("preview")));
  // The release never comes back here; the next gesture starts afresh
  // and moves outside no more leave.
  h.window.dispatch_mouse_move({{450, 10}, std::nullopt, {}});
  EXPECT_FALSE(h.window.take_external_drag());
  // A full click on the same tile shows that nothing of the handed-over drag is left to swallow
  // the next press.
  h.click("root/tile");
  EXPECT_EQ(log, (std::vector<std::string>{"out", "click"}));
  // A source that offers nothing outside keeps its drag in the window.
  const Point plain = h.center("root/plain");
  h.window.dispatch_mouse_down({MouseButton::Left, plain, {}, 1});
  h.window.dispatch_mouse_move({{plain.x, plain.y + 20}, MouseButton::Left, {}});
  // A y of 400 is below the 300 px window. This source has no drag_out, so there is nothing to
  // hand over and the drag goes on.
  h.window.dispatch_mouse_move({{plain.x, 400}, MouseButton::Left, {}});
  EXPECT_TRUE(h.window.has_active_drag());
  EXPECT_FALSE(h.window.take_external_drag());
}

TEST(WindowDrag, DroppedFilesReachTheNearestDropTarget) {
  std::vector<std::string> dropped;
  Harness h([&](Window&) {
    return div().id("root").size_full().flex_col()
        .child(div().id("bar").h(px(40)).w(full())
                   .on_drop_paths([&](const ExternalPaths& p, EventContext&) { dropped = p.paths; })
                   .drag_over({Rgba::hex(0x123456), {}, {}, {}})
                   .child(div().id("tab").size(px(20))))
        .child(div().id("body").flex_1());
  });
  // The tab under the pointer takes no files itself; the bar around it does, and it is the one to
  // light up.
  h.window.dispatch_file_drag({{"/tmp/a"}}, h.center("root/bar/tab"));
  h.frame();
  bool highlighted = false;
  for (const auto& p : h.window.scene().primitives) {
    if (const auto* q = std::get_if<QuadPrimitive>(&p)) highlighted = highlighted || q->background == Rgba::hex(0x123456);
  }
  EXPECT_TRUE(highlighted);
  // Neither the body nor the root around it takes files, so the drop is reported as not handled.
  EXPECT_FALSE(h.window.dispatch_file_drop({{"/tmp/a"}}, h.center("root/body")));
  EXPECT_TRUE(h.window.dispatch_file_drop({{"/tmp/a", "/tmp/b"}}, h.center("root/bar/tab")));
  EXPECT_EQ(dropped, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
}

TEST(WindowAccessibility, TreeKeepsRolesNamesAndNesting) {
  FocusHandle focus;
  Harness h([&](Window&) {
    return div().id("workspace").size_full().role(Role::Group).aria_label("workspace")
        .child(div().id("tabs").role(Role::TabList).aria_label("Projects")
                   .child(div().id(ElementId("tab", 1)).role(Role::Tab).aria_label("kelvo").aria_selected(true)
                              .aria_description("~/src/kelvo · Blue label").track_focus(focus)
                              .child(text("kelvo"))))
        .child(div().hidden().role(Role::Button).aria_label("Invisible"));
  });
  // Focusing changes the tree only with the next frame, which is when the tab's node is marked as
  // focused.
  focus.focus(h.window);
  h.frame();
  const AccessNode& root = h.window.accessibility_tree();
  ASSERT_EQ(root.children.size(), 1u);
  const AccessNode* tab = root.find_by_name("kelvo");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->info.role, Role::Tab);
  EXPECT_TRUE(tab->info.selected);
  EXPECT_TRUE(tab->focused);
  // The id is the path of element ids from the outside in, with the index of a numbered one after
  // "#".
  EXPECT_EQ(tab->id, "workspace/tabs/tab#1");
  EXPECT_EQ(tab->info.description, "~/src/kelvo \u00b7 Blue label");
  ASSERT_EQ(tab->children.size(), 1u);
  // The text inside the tab keeps a node of its own, though the label gives the tab the same name.
  // Searching by that name must still find the tab first.
  EXPECT_EQ(tab->children[0].info.role, Role::StaticText);
  // A hidden element leaves no node, even with a role and a label.
  EXPECT_EQ(root.find_by_name("Invisible"), nullptr);
}

// A container that keeps the focus itself (a list moving a cursor) marks the
// row its keys act on: that row is read as focused while the nearest
// focus-tracking element around it has the focus, and only then.
TEST(WindowAccessibility, AFocusedContainersActiveItemReadsAsFocused) {
  // These three nest: the root holds the list, and the list holds the box around row c. Each row
  // is judged by the nearest of them.
  FocusHandle main;
  FocusHandle list;
  FocusHandle inner;
  Harness h([&](Window&) {
    return div().id("root").size_full().track_focus(main)
        .child(div().id("list").role(Role::List).aria_label("rows").track_focus(list)
                   .child(div().id("a").role(Role::Button).aria_label("row a").aria_active(true).child(text("a")))
                   .child(div().id("b").role(Role::Button).aria_label("row b").child(text("b")))
                   .child(div().id("box").track_focus(inner).child(
                       div().id("c").role(Role::Button).aria_label("row c").aria_active(true).child(text("c")))));
  });
  // Asks for the tree on each call, so it sees the latest frame. The four answers stand for the
  // list, row a, row b and row c.
  const auto reads = [&] {
    const AccessNode& t = h.window.accessibility_tree();
    return std::vector<bool>{t.find_by_name("rows")->focused, t.find_by_name("row a")->focused,
                             t.find_by_name("row b")->focused, t.find_by_name("row c")->focused};
  };
  main.focus(h.window);
  h.frame();
  EXPECT_EQ(reads(), (std::vector<bool>{false, false, false, false})) << "the focus is around the list, not in it";
  list.focus(h.window);
  h.frame();
  // Row c's nearest focus is its own box, which does not have it.
  EXPECT_EQ(reads(), (std::vector<bool>{true, true, false, false}));
  // The row tracks no focus of its own; being the active item is what makes it count as focusable.
  EXPECT_TRUE(h.window.accessibility_tree().find_by_name("row a")->focusable);
  inner.focus(h.window);
  h.frame();
  // The list now only contains the focus and does not have it, so neither the list nor its row a
  // reads as focused.
  EXPECT_EQ(reads(), (std::vector<bool>{false, false, false, true}));
}

}  // namespace
}  // namespace kelvo_ui

namespace kelvo_ui {
namespace {

// Makes an image whose every byte is 0x80, four bytes a pixel. The image only points at the bytes,
// so its owner field has to keep the vector alive. The width is widened before multiplying so that
// the size is not worked out in 32 bits.
std::shared_ptr<const RasterImage> picture(std::uint32_t w, std::uint32_t h) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4, 0x80);
  auto img = std::make_shared<RasterImage>();
  img->width = w;
  img->height = h;
  img->rgba = pixels->data();
  img->owner = pixels;
  return img;
}

TEST(WindowImages, APictureIsScaledDownIntoItsBoxNeverEnlargedAndReadsAsAnImage) {
  struct Case {
    std::uint32_t w, h;
    Bounds drawn;
  } cases[] = {
      {400, 200, {{0, 25}, {100, 50}}},   // wide: fits the width
      {100, 400, {{37.5F, 0}, {25, 100}}},  // tall: fits the height
      {20, 10, {{40, 45}, {20, 10}}},     // small: centred at its own size
  };
  // 400x200 is scaled by a quarter to 100x50, which leaves (100 - 50) / 2 = 25 above it. 100x400
  // becomes 25x100, with 37.5 on each side. 20x10 keeps its size and stands at (40, 45).
  for (const auto& c : cases) {
    auto img = picture(c.w, c.h);
    Harness h([&](Window&) { return div().size_full().child(image(img).id("pic").aria_label("shot.png").size(px(100))); });
    std::vector<ImagePrimitive> drawn;
    for (const auto& p : h.window.scene().primitives) {
      if (const auto* i = std::get_if<ImagePrimitive>(&p)) drawn.push_back(*i);
    }
    ASSERT_EQ(drawn.size(), 1u) << c.w << "x" << c.h;
    EXPECT_EQ(drawn[0].bounds, c.drawn) << c.w << "x" << c.h;
    const AccessNode* node = h.window.accessibility_tree().find_by_name("shot.png");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->info.role, Role::Image);
  }
}

TEST(WindowAnimation, ACappedAnimationDrawsFromATimerAtItsRate) {
  std::vector<float> seen;
  // The sweep lasts two seconds and is capped at 30 frames a second.
  Harness h([&](Window&) {
    return div().size_full().child(div().id("sweep").size(px(10)).with_animation(
        "sweep", Animation::repeating(std::chrono::seconds(2), 30), [&](Element&, float p) { seen.push_back(p); }));
  });
  // No display frame is asked for: the next one is a timer a 30th of a second on.
  EXPECT_FALSE(h.window.needs_draw());
  ASSERT_TRUE(h.executor->next_deadline());
  EXPECT_EQ(*h.executor->next_deadline() - h.clock->now(), std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 30)));
  const std::uint64_t before = h.window.frame_count();
  // Sixty steps of 17 ms are 1020 ms. A frame due after 33.3 ms is drawn on the second step, at 34
  // ms, so about every other step draws and the count comes to about 30.
  for (int i = 0; i < 60; ++i) h.advance(std::chrono::milliseconds(17));  // a 60 Hz display for about a second
  const std::uint64_t frames = h.window.frame_count() - before;
  EXPECT_GE(frames, 29u);
  EXPECT_LE(frames, 31u);
  // About one second into a sweep of two, the progress is near a half and has not yet started
  // over.
  EXPECT_GT(seen.back(), seen.front());
}

TEST(WindowAnimation, ReducedMotionShowsTheEndStateAndAsksForNoFrame) {
  std::vector<float> seen;
  bool reduced = true;
  Harness h([&](Window& w) {
    w.set_reduced_motion(reduced);
    return div().size_full().child(div().id("fade").size(px(10)).with_animation(
        "fade", Animation::once(std::chrono::seconds(1)), [&](Element&, float p) { seen.push_back(p); }));
  });
  h.window.draw();  // the first frame set the flag while it was built
  ASSERT_FALSE(seen.empty());
  // The clock has not moved at all, so only the reduced motion can have brought the progress to 1.
  EXPECT_EQ(seen.back(), 1.0F);
  EXPECT_FALSE(h.window.needs_draw());
  // A capped animation would wait on a timer instead of asking for a draw, so the timers are
  // checked as well.
  EXPECT_FALSE(h.executor->next_deadline());
}

TEST(WindowPointer, ACapturedPointerGetsEveryMoveAndTheReleaseWherever) {
  std::vector<Point> moves;
  int ups = 0;
  int plain_moves = 0;
  Harness h([&](Window&) {
    return div().id("root").size_full().on_mouse_move([&](const MouseMoveEvent&, DispatchPhase ph, EventContext&) {
      // Counts a move once, in the bubble phase, and only if it takes the ordinary way through the
      // tree.
      if (ph == DispatchPhase::Bubble) ++plain_moves;
    }).child(div().id("thumb").size(px(20)).on_mouse_down(MouseButton::Left, [&](const MouseDownEvent&, DispatchPhase ph,
                                                                                 EventContext& cx) {
      if (ph != DispatchPhase::Bubble) return;
      // From here on moves and the release go to these two callbacks instead of the elements under
      // the pointer.
      cx.window().capture_pointer([&](const MouseMoveEvent& e, Window&) { moves.push_back(e.position); },
                                  [&](const MouseUpEvent&, Window&) { ++ups; });
    }));
  });
  const Point at = h.center("root/thumb");
  h.window.dispatch_mouse_down({MouseButton::Left, at, {}, 1});
  EXPECT_TRUE(h.window.pointer_captured());
  // This point is off the thumb but still over the root, and the next one is outside the window.
  // Both must reach the capture.
  h.window.dispatch_mouse_move({{300, 250}, MouseButton::Left, {}});
  h.window.dispatch_mouse_move({{-50, 400}, MouseButton::Left, {}});
  EXPECT_TRUE(h.window.dispatch_mouse_up({MouseButton::Left, {-50, 400}, {}, 1}));
  EXPECT_EQ(moves.size(), 2u);
  // The root lies under the first of the two moves and still heard nothing of it.
  EXPECT_EQ(plain_moves, 0);
  EXPECT_EQ(ups, 1);
  // The release ends the capture by itself, so the move that follows takes its ordinary way again.
  EXPECT_FALSE(h.window.pointer_captured());
  h.window.dispatch_mouse_move({{100, 100}, std::nullopt, {}});
  EXPECT_EQ(plain_moves, 1);
}

TEST(WindowAccessibility, ASliderCarriesItsValueAndTakesIncrementAndDecrement) {
  int value = 40;
  Harness h([&](Window&) {
    return div().size_full().child(div()
                                       .id("position")
                                       .role(Role::Slider)
                                       .aria_label("Conversation position")
                                       .aria_value(std::to_string(value) + "%", static_cast<float>(value), 0, 100, 1)
                                       .on_increment([&](Window& w) {
                                         // The spoken value is made while the tree is built, so
                                         // the handler has to ask for a new frame as well as
                                         // change the number.
                                         ++value;
                                         w.refresh();
                                       })
                                       .on_decrement([&](Window& w) {
                                         --value;
                                         w.refresh();
                                       })
                                       .size(px(14)));
  });
  // The node belongs to the window's tree, so it is used only up to the next frame and looked up
  // again after it.
  const AccessNode* node = h.window.accessibility_tree().find_by_name("Conversation position");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->adjustable);
  EXPECT_EQ(node->info.value, "40%");
  ASSERT_TRUE(node->info.range);
  EXPECT_EQ(node->info.range->max, 100);
  // Two steps up and one down take 40 to 41.
  EXPECT_TRUE(h.window.accessibility_adjust(node->id, true));
  EXPECT_TRUE(h.window.accessibility_adjust(node->id, true));
  EXPECT_TRUE(h.window.accessibility_adjust(node->id, false));
  h.frame();
  EXPECT_EQ(value, 41);
  EXPECT_EQ(h.window.accessibility_tree().find_by_name("Conversation position")->info.value, "41%");
  // An id that names no node is answered with false, and nothing is called.
  EXPECT_FALSE(h.window.accessibility_adjust("no-such-id", true));
}

}  // namespace
}  // namespace kelvo_ui

namespace kelvo_ui {
namespace {

// The fills of the quads in the order they are painted. Texts, images and clips are passed over.
std::vector<Rgba> painted_fills(const Window& w) {
  std::vector<Rgba> out;
  for (const auto& p : w.scene().primitives) {
    if (const auto* q = std::get_if<QuadPrimitive>(&p)) out.push_back(q->background);
  }
  return out;
}

TEST(WindowPaint, DamageIsWhatChangedAndAllOfItAtFirstAfterAResizeOrAScale) {
  Rgba colour = Rgba::hex(0xff0000);
  float left = 10;
  Harness h([&](Window&) {
    return div().size_full().bg(Rgba::hex(0x101010)).child(
        div().absolute().top(px(10)).left(px(left)).size(px(20)).bg(colour));
  });
  const Bounds all{{0, 0}, {400, 300}};
  EXPECT_EQ(h.window.damage(), all) << "the first frame";
  // The refresh forces a frame although nothing has changed, so this compares two equal scenes.
  h.window.refresh();
  h.frame();
  EXPECT_EQ(h.window.damage(), std::nullopt) << "the same frame again";
  colour = Rgba::hex(0x00ff00);
  h.window.refresh();
  h.frame();
  // The box of 20 px at (10, 10) grown by one pixel on each side.
  EXPECT_EQ(h.window.damage(), (Bounds{{9, 9}, {22, 22}}));
  left = 50;
  h.window.refresh();
  h.frame();
  // The old place runs from 9 to 31 and the new one from 49 to 71. A single rectangle around both
  // is 62 wide and takes in the gap between them.
  EXPECT_EQ(h.window.damage(), (Bounds{{9, 9}, {62, 22}})) << "where it was and where it is";
  // A new size makes the window draw without a refresh(). All of it is damaged, though the box has
  // stayed where it was.
  h.window.set_size({420, 300});
  h.frame();
  EXPECT_EQ(h.window.damage(), (Bounds{{0, 0}, {420, 300}}));
  h.window.set_scale_factor(2);
  h.window.refresh();
  h.frame();
  // The damage is measured in the window's own units and not in device pixels, so doubling the
  // scale leaves it at 420x300.
  EXPECT_EQ(h.window.damage(), (Bounds{{0, 0}, {420, 300}}));
}

// A scrolled list's rows out of view leave nothing in the scene but keep
// their geometry and accessibility; what escapes the clip (a deferred
// badge, an anchored menu) is still drawn, and painting callbacks still run.
TEST(WindowPaint, WhatTheClipsHideIsLeftOutAndWhatEscapesThemIsDrawn) {
  auto scroll = std::make_shared<ScrollHandle>();
  int painted = 0;
  Harness h([&](Window&) {
    Element body = div().id("body").flex_col().h(px(100)).w(px(200)).overflow_y_scroll(scroll);
    for (std::uint32_t i = 0; i < 10; ++i) {
      // Each row gets a fill of its own, from 0x100000 for row 0 to 0xa00000 for row 9, so a
      // colour in the scene tells which row was painted.
      Element row = div().id(ElementId("row", i)).h(px(30)).flex_none().bg(Rgba::hex(0x100000 * (i + 1)))
                        .child(text("row " + std::to_string(i)));
      // Row 8 starts at 240, far below the 100 px view, so what it adds can show only by escaping
      // the clip.
      if (i == 8) {
        row.child(div().id("badge").absolute().top(px(0)).left(px(0)).size(px(8)).bg(Rgba::hex(0x0000ff)).deferred(1));
        row.child(div().id("menu").anchored({{300, 10}, Corner::TopLeft, FitMode::SnapToWindow, 0, false})
                      .size(px(40)).bg(Rgba::hex(0x00ff00)));
        row.on_paint([&](Bounds, Scene&, Window&) { ++painted; });
      }
      body.child(std::move(row));
    }
    return div().id("root").size_full().child(std::move(body));
  });
  const auto fills = painted_fills(h.window);
  EXPECT_EQ(fills, (std::vector<Rgba>{Rgba::hex(0x100000), Rgba::hex(0x200000), Rgba::hex(0x300000),
                                      Rgba::hex(0x400000), Rgba::hex(0x0000ff), Rgba::hex(0x00ff00)}))
      << "rows 0 to 3 show in 100 px; the badge and the menu escape the clip";
  std::size_t texts = 0;
  for (const auto& p : h.window.scene().primitives) texts += std::holds_alternative<TextPrimitive>(p) ? 1 : 0;
  // Row 3 runs from 90 to 120 and is cut by the clip, but it is partly in view and keeps its text.
  EXPECT_EQ(texts, 4u);
  // The callback ran in the one frame drawn so far, although its row is out of sight; a callback
  // may do more than paint.
  EXPECT_EQ(painted, 1);
  EXPECT_EQ(h.window.bounds_of("root/body/row#8")->top(), 240);
  EXPECT_NE(h.window.accessibility_tree().find_by_name("row 9"), nullptr);
  // The menu stands near (300, 10), away from its row, and is hit there, while its id still runs
  // through the row that holds it.
  EXPECT_EQ(h.window.hit_id(h.center("root/body/row#8/menu")), "root/body/row#8/menu");

  h.window.dispatch_scroll_wheel({{50, 50}, {0, 200}, {}});
  h.frame();
  const auto scrolled = painted_fills(h.window);
  // At an offset of 200 row 6 runs from 180 to 210, so its last 10 px still show and its fill,
  // 0x700000, comes first.
  EXPECT_EQ(scrolled.front(), Rgba::hex(0x700000)) << "rows 6 to 9 now";
  // Four rows, the badge and the menu: row 8 is now in view itself, and what it holds is still
  // painted only once.
  EXPECT_EQ(scrolled.size(), 6u);
}

}  // namespace
}  // namespace kelvo_ui
