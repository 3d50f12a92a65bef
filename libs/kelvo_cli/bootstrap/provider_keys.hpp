// Every credential, endpoint and provider switch the built-in providers
// need, gathered once per runtime build from the environment and the
// [providers] tables. The record has no JSON form and prints redacted: a key
// must never reach a log line, an error or a recorded transcript.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config {
struct Config;
}  // namespace kelvo_config

namespace kelvo::bootstrap {

// X(field) for every optional text member, in evaluation order.
#define KELVO_PROVIDER_KEY_FIELDS(X)                                                                              \
  X(openai_api_key) X(openai_speech_api_key) X(google_speech_access_token) X(google_speech_api_key)              \
  X(google_speech_project_id) X(google_speech_location) X(anthropic_api_key) X(claude_code_cli_path)             \
  X(claude_code_permission_mode) X(gemini_api_key) X(google_application_credentials) X(vertex_credentials_json)   \
  X(vertex_project_id) X(vertex_location) X(bedrock_api_key) X(aws_access_key_id) X(aws_secret_access_key)       \
  X(aws_session_token) X(aws_profile) X(aws_region) X(bedrock_base_url) X(xai_api_key) X(xai_base_url)            \
  X(opencode_api_key) X(opencode_base_url) X(opencode_project_id) X(opencode_go_api_key) X(opencode_go_base_url)   \
  X(opencode_go_project_id) X(openrouter_api_key) X(openrouter_base_url) X(openrouter_http_referer)               \
  X(openrouter_app_title) X(openai_service_tier) X(fireworks_api_key) X(fireworks_base_url) X(kelvo_cloud_api_key) \
  X(kelvo_cloud_base_url) X(kelvo_cloud_web_url) X(cursor_api_key) X(cursor_access_token)                         \
  X(cursor_agent_service_url) X(cursor_backend_base_url) X(xiaomi_mimo_api_key) X(xiaomi_mimo_base_url)           \
  X(xiaomi_mimo_token_plan_api_key) X(xiaomi_mimo_token_plan_base_url) X(kimi_code_api_key) X(kimi_code_base_url)  \
  X(synthetic_api_key) X(synthetic_base_url) X(deepseek_api_key) X(deepseek_base_url) X(hopper_api_key)            \
  X(hopper_base_url)

struct ProviderKeys {
#define KELVO_DECLARE_KEY(name) std::optional<std::string> name;
  KELVO_PROVIDER_KEY_FIELDS(KELVO_DECLARE_KEY)
#undef KELVO_DECLARE_KEY
  std::optional<std::vector<std::string>> claude_code_setting_sources;
  bool claude_code_workspace_stdio_servers = false;
  bool bedrock_force_http1 = false;
  // The OpenRouter routing preferences: the "openrouter" table's routing,
  // model routing and service tier, or the defaults without the table.
  kelvo_base::Json openrouter_routing;

  // "ProviderKeys { openai_api_key: <redacted>, anthropic_api_key: None, ... }":
  // which values are present, never the values.
  std::string debug_string() const;
};

ProviderKeys provider_keys(const kelvo_config::Config& config,
                           const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// The key rule: the first set variable (unchanged), else the table's
// api_key as written, else the variable named by api_key_env, trimmed and
// not blank.
std::optional<std::string> provider_api_key(const kelvo_config::Config& config, std::string_view provider,
                                            const std::vector<std::string_view>& variables,
                                            const kelvo_config::EnvLookup& env);
// The URL rule: the table's base_url as written, else the first set variable.
std::optional<std::string> provider_base_url(const kelvo_config::Config& config, std::string_view provider,
                                             const std::vector<std::string_view>& variables,
                                             const kelvo_config::EnvLookup& env);
// The project rule: the first set variable, else project_id, else the
// variable named by project_id_env, trimmed and not blank.
std::optional<std::string> provider_project_id(const kelvo_config::Config& config, std::string_view provider,
                                               const std::vector<std::string_view>& variables,
                                               const kelvo_config::EnvLookup& env);

// Trimmed, kept only when not empty.
std::optional<std::string> trim_nonempty(const std::optional<std::string>& text);
std::optional<std::string> env_nonempty(std::string_view name,
                                        const kelvo_config::EnvLookup& env = kelvo_config::process_env());

}  // namespace kelvo::bootstrap
