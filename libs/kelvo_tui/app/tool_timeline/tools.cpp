/*
 * Finds the shell command inside a tool call's arguments and joins the tool's output chunks. The
 * arguments text is parsed as JSON, command_field picks the command member from it, and
 * command_and_arguments copies that out and serialises what is left. No state is kept between
 * calls; the growing output belongs to the caller.
 */
#include "kelvo_tui/app/tool_timeline/tools.hpp"

#include <array>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/tool_timeline/json_util.hpp"

namespace kelvo_tui::app::tool_timeline {
namespace {

using kelvo_base::Json;

constexpr std::array<std::string_view, 6> kCommandKeys = {
    "command", "cmd", "shell_command", "script", "input", "query",
};

}  // namespace

bool is_shell_like_tool(std::string_view name, std::optional<kelvo_api::tools::ToolEffect> effect) {
  return kelvo_api::tools::runs_commands(name, effect);
}

std::optional<CommandField> command_field(const Json& arguments) {
  const kelvo_base::JsonObject* object = arguments.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  for (std::string_view key : kCommandKeys) {
    const Json* value = object->find(key);
    if (value == nullptr) {
      continue;
    }
    // A key holding a blank string or another type is passed over, so {"command":"","cmd":"ls"}
    // gives "ls".
    if (const std::string* text = value->if_string();
        text != nullptr && !kelvo_base::trim(*text).empty()) {
      return CommandField{key, *text};
    }
  }
  return std::nullopt;
}

CommandAndArguments command_and_arguments(std::string_view arguments) {
  const std::string_view trimmed = kelvo_base::trim(arguments);
  if (trimmed.empty() || trimmed == "{}") {
    return {};
  }
  std::optional<Json> parsed = try_parse(trimmed);
  if (!parsed) {
    // An unfinished object is no command; keep it whole as the arguments.
    if (trimmed.front() == '{') {
      return {std::nullopt, std::string(trimmed)};
    }
    return {std::string(trimmed), {}};
  }
  CommandAndArguments result;
  if (const std::optional<CommandField> field = command_field(*parsed)) {
    // The field borrows its text from `parsed`, so the copy must come before the member is
    // removed.
    result.command = std::string(field->command);
    // Swap remove: the detail view shows the remaining members in the order
    // this leaves them, the last one in the command's place.
    parsed->get_object().swap_remove(field->key);
  }
  // An object emptied by the removal leaves the arguments empty; an array, number or other
  // non-object is kept whole as JSON.
  if (!parsed->is_object() || !parsed->empty()) {
    result.arguments = kelvo_base::to_json_string(*parsed);
  }
  return result;
}

void append_tool_output(std::optional<std::string>& output, std::string_view chunk) {
  if (kelvo_base::trim(chunk) == "(no output)" && output && !kelvo_base::trim(*output).empty()) {
    return;
  }
  if (!output) {
    output.emplace();
  }
  // Chunks "a" and "b" give "a\nb", while "a\n" and "b" get no second line feed.
  if (!output->empty() && output->back() != '\n') {
    *output += '\n';
  }
  *output += chunk;
}

}  // namespace kelvo_tui::app::tool_timeline
