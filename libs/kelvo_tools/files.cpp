/*
 * Prepares the text, metadata and schemas that tools hand back to the model. For a long listing
 * the caller pages its lines with page_lines first, then passes the resulting LinePage on: its
 * truncated flag decides whether append_continuation_instruction adds anything and whether the
 * metadata names a follow-up call. The functions keep no state between calls, so the offset of the
 * next page travels in the output itself.
 */
#include "kelvo_tools/files.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_base/text.hpp"

namespace kelvo_tools {

using kelvo_base::Json;

std::string_view response_format_name(ResponseFormat format) {
  return format == ResponseFormat::Detailed ? "detailed" : "concise";
}

Json response_format_schema_property() {
  return Json{{"type", "string"},
              {"default", "concise"},
              {"description", "concise keeps model-facing output bounded; detailed preserves full returned line text."},
              {"enum", Json::array({"concise", "detailed"})}};
}

std::string format_line(ResponseFormat format, std::string_view line) {
  constexpr std::size_t kMaxChars = 240;
  // The limit counts characters, not bytes, and the dots are part of it: a 240-character line
  // passes whole, while one of 241 loses its last four to end at 240 again.
  if (format == ResponseFormat::Detailed || kelvo_base::char_count(line) <= kMaxChars) return std::string(line);
  std::string out(kelvo_base::truncate_chars(line, kMaxChars - 3));
  out += "...";
  return out;
}

std::string listed_name(std::string_view name) {
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would compare as negative and so below 0x20,
    // and names with accents would be quoted without need.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  return control ? kelvo_base::debug_quote(name) : std::string(name);
}

namespace files {

kelvo_api::tools::ToolResult result(const kelvo_api::tools::ToolCall& call, std::string output, Json metadata,
                                    bool is_error) {
  kelvo_api::tools::ToolResult r;
  r.call_id = call.id;
  r.name = call.name;
  r.output = std::move(output);
  r.data = std::move(metadata);
  r.is_error = is_error;
  return r;
}

}  // namespace files

void throw_required(std::string_view name) { throw kelvo_base::Error(std::string(name) + " is required"); }

void refuse_nul(std::string_view name, std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return;
  throw kelvo_base::Error(std::string(name) + " holds a NUL byte at offset " + std::to_string(at) +
                          "; a command line cannot carry one, so nothing was run");
}

LinePage page_lines(const std::vector<std::string>& lines, std::uint64_t offset, std::uint64_t limit) {
  LinePage page;
  page.total = lines.size();
  // An offset past the end becomes total, which gives an empty page with shown 0 and keeps end -
  // start from wrapping below zero.
  std::uint64_t start = std::min<std::uint64_t>(offset, page.total);
  // Saturating, because a huge limit added to start could wrap to a small number and put the end
  // before the start.
  std::uint64_t reach = kelvo_base::saturating_add(start, limit);
  page.end = std::min(reach, page.total);
  for (std::uint64_t i = start; i < page.end; ++i) {
    if (i > start) page.text += '\n';
    page.text += lines[i];
  }
  page.truncated = reach < page.total;
  if (page.truncated) {
    if (!page.text.empty()) page.text += '\n';
    page.text += "[showing lines " + std::to_string(start + 1) + "-" + std::to_string(page.end) + " of " +
                 std::to_string(page.total) + "; next_offset=" + std::to_string(page.end) + "]";
  }
  page.shown = page.end - start;
  return page;
}

void append_continuation_instruction(std::string& text, const LinePage& page, std::string_view tool,
                                     const Json& args) {
  if (!page.truncated) return;
  if (!text.empty()) text += '\n';
  text += "[truncated: " + std::to_string(page.total - page.end) + " more lines omitted. To continue, call " +
          std::string(tool) + " with " + kelvo_base::to_json_string(args) + ".]";
}

Json page_metadata_with_continuation(std::string_view path, std::uint64_t offset, std::uint64_t limit,
                                     const LinePage& page, std::string_view tool, Json args) {
  // The set of keys is the same for every page; on an untruncated one next_offset and both
  // continuation fields are null. The offset is the one asked for, not the clamped one.
  Json meta{{"path", std::string(path)},
            {"offset", offset},
            {"limit", limit},
            {"shown", page.shown},
            {"total_lines", page.total},
            {"omitted_lines", page.truncated ? page.total - page.end : std::uint64_t{0}},
            {"next_offset", page.truncated ? Json(page.end) : Json()},
            {"truncated", page.truncated},
            {"continuation_tool", Json()},
            {"continuation_args", Json()}};
  if (page.truncated) {
    meta["continuation_tool"] = std::string(tool);
    meta["continuation_args"] = std::move(args);
  }
  return meta;
}

Json object_schema(Json properties, std::vector<std::string> required, bool omit_empty_required) {
  Json schema{{"type", "object"}};
  if (!(omit_empty_required && required.empty())) {
    Json list = Json::array();
    for (auto& r : required) list.push_back(std::move(r));
    schema["required"] = std::move(list);
  }
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace kelvo_tools
