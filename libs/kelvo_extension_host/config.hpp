// The input of the default registry assembly: everything the bootstrap
// gathered from config.toml, the environment, installed packages and
// discovered MCP servers, in one record that build_default_registry
// consumes. Also the two distribution hooks, set at most once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_config/cua.hpp"
#include "kelvo_config/foreign_sections.hpp"
#include "kelvo_config/providers.hpp"
#include "kelvo_ext_github_review/config.hpp"
#include "kelvo_ext_openai_responses/openrouter.hpp"

namespace kelvo_api::extension {
class KelvoExtension;
}  // namespace kelvo_api::extension

namespace kelvo_config {
struct Config;
}  // namespace kelvo_config

namespace kelvo_extension_host::config {

// A stock provider that the assembly installs. The values are fixed: a
// distribution's preset list stores them.
enum class InferenceProviderSelection : std::uint8_t {
  Anthropic = 0,
  OpenAi = 1,
  Gemini = 2,
  Vertex = 3,
  Bedrock = 4,
  Xai = 5,
  KimiCode = 6,
};

// One provider table of config.toml whose id is not built in.
struct CustomInferenceProviderConfig {
  std::string id;  // normalised table key
  std::optional<std::string> display_name;
  std::string base_url;  // trimmed, never blank
  std::vector<std::string> models;
  std::vector<std::string> tool_allowlist;
  std::optional<std::string> api_key;  // trimmed, never blank
  std::optional<std::uint32_t> context_window;
  bool external_web_access = false;
  bool remote_compaction = false;
  bool chat_completions = false;  // protocol "chat_completions"; otherwise the Responses protocol
};

enum class NotificationKindName : std::uint8_t { NeedsInput, TurnIdle, TaskCompleted, TaskFailed, Custom };

// "needs_input", "turn_idle", "task_completed", "task_failed", or a custom
// kind carrying its own normalised text.
struct NotificationKind {
  NotificationKindName kind = NotificationKindName::NeedsInput;
  std::string custom;  // only for Custom
  std::string name() const;
  friend bool operator==(const NotificationKind&, const NotificationKind&) = default;
};

struct DefaultNotificationsConfig {
  std::vector<NotificationKind> kinds = default_kinds();
  bool enabled = true;
  bool terminal = true;
  bool desktop = true;

  static std::vector<NotificationKind> default_kinds();
  friend bool operator==(const DefaultNotificationsConfig&, const DefaultNotificationsConfig&) = default;
};

struct AgentSwarmLimits {
  std::optional<std::uint64_t> max_concurrency;
  std::optional<std::uint64_t> child_timeout_seconds;
  std::uint64_t max_subagents = 128;
  std::uint64_t initial_launch_limit = 5;
  std::uint64_t launch_interval_ms = 700;
  std::uint64_t rate_limit_max_retries = 4;
  std::uint64_t rate_limit_base_backoff_ms = 3000;
  std::uint64_t rate_limit_shrink_interval_ms = 2000;
  std::uint64_t rate_limit_recovery_interval_ms = 180000;
};

struct DefaultSubagentsConfig {
  AgentSwarmLimits swarm;
  std::vector<kelvo_api::subagents::dispatcher::SubagentDefinition> definitions;
  std::string default_agent = "explore";
  std::string default_model = "mock";
  std::optional<std::string> default_provider;
  std::uint64_t max_concurrent = 16;
  std::uint64_t max_depth = 1;
  std::uint64_t default_timeout_seconds = 180;
  bool enabled = false;
  bool include_child_transcript = false;
  bool expose_per_type = false;
  bool agent_swarm = true;
};

enum class WebSearchProviderKind : std::uint8_t { Firecrawl, Perplexity, Tavily, Parallel, Synthetic, Custom };
std::string_view web_search_provider_name(WebSearchProviderKind kind);

struct DefaultWebSearchProviderConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> project;
  std::optional<std::string> search_depth;
  std::optional<std::string> mode;
  bool enabled = true;
  bool debug_raw_response = false;
  bool has_key() const;
};

struct DefaultWebSearchConfig {
  std::optional<std::uint64_t> timeout_seconds;
  DefaultWebSearchProviderConfig firecrawl, perplexity, tavily, parallel, synthetic;
  std::optional<std::uint8_t> max_results;
  bool enabled = true;
  bool namespaced_tools = false;
  std::optional<WebSearchProviderKind> provider;
};

using GithubReviewConfig = kelvo_ext_github_review::GithubReviewConfig;

// Settings the Claude Code and Bedrock extensions are built from; handed
// over unchanged.
struct ClaudeCodeSettings {
  std::optional<std::string> cli_path;
  std::optional<std::string> permission_mode;
  std::optional<std::vector<std::string>> setting_sources;
  std::optional<std::string> model;
  bool workspace_stdio_servers = false;
};
struct BedrockSettings {
  std::optional<std::string> api_key, access_key_id, secret_access_key, session_token, profile, region, base_url;
  bool force_http1 = false;
};

struct DefaultRegistryConfig {
  std::optional<DefaultWebSearchConfig> web_search;
  std::optional<DefaultSubagentsConfig> subagents;
  std::vector<InferenceProviderSelection> inference_providers;
  std::vector<CustomInferenceProviderConfig> custom_providers;
  std::optional<kelvo_config::InferenceRouterConfig> inference_router;
  // From the OpenRouter provider table; the defaults without one.
  kelvo_ext_openai_responses::OpenRouterRouting openrouter_routing =
      kelvo_ext_openai_responses::OpenRouterRouting::defaults();

  // Provider credentials; never printed.
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openai_service_tier;
  std::optional<std::string> gemini_api_key;
  std::optional<std::string> anthropic_api_key;
  ClaudeCodeSettings claude_code;
  BedrockSettings bedrock;
  std::optional<std::string> xai_api_key, xai_base_url;
  std::optional<std::string> openrouter_api_key, openrouter_base_url, openrouter_http_referer, openrouter_app_title;
  std::optional<std::string> kelvo_cloud_api_key, kelvo_cloud_base_url, kelvo_cloud_web_url;

  std::string command_shell = "bash";
  bool path_scope_workspace = false;  // false: global
  DefaultNotificationsConfig notifications;
  std::optional<kelvo_config::CuaConfig> cua;
  GithubReviewConfig github_review = GithubReviewConfig::defaults();
  std::vector<kelvo_config::ProcessExtensionConfig> process_extensions;
  std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>> extra_extensions;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<std::filesystem::path> home_dir;
  std::optional<std::filesystem::path> session_store_root;
  bool memory_and_knowledge = true;
  bool code_index_context = true;
  // The configuration the caller already read, so the memory check, the
  // knowledge store and the image generators parse no config.toml of their
  // own; unset, the assembly reads it once for all three.
  std::shared_ptr<const kelvo_config::Config> file_config;
};

// The distribution hooks: each can be set once; nothing in this program sets
// them, a distribution built on the library may. A second set is refused
// (returns false) and changes nothing.
bool set_distribution_extensions(std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>> extensions);
bool set_distribution_inference_providers(std::vector<InferenceProviderSelection> providers);
// New handles to the hook's extensions; empty while unset.
std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>> distribution_extensions();
// A copy of the hook's list; absent while unset (a list set empty is empty).
std::optional<std::vector<InferenceProviderSelection>> distribution_inference_providers();

}  // namespace kelvo_extension_host::config
