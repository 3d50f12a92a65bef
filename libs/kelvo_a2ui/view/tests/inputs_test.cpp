/*
 * Most cases click a control to focus it, send text or keys, and then read the value back from the
 * surface's data model, where a value bound with "@path" is written. Controls with a literal value
 * are read through the surface's props instead. One case uses the Editor without a window to check
 * caret offsets and display text, and the last one plays the part of an input method through the
 * window's input handler.
 */
#include <gtest/gtest.h>

#include "kelvo_a2ui/view/editor.hpp"
#include "kelvo_a2ui/view/tests/support.hpp"

namespace kelvo_a2ui::view_test {
namespace {

TEST(InputEditor, TypingPastingAndNumbersWriteTheValue) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["name","qty","note"]},
      {"id":"name","component":"TextField","label":"Name","required":true,"value":{"@path":"/name"}},
      {"id":"qty","component":"TextField","variant":"number","value":{"@path":"/qty"}},
      {"id":"note","component":"TextArea","value":{"@path":"/note"}}])",
                             data("s", "/name", R"("Al")")));
  EXPECT_NE(h.shown().find("Name *"), std::string::npos);
  // Text inputs are found by role and come in drawing order, so the indexes below follow the
  // column's children: name, qty, note.
  auto fields = find_all(h.tree, [](const Element& e) { return e.accessibility().role == kelvo_ui::Role::TextInput; });
  ASSERT_EQ(fields.size(), 3u);
  h.click_at(h.center(fields[0]));
  // The caret has to be at the end for the typed "ex" to turn "Al" into "Alex".
  h.key("end");
  h.type("ex");
  EXPECT_EQ(h.model().at("name"), Json("Alex"));
  h.key("backspace");
  EXPECT_EQ(h.model().at("name"), Json("Ale"));
  // In a single-line field each line break becomes one space, and CR LF counts as one break.
  // "a\r\nb\rc" is thus pasted as "a b c" after "Ale".
  h.clipboard->write(kelvo_ui::ClipboardItem::from_text("a\r\nb\rc"));
  h.key("v", "", kelvo_ui::Modifiers{.control = true});
  EXPECT_EQ(h.model().at("name"), Json("Alea b c"));
  h.key("enter");  // single line: moves the focus on, inserts nothing
  EXPECT_EQ(h.model().at("name"), Json("Alea b c"));

  h.click_at(h.center(fields[1]));
  h.type("12.50");
  // Text that reads as a number is written as a number, so the model gets 12.5 while the field
  // goes on holding "12.50". The next key shows this: "12.50a" is no number and is written as a
  // string, with its zero intact. Refilling the field from the model after each key would lose
  // what the user typed.
  EXPECT_EQ(h.model().at("qty"), Json(12.5));
  h.type("a");
  EXPECT_EQ(h.model().at("qty"), Json("12.50a"));

  h.click_at(h.center(fields[2]));
  h.clipboard->write(kelvo_ui::ClipboardItem::from_text("x\r\ny"));
  h.key("v", "", kelvo_ui::Modifiers{.control = true});
  h.key("enter");
  // A text area keeps its line breaks but stores them as a plain LF, and enter adds another one.
  EXPECT_EQ(h.model().at("note"), Json("x\ny\n"));
}

TEST(InputEditor, GraphemesObscuredTextAndOutsideChanges) {
  inputs::editor::Editor e;
  render::SurfaceTheme theme;
  std::vector<Json> sent;
  auto record = [&](std::string_view, const Json& v, kelvo_ui::Window&) { sent.push_back(v); };
  e.refresh("TextField", parse_json(R"({"value":"ok\ud83d\udc4d\ud83c\udffd"})"), theme, record);
  EXPECT_EQ(e.head(), e.text().size());
  // Offsets are UTF-8 bytes. The text has 2 bytes for "ok" and 4 each for the thumb and the skin
  // tone, so one step back from 10 must land on 2, not on 6.
  EXPECT_EQ(inputs::editor::previous(e.text(), e.text().size()), 2u);  // thumbs up with skin tone is one cluster
  // The accent takes two bytes: "x" starts at 3, and stepping back from 3 skips the accent and its
  // letter together to reach 0.
  EXPECT_EQ(inputs::editor::previous("e\u0301x", 4), 3u);
  EXPECT_EQ(inputs::editor::previous("e\u0301", 3), 0u);

  // Moves the caret away from the end, so that the two refreshes below can be told apart: an equal
  // value leaves it at 1, a changed one puts it at the end of the new text.
  e.select(1, false);
  e.refresh("TextField", parse_json(R"({"value":"ok\ud83d\udc4d\ud83c\udffd"})"), theme, record);
  EXPECT_EQ(e.head(), 1u);  // the same value again keeps the caret
  e.refresh("TextField", parse_json(R"({"value":"new"})"), theme, record);
  EXPECT_EQ(e.head(), 3u);

  e.refresh("TextField", parse_json(R"({"value":"a\ud83d\ude00b","variant":"obscured"})"), theme, record);
  // There is one bullet per cluster, not per byte, so "a", the emoji and "b" give three. The
  // display text also ends in a space that is not part of the value.
  EXPECT_EQ(e.display_text(), "\u2022\u2022\u2022 ");
  // Maps an offset in the value to one in the display text. Byte 5 lies after "a" (1) and the
  // emoji (4), so after two bullets of 3 bytes each, which is 6.
  EXPECT_EQ(e.display_index(5), 6u);

  e.refresh("TextField", parse_json(R"({"value":"","placeholder":"Type"})"), theme, record);
  EXPECT_EQ(e.display_text(), "Type ");
}

TEST(InputEditor, ObscuredFieldsRefuseCopyAndDisabledFieldsTakeNothing) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["pw","off"]},
      {"id":"pw","component":"TextField","variant":"obscured","value":"secret"},
      {"id":"off","component":"TextField","disabled":true,"value":"fixed"}])"));
  auto fields = find_all(h.tree, [](const Element& e) { return e.accessibility().role == kelvo_ui::Role::TextInput; });
  ASSERT_EQ(fields.size(), 2u);
  h.click_at(h.center(fields[0]));
  // Everything is selected first; without a selection, copy and cut would have nothing to act on
  // and the checks would prove little.
  h.key("a", "", kelvo_ui::Modifiers{.control = true});
  h.key("c", "", kelvo_ui::Modifiers{.control = true});
  EXPECT_FALSE(h.clipboard->read());
  h.key("x", "", kelvo_ui::Modifiers{.control = true});
  // Cut must leave the value alone as well as the clipboard. Nothing is bound to a path here, so
  // the value is read from the component's props.
  EXPECT_EQ(h.surface_s().props("pw", "")->at("value"), Json("secret"));

  h.click_at(h.center(fields[1]));
  h.type("zz");
  EXPECT_EQ(h.surface_s().props("off", "")->at("value"), Json("fixed"));
  // The disabled field's frame is dimmed as a whole.
  auto frames = find_all(h.tree, [](const Element& e) { return e.get_style().opacity == 0.53f; });
  // Exactly one match also shows that the enabled field keeps its full opacity.
  EXPECT_EQ(frames.size(), 1u);
}

TEST(InputChoices, TogglesOptionListsAndTheSelect) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["cb","multi","sel"]},
      {"id":"cb","component":"CheckBox","label":"Agree","value":{"@path":"/agree"}},
      {"id":"multi","component":"ChoicePicker","variant":"multipleSelection","value":{"@path":"/tags"},
       "options":[{"label":"Red","value":"r"},{"label":"Green","value":"g"}]},
      {"id":"sel","component":"Select","placeholder":"Pick","clearable":true,"value":{"@path":"/size"},
       "options":["S","M"]}])",
                             data("s", "/agree", "false") + data("s", "/tags", R"(["g"])")));
  h.click("toggle");
  EXPECT_EQ(h.model().at("agree"), Json(true));
  h.click(ElementId("option", 0));
  // A newly chosen value is appended, so the array follows the order of the clicks and not the
  // order of the options.
  EXPECT_EQ(h.model().at("tags"), parse_json(R"(["g","r"])"));
  h.click(ElementId("option", 1));
  EXPECT_EQ(h.model().at("tags"), parse_json(R"(["r"])"));

  EXPECT_NE(h.shown().find("Pick|\u2304"), std::string::npos);
  h.click("select");
  EXPECT_NE(h.shown().find("Clear|S|M"), std::string::npos) << h.shown();
  // Options of both lists use the same ids. With the select open there are two elements ("option",
  // 1), and the second argument picks the later one, counting from 0.
  h.click(ElementId("option", 1), 1);  // the select's second option
  EXPECT_EQ(h.model().at("size"), Json("M"));
  EXPECT_EQ(h.shown().find("Clear"), std::string::npos);  // choosing closed the list
  h.click("select");
  h.click("clear");
  // Clearing writes an empty string; the key stays in the model.
  EXPECT_EQ(h.model().at("size"), Json(""));
}

TEST(InputChoices, LongListsGetAFilter) {
  std::string options;
  for (int i = 0; i < 200; ++i) options += std::string(i ? "," : "") + "\"opt" + std::to_string(i) + "\"";
  Harness h(Harness::surface(R"([{"id":"root","component":"RadioGroup","label":"Pick","options":[)" + options + "]}]"));
  EXPECT_NE(h.shown().find("Filter to show more options"), std::string::npos);
  auto fields = find_all(h.tree, [](const Element& e) { return e.accessibility().role == kelvo_ui::Role::TextInput; });
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]->accessibility().name, "Filter Pick");
  h.click_at(h.center(fields[0]));
  // Of opt0 to opt199 only the last contains "199". It lies beyond the options first drawn, so the
  // filter must search the full list and not just the visible part.
  h.type("199");
  std::string shown = h.shown();
  EXPECT_NE(shown.find("opt199"), std::string::npos);
  EXPECT_EQ(shown.find("opt198"), std::string::npos);
  h.type("x");
  EXPECT_NE(h.shown().find("No matching options"), std::string::npos);
}

TEST(InputSlider, KeysAndClicksSendValues) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Slider","label":"Volume","unit":"%","min":0,"max":10,"step":1,
      "value":{"@path":"/v"}}])",
                             data("s", "/v", "5")));
  EXPECT_EQ(h.shown(), "Volume|5%");
  // The value is already 5, so the click changes nothing, but the keys that follow go to the
  // slider.
  h.click("slider");
  EXPECT_EQ(h.model().at("v"), Json(5.0));
  h.key("right");
  EXPECT_EQ(h.model().at("v"), Json(6.0));
  h.key("end");
  // At the maximum a further step has no effect: the value stays at 10 and does not become 11.
  h.key("right");
  EXPECT_EQ(h.model().at("v"), Json(10.0));
  h.key("home");
  EXPECT_EQ(h.model().at("v"), Json(0.0));
}

TEST(InputDate, ButtonsCalendarAndTimes) {
  Harness h(Harness::surface(R"([{"id":"root","component":"DateTimeInput","label":"When","enableTime":true,"enableDate":true,
      "timeStep":30,"min":"2024-05-10","max":"2024-06-20","clearable":true,"value":{"@path":"/when"}}])",
                             data("s", "/when", R"("2024-05-31T09:30")")));
  EXPECT_EQ(h.shown(), "When|May 31, 2024|\u2304|09:30|\u2304|Clear");
  h.click("day");
  EXPECT_NE(h.shown().find("May 2024"), std::string::npos);
  // The number in a day's id is the day of the month, while "day" without a number is the button
  // that opens the calendar. Day 9 lies just before the minimum of May 10.
  EXPECT_EQ(h.one(ElementId("day", 9))->get_style().opacity, 0.4f);  // before "min": unavailable
  h.click(ElementId("day", 12));
  // Date and time share one string, so only the first ten characters are compared here.
  EXPECT_EQ(h.model().at("when").get_string().substr(0, 10), "2024-05-12");
  h.click("time");
  EXPECT_FALSE(with_id(h.tree, "times").empty());
  h.key("escape");
  EXPECT_TRUE(with_id(h.tree, "times").empty());
  // Clears both halves at once, since they are a single value.
  h.click("clear");
  EXPECT_EQ(h.model().at("when"), Json(""));
}

}  // namespace
}  // namespace kelvo_a2ui::view_test

namespace kelvo_a2ui::view_test {
namespace {

TEST(InputEditor, InputMethodComposesThenCommitsOnce) {
  Harness h(Harness::surface(R"([{"id":"root","component":"TextField","value":{"@path":"/t"}}])", data("s", "/t", R"("a")")));
  auto field = find_all(h.tree, [](const Element& e) { return e.accessibility().role == kelvo_ui::Role::TextInput; });
  ASSERT_EQ(field.size(), 1u);
  h.click_at(h.center(field[0]));
  kelvo_ui::InputHandler* input = h.window.input_handler();
  ASSERT_TRUE(input);
  // Without a range the text goes in at the caret, after "a". The marked range 1 to 3 then covers
  // "ni" in the field's "ani".
  input->replace_and_mark_text_in_range(std::nullopt, "ni", std::nullopt);
  EXPECT_EQ(input->marked_text_range(), (kelvo_ui::Range{1, 3}));
  EXPECT_EQ(h.model().at("t"), Json("a"));  // composing writes nothing yet
  h.key("backspace");                      // keys belong to the input method now
  input = h.window.input_handler();
  ASSERT_TRUE(input);
  // With no range given, a commit replaces the marked text, so "ani" becomes "a" and the one new
  // character, and the mark goes away. Had the backspace above edited the field, this result would
  // differ.
  input->replace_text_in_range(std::nullopt, "\u4f60");
  EXPECT_EQ(h.model().at("t"), Json("a\u4f60"));
  EXPECT_FALSE(input->marked_text_range());
  // UTF-16 offsets: the emoji counts two units.
  input->replace_text_in_range(kelvo_ui::Range{2, 2}, "\U0001F600");
  // "a" and the character after it are one unit each, so the insertion starts at 2. The emoji adds
  // two, which puts the caret at 4, and reading 2 to 4 returns it whole.
  EXPECT_EQ(input->selected_text_range(), (kelvo_ui::Range{4, 4}));
  EXPECT_EQ(input->text_for_range({2, 4})->first, "\U0001F600");
}

}  // namespace
}  // namespace kelvo_a2ui::view_test
