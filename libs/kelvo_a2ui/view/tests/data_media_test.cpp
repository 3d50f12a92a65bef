/*
 * Each case builds a Harness from the JSON of one surface and checks what was drawn. shown() gives
 * the drawn texts joined by "|", so an expected string fixes both wording and order, and an empty
 * text still leaves its separator. Ids such as ("cell", 15) pick out single elements for checks on
 * limits, sizes and accessible names. The media, vector and data functions are also called
 * directly, mostly with input they must refuse.
 */
#include <gtest/gtest.h>

#include "kelvo_a2ui/view/media.hpp"
#include "kelvo_a2ui/view/tests/support.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::view_test {
namespace {

// The text of props is spliced in right after the items array, inside the same JSON object. It
// must therefore be empty or start with a comma, as in ,"marker":"none".
std::string list_markers(const std::string& props) {
  Harness h(Harness::surface(R"([{"id":"root","component":"List","items":["x","y"])" + props + "}]"));
  return h.shown();
}

TEST(DataLists, MarkersLimitsAndItems) {
  EXPECT_EQ(list_markers(""), "\u2022|x|\u2022|y");
  EXPECT_EQ(list_markers(R"(,"marker":"number","start":5)"), "5.|x|6.|y");
  EXPECT_EQ(list_markers(R"(,"marker":"number","start":-2)"), "-2.|x|-1.|y");
  // A fractional start is cut to its whole part before counting: 1.5 gives 1 and 2.
  EXPECT_EQ(list_markers(R"(,"marker":"number","start":1.5)"), "1.|x|2.|y");
  EXPECT_EQ(list_markers(R"(,"marker":"none")"), "x|y");

  std::string items;
  // The comma goes before every entry but the first, which keeps the JSON valid. 130 entries are
  // two more than the list draws.
  for (int i = 0; i < 130; ++i) items += std::string(i ? "," : "") + "\"i\"";
  Harness h(Harness::surface(R"([{"id":"root","component":"List","marker":"none","items":[)" + items +
                             R"(],"children":["after"]},{"id":"after","component":"Text","text":"child"}])"));
  std::string shown = h.shown();
  // One string checks the order after the cut: the last item kept, then the list's children, then
  // the notice. The limit on items does not push the child out.
  EXPECT_NE(shown.find("i|child|Showing 128 of 130 items"), std::string::npos) << shown;

  Harness item(Harness::surface(R"([{"id":"root","component":"ListItem","label":"Name","value":3.0,"description":"about"}])"));
  // The number keeps the form it has in the JSON, so 3.0 is not shortened to 3.
  EXPECT_EQ(item.shown(), "Name|3.0|about");
}

TEST(DataTables, RowsCellsLimitsAndErrors) {
  // One row that is not an array turns the whole table into the message. The valid row ["a"]
  // before it is not shown either.
  Harness bad(Harness::surface(R"([{"id":"root","component":"Table","rows":[["a"],3]}])"));
  EXPECT_EQ(bad.shown(), "Expected an array of cells for each table row.");

  Harness empty(Harness::surface(R"([{"id":"root","component":"Table","columns":["A","B"],"rows":[]}])"));
  EXPECT_EQ(empty.shown(), "A|B|No rows");
  // An emptyLabel that is present but empty replaces the default "No rows". It is still drawn as a
  // text, hence the bar after "A".
  Harness blank(Harness::surface(R"([{"id":"root","component":"Table","columns":["A"],"rows":[],"emptyLabel":""}])"));
  EXPECT_EQ(blank.shown(), "A|");

  std::string wide = "[";
  for (int i = 0; i < 20; ++i) wide += std::string(i ? "," : "") + "\"c\"";
  wide += "]";
  Harness truncated(Harness::surface(R"([{"id":"root","component":"Table","rows":[)" + wide + "]}]"));
  // Cell ids count from 0, so a row of 20 cells keeps 0 to 15, which is 16 cells, and the notice
  // tells the reader about the rest.
  EXPECT_EQ(with_id(truncated.tree, ElementId("cell", 15)).size(), 1u);
  EXPECT_TRUE(with_id(truncated.tree, ElementId("cell", 16)).empty());
  EXPECT_NE(truncated.shown().find("Table truncated"), std::string::npos);

  // A cell may draw a component only if cellComponents names it. "who" is listed and shows "me";
  // "other" is not, and its cell becomes an empty text, which is the bar at the end of the
  // expected string.
  Harness mixed(Harness::surface(R"([{"id":"root","component":"Table","columns":["n","flag",{"label":"Who"}],
      "cellComponents":["who"],"rows":[[3.0,true,{"componentId":"who"}],[1,false,{"componentId":"other"}]]},
      {"id":"who","component":"Text","text":"me"}])"));
  EXPECT_EQ(mixed.shown(), "n|flag|Who|3.0|true|me|1|false|");
  // A one-letter column weighs 7, a long text 28 at most.
  EXPECT_EQ(mixed.one(ElementId("cell", 0))->get_style().grow, 7);
  // An id used twice is returned twice, "b" is left out because cellComponents lacks it, and the
  // row that is just 7 is passed over without an error.
  EXPECT_EQ(data::cell_ids(parse_json(R"({"cellComponents":["a"],"columns":[{"componentId":"a"}],
      "rows":[[{"componentId":"a"},{"componentId":"b"}],7]})")),
            (std::vector<std::string>{"a", "a"}));
}

TEST(DataViews, PlacesAndCharts) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Map","selected":"Home",
      "markers":[{"label":"Home","lat":48.1,"lng":11.58},{"label":"Work","lat":1}]}])"));
  // Markers are numbered from 1 and coordinates get four decimals. "Work" has a latitude but no
  // longitude, so it shows no position at all.
  EXPECT_EQ(h.shown(), "1|Home|48.1000, 11.5800|2|Work");
  Harness chart(Harness::surface(R"([{"id":"root","component":"Chart","title":"Sales","xKey":"m",
      "series":[{"key":"v"}],"data":[{"m":"Jan","v":3},{"m":"Feb","v":5}]}])"));
  std::string shown = chart.shown();
  // The first nine characters cover the title and the first x label. The rest of the chart's text
  // is left open here.
  EXPECT_EQ(shown.substr(0, 9), "Sales|Jan") << shown;
  Harness none(Harness::surface(R"([{"id":"root","component":"Chart"}])"));
  EXPECT_EQ(none.shown(), "No data");
}

// The smallest PNG header the checks read: signature and IHDR.
std::string png(std::uint32_t w, std::uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The explicit length is needed because the literal starts with NUL bytes; built from the
  // pointer alone, the string would be empty. The same holds for the five bytes added after the
  // sizes.
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h}) {
    // Writes each size with its highest byte first, as PNG requires: 4097 becomes 00 00 10 01.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
  }
  b += std::string("\x08\x06\0\0\0", 5);
  return "data:image/png;base64," + kelvo_base::base64_encode(b);
}

TEST(MediaPictures, DataUrlsAreCheckedAndNothingIsFetched) {
  EXPECT_TRUE(media::data_picture(png(10, 10)));
  EXPECT_FALSE(media::data_picture(png(0, 10)));
  // This has only 4,097 pixels, so it is the length of the side that gets it refused. The next
  // case stays within 4096 a side and fails on its area of 16,777,216 pixels.
  EXPECT_FALSE(media::data_picture(png(4097, 1)));
  EXPECT_FALSE(media::data_picture(png(4096, 4096)));  // over 4,194,304 pixels
  EXPECT_FALSE(media::data_picture("data:image/gif;base64,R0lGODlh"));
  EXPECT_FALSE(media::data_picture("data:image/png;base64,not base64!"));
  EXPECT_FALSE(media::data_picture("data:image/png;base64," + std::string(1'048'580, 'A')));

  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["remote","video","narrow","full","carousel"]},
      {"id":"remote","component":"Image","url":"https://cdn.example.com/a.png"},
      {"id":"video","component":"Video","url":")" + png(10, 10) + R"(","hideOnFailure":true},
      {"id":"narrow","component":"Image","url":")" + png(10, 10) + R"(","width":5},
      {"id":"full","component":"Image","url":")" + png(10, 10) + R"(","width":"100%"},
      {"id":"carousel","component":"CarouselMediaItem","size":"lg","url":")" + png(10, 30) + R"("}])"));
  // A remote picture is not loaded. A card naming the host stands in its place, and the address is
  // handed on only when the user clicks it.
  auto card = h.one(ElementId("open-media", 0));
  EXPECT_EQ(card->accessibility().name, "Open image \u00B7 cdn.example.com");
  EXPECT_EQ(texts(*card.element), "\u25A7|Open image|cdn.example.com|\u2197");
  h.click(ElementId("open-media", 0));
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://cdn.example.com/a.png"});
  auto images = with_id(h.tree, ElementId("media-image", 0));
  ASSERT_EQ(images.size(), 3u);  // the video is never drawn inline
  // The images come in the order of the column's children: narrow, full, carousel. A width of 5 is
  // raised to 12, "100%" fills the parent, and size "lg" gives a fixed 320 by 240 whatever the
  // picture's own 10 by 30.
  EXPECT_EQ(images[0]->get_style().width, kelvo_ui::px(12));
  EXPECT_EQ(images[1]->get_style().width, kelvo_ui::full());
  EXPECT_EQ(images[2]->get_style().width, kelvo_ui::px(320));
  EXPECT_EQ(images[2]->get_style().height, kelvo_ui::px(240));
}

TEST(MediaValues, RatiosPathsIconsAndDrawings) {
  EXPECT_NEAR(*media::ratio(Json("16/9")), 16.0 / 9, 1e-9);
  EXPECT_NEAR(*media::ratio(Json(" 4 / 3 ")), 4.0 / 3, 1e-9);
  // This is well formed but refused for its value, 0.05. A zero divisor is refused too, and so is
  // a bare number, even one that would make a usable ratio.
  EXPECT_FALSE(media::ratio(Json("1/20")));
  EXPECT_FALSE(media::ratio(Json("16/0")));
  EXPECT_FALSE(media::ratio(Json(1.5)));

  // Path data may have leading space but must begin with a move. Quotes and angle brackets are
  // refused because the text ends up inside a d="..." attribute, which a quote would close early.
  EXPECT_TRUE(vector::path_data(" M1 2L3 4Z"));
  EXPECT_FALSE(vector::path_data("L1 2"));
  EXPECT_FALSE(vector::path_data(R"(M1 2"/><script>)"));
  EXPECT_FALSE(vector::path_data(""));

  std::string half = vector::icon_svg(parse_json(R"({"name":"starHalf"})"));
  EXPECT_NE(half.find(R"(<path d="M12 2V18l-6 4 1-7-5-5 7-1Z" fill="currentColor"/><path d="M12 2l3 7)"), std::string::npos);
  // An unknown icon name gives a fallback shape instead of an empty result.
  EXPECT_NE(vector::icon_svg(parse_json(R"({"name":"nope"})")).find("M12 3 21 12 12 21 3 12Z"), std::string::npos);
  EXPECT_NE(vector::icon_svg(parse_json(R"({"name":"visibilityOff"})")).find("6 0M3 3l18 18"), std::string::npos);
  EXPECT_EQ(vector::hex_color(" #f00 "), (kelvo_ui::Rgba{1, 0, 0, 1}));
  EXPECT_FALSE(vector::hex_color("red"));

  render::SurfaceTheme theme;
  EXPECT_FALSE(vector::drawing_svg(parse_json(R"({"viewBox":"0 0 24"})"), theme));
  EXPECT_FALSE(vector::drawing_svg(parse_json(R"({"viewBox":"0 0 0 24"})"), theme));
  EXPECT_FALSE(vector::drawing_svg(parse_json(R"({"paths":[{"d":"L1 1"}]})"), theme));
  // The raw string needs the delimiter j because url(#x)" contains the two characters that would
  // end a plain one. The radius 10000 is cut to 4096, the url fill is replaced by a hex colour,
  // and a missing stroke becomes "none" with width 1.
  auto svg = vector::drawing_svg(parse_json(R"j({"circles":[{"cx":1,"cy":2,"r":10000}],"fill":"url(#x)"})j"), theme);
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find(R"(<circle cx="1" cy="2" r="4096" fill="#)"), std::string::npos) << *svg;
  EXPECT_NE(svg->find(R"(stroke="none" stroke-width="1"/>)"), std::string::npos) << *svg;

  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["i","d"]},
      {"id":"i","component":"Icon","name":"check","size":"xl","label":"Done"},
      {"id":"d","component":"Svg","viewBox":"0 0 1","label":"Plan"}])"));
  EXPECT_EQ(h.one("media-icon")->get_style().width, kelvo_ui::px(28));
  EXPECT_EQ(h.one("media-icon")->accessibility().name, "Done");
  // The Svg has no shapes to draw, so its label appears as text. The icon's label goes only into
  // its accessible name, which is why "Done" is absent here.
  EXPECT_EQ(h.shown(), "Plan");
}

TEST(Composite, CardsAndSuggestions) {
  std::string items;
  for (int i = 0; i < 40; ++i) items += std::string(i ? "," : "") + "\"s\"";
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["f","card","bad"]},
      {"id":"f","component":"FollowUp","items":[)" + items + R"(]},
      {"id":"card","component":"Citation","label":"Paper","url":"HTTPS://Example.org","description":"","snippet":42},
      {"id":"bad","component":"LinkCard","href":"ftp://x.org/","url":"https://ok.org/"}])"));
  // Suggestions are numbered from 0, so 29 is the last of the 30 kept out of 40.
  EXPECT_EQ(with_id(h.tree, ElementId("suggest", 29)).size(), 1u);
  EXPECT_TRUE(with_id(h.tree, ElementId("suggest", 30)).empty());
  auto links = with_id(h.tree, "link");
  ASSERT_EQ(links.size(), 1u);  // the refused "href" wins over the good "url"
  // The address is normalised before use: scheme and host in lower case, and a slash for the empty
  // path.
  EXPECT_EQ(links[0]->accessibility().name, "https://example.org/");
  std::string shown = h.shown();
  // The empty description still takes its place between the two bars, while the snippet, a number
  // and not a string, is left out.
  EXPECT_NE(shown.find("Paper||https://example.org/|\u2197"), std::string::npos) << shown;
}

}  // namespace
}  // namespace kelvo_a2ui::view_test
