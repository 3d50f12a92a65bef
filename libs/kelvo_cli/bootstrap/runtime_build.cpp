/*
 * Turns a parsed configuration and the command line's options into a running runtime. Small
 * helpers pick one setting, copy the keys or word one message, and build_runtime_with_config calls
 * them in a fixed order. It settles policy, profile, provider and model first, then fills two
 * structures side by side: the runtime's settings and the registry's input. Both are moved away
 * near the end, so a value that both need is copied into both before that. Skills and the
 * discovery catalogue come last because they work on the finished runtime.
 */
#include "kelvo_cli/bootstrap/runtime_build.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/compute/sandbox.hpp"
#include "kelvo_cli/bootstrap/provider_keys.hpp"
#include "kelvo_cli/bootstrap/provider_selection.hpp"
#include "kelvo_cli/bootstrap/resolvers.hpp"
#include "kelvo_cli/commands/packages.hpp"
#include "kelvo_cli/commands/stats.hpp"
#include "kelvo_cli/subagents_config.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/tools.hpp"
#include "kelvo_core/hooks/trust.hpp"
#include "kelvo_core/runtime/model_policy.hpp"
#include "kelvo_core/runtime/model_profiles.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_ext_mcp/startup.hpp"
#include "kelvo_extension_host/default_registry.hpp"
#include "kelvo_extension_host/runtime_setup.hpp"
#include "kelvo_skills/context_source.hpp"

namespace kelvo::bootstrap {

using kelvo_base::Error;
namespace rt = kelvo_core::runtime;
namespace hc = kelvo_extension_host::config;

namespace {

// The sink used when the caller passes none. The whole text goes out in one fwrite, which locks
// the stream for the call, so warnings from several threads do not mix within a message.
void write_to_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

kelvo_api::policy_mode::PolicyMode resolve_policy_mode(const kelvo_config::Config& config,
                                                       const args::CliOptions& options) {
  if (options.policy_mode) return *options.policy_mode;
  return kelvo_config::default_policy_mode(config.policy_modes);
}

// Order of choice: the option, then the configured name turned into the enum, then Interactive.
// The result also picks the reliability defaults in the build, so it has to be known before those.
kelvo_api::inference_request::RuntimeProfile resolve_profile(const kelvo_config::Config& config,
                                                             const args::CliOptions& options) {
  if (options.runtime_profile) return *options.runtime_profile;
  if (config.runtime_profile) return kelvo_api::inference_request::runtime_profile_from_str(*config.runtime_profile);
  return kelvo_api::inference_request::RuntimeProfile::Interactive;
}

// The provider lists are taken by value and moved in, while the keys are copied, so the caller's
// ProviderKeys stay usable. The build sets further fields, such as web search and sub-agents,
// afterwards.
hc::DefaultRegistryConfig registry_config(const ProviderKeys& keys, std::vector<hc::InferenceProviderSelection> stock,
                                          std::vector<hc::CustomInferenceProviderConfig> custom) {
  hc::DefaultRegistryConfig out;
  out.inference_providers = std::move(stock);
  out.custom_providers = std::move(custom);
  out.openai_api_key = keys.openai_api_key;
  out.openai_service_tier = keys.openai_service_tier;
  out.gemini_api_key = keys.gemini_api_key;
  out.anthropic_api_key = keys.anthropic_api_key;
  out.claude_code.cli_path = keys.claude_code_cli_path;
  out.claude_code.permission_mode = keys.claude_code_permission_mode;
  out.claude_code.setting_sources = keys.claude_code_setting_sources;
  out.claude_code.workspace_stdio_servers = keys.claude_code_workspace_stdio_servers;
  // Filled by position: the eight values must keep the order of the fields in the registry's
  // Bedrock settings, because a swap of two values of one type would still compile.
  out.bedrock = {keys.bedrock_api_key, keys.aws_access_key_id, keys.aws_secret_access_key, keys.aws_session_token,
                 keys.aws_profile,     keys.aws_region,        keys.bedrock_base_url,      keys.bedrock_force_http1};
  out.xai_api_key = keys.xai_api_key;
  out.xai_base_url = keys.xai_base_url;
  out.openrouter_api_key = keys.openrouter_api_key;
  out.openrouter_base_url = keys.openrouter_base_url;
  out.openrouter_http_referer = keys.openrouter_http_referer;
  out.openrouter_app_title = keys.openrouter_app_title;
  out.openrouter_routing = kelvo_extension_host::openrouter_routing_from_json(keys.openrouter_routing);
  out.kelvo_cloud_api_key = keys.kelvo_cloud_api_key;
  out.kelvo_cloud_base_url = keys.kelvo_cloud_base_url;
  out.kelvo_cloud_web_url = keys.kelvo_cloud_web_url;
  return out;
}

// The ids of config.toml's provider tables, as written.
std::vector<std::string> provider_table_ids(const kelvo_config::Config& config) {
  std::vector<std::string> ids;
  for (const auto& [id, table] : config.providers) ids.push_back(id);
  return ids;
}

// A provider table whose key variable is not set sends its requests without
// a key, and the user saw only the server's 401 for it.
std::optional<std::string> unset_key_variable_warning(const kelvo_config::Config& config, const std::string& provider) {
  for (const auto& [id, table] : config.providers) {
    // The table's id is normalized before the comparison and the argument is not, so the caller
    // has to pass a normalized provider id.
    if (kelvo_api::model_ref::normalize_provider_id(id) != provider) continue;
    // A key written in the table makes the variable irrelevant, and a variable name that is
    // missing or only blanks names nothing to warn about. Each skip goes on to the next table,
    // since a later one may match as well.
    if (trim_nonempty(table.api_key) || !table.api_key_env || kelvo_base::trim(*table.api_key_env).empty()) continue;
    const std::string variable(kelvo_base::trim(*table.api_key_env));
    if (env_nonempty(variable)) continue;
    return "warning: " + variable + ", which api_key_env of [providers." + id +
           "] names, is not set: requests to " + kelvo_base::debug_quote(provider) + " go without an API key\n";
  }
  return std::nullopt;
}

// What to say when the automatic pick found nothing that it can use: the
// last resort (a Codex sign-in that is not there), or a custom provider
// without a key, which the router counts as unavailable.
std::optional<std::string> automatic_pick_unusable(const std::pair<std::string, std::string>& baseline,
                                                   const std::vector<hc::CustomInferenceProviderConfig>& custom) {
  // Usable unless shown otherwise: a baseline that is neither codex nor a custom provider's id
  // passes without a check here.
  bool usable = true;
  if (baseline.first == "codex") {
    std::error_code error;
    // Only the presence of the sign-in file is tested, not its contents. With the error_code
    // overload a missing or unreachable path gives false instead of an exception.
    usable = std::filesystem::is_regular_file(kelvo_codex_auth::Store::make().path(), error);
  }
  for (const hc::CustomInferenceProviderConfig& provider : custom) {
    // A custom provider with the picked id decides by its key alone and replaces the answer above.
    if (provider.id == baseline.first) usable = provider.api_key.has_value();
  }
  if (usable) return std::nullopt;
  return std::string(
      "provider = \"auto\" found no provider with credentials: set ANTHROPIC_API_KEY, OPENAI_API_KEY, "
      "GEMINI_API_KEY or OPENROUTER_API_KEY, sign in with `kelvo auth login codex`, give a custom provider's table "
      "an api_key (or api_key_env), or name a model with --model");
}

// A working folder removed under the shell, or a data folder variable that
// names a file, is said in one line with the path to mend; otherwise every
// store and the workspace failed later with a bare "." or errno text.
void require_usable_folders() {
  std::error_code error;
  (void)std::filesystem::current_path(error);
  // A deleted working folder gives ENOENT. Failures other than these two pass here, and the build
  // then goes on without a workspace.
  if (error && (error.value() == ENOENT || error.value() == ENOTDIR)) {
    // Linux keeps the old path in this link and appends the suffix to it: "/tmp/work (deleted)"
    // has 19 characters, the suffix 10, so resize leaves the 9 of "/tmp/work". If the link cannot
    // be read the string is empty and the message says "(unknown)".
    std::string where = std::filesystem::read_symlink("/proc/self/cwd", error).string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (where.ends_with(kDeleted)) where.resize(where.size() - kDeleted.size());
    throw Error("the working folder " + (where.empty() ? std::string("(unknown)") : where) +
                " no longer exists: cd to a folder that exists and run kelvo again");
  }
  for (const char* variable : {"KELVO_CONFIG_DIR", "KELVO_DATA_DIR"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    const std::filesystem::path folder(value);
    if (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error)) {
      throw Error(std::string(variable) + " names " + folder.string() +
                  ", which is not a folder: point it at a folder (one that does not exist yet is created)");
    }
  }
}

}  // namespace

// Config and options are taken by value because a coroutine's frame then keeps its own copies: the
// body awaits twice, for the sub-agents and for the MCP servers, and references could dangle by
// then.
kelvo_base::Task<BuiltRuntime> build_runtime_with_config(kelvo_config::Config config, args::CliOptions options,
                                                         WarningSink sink) {
  // Captured by the parts that go on starting after the build (MCP servers,
  // the tool catalogue), so it lives in this frame and in their copies.
  const WarningSink warn = sink ? std::move(sink) : WarningSink(write_to_stderr);
  require_usable_folders();
  const std::filesystem::path config_dir = kelvo_config::config_dir();
  ProviderKeys keys = provider_keys(config);
  ResolvedWebSearch web_search = resolve_web_search_config(config.web_search);

  rt::RuntimeConfig settings;
  settings.policy_mode = resolve_policy_mode(config, options);
  if (config.policy_modes) {
    const auto& lists = config.policy_modes->auto_approve;
    // The four lists are assigned by position, in the order default, accept-all, plan, bypass.
    settings.policy_auto_approve = {lists.default_mode, lists.accept_all, lists.plan, lists.bypass};
    settings.plan_blocks_network = config.policy_modes->plan_blocks_network.value_or(false);
  }
  settings.runtime_profile = resolve_profile(config, options);
  if (config.speed_policy) settings.speed_policy = rt::apply_speed_policy_config(settings.speed_policy, *config.speed_policy);
  if (config.speed_policy) settings.eval_deadline_seconds = config.speed_policy->eval_deadline_seconds;
  // The profile's values come first and the [reliability] settings are laid over them; the other
  // order would lose what the file sets.
  settings.reliability = rt::RuntimeReliabilityConfig::for_profile(settings.runtime_profile);
  if (config.reliability) settings.reliability = rt::apply_reliability_config(settings.reliability, *config.reliability);
  std::vector<hc::CustomInferenceProviderConfig> custom = custom_inference_providers(config);
  auto skill_rules = kelvo_extension_host::runtime_setup::skill_rules(config);

  // The default provider and model: a built-in --model, else the configured
  // reference on the built-in backend, else provider and model settings.
  ProviderModel chosen;
  bool named = true;  // a model the user named is never swapped for another provider's
  // A reference with another backend is not an error here: such a --model falls through to the
  // configured reference, and if that is for another backend too, to the separate provider and
  // model settings.
  if (options.model && options.model->backend == "kelvo") {
    chosen = {options.model->provider, options.model->model_id};
  } else if (auto configured = config.default_model_ref(); configured && configured->backend == "kelvo") {
    chosen = {configured->provider, configured->model_id};
  } else {
    chosen = resolve_provider_model(config.provider, config.model);
    named = false;
  }
  // Either half can ask for automatic selection: the provider must be exactly "auto", while the
  // model matches in any letter case, so a model of "Auto" beside a named provider is automatic
  // too.
  const bool automatic =
      chosen.provider == "auto" || (chosen.model && kelvo_base::equals_ignore_ascii_case(*chosen.model, "auto"));
  // Computed even without automatic selection, because the mock warning below also reads it.
  auto baseline = select_initial_auto_baseline(keys, custom);
  if (automatic) chosen = {baseline.first, baseline.second};
  // Kept for the caller in BuiltRuntime and not thrown, so finding no usable provider does not by
  // itself stop the build.
  const std::optional<std::string> unusable_auto =
      automatic ? automatic_pick_unusable(baseline, custom) : std::optional<std::string>();
  // True only when the mock provider was reached with no provider and no model set. A provider =
  // "mock" in the file is a choice and brings no warning; a blank provider counts as unset.
  const bool implicit_mock = !named && chosen.provider == "mock" &&
                             (!config.provider || kelvo_base::trim(*config.provider).empty()) && !config.model;
  if (implicit_mock) {
    if (auto line = mock_answers_warning(baseline)) warn(*line);
  }
  // A result means that the chosen provider is not registered, and carries a replacement. For a
  // model the user named this is an error; for an automatic pick, or one from the provider and
  // model settings, it is a warning and a swap. Under automatic selection `named` may still be
  // true, hence the second test.
  if (auto repair = repair_unregistered_default_provider(chosen.provider, keys, custom)) {
    if (named && !automatic) throw Error(missing_provider_credentials(chosen.provider, provider_table_ids(config)));
    warn("warning: default provider " + kelvo_base::debug_quote(chosen.provider) + " is not registered; using " +
         kelvo_base::debug_quote(repair->provider) + "\n");
    chosen = {repair->provider, repair->model};
  }
  // Asked after the repair, so that it concerns the provider that will be used.
  if (auto line = unset_key_variable_warning(config, chosen.provider)) warn(*line);
  // This local copy is needed because settings is moved into the runtime before the label is taken
  // from `model`. Without a configured model, the mock provider gets "mock" and any other provider
  // the fixed default.
  std::string model = chosen.model ? *chosen.model : (chosen.provider == "mock" ? "mock" : "gpt-6.1-sol");
  settings.provider = chosen.provider;
  settings.model = model;
  settings.reasoning = config.reasoning;
  settings.model_context_window = config.model_context_window;
  settings.auto_compact_token_limit = config.auto_compact_token_limit;

  // The router section is resolved with the final provider and model, after any repair. The id and
  // the switch are read out here, before `router` is moved into the registry input.
  kelvo_config::InferenceRouterConfig router =
      resolve_effective_inference_router_config(config.inference_router, automatic, chosen.provider, model);
  auto [router_id, router_enabled] = resolve_inference_router_config(router);
  settings.inference_router = {router_id, router_enabled};

  // Sub-agents: the swarm limits, and the definition files when [subagents]
  // is enabled (a loader error stops the build).
  std::optional<kelvo_config::SubagentsConfig> subagents_section = config.subagents;
  kelvo_api::subagents::swarm::AgentSwarmConfig swarm = kelvo_config::resolve_agent_swarm_config(config.agent_swarm);
  auto subagents_resolving = resolve_subagents_config(std::move(subagents_section), swarm);
  hc::DefaultSubagentsConfig subagents = co_await std::move(subagents_resolving);

  // Per-model settings; map order decides which bad edit tool is named first.
  for (const auto& [ref, model_config] : config.models) {
    // A blank edit tool counts as unset. The name is trimmed and validated before it is stored, so
    // a bad one stops the build here and not at a later turn.
    if (model_config.edit_tool && !kelvo_base::trim(*model_config.edit_tool).empty()) {
      std::string tool(kelvo_base::trim(*model_config.edit_tool));
      rt::model_policy::validate_edit_tool(tool);
      settings.model_edit_tools[ref] = std::move(tool);
    }
    if (model_config.parallel_tool_calls) settings.model_parallel_tool_calls[ref] = *model_config.parallel_tool_calls;
  }
  if (!config.model_profiles.empty()) {
    std::map<kelvo_api::model_ref::ModelRef, rt::ModelHarnessProfileOverride> overrides;
    for (const auto& [ref, profile] : config.model_profiles) {
      overrides.emplace(ref, rt::ModelHarnessProfileOverride::from_config(profile));
      if (profile.auto_compact_token_limit) {
        settings.model_auto_compact_token_limits[ref] = *profile.auto_compact_token_limit;
      }
    }
    settings.model_profiles = rt::model_profiles::resolve_model_profiles(overrides);
  }

  hc::DefaultNotificationsConfig notifications = resolve_notifications_config(config.notifications);
  settings.remote_runner_destination = resolve_remote_runner_destination(config.remote_runners);
  settings.tool_search = resolve_tool_search_config(config.tool_search);
  for (const auto& [key, provider] : config.providers) {
    if (provider.tool_search) settings.provider_tool_search[key] = tool_search_overlay(*provider.tool_search);
  }
  for (const auto& [ref, model_config] : config.models) {
    if (model_config.tool_search) settings.model_tool_search[ref] = tool_search_overlay(*model_config.tool_search);
  }
  if (config.sessions) resolve_session_store_config(config.sessions->store);
  const bool workspace_scope =
      resolve_tool_path_scope(config.tools ? std::optional<std::string>(config.tools->path_scope) : std::nullopt);
  settings.command_shell = resolve_command_shell(config.tools);
  settings.tool_allowlist = resolve_tool_allowlist(config.tools);
  std::string warnings;
  resolve_browser_use_config(config.browser_use, options.browser_use, warnings);
  // The settled mode is tested, so bypass chosen on the command line counts too. An unset
  // warn_on_bypass compares unequal to true, so the line appears only when the file asks for it.
  if (settings.policy_mode == kelvo_api::policy_mode::PolicyMode::Bypass && config.policy_modes &&
      config.policy_modes->warn_on_bypass == true) {
    warnings += "warning: bypass policy mode is active; tool approvals are auto-approved\n";
  }
  if (!warnings.empty()) warn(warnings);
  settings.hosted_web_search = web_search.hosted;

  std::error_code cwd_error;
  // require_usable_folders has refused a deleted folder, yet the path can still fail for another
  // reason, such as a parent that may not be read. cwd_error then stands for "no workspace" in
  // every later use of cwd.
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);

  // A distribution's own provider list replaces the stock one whole. value_or evaluates its
  // argument first, so the stock list is built in either case.
  std::vector<hc::InferenceProviderSelection> stock =
      hc::distribution_inference_providers().value_or(stock_inference_providers(keys));
  // Must run before `custom` is moved into the registry input. Providers without chat_completions
  // get no budget, and a context window that is not set is stored as 0.
  for (const hc::CustomInferenceProviderConfig& provider : custom) {
    if (!provider.chat_completions) continue;
    settings.custom_chat_provider_budgets[provider.id] =
        rt::CustomChatProviderBudget{provider.tool_allowlist, provider.context_window.value_or(0)};
  }
  hc::DefaultRegistryConfig registry_input = registry_config(keys, std::move(stock), std::move(custom));
  registry_input.web_search = std::move(web_search.external);
  registry_input.inference_router = std::move(router);
  registry_input.command_shell = settings.command_shell;
  registry_input.path_scope_workspace = workspace_scope;
  registry_input.notifications = std::move(notifications);
  registry_input.cua = config.cua;
  registry_input.github_review = kelvo_extension_host::github_review_config(config.review);
  // Installed, approved packages launch their process extensions too.
  registry_input.process_extensions = commands::merged_process_extensions(
      config.process_extensions, cwd_error ? std::nullopt : std::optional<std::filesystem::path>(cwd),
      warn);
  registry_input.extra_extensions = hc::distribution_extensions();
  registry_input.extra_extensions =
      stats::extensions_with_usage_analytics(std::move(registry_input.extra_extensions), config.analytics);
  {
    // The MCP servers of the MCP files (the configuration folder's stdio
    // servers started); their tools join as each server lists them, and a
    // turn's first request waits for them no longer than their start-up
    // limits.
    auto mcp_servers = kelvo_ext_mcp::mcp_servers_from_files(
        config_dir, cwd_error ? std::nullopt : std::optional<std::filesystem::path>(cwd));
    // The hosted sandbox service joins when the user has its key.
    compute::add_hosted_sandbox_server(mcp_servers);
    auto starting = kelvo_ext_mcp::start_mcp_extension(std::move(mcp_servers), warn);
    if (auto mcp = co_await std::move(starting)) registry_input.extra_extensions.push_back(std::move(mcp));
  }
  registry_input.subagents = std::move(subagents);
  // A copy, not a move: review and media are still read from config below.
  registry_input.file_config = std::make_shared<const kelvo_config::Config>(config);
  if (!cwd_error) registry_input.workspace_root = cwd;
  auto registry = kelvo_extension_host::build_default_registry(std::move(registry_input));

  if (!cwd_error) settings.workspace = cwd;
  if (options.trust_workspace && !cwd_error) kelvo_core::hooks::trust_workspace(cwd);
  settings.external_tool_timeout_seconds = external_tool_timeout_seconds();
  settings.team_data_dir = config_dir / "teams";
  settings.state_dir = config_dir;
  if (config.review) settings.review = {config.review->default_publisher, config.review->model};
  if (config.media) {
    settings.media_generation.max_read_bytes = config.media->max_read_bytes;
    if (config.media->artifacts_dir) settings.media_generation.artifacts_dir = *config.media->artifacts_dir;
    if (const auto& images = config.media->image_generation) {
      settings.media_generation.default_provider = images->default_provider;
      settings.media_generation.default_model = images->default_model;
      // These two fallbacks, 4 and 16, apply only when an image_generation table is present;
      // without one the fields keep the values they had.
      settings.media_generation.max_outputs = images->max_outputs.value_or(4);
      settings.media_generation.max_input_images = images->max_input_images.value_or(16);
    }
  }
  BuiltRuntime built;
  built.runtime = rt::Runtime::create(std::move(registry), std::move(settings));
  auto skills = kelvo_extension_host::runtime_setup::workspace_skills(
      cwd_error ? std::nullopt : std::optional<std::filesystem::path>(cwd), skill_rules);
  // Skills have to be set before the catalogue starts, because it takes the runtime's skills
  // snapshot as input; started earlier it would work from the set held before this call.
  built.runtime->set_skills({std::move(skills.skills), std::move(skills.diagnostics)});
  built.runtime->set_skill_context_source(kelvo_skills::context_source::make());
  built.catalog = std::make_shared<kelvo_extension_host::runtime_setup::DiscoveryCatalogBuild>(
      kelvo_extension_host::runtime_setup::start_discovery_catalog(built.runtime->registry(),
                                                               built.runtime->skills_snapshot().skills,
                                                               warn,
                                                               built.runtime->workspace(),
                                                               built.runtime->tool_registry().late()));
  built.model_label = automatic ? "auto" : model;
  built.unusable_auto = unusable_auto;
  co_return built;
}

}  // namespace kelvo::bootstrap
