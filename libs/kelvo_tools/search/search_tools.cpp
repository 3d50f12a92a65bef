/*
 * Offers text search and file-name search to a model as two tools, each made of a JSON schema, an
 * argument record and a coroutine. A call is parsed into its record, checked, and handed to a
 * workspace backend. The complete list that comes back is then cut to one page here, so offsets
 * count positions in that list. Each coroutine keeps two lists of equal length and order, one of
 * display text and one of raw results. The page bounds found on the first are used to index the
 * second, so nothing may be dropped or reordered in just one of them.
 */
#include "kelvo_tools/search/search_tools.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "kelvo_base/text.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/search/glob_pattern.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools::search {

namespace tools = kelvo_api::tools;
using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// Serves as both the default and the ceiling for a page. limit_property writes the same 200 into
// the schemas as a literal, so the two have to change together.
constexpr std::uint64_t kPageLimit = 200;
constexpr std::uint64_t kMaxFileBytes = 2097152;

// Out-of-range limits are pulled into range, not refused: no limit gives 200, 0 gives 1, 500 gives
// 200. The lower bound of 1 keeps a continuation from asking for an empty page at the same offset
// again.
std::uint64_t effective_limit(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kPageLimit), 1, kPageLimit);
}

// The optionals keep "not given" apart from a given value. The defaults are filled in by run_grep
// and repeated in grep_spec for the model to read, so a changed default has to be changed in both.
struct GrepArgs {
  std::string query;
  std::optional<std::string> glob;
  std::optional<std::string> path;
  std::optional<bool> regex;
  std::optional<bool> case_sensitive;
  std::optional<bool> word_boundary;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<ResponseFormat> response_format;
};
// The names here must equal the property names in grep_spec, because callers fill in arguments by
// the schema. A field renamed on one side only would no longer receive its value.
constexpr auto json_record(kelvo_base::JsonTag<GrepArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<GrepArgs>(
      "GrepArgs", field("query", &GrepArgs::query), field("glob", &GrepArgs::glob), field("path", &GrepArgs::path),
      field("regex", &GrepArgs::regex), field("case_sensitive", &GrepArgs::case_sensitive),
      field("word_boundary", &GrepArgs::word_boundary), field("mode", &GrepArgs::mode),
      field("offset", &GrepArgs::offset), field("limit", &GrepArgs::limit),
      field("response_format", &GrepArgs::response_format));
}

struct GlobArgs {
  std::string pattern;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<ResponseFormat> response_format;
};
// Tied to glob_spec in the same way: the four names are the schema's property names.
constexpr auto json_record(kelvo_base::JsonTag<GlobArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<GlobArgs>("GlobArgs", field("pattern", &GlobArgs::pattern),
                                      field("offset", &GlobArgs::offset), field("limit", &GlobArgs::limit),
                                      field("response_format", &GlobArgs::response_format));
}

// What a tool needs between calls. Both members are the fallback for a call whose context brings
// no backend of its own, and the shared pointer keeps the backend alive as long as a registered
// tool holds a copy.
struct SearchToolState {
  Workspace workspace;
  std::shared_ptr<WorkspaceBackend> backend;
};

const char* const kPathDescription =
    "Directory or file to search. Relative paths resolve from the workspace root; absolute paths, `~/...`, "
    "`user://...` ($HOME), and `workspace://...` are also accepted.";
// Used twice: at the end of the glob tool's description, and in the answer when no file matched,
// where it reminds the model of the accepted syntax.
const char* const kGlobNote =
    "Relative patterns resolve from the workspace root; absolute patterns search that path directly when "
    "filesystem access is allowed. Supports *, ?, [..], {a,b} and **.";

Json text_property(const char* description) { return Json{{"type", "string"}, {"description", description}}; }
Json bool_property(bool fallback, const char* description) {
  return Json{{"type", "boolean"}, {"default", fallback}, {"description", description}};
}
Json offset_property() {
  return Json{{"type", "integer"},
              {"default", 0},
              {"description", "Zero-based match offset for pagination."},
              {"minimum", 0}};
}
// States the range that effective_limit enforces, so a caller that ignores the schema gets a
// clamped page.
Json limit_property(const char* description) {
  return Json{{"type", "integer"}, {"default", 200}, {"description", description}, {"maximum", 200}, {"minimum", 1}};
}

tools::ToolSpec grep_spec() {
  // Properties by name and keys in the order models are offered them, so
  // that the spec needs no reordering.
  Json properties{
      {"case_sensitive", bool_property(true, "Match case exactly when true.")},
      {"glob", text_property("Optional file glob, applied before pagination.")},
      {"limit", limit_property("Maximum number of matching lines to return.")},
      {"mode", Json{{"type", "string"},
                    {"default", "auto"},
                    {"description", "Search engine preference. Auto uses the index when it can narrow candidates."},
                    {"enum", Json::array({"auto", "indexed", "scan"})}}},
      {"offset", offset_property()},
      {"path", Json{{"type", "string"}, {"default", "."}, {"description", kPathDescription}}},
      {"query", text_property("Regular expression to search for (set regex:false for a literal string).")},
      {"regex", bool_property(true,
                              "Treat query as a regular expression (default). Set false to match the query as a "
                              "literal string.")},
      {"response_format", response_format_schema_property()},
      {"word_boundary", bool_property(false, "Require word boundaries around the query.")}};
  // Only the query is required; run_grep supplies a value for each other argument it needs.
  Json parameters = object_schema(std::move(properties), {"query"});
  parameters["x-kelvo"] = Json{{"retrievalMetadata", true}, {"retrievalMode", "exact_text"}};
  return make_spec("grep",
                   "Search text files for a regular expression (default) or literal query with paginated output. "
                   "Relative paths resolve from the workspace root; absolute paths, `~/...`, `user://...` ($HOME), "
                   "and `workspace://...` are also accepted.",
                   std::move(parameters));
}

tools::ToolSpec glob_spec() {
  Json properties{
      {"limit", limit_property("Maximum number of file paths to return.")},
      {"offset", offset_property()},
      {"pattern", text_property("Glob pattern. Relative patterns resolve from the workspace root; absolute patterns "
                                "are searched directly, e.g. src/**/*.{ts,tsx} or /tmp/project/**/*.rs.")},
      {"response_format", response_format_schema_property()}};
  Json parameters = object_schema(std::move(properties), {"pattern"});
  parameters["x-kelvo"] = Json{{"retrievalMetadata", true}, {"retrievalMode", "file_name"}};
  // The std::string is needed because kGlobNote is a plain character pointer, and two of those
  // cannot be joined with "+".
  return make_spec("glob", std::string("Find files matching a glob pattern with paginated output. ") + kGlobNote,
                   std::move(parameters));
}

// Decides only whether a failed literal search gets a hint. The dot is left out of the set on
// purpose of use: "foo.cpp" gives no hint, while "foo.*" does because of the star.
bool has_regex_syntax(std::string_view query) {
  return query.find_first_of("$()*+?[\\]^{|}") != std::string_view::npos;
}

Json optional_number(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(); }

// The parameters are taken by value because this is a coroutine: they live in its frame, while
// references to a caller's temporaries could dangle once it suspends at the backend call.
Task<tools::ToolResult> run_grep(SearchToolState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  auto args = files::parse<GrepArgs>(call);
  if (args.query.empty()) throw_required("query");
  bool regex = args.regex.value_or(true);
  bool case_sensitive = args.case_sensitive.value_or(true);
  bool word_boundary = args.word_boundary.value_or(false);
  std::string path = args.path.value_or(".");
  std::string mode = args.mode.value_or("auto");
  std::uint64_t offset = args.offset.value_or(0);
  std::uint64_t limit = effective_limit(args.limit);
  ResponseFormat format = args.response_format.value_or(ResponseFormat::Concise);
  // Compiling the query up front gives the model an error that quotes its own text and names the
  // way out. For example "foo(" fails here and the message suggests "regex": false. A literal
  // query needs no such check, as any text is acceptable.
  if (regex) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(case_sensitive);
    RE2 check(args.query, options);
    if (!check.ok()) {
      throw Error("invalid regex " + kelvo_base::debug_quote(args.query) + ": " + check.error() +
                  "\nTo search for this text literally, set \"regex\": false.");
    }
  }
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  // The comparison is exact, so "Scan" is refused. After this line mode is one of three values,
  // which lets the last branch of the conditional below stand for "auto" alone.
  if (mode != "auto" && mode != "indexed" && mode != "scan") throw Error("unsupported grep mode: " + mode);

  SearchRequest request;
  request.pattern = args.query;
  request.path = path;
  request.regex = regex;
  request.case_sensitive = case_sensitive;
  request.word_boundary = word_boundary;
  request.max_file_size = kMaxFileBytes;
  request.mode = mode == "indexed" ? GrepSearchMode::Indexed
                 : mode == "scan"  ? GrepSearchMode::Scan
                                   : GrepSearchMode::Auto;
  GrepSearchResult found = co_await backend->grep_search(std::move(request));

  std::vector<std::string> lines = std::move(found.lines);
  // Filtering comes before paging, so offset and limit count the lines that are left. The file
  // counts in the metadata still describe the backend's whole search. An empty glob filters
  // nothing.
  if (args.glob && !args.glob->empty()) lines = filter_grep_matches(lines, glob_pattern::compile_glob(*args.glob));

  // One entry is pushed per line on both branches below, which keeps index i of shown and index i
  // of lines on the same match.
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (const auto& line : lines) {
    // The file's name quoted when a control character in it would break the line.
    const std::optional<std::string_view> file = grep_line_path(line);
    std::string listed = file ? listed_name(*file) : std::string();
    if (file && listed != *file) {
      // The path starts the line, so cutting off its length leaves the rest from the colon on,
      // such as ":7:text", to be joined to the quoted name.
      listed += line.substr(file->size());
      shown.push_back(format_line(format, listed));
    } else {
      shown.push_back(format_line(format, line));
    }
  }
  LinePage page = page_lines(shown, offset, limit);
  std::string output = page.text;
  std::string format_name(response_format_name(format));

  Json continuation;
  if (page.truncated) {
    // The continuation holds the resolved values, not the raw arguments: defaults are written out
    // and the limit is already clamped. The next call therefore repeats the same search, with
    // page.end as its offset.
    continuation = Json{{"query", args.query}, {"path", path}};
    // Exactly one of the two response_format lines runs. Without a glob the key comes third, with
    // one it comes last.
    if (!args.glob) continuation["response_format"] = format_name;
    if (args.glob) continuation["glob"] = *args.glob;
    continuation["regex"] = regex;
    continuation["case_sensitive"] = case_sensitive;
    continuation["word_boundary"] = word_boundary;
    continuation["mode"] = mode;
    continuation["offset"] = page.end;
    continuation["limit"] = limit;
    if (args.glob) continuation["response_format"] = format_name;
    append_continuation_instruction(output, page, "grep", continuation);
  }

  const SearchMetadata& meta = found.metadata;
  // This tests the filtered list, not the page, so an offset past the end of existing matches does
  // not produce the "No matches" text. It is also reached when the glob dropped every line.
  if (lines.empty()) {
    std::string location =
        found.display_path.empty() || found.display_path == "." ? "the workspace root" : found.display_path;
    output = "No matches for " + kelvo_base::debug_quote(args.query) + " (" + (regex ? "regex" : "literal string") +
             ", " + (case_sensitive ? "case-sensitive" : "case-insensitive") + ") under " + location +
             ". engine=" + meta.engine + ", files_scanned=" + std::to_string(meta.verified_files) +
             ", candidate_files=" + std::to_string(meta.candidate_files) + ".";
    if (!regex && has_regex_syntax(args.query)) {
      output += "\nHint: the query contains regex syntax but was matched as a literal string; retry with "
                "\"regex\": true.";
    }
    if (meta.engine == "scan" && meta.candidate_files == 0 && meta.verified_files == 0) {
      output += "\nHint: no searchable text files were found under this path; it may be empty or contain only "
                "binary or oversized files.";
    }
  }

  Json metadata = page_metadata_with_continuation(found.display_path, offset, limit, page, "grep", continuation);
  Json matches = Json::array();
  // The metadata carries the raw lines, without the quoting or formatting of the shown text. The
  // min keeps the start within the list: with 20 lines and offset 500, i starts at 20. Indexing
  // relies on page.end not exceeding lines.size().
  for (std::uint64_t i = std::min<std::uint64_t>(offset, lines.size()); i < page.end; ++i) matches.push_back(lines[i]);
  metadata["matches"] = std::move(matches);
  metadata["response_format"] = format_name;
  metadata["engine"] = meta.engine;
  metadata["retrieval_mode"] = "exact_text";
  metadata["index_version"] = meta.index_version;
  metadata["candidate_files"] = meta.candidate_files;
  metadata["verified_files"] = meta.verified_files;
  metadata["stale"] = meta.stale;
  metadata["elapsed_ms"] = meta.elapsed_ms;
  metadata["index_bytes"] = optional_number(meta.index_size_bytes);
  metadata["index_build_time_ms"] = optional_number(meta.index_build_ms);
  co_return files::result(call, std::move(output), std::move(metadata), false);
}

Task<tools::ToolResult> run_glob(SearchToolState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  auto args = files::parse<GlobArgs>(call);
  if (args.pattern.empty()) throw_required("pattern");
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  // The backend returns the full path list each time, so a follow-up page runs the glob again and
  // applies its offset to the new list.
  GlobOutcome found = co_await backend->glob(args.pattern);
  std::uint64_t offset = args.offset.value_or(0);
  std::uint64_t limit = effective_limit(args.limit);
  ResponseFormat format = args.response_format.value_or(ResponseFormat::Concise);
  std::string format_name(response_format_name(format));

  std::vector<std::string> shown;
  shown.reserve(found.paths.size());
  // Names are quoted for display only; found.paths stays untouched for the metadata below.
  for (const auto& found_path : found.paths) shown.push_back(listed_name(found_path));
  LinePage page = page_lines(shown, offset, limit);
  std::string output = page.text;
  Json continuation;
  if (page.truncated) {
    continuation = Json{
        {"pattern", args.pattern}, {"offset", page.end}, {"limit", limit}, {"response_format", format_name}};
    append_continuation_instruction(output, page, "glob", continuation);
  }
  // Replaces whatever page_lines produced for an empty list, and gives the number of files
  // considered so that a wrong pattern can be told from an empty tree.
  if (found.paths.empty()) {
    output = "No files matched pattern " + kelvo_base::debug_quote(args.pattern) + " (" +
             std::to_string(found.files_examined) + " files considered). " + kGlobNote;
  }
  Json metadata = page_metadata_with_continuation(".", offset, limit, page, "glob", continuation);
  Json matches = Json::array();
  for (std::uint64_t i = std::min<std::uint64_t>(offset, found.paths.size()); i < page.end; ++i) {
    matches.push_back(found.paths[i]);
  }
  metadata["matches"] = std::move(matches);
  metadata["response_format"] = format_name;
  metadata["retrieval_mode"] = "file_name";
  metadata["files_considered"] = found.files_examined;
  co_return files::result(call, std::move(output), std::move(metadata), false);
}

// Accepts decimal digits that fit 64 bits, with one optional leading "+"; an empty text or a lone
// "+" is refused.
bool is_line_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With 1844674407370955161 read so far, a next digit
    // of 5 gives exactly the largest value and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

// Finds the first colon that is followed by a number and another colon, so a path may hold colons
// itself: in "a:b.cpp:12:x" the text "b.cpp" is no number, "12" is, and the path is "a:b.cpp". The
// result is a view into the argument and must not outlive it.
std::optional<std::string_view> grep_line_path(std::string_view line) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
    std::size_t next = line.find(':', colon + 1);
    if (next == std::string_view::npos) return std::nullopt;
    if (is_line_number(line.substr(colon + 1, next - colon - 1))) return line.substr(0, colon);
  }
  return std::nullopt;
}

// A line is kept when the glob takes either its whole path or just the last name, so "scan.cpp"
// also finds "libs/scan.cpp". Lines without a recognisable path are dropped, and the order of the
// rest is unchanged.
std::vector<std::string> filter_grep_matches(const std::vector<std::string>& lines, const GlobMatcher& filter) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    auto path = grep_line_path(line);
    if (!path) continue;
    std::size_t slash = path->find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? *path : path->substr(slash + 1);
    if (filter.is_match(*path) || (!name.empty() && filter.is_match(name))) kept.push_back(line);
  }
  return kept;
}

void register_tools(tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend) {
  // Each handler captures its own copy of this state, so the tools do not depend on the references
  // passed in here. The handlers are plain functions that copy the state into the coroutine they
  // start, so a suspended call does not reach back into the capture.
  SearchToolState state{workspace, backend};
  registry.register_tool(std::make_shared<FunctionTool>(
      grep_spec(), kSharedMode, [state](tools::ToolCall call, tools::ToolExecutionContext context) {
        return run_grep(state, std::move(call), std::move(context));
      }));
  registry.register_tool(std::make_shared<FunctionTool>(
      glob_spec(), kSharedMode, [state](tools::ToolCall call, tools::ToolExecutionContext context) {
        return run_glob(state, std::move(call), std::move(context));
      }));
}

}  // namespace kelvo_tools::search
