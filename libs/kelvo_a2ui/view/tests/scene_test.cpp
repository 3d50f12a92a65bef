/*
 * Checks how a surface document becomes an element tree: lenient reading of values, element ids,
 * display budgets, templates, layout weights, redraws and input validation. Most tests build a
 * Harness from JSON text, which draws one frame, and then read the resulting tree through shown(),
 * one() or find_all(). Tests that change the surface directly, and not through the window, must
 * call refresh() and frame() before they look again. Element ids are spelled out in full, so a
 * change to the id format breaks many of these tests at once.
 */
#include <gtest/gtest.h>

#include "kelvo_a2ui/view/tests/support.hpp"

namespace kelvo_a2ui::view_test {
namespace {

using render::number;
using render::string;

// Numbers end up between 0 and 1200, and the fallback is held to the same range: null with
// fallback 3000 gives 1200. Repeated "px" endings are dropped, so "24pxpx" reads as 24. An empty
// string, a word or a boolean gives the fallback.
TEST(SceneValues, NumberAndStringReadAgentValuesLeniently) {
  struct Case {
    const char* json;
    float fallback;
    float want;
  };
  for (const Case& c : {Case{R"("24px")", 0, 24}, Case{R"("24pxpx")", 0, 24}, Case{R"("-5")", 0, 0}, Case{"5000", 0, 1200},
                        Case{R"("abc")", 12, 12}, Case{"true", 12, 12}, Case{"2.5", 0, 2.5f}, Case{R"("")", 7, 7},
                        Case{"null", 3000, 1200}}) {
    EXPECT_EQ(number(parse_json(c.json), c.fallback), c.want) << c.json;
  }
  // A number keeps its decimal form, so 3.0 does not shrink to "3". Null and arrays become empty
  // text, while booleans are spelled out.
  EXPECT_EQ(string(parse_json("3.0")), "3.0");
  EXPECT_EQ(string(parse_json("null")), "");
  EXPECT_EQ(string(parse_json("false")), "false");
  EXPECT_EQ(string(parse_json("[1]")), "");
  EXPECT_EQ(string(parse_json("1e16")), "1e+16");
}

TEST(SceneFrame, SurfacesWithoutRootDrawEmptyBoxesAndRepeatedChildrenGetDistinctIds) {
  Harness bare(create("a") + create("b"));
  ASSERT_EQ(bare.tree.get_children().size(), 2u);
  EXPECT_EQ(bare.shown(), "");

  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["t","t"]},
                                 {"id":"t","component":"Text","text":"hi"}])"));
  // The id is a JSON array of surface, component, scope and type, followed by a counter. The child
  // "t" is listed twice with the same four parts, so only -0 and -1 tell the two apart.
  auto key = R"(["s","t","","Text"])";
  EXPECT_TRUE(h.one(ElementId(std::string(key) + "-0")));
  EXPECT_TRUE(h.one(ElementId(std::string(key) + "-1")));
  EXPECT_EQ(h.shown(), "hi|hi");
}

TEST(SceneFrame, BudgetsCutLongListsDeepNestingAndTellTheUser) {
  std::string kids, list;
  for (int i = 0; i < 2000; ++i) kids += std::string(i ? "," : "") + "\"t\"";
  Harness wide(Harness::surface(R"([{"id":"root","component":"Column","children":[)" + kids + R"(]},
                                    {"id":"t","component":"Text","text":"x"}])"));
  std::string shown = wide.shown();
  // The budget is 1024 nodes, so 1023 of the 2000 children are drawn. Counting the letter works
  // because the asserted notice has no "x" in it.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), 'x'), 1023);  // the root took one node
  EXPECT_NE(shown.find("Surface display limit reached"), std::string::npos);

  // The document refuses trees this deep; the view guards itself anyway,
  // so the components are put in place behind the document's back.
  Harness deep(create("s"));
  // Builds a chain of 40 boxes, root to b1 to b2 and so on up to b39, whose child b40 is not
  // defined.
  for (int i = 0; i < 40; ++i) {
    std::string id = i == 0 ? "root" : "b" + std::to_string(i);
    deep.surface_s().components[id] =
        parse_json(R"({"id":")" + id + R"(","component":"Box","child":"b)" + std::to_string(i + 1) + "\"}");
  }
  // The view was not told about the direct writes, so the redraw has to be requested by hand.
  deep.window.refresh();
  deep.frame();
  // Each drawn box has one wrapper whose id ends in "Box"]-0, so counting them gives the depth
  // reached: 32 of the 40. Unlike the node budget, the depth cut shows no notice.
  auto wrappers = find_all(deep.tree, [](const Element& e) {
    return e.element_id() && e.element_id()->name.find("\"Box\"]-0") != std::string::npos;
  });
  EXPECT_EQ(wrappers.size(), 32u);
  EXPECT_EQ(deep.shown().find("limit"), std::string::npos);
}

TEST(SceneFrame, TemplatesExpandOverDataAndStopAtTheNodeBudget) {
  // The row is repeated for each array item, and its path "name" has no leading slash, so it is
  // read inside that item. The item's path becomes the scope in the id: /items/2 is the third row.
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":{"componentId":"row","path":"/items"}},
                                 {"id":"row","component":"Text","text":{"@path":"name"}}])",
                             data("s", "/items", R"([{"name":"a"},{"name":"b"},{"name":"c"}])")));
  EXPECT_EQ(h.shown(), "a|b|c");
  EXPECT_TRUE(h.one(ElementId(R"(["s","row","/items/2","Text"]-0)")));
}

TEST(SceneWrap, WeightsWidthsAndTableCellSpans) {
  struct Case {
    const char* props;
    float grow;
    std::optional<float> width;
  };
  // Weight and flex both end up as grow, read as leniently as other numbers: "2" gives 2, "3px"
  // gives 3 and 500 is cut to 100. A width sets a fixed size and leaves grow at 0.
  for (const Case& c : {Case{R"("weight":"2")", 2, {}}, Case{R"("weight":500)", 100, {}}, Case{R"("weight":0,"flex":0)", 0, {}},
                        Case{R"("flex":"3px")", 3, {}}, Case{R"("width":120)", 0, 120.0f}}) {
    Harness h(Harness::surface(std::string(R"([{"id":"root","component":"Row","children":["c"]},{"id":"c","component":"Box",)") +
                               c.props + "}]"));
    const auto& style = h.one(ElementId(R"(["s","c","","Box"]-0)"))->get_style();
    EXPECT_EQ(style.grow, c.grow) << c.props;
    if (c.width) {
      EXPECT_EQ(style.width, kelvo_ui::px(*c.width)) << c.props;
    } else {
      EXPECT_TRUE(style.width.is_auto()) << c.props;
    }
  }
  // A cell with a width does not grow. Otherwise colSpan becomes its share of the row, capped at
  // 16, so 40 gives 16.
  Harness cells(Harness::surface(R"([{"id":"root","component":"TableRow","children":["a","b","c"]},
                                     {"id":"a","component":"TableCell","width":80},
                                     {"id":"b","component":"TableCell","colSpan":3},
                                     {"id":"c","component":"TableCell","colSpan":40}])"));
  const auto& a = cells.one(ElementId(R"(["s","a","","TableCell"]-0)"))->get_style();
  EXPECT_EQ(a.width, kelvo_ui::px(80));
  EXPECT_EQ(a.grow, 0);
  EXPECT_EQ(cells.one(ElementId(R"(["s","b","","TableCell"]-0)"))->get_style().grow, 3);
  EXPECT_EQ(cells.one(ElementId(R"(["s","c","","TableCell"]-0)"))->get_style().grow, 16);
}

TEST(SurfaceViewHost, ThemeChangesRedrawOnlyWhenAColourDiffersAndTextClearsTheError) {
  // An equal theme leaves the redraw counter alone, while a difference in a single colour
  // component costs exactly one redraw.
  Harness h(Harness::surface(R"([{"id":"root","component":"Text","text":"a"}])"));
  std::uint64_t before = h.view->redraws();
  h.view->set_theme(render::SurfaceTheme{});
  EXPECT_EQ(h.view->redraws(), before);
  render::SurfaceTheme negative;
  negative.surface.h = -0.0f;
  h.view->set_theme(negative);
  EXPECT_EQ(h.view->redraws(), before + 1);

  h.view->set_error("Missing button action");
  // Unfinished JSON applies nothing and returns 0, and the next append throws. Neither may clear
  // the error; only the append that reports applied operations does.
  EXPECT_EQ(h.view->append_json(R"({"version":"1.0")", true), 0u);
  EXPECT_EQ(h.view->error(), "Missing button action");
  EXPECT_THROW(h.view->append_json(create("s"), false), kelvo_base::Error);
  EXPECT_EQ(h.view->error(), "Missing button action");
  EXPECT_GT(h.view->append_json(create("t"), true), 0u);
  EXPECT_FALSE(h.view->error());
}

TEST(SceneInputs, ValidationLineShowsOnlyAfterTheUserTouchedTheInput) {
  Harness h(Harness::surface(R"([{"id":"root","component":"TextField","label":"Mail",
      "value":{"@path":"/mail"},"checks":[{"condition":{"@path":"/ok"},"message":"Bad mail"}]}])",
                             data("s", "/ok", "false")));
  EXPECT_EQ(h.shown().find("Bad mail"), std::string::npos);
  // /ok is false from the start and this edit does not change it, so only the edit itself can make
  // the message appear.
  h.surface_s().edit("root", "", "value", Json("still bad"));
  h.window.refresh();
  h.frame();
  EXPECT_NE(h.shown().find("Bad mail"), std::string::npos) << h.shown();
}

}  // namespace
}  // namespace kelvo_a2ui::view_test
