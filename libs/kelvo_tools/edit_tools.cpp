// write_file, edit and multi_edit: whole-file writes and exact replacements,
// each answered with reviewable hunk records.
#include "kelvo_edit_core/hunks.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/hunk_output.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// In write_file the content field stays empty when the text travels by shared pointer instead;
// only the path is then taken from here.
struct WriteFileArgs {
  std::string path;
  std::string content;
};
// The tag argument carries no data and only selects the overload by type. The member names listed
// here have to agree with the schema in register_tools, which is what callers are told to send.
constexpr auto json_record(kelvo_base::JsonTag<WriteFileArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<WriteFileArgs>("WriteFileArgs", field("path", &WriteFileArgs::path),
                                           field("content", &WriteFileArgs::content));
}

struct EditArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
};
constexpr auto json_record(kelvo_base::JsonTag<EditArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<EditArgs>("EditArgs", field("path", &EditArgs::path),
                                      field("old_string", &EditArgs::old_string),
                                      field("new_string", &EditArgs::new_string));
}

struct TextEditArgs {
  std::string old_string;
  std::string new_string;
};
constexpr auto json_record(kelvo_base::JsonTag<TextEditArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<TextEditArgs>("TextEditArgs", field("old_string", &TextEditArgs::old_string),
                                          field("new_string", &TextEditArgs::new_string));
}

struct MultiEditArgs {
  std::string path;
  std::vector<TextEditArgs> edits;
};
constexpr auto json_record(kelvo_base::JsonTag<MultiEditArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<MultiEditArgs>("MultiEditArgs", field("path", &MultiEditArgs::path),
                                           field("edits", &MultiEditArgs::edits));
}

// Copied into every registered tool and again into every call. The copies share one backend
// object, so the three tools work through the same one unless the context selects another.
struct EditState {
  Workspace workspace;
  std::shared_ptr<WorkspaceBackend> backend;
};

Json string_schema() { return Json{{"type", "string"}}; }

// Takes the content out of the arguments first, parses what is left, then hands the content to the
// backend in the form it arrived in. The parameters are taken by value because the coroutine's
// frame must own them across the co_await.
Task<tools::ToolResult> write_file(EditState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  // The content is written from the call's own tree, which its thread item
  // and change preview may share, rather than copied out of it (a whole file
  // each). The other arguments are read as before, an empty text in the
  // content's place (an empty text reads as a text).
  kelvo_base::SharedJson arguments = std::move(call.arguments);
  call.raw_arguments = {};
  // One still kept as its escaped bytes is decoded as it is written.
  std::shared_ptr<const std::string> content;
  // At most one of the two pointers gets set; with both null, the text is whatever files::parse
  // puts into args.content.
  std::shared_ptr<const kelvo_base::JsonEscapedString> escaped;
  // Arguments that are not an object, or whose content is absent or not a string, skip the
  // extraction and reach files::parse just as they came.
  if (const Json* given = arguments.is_object() ? arguments.find("content") : nullptr;
      given != nullptr && given->is_string()) {
    // For {"path":"a.txt","content":"hi"} this builds {"path":"a.txt","content":""}. Other members
    // are carried over too, so the parse still sees every key that was sent.
    Json rest = Json::object();
    for (const auto& [key, value] : arguments.get_object()) {
      rest.get_object().push_back_new(key, key == "content" ? Json(std::string()) : value);
    }
    if (const auto* kept = given->if_escaped_string()) {
      escaped = *kept;
    } else {
      // The aliasing constructor points at the string inside the tree while sharing ownership of
      // the whole tree, so the text stays valid after the arguments are replaced, for as long as a
      // backend holds the pointer.
      content = std::shared_ptr<const std::string>(arguments.shared(), given->if_string());
    }
    call.arguments = std::move(rest);
  } else {
    call.arguments = std::move(arguments);
  }
  auto args = files::parse<WriteFileArgs>(call);
  // Everything needed is now in args or one of the two pointers, so the call does not keep its
  // arguments through the write.
  call.arguments = {};
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  std::string path;
  if (escaped) {
    path = co_await backend->write_escaped_text(std::move(args.path), std::move(escaped));
  } else if (content) {
    path = co_await backend->write_shared_text(std::move(args.path), std::move(content));
  } else {
    path = co_await backend->write_text(std::move(args.path), std::move(args.content));
  }
  // This is the display path the backend returned, not the path argument, which has been moved
  // from by now.
  Json metadata{{"path", path}};
  co_return files::result(call, "wrote " + path, std::move(metadata), false);
}

// The failure of a backend that could not carry the edit out.
[[noreturn]] void throw_failed(EditFailed& failed) { throw failed.error; }

// The three outcomes are answered differently: a backend failure is thrown, a mismatch becomes a
// result the caller can read and act on, and success carries one hunk.
Task<tools::ToolResult> edit_file(EditState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  auto args = files::parse<EditArgs>(call);
  // An empty text has no single place in a file to replace, so it is turned down before the
  // backend is asked.
  if (args.old_string.empty()) throw_required("old_string");
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  // The strings are passed as copies because the hunk below is built from them after the edit.
  EditTextOutcome outcome = co_await backend->edit_text(args.path, args.old_string, args.new_string);
  if (auto* failed = std::get_if<EditFailed>(&outcome)) throw_failed(*failed);
  // A text that occurs several times ends here as well as one that is missing, since EditMismatch
  // stands for anything but exactly one occurrence.
  if (std::holds_alternative<EditMismatch>(outcome)) {
    Json metadata{{"error", Json{{"kind", "old_string_not_found"}}}};
    co_return files::result(call, "old_string does not match file", std::move(metadata), true);
  }
  auto& applied = std::get<EditApplied>(outcome);
  Json hunks = Json::array();
  // The hunk is made from the two argument texts, split into lines; the file is not read again.
  // Its index is 0 because there is only one edit.
  hunks.push_back(kelvo_base::to_json(hunk_output::record(context, call, 0, applied.path,
                                                          kelvo_edit_core::hunks::split_lines(args.old_string),
                                                          kelvo_edit_core::hunks::split_lines(args.new_string))));
  Json metadata{{"path", applied.path}, {"replacements", applied.replacements}, {"hunks", std::move(hunks)}};
  co_return files::result(call, "edited " + applied.path, std::move(metadata), false);
}

// Sends all edits to the backend as one operation, so a mismatch in any of them leaves the file
// unchanged. The answer then names the edit that did not match.
Task<tools::ToolResult> multi_edit(EditState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  auto args = files::parse<MultiEditArgs>(call);
  if (args.edits.empty()) throw kelvo_base::Error("edits are required");
  std::vector<TextEdit> edits;
  // Every edit is checked before the backend is called, so an empty old_string late in the list
  // still means nothing is written. The texts are copied, as args.edits is needed again for the
  // hunks.
  for (const auto& e : args.edits) {
    if (e.old_string.empty()) throw_required("old_string");
    edits.push_back(TextEdit{e.old_string, e.new_string});
  }
  auto backend = backend_from_context_or_fallback(context, state.workspace, state.backend);
  EditTextOutcome outcome = co_await backend->multi_edit_text(args.path, std::move(edits));
  if (auto* failed = std::get_if<EditFailed>(&outcome)) throw_failed(*failed);
  if (auto* mismatch = std::get_if<EditMismatch>(&outcome)) {
    Json metadata{{"error", Json{{"kind", "old_string_not_found"}, {"edit", mismatch->edit_index}}}};
    co_return files::result(call, "edit " + std::to_string(mismatch->edit_index) + " old_string does not match file",
                            std::move(metadata), true);
  }
  auto& applied = std::get<EditApplied>(outcome);
  Json hunks = Json::array();
  // One hunk per edit in request order: three edits give indexes 0, 1 and 2. The replacement count
  // is the backend's own figure and is not derived from this loop.
  for (std::size_t i = 0; i < args.edits.size(); ++i) {
    hunks.push_back(kelvo_base::to_json(hunk_output::record(context, call, i, applied.path,
                                                            kelvo_edit_core::hunks::split_lines(args.edits[i].old_string),
                                                            kelvo_edit_core::hunks::split_lines(args.edits[i].new_string))));
  }
  Json metadata{{"path", applied.path}, {"replacements", applied.replacements}, {"hunks", std::move(hunks)}};
  co_return files::result(call,
                          "edited " + applied.path + " (" + std::to_string(applied.replacements) + " replacements)",
                          std::move(metadata), false);
}

// Registers one of the coroutines above as a tool. All of them get the exclusive mode and are
// marked as changing files, so a tool that only reads does not belong here.
template <class F>
void add(tools::ToolRegistry& registry, tools::ToolSpec spec, const EditState& state, F run) {
  registry.register_tool(std::make_shared<FunctionTool>(
      std::move(spec), kExclusiveMode,
      [state, run](tools::ToolCall call, tools::ToolExecutionContext context) {
        // The state is passed by value, so each coroutine keeps its own copy and does not refer
        // back to this lambda after it suspends.
        return run(state, std::move(call), std::move(context));
      },
      tools::ToolEffect::ChangesFiles));
}

}  // namespace

namespace edit {

// The workspace and the backend pointer are copied into the tools, so the caller's references need
// not outlive this call. A property renamed in a schema here must be renamed in the matching
// json_record too.
void register_tools(tools::ToolRegistry& registry, const Workspace& workspace,
                    const std::shared_ptr<WorkspaceBackend>& backend) {
  EditState state{workspace, backend};
  add(registry,
      make_spec("write_file", std::string("Write a UTF-8 text file.") + kPathNote,
                object_schema(Json{{"content", string_schema()}, {"path", string_schema()}}, {"path", "content"})),
      state, write_file);
  add(registry,
      make_spec("edit", std::string("Replace one exact text range inside a file.") + kPathNote,
                object_schema(Json{{"new_string", string_schema()},
                                   {"old_string", string_schema()},
                                   {"path", string_schema()}},
                              {"path", "old_string", "new_string"})),
      state, edit_file);
  // The schema of one element of the edits array, matching TextEditArgs.
  Json item = object_schema(Json{{"new_string", string_schema()}, {"old_string", string_schema()}},
                            {"old_string", "new_string"});
  add(registry,
      make_spec("multi_edit", std::string("Apply multiple exact text replacements to one file.") + kPathNote,
                object_schema(Json{{"edits", Json{{"type", "array"}, {"items", item}}}, {"path", string_schema()}},
                              {"path", "edits"})),
      state, multi_edit);
}

}  // namespace edit

}  // namespace kelvo_tools
