/*
 * Turns optional config sections and environment variables into the settings a run works with. The
 * resolvers keep no shared state: each takes its section, falls back to defaults when it is
 * absent, and mostly throws an Error naming the setting when a value is not accepted. A few are
 * lenient instead, dropping an unknown word or adding a warning. Text is trimmed and mostly
 * lower-cased before it is compared, so case and outer spaces rarely matter. Values written in the
 * config win over those from the environment.
 */
#include "kelvo_cli/bootstrap/resolvers.hpp"

#include "kelvo_api/command_shell.hpp"
#include "kelvo_base/decimal.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/bootstrap/provider_keys.hpp"
#include "kelvo_config/config.hpp"

namespace kelvo::bootstrap {

using kelvo_api::inference_request::HostedWebSearchMode;
using kelvo_base::Error;
namespace hc = kelvo_extension_host::config;

namespace {

// Removes dashes and underscores as well as case and outer spaces, so " Open_AI " becomes
// "openai". Words compared with the result must therefore be written without separators.
std::string mode_word(std::string_view text) {
  std::string out;
  for (char c : kelvo_base::trim(text)) {
    if (c != '-' && c != '_') out += kelvo_base::ascii_lower(c);
  }
  return out;
}

// Fills one search service, with each table value tried before its variable. Blank text counts as
// missing in both places. A service without a key is returned as it is, not refused.
hc::DefaultWebSearchProviderConfig resolve_service(const kelvo_config::WebSearchProviderConfig& table,
                                                   std::string_view key_variable, std::string_view url_variable,
                                                   std::optional<std::string_view> project_variable,
                                                   const kelvo_config::EnvLookup& env) {
  hc::DefaultWebSearchProviderConfig out;
  out.api_key = trim_nonempty(table.api_key);
  // A variable named by api_key_env replaces the standard one instead of being tried before it: if
  // the named variable is empty, key_variable is not consulted.
  if (!out.api_key) out.api_key = env_nonempty(table.api_key_env ? *table.api_key_env : std::string(key_variable), env);
  out.base_url = trim_nonempty(table.base_url);
  if (!out.base_url) out.base_url = env_nonempty(url_variable, env);
  out.project = trim_nonempty(table.project);
  if (!out.project) {
    // The same replacement rule holds for the project. A service that passes no project_variable
    // gets a project only from its own table.
    if (table.project_env) {
      out.project = env_nonempty(*table.project_env, env);
    } else if (project_variable) {
      out.project = env_nonempty(*project_variable, env);
    }
  }
  out.search_depth = trim_nonempty(table.search_depth);
  out.mode = trim_nonempty(table.mode);
  out.enabled = table.enabled;
  out.debug_raw_response = table.debug_raw_response;
  return out;
}

}  // namespace

// The answer is either a hosted mode, with external left empty, or a filled external
// configuration. The mode is judged first, and the provider decides between hosted and external
// only when no mode is set.
ResolvedWebSearch resolve_web_search_config(const std::optional<kelvo_config::WebSearchConfig>& section,
                                            const kelvo_config::EnvLookup& env) {
  ResolvedWebSearch out;
  if (!section) return out;
  bool external = false;
  if (section->mode) {
    std::string mode = mode_word(*section->mode);
    if (mode == "off" || mode == "none" || mode == "false" || mode == "disabled") {
      out.hosted = HostedWebSearchMode::Disabled;
      return out;
    }
    // These words keep the default result, so "cached" selects whatever hosted mode a fresh
    // ResolvedWebSearch carries.
    if (mode == "codex" || mode == "hosted" || mode == "native" || mode == "cached") return out;
    if (mode == "live") {
      out.hosted = HostedWebSearchMode::Live;
      return out;
    }
    if (mode != "external" && mode != "local" && mode != "router") {
      throw Error("unsupported web_search.mode " + kelvo_base::debug_quote(mode) +
                  "; expected codex, hosted, cached, live, external, or disabled");
    }
    external = true;
  } else if (!section->provider) {
    // With neither mode nor provider, a disabled section turns hosted search off. An enabled one
    // goes on to build the external configuration, and since external stays false, the default
    // service kind is kept.
    if (!section->enabled) {
      out.hosted = HostedWebSearchMode::Disabled;
      return out;
    }
  } else {
    std::string word = mode_word(*section->provider);
    if (word == "codex" || word == "openai" || word == "hosted" || word == "native") return out;
    external = true;
  }
  hc::DefaultWebSearchConfig config;
  // This name is only trimmed and lower-cased, so the spellings with an underscore or a dot have
  // to be listed one by one. The hosted names were tested only when no mode was set: mode
  // "external" with provider "openai" ends in the error below.
  if (external && section->provider) {
    std::string name = kelvo_base::to_ascii_lower(kelvo_base::trim(*section->provider));
    if (name == "firecrawl") {
      config.provider = hc::WebSearchProviderKind::Firecrawl;
    } else if (name == "perplexity") {
      config.provider = hc::WebSearchProviderKind::Perplexity;
    } else if (name == "tavily") {
      config.provider = hc::WebSearchProviderKind::Tavily;
    } else if (name == "parallel" || name == "parallel.ai" || name == "parallel_ai") {
      config.provider = hc::WebSearchProviderKind::Parallel;
    } else if (name == "synthetic" || name == "synthetic_ai" || name == "synthetic.new") {
      config.provider = hc::WebSearchProviderKind::Synthetic;
    } else {
      throw Error("unsupported web_search provider " + kelvo_base::debug_quote(*section->provider) +
                  "; expected firecrawl, perplexity, tavily, parallel, or synthetic");
    }
  }
  // The settings of all five services are resolved whichever one was chosen, so the result carries
  // the keys of the others too.
  config.firecrawl = resolve_service(section->firecrawl, "FIRECRAWL_API_KEY", "FIRECRAWL_BASE_URL", std::nullopt, env);
  config.perplexity =
      resolve_service(section->perplexity, "PERPLEXITY_API_KEY", "PERPLEXITY_BASE_URL", std::nullopt, env);
  config.tavily = resolve_service(section->tavily, "TAVILY_API_KEY", "TAVILY_BASE_URL", "TAVILY_PROJECT", env);
  config.parallel = resolve_service(section->parallel, "PARALLEL_API_KEY", "PARALLEL_BASE_URL", std::nullopt, env);
  config.synthetic = resolve_service(section->synthetic, "SYNTHETIC_API_KEY", "SYNTHETIC_BASE_URL", std::nullopt, env);
  // A second variable for Synthetic, tried after its table and the first variable have given no
  // key. It applies even when api_key_env named another variable.
  if (!config.synthetic.api_key) config.synthetic.api_key = env_nonempty("KELVO_SYNTHETIC_API_KEY", env);
  config.timeout_seconds = section->timeout_seconds;
  config.max_results = section->max_results;
  config.namespaced_tools = section->namespaced_tools;
  config.enabled = true;
  out.external = std::move(config);
  return out;
}

// An unknown name is not an error but becomes a custom kind under its normalized form, so
// "Build-Done" yields Custom with "build_done". Blank text throws. The fixed kinds carry an empty
// custom name.
hc::NotificationKind parse_notification_kind(std::string_view text) {
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.empty()) throw Error("notification kind cannot be empty");
  std::string name;
  for (char c : trimmed) name += c == '-' ? '_' : kelvo_base::ascii_lower(c);
  if (name == "needs_input") return {hc::NotificationKindName::NeedsInput, {}};
  if (name == "turn_idle") return {hc::NotificationKindName::TurnIdle, {}};
  if (name == "task_completed") return {hc::NotificationKindName::TaskCompleted, {}};
  if (name == "task_failed") return {hc::NotificationKindName::TaskFailed, {}};
  return {hc::NotificationKindName::Custom, std::move(name)};
}

hc::DefaultNotificationsConfig resolve_notifications_config(
    const std::optional<kelvo_config::NotificationsConfig>& section) {
  hc::DefaultNotificationsConfig out;
  if (!section) return out;
  if (!section->kinds.empty()) {
    // Configured kinds replace the default ones. Without this clear they would be added to them,
    // and a user could not narrow the list. An empty list in the section keeps the defaults.
    out.kinds.clear();
    for (const std::string& kind : section->kinds) out.kinds.push_back(parse_notification_kind(kind));
  }
  out.enabled = section->enabled;
  out.terminal = section->terminal.enabled;
  out.desktop = section->desktop.enabled;
  return out;
}

// A shell name that normalize_command_shell does not recognise falls back to the default shell
// without a message.
std::string resolve_command_shell(const std::optional<kelvo_config::ToolsConfig>& section) {
  if (section && section->shell) {
    if (auto shell = kelvo_api::command_shell::normalize_command_shell(*section->shell)) return *shell;
  }
  return kelvo_api::command_shell::default_command_shell();
}

// Blank entries are dropped; order and duplicates are kept. An absent section and a list of blanks
// both give an empty result.
std::vector<std::string> resolve_tool_allowlist(const std::optional<kelvo_config::ToolsConfig>& section) {
  std::vector<std::string> out;
  if (!section) return out;
  for (const std::string& entry : section->allowlist) {
    std::string_view trimmed = kelvo_base::trim(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// True means tools are confined to the workspace. An unset value gives false, but a blank one
// matches neither group and throws.
bool resolve_tool_path_scope(const std::optional<std::string>& path_scope) {
  if (!path_scope) return false;
  std::string value = kelvo_base::to_ascii_lower(kelvo_base::trim(*path_scope));
  if (value == "global" || value == "filesystem" || value == "unrestricted") return false;
  if (value == "repo" || value == "root" || value == "workspace" || value == "workspace-only") return true;
  throw Error("invalid tools.path_scope " + kelvo_base::debug_quote(*path_scope) + "; expected global or workspace");
}

// Purely a check: it returns normally when the JSONL store is wanted or nothing is set, and throws
// otherwise. The two database names get their own message, so that a valid name is not reported as
// a misspelling.
void resolve_session_store_config(const std::optional<std::string>& store) {
  if (!store || kelvo_base::trim(*store).empty()) return;
  std::string value = kelvo_base::to_ascii_lower(kelvo_base::trim(*store));
  if (value == "jsonl" || value == "jsonl-thread-store") return;
  if (value == "mysql" || value == "mysql-session") {
    throw Error("the mysql session store is not built into this Kelvo distribution");
  }
  if (value == "postgres" || value == "postgres-session") {
    throw Error("the postgres session store is not built into this Kelvo distribution");
  }
  throw Error("unsupported sessions.store " + kelvo_base::debug_quote(value) +
              "; expected 'jsonl', 'postgres', or 'mysql'");
}

// Asking for the feature, by the section or by the requested flag, does not stop the run. The line
// is appended, so warnings collected earlier stay in place.
void resolve_browser_use_config(const std::optional<kelvo_config::BrowserUseConfig>& section, bool requested,
                                std::string& warnings) {
  if (requested || (section && section->enabled)) {
    warnings += "warning: browser-use is not built into this Kelvo distribution\n";
  }
}

// Unset or blank gives 300 seconds. A value that does not parse throws instead of quietly using
// that default.
std::uint64_t external_tool_timeout_seconds(const kelvo_config::EnvLookup& env) {
  std::optional<std::string> value = env_nonempty("KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS", env);
  if (!value) return 300;
  try {
    return kelvo_base::parse_unsigned(*value);
  } catch (const Error& e) {
    // The parser's own message does not know where the text came from, so the variable name and
    // the offending value are put in front of it.
    throw Error("KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS must be a whole number of seconds, got " +
                kelvo_base::debug_quote(*value) + ": " + e.what());
  }
}

// A section is returned untouched unless automatic is set. In the remaining cases, including a
// missing section, the result is an enabled router whose gaps are filled from the provider and
// model passed in.
kelvo_config::InferenceRouterConfig resolve_effective_inference_router_config(
    const std::optional<kelvo_config::InferenceRouterConfig>& section, bool automatic, const std::string& provider,
    const std::string& model) {
  if (section && !automatic) return *section;
  kelvo_config::InferenceRouterConfig out = section ? *section : kelvo_config::InferenceRouterConfig{};
  out.enabled = true;
  if (!out.router || kelvo_base::trim(*out.router).empty()) out.router = "local";
  // Both halves are replaced when either is missing, so a configured model is not paired with a
  // provider it was not written for. With only baseline_model "m" set and the arguments "openai"
  // and "x", the baseline becomes openai and x.
  if (!out.baseline_provider || !out.baseline_model) {
    out.baseline_provider = provider;
    out.baseline_model = model;
  }
  // An auto_frontier that is already present keeps its value, even false. An extension that is
  // neither null nor an object is left alone, as there is nowhere to add the key.
  if (out.extension.is_null()) {
    out.extension = kelvo_base::Json{{"auto_frontier", true}};
  } else if (auto* object = out.extension.if_object(); object != nullptr && !object->contains("auto_frontier")) {
    object->push_back_new("auto_frontier", kelvo_base::Json(true));
  }
  return out;
}

// Returns the router name and whether routing is on. A disabled section is not checked further, so
// incomplete settings in it do no harm until it is enabled.
std::pair<std::optional<std::string>, bool> resolve_inference_router_config(
    const std::optional<kelvo_config::InferenceRouterConfig>& section) {
  if (!section || !section->enabled) return {std::nullopt, false};
  std::optional<std::string> router = trim_nonempty(section->router);
  if (!router) throw Error("inference_router.enabled requires inference_router.router");
  const bool has_provider = section->baseline_provider.has_value();
  const bool has_model = section->baseline_model.has_value();
  // The baseline is all or nothing: leaving out both halves is accepted, while a lone provider, a
  // lone model or a blank half throws. The presence of both is settled first, which is why both
  // optionals can be dereferenced here.
  if (has_provider != has_model || (has_provider && (kelvo_base::trim(*section->baseline_provider).empty() ||
                                                     kelvo_base::trim(*section->baseline_model).empty()))) {
    throw Error("inference_router baseline requires both baseline_provider and baseline_model");
  }
  return {std::move(router), true};
}

// An unknown word gives nothing instead of an error, which leaves the decision to the caller.
std::optional<kelvo_api::inference_request::ToolSearchMode> parse_tool_search_mode(std::string_view text) {
  using kelvo_api::inference_request::ToolSearchMode;
  std::string value = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (value == "explicit" || value == "off" || value == "disabled") return ToolSearchMode::Explicit;
  if (value == "auto") return ToolSearchMode::Auto;
  if (value == "native" || value == "provider_native" || value == "provider-native") return ToolSearchMode::ProviderNative;
  return std::nullopt;
}

std::optional<kelvo_api::inference_request::ToolSearchProviderVariant> parse_tool_search_provider_variant(
    std::string_view text) {
  using kelvo_api::inference_request::ToolSearchProviderVariant;
  std::string value = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (value == "default" || value == "auto") return ToolSearchProviderVariant::Default;
  if (value == "regex") return ToolSearchProviderVariant::Regex;
  if (value == "bm25") return ToolSearchProviderVariant::Bm25;
  return std::nullopt;
}

// An overlay holds only what the section sets. A mode or variant word that is not recognised
// leaves its field empty, just as if it had not been written.
kelvo_api::inference_request::ToolSearchConfigOverlay tool_search_overlay(const kelvo_config::ToolSearchConfig& section) {
  kelvo_api::inference_request::ToolSearchConfigOverlay out;
  if (section.mode) out.mode = parse_tool_search_mode(*section.mode);
  out.max_catalog_items = section.max_catalog_items;
  out.include_mcp = section.include_mcp;
  out.include_skills = section.include_skills;
  out.fallback_to_explicit_tools = section.fallback_to_explicit_tools;
  if (section.provider_variant) out.provider_variant = parse_tool_search_provider_variant(*section.provider_variant);
  return out;
}

kelvo_api::inference_request::ToolSearchConfig resolve_tool_search_config(
    const std::optional<kelvo_config::ToolSearchConfig>& section) {
  kelvo_api::inference_request::ToolSearchConfig out;
  // The overlay is laid over the built-in defaults, so a field the section leaves out keeps its
  // default.
  if (section) tool_search_overlay(*section).apply_to(out);
  return out;
}

// Walks nested objects and arrays and throws at the first key that looks like a secret. Only key
// names are judged, not values. The match is on parts of a name, so "max_tokens" is refused just
// like "token".
void reject_secret_like_runner_config(std::string_view destination, const kelvo_base::Json& value) {
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      std::string lowered = kelvo_base::to_ascii_lower(member.first);
      if (lowered.find("secret") != std::string::npos || lowered.find("token") != std::string::npos ||
          lowered.find("api_key") != std::string::npos) {
        // The message gives the key but not its value, so a secret does not end up in the error
        // text.
        throw Error("remote runner destination `" + std::string(destination) + "` config key `" + member.first +
                    "` looks secret-like; use secret_env instead");
      }
      reject_secret_like_runner_config(destination, member.second);
    }
  } else if (const auto* array = value.if_array()) {
    for (const kelvo_base::Json& element : *array) reject_secret_like_runner_config(destination, element);
  }
}

// Returns nothing while remote runners are off. Once they are enabled, a missing or incomplete
// destination is an error, so that work does not quietly run somewhere else.
std::optional<kelvo_api::remote_runner::RunnerDestination> resolve_remote_runner_destination(
    const std::optional<kelvo_config::RemoteRunnersConfig>& section) {
  if (!section || !section->enabled) return std::nullopt;
  if (!section->default_destination || kelvo_base::trim(*section->default_destination).empty()) {
    throw Error("remote_runners.enabled requires default_destination");
  }
  const std::string& name = *section->default_destination;
  // The name is looked up untrimmed, so it has to match the table key exactly, outer spaces
  // included.
  auto it = section->destinations.find(name);
  kelvo_api::remote_runner::RunnerDestination out;
  out.id = name;
  if (it == section->destinations.end()) {
    // The name unix-local works without a table and then has no extra config. If a table of that
    // name exists, the table is used instead and must name its provider.
    if (name != "unix-local") {
      throw Error("unknown remote runner destination `" + name + "`; define [remote_runners.destinations." + name +
                  "]");
    }
    out.provider_id = "unix-local";
    return out;
  }
  const kelvo_config::RemoteRunnerDestinationConfig& entry = it->second;
  if (kelvo_base::trim(entry.provider).empty()) {
    throw Error("remote runner destination `" + name + "` requires provider");
  }
  // Both sides of each entry must hold text. The check sees only what is written in the config; it
  // does not look up whether a named variable is set.
  for (const auto& [key, value] : entry.secret_env) {
    if (kelvo_base::trim(key).empty() || kelvo_base::trim(value).empty()) {
      throw Error("remote runner destination `" + name + "` has an empty secret env reference");
    }
  }
  // Runs before the config is copied into the result, so a destination that is returned has passed
  // the key check at each nesting level.
  reject_secret_like_runner_config(name, entry.config);
  out.provider_id = entry.provider;
  out.config = entry.config;
  return out;
}

// Expands only a leading "~" that stands alone or is followed by a slash; "~name/x" comes back
// unchanged. Without HOME the path is also returned as it was.
std::filesystem::path expand_tilde(const std::filesystem::path& path, const kelvo_config::EnvLookup& env) {
  std::string text = kelvo_base::from_utf8_lossy(path.string());
  if (text == "~" || text.starts_with("~/")) {
    auto home = env("HOME");
    if (!home) return path;
    // Sizes 1 and 2 are "~" and "~/", which mean the home folder itself. For "~/a/b" the first two
    // characters are dropped to leave "a/b"; keeping the slash would make the right side absolute,
    // and joining would then discard the home folder.
    return text.size() <= 2 ? std::filesystem::path(*home) : std::filesystem::path(*home) / text.substr(2);
  }
  return path;
}

}  // namespace kelvo::bootstrap
