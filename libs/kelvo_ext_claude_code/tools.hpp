// The system's tools offered to Claude Code as the in-process MCP server
// "kelvo": which tools, under which names, and how a call Claude Code makes
// is repaired, run through the turn's TurnToolExecutor and answered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_claude_code::tools {

namespace mcp_content {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Image {
  std::string data;  // base64
  std::string mime_type;
  friend bool operator==(const Image&, const Image&) = default;
};
}  // namespace mcp_content
using McpContent = std::variant<mcp_content::Text, mcp_content::Image>;

struct McpToolResult {
  std::vector<McpContent> content;
  bool is_error = false;
  friend bool operator==(const McpToolResult&, const McpToolResult&) = default;
};

// One tool of an in-process MCP server.
struct SdkTool {
  std::string name;
  std::string description;
  kelvo_base::Json input_schema;
  std::function<kelvo_base::Task<McpToolResult>(kelvo_base::Json input)> handler;
};

struct SdkMcpServer {
  std::string name;
  std::string version;
  std::vector<SdkTool> tools;
};

bool exposed_to_claude(std::string_view name);
std::string claude_name_for_kelvo_tool(std::string_view name);
// The request's tools that Claude Code sees ("apply_patch" left out beside
// "edit"), and their Claude-side names, in request order.
std::vector<const kelvo_api::tools::ToolSpec*> claude_tool_specs(
    const kelvo_api::inference_request::AgentInferenceRequest& request);
std::vector<std::string> allowed_claude_tool_names(const kelvo_api::inference_request::AgentInferenceRequest& request);

SdkMcpServer kelvo_sdk_mcp_server(const kelvo_api::inference_request::AgentInferenceRequest& request,
                                  std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor);
SdkTool sdk_tool_for_spec(std::string claude_name, const kelvo_api::tools::ToolSpec& spec,
                          std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor);

kelvo_base::Json repair_sdk_mcp_input_for_tool(const kelvo_base::Json& input, const kelvo_base::Json& schema,
                                               std::string_view claude_name, std::string_view kelvo_name);
void move_key_if_missing(kelvo_base::JsonObject& object, std::string_view from, std::string_view to);
kelvo_base::Json command_value_from_sdk_mcp_input(const kelvo_base::Json& value);
std::optional<mcp_content::Image> extract_mcp_image_content(const kelvo_base::Json& payload);

// The next call id: "claude-code-", the Claude-side name, "-", 12 random
// hexadecimal digits drawn once per process, "-", a process-wide number.
std::string next_call_id(std::string_view claude_name);

}  // namespace kelvo_ext_claude_code::tools
