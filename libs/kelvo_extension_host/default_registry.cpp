/*
 * Turns one DefaultRegistryConfig into a finished extension registry. build_default_registry owns
 * a builder and passes it through the install functions, each of which reads its part of the
 * record and registers extensions or engines. The order matters: install_subagents works from the
 * tool contributors and engines registered before it, and some settings are moved out of the
 * record at their last use. Invalid settings for web search, subagents or process extensions throw
 * and end the whole assembly, while a config.toml that does not load only leaves defaults.
 */
#include "kelvo_extension_host/default_registry.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_ext_anthropic/engine.hpp"
#include "kelvo_ext_cua/extension.hpp"
#include "kelvo_ext_bedrock/engine.hpp"
#include "kelvo_ext_gemini/engine.hpp"
#include "kelvo_ext_github_review/extension.hpp"
#include "kelvo_ext_inference_router/router.hpp"
#include "kelvo_ext_kelvo_cloud/engine.hpp"
#include "kelvo_ext_notify_desktop/desktop.hpp"
#include "kelvo_ext_notify_terminal/terminal_bell.hpp"
#include "kelvo_ext_google_images/google_images.hpp"
#include "kelvo_ext_openai_images/openai_images.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_ext_openrouter/extension.hpp"
#include "kelvo_ext_runner_docker/extension.hpp"
#include "kelvo_ext_runner_unix_local/runner.hpp"
#include "kelvo_ext_task_process/process_task.hpp"
#include "kelvo_ext_tavily_search/tavily.hpp"
#include "kelvo_ext_web_search/router.hpp"
#include "kelvo_ext_fork_vorn/vorn.hpp"
#include "kelvo_ext_git/extension.hpp"
#include "kelvo_ext_plan_mode/kelvo_ext_plan_mode.hpp"
#include "kelvo_ext_process_host/extension.hpp"
#include "kelvo_ext_subagents/extension.hpp"
#include "kelvo_ext_task_ledger/kelvo_ext_task_ledger.hpp"
#include "kelvo_ext_verification/kelvo_ext_verification.hpp"
#include "kelvo_ext_xai/extension.hpp"
#include "kelvo_extension_host/builtin_tools.hpp"
#include "kelvo_extension_host/codex_provider.hpp"
#include "kelvo_extension_host/custom_chat_provider.hpp"
#include "kelvo_extension_host/mock_provider.hpp"
#include "kelvo_ext_claude_code/engine.hpp"
#include "kelvo_extension_host/knowledge_store.hpp"
#include "kelvo_extension_host/stores.hpp"
#include "kelvo_extension_host/tui.hpp"

namespace kelvo_extension_host {

namespace ext = kelvo_api::extension;
using config::InferenceProviderSelection;
using kelvo_base::Error;

namespace {

// Only membership counts, so the order of the list has no effect here and a provider listed twice
// is still installed once.
bool selected(const DefaultRegistryConfig& config, InferenceProviderSelection which) {
  return std::find(config.inference_providers.begin(), config.inference_providers.end(), which) !=
         config.inference_providers.end();
}

// Ids that a custom provider table cannot take; install_inference_providers passes over such a
// table. The comparison is exact, so it relies on the id having been normalised before it reaches
// the record.
constexpr std::string_view kReservedProviderIds[] = {
    "xai",     "mock",       "codex",     "openai",      "gemini",      "vertex",      "cursor",
    "hopper",  "bedrock",    "opencode",  "deepseek",    "anthropic",   "supergrok",   "fireworks",
    "kimi-code", "synthetic", "openrouter", "opencode-go", "kelvo-cloud", "xiaomi-mimo", "xiaomi-mimo-token-plan"};

bool is_reserved_provider_id(std::string_view id) {
  return std::find(std::begin(kReservedProviderIds), std::end(kReservedProviderIds), id) !=
         std::end(kReservedProviderIds);
}

// Keeps unset (no value) apart from set but empty (an empty string). The text is copied because
// the pointer from getenv may not outlive a later change to the environment.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Set and not blank; the value itself stays untrimmed.
std::optional<std::string> env_not_blank(const std::string& name) {
  std::optional<std::string> value = env_value(name.c_str());
  if (!value || kelvo_base::trim(*value).empty()) return std::nullopt;
  return value;
}

// An entry is on unless it says otherwise: without the key, or with a value that as_bool cannot
// read, it counts as enabled.
bool process_extension_enabled(const kelvo_config::ProcessExtensionConfig& entry) {
  const kelvo_base::Json* enabled = entry.table.find("enabled");
  if (enabled == nullptr) return true;
  return enabled->as_bool().value_or(true);
}

// Serves the error message for an entry that did not convert, so it reads the raw table and falls
// back to a placeholder when the id is absent or not a string.
std::string process_extension_id(const kelvo_config::ProcessExtensionConfig& entry) {
  const kelvo_base::Json* id = entry.table.find("id");
  const std::string* text = id != nullptr ? id->if_string() : nullptr;
  return text != nullptr ? *text : std::string("<unnamed>");
}

}  // namespace

// No review section and a section without a github publisher both give the defaults; only a table
// that is present can fail.
config::GithubReviewConfig github_review_config(const std::optional<kelvo_config::ReviewConfig>& review) {
  const kelvo_base::Json* table = review ? review->publisher("github") : nullptr;
  if (table == nullptr) return config::GithubReviewConfig::defaults();
  try {
    return config::GithubReviewConfig::from_table(*table);
  } catch (Error& error) {
    // Adds the section name to the caught error itself and rethrows it, so the user sees which
    // table to correct along with the original reason. Exceptions of other types pass through
    // without it.
    throw std::move(error.context("invalid [review.publishers.github]"));
  }
}

// Gives the default configuration unless the section is present, enabled and names the router
// "local". Surrounding blanks are ignored, so " local " matches, but case counts and "Local" does
// not.
kelvo_ext_inference_router::LocalInferenceRouterConfig local_inference_router_config(
    std::optional<kelvo_config::InferenceRouterConfig> section) {
  if (!section || !section->enabled || !section->router || kelvo_base::trim(*section->router) != "local") {
    return {};
  }
  std::optional<std::string> profile;
  // A blank profile is treated as none, and any other is passed on trimmed.
  if (section->profile && !kelvo_base::trim(*section->profile).empty()) {
    profile = std::string(kelvo_base::trim(*section->profile));
  }
  return kelvo_ext_inference_router::LocalInferenceRouterConfig::from_router_parts(
      true, std::move(profile), std::move(section->baseline_provider), std::move(section->baseline_model),
      section->extension);
}

// Reads each of the three settings on its own and ignores one of the wrong type instead of
// failing. If routing is a string and service_tier is text, the tier is still used and the
// provider routing stays unset.
kelvo_ext_openai_responses::OpenRouterRouting openrouter_routing_from_json(const kelvo_base::Json& table) {
  std::optional<kelvo_base::Json> provider;
  std::map<std::string, kelvo_base::Json> models;
  std::optional<std::string> service_tier;
  if (table.is_object()) {
    if (const kelvo_base::Json* routing = table.find("routing"); routing != nullptr && routing->is_object()) {
      provider = *routing;
    }
    if (const kelvo_base::Json* per_model = table.find("model_routing"); per_model != nullptr && per_model->is_object()) {
      for (const auto& [model, value] : per_model->get_object()) models.emplace(std::string(model), value);
    }
    if (const kelvo_base::Json* tier = table.find("service_tier"); tier != nullptr) {
      if (const std::string* text = tier->if_string()) service_tier = *text;
    }
  }
  return kelvo_ext_openai_responses::OpenRouterRouting::from_config(std::move(provider), std::move(models),
                                                                     std::move(service_tier));
}

// Some providers depend on the selection list; others are installed regardless and receive
// whatever settings the record holds. This has to run before install_subagents, which looks up its
// default provider among the engines registered so far.
void install_inference_providers(ext::ExtensionRegistryBuilder& builder, const DefaultRegistryConfig& config) {
  if (selected(config, InferenceProviderSelection::OpenAi)) {
    builder.install(kelvo_ext_openai_responses::OpenAiResponsesExtension(config.openai_api_key)
                        .with_service_tier(config.openai_service_tier));
  }
  if (selected(config, InferenceProviderSelection::Anthropic)) {
    builder.install(kelvo_ext_anthropic::AnthropicExtension(config.anthropic_api_key));
  }
  // Filled by position, so the order here must follow the fields of EngineConfig. The workspace
  // root may be unset and is passed on that way.
  kelvo_ext_claude_code::EngineConfig claude_code{config.claude_code.cli_path, config.claude_code.permission_mode,
                                                 config.claude_code.setting_sources, config.workspace_root,
                                                 std::nullopt, std::nullopt};
  claude_code.workspace_stdio_servers = config.claude_code.workspace_stdio_servers;
  builder.install(kelvo_ext_claude_code::ClaudeCodeExtension(std::move(claude_code)));
  if (selected(config, InferenceProviderSelection::Gemini)) {
    builder.install(kelvo_ext_gemini::GeminiExtension(config.gemini_api_key));
  }
  if (selected(config, InferenceProviderSelection::Bedrock)) {
    const config::BedrockSettings& b = config.bedrock;
    builder.install(kelvo_ext_bedrock::BedrockExtension(kelvo_ext_bedrock::BedrockConfig{
        b.api_key, b.access_key_id, b.secret_access_key, b.session_token, b.profile, b.region, b.base_url,
        b.force_http1}));
  }
  // The selection decides only whether the extension gets an API key provider. The extension
  // itself is installed in both cases, with an empty optional when xAI was not selected.
  std::optional<kelvo_ext_xai::XaiApiKeyProvider> xai;
  if (selected(config, InferenceProviderSelection::Xai)) {
    xai = kelvo_ext_xai::XaiApiKeyProvider{config.xai_api_key, config.xai_base_url};
  }
  builder.install(kelvo_ext_xai::XaiExtension(std::move(xai)));
  builder.install(kelvo_ext_openrouter::OpenRouterExtension(
      {config.openrouter_routing, config.openrouter_api_key, config.openrouter_base_url,
       config.openrouter_http_referer, config.openrouter_app_title}));
  builder.install(kelvo_ext_kelvo_cloud::KelvoCloudExtension(config.kelvo_cloud_api_key, config.kelvo_cloud_base_url,
                                                           config.kelvo_cloud_web_url));
  // Custom engines are registered directly on the builder, with no extension around them, and in
  // the order of the record.
  for (const config::CustomInferenceProviderConfig& custom : config.custom_providers) {
    // A custom table with a reserved id is passed over without an error, so it cannot stand in for
    // a stock provider and the remaining tables are still installed.
    if (is_reserved_provider_id(custom.id)) continue;
    std::string shown = custom.display_name.value_or(custom.id);
    // The protocol decides the engine class. The chat provider takes the key as an optional and
    // omits the header without one; the Responses engine is given an empty string instead.
    if (custom.chat_completions) {
      builder.inference_engine(std::make_shared<custom_chat_provider::CustomChatProvider>(
          custom_chat_provider::CustomChatProviderSettings{custom.id, std::move(shown), custom.base_url,
                                                           custom.models, custom.tool_allowlist, custom.api_key,
                                                           custom.context_window}));
    } else {
      builder.inference_engine(kelvo_ext_openai_responses::OpenAiResponsesEngine::new_custom_provider(
          custom.id, std::move(shown), custom.base_url, custom.api_key.value_or(std::string()),
          custom.remote_compaction, custom.external_web_access));
    }
  }
  // Installed even when routing is off; it then receives the default configuration from
  // local_inference_router_config.
  builder.install(
      kelvo_ext_inference_router::LocalInferenceRouterExtension(local_inference_router_config(config.inference_router)));
}

// These three take no settings, which is why the configuration parameter has no name.
void install_platform_extensions(ext::ExtensionRegistryBuilder& builder, const DefaultRegistryConfig&) {
  builder.install(kelvo_ext_plan_mode::PlanModeExtension{});
  builder.install(kelvo_ext_task_ledger::TaskLedgerExtension{});
  builder.install(kelvo_ext_verification::VerificationExtension{});
}

// Both runners are registered whatever the configuration says; nothing here chooses between them.
void install_runners(ext::ExtensionRegistryBuilder& builder) {
  builder.install(kelvo_ext_runner_unix_local::UnixLocalRunnerExtension{});
  builder.install(kelvo_ext_runner_docker::DockerRunnerExtension{});
}

namespace {

// The configured kinds in the form the sinks compare.
kelvo_api::notifications::NotificationKind notification_kind(const config::NotificationKind& kind) {
  using kelvo_api::notifications::NotificationKind;
  using Name = kelvo_api::notifications::NotificationKindName;
  // There is no default label, so a compiler that checks switches can point out a newly added
  // kind. Custom leaves the switch for the return below, the only one that carries text.
  switch (kind.kind) {
    case config::NotificationKindName::NeedsInput: return NotificationKind::fixed(Name::NeedsInput);
    case config::NotificationKindName::TurnIdle: return NotificationKind::fixed(Name::TurnIdle);
    case config::NotificationKindName::TaskCompleted: return NotificationKind::fixed(Name::TaskCompleted);
    case config::NotificationKindName::TaskFailed: return NotificationKind::fixed(Name::TaskFailed);
    case config::NotificationKindName::Custom: break;
  }
  return NotificationKind::custom_kind(kind.custom);
}

}  // namespace

// Process tasks and the terminal interface are installed unconditionally; computer use and the two
// notification sinks depend on their settings.
void install_feature_tools(ext::ExtensionRegistryBuilder& builder, const DefaultRegistryConfig& config) {
  builder.install(kelvo_ext_task_process::ProcessTaskExtension{});
  if (config.cua && config.cua->enabled) {
    kelvo_config::CuaConfig cua = *config.cua;
    cua.enabled = true;
    builder.install(kelvo_ext_cua::CuaExtension(std::move(cua)));
  }
  const config::DefaultNotificationsConfig& notifications = config.notifications;
  // Converted once for both sinks. It is passed below without a move because the second sink needs
  // the same list after the first.
  std::vector<kelvo_api::notifications::NotificationKind> kinds;
  for (const config::NotificationKind& kind : notifications.kinds) kinds.push_back(notification_kind(kind));
  // The enabled flag governs both sinks and each has its own switch as well: with enabled true,
  // terminal true and desktop false, only the terminal one is installed.
  if (notifications.enabled && notifications.terminal) {
    builder.install(kelvo_ext_notify_terminal::TerminalNotifyExtension(kinds));
  }
  if (notifications.enabled && notifications.desktop) {
    builder.install(kelvo_ext_notify_desktop::DesktopNotifyExtension(kinds));
  }
  builder.install(tui::DefaultTuiExtension{});
}

// Validates first and installs last, so a configuration that is refused registers nothing from
// here. The parameter is a copy of its own, and the table below points into it.
void install_web_search(ext::ExtensionRegistryBuilder& builder, config::DefaultWebSearchConfig config) {
  using config::WebSearchProviderKind;
  // Checked before any key, so keys left in a disabled section cause no error.
  if (!config.enabled) return;
  auto not_built = [](WebSearchProviderKind kind) {
    return Error("web_search provider " + kelvo_base::debug_quote(config::web_search_provider_name(kind)) +
                 " is not built into this Kelvo distribution");
  };
  // The providers this build has no extension for. Their order decides which one is reported when
  // several carry a key.
  const std::pair<WebSearchProviderKind, const config::DefaultWebSearchProviderConfig*> foreign[] = {
      {WebSearchProviderKind::Firecrawl, &config.firecrawl},
      {WebSearchProviderKind::Perplexity, &config.perplexity},
      {WebSearchProviderKind::Parallel, &config.parallel},
      {WebSearchProviderKind::Synthetic, &config.synthetic}};
  // A key for one of these is refused even when Tavily is usable: with keys for both Perplexity
  // and Tavily, the assembly stops with the Perplexity error.
  for (const auto& [kind, provider] : foreign) {
    if (provider->has_key()) throw not_built(kind);
  }
  const bool tavily = config.tavily.has_key();
  // An explicit provider must be Tavily and have a key. Without an explicit choice, a Tavily key
  // is enough to select it, and having none is an error, since search was enabled.
  if (config.provider) {
    if (*config.provider != WebSearchProviderKind::Tavily) throw not_built(*config.provider);
    if (!tavily) throw Error("web_search provider \"tavily\" is enabled but no API key was configured");
  } else if (!tavily) {
    throw Error("web_search is enabled but no provider API key was configured");
  }
  // From here on Tavily is known to have a key, which the dereference of api_key below depends on.
  const config::DefaultWebSearchProviderConfig& settings = config.tavily;
  auto tavily_config = kelvo_ext_tavily_search::TavilySearchConfig::with_key(
      std::string(kelvo_base::trim(*settings.api_key)));
  tavily_config.timeout_seconds = config.timeout_seconds.value_or(20);
  // The with_ functions are called on a moved value and return the changed configuration, so the
  // result has to be assigned back.
  if (settings.base_url) tavily_config = std::move(tavily_config).with_base_url(*settings.base_url);
  if (settings.project) tavily_config = std::move(tavily_config).with_project_id(*settings.project);
  if (settings.search_depth) tavily_config.search_depth = *settings.search_depth;
  tavily_config.debug_raw_response = settings.debug_raw_response;
  // Keeps the count between 1 and 20: unset gives 5, 0 becomes 1 and 50 becomes 20.
  std::uint8_t max_results = std::clamp<std::uint8_t>(config.max_results.value_or(5), 1, 20);
  builder.install(kelvo_ext_web_search::WebSearchRouterExtension(
      kelvo_ext_web_search::WebSearchRouterProvider{tavily_config}, max_results));
  // Adds Tavily's own extension next to the router. Both are built from the same settings, which
  // is why tavily_config was not moved into the router.
  if (config.namespaced_tools) builder.install(kelvo_ext_tavily_search::TavilySearchExtension(tavily_config));
}

// Checks the whole configuration against what the builder holds at this moment, then creates the
// dispatcher and installs the extension. What is registered later is not seen, so tools and
// engines that subagents need must be installed before this call.
void install_subagents(ext::ExtensionRegistryBuilder& builder, config::DefaultSubagentsConfig config) {
  if (!config.enabled) return;
  // A separate tool registry for the child agents, filled by running each contributor registered
  // so far. The subagents extension is installed only at the end, so its own tools are not in it.
  kelvo_api::tools::ToolRegistry tools;
  for (const auto& contributor : builder.services().tool_contributors) {
    try {
      contributor->contribute(tools);
    } catch (Error& error) {
      // Names the contributor, since the error from inside it may not tell which extension it
      // belongs to.
      throw std::move(error.context("failed to install tool contributor " + contributor->id()));
    }
  }
  if (config.definitions.empty()) throw Error("subagents are enabled but no agent definitions were loaded");
  if (kelvo_base::trim(config.default_agent).empty()) throw Error("subagents.default_agent must not be empty");
  // The comparison is exact. The blank test above trims, this one does not, so " explore" passes
  // that test and then fails here.
  bool found = std::any_of(config.definitions.begin(), config.definitions.end(),
                           [&](const auto& d) { return d.agent_type == config.default_agent; });
  if (!found) {
    throw Error("subagents.default_agent " + kelvo_base::debug_quote(config.default_agent) +
                " does not match a loaded agent definition");
  }
  // Zero is refused for both limits at startup, so it cannot serve as a way to say unlimited or
  // off.
  if (config.max_depth == 0) throw Error("subagents.max_depth must be at least 1");
  if (config.max_concurrent == 0) throw Error("subagents.max_concurrent must be at least 1");
  // Optional, but if given it must equal the id of an engine already registered; a misspelt name
  // fails now and not at the first child run.
  if (config.default_provider) {
    const auto& engines = builder.services().inference_engines;
    bool registered = std::any_of(engines.begin(), engines.end(),
                                  [&](const auto& engine) { return engine->id() == *config.default_provider; });
    if (!registered) {
      throw Error("subagents.default_provider " + kelvo_base::debug_quote(*config.default_provider) +
                  " is not registered");
    }
  }
  // One unknown tool name in any definition stops the assembly, and the message gives both the
  // agent type and the tool.
  for (const auto& definition : config.definitions) {
    for (const std::string& tool : definition.tools) {
      if (!tools.get(tool)) {
        throw Error("subagent " + kelvo_base::debug_quote(definition.agent_type) + " references unknown tool " +
                    kelvo_base::debug_quote(tool));
      }
    }
  }
  kelvo_ext_subagents::dispatcher::InferenceEngineRegistry engines;
  // The default provider's engine is inserted ahead of the others. The loop after it goes through
  // all engines again in registration order, so the default one is passed a second time.
  for (const auto& engine : builder.services().inference_engines) {
    if (config.default_provider && engine->id() == *config.default_provider) engines.insert(engine);
  }
  for (const auto& engine : builder.services().inference_engines) engines.insert(engine);
  kelvo_ext_subagents::dispatcher::InProcessDispatcherConfig dispatcher_config;
  dispatcher_config.default_agent = config.default_agent;
  dispatcher_config.default_model = config.default_model;
  dispatcher_config.default_provider = config.default_provider;
  dispatcher_config.max_concurrent = config.max_concurrent;
  dispatcher_config.max_depth = config.max_depth;
  dispatcher_config.default_timeout_seconds = config.default_timeout_seconds;
  dispatcher_config.include_transcript = config.include_child_transcript;
  // Definitions, engines and tools are given away here, so the checks that read them have to come
  // before this call.
  auto dispatcher = kelvo_ext_subagents::dispatcher::InProcessDispatcher::create(
      std::move(dispatcher_config), std::move(config.definitions), std::move(engines), std::move(tools));
  kelvo_ext_subagents::tool::TaskToolConfig task_config;
  // Copied field by field because the record and the tool configuration use different types; a
  // limit added to AgentSwarmLimits takes effect only once it is copied here too.
  const config::AgentSwarmLimits& swarm = config.swarm;
  task_config.agent_swarm.max_concurrency = swarm.max_concurrency;
  task_config.agent_swarm.child_timeout_seconds = swarm.child_timeout_seconds;
  task_config.agent_swarm.max_subagents = swarm.max_subagents;
  task_config.agent_swarm.initial_launch_limit = swarm.initial_launch_limit;
  task_config.agent_swarm.launch_interval_ms = swarm.launch_interval_ms;
  task_config.agent_swarm.rate_limit_max_retries = swarm.rate_limit_max_retries;
  task_config.agent_swarm.rate_limit_base_backoff_ms = swarm.rate_limit_base_backoff_ms;
  task_config.agent_swarm.rate_limit_shrink_interval_ms = swarm.rate_limit_shrink_interval_ms;
  task_config.agent_swarm.rate_limit_recovery_interval_ms = swarm.rate_limit_recovery_interval_ms;
  task_config.register_role_tools = config.expose_per_type;
  task_config.agent_swarm_enabled = config.agent_swarm;
  builder.install(kelvo_ext_subagents::SubagentsExtension(std::move(task_config), std::move(dispatcher)));
}

// For callers that hold no parsed configuration: reads config.toml and passes it to the overload
// below. The optional keeps it alive for that call, and a null pointer stands for a file that did
// not load.
void install_images(ext::ExtensionRegistryBuilder& builder, std::optional<std::string> openai_api_key,
                    std::optional<std::string> gemini_api_key) {
  std::optional<kelvo_config::Config> loaded;
  try {
    loaded = kelvo_config::load_config();
  } catch (const std::exception&) {
    // a config.toml that does not load leaves the defaults; its loading elsewhere reports why
  }
  install_images(builder, std::move(openai_api_key), std::move(gemini_api_key), loaded ? &*loaded : nullptr);
}

// Installs an image generator for each provider that has a key and is not disabled. A missing key
// is no error, so a setup without keys simply gets no image tools from here.
void install_images(ext::ExtensionRegistryBuilder& builder, std::optional<std::string> openai_api_key,
                    std::optional<std::string> gemini_api_key, const kelvo_config::Config* loaded) {
  // record_key points at this function's own parameters, so a key can be read through the row
  // without copying it. key_variables is in order of preference.
  struct Row {
    const char* id;
    std::optional<std::string>* record_key;
    std::vector<const char*> key_variables;
    const char* base_url_variable;
  };
  Row rows[] = {{"openai", &openai_api_key, {"OPENAI_API_KEY"}, "KELVO_OPENAI_IMAGES_BASE_URL"},
                {"google", &gemini_api_key, {"GEMINI_API_TOKEN", "GEMINI_API_KEY", "GOOGLE_API_KEY"},
                 "KELVO_GOOGLE_IMAGES_BASE_URL"}};
  for (Row& row : rows) {
    // Stays null when the configuration, its media section, the image section or the provider's
    // table is absent; the code below then relies on the record and the environment.
    const kelvo_config::ImageProviderConfig* table = nullptr;
    if (loaded && loaded->media && loaded->media->image_generation) {
      const auto& providers = loaded->media->image_generation->providers;
      if (auto it = providers.find(row.id); it != providers.end()) table = &it->second;
    }
    // A disabled table wins over any key, including one found in the environment.
    if (table != nullptr && table->enabled == false) continue;
    // The sources are tried in order: the variable named by the table, the key from the record,
    // then the fixed variables. With only GEMINI_API_KEY and GOOGLE_API_KEY set, Google uses the
    // first, and a table variable that is unset or blank falls through to the next source.
    std::optional<std::string> key;
    if (table != nullptr && table->api_key_env) key = env_not_blank(*table->api_key_env);
    if (!key && row.record_key->has_value()) key = **row.record_key;
    for (const char* variable : row.key_variables) {
      if (key) break;
      key = env_not_blank(variable);
    }
    if (!key) continue;
    // The variable wins over the table, so a test or a proxy can redirect
    // one run without editing the configuration.
    std::optional<std::string> base_url = env_not_blank(row.base_url_variable);
    if (!base_url && table != nullptr && table->base_url) base_url = *table->base_url;
    // Each provider has its own configuration and extension type, so the row id picks the branch.
    // The else branch takes every other id; a third row would need a branch of its own.
    if (std::string_view(row.id) == "openai") {
      auto settings = kelvo_ext_openai_images::OpenAiImagesConfig::make(std::move(key));
      if (base_url) settings = std::move(settings).with_base_url(*base_url);
      builder.install(kelvo_ext_openai_images::OpenAiImagesExtension(std::move(settings)));
    } else {
      auto settings = kelvo_ext_google_images::GoogleImagesConfig::make(std::move(key));
      if (base_url) settings = std::move(settings).with_base_url(*base_url);
      builder.install(kelvo_ext_google_images::GoogleImagesExtension(std::move(settings)));
    }
  }
}

// Takes the record by value because several parts are moved out along the way. A step that reads a
// field has to stay ahead of the step that moves it.
std::shared_ptr<const ext::ExtensionRegistry> build_default_registry(DefaultRegistryConfig config) {
  ext::ExtensionRegistryBuilder builder;
  builder.install(mock_provider::FakeProviderExtension{});
  builder.install(codex_provider::CodexOAuthProviderExtension{});
  // A work tree's top and base, found with a dozen gits, are kept in the
  // data folder so that the next process's first shell call need not ask.
  const std::filesystem::path home = config.home_dir ? *config.home_dir : kelvo_home_dir();
  // The Git extension and the context planner are both given this same path.
  const std::filesystem::path git_state_file = home / "git-state.json";
  builder.install(kelvo_ext_git::GitExtension(git_state_file));
  builder.install(kelvo_ext_fork_vorn::VornForkExtension{});
  // Selects the overload of current_path that does not throw. If the current directory cannot be
  // read, the path is empty and the assembly goes on.
  std::error_code cwd_error;
  builder.install(kelvo_ext_github_review::GithubReviewExtension(
      config.github_review, config.workspace_root ? config.workspace_root->string()
                                                  : std::filesystem::current_path(cwd_error).string()));
  install_inference_providers(builder, config);
  install_platform_extensions(builder, config);
  install_runners(builder);
  install_feature_tools(builder, config);
  if (config.web_search) install_web_search(builder, std::move(*config.web_search));

  // The configured workspace comes first, then the current directory, and "." if that cannot be
  // read, so the steps below have a root to work with.
  std::filesystem::path root;
  if (config.workspace_root) {
    root = *config.workspace_root;
  } else {
    std::error_code ec;
    root = std::filesystem::current_path(ec);
    if (ec) root = ".";
  }
  builtin_tools::install_builtin_tools(builder, root, config.path_scope_workspace, std::move(config.command_shell));
  install_context_planner(builder, root, git_state_file, home / "entrypoint-reads");
  // Comes after the providers, feature tools, web search and built-in tools because it collects
  // their contributors and engines. Moving it up would turn valid tool names in agent definitions
  // into unknown ones.
  if (config.subagents) install_subagents(builder, std::move(*config.subagents));
  if (config.code_index_context) install_code_index_context_provider(builder, root, home);
  install_session_store(builder, std::move(config.session_store_root), home);
  // One read of config.toml serves the memory check, the knowledge store and
  // the image generators; a file that does not load leaves each its defaults.
  std::shared_ptr<const kelvo_config::Config> file_config = std::move(config.file_config);
  // A configuration supplied by the caller is used as it is, and the file is not read again.
  if (!file_config) {
    try {
      file_config = std::make_shared<const kelvo_config::Config>(kelvo_config::load_config());
    } catch (const std::exception&) {
      // the defaults, as said above
    }
  }
  // Called even when the feature is off, with the flag as an argument, while the knowledge store
  // below is installed only when it is on. The raw pointer is null if nothing loaded, and
  // file_config keeps its target alive until this function returns.
  install_memory_and_knowledge(config.memory_and_knowledge, file_config.get());
  if (config.memory_and_knowledge) {
    install_knowledge_store(builder, file_config ? file_config->knowledge : std::nullopt, home);
  }
  // Moves both keys out of the record, which is fine only because install_inference_providers has
  // already read them.
  install_images(builder, std::move(config.openai_api_key), std::move(config.gemini_api_key), file_config.get());

  for (const kelvo_config::ProcessExtensionConfig& entry : config.process_extensions) {
    // Skipped before the entry is converted, so a disabled entry with invalid settings does not
    // stop the assembly.
    if (!process_extension_enabled(entry)) continue;
    kelvo_api::process_extension::ProcessExtensionConfig process_config;
    try {
      process_config = kelvo_base::from_json<kelvo_api::process_extension::ProcessExtensionConfig>(
          kelvo_base::Json(entry.table));
    } catch (const std::exception& error) {
      // The conversion error alone would not tell which of several entries is wrong, so the id
      // from the raw table is put in front.
      throw Error("process extension " + kelvo_base::debug_quote(process_extension_id(entry)) +
                  " has an invalid entry: " + error.what());
    }
    // Relative manifest paths name files beside config.toml.
    builder.install(std::make_shared<kelvo_ext_process_host::ProcessHostExtension>(
        kelvo_ext_process_host::load_process_extension(std::move(process_config), kelvo_config::config_dir())));
  }
  // Supplied extensions go in last, in the caller's order. Subagents have already been set up by
  // then, so tools added here are not among those their definitions can name.
  for (const auto& extension : config.extra_extensions) {
    // Only this extension id is granted the capability, and before its install, so the grant is in
    // place when the extension registers.
    if (extension->manifest().id == "kelvo-ext-mcp") builder.grant_capability("kelvo-ext-mcp", "network.mcp");
    builder.install(extension);
  }
  // build is called on the moved builder, so nothing can be registered after this point and
  // callers share a registry they cannot change.
  return std::move(builder).build();
}

}  // namespace kelvo_extension_host
