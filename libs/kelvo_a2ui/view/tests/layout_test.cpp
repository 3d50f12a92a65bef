/*
 * Checks the containers: the sizes and styles that cards, boxes, grids, dividers and spacers get,
 * and which content tabs, modals, popovers and flashcards show. Many inputs are out of range or of
 * the wrong type, and the expected numbers are the limits or defaults that replace them. Where a
 * case changes state through the surface and not by a click, it calls refresh() and then frame()
 * before looking at the tree again.
 */
#include <gtest/gtest.h>

#include "kelvo_a2ui/view/tests/support.hpp"

namespace kelvo_a2ui::view_test {
namespace {

// The wrapper's id is built from a JSON array of surface, component id, an empty string and kind,
// as in ["s","card","","Card"]-0, and the component's own element is the wrapper's first child.
// That child must exist. The result is a reference into an element the harness returned, so use it
// only while that element lives.
const Element& inner(Harness& h, const std::string& id, const std::string& kind) {
  return h.one(ElementId(R"(["s",")" + id + R"(","",")" + kind + R"("]-0)"))->get_children()[0];
}

TEST(Layout, CardsBoxesGridsDividersAndSpacers) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["card","sec","nob","box","grid","g0","div","sp","pad"]},
      {"id":"card","component":"Card"},
      {"id":"sec","component":"Card","variant":"section","border":true},
      {"id":"nob","component":"Card","border":false},
      {"id":"box","component":"Box","border":true,"radius":100},
      {"id":"grid","component":"Grid","columns":"3px","children":["a","b","c","d"]},
      {"id":"g0","component":"Grid","columns":2.7,"children":["a","b","c"]},
      {"id":"div","component":"Divider","orientation":"vertical"},
      {"id":"sp","component":"Spacer","size":2000},
      {"id":"pad","component":"Column","padding":"200px","gap":-4,"radius":"abc","border":true},
      {"id":"a","component":"Text","text":"a"},{"id":"b","component":"Text","text":"b"},
      {"id":"c","component":"Text","text":"c"},{"id":"d","component":"Text","text":"d"}])"));
  render::SurfaceTheme theme;
  const auto& card = inner(h, "card", "Card").get_style();
  // A card with no properties gets all of these values by default, including a border of 1.
  EXPECT_EQ(card.gap_y, 12);
  EXPECT_EQ(card.padding, kelvo_ui::Edges::all(16));
  EXPECT_EQ(card.background, render::rgba(theme.surface));
  EXPECT_EQ(card.radius, kelvo_ui::Corners::all(12));
  EXPECT_EQ(card.border, kelvo_ui::Edges::all(1));
  const auto& sec = inner(h, "sec", "Card").get_style();
  // The section variant drops background and padding. Its border is there because the JSON asks
  // for it.
  EXPECT_FALSE(sec.background);
  EXPECT_EQ(sec.padding, kelvo_ui::Edges::all(0));
  EXPECT_EQ(sec.border, kelvo_ui::Edges::all(1));
  EXPECT_EQ(sec.radius, kelvo_ui::Corners::all(12));
  const auto& nob = inner(h, "nob", "Card").get_style();
  // Turning the border off affects the border alone; the background stays.
  EXPECT_TRUE(nob.background);
  EXPECT_EQ(nob.border, kelvo_ui::Edges::all(0));
  const auto& box = inner(h, "box", "Box").get_style();
  // The radius of 100 is limited to 60. A border does not bring padding with it.
  EXPECT_EQ(box.radius, kelvo_ui::Corners::all(60));
  EXPECT_EQ(box.padding, kelvo_ui::Edges::all(0));
  // Grids are rows of equal cells.
  const Element& grid = inner(h, "grid", "Grid");
  // "3px" is read as 3 columns, so four children make one full row and a second one for "d".
  ASSERT_EQ(grid.get_children().size(), 2u);
  EXPECT_EQ(grid.get_children()[0].get_children().size(), 3u);
  // A fractional column count is cut, not rounded: 2.7 gives 2.
  EXPECT_EQ(inner(h, "g0", "Grid").get_children()[0].get_children().size(), 2u);
  const auto& line = inner(h, "div", "Divider").get_style();
  EXPECT_EQ(line.width, kelvo_ui::px(1));
  EXPECT_EQ(line.min_height, kelvo_ui::px(16));
  EXPECT_EQ(inner(h, "sp", "Spacer").get_style().width, kelvo_ui::px(1200));
  const auto& pad = inner(h, "pad", "Column").get_style();
  // Three bad values, three outcomes: padding of 200 is limited to 64, a negative gap becomes 0,
  // and an unreadable radius falls back to 12.
  EXPECT_EQ(pad.padding, kelvo_ui::Edges::all(64));
  EXPECT_EQ(pad.gap_y, 0);
  EXPECT_EQ(pad.radius, kelvo_ui::Corners::all(12));
}

TEST(Tabs, StripSelectionAndWrittenIndex) {
  std::string tabs;
  for (int i = 0; i < 70; ++i) {
    tabs += std::string(i ? "," : "") + R"({"title":"T)" + std::to_string(i) + R"(","child":"c)" + std::to_string(i) + "\"}";
  }
  // Index 69 lies beyond the 64 tabs kept and is moved to the last of them, 63. Only c63 exists as
  // a component, so its text proves that the content follows the corrected index.
  Harness many(Harness::surface(R"([{"id":"root","component":"Tabs","selectedIndex":69,"tabs":[)" + tabs + R"(]},
      {"id":"c63","component":"Text","text":"sixty-three"}])"));
  EXPECT_EQ(find_all(many.tree, [](const Element& e) { return e.element_id() && e.element_id()->name == "tab"; }).size(), 64u);
  EXPECT_TRUE(many.one(ElementId("tab", 63))->accessibility().selected);
  EXPECT_FALSE(many.one(ElementId("tab", 0))->accessibility().selected);
  EXPECT_NE(many.shown().find("sixty-three"), std::string::npos);

  // None of these is a whole, non-negative number, so each selects the first tab. The string "1"
  // is not converted, or tab 1 would be selected.
  for (const char* index : {"-1", "1.5", R"("1")", "null"}) {
    Harness h(Harness::surface(std::string(R"([{"id":"root","component":"Tabs","selectedIndex":)") + index +
                               R"(,"tabs":[{"title":"A"},{"title":"B"}]}])"));
    EXPECT_TRUE(h.one(ElementId("tab", 0))->accessibility().selected) << index;
  }

  Harness bound(Harness::surface(R"([{"id":"root","component":"Tabs","selectedIndex":{"@path":"/tab"},
      "tabs":[{"title":"A","child":"a"},{"title":"B","child":"b"},{"title":"C","child":5}]},
      {"id":"a","component":"Text","text":"first"},{"id":"b","component":"Text","text":"second"}])",
                                 data("s", "/tab", "0")));
  bound.click(ElementId("tab", 1));
  EXPECT_EQ(bound.model().at("tab"), Json(1));
  EXPECT_NE(bound.shown().find("second"), std::string::npos);
  bound.click(ElementId("tab", 2));
  // The third tab's child is a number and not an id. The tab can still be selected, but only the
  // strip is drawn.
  EXPECT_EQ(bound.shown(), "A|B|C");

  Harness local(Harness::surface(R"([{"id":"root","component":"Tabs","tabs":[{"title":"A"},{"title":"B"},{"title":"C"}]}])"));
  local.click(ElementId("tab", 2));
  local.window.refresh();
  local.frame();
  EXPECT_TRUE(local.one(ElementId("tab", 2))->accessibility().selected);
  // With no path to write to, the choice is kept as an edit on the surface. That is why it
  // outlives the redraw above, and one click leaves exactly one edit.
  EXPECT_EQ(local.surface_s().edits.size(), 1u);
}

TEST(Overlays, ModalsOpenOnlyAfterThePressAndCloseByEscapeBackdropOrMark) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Modal","open":true,"title":"Details",
      "children":["t1","c1"]},
      {"id":"t1","component":"Button","label":"Show"},
      {"id":"c1","component":"Text","text":"inside"}])"),
            {500, 400});
  EXPECT_EQ(h.shown(), "Show");  // the agent's "open" alone shows only the trigger
  EXPECT_TRUE(with_id(h.tree, "activate").empty());  // the trigger button is drawn once, as the toggle
  h.click("show");
  EXPECT_FALSE(with_id(h.tree, "dialog").empty());
  // With neither "trigger" nor "content" given, the first child serves as the trigger and the
  // other one becomes the dialog's content.
  EXPECT_EQ(h.shown(), "Show|Details|\u00d7|inside");
  EXPECT_EQ(h.one("dialog")->get_style().width, kelvo_ui::px(420));

  h.click("dialog");  // inside the panel: stays open
  EXPECT_FALSE(with_id(h.tree, "dialog").empty());
  // The panel is 420 wide in a window of 500, so a point this near the corner lies outside it.
  h.click_at({3, 3});  // the backdrop
  EXPECT_TRUE(with_id(h.tree, "dialog").empty());
  h.click("show");
  h.key("escape");
  EXPECT_TRUE(with_id(h.tree, "dialog").empty());
  h.click("show");
  h.click("close");
  EXPECT_TRUE(with_id(h.tree, "dialog").empty());
}

TEST(Overlays, DialogWidthsNestedOverlaysAndFlashcards) {
  struct Case {
    // Holds a piece of JSON, not a plain value, so a string carries its own quotes.
    const char* max_width;
    kelvo_ui::Size window;
    float want;
  };
  // A dialog normally leaves 32 free: 600 in a window of 500 gives 468. In a window of 100 it
  // takes the full 100 and not 68. Zero is kept as 0, and 5000 stops at 1200, below the 1268 that
  // the window would allow.
  for (const Case& c : {Case{R"("600px")", {500, 400}, 468}, Case{R"("600px")", {100, 400}, 100}, Case{"0", {500, 400}, 0},
                        Case{"5000", {1300, 400}, 1200}}) {
    Harness h(Harness::surface(std::string(R"([{"id":"root","component":"Popover","title":"T","maxWidth":)") +
                                   c.max_width + "}]"),
              c.window);
    // This popover has no trigger to click, so the edit stands in for the user's press. An "open"
    // in the surface's JSON would not be enough for a modal.
    h.surface_s().edit("root", "", "open", Json(true));
    h.window.refresh();
    h.frame();
    EXPECT_EQ(h.one("dialog")->get_style().width, kelvo_ui::px(c.want)) << c.max_width;
  }

  Harness nested(Harness::surface(R"([{"id":"root","component":"Modal","trigger":"t","content":"inner"},
      {"id":"t","component":"Text","text":"outer"},
      {"id":"inner","component":"Modal","title":"Inner","content":"deep"},
      {"id":"deep","component":"Text","text":"deep text"}])"));
  nested.surface_s().edit("root", "", "open", Json(true));
  nested.surface_s().edit("inner", "", "open", Json(true));
  nested.window.refresh();
  nested.frame();
  // Both modals are open, yet there is a single dialog: the inner one's content is drawn inside
  // the outer one and gets no overlay of its own.
  EXPECT_EQ(with_id(nested.tree, "dialog").size(), 1u);
  EXPECT_NE(nested.shown().find("deep text"), std::string::npos);

  Harness card(Harness::surface(R"([{"id":"root","component":"FlashcardFlip","front":"Q","back":"A","open":true}])"));
  // Unlike a modal, a flashcard obeys "open" from the JSON and starts on its back. The click then
  // turns it to the front.
  EXPECT_EQ(card.shown(), "A");
  card.click("show");
  EXPECT_EQ(card.shown(), "Q");
}

}  // namespace
}  // namespace kelvo_a2ui::view_test
