/*
 * Decides which inference providers a run can use and which provider and model it starts on, from
 * collected keys, parsed config and an environment lookup passed in as a function. Config tables
 * become custom provider entries first, since the automatic baseline and the repair of a default
 * provider both take that list. The baseline and the repair end on the same last-resort pair,
 * which the mock warning recognises by comparing strings. The last functions turn a failed choice
 * into text saying what to set, and one overload builds on the wording of the other.
 */
#include "kelvo_cli/bootstrap/provider_selection.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/credential_env.hpp"
#include "kelvo_config/nearest.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"

namespace kelvo::bootstrap {

using Env = kelvo_config::EnvLookup;
using Selection = InferenceProviderSelection;

namespace {

// Ids that a config table cannot claim: custom_inference_providers skips a table whose normalized
// id is listed here. The id kimi-code is not in the list, so the repair step tests for it by name.
constexpr std::string_view kBuiltinIds[] = {
    "xai",        "auto",        "mock",         "codex",       "openai",      "gemini",
    "vertex",     "cursor",      "hopper",       "bedrock",     "opencode",    "deepseek",
    "anthropic",  "supergrok",   "fireworks",    "synthetic",   "openrouter",  "claude-code",
    "opencode-go", "kelvo-cloud", "xiaomi-mimo", "openai-speech", "google-speech", "xiaomi-mimo-token-plan"};

// A variable that holds only whitespace counts as unset.
bool set_not_blank(const Env& env, std::string_view name) {
  auto value = env(name);
  return value && !kelvo_base::trim(*value).empty();
}

// The error_code overload turns a missing path or a denied lookup into false instead of an
// exception, so probing several places can simply carry on.
bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// An access key id counts only together with its secret, while a profile, a region, a base URL or
// a Bedrock key is enough alone.
bool bedrock_configured(const ProviderKeys& keys) {
  return keys.bedrock_api_key || (keys.aws_access_key_id && keys.aws_secret_access_key) || keys.aws_profile ||
         keys.aws_region || keys.bedrock_base_url;
}

// Covers credentials that AWS supplies through the surroundings, such as a container role or a web
// identity token. Only the presence of the variable is tested; the file or address it names is not
// opened here.
bool bedrock_ambient(const Env& env) {
  for (std::string_view name :
       {"AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"}) {
    if (set_not_blank(env, name)) return true;
  }
  return false;
}

// The comparison is exact, and custom_inference_providers stores normalized ids, so the id passed
// in has to be normalized as well.
bool has_custom(const std::vector<CustomInferenceProviderConfig>& custom, std::string_view id) {
  return std::any_of(custom.begin(), custom.end(), [&](const auto& c) { return c.id == id; });
}

// A configured CLI path is taken at its word, without looking at the disk. Otherwise the folders
// of PATH are searched for a regular file named claude; symbolic links are followed, so a link to
// one counts.
bool claude_code_installed(const ProviderKeys& keys, const Env& env) {
  if (keys.claude_code_cli_path && !kelvo_base::trim(*keys.claude_code_cli_path).empty()) return true;
  auto path = env("PATH");
  if (!path) return false;
  for (std::string_view folder : kelvo_base::split(*path, ":")) {
    // On POSIX an empty PATH entry means the current directory. Skipping it keeps a file called
    // claude in the working directory from counting as an installation.
    if (!folder.empty() && regular_file_exists(std::filesystem::path(std::string(folder)) / "claude")) return true;
  }
  return false;
}

// Looks for evidence of a login from the cheapest source to the dearest: variables, the collected
// key, then credential files. A CLAUDE_CONFIG_DIR without the file does not end the search; the
// folder under HOME is still tried.
bool claude_code_credentials(const ProviderKeys& keys, const Env& env) {
  if (set_not_blank(env, "ANTHROPIC_API_KEY") || set_not_blank(env, "CLAUDE_CODE_OAUTH_TOKEN")) return true;
  if (keys.anthropic_api_key) return true;
  if (auto dir = env("CLAUDE_CONFIG_DIR"); dir && regular_file_exists(std::filesystem::path(*dir) / ".credentials.json")) {
    return true;
  }
  auto home = env("HOME");
  return home && regular_file_exists(std::filesystem::path(*home) / ".claude" / ".credentials.json");
}

}  // namespace

// The result follows the order of the tests below, not a user preference, and holds Bedrock at
// most once.
std::vector<Selection> stock_inference_providers(const ProviderKeys& keys, const Env& env) {
  std::vector<Selection> out;
  if (keys.anthropic_api_key) out.push_back(Selection::Anthropic);
  if (keys.openai_api_key) out.push_back(Selection::OpenAi);
  if (keys.gemini_api_key) out.push_back(Selection::Gemini);
  if (keys.google_application_credentials || keys.vertex_credentials_json) out.push_back(Selection::Vertex);
  if (bedrock_configured(keys)) out.push_back(Selection::Bedrock);
  if (keys.xai_api_key) out.push_back(Selection::Xai);
  if (keys.kimi_code_api_key || env("KIMI_CODE_API_KEY") || env("KELVO_KIMI_CODE_API_KEY")) {
    out.push_back(Selection::KimiCode);
  }
  // Ambient Bedrock is tried last and only if the keys did not add it already. With an xAI key and
  // a region the list is Bedrock, Xai; with an xAI key and only a web identity token file it is
  // Xai, Bedrock.
  if (std::find(out.begin(), out.end(), Selection::Bedrock) == out.end() && bedrock_ambient(env)) {
    out.push_back(Selection::Bedrock);
  }
  return out;
}

// Exact, case-sensitive match, so ids typed by a user need normalizing before they get here.
bool is_builtin_provider_id(std::string_view id) {
  return std::find(std::begin(kBuiltinIds), std::end(kBuiltinIds), id) != std::end(kBuiltinIds);
}

// Builds one entry for each config table that has its own id and a usable base URL; other tables
// are passed over silently. A table without a key is still listed, with api_key left empty.
std::vector<CustomInferenceProviderConfig> custom_inference_providers(const kelvo_config::Config& config,
                                                                      const Env& env) {
  std::vector<CustomInferenceProviderConfig> out;
  for (const auto& [key, table] : config.providers) {
    // Normalizing comes before the built-in test, so another spelling of a built-in id that
    // normalizes to it cannot slip in as a custom provider.
    std::string id = kelvo_api::model_ref::normalize_provider_id(key);
    if (is_builtin_provider_id(id)) continue;
    std::optional<std::string> base_url = trim_nonempty(table.base_url);
    if (!base_url) continue;
    CustomInferenceProviderConfig custom;
    custom.id = id;
    custom.display_name = id;
    custom.base_url = std::move(*base_url);
    custom.api_key = trim_nonempty(table.api_key);
    // The variable is read only when the table holds no key of its own, so a literal api_key wins
    // over api_key_env.
    if (!custom.api_key && table.api_key_env) custom.api_key = env_nonempty(*table.api_key_env, env);
    custom.models = table.models;
    custom.tool_allowlist = table.tool_allowlist;
    custom.context_window = table.context_window;
    custom.external_web_access = table.capabilities.external_web_access.value_or(false);
    custom.remote_compaction =
        table.capabilities.remote_compaction == kelvo_api::inference_engine::RemoteCompaction::V2;
    custom.chat_completions = table.protocol == kelvo_config::CustomProviderProtocol::ChatCompletions;
    out.push_back(std::move(custom));
  }
  return out;
}

// Precedence runs from the model to the provider: a model that parses as a reference to a built-in
// backend settles both halves, and the provider argument is then ignored. Otherwise the model text
// is passed on as given.
ProviderModel resolve_provider_model(const std::optional<std::string>& provider,
                                     const std::optional<std::string>& model) {
  if (model && !kelvo_base::trim(*model).empty()) {
    if (auto ref = kelvo_api::model_ref::ModelRef::try_parse(kelvo_base::trim(*model));
        ref && kelvo_api::model_ref::is_built_in_backend(ref->backend)) {
      return {ref->provider, ref->model_id};
    }
  }
  if (!provider) return {"mock", model};
  std::size_t slash = provider->find('/');
  // Only the first slash splits. With no model given, "openrouter/anthropic/x" yields the provider
  // part "openrouter" and the model "anthropic/x"; a model given separately replaces the part
  // after the slash. If either side is blank, the whole text is normalized as a provider id below.
  if (slash != std::string::npos) {
    std::string_view before = kelvo_base::trim(std::string_view(*provider).substr(0, slash));
    std::string_view after = kelvo_base::trim(std::string_view(*provider).substr(slash + 1));
    if (!before.empty() && !after.empty()) {
      return {kelvo_api::model_ref::normalize_provider_id(before), model ? model : std::optional<std::string>(after)};
    }
  }
  return {kelvo_api::model_ref::normalize_provider_id(*provider), model};
}

// The first match wins: local logins come before API keys, and keys before custom providers.
// Reordering the tests changes what users with several credentials start on.
std::pair<std::string, std::string> select_initial_auto_baseline(const ProviderKeys& keys,
                                                                 const std::vector<CustomInferenceProviderConfig>& custom,
                                                                 const Env& env) {
  // Both halves are needed, because the program without a login, or a login without the program,
  // cannot serve a run.
  if (claude_code_installed(keys, env) && claude_code_credentials(keys, env)) return {"claude-code", "claude-fable-5-2"};
  // Only the existence of the login file is tested; its contents are not read here.
  if (regular_file_exists(kelvo_codex_auth::Store::make().path())) return {"codex", "gpt-6.3-astra"};
  if (keys.anthropic_api_key) return {"anthropic", "claude-fable-5-2"};
  if (keys.openai_api_key) return {"openai", "gpt-6.3-astra"};
  if (keys.gemini_api_key) return {"gemini", "gemini-3.1-pro-preview"};
  if (keys.openrouter_api_key) return {"openrouter", "anthropic/claude-fable-5.2"};
  // Custom entries without a model list are skipped, since there would be no model name to return.
  for (const CustomInferenceProviderConfig& provider : custom) {
    if (!provider.models.empty()) return {provider.id, provider.models.front()};
  }
  // Last resort, reached without evidence of a login. Its model differs from the one returned for
  // a found Codex login, and mock_answers_warning relies on that difference, so change the pair in
  // both places together.
  return {"codex", "gpt-6.1-sol"};
}

// Returns nothing when the provider can be registered as it stands, otherwise the pair to use
// instead. The provider id is compared exactly.
std::optional<ProviderRepair> repair_unregistered_default_provider(
    std::string_view provider, const ProviderKeys& keys, const std::vector<CustomInferenceProviderConfig>& custom,
    const Env& env) {
  bool registered = false;
  if (provider == "xai") {
    registered = keys.xai_api_key.has_value();
  } else if (provider == "openai") {
    registered = keys.openai_api_key.has_value();
  } else if (provider == "gemini") {
    registered = keys.gemini_api_key.has_value();
  } else if (provider == "anthropic") {
    registered = keys.anthropic_api_key.has_value();
  } else if (provider == "vertex") {
    registered = keys.google_application_credentials || keys.vertex_credentials_json;
  } else if (provider == "cursor") {
    registered = keys.cursor_api_key || keys.cursor_access_token;
  } else if (provider == "bedrock") {
    registered = bedrock_configured(keys) || bedrock_ambient(env);
  } else if (provider == "kimi-code" ||
             (is_builtin_provider_id(provider) && provider != "openai-speech" && provider != "google-speech")) {
    // The remaining built-in ids, such as mock or codex, pass without a credential check. The two
    // speech ids are left out and go to the custom lookup below, where custom_inference_providers
    // puts no built-in id, so they end in a repair.
    registered = true;
  } else {
    registered = has_custom(custom, provider);
  }
  if (registered) return std::nullopt;
  const bool from_env = set_not_blank(env, "KELVO_PROVIDER");
  // The hint is set only for an unknown name that did not come from the environment. An unknown
  // "acme" with KELVO_PROVIDER unset gives true; "openai" without a key gives false, since the
  // name itself is valid.
  const bool save = !from_env && !is_builtin_provider_id(provider) && !has_custom(custom, provider);
  return ProviderRepair{"codex", "gpt-6.1-sol", save};
}

// A provider with a known way to supply credentials gets instructions for it; other names are
// reported as not configured.
std::string missing_provider_credentials(std::string_view provider) {
  namespace cv = kelvo_config::credential_env::vars;
  // The variables named are the credential table's; the key a provider
  // table may hold instead is said after them.
  const auto or_table = [&](std::string names) {
    return "set " + names + ", or api_key in [providers." + std::string(provider) + "] of config.toml";
  };
  std::optional<std::string> what;
  if (provider == "openai") what = or_table(std::string(cv::kOpenai[0]));
  if (provider == "anthropic") what = or_table(std::string(cv::kAnthropic[0]));
  if (provider == "gemini") {
    // The usual name first, then the two others most often set.
    what = or_table(std::string(cv::kGemini[1]) + " (or " + std::string(cv::kGemini[0]) + ", " +
                    std::string(cv::kGemini[2]) + ")");
  }
  if (provider == "xai") what = or_table(std::string(cv::kXai[0]));
  // From here on the advice names variables only and does not go through or_table.
  if (provider == "vertex") {
    what = "set " + std::string(cv::kGoogleApplicationCredentials) + " or " + std::string(cv::kVertexJson[0]);
  }
  if (provider == "cursor") what = "set " + std::string(cv::kCursor[0]) + " or " + std::string(cv::kCursorToken[0]);
  if (provider == "bedrock") {
    what = "set " + std::string(cv::kBedrock[0]) + ", or " + std::string(cv::kAwsAccessKeyId) + " and " +
           std::string(cv::kAwsSecretAccessKey) + ", or " + std::string(cv::kAwsProfile) + ", with " +
           std::string(cv::kAwsRegion[0]);
  }
  const std::string quoted = kelvo_base::debug_quote(provider);
  if (what) return "provider " + quoted + " has no credentials: " + *what;
  // The overload below detects this case by the leading words "no provider ", so the two texts
  // must change together.
  return "no provider " + quoted + " is configured: add a [providers." + std::string(provider) +
         "] table with base_url to config.toml";
}

// Keeps the shorter text when the provider is known but lacks credentials, or when there are no
// tables to name.
std::string missing_provider_credentials(std::string_view provider, const std::vector<std::string>& configured) {
  std::string text = missing_provider_credentials(provider);
  if (configured.empty() || !text.starts_with("no provider ")) return text;
  // Most often the name is misspelt: the tables that are there are named.
  std::string names;
  // These views point into the strings of configured, which outlive them because the loop binds by
  // reference.
  std::vector<std::string_view> candidates;
  for (const std::string& id : configured) {
    names += (names.empty() ? "" : ", ") + kelvo_base::debug_quote(id);
    candidates.push_back(id);
  }
  const std::string quoted = kelvo_base::debug_quote(provider);
  std::string out = "no provider " + quoted + " is configured: config.toml configures " + names;
  if (auto nearest = kelvo_config::nearest_word(provider, candidates)) {
    out += " (did you mean " + kelvo_base::debug_quote(*nearest) + "?)";
  }
  return out + "; to use " + quoted + ", add a [providers." + std::string(provider) + "] table with base_url";
}

std::optional<std::string> mock_answers_warning(const std::pair<std::string, std::string>& baseline) {
  // The automatic pick's last resort is no evidence of a usable provider,
  // and a custom provider's table is a choice the user already made.
  if (baseline.first == "codex" && baseline.second == "gpt-6.1-sol") return std::nullopt;
  // A Codex login passes the test above because its model is gpt-6.3-astra, and so it still
  // produces a warning. The pair anthropic and claude-fable-5-2 yields the advice "--model
  // kelvo/anthropic/claude-fable-5-2".
  if (!is_builtin_provider_id(baseline.first)) return std::nullopt;
  return "warning: the offline mock model answers although " + kelvo_base::debug_quote(baseline.first) +
         " is available; pass --model kelvo/" + baseline.first + "/" + baseline.second +
         ", or set provider = \"auto\" in config.toml\n";
}

}  // namespace kelvo::bootstrap
