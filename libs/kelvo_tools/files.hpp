// What the built-in tools share: decoding a call's arguments into the tool's
// argument record, building a result, the response format that bounds
// returned lines, and cutting a list of lines into pages with the notes that
// tell the model how to get the next page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_tools {

enum class ResponseFormat { Concise, Detailed };
constexpr auto json_enum(kelvo_base::JsonTag<ResponseFormat>) {
  return kelvo_base::enum_names<ResponseFormat>(
      "ResponseFormat", {{ResponseFormat::Concise, "concise"}, {ResponseFormat::Detailed, "detailed"}});
}
std::string_view response_format_name(ResponseFormat format);
// The "response_format" property of every tool that takes one.
kelvo_base::Json response_format_schema_property();
// Concise keeps at most 240 characters: longer lines become their first 237
// and "...". Detailed keeps the line.
std::string format_line(ResponseFormat format, std::string_view line);

// A file name as a listing shows it, one to a line: quoted with escapes when
// it holds a control character (a line feed in a name would show two
// entries, neither of them real), else as it is.
std::string listed_name(std::string_view name);

namespace files {

// The call's arguments decoded into T: serde-style messages ("missing field
// `path`", "invalid type: ..., expected struct ReadFileArgs") thrown as
// kelvo_base::Error. Unknown keys are ignored.
template <class T>
T parse(const kelvo_api::tools::ToolCall& call) {
  try {
    return kelvo_base::from_json<T>(call.arguments);
  } catch (const kelvo_base::JsonError& e) {
    throw kelvo_base::Error(e.what());
  }
}

kelvo_api::tools::ToolResult result(const kelvo_api::tools::ToolCall& call, std::string output,
                                    kelvo_base::Json metadata, bool is_error);

}  // namespace files

// "{} is required" errors of empty text arguments.
[[noreturn]] void throw_required(std::string_view name);

// Refuses a command text holding a NUL byte: the program that runs it stops
// reading at the NUL, so it would run less than its approval showed.
void refuse_nul(std::string_view name, std::string_view text);


struct LinePage {
  bool truncated = false;   // lines follow the page
  std::uint64_t end = 0;    // one past the last line shown; the next offset
  std::string text;         // the page's lines joined by LF, then the page note when truncated
  std::uint64_t shown = 0;
  std::uint64_t total = 0;
};

LinePage page_lines(const std::vector<std::string>& lines, std::uint64_t offset, std::uint64_t limit);
// When the page is truncated: appends "[truncated: N more lines omitted. To
// continue, call <tool> with <args>.]" on a line of its own.
void append_continuation_instruction(std::string& text, const LinePage& page, std::string_view tool,
                                     const kelvo_base::Json& args);
kelvo_base::Json page_metadata_with_continuation(std::string_view path, std::uint64_t offset, std::uint64_t limit,
                                                 const LinePage& page, std::string_view tool, kelvo_base::Json args);

// Ends the description of every tool that takes a path: how the path is read.
inline constexpr const char* kPathNote =
    " Relative paths resolve from the workspace root; `user://` maps to $HOME and `workspace://` maps to the "
    "workspace root.";

// Builds {"type": "object", "required": [...], "properties": ...,
// "additionalProperties": false}, keys in the order models are offered
// them; with `required` empty the key is left out when
// `omit_empty_required`.
kelvo_base::Json object_schema(kelvo_base::Json properties, std::vector<std::string> required,
                               bool omit_empty_required = false);

}  // namespace kelvo_tools
