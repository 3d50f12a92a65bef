/*
 * Checks the pure functions that turn an input component's JSON properties into what is drawn and
 * into the value sent back. Properties go in as parsed JSON, and plain values, flags or row
 * indices come out, so no window or surface is needed. The editor is the one stateful part:
 * refresh brings in the agent's value, the test edits text and caret directly, and commit yields
 * what to send. The cases lean on wrong JSON types, because loosely typed properties have to fall
 * back to a default instead of throwing.
 */
#include <gtest/gtest.h>

#include "kelvo_a2ui/inputs/choices.hpp"
#include "kelvo_a2ui/inputs/editor.hpp"
#include "kelvo_a2ui/inputs/input.hpp"
#include "kelvo_a2ui/inputs/toggle.hpp"
#include "kelvo_a2ui/json_text.hpp"

namespace kelvo_a2ui::inputs {
namespace {

using kelvo_base::parse_json;

TEST(InputFrame, BuildersLabelsAndNames) {
  // Component names are matched exactly, and an unknown name falls back to the text editor, so a
  // misspelt or wrongly cased name still gives a usable input.
  EXPECT_EQ(builder("CheckBox"), Builder::Toggle);
  EXPECT_EQ(builder("checkbox"), Builder::Editor);  // case matters
  EXPECT_EQ(builder("Select"), Builder::Select);
  EXPECT_EQ(builder("SegmentedControl"), Builder::Choices);
  EXPECT_EQ(builder("Whatever"), Builder::Editor);
  EXPECT_TRUE(draws_own_label("Slider"));
  EXPECT_TRUE(draws_own_label("Radio"));
  EXPECT_FALSE(draws_own_label("Select"));

  // The " *" mark needs both a label and the JSON boolean true: without a label there is nothing
  // to mark, and the text "yes" does not count as required.
  EXPECT_EQ(label(parse_json(R"({"label":"Name","required":true})")), "Name *");
  EXPECT_EQ(label(parse_json(R"({"required":true})")), "");
  EXPECT_EQ(label(parse_json(R"({"label":"Name","required":"yes"})")), "Name");

  // The accessible name prefers accessibility.label over label, and a placeholder serves when no
  // label is given. An empty label is still a text and is kept, while a label of the wrong type,
  // such as 3, ends at the default "Input".
  EXPECT_EQ(accessible(parse_json(R"({"accessibility":{"label":"Search"},"label":"L"})")), "Search");
  EXPECT_EQ(accessible(parse_json(R"({"placeholder":"Type"})")), "Type");
  EXPECT_EQ(accessible(parse_json(R"({"label":""})")), "");
  EXPECT_EQ(accessible(parse_json(R"({"label":3})")), "Input");

  // Disabling dims a TextField to 0.53 here but leaves a Select's frame at full opacity. The
  // number 1 is not taken for true, so it dims nothing.
  EXPECT_FLOAT_EQ(frame_opacity("TextField", parse_json(R"({"disabled":true})")), 0.53f);
  EXPECT_FLOAT_EQ(frame_opacity("Select", parse_json(R"({"disabled":true})")), 1.0f);
  EXPECT_FLOAT_EQ(frame_opacity("TextField", parse_json(R"({"disabled":1})")), 1.0f);
}

// Compares through compact text so that a bare value, a one-element list and the spelling of a
// number (1 against 1.0) stay distinguishable in the expectations.
std::string chosen(const char* current, const char* option, bool picker, bool multiple) {
  return json_text::compact(choose(parse_json(current), parse_json(option), picker, multiple));
}

TEST(Choices, ChooseAndSelection) {
  // Without the picker flag the option replaces the value as it is; a picker wraps it in a list
  // even for single choice.
  EXPECT_EQ(chosen(R"("b")", R"("a")", false, false), R"("a")");
  EXPECT_EQ(chosen(R"(["b"])", R"("a")", true, false), R"(["a"])");
  // With multiple choice the option is toggled: "a" is present in ["a","b"] and is taken out,
  // while "c" is absent and goes to the end, so the existing order is kept.
  EXPECT_EQ(chosen(R"(["a","b"])", R"("a")", true, true), R"(["b"])");
  EXPECT_EQ(chosen(R"(["a","b"])", R"("c")", true, true), R"(["a","b","c"])");
  // Removal takes out each equal entry, so [1,2,1] without 1 becomes [2], whereas adding 3 leaves
  // the duplicates alone.
  EXPECT_EQ(chosen("[1,2,1]", "1", true, true), "[2]");
  EXPECT_EQ(chosen("[1,2,1]", "3", true, true), "[1,2,1,3]");
  // Number equality here separates 1 from 1.0, so choosing 1.0 appends it and does not remove the
  // two integers.
  EXPECT_EQ(chosen("[1,2,1]", "1.0", true, true), "[1,2,1,1.0]");
  // Objects are equal regardless of member order, so an option written with its keys swapped still
  // deselects the stored one.
  EXPECT_EQ(chosen(R"([{"a":1,"b":2}])", R"({"b":2,"a":1})", true, true), "[]");
  // A current value that is not a list counts as an empty selection for a picker. "a" is therefore
  // selected into a new list, not toggled off.
  EXPECT_EQ(chosen(R"("a")", R"("a")", true, true), R"(["a"])");

  Json radio = parse_json(R"({"options":["a","b"],"value":"b"})");
  EXPECT_FALSE(option_selected(Json("a"), radio["value"], false));
  EXPECT_TRUE(option_selected(Json("b"), radio["value"], false));
  // A picker's value must be a list of texts.
  EXPECT_FALSE(option_selected(Json("a"), Json("a"), true));
  // The number in the list does not spoil the match: "a" is still found next to it.
  EXPECT_TRUE(option_selected(Json("a"), parse_json(R"([1,"a"])"), true));

  // An option object without a value member stands for itself, so the whole object is what gets
  // chosen.
  EXPECT_EQ(option_value(parse_json(R"({"label":"One"})")), parse_json(R"({"label":"One"})"));
  // The label falls back to the value only when that value is text; a numeric 3 gives an empty
  // label.
  EXPECT_EQ(option_label(parse_json(R"({"value":3})")), "");
  EXPECT_EQ(option_label(parse_json(R"({"value":"v"})")), "v");
  EXPECT_TRUE(option_disabled(parse_json(R"({"disabled":true})"), Json::object()));
  EXPECT_FALSE(option_disabled(Json("a"), Json::object()));

  // A segmented control stays a row even when the properties ask for a column.
  ChoiceFlags seg = choice_flags("SegmentedControl", parse_json(R"({"direction":"column"})"));
  EXPECT_TRUE(seg.chips && seg.boxed && seg.row);
  ChoiceFlags multi = choice_flags("ChoicePicker", parse_json(R"({"variant":"multipleSelection"})"));
  EXPECT_TRUE(multi.picker && multi.multiple && !multi.boxed);
  // The multipleSelection variant counts for ChoicePicker but not for RadioGroup, which stays
  // single choice.
  EXPECT_FALSE(choice_flags("RadioGroup", parse_json(R"({"variant":"multipleSelection"})")).multiple);
}

// Builds component properties with n distinct text options, to probe the 192-row limit from both
// sides.
Json options(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(Json("Option " + std::to_string(i)));
  return Json{{"options", list}};
}

TEST(Choices, FilterRowsAndNotes) {
  // The filter field appears by itself from 193 options on, the first size at which rows would be
  // cut off; filterable set to true shows it even for an empty list.
  EXPECT_TRUE(filter_shown(options(193)));
  EXPECT_FALSE(filter_shown(options(192)));
  EXPECT_TRUE(filter_shown(parse_json(R"({"options":[],"filterable":true})")));

  // Of 300 options the first 192 are kept, indices 0 to 191, and the note tells the user that the
  // rest can be reached by filtering. Exactly 192 options fit and need no note.
  ChoiceRows many = choice_rows(options(300), "");
  EXPECT_EQ(many.indices.size(), 192u);
  EXPECT_EQ(many.indices.back(), 191u);
  EXPECT_EQ(note_text(many.note), "Filter to show more options");
  EXPECT_EQ(choice_rows(options(192), "").note, ChoiceNote::None);
  EXPECT_EQ(note_text(choice_rows(Json{{"options", Json::array()}}, "").note), "No matching options");

  // Matching finds a part of the label and ignores case beyond ASCII too, so "éc" finds "ÉCOLE".
  // The query is not trimmed: " new" misses "Renewal" because of its leading space. The results
  // are positions in the original options list, not in the filtered one.
  Json labels = parse_json(R"({"options":["Renewal","ÉCOLE","other"]})");
  EXPECT_EQ(choice_rows(labels, "NEW").indices, std::vector<std::size_t>{0});
  EXPECT_TRUE(choice_rows(labels, " new").indices.empty());
  EXPECT_EQ(choice_rows(labels, "éc").indices, std::vector<std::size_t>{1});
  EXPECT_EQ(filter_query(Json(5)), "");
  EXPECT_EQ(filter_query(Json("ab")), "ab");
}

TEST(Choices, SelectTrigger) {
  // Two options share the value 2, and the trigger shows the first match, "B".
  Json two = parse_json(R"({"options":[{"label":"A","value":1},{"label":"B","value":2},{"label":"B2","value":2}],"value":2})");
  Trigger t = select_trigger(two);
  EXPECT_EQ(t.text, "B");
  EXPECT_FALSE(t.muted);
  Trigger none = select_trigger(parse_json(R"({"options":["a"],"value":"z"})"));
  // A value that matches no option is shown as the muted default text, not as the raw value "z".
  EXPECT_EQ(none.text, "Select\u2026");
  EXPECT_TRUE(none.muted);
  // An empty placeholder is respected; the default text steps in only when the property is absent.
  EXPECT_EQ(select_trigger(parse_json(R"({"options":[],"placeholder":""})")).text, "");
  EXPECT_FALSE(select_list_shown(true, parse_json(R"({"disabled":true})")));
  EXPECT_TRUE(select_list_shown(true, Json::object()));
  EXPECT_EQ(clear_label(Json::object()), "Clear");
}

TEST(Toggles, IndicatorAndClick) {
  Json checked = parse_json(R"({"value":true,"lineThrough":true,"shape":"round"})");
  // The first two flags agree for both components and the last one sets Radio apart from CheckBox.
  EXPECT_EQ(toggle_indicator("CheckBox", checked), (Indicator{true, true, false}));
  EXPECT_TRUE(toggle_struck(checked));
  EXPECT_EQ(toggle_click("CheckBox", checked), Json(false));
  EXPECT_EQ(toggle_indicator("Radio", checked), (Indicator{true, true, true}));
  // Clicking a checked radio gives true again, so a click cannot clear it, while the check box
  // above flips to false.
  EXPECT_EQ(toggle_click("Radio", checked), Json(true));
  // Only the JSON boolean counts as checked. The text "true" and the number 1 read as unchecked,
  // so the next click sends true.
  for (const char* v : {R"({"value":"true"})", R"({"value":1})"}) {
    EXPECT_FALSE(toggle_indicator("CheckBox", parse_json(v)).checked);
    EXPECT_EQ(toggle_click("CheckBox", parse_json(v)), Json(true));
  }
}

TEST(Editor, KindsRowsAndValueSync) {
  EXPECT_EQ(editor_kind("TextField", parse_json(R"({"variant":"obscured"})")), EditorKind::Password);
  EXPECT_EQ(editor_kind("TextField", parse_json(R"({"variant":"number"})")), EditorKind::Number);
  // An unknown variant is ignored and the component name decides, so this TextArea stays
  // multi-line.
  EXPECT_EQ(editor_kind("TextArea", parse_json(R"({"variant":"fancy"})")), EditorKind::MultiLine);
  EXPECT_EQ(editor_kind("TextField", Json::object()), EditorKind::Text);
  // Whole row counts are limited to 1 through 12, so 0 becomes 1 and 40 becomes 12. A fraction or
  // a negative number is not clamped but replaced by the default of 3.
  EXPECT_EQ(editor_rows(parse_json(R"({"rows":0})")), 1);
  EXPECT_EQ(editor_rows(parse_json(R"({"rows":40})")), 12);
  EXPECT_EQ(editor_rows(parse_json(R"({"rows":2.5})")), 3);
  EXPECT_EQ(editor_rows(parse_json(R"({"rows":-1})")), 3);

  EditorState e;
  e.refresh("TextField", parse_json(R"({"value":"héllo"})"));
  EXPECT_EQ(e.text, "héllo");
  // The caret counts characters, not UTF-8 bytes: "héllo" takes 6 bytes but gives 5.
  EXPECT_EQ(e.head, 5u);
  e.anchor = e.head = 2;  // the user moved the caret
  // Refreshing with an unchanged value must leave the caret alone, otherwise a repaint would throw
  // it to the end while the user is editing.
  e.refresh("TextField", parse_json(R"({"value":"héllo"})"));
  EXPECT_EQ(e.head, 2u);
  // The agent changes the value: new text, caret at the end.
  e.refresh("TextField", parse_json(R"({"value":"bye"})"));
  EXPECT_EQ(e.text, "bye");
  EXPECT_EQ(e.head, 3u);
  // A number is shown as its text, while a boolean has no text form here and empties the editor.
  e.refresh("TextField", parse_json(R"({"value":42})"));
  EXPECT_EQ(e.text, "42");
  e.refresh("TextField", parse_json(R"({"value":true})"));
  EXPECT_EQ(e.text, "");

  // The user's own commit comes back unchanged and keeps the caret.
  EditorState n;
  // This first refresh tells the editor that it is numeric, which is why commit below yields the
  // number 12.5 and not the text "12.5".
  n.refresh("TextField", parse_json(R"({"variant":"number"})"));
  n.text = "12.5";
  n.anchor = n.head = 1;
  EXPECT_EQ(n.commit(), Json(12.5));
  // A second commit without an edit has nothing new to send and returns no value.
  EXPECT_EQ(n.commit(), std::nullopt);
  n.refresh("TextField", parse_json(R"({"variant":"number","value":12.5})"));
  EXPECT_EQ(n.head, 1u);
  // Text that is not wholly a number is committed as text, so the user's input is not lost or cut
  // to 12.
  n.text = "12a";
  EXPECT_EQ(n.commit(), Json("12a"));
}

}  // namespace
}  // namespace kelvo_a2ui::inputs
