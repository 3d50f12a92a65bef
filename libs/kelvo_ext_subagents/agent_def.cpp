#include "kelvo_ext_subagents/agent_def.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "kelvo_base/decimal.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_subagents::agent_def {

namespace {

using kelvo_api::subagents::dispatcher::SubagentDefinition;
using kelvo_api::subagents::dispatcher::SubagentPermissionMode;
using kelvo_base::Error;

constexpr std::string_view kMissingOpening = "agent definition must start with markdown frontmatter delimiter `---`";

std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

SubagentPermissionMode parse_permission_mode(const std::string& value) {
  if (value == "read_only") return SubagentPermissionMode::ReadOnly;
  if (value == "default") return SubagentPermissionMode::Default;
  if (value == "auto_edit") return SubagentPermissionMode::AutoEdit;
  throw Error("unknown permission_mode " + kelvo_base::debug_quote(value));
}

}  // namespace

std::string unquote(std::string_view value) {
  std::string_view text = strip_char(strip_char(kelvo_base::trim(value), '"'), '\'');
  return std::string(kelvo_base::trim(text));
}

std::vector<std::string> parse_tools(std::string_view bracketed) {
  std::vector<std::string> tools;
  std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  while (true) {
    const std::size_t comma = inner.find(',');
    std::string item = unquote(inner.substr(0, comma));
    if (!item.empty()) tools.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return tools;
}

SubagentDefinition parse_agent_definition(std::string_view text) {
  if (text.size() <= 2) throw Error(std::string(kMissingOpening));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("---\n")) {
    text.remove_prefix(4);
  } else if (text.starts_with("---\r\n")) {
    text.remove_prefix(5);
  } else {
    throw Error(std::string(kMissingOpening));
  }
  // The LF form wins wherever it occurs; CR LF is only the fallback, so a
  // file that switches line ends at the closing line is not split there.
  std::size_t close = text.find("\n---\n");
  std::size_t close_size = 5;
  if (close == std::string_view::npos) {
    close = text.find("\r\n---\r\n");
    close_size = 7;
  }
  if (close == std::string_view::npos) {
    throw Error("agent definition is missing closing frontmatter delimiter `---`");
  }
  const std::string_view front = text.substr(0, close);
  const std::string_view body = text.substr(close + close_size);

  std::optional<std::string> agent_type;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::vector<std::string> tools;
  SubagentPermissionMode permission_mode = SubagentPermissionMode::Default;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_result_chars;
  bool in_tools_block = false;

  for (std::string_view raw : kelvo_base::split_lines(front)) {
    const std::string_view line = kelvo_base::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (in_tools_block && line.starts_with("- ")) {
      tools.push_back(unquote(line.substr(2)));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      throw Error("invalid frontmatter line " + kelvo_base::debug_quote(line));
    }
    in_tools_block = false;
    const std::string_view key = kelvo_base::trim(line.substr(0, colon));
    const std::string_view value = kelvo_base::trim(line.substr(colon + 1));
    if (key == "name" || key == "agent_type") {
      agent_type = unquote(value);
    } else if (key == "description") {
      description = unquote(value);
    } else if (key == "model") {
      model = unquote(value);
    } else if (key == "tools") {
      if (value.starts_with('[') && value.ends_with(']')) {
        tools = parse_tools(value);
      } else if (!value.empty()) {
        tools = {unquote(value)};
      } else {
        in_tools_block = true;
      }
    } else if (key == "permission_mode") {
      permission_mode = parse_permission_mode(unquote(value));
    } else if (key == "max_turns") {
      max_turns = static_cast<std::uint32_t>(
          kelvo_base::parse_unsigned(unquote(value), std::numeric_limits<std::uint32_t>::max()));
    } else if (key == "max_result_chars") {
      max_result_chars = kelvo_base::parse_unsigned(unquote(value));
    }
  }

  if (!agent_type || kelvo_base::trim(*agent_type).empty()) {
    throw Error("agent definition is missing required frontmatter field `name`");
  }
  if (!description || kelvo_base::trim(*description).empty()) {
    throw Error("agent definition is missing required frontmatter field `description`");
  }
  if (tools.empty()) {
    throw Error("agent definition " + kelvo_base::debug_quote(*agent_type) + " must declare at least one tool");
  }
  SubagentDefinition definition;
  definition.agent_type = std::move(*agent_type);
  definition.description = std::move(*description);
  definition.tools = std::move(tools);
  if (model && !kelvo_base::trim(*model).empty()) definition.model = std::move(*model);
  if (std::string_view prompt = kelvo_base::trim(body); !prompt.empty()) definition.system_prompt = std::string(prompt);
  definition.permission_mode = permission_mode;
  definition.max_turns = max_turns;
  definition.max_result_chars = max_result_chars;
  return definition;
}

}  // namespace kelvo_ext_subagents::agent_def
