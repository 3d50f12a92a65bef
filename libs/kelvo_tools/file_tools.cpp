// read_file and list_files: text files and folders a page at a time, with
// the exact call to make for the next page.
#include <algorithm>
#include <cstdio>

#include "kelvo_base/text.hpp"

#include "kelvo_tools/files.hpp"
#include "kelvo_tools/tool_set.hpp"
#include "kelvo_tools/view_image.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

constexpr std::uint64_t kPageLimit = 200;

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> limit;
  std::optional<ResponseFormat> response_format;
};
constexpr auto json_record(kelvo_base::JsonTag<ReadFileArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<ReadFileArgs>("ReadFileArgs", field("path", &ReadFileArgs::path),
                                          field("start_line", &ReadFileArgs::start_line),
                                          field("limit", &ReadFileArgs::limit),
                                          field("response_format", &ReadFileArgs::response_format));
}

struct ListFilesArgs {
  std::optional<std::string> path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<ResponseFormat> response_format;
};
constexpr auto json_record(kelvo_base::JsonTag<ListFilesArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<ListFilesArgs>("ListFilesArgs", field("path", &ListFilesArgs::path),
                                           field("offset", &ListFilesArgs::offset),
                                           field("limit", &ListFilesArgs::limit),
                                           field("response_format", &ListFilesArgs::response_format));
}

std::uint64_t effective_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kPageLimit;
  return std::clamp<std::uint64_t>(*limit, 1, kPageLimit);
}

struct FileToolState {
  Workspace workspace;
  std::shared_ptr<WorkspaceBackend> backend;
};

std::string numbered(std::uint64_t number, std::string_view line) {
  char field[32];
  std::snprintf(field, sizeof field, "%5llu", static_cast<unsigned long long>(number));
  std::string out(field);
  out += ": ";
  out.append(line);
  return out;
}

constexpr std::uint64_t kWholeFileBelow = 8 * 1024 * 1024;

// The page of a file too large to count: the lines are those of the file, but
// how many follow is not known, so the notes say so instead of a number.
tools::ToolResult large_file_page(const tools::ToolCall& call, const LocalWorkspaceBackend::TextPrefix& prefix,
                                  std::uint64_t start, std::uint64_t limit, ResponseFormat format) {
  std::vector<std::string_view> raw_lines = kelvo_base::split_lines(prefix.text);
  std::uint64_t first = start - 1;
  std::uint64_t end = std::min<std::uint64_t>(first + limit, raw_lines.size());
  std::string output;
  std::string content;
  for (std::uint64_t i = first; i < end; ++i) {
    if (i > first) output += '\n';
    output += numbered(i + 1, format_line(format, raw_lines[i]));
  }
  {
    std::size_t offset = 0;
    for (std::uint64_t line = 0; line < end && offset < prefix.text.size(); ++line) {
      std::size_t lf = prefix.text.find('\n', offset);
      std::size_t stop = lf == std::string::npos ? prefix.text.size() : lf + 1;
      if (line >= first) content.append(prefix.text, offset, stop - offset);
      offset = stop;
    }
  }
  Json continuation{{"path", prefix.display_path},
                    {"start_line", end + 1},
                    {"limit", limit},
                    {"response_format", std::string(response_format_name(format))}};
  if (!output.empty()) output += '\n';
  output += "[showing lines " + std::to_string(first + 1) + "-" + std::to_string(end) + " of a " +
            std::to_string(prefix.file_size) + "-byte file; next_offset=" + std::to_string(end) + "]";
  output += "\n[truncated: more lines omitted. To continue, call read_file with " +
            kelvo_base::to_json_string(continuation) + ".]";
  Json metadata{{"path", prefix.display_path},
                {"content", std::move(content)},
                {"file_size", prefix.file_size},
                {"start_line", start},
                {"limit", limit},
                {"response_format", std::string(response_format_name(format))},
                {"shown", end - first},
                {"total_lines", Json()},
                {"omitted_lines", Json()},
                {"next_start_line", end + 1},
                {"truncated", true},
                {"continuation_tool", "read_file"},
                {"continuation_args", std::move(continuation)}};
  return files::result(call, std::move(output), std::move(metadata), false);
}

Task<tools::ToolResult> read_file(FileToolState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  auto args = files::parse<ReadFileArgs>(call);
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  ResponseFormat format = args.response_format.value_or(ResponseFormat::Concise);
  std::uint64_t start = args.start_line && *args.start_line > 1 ? *args.start_line : 1;
  std::uint64_t limit = effective_limit(args.limit);
  FileText file;
  std::optional<kelvo_base::Error> text_error;
  try {
    if (auto* local = dynamic_cast<LocalWorkspaceBackend*>(backend.get())) {
      // A large local file is read only as far as the page reaches.
      auto prefix = local->read_text_prefix(args.path, kelvo_base::saturating_add(start - 1, limit), kWholeFileBelow);
      if (!prefix.complete) co_return large_file_page(call, prefix, start, limit, format);
      file = FileText{std::move(prefix.display_path), std::move(prefix.text)};
    } else {
      file = co_await backend->read_text(args.path);
    }
  } catch (const kelvo_base::Error& e) {
    text_error = e;
  }
  if (text_error) {
    std::optional<FileText> bytes;
    try {
      bytes = co_await backend->read_bytes(args.path);
    } catch (const kelvo_base::Error&) {
      // no bytes either: the text's error is reported below
    }
    if (bytes) {
      if (auto mime = detect_image_mime(bytes->text)) {
        co_return build_image_tool_result(call, bytes->display_path, bytes->text, *mime);
      }
    }
    throw *text_error;
  }

  std::vector<std::string_view> raw_lines = kelvo_base::split_lines(file.text);
  // Only the page's lines are formatted; the others are counted.
  std::vector<std::string> lines(raw_lines.size());
  std::uint64_t first = std::min<std::uint64_t>(start - 1, raw_lines.size());
  std::uint64_t last = std::min<std::uint64_t>(kelvo_base::saturating_add(first, limit), raw_lines.size());
  for (std::uint64_t i = first; i < last; ++i) lines[i] = numbered(i + 1, format_line(format, raw_lines[i]));
  LinePage page = page_lines(lines, start - 1, limit);
  std::uint64_t next_start = page.end + 1;
  std::string output = page.text;
  Json continuation;
  if (page.truncated) {
    continuation = Json{{"path", file.display_path},
                        {"start_line", next_start},
                        {"limit", limit},
                        {"response_format", std::string(response_format_name(format))}};
    append_continuation_instruction(output, page, "read_file", continuation);
  }
  // The page's lines exactly as stored, terminators included.
  std::string content;
  {
    std::size_t offset = 0;
    std::uint64_t line = 0;
    while (offset < file.text.size() && line < last) {
      std::size_t lf = file.text.find('\n', offset);
      std::size_t end = lf == std::string::npos ? file.text.size() : lf + 1;
      if (line >= first) content.append(file.text, offset, end - offset);
      offset = end;
      ++line;
    }
  }
  Json metadata{{"path", file.display_path},
                {"content", std::move(content)},
                {"file_size", static_cast<std::uint64_t>(file.text.size())},
                {"start_line", start},
                {"limit", limit},
                {"response_format", std::string(response_format_name(format))},
                {"shown", page.shown},
                {"total_lines", page.total},
                {"omitted_lines", page.truncated ? page.total - page.end : std::uint64_t{0}},
                {"next_start_line", page.truncated ? Json(next_start) : Json()},
                {"truncated", page.truncated},
                {"continuation_tool", page.truncated ? Json("read_file") : Json()},
                {"continuation_args", page.truncated ? continuation : Json()}};
  co_return files::result(call, std::move(output), std::move(metadata), false);
}

Task<tools::ToolResult> list_files(FileToolState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  auto args = files::parse<ListFilesArgs>(call);
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  DirectoryListing listing = co_await backend->list_files(args.path.value_or("."));
  ResponseFormat format = args.response_format.value_or(ResponseFormat::Concise);
  std::uint64_t offset = args.offset.value_or(0);
  std::uint64_t limit = effective_limit(args.limit);
  std::vector<std::string> shown;
  shown.reserve(listing.names.size());
  for (const auto& name : listing.names) shown.push_back(listed_name(name));
  LinePage page = page_lines(shown, offset, limit);
  std::string output = page.text;
  Json continuation;
  if (page.truncated) {
    continuation = Json{{"path", listing.display_path},
                        {"offset", page.end},
                        {"limit", limit},
                        {"response_format", std::string(response_format_name(format))}};
    append_continuation_instruction(output, page, "list_files", continuation);
  }
  Json metadata =
      page_metadata_with_continuation(listing.display_path, offset, limit, page, "list_files", continuation);
  Json entries = Json::array();
  std::uint64_t from = std::min<std::uint64_t>(offset, listing.names.size());
  for (std::uint64_t i = from; i < page.end; ++i) entries.push_back(listing.names[i]);
  metadata["entries"] = std::move(entries);
  metadata["response_format"] = std::string(response_format_name(format));
  co_return files::result(call, std::move(output), std::move(metadata), false);
}

tools::ToolSpec read_file_spec() {
  // Properties by name and keys in the order models are offered them, so
  // that the spec needs no reordering.
  Json properties{
      {"limit",
       Json{{"type", "integer"},
            {"default", 200},
            {"description", "Maximum number of lines to return. Use start_line from the response to continue reading."},
            {"maximum", 200},
            {"minimum", 1}}},
      {"path",
       Json{{"type", "string"},
            {"description",
             "File path. Relative paths resolve from the workspace root; absolute paths, `~/...`, `user://...` "
             "($HOME), and `workspace://...` are also accepted."}}},
      {"response_format", response_format_schema_property()},
      {"start_line", Json{{"type", "integer"}, {"minimum", 1}}}};
  return make_spec("read_file", std::string("Read a UTF-8 text file, optionally by line range.") + kPathNote,
                   object_schema(std::move(properties), {"path"}));
}

tools::ToolSpec list_files_spec() {
  Json properties{
      {"limit",
       Json{{"type", "integer"},
            {"default", 200},
            {"description", "Maximum number of entries to return."},
            {"maximum", 200},
            {"minimum", 1}}},
      {"offset",
       Json{{"type", "integer"},
            {"default", 0},
            {"description", "Zero-based line offset for pagination."},
            {"minimum", 0}}},
      {"path",
       Json{{"type", "string"},
            {"default", "."},
            {"description",
             "Directory path. Relative paths resolve from the workspace root; absolute paths, `~/...`, `user://...` "
             "($HOME), and `workspace://...` are also accepted."}}},
      {"response_format", response_format_schema_property()}};
  return make_spec("list_files",
                   std::string("List direct children of a directory with paginated output.") + kPathNote,
                   object_schema(std::move(properties), {}, true));
}

}  // namespace

namespace file_tools {

void register_tools(tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend) {
  FileToolState state{workspace, backend};
  registry.register_tool(std::make_shared<FunctionTool>(
      read_file_spec(), kSharedMode,
      [state](tools::ToolCall call, tools::ToolExecutionContext context) {
        return read_file(state, std::move(call), std::move(context));
      }));
  registry.register_tool(std::make_shared<FunctionTool>(
      list_files_spec(), kSharedMode, [state](tools::ToolCall call, tools::ToolExecutionContext context) {
        return list_files(state, std::move(call), std::move(context));
      }));
}

}  // namespace file_tools

}  // namespace kelvo_tools
