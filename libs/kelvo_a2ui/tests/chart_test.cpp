/*
 * Feeds chart props, parsed from JSON or built by rows, to build and reads the Model that comes
 * back: its form, bars, baseline, note and table. Small props give bars; larger or unsupported
 * ones fall back to a table. The last test covers bar_radius and measure, which take the props
 * directly without a Model.
 */
#include "kelvo_a2ui/render/data/chart.hpp"

#include <gtest/gtest.h>

#include "kelvo_a2ui/json_text.hpp"

namespace kelvo_a2ui::data::chart {
namespace {

using kelvo_base::parse_json;

// Cell values are i + s, so rows(2, 5) ends with a row holding 1 to 5 under s0 to s4.
Json rows(int n, int series) {
  Json data = Json::array();
  for (int i = 0; i < n; ++i) {
    Json row = Json{{"name", "r" + std::to_string(i)}};
    for (int s = 0; s < series; ++s) row["s" + std::to_string(s)] = Json(i + s);
    data.push_back(row);
  }
  return Json{{"data", data}};
}

TEST(Chart, DefaultsAxisAndBars) {
  Model m = build(parse_json(R"({"data":[{"month":"Jan","sales":10},{"month":"Feb","sales":-5}]})"));
  EXPECT_EQ(m.form, Form::Bars);
  EXPECT_EQ(m.category_key, "month");
  EXPECT_EQ(m.series, (std::vector<Series>{{"sales", "sales"}}));
  // The axis runs from -5 to 10, a span of 15, so zero sits at 5/15. Jan then fills 10/15 to its
  // right and Feb 5/15 to its left.
  EXPECT_DOUBLE_EQ(m.baseline, 1.0 / 3);
  ASSERT_EQ(m.bars.size(), 2u);
  EXPECT_EQ(m.bars[0].label, "Jan");
  EXPECT_DOUBLE_EQ(m.bars[0].left, 1.0 / 3);
  EXPECT_DOUBLE_EQ(m.bars[0].width, 2.0 / 3);
  EXPECT_DOUBLE_EQ(m.bars[1].left, 0);
  EXPECT_DOUBLE_EQ(m.bars[1].width, 1.0 / 3);
  EXPECT_EQ(m.bars[1].accessible_name, "Feb, sales -5");

  Model five = build(rows(2, 5));
  // Bars are listed row by row: index 1 is still row r0, but its second series.
  EXPECT_EQ(five.bars[1].label, "r0 \u00b7 s1");
  EXPECT_FLOAT_EQ(five.bars[1].opacity, 0.85f);
  EXPECT_FLOAT_EQ(five.bars[4].opacity, 1.0f);
  // Bar 5 is the first series of the second row; its id is 16, so ids are not list positions.
  EXPECT_EQ(five.bars[5].id, 16u);

  Model flipped = build(parse_json(R"({"data":[{"v":3}],"yAxis":{"min":10,"max":5}})"));
  // A min above max must not give negative or inverted geometry, so baseline and width become 0.
  EXPECT_EQ(flipped.baseline, 0);
  EXPECT_EQ(flipped.bars[0].width, 0);
  EXPECT_EQ(flipped.bars[0].label, "1");  // no category: the row's position
}

TEST(Chart, TableFormAndNotes) {
  // The limit lies between these two: 7 * 7 = 49 values make a table, 6 * 8 = 48 still make bars.
  EXPECT_EQ(build(rows(7, 7)).form, Form::Table);
  EXPECT_EQ(build(rows(6, 8)).form, Form::Bars);
  Json one = rows(1, 1);
  one["chartType"] = Json("line");
  EXPECT_EQ(build(one).form, Form::Table);
  one["chartType"] = Json("bar");
  one["stacked"] = Json(true);
  EXPECT_EQ(build(one).form, Form::Table);

  Model big = build(rows(200, 1));
  EXPECT_EQ(big.note, "Showing 128 of 200 points");
  EXPECT_EQ(big.form, Form::Table);
  EXPECT_EQ(big.table["rows"].size(), 128u);

  Model nodata = build(parse_json(R"({"data":[{"a":"x"},{"a":"y"},{"a":"z"}]})"));
  EXPECT_EQ(nodata.form, Form::NoData);
  Model numbered = build(parse_json(R"({"data":[{"v":1},{"v":2}],"chartType":"pie"})"));
  // Without a category column the table numbers the rows from 1 under "#".
  EXPECT_EQ(json_text::compact(numbered.table), R"({"columns":["#","v"],"rows":[["1","1"],["2","2"]]})");

  Model series = build(parse_json(R"({"data":[{"k":"a","x":1,"y":"n/a"}],"series":["x",{"key":"y","label":"Why"},3],"chartType":"t"})"));
  // A plain string serves as both key and heading, the entry 3 is dropped, and the text "n/a" is
  // kept as a cell.
  EXPECT_EQ(json_text::compact(series.table), R"({"columns":["k","x","Why"],"rows":[["a","1","n/a"]]})");
}

TEST(Chart, RadiusAndMeasure) {
  // v is pasted in as raw JSON, so string cases bring their own quotes.
  auto radius = [](const char* v) { return bar_radius(parse_json(std::string(R"({"barRadius":)") + v + "}")); };
  EXPECT_EQ(radius(R"("4px")"), 4);
  EXPECT_EQ(radius(R"("4pxpx")"), 4);
  EXPECT_EQ(radius("12"), 12);
  // bar_radius returns 12 for the same props, but the model caps it at 6.
  EXPECT_EQ(build(parse_json(R"({"barRadius":12})")).radius, 6);
  EXPECT_EQ(radius("-2"), 0);
  // Text that does not start with a number, even by one space, gives the default 3.
  EXPECT_EQ(radius(R"("big")"), 3);
  EXPECT_EQ(radius(R"(" 4")"), 3);
  EXPECT_EQ(radius("5000"), 1200);

  EXPECT_EQ(measure(parse_json(R"({"format":"percent"})"), Json(0.25)), "25%");
  // "EURO" is not a three-letter code, so dollars are used; lower-case "eur" is accepted.
  EXPECT_EQ(measure(parse_json(R"({"format":"currency","currency":"EURO"})"), Json(3)), "$3.00");
  EXPECT_EQ(measure(parse_json(R"({"format":"currency","currency":"eur"})"), Json(3)), "\u20ac3.00");
  EXPECT_EQ(measure(Json::object(), Json(1234.5)), "1,234.5");
  EXPECT_EQ(measure(Json::object(), Json("text")), "text");
  EXPECT_EQ(measure(Json::object(), Json(true)), "true");
}

}  // namespace
}  // namespace kelvo_a2ui::data::chart
