// Small resolvers that turn one config.toml section (and the environment)
// into the setting the runtime or the extension host expects. Each starts
// from the defaults and replaces only what the file sets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_extension_host/config.hpp"

namespace kelvo_config {
struct Config;
struct WebSearchConfig;
struct NotificationsConfig;
struct ToolsConfig;
struct InferenceRouterConfig;
struct BrowserUseConfig;
struct RemoteRunnersConfig;
struct ToolSearchConfig;
}  // namespace kelvo_config

namespace kelvo::bootstrap {

// Either the provider's own hosted search, or the external services.
struct ResolvedWebSearch {
  kelvo_api::inference_request::HostedWebSearchMode hosted = kelvo_api::inference_request::HostedWebSearchMode::Cached;
  std::optional<kelvo_extension_host::config::DefaultWebSearchConfig> external;
};
ResolvedWebSearch resolve_web_search_config(const std::optional<kelvo_config::WebSearchConfig>& section,
                                            const kelvo_config::EnvLookup& env = kelvo_config::process_env());

kelvo_extension_host::config::NotificationKind parse_notification_kind(std::string_view text);
kelvo_extension_host::config::DefaultNotificationsConfig resolve_notifications_config(
    const std::optional<kelvo_config::NotificationsConfig>& section);

std::string resolve_command_shell(const std::optional<kelvo_config::ToolsConfig>& section);
std::vector<std::string> resolve_tool_allowlist(const std::optional<kelvo_config::ToolsConfig>& section);
// True for the workspace scope. "invalid tools.path_scope \"x\"; expected
// global or workspace" for anything else.
bool resolve_tool_path_scope(const std::optional<std::string>& path_scope);
void resolve_session_store_config(const std::optional<std::string>& store);
// Browser use is not built in: a request for it is one warning line.
void resolve_browser_use_config(const std::optional<kelvo_config::BrowserUseConfig>& section, bool requested,
                                std::string& warnings);

// KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS, 300 without it.
std::uint64_t external_tool_timeout_seconds(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

kelvo_config::InferenceRouterConfig resolve_effective_inference_router_config(
    const std::optional<kelvo_config::InferenceRouterConfig>& section, bool automatic, const std::string& provider,
    const std::string& model);
// The router's id and whether routing is on.
std::pair<std::optional<std::string>, bool> resolve_inference_router_config(
    const std::optional<kelvo_config::InferenceRouterConfig>& section);

// Tool search: unknown words keep the defaults, never fail.
std::optional<kelvo_api::inference_request::ToolSearchMode> parse_tool_search_mode(std::string_view text);
std::optional<kelvo_api::inference_request::ToolSearchProviderVariant> parse_tool_search_provider_variant(
    std::string_view text);
kelvo_api::inference_request::ToolSearchConfig resolve_tool_search_config(
    const std::optional<kelvo_config::ToolSearchConfig>& section);
kelvo_api::inference_request::ToolSearchConfigOverlay tool_search_overlay(const kelvo_config::ToolSearchConfig& section);

// The remote runner destination of [remote_runners], or none when runners
// are off. Refuses destination settings whose key names look like secrets.
std::optional<kelvo_api::remote_runner::RunnerDestination> resolve_remote_runner_destination(
    const std::optional<kelvo_config::RemoteRunnersConfig>& section);
void reject_secret_like_runner_config(std::string_view destination, const kelvo_base::Json& value);

std::filesystem::path expand_tilde(const std::filesystem::path& path,
                                   const kelvo_config::EnvLookup& env = kelvo_config::process_env());

}  // namespace kelvo::bootstrap
