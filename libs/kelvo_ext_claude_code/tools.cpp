/*
 * Offers the tools of an inference request to Claude Code as an in-process MCP server and runs its
 * calls through the turn's executor. A request is first filtered, then each remaining tool is
 * renamed and wrapped in a handler. When called, the handler repairs the input to fit the tool's
 * schema, gives the call an id, awaits the executor and turns the outcome into text and perhaps an
 * image. The handlers own copies of what they need; the id counter and the random tag are shared
 * by the whole process.
 */
#include "kelvo_ext_claude_code/tools.hpp"

#include <algorithm>
#include <atomic>

#include "kelvo_api/media.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_claude_code::tools {

using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// Atomic, so calls running at the same time draw different numbers. A new server does not reset
// it.
std::atomic<std::uint64_t> next_tool_call_seq{0};

// The counter starts at 0 in every process, and call ids end up in saved
// transcripts: a random part of this process keeps a resumed thread's new
// calls from repeating the ids of an earlier run's.
const std::string& process_tag() {
  // A static local is initialised once, even when several threads arrive together, so all ids of
  // the process carry the same tag.
  static const std::string tag = [] {
    std::string uuid = kelvo_base::new_uuid_v4();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    // Without its dashes a UUID has 32 hex digits; the first 12 come before the version digit and
    // are all random.
    return uuid.substr(0, 12);
  }();
  return tag;
}

bool offers(const kelvo_api::inference_request::AgentInferenceRequest& request, std::string_view name) {
  return std::any_of(request.tools.begin(), request.tools.end(), [&](const auto& t) { return t.name == name; });
}

// Returns a pointer into value, valid only while value lives unchanged. A missing key, a level
// that is not an object and a leaf that is not a string all give null, so the caller can simply
// try the next place.
const Json* path(const Json& value, std::string_view a, std::string_view b) {
  const Json* first = value.is_object() ? value.find(a) : nullptr;
  const Json* second = first && first->is_object() ? first->find(b) : nullptr;
  return second && second->is_string() ? second : nullptr;
}

}  // namespace

// Names not listed here are exposed, so a new tool that Claude Code should not see has to be
// added. The first list matches whole names, the second beginnings: "echo" is hidden, "echo_all"
// is not.
bool exposed_to_claude(std::string_view name) {
  for (std::string_view hidden : {"echo", "write_stdin", "exec_command", "unified_exec", "media_generate_video"}) {
    if (name == hidden) return false;
  }
  for (std::string_view prefix : {"chrome_", "quom_", "browser_use_", "knowledge_", "pagewick.", "memory_", "mcp__"}) {
    if (name.starts_with(prefix)) return false;
  }
  return true;
}

std::string claude_name_for_kelvo_tool(std::string_view name) {
  // The input repair below tests for these same pairs, so a name changed here must be changed
  // there too.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"shell", "Bash"},          {"read_file", "Read"}, {"write_file", "Write"}, {"edit", "Edit"},
      {"multi_edit", "MultiEdit"}, {"list_files", "LS"},  {"grep", "Grep"},        {"glob", "Glob"}};
  for (const auto& [ours, theirs] : kNames) {
    if (name == ours) return std::string(theirs);
  }
  return std::string(name);
}

// The pointers refer into request.tools, so the request must outlive the list and its tools must
// not be changed meanwhile.
std::vector<const kelvo_api::tools::ToolSpec*> claude_tool_specs(
    const kelvo_api::inference_request::AgentInferenceRequest& request) {
  // Looked up before the loop, because apply_patch may come earlier in the request than edit.
  const bool has_edit = offers(request, "edit");
  std::vector<const kelvo_api::tools::ToolSpec*> out;
  for (const auto& spec : request.tools) {
    if (!exposed_to_claude(spec.name) || (has_edit && spec.name == "apply_patch")) continue;
    out.push_back(&spec);
  }
  return out;
}

// Uses the same filter and the same renaming as the server, so the allowed names and the served
// tools cannot drift apart.
std::vector<std::string> allowed_claude_tool_names(const kelvo_api::inference_request::AgentInferenceRequest& request) {
  std::vector<std::string> out;
  for (const auto* spec : claude_tool_specs(request)) out.push_back(claude_name_for_kelvo_tool(spec->name));
  return out;
}

// A value already under the new key wins, and the old key is then left where it is.
void move_key_if_missing(kelvo_base::JsonObject& object, std::string_view from, std::string_view to) {
  if (object.contains(to)) return;
  const Json* present = object.find(from);
  if (!present) return;
  // Copied out first, because present points into the object and removing the key would leave it
  // dangling.
  Json value = *present;
  object.shift_remove(from);
  object.insert_or_assign(std::string(to), std::move(value));
}

// Turns a command given as a list into one line: ["git", "status"] becomes "git status". An empty
// list gives an empty string, and anything but a list is returned as it is.
Json command_value_from_sdk_mcp_input(const Json& value) {
  if (!value.is_array()) return value;
  std::string joined;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) joined += ' ';
    joined += value[i].is_string() ? value[i].get_string() : kelvo_base::to_json_string(value[i]);
  }
  return Json(std::move(joined));
}

Json repair_sdk_mcp_input_for_tool(const Json& input, const Json& schema, std::string_view claude_name,
                                   std::string_view kelvo_name) {
  if (!input.is_object()) {
    const Json* required = schema.is_object() ? schema.find("required") : nullptr;
    // A bare value can be given a key only if the schema requires exactly one; with none or
    // several there is no telling which is meant, and the input goes through unchanged.
    if (required && required->is_array() && required->size() == 1 && (*required)[0].is_string()) {
      const std::string& key = (*required)[0].get_string();
      // Only a command is joined into a line. For a key such as query, a list stays a list.
      return Json{{key, key == "command" ? command_value_from_sdk_mcp_input(input) : input}};
    }
    return input;
  }
  Json repaired = input;
  kelvo_base::JsonObject& object = repaired.get_object();
  if ((claude_name == "MultiEdit" && kelvo_name == "multi_edit") ||
      (claude_name == "Write" && kelvo_name == "write_file") || (claude_name == "Read" && kelvo_name == "read_file") ||
      (claude_name == "Edit" && kelvo_name == "edit")) {
    move_key_if_missing(object, "file_path", "path");
  }
  // The renames have to come before the filter below, which would otherwise drop pattern as
  // unknown and lose its value.
  if (claude_name == "Grep" && kelvo_name == "grep") move_key_if_missing(object, "pattern", "query");
  const Json* properties = schema.is_object() ? schema.find("properties") : nullptr;
  if (properties && properties->is_object()) {
    // Covers tools outside the fixed pairs whose schema has a path.
    if (properties->find("path") && !object.contains("path")) move_key_if_missing(object, "file_path", "path");
    kelvo_base::JsonObject kept;
    // Keeps just the keys the schema names: with path and offset known, a limit is dropped. An
    // empty properties object therefore drops everything, while a schema without properties leaves
    // the input whole.
    for (auto& [key, value] : object) {
      if (properties->find(key)) kept.push_back_new(key, value);
    }
    repaired = Json(std::move(kept));
  }
  return repaired;
}

std::optional<mcp_content::Image> extract_mcp_image_content(const Json& payload) {
  const Json* url = path(payload, "__view_image", "image_url");
  // Tried only when the first place holds no string. If it holds one that is not a usable data
  // URL, the result is no image, even if an attachment is present.
  if (!url) url = path(payload, "attachment", "dataUrl");
  if (!url) return std::nullopt;
  auto parts = kelvo_api::media::parse_data_url(url->get_string());
  if (!parts || parts->base64.empty()) return std::nullopt;
  return mcp_content::Image{std::string(parts->base64), std::string(parts->media_type)};
}

std::string next_call_id(std::string_view claude_name) {
  // fetch_add returns the value before the addition, so the first call of a process gets 0.
  const std::uint64_t n = next_tool_call_seq.fetch_add(1);
  return "claude-code-" + std::string(claude_name) + "-" + process_tag() + "-" + std::to_string(n);
}

namespace {

// A coroutine of its own (not the lambda's body), so that the call owns its
// arguments whatever becomes of the tool afterwards.
Task<McpToolResult> run_tool(std::string claude_name, std::string kelvo_name, Json schema,
                             std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor, Json input) {
  Json repaired = repair_sdk_mcp_input_for_tool(input, schema, claude_name, kelvo_name);
  kelvo_api::tools::ToolCall call;
  call.id = next_call_id(claude_name);
  call.name = kelvo_name;
  // Serialised before the next line moves the value away; both forms describe the repaired input,
  // not the one received.
  call.raw_arguments = kelvo_base::to_json_string(repaired);
  call.arguments = std::move(repaired);
  std::optional<kelvo_api::tools::ToolResult> result;
  std::string failure;
  // Covers both the call to execute and the wait for it, so an exception from either becomes an
  // answer to Claude Code instead of leaving the handler.
  try {
    auto executing = executor->execute(std::move(call));
    result = co_await std::move(executing);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // An empty result means the executor threw, and only this case sets the error flag. An error
  // reported by the tool itself is sent as ordinary text with a leading line that says so.
  if (!result) co_return McpToolResult{{mcp_content::Text{failure}}, true};
  if (result->is_error) co_return McpToolResult{{mcp_content::Text{"Tool returned an error:\n" + result->output}}, false};
  McpToolResult out{{mcp_content::Text{result->output}}, false};
  if (auto image = extract_mcp_image_content(result->data)) out.content.push_back(std::move(*image));
  co_return out;
}

}  // namespace

SdkTool sdk_tool_for_spec(std::string claude_name, const kelvo_api::tools::ToolSpec& spec,
                          std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor) {
  SdkTool tool;
  tool.name = claude_name;
  tool.description = spec.description;
  tool.input_schema = spec.parameters;
  // Everything is captured by value, so the handler does not depend on the request that spec
  // belongs to. The shared pointer keeps the executor alive as long as the tool.
  tool.handler = [claude_name, kelvo_name = spec.name, schema = spec.parameters,
                  executor = std::move(executor)](Json input) {
    return run_tool(claude_name, kelvo_name, schema, executor, std::move(input));
  };
  return tool;
}

SdkMcpServer kelvo_sdk_mcp_server(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                  std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor) {
  SdkMcpServer server{"kelvo", "1.0.0", {}};
  for (const auto* spec : claude_tool_specs(request)) {
    // The executor is copied for each tool, not moved, since the next round of the loop needs it
    // again.
    server.tools.push_back(sdk_tool_for_spec(claude_name_for_kelvo_tool(spec->name), *spec, executor));
  }
  return server;
}

}  // namespace kelvo_ext_claude_code::tools
