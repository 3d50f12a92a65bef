// The computer-use tools' argument rules, screenshot checks and the text the
// model reads of a result.
#include <gtest/gtest.h>

#include <string>

#include "cua_fixtures.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_cua/capture.hpp"
#include "kelvo_ext_cua/render.hpp"
#include "kelvo_ext_cua/specs.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
namespace cua = kelvo_ext_cua;

// Checks the steps around a computer-use call that need no desktop: the argument rules and schemas
// in specs, the screenshot checks of take_capture(), and the text that result_text() makes for the
// model. take_capture() rewrites the observation it is given, taking the image out and scoping the
// snapshot ids, whereas result_text() leaves its input as it was. The tests feed all three with
// JSON built in place and PNGs from the fixtures, and mostly compare exact messages, so a reworded
// error has to be changed here too.
TEST(CuaSpecs, ArgumentRules) {
  // One character more than 16384, and refused as too long.
  const std::string big_text(16385, 'a');
  struct Case {
    const char* tool;
    std::string args;
    const char* error;  // "" when accepted
  };
  // A click names its target either by element_token or by x, y and capture_id, and the rows try
  // the mixtures and the halves. Null is accepted for an optional member such as query but is a
  // wrong type for the required pid. A name the tool does not know is refused even when its value
  // is null. Coordinates may be fractions, as x = 12.5 shows, while a count of 2.5 is refused.
  const Case cases[] = {
      {"list_apps", "[]", "arguments must be an object"},
      {"list_windows", R"({"pid":null})", "unknown argument pid; runner and session routing are host-owned"},
      {"get_window_state", R"({"pid":1,"window_id":2,"query":null})", ""},
      {"get_window_state", R"({"pid":null,"window_id":2})", "invalid type for pid"},
      {"get_window_state", R"({"window_id":2})", R"(missing argument "pid")"},
      {"click", R"({"pid":1,"window_id":2,"element_token":"s:1"})", ""},
      {"click", R"({"pid":1,"window_id":2,"element_token":"s:1","capture_id":"c"})",
       "capture_id cannot be combined with element_token"},
      {"click", R"({"pid":1,"window_id":2,"x":1,"y":2})", "pixel input requires x, y, and capture_id"},
      {"click", R"({"pid":1,"window_id":2})", "supply either element_token or x/y with capture_id"},
      {"click", R"({"pid":1,"window_id":2,"x":1,"element_token":"s:1"})",
       "supply either element_token or x/y with capture_id"},
      {"click", R"({"pid":1,"window_id":2,"x":12.5,"y":2,"capture_id":"c"})", ""},
      {"click", R"({"pid":1,"window_id":2,"x":-1,"y":2,"capture_id":"c"})", "x below minimum"},
      {"click", R"({"pid":1,"window_id":2,"element_token":"s:1","count":4})", "count above maximum"},
      {"click", R"({"pid":1,"window_id":2,"element_token":"s:1","count":2.5})", "invalid type for count"},
      {"click", R"({"pid":1,"window_id":2,"element_token":"s:1","modifiers":["ctrl","shift","alt","super","ctrl"]})",
       "too many modifiers"},
      {"click", R"({"pid":1,"window_id":2,"element_token":"s:1","modifiers":["meta"]})", "invalid modifiers"},
      {"scroll", R"({"pid":1,"window_id":2,"direction":"up","y":3})", "pixel input requires x, y, and capture_id"},
      {"set_window_frame", R"({"pid":1,"window_id":2,"x":0,"y":0,"width":0,"height":5})", "width below minimum"},
      {"press_key", R"({"pid":1,"window_id":2,"key":""})", "key too short"},
      {"type_text", R"({"pid":1,"window_id":2,"text":")" + big_text + R"("})", "text too long"},
      {"type_text", R"({"pid":1,"window_id":2,"text":"a\u0000b"})", "NUL is not allowed in text"},
      {"set_value", R"({"pid":1,"window_id":2,"element_token":"s:1","value":"v","delivery_mode":"background"})",
       "unknown argument delivery_mode; runner and session routing are host-owned"},
      {"get_browser_state", "{}", ""},
      {"end_browser_session", R"({"x":1})", "unknown argument x; runner and session routing are host-owned"},
      {"browser_click", R"({"target_id":"t","tab_id":"a","ref":""})", "ref too short"},
      {"browser_click", R"({"target_id":"t","tab_id":"a","ref":"r","input_route":"native"})", "invalid input_route"},
      {"browser_click", R"({"target_id":"t","tab_id":"a","ref":"r","input_route":null})", ""},
      {"browser_prepare", R"({"pid":1,"window_id":2})", R"(missing argument "profile_mode")"},
  };
  for (const Case& c : cases) {
    cua::Checked<Json> checked = cua::specs::arguments(c.tool, parse_json(c.args));
    // The arguments are cut to 80 characters in the failure message, which keeps the very long
    // text case out of the log.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error, c.error) << c.tool << " " << c.args.substr(0, 80);
  }
  // Null optional members are dropped, the rest keep their order.
  auto cleaned = cua::specs::arguments("get_window_state", parse_json(R"({"window_id":2,"query":null,"pid":1})"));
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(kelvo_base::to_json_string(*cleaned.value), R"({"window_id":2,"pid":1})");
}

// An optional member is left out of "required" and also allows null, in its type and, if it has
// one, in its enum. A required member such as the width of set_window_frame keeps its plain type.
// Schemas compared as text also fix the order of the keys.
TEST(CuaSpecs, SchemasMakeOptionalMembersNullable) {
  const Json click = cua::specs::spec("click").parameters;
  EXPECT_EQ(kelvo_base::to_json_string(click.at("properties").at("delivery_mode")),
            R"({"type":["string","null"],"enum":["background","foreground",null],"description":"Defaults to )"
            R"(background. Foreground explicitly permits focus activation. Never automatically retry refused or )"
            R"(uncertain input."})");
  EXPECT_EQ(click.at("required"), parse_json(R"(["pid","window_id"])"));
  EXPECT_EQ(click.at("additionalProperties"), Json(false));
  EXPECT_EQ(kelvo_base::to_json_string(cua::specs::spec("list_apps").parameters),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  const Json frame = cua::specs::spec("set_window_frame").parameters.at("properties").at("width");
  EXPECT_EQ(kelvo_base::to_json_string(frame), R"({"type":"number","minimum":1,"maximum":32767})");
  // get_browser_state accepts an empty object, so both its pid and its target_id are nullable
  // here, while pid is required for a click.
  const Json browser = cua::specs::spec("get_browser_state").parameters.at("properties");
  EXPECT_EQ(browser.at("pid").at("type"), parse_json(R"(["integer","null"])"));
  EXPECT_EQ(browser.at("target_id").at("type"), parse_json(R"(["string","null"])"));
  // Looked up by the bare name, but the spec itself carries the name with the cua_ prefix.
  EXPECT_EQ(cua::specs::spec("browser_navigate").name, "cua_browser_navigate");
  for (const char* name : {"click", "launch_app", "browser_navigate", "end_browser_session"}) {
    EXPECT_TRUE(cua::specs::is_input(name)) << name;
  }
  // Tools that only read are not input, and an unknown name gives false rather than an error.
  for (const char* name : {"get_window_state", "get_browser_state", "list_apps", "nonsense"}) {
    EXPECT_FALSE(cua::specs::is_input(name)) << name;
  }
}

// The claimed size is passed apart from the image so that the two can disagree, and as Json so
// that a case can give 4.0 in place of 4.
Json observation_with(const std::string& png, Json claimed_width, Json claimed_height) {
  Json o = Json::object();
  o["screenshot_png_b64"] = Json(kelvo_base::base64_encode(png));
  o["screenshot_width"] = std::move(claimed_width);
  o["screenshot_height"] = std::move(claimed_height);
  o["capture_id"] = Json("cap");
  return o;
}

TEST(CuaCapture, RefusesWhatIsNoHonestPng) {
  const std::string good = cua_test::make_png(4, 3);
  std::string truncated = cua_test::make_png(64, 64);
  truncated.resize(truncated.size() - 30);  // image data cut short after a valid header
  std::string tall = good;
  // In a PNG the 8-byte signature and the length and type of the first chunk, 4 bytes each, come
  // before the width at byte 16 and the height at byte 20, both big-endian. 0x2000 is 8192 and
  // 0x0801 is 2049, together 16,785,408 pixels. The chunk's checksum is not updated, yet the error
  // expected is the one about dimensions.
  tall[16] = 0;  // width 8192 × height 2049 in the header
  tall[17] = 0;
  tall[18] = 0x20;
  tall[19] = 0;
  tall[20] = 0;
  tall[21] = 0;
  tall[22] = 0x08;
  tall[23] = 0x01;
  struct Case {
    const char* name;
    Json observation;
    const char* error;
  };
  Json no_png = Json::object();
  // The bytes are a good PNG; only the declared type is wrong, and that alone gets it refused.
  Json jpeg = observation_with(good, Json(4), Json(3));
  jpeg["screenshot_mime_type"] = Json("image/jpeg");
  Json unpadded = observation_with(good, Json(4), Json(3));
  // A reference into unpadded, so the edits below change the observation itself.
  std::string& text = unpadded.at("screenshot_png_b64").get_string();
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Without padding the length may already be a multiple of 4, which would still be well-formed
  // base64; dropping one more character makes sure that it is not.
  if (text.size() % 4 == 0) text.pop_back();
  Json no_capture = observation_with(good, Json(4), Json(3));
  // An id of 257 characters is reported like an absent one.
  no_capture["capture_id"] = Json(std::string(257, 'c'));
  const Case cases[] = {
      {"no screenshot", no_png, "Cua capture returned no PNG"},
      {"another format", jpeg, "unexpected Cua screenshot MIME type"},
      {"not a PNG", observation_with(std::string(40, 'x'), Json(4), Json(3)), "invalid Cua PNG"},
      {"too many pixels", observation_with(tall, Json(8192), Json(2049)), "invalid Cua PNG dimensions"},
      {"width one off", observation_with(good, Json(5), Json(3)), "Cua PNG metadata does not match its pixels"},
      {"width as a float", observation_with(good, Json(4.0), Json(3)), "Cua PNG metadata does not match its pixels"},
      {"capture id too long", no_capture, "missing capture_id"},
  };
  for (const Case& c : cases) {
    // take_capture() changes the observation it is given, so it works on a copy and leaves the
    // table as it is.
    Json observation = c.observation;
    cua::Checked<cua::Capture> capture = cua::take_capture(observation, "scope");
    EXPECT_FALSE(capture.ok()) << c.name;
    EXPECT_EQ(capture.error, c.error) << c.name;
  }
  Json cut = observation_with(truncated, Json(64), Json(64));
  // The header is in order here, so the failure comes from the image data. The test asks only for
  // some message and does not fix its words.
  auto decoded = cua::take_capture(cut, "scope");
  EXPECT_FALSE(decoded.ok());
  EXPECT_FALSE(decoded.error.empty());
  Json bad_base64 = unpadded;
  EXPECT_FALSE(cua::take_capture(bad_base64, "scope").ok());
}

// A snapshot id is put under a prefix that depends on the label, so that ids from two sessions
// differ even when the driver gives both the same one. Tokens are rewritten only if they start
// with the snapshot id and a colon: "snap:3" is, while "other:1" and "snapx:2" stay as they are.
TEST(CuaCapture, ScopesSnapshotIdsAndTokensToTheSession) {
  Json observation = cua_test::screenshot_observation(4, 3, "cap");
  const std::string b64 = observation.at("screenshot_png_b64").get_string();
  observation["snapshot_id"] = Json("snap");
  observation["elements"] = parse_json(R"([{"element_token":"snap:3"},{"element_token":"other:1"},{"element_token":"snapx:2"}])");
  observation["tree_markdown"] = Json("- button [snap:3] and snap without colon");
  cua::Checked<cua::Capture> capture = cua::take_capture(observation, "label-a");
  ASSERT_TRUE(capture.ok()) << capture.error;
  const std::string scoped = *capture.value->snapshot_id;
  // "kelvo-", 32 characters that vary with the label, a slash and the driver's own "snap": 43 in
  // all.
  ASSERT_EQ(scoped.size(), 6u + 32u + 1u + 4u);
  EXPECT_TRUE(scoped.starts_with("kelvo-"));
  EXPECT_TRUE(scoped.ends_with("/snap"));
  EXPECT_EQ(observation.at("snapshot_id"), Json(scoped));
  EXPECT_EQ(observation.at("elements").get_array()[0].at("element_token"), Json(scoped + ":3"));
  EXPECT_EQ(observation.at("elements").get_array()[1].at("element_token"), Json("other:1"));
  EXPECT_EQ(observation.at("elements").get_array()[2].at("element_token"), Json("snapx:2"));
  // In the tree text as well, only the id followed by a colon is replaced; the bare word "snap"
  // stays.
  EXPECT_EQ(observation.at("tree_markdown"), Json("- button [" + scoped + ":3] and snap without colon"));
  // The image is moved, not copied: it leaves the observation and comes back as a data URL in
  // view_image.
  EXPECT_EQ(observation.find("screenshot_png_b64"), nullptr);
  EXPECT_EQ(capture.value->view_image.at("image_url"), Json("data:image/png;base64," + b64));
  EXPECT_EQ(capture.value->width, 4u);

  Json again = cua_test::screenshot_observation(4, 3, "cap");
  again["snapshot_id"] = Json("snap");
  // The same label and the same driver id must give the same scoped id, so that tokens from an
  // earlier observation still match; another label must not.
  EXPECT_EQ(*cua::take_capture(again, "label-a").value->snapshot_id, scoped);
  Json other = cua_test::screenshot_observation(4, 3, "cap");
  other["snapshot_id"] = Json("snap");
  EXPECT_NE(*cua::take_capture(other, "label-b").value->snapshot_id, scoped);
  Json without_elements = cua_test::screenshot_observation(1, 1, "cap");
  without_elements["snapshot_id"] = Json("s");
  ASSERT_TRUE(cua::take_capture(without_elements, "x").ok());
  // An observation that came without elements is accepted and afterwards holds null for them.
  EXPECT_TRUE(without_elements.at("elements").is_null());
}

// The text leaves out the image, members such as _note, the frames of elements and the list lines
// of the tree, then cuts long strings and shortens the list until the budget is met.
TEST(CuaRender, DropsTheImageCutsTextsAndShrinksTheLargestList) {
  Json result = Json::object();
  result["untrusted"] = Json(true);
  result["__view_image"] = Json{{"image_url", "data:image/png;base64,AAAA"}};
  Json observation = Json::object();
  observation["_note"] = Json("internal");
  observation["tree_markdown"] = Json("0123456789\n- item\n- more");
  // One character over what is shown, so it is cut to 2000 and followed by a note of 55
  // characters.
  observation["title"] = Json(std::string(2001, 'e') );
  Json elements = Json::array();
  // A hundred labels of 280 characters make 28,000 before any JSON around them, enough to force
  // elements to be dropped.
  for (int i = 0; i < 100; ++i) {
    elements.push_back(Json{{"label", std::string(280, 'a' + i % 26)}, {"frame", Json::array({1, 2, 3, 4})}});
  }
  observation["elements"] = std::move(elements);
  result["observation"] = std::move(observation);
  const std::string text = cua::result_text(result);
  const Json shown = parse_json(text);
  EXPECT_EQ(shown.find("__view_image"), nullptr);
  EXPECT_NE(result.find("__view_image"), nullptr);  // the structured result keeps it
  const Json& o = shown.at("observation");
  EXPECT_EQ(o.find("_note"), nullptr);
  EXPECT_EQ(o.at("tree_markdown"), Json("0123456789"));
  EXPECT_EQ(o.at("title").get_string().size(), 2000u + 55u);
  EXPECT_EQ(o.at("elements").get_array()[0].find("frame"), nullptr);
  const std::uint64_t omitted = o.at("elements_omitted_from_text").get_uint();
  // Every element is either shown or counted as omitted, so the two numbers must add up to the
  // original 100.
  EXPECT_EQ(omitted + o.at("elements").size(), 100u);
  EXPECT_GE(omitted, 25u);
  EXPECT_LE(kelvo_base::char_count(text), cua::kResultTextChars);

  // A long tree keeps its 4000-character excerpt and the note to narrow it.
  Json tree_result = Json::object();
  tree_result["observation"] = Json{{"tree_markdown", std::string(5000, 't')}};
  const Json tree = parse_json(cua::result_text(tree_result)).at("observation").at("tree_markdown");
  EXPECT_EQ(tree.get_string(), std::string(4000, 't') + "\n[tree excerpt capped; query a narrower label]");
  // Nothing to shrink: returned over budget.
  Json big = Json::object();
  // Each string is 1990 characters, just short enough to escape the cut at 2000. The 21 of them
  // come to 41,790, and with no list to shorten the text is given back whole.
  big["blob"] = Json(std::string(1990, 'b'));
  for (int i = 0; i < 20; ++i) big["k" + std::to_string(i)] = Json(std::string(1990, 'c'));
  EXPECT_GT(cua::result_text(big).size(), cua::kResultTextChars);
}

}  // namespace
