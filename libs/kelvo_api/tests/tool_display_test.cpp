/*
 * Checks what a transcript shows of a tool call: a small payload picked from the call's arguments
 * and result, and the notes and image read out of a result. Display keys are copied in a fixed
 * order with the result overriding the arguments, and tools whose name starts with "cua_" also get
 * their other arguments if these are small enough. The same payload must come out when the
 * arguments are first cut down by tool_display_arguments. The size limits are tested at the last
 * accepted value and just past it.
 */
#include "kelvo_api/tool_display.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::transcript {
namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;

// The payload as compact text, or "none".
std::string payload_text(std::optional<std::string_view> name, const std::optional<Json>& arguments,
                         const std::optional<Json>& result) {
  // An absent value is passed as a null pointer, which is not the same as a Json that holds null.
  // The pointers refer to the caller's objects, which outlive this call.
  auto payload = tool_display_payload(name, arguments ? &*arguments : nullptr, result ? &*result : nullptr);
  return payload ? kelvo_base::to_json_string(Json(*payload)) : "none";
}

// What display reads of the arguments gives every payload the arguments
// give: for any name and result, with small and huge arguments alike.
TEST(ToolDisplayTest, TheDisplayViewOfArgumentsGivesTheSamePayloads) {
  // Longer than both the 500 bytes allowed for a display string and the 32768 bytes allowed for
  // computer-use arguments, so full copies of it must not reach a payload.
  const std::string huge(40000, 'x');
  const Json arguments[] = {
      parse_json(R"({"path":"a.txt","content":"small","limit":5})"),
      Json{{"path", "big.txt"}, {"content", huge}},
      Json{{"edits", kelvo_base::JsonArray{Json{{"new_string", huge}}}}, {"path", "p"}},
      parse_json(R"({"x":1,"y":2,"action":"click"})"),
      Json{{"action", "type"}, {"text", huge}, {"shown", 3}},
      Json{{"raw", huge}},
      Json("not an object"),
      Json(),
  };
  // One ordinary tool, one computer-use tool and no name at all, because the name decides whether
  // arguments beyond the display keys are copied.
  const std::optional<std::string_view> names[] = {"write_file", "cua_click", std::nullopt};
  const std::optional<Json> results[] = {std::nullopt, parse_json(R"({"path":"r","computer_notes":["n"]})")};
  for (const Json& given : arguments) {
    const Json view = tool_display_arguments(given);
    // Every view must be shorter than the huge text alone, which proves that the text was not
    // carried over whole.
    EXPECT_LT(kelvo_base::to_json_string(view).size(), 40000u) << kelvo_base::to_json_string(view).substr(0, 80);
    for (const auto& name : names) {
      for (const auto& result : results) {
        EXPECT_EQ(payload_text(name, view, result), payload_text(name, given, result))
            << name.value_or("(none)") << " " << kelvo_base::to_json_string(given).substr(0, 80);
      }
    }
  }
}

TEST(ToolDisplayTest, PayloadFromArgumentsAndResult) {
  // Each row is one call. Null for arguments or result means the value is absent, and "none" means
  // no payload at all, not an empty object. A result replaces an argument's value but keeps its
  // place: path "a" becomes "b" and still precedes query. False and 0 count as values, whereas
  // empty strings, nulls, arrays and objects under display keys are skipped.
  struct Case {
    const char* name;
    std::optional<std::string_view> tool;
    const char* arguments;  // nullptr: absent
    const char* result;
    const char* expected;
  } cases[] = {
      {"NothingGivesNoPayload", "read_file", nullptr, nullptr, "none"},
      {"OnlyNonDisplayKeysGiveNoPayload", "read_file", R"({"limit":5})", R"({"content":"x"})", "none"},
      {"ResultWinsInTheArgumentsPlace", "read_file", R"({"path":"a","query":"q"})", R"({"path":"b"})",
       R"({"path":"b","query":"q"})"},
      {"KeysFollowTheDisplayListOrder", "grep", R"({"query":"q","path":"p"})", nullptr, R"({"path":"p","query":"q"})"},
      {"FalseAndZeroAreCopied", "shell", R"({"truncated":false,"shown":0,"elapsed_ms":1.5})", nullptr,
       R"({"shown":0,"truncated":false,"elapsed_ms":1.5})"},
      {"EmptyNullAndCompositeValuesAreSkipped", "shell",
       R"({"command":"","cmd":null,"file":["a"],"dir":{"a":1},"url":"u"})", nullptr, R"({"url":"u"})"},
      {"ComputerUseCopiesEveryArgument", "cua_list_windows", R"({"app":{"id":1},"path":"p"})", nullptr,
       R"({"path":"p","app":{"id":1}})"},
      {"ComputerUseArgumentsMustBeAnObject", "cua_click", R"(["path"])", nullptr, "none"},
      {"ShortNameIsNotComputerUse", "cua", R"({"app":1})", nullptr, "none"},
      {"ComputerUsePrefixOnlyAtTheStart", "my_cua_tool", R"({"app":1})", nullptr, "none"},
      {"AbsentNameIsNotComputerUse", std::nullopt, R"({"app":1,"query":"q"})", nullptr, R"({"query":"q"})"},
      {"ViewImageCopiedWhateverItHolds", "screenshot", nullptr, R"({"__view_image":"not an object"})",
       R"({"__view_image":"not an object"})"},
      {"ResultThatIsNotAnObject", "x", nullptr, R"(["path"])", "none"},
      {"NotesAfterDisplayKeys", "cua_type", nullptr, R"({"computer_notes":["typed"],"action":"type"})",
       R"({"action":"type","computer_notes":["typed"]})"},
  };
  for (const auto& c : cases) {
    std::optional<Json> arguments, result;
    if (c.arguments) arguments = parse_json(c.arguments);
    if (c.result) result = parse_json(c.result);
    EXPECT_EQ(payload_text(c.tool, arguments, result), c.expected) << c.name;
  }
}

TEST(ToolDisplayTest, DisplayStringsOfOneTo500BytesAreCopied) {
  // A string one byte too long is left out entirely, not shortened: at 501 bytes the payload has
  // no "path" key.
  for (std::size_t size : {1u, 500u, 501u}) {
    kelvo_base::JsonObject payload;
    Json source{{"path", std::string(size, 'p')}};
    merge_display_fields(payload, &source);
    EXPECT_EQ(payload.contains("path"), size <= 500) << size;
  }
}

TEST(ToolDisplayTest, LargeComputerUseArgumentsGiveOnlyDisplayKeys) {
  // Compact text {"path":"p","blob":"..."} crosses 32768 bytes by one.
  std::size_t overhead = std::string(R"({"path":"p","blob":""})").size();
  for (std::size_t blob : {32768 - overhead, 32768 - overhead + 1}) {
    // The letter 'b' needs no escaping in JSON, so each one adds exactly one byte to the compact
    // text.
    Json arguments{{"path", "p"}, {"blob", std::string(blob, 'b')}};
    auto payload = tool_display_payload("cua_drag", &arguments, nullptr);
    ASSERT_TRUE(payload);
    // At the limit every argument is copied; one byte more and only display keys remain. The
    // payload itself survives in both cases, since "path" is a display key.
    EXPECT_EQ(payload->contains("blob"), blob == 32768 - overhead) << blob;
    EXPECT_TRUE(payload->contains("path"));
  }
}

TEST(ToolDisplayTest, ComputerNotesAreBounded) {
  // Two bytes per character tell a limit in characters from one in bytes: this note has 160
  // characters and must be kept whole despite its 320 bytes.
  std::string note160;
  for (int i = 0; i < 160; ++i) note160 += "\xC3\xA9";  // 160 characters, 320 bytes
  std::string note161 = note160 + "x";
  // A note that is too long keeps 159 characters and gets an ellipsis as the 160th, so the result
  // still fits the limit.
  std::string cut = std::string(kelvo_base::truncate_chars(note161, 159)) + "\u2026";

  // Blank notes, also those made of the wide space U+3000, and the number 7 are skipped without
  // using up one of the eight places. That is why "8" is still kept and "9" is the first to be
  // dropped.
  Json value = parse_json(R"({"computer_notes":["1", "  ", 7, "", "\u3000\n", "2","3","4","5","6","7","8","9"]})");
  EXPECT_EQ(tool_result_computer_notes(&value), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));

  Json long_notes{{"computer_notes", Json::array({note160, note161, " keep spaces "})}};
  // Outer spaces matter only for deciding whether a note is blank; a kept note is not trimmed.
  EXPECT_EQ(tool_result_computer_notes(&long_notes), (std::vector<std::string>{note160, cut, " keep spaces "}));
  EXPECT_EQ(kelvo_base::char_count(cut), 160u);

  for (const char* text : {R"({"computer_notes":"one"})", R"({"notes":["x"]})", R"(["x"])"}) {
    Json other = parse_json(text);
    EXPECT_TRUE(tool_result_computer_notes(&other).empty()) << text;
  }
  EXPECT_TRUE(tool_result_computer_notes(nullptr).empty());
}

TEST(ToolDisplayTest, ResultImageNeedsASupportedBase64DataUrl) {
  // The prefix has to match exactly, with no extra parameters and in lower case, and the base64 is
  // checked strictly. "UklGRg" lacks its padding. "UklGRh==" fails because 'h' is 33, binary
  // 100001, and its low four bits, unused before "==", are not zero; 'g' is 32 and leaves them
  // clear.
  struct Case {
    const char* name;
    const char* payload;
    const char* media_type;  // nullptr: no image
    const char* data;
  } cases[] = {
      {"Png", R"({"__view_image":{"image_url":"data:image/png;base64,iVBORw0K"}})", "image/png", "iVBORw0K"},
      {"Webp", R"({"__view_image":{"image_url":"data:image/webp;base64,UklGRg=="}})", "image/webp", "UklGRg=="},
      {"NoData", R"({"__view_image":{"image_url":"data:image/png;base64,"}})", nullptr, nullptr},
      {"Svg", R"({"__view_image":{"image_url":"data:image/svg+xml;base64,PHN2Zz4="}})", nullptr, nullptr},
      {"BadBase64", R"({"__view_image":{"image_url":"data:image/jpeg;base64,not base64!"}})", nullptr, nullptr},
      {"MissingPadding", R"({"__view_image":{"image_url":"data:image/gif;base64,UklGRg"}})", nullptr, nullptr},
      {"StrayBits", R"({"__view_image":{"image_url":"data:image/gif;base64,UklGRh=="}})", nullptr, nullptr},
      {"Parameters", R"({"__view_image":{"image_url":"data:image/png;charset=x;base64,iVBORw0K"}})", nullptr, nullptr},
      {"SchemeCase", R"({"__view_image":{"image_url":"DATA:image/png;base64,iVBORw0K"}})", nullptr, nullptr},
      {"NotBase64Url", R"({"__view_image":{"image_url":"data:image/png,iVBORw0K"}})", nullptr, nullptr},
      {"HttpUrl", R"({"__view_image":{"image_url":"https://x/y.png"}})", nullptr, nullptr},
      {"ViewImageString", R"({"__view_image":"data:image/png;base64,iVBORw0K"})", nullptr, nullptr},
      {"UrlNotAString", R"({"__view_image":{"image_url":{"url":"data:image/png;base64,iVBORw0K"}}})", nullptr, nullptr},
      {"NoViewImage", R"({"path":"x"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Json payload = parse_json(c.payload);
    auto image = tool_result_image(&payload);
    if (c.media_type == nullptr) {
      EXPECT_FALSE(image) << c.name;
      // Ends the case here, since there is no image to look into below.
      continue;
    }
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->media_type, c.media_type) << c.name;
    EXPECT_EQ(image->data, c.data) << c.name;
    // The texts point into the payload itself.
    const std::string& url = payload.at("__view_image").at("image_url").get_string();
    EXPECT_GE(image->data.data(), url.data()) << c.name;
    EXPECT_LE(image->data.data() + image->data.size(), url.data() + url.size()) << c.name;
  }
  EXPECT_FALSE(tool_result_image(nullptr));
}

TEST(ToolDisplayTest, ResultImageDataIsAtMost12MiB) {
  constexpr std::size_t kLimit = 12 * 1024 * 1024;  // a multiple of 4: valid unpadded base64
  // Adding 4 instead of 1 keeps the length a multiple of 4, so the longer text is still valid
  // base64 and only its size can be the reason for refusal. The limit counts the encoded
  // characters after the comma.
  for (std::size_t size : {kLimit, kLimit + 4}) {
    Json payload{{"__view_image", Json{{"image_url", "data:image/png;base64," + std::string(size, 'A')}}}};
    EXPECT_EQ(tool_result_image(&payload).has_value(), size == kLimit) << size;
  }
}

// A payload built from a screenshot result must keep "__view_image" in a form that
// tool_result_image accepts, so an image can be read from the payload without the original result.
TEST(ToolDisplayTest, ScreenshotPayloadFeedsTheImageReader) {
  Json result = parse_json(R"({"__view_image":{"image_url":"data:image/png;base64,iVBORw0K","detail":"low"}})");
  auto payload = tool_display_payload("cua_screenshot", nullptr, &result);
  ASSERT_TRUE(payload);
  // A named copy, because the image found below points into it and needs it to stay alive.
  Json stored(*payload);
  auto image = tool_result_image(&stored);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->media_type, "image/png");
}

}  // namespace
}  // namespace kelvo_api::transcript
