// An open tool row's input and output: field lists for JSON objects, a line
// for arrays, raw text for the rest, and the cut of an oversized text.
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/tool_rows/patch.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::tool_rows::details {
namespace {

conversation::ToolCall call_with(std::string input, std::string output) {
  conversation::ToolCall c;
  c.id = "c1";
  c.input = std::move(input);
  c.output = std::move(output);
  return c;
}

TEST(ToolDetails, ValueSummaries) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("one\r\ntwo")", "one"}, {"[]", "0 items"},  {"[1]", "1 item"},     {R"({"a":1})", "1 field"},
      {"{}", "0 fields"},          {"null", "null"}, {"true", "true"},      {"42", "42"},
      {"1.5", "1.5"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(summary(kelvo_base::parse_json(json)), want) << json;
  const std::string long_line(300, 'x');
  EXPECT_EQ(summary(kelvo_base::Json(long_line)), std::string(200, 'x'));
  EXPECT_EQ(summary(kelvo_base::Json(std::string(199, 'a') + "\u00e9\u00e9")), std::string(199, 'a') + "\u00e9");
}

TEST(ToolDetails, SectionsListFieldsOrShowTheTextAsItCame) {
  auto s = sections(call_with(R"({"path":"a.txt","exit_code":0})", "plain output"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "input");
  EXPECT_TRUE(s[0].structured);
  EXPECT_EQ(s[0].fields, (std::vector<std::pair<std::string, std::string>>{{"path", "a.txt"}, {"exit code", "0"}}));
  EXPECT_FALSE(s[0].more);
  EXPECT_EQ(s[0].raw, "{\n  \"path\": \"a.txt\",\n  \"exit_code\": 0\n}");
  EXPECT_FALSE(s[1].structured);
  EXPECT_EQ(s[1].raw, "plain output");

  const struct {
    std::size_t members;
    std::optional<std::string> more;
  } counts[] = {{6, std::nullopt}, {7, "1 more field"}, {10, "4 more fields"}};
  for (const auto& c : counts) {
    kelvo_base::JsonObject o;
    for (std::size_t i = 0; i < c.members; ++i) o.insert_or_assign("k" + std::to_string(i), kelvo_base::Json(i));
    auto got = sections(call_with(kelvo_base::to_json_string(kelvo_base::Json(std::move(o))), ""));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields.size(), 6u);
    EXPECT_EQ(got[0].more, c.more) << c.members;
  }

  auto arr = sections(call_with("[]", R"("a quoted string")"));
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].array_line, "0 items");
  EXPECT_FALSE(arr[1].structured);  // a JSON string is text

  auto edit = call_with(R"({"path":"a"})", "");
  edit.preview_lines = {"+x"};
  EXPECT_TRUE(sections(edit).empty());  // the patch view shows an edit's input
}

TEST(ToolDetails, AnOversizedTextIsCutOnACharacterBoundaryButCopiedWhole) {
  std::string big(kMaxRawBytes - 1, 'a');
  big += "\u00e9";  // straddles the limit
  big += std::string(5000, 'b');
  const auto call = call_with("", big);
  auto s = sections(call);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].text, big);
  EXPECT_EQ(s[0].text.data(), call.output.data());  // the call's own text, not a copy
  EXPECT_EQ(s[0].raw.size(), kMaxRawBytes - 1);
  ASSERT_TRUE(s[0].cut_line);
  EXPECT_EQ(*s[0].cut_line, "\u2026 5 KB more (Copy output copies all)");

  // Pretty-printed JSON is cut the same way, and what is kept holds no
  // more than it shows (the whole's buffer stayed: 65 MB for 256 KB).
  const auto json = call_with(R"({"note":")" + std::string(std::size_t{1} << 20, 'x') + R"("})", "");
  auto j = sections(json);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].raw.size(), kMaxRawBytes);
  EXPECT_TRUE(j[0].raw.starts_with("{\n  \"note\": \"xxx"));
  EXPECT_LT(j[0].raw.capacity(), 2 * kMaxRawBytes);
  EXPECT_EQ(*j[0].cut_line, "\u2026 769 KB more (Copy input copies all)");
}

TEST(ToolPatch, TheFullPatchOfEachEditForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"patch":"*** Begin Patch\n..."})", "*** Begin Patch\n..."},
      {R"({"path":"a.txt","content":"one\ntwo"})", "*** Write File: a.txt\none\ntwo"},
      {R"({"path":"a.rs","old_string":"a\r\nb","new_string":"c\n"})", "*** Update File: a.rs\n@@\n-a\n-b\n+c\n"},
      {R"({"path":"a.rs","edits":[{"old_string":"x","new_string":""},{"old_string":"","new_string":"y"}]})",
       "*** Update File: a.rs\n@@\n-x\n@@\n+y\n"},
      {R"({"path":"a.rs","edits":[]})", "*** Update File: a.rs\n"},
      {R"({"path":"a.rs","old_string":"x"})", R"({"path":"a.rs","old_string":"x"})"},
      {R"({"path":"a.rs","edits":[{"old_string":"x","new_string":"y"},{"old_string":"z"}]})",
       R"({"path":"a.rs","edits":[{"old_string":"x","new_string":"y"},{"old_string":"z"}]})"},
      {"not json {", "not json {"},
      {R"({"content":"no path"})", R"({"content":"no path"})"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(patch::full_patch(input), want) << input;
}

}  // namespace
}  // namespace kelvo_desktop::tool_rows::details
