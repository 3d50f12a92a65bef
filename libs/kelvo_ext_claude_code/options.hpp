// The options of one Claude Code session, built from the engine's settings
// and the round's request: model, prompts, permissions, setting files, the
// `claude` process's environment, MCP servers, tool lists and the permission
// callback that decides every tool use Claude Code asks about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/answer_bytes.hpp"
#include "kelvo_ext_claude_code/external_mcp.hpp"
#include "kelvo_ext_claude_code/tools.hpp"

namespace kelvo_ext_claude_code {

// The engine's settings; the default registry fills the first four.
struct EngineConfig {
  std::optional<std::string> cli_path;
  std::optional<std::string> permission_mode;
  std::optional<std::vector<std::string>> setting_sources;
  std::optional<std::filesystem::path> cwd;
  std::optional<bool> session_continuity;
  std::optional<bool> enable_chrome;
  // Whether stdio servers of the working folder's ".mcp.json" reach Claude
  // Code (they run programs the folder names); off unless configured.
  bool workspace_stdio_servers = false;
};

namespace options {

enum class PermissionMode { Default, AcceptEdits, Plan, BypassPermissions, DontAsk, Auto };
enum class SettingSource { User, Project, Local };
enum class Effort { Low, Medium, High, XHigh, Max };

std::string_view wire_name(PermissionMode mode);
std::string_view wire_name(SettingSource source);
std::string_view wire_name(Effort effort);

PermissionMode parse_permission_mode(std::string_view text);
std::vector<SettingSource> parse_setting_sources(const std::vector<std::string>& entries);
std::optional<bool> env_flag(const char* name);

struct PermissionDecision {
  bool allow = false;
  std::string message;  // why, when denied
  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};
using PermissionCallback = std::function<PermissionDecision(std::string_view tool_name)>;

using McpServer = std::variant<external_mcp::ServerConfig, tools::SdkMcpServer>;

// Without "CLAUDE_CODE" in it, which errors shown to the user have redacted.
inline constexpr const char* kMaxAnswerVariable = "KELVO_CLAUDE_MAX_ANSWER_BYTES";

struct ClientOptions {
  std::string model;
  std::size_t max_buffer_size = 0;
  // What one round may send in all; past it the round fails and claude is
  // stopped.
  std::uint64_t max_answer_bytes = kelvo_base::kDefaultMaxAnswerBytes;
  bool include_partial_messages = false;
  bool strict_mcp_config = false;
  std::optional<std::string> resume;
  std::optional<std::string> cli_path;
  std::optional<std::string> cwd;
  std::optional<std::string> system_prompt;
  std::optional<PermissionMode> permission_mode;
  std::optional<std::vector<SettingSource>> setting_sources;
  std::optional<Effort> effort;
  std::optional<std::uint32_t> max_thinking_tokens;
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  std::vector<std::pair<std::string, McpServer>> mcp_servers;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> allowed_tools;
  PermissionCallback can_use_tool;
};

ClientOptions build_options(const EngineConfig& config,
                            const kelvo_api::inference_request::AgentInferenceRequest& request,
                            std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor,
                            const std::optional<std::filesystem::path>& cwd,
                            const std::optional<std::string>& resume_session_id);
ClientOptions build_options_with_config_dir(const EngineConfig& config,
                                            const kelvo_api::inference_request::AgentInferenceRequest& request,
                                            std::shared_ptr<kelvo_api::inference_engine::TurnToolExecutor> executor,
                                            const std::optional<std::filesystem::path>& cwd,
                                            const std::optional<std::string>& resume_session_id,
                                            const std::optional<std::filesystem::path>& config_dir);

// Whether Claude Code's browser integration is on for this engine.
bool chrome_enabled(const EngineConfig& config);

}  // namespace options
}  // namespace kelvo_ext_claude_code
