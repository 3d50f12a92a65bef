// Provider tables of config.toml: one [providers.<id>] table per model
// provider, one [embedding_providers.<id>] per embedding provider, one
// [models."<ref>"] and [model_profiles."<ref>"] per model reference, and the
// [tool_search] and [inference_router] sections.
//
// Plain values: the provider extensions, the model router and the turn
// engine read them; the loader changes only a provider's "api_key".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_capabilities.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_config/toml_record.hpp"

namespace kelvo_config {

// The wire protocol of a custom provider. Letter case matters: any other
// text fails the load, naming both accepted values.
enum class CustomProviderProtocol : std::uint8_t { Responses, ChatCompletions };
constexpr auto json_enum(kelvo_base::JsonTag<CustomProviderProtocol>) {
  return kelvo_base::enum_names<CustomProviderProtocol>(
      "CustomProviderProtocol",
      {{CustomProviderProtocol::Responses, "responses"}, {CustomProviderProtocol::ChatCompletions, "chat_completions"}});
}

// [tool_search], and the "tool_search" sub-table of a provider or model
// table; how the three places combine is the consumer's rule.
struct ToolSearchConfig {
  std::optional<std::string> mode;
  std::optional<std::uint32_t> max_catalog_items;
  std::optional<bool> include_mcp;
  std::optional<bool> include_skills;
  std::optional<bool> fallback_to_explicit_tools;
  std::optional<std::string> provider_variant;
  friend bool operator==(const ToolSearchConfig&, const ToolSearchConfig&) = default;
};
constexpr auto toml_record(TomlTag<ToolSearchConfig>) {
  using T = ToolSearchConfig;
  return toml_table<T>("ToolSearchConfig", toml_field("mode", &T::mode), toml_field("max_catalog_items", &T::max_catalog_items),
                       toml_field("include_mcp", &T::include_mcp), toml_field("include_skills", &T::include_skills),
                       toml_field("fallback_to_explicit_tools", &T::fallback_to_explicit_tools),
                       toml_field("provider_variant", &T::provider_variant));
}

// One [providers.<id>] table.
struct ProviderConfig {
  std::optional<std::string> api_key;      // secret: printed as "<redacted>"
  std::optional<std::string> api_key_env;  // used when api_key is absent or blank
  std::optional<std::string> base_url;
  CustomProviderProtocol protocol = CustomProviderProtocol::Responses;
  std::vector<std::string> models;
  std::optional<std::uint32_t> context_window;
  // The tools that may be offered through this provider. An empty list
  // offers none: see allows_tool.
  std::vector<std::string> tool_allowlist;
  // The one sub-table of a provider that refuses keys it does not list.
  kelvo_api::inference_engine::ResponsesProviderCapabilities capabilities;
  std::optional<std::string> project_id;
  std::optional<std::string> project_id_env;
  std::optional<std::string> region;
  std::optional<std::string> profile;
  std::optional<std::string> http_referer;
  std::optional<std::string> app_title;
  std::optional<std::string> cli_path;
  std::optional<std::string> permission_mode;
  std::optional<std::vector<std::string>> setting_sources;
  // Claude Code only: whether the stdio servers of the working folder's
  // ".mcp.json" (programs a cloned repository names) may be started.
  std::optional<bool> workspace_stdio_servers;
  std::optional<ToolSearchConfig> tool_search;
  std::optional<kelvo_base::JsonObject> routing;
  std::map<std::string, kelvo_base::JsonObject> model_routing;
  std::optional<std::string> service_tier;

  // Whether `tool` is on tool_allowlist (exact name). An empty allow-list
  // allows no tool: a list emptied by mistake must not open every tool.
  bool allows_tool(std::string_view tool) const;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};
constexpr auto toml_record(TomlTag<ProviderConfig>) {
  using T = ProviderConfig;
  return toml_table<T>(
      "ProviderConfig", toml_field("api_key", &T::api_key), toml_field("api_key_env", &T::api_key_env),
      toml_field("base_url", &T::base_url), toml_field("protocol", &T::protocol), toml_field("models", &T::models),
      toml_field("context_window", &T::context_window), toml_field("tool_allowlist", &T::tool_allowlist),
      toml_field("capabilities", &T::capabilities), toml_field("project_id", &T::project_id),
      toml_field("project_id_env", &T::project_id_env), toml_field("region", &T::region), toml_field("profile", &T::profile),
      toml_field("http_referer", &T::http_referer), toml_field("app_title", &T::app_title), toml_field("cli_path", &T::cli_path),
      toml_field("permission_mode", &T::permission_mode), toml_field("setting_sources", &T::setting_sources),
      toml_field("workspace_stdio_servers", &T::workspace_stdio_servers), toml_field("tool_search", &T::tool_search), toml_field("routing", &T::routing),
      toml_field("model_routing", &T::model_routing).skip_if_empty(), toml_field("service_tier", &T::service_tier));
}

// One [models."<backend>/<provider>/<model_id>"] table.
struct ModelConfig {
  std::optional<std::string> edit_tool;
  std::optional<bool> parallel_tool_calls;
  std::optional<ToolSearchConfig> tool_search;
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};
constexpr auto toml_record(TomlTag<ModelConfig>) {
  using T = ModelConfig;
  return toml_table<T>("ModelConfig", toml_field("edit_tool", &T::edit_tool),
                       toml_field("parallel_tool_calls", &T::parallel_tool_calls), toml_field("tool_search", &T::tool_search));
}

// The reasoning setting per phase of a turn.
struct ModelProfileReasoningConfig {
  std::optional<std::string> orientation;
  std::optional<std::string> execution;
  std::optional<std::string> verification;
  std::optional<std::string> recovery;
  friend bool operator==(const ModelProfileReasoningConfig&, const ModelProfileReasoningConfig&) = default;
};
constexpr auto toml_record(TomlTag<ModelProfileReasoningConfig>) {
  using T = ModelProfileReasoningConfig;
  return toml_table<T>("ModelProfileReasoningConfig", toml_field("orientation", &T::orientation),
                       toml_field("execution", &T::execution), toml_field("verification", &T::verification),
                       toml_field("recovery", &T::recovery));
}

// One [model_profiles."<ref>"] table.
struct ModelHarnessProfileConfig {
  std::optional<std::string> edit_tool;
  std::optional<std::string> schema_policy;
  std::optional<std::string> instruction_overlay;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::uint32_t> auto_compact_token_limit;
  std::optional<ModelProfileReasoningConfig> reasoning;
  friend bool operator==(const ModelHarnessProfileConfig&, const ModelHarnessProfileConfig&) = default;
};
constexpr auto toml_record(TomlTag<ModelHarnessProfileConfig>) {
  using T = ModelHarnessProfileConfig;
  return toml_table<T>("ModelHarnessProfileConfig", toml_field("edit_tool", &T::edit_tool),
                       toml_field("schema_policy", &T::schema_policy), toml_field("instruction_overlay", &T::instruction_overlay),
                       toml_field("parallel_tool_calls", &T::parallel_tool_calls),
                       toml_field("auto_compact_token_limit", &T::auto_compact_token_limit),
                       toml_field("reasoning", &T::reasoning));
}

// One [embedding_providers.<id>] table.
struct EmbeddingProviderConfig {
  bool enabled = false;
  std::optional<std::string> model;
  std::optional<std::string> api_key_env;
  std::optional<std::string> endpoint;
  std::optional<std::vector<std::string>> command;
  std::optional<std::uint64_t> dimensions;
  std::optional<std::string> encoding_format;
  std::optional<std::string> latency;
  friend bool operator==(const EmbeddingProviderConfig&, const EmbeddingProviderConfig&) = default;
};
constexpr auto toml_record(TomlTag<EmbeddingProviderConfig>) {
  using T = EmbeddingProviderConfig;
  return toml_table<T>("EmbeddingProviderConfig", toml_field("enabled", &T::enabled), toml_field("model", &T::model),
                       toml_field("api_key_env", &T::api_key_env), toml_field("endpoint", &T::endpoint),
                       toml_field("command", &T::command), toml_field("dimensions", &T::dimensions),
                       toml_field("encoding_format", &T::encoding_format), toml_field("latency", &T::latency));
}

// [inference_router].
struct InferenceRouterConfig {
  bool enabled = false;
  std::optional<std::string> router;
  std::optional<std::string> profile;
  std::optional<std::string> baseline_provider;
  std::optional<std::string> baseline_model;
  kelvo_base::Json extension;  // free-form settings of the router extension; null: none
  friend bool operator==(const InferenceRouterConfig&, const InferenceRouterConfig&) = default;
};
constexpr auto toml_record(TomlTag<InferenceRouterConfig>) {
  using T = InferenceRouterConfig;
  return toml_table<T>("InferenceRouterConfig", toml_field("enabled", &T::enabled), toml_field("router", &T::router),
                       toml_field("profile", &T::profile), toml_field("baseline_provider", &T::baseline_provider),
                       toml_field("baseline_model", &T::baseline_model), toml_field("extension", &T::extension).skip_if_null());
}

}  // namespace kelvo_config
