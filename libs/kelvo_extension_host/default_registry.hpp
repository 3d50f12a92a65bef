// The assembly of the process's one extension registry from the bootstrap's
// input record, and the installers it runs in its fixed order:
//
//   mock provider, ChatGPT-account provider, git, forks, review publisher,
//   inference providers, platform extensions, runners, feature extensions,
//   web search, built-in tools, context planners, sub-agents, code index,
//   thread store, memory check, image generators, process extensions, extra
//   extensions (the MCP tools extension granted "network.mcp").
//
// The first failing step ends the assembly with its error unchanged; nothing
// of a failed assembly survives.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "kelvo_ext_inference_router/config.hpp"
#include "kelvo_extension_host/config.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
class ExtensionRegistryBuilder;
}  // namespace kelvo_api::extension

namespace kelvo_config {
struct Config;
struct ReviewConfig;
}  // namespace kelvo_config

namespace kelvo_extension_host {

using config::DefaultRegistryConfig;

// Throws kelvo_base::Error: the first failing step's error.
std::shared_ptr<const kelvo_api::extension::ExtensionRegistry> build_default_registry(DefaultRegistryConfig config);

// The GitHub publisher settings of [review.publishers.github], or the
// defaults. A table that does not read fails with
// "invalid [review.publishers.github]" over the reader's error.
config::GithubReviewConfig github_review_config(const std::optional<kelvo_config::ReviewConfig>& review);

void install_inference_providers(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                                 const DefaultRegistryConfig& config);
void install_platform_extensions(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                                 const DefaultRegistryConfig& config);
void install_runners(kelvo_api::extension::ExtensionRegistryBuilder& builder);
void install_feature_tools(kelvo_api::extension::ExtensionRegistryBuilder& builder, const DefaultRegistryConfig& config);
void install_web_search(kelvo_api::extension::ExtensionRegistryBuilder& builder, config::DefaultWebSearchConfig config);
void install_subagents(kelvo_api::extension::ExtensionRegistryBuilder& builder, config::DefaultSubagentsConfig config);
// `git_state_file`: the git provider's state file, whose kept answers serve
// the planner's git status too. `reads_folder`: where the planner keeps what
// it read of large trees for the next process.
void install_context_planner(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                             const std::filesystem::path& workspace_root, const std::filesystem::path& git_state_file,
                             const std::filesystem::path& reads_folder);
void install_session_store(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                           std::optional<std::filesystem::path> folder, const std::filesystem::path& home);
// Refuses a [memories] backend other than sqlite: "memory backend \"x\" is
// not built into this Kelvo distribution". An unreadable configuration
// passes.
void install_memory_and_knowledge(bool enabled);
// The same over a configuration already read; null passes.
void install_memory_and_knowledge(bool enabled, const kelvo_config::Config* loaded);
void install_images(kelvo_api::extension::ExtensionRegistryBuilder& builder, std::optional<std::string> openai_api_key,
                    std::optional<std::string> gemini_api_key);
// The same over a configuration already read; null: none could be read.
void install_images(kelvo_api::extension::ExtensionRegistryBuilder& builder, std::optional<std::string> openai_api_key,
                    std::optional<std::string> gemini_api_key, const kelvo_config::Config* loaded);

// The configuration folder; "configured Kelvo directory cannot be empty"
// when the loader gives an empty path.
std::filesystem::path kelvo_home_dir();

// The local router's settings: routing on only when the section is enabled
// and its router, trimmed, is exactly "local"; otherwise the defaults
// (routing off). Throws "invalid local inference_router.extension config"
// when the section's extension does not fit the router.
kelvo_ext_inference_router::LocalInferenceRouterConfig local_inference_router_config(
    std::optional<kelvo_config::InferenceRouterConfig> section);

// The OpenRouter routing from the bootstrap's form of the OpenRouter table:
// an object with "routing" (object or null), "model_routing" (model id ->
// object) and "service_tier" (text or null); null (no table) or missing
// members give the defaults.
kelvo_ext_openai_responses::OpenRouterRouting openrouter_routing_from_json(const kelvo_base::Json& table);

}  // namespace kelvo_extension_host
