/*
 * Resolves provider settings from two sources, an environment lookup and the configuration's
 * provider tables, into one ProviderKeys record. Small helpers each read one source and return an
 * empty optional when it has nothing; the provider_* functions and first_of chain them in a fixed
 * order of precedence. That order differs by kind of value: keys and project ids take the
 * environment first, base URLs the table first. provider_keys applies these rules provider by
 * provider, and debug_string reports which of the text fields came out set.
 */
#include "kelvo_cli/bootstrap/provider_keys.hpp"

#include "kelvo_base/text.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/credential_env.hpp"

namespace kelvo::bootstrap {

using Env = kelvo_config::EnvLookup;
using kelvo_config::Config;
using kelvo_config::ProviderConfig;
using Names = std::vector<std::string_view>;
namespace cv = kelvo_config::credential_env::vars;

namespace {

// Null when the provider has no table. The pointer leads into config, so it is good only while
// config lives and its providers are unchanged.
const ProviderConfig* table(const Config& config, std::string_view id) {
  if (config.providers.empty()) return nullptr;
  auto it = config.providers.find(std::string(id));
  return it == config.providers.end() ? nullptr : &it->second;
}

// The order of names is the priority. The first value the lookup yields is returned as it is,
// without trimming.
std::optional<std::string> first_env(const Env& env, const Names& names) {
  for (std::string_view name : names) {
    if (auto value = env(name)) return value;
  }
  return std::nullopt;
}

// Takes a pointer to member so that one function serves every optional text field; a missing table
// and an unset field both come back empty.
std::optional<std::string> member(const Config& config, std::string_view id,
                                  std::optional<std::string> ProviderConfig::*field) {
  const ProviderConfig* t = table(config, id);
  return t != nullptr ? t->*field : std::nullopt;
}

// The fold runs left to right and assigns only while out is still empty, so (none, "a", "b") gives
// "a". The arguments are evaluated before the call: later sources are looked up even when an
// earlier one wins.
template <typename... T>
std::optional<std::string> first_of(T... values) {
  std::optional<std::string> out;
  ((out ? void() : void(out = std::move(values))), ...);
  return out;
}

// Copies the views, not the characters, so the result relies on the storage behind the original
// names.
Names list(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

}  // namespace

// An absent text and one of blanks alone both give nothing; " abc " gives "abc". The trimmed view
// points into the caller's text, hence the new string.
std::optional<std::string> trim_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = kelvo_base::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> env_nonempty(std::string_view name, const Env& env) { return trim_nonempty(env(name)); }

// Only the last step trims: with no variable set, no api_key and api_key_env naming a variable
// that holds " abc ", the result is "abc". An api_key that is present ends the search, so
// api_key_env is then not consulted.
std::optional<std::string> provider_api_key(const Config& config, std::string_view provider, const Names& variables,
                                            const Env& env) {
  if (auto value = first_env(env, variables)) return value;
  const ProviderConfig* t = table(config, provider);
  if (t == nullptr) return std::nullopt;
  if (t->api_key) return t->api_key;
  if (t->api_key_env) return env_nonempty(*t->api_key_env, env);
  return std::nullopt;
}

// The reverse of the key order: a base_url in the table wins over the environment.
std::optional<std::string> provider_base_url(const Config& config, std::string_view provider, const Names& variables,
                                             const Env& env) {
  if (auto url = member(config, provider, &ProviderConfig::base_url)) return url;
  return first_env(env, variables);
}

// Same steps as provider_api_key, on the project_id and project_id_env fields.
std::optional<std::string> provider_project_id(const Config& config, std::string_view provider,
                                               const Names& variables, const Env& env) {
  if (auto value = first_env(env, variables)) return value;
  const ProviderConfig* t = table(config, provider);
  if (t == nullptr) return std::nullopt;
  if (t->project_id) return t->project_id;
  if (t->project_id_env) return env_nonempty(*t->project_id_env, env);
  return std::nullopt;
}

ProviderKeys provider_keys(const Config& config, const Env& env) {
  ProviderKeys k;
  // The first three helpers apply the full rules above; var reads the environment alone and of
  // reads one table field alone. Fields that need another order combine var and of through
  // first_of, where the argument order is the precedence.
  auto key = [&](std::string_view id, Names names) { return provider_api_key(config, id, names, env); };
  auto url = [&](std::string_view id, Names names) { return provider_base_url(config, id, names, env); };
  auto project = [&](std::string_view id, Names names) { return provider_project_id(config, id, names, env); };
  auto var = [&](Names names) { return first_env(env, names); };
  auto of = [&](std::string_view id, std::optional<std::string> ProviderConfig::*field) {
    return member(config, id, field);
  };
  // Two tables can supply this key, "openai" before "openai_responses". Built with first_of, it
  // reads api_key as written; api_key_env is followed only by fields that go through key().
  k.openai_api_key = first_of(var(list(cv::kOpenai)), of("openai", &ProviderConfig::api_key),
                              of("openai_responses", &ProviderConfig::api_key));
  k.openai_speech_api_key = key("openai-speech", list(cv::kOpenaiSpeech));
  k.google_speech_access_token = var(list(cv::kGoogleSpeechToken));
  k.google_speech_api_key =
      key("google-speech", list(cv::kGoogleSpeech));
  k.google_speech_project_id = project("google-speech", {"KELVO_GOOGLE_SPEECH_PROJECT", "GOOGLE_CLOUD_PROJECT"});
  k.google_speech_location = var({"KELVO_GOOGLE_SPEECH_LOCATION"});
  k.anthropic_api_key = first_of(var(list(cv::kAnthropic)), of("anthropic", &ProviderConfig::api_key));
  // For both Claude Code texts the table comes before the environment, unlike the keys.
  k.claude_code_cli_path = first_of(of("claude-code", &ProviderConfig::cli_path),
                                    var({"KELVO_CLAUDE_CODE_CLI_PATH", "CLAUDE_CODE_CLI_PATH"}));
  k.claude_code_permission_mode = first_of(of("claude-code", &ProviderConfig::permission_mode),
                                           var({"KELVO_CLAUDE_CODE_PERMISSION_MODE", "CLAUDE_CODE_PERMISSION_MODE"}));
  // Without the table both fields keep the defaults from their declaration; an unset
  // workspace_stdio_servers counts as false.
  if (const ProviderConfig* t = table(config, "claude-code")) {
    k.claude_code_setting_sources = t->setting_sources;
    k.claude_code_workspace_stdio_servers = t->workspace_stdio_servers.value_or(false);
  }
  k.gemini_api_key = first_of(var(list(cv::kGemini)),
                              of("gemini", &ProviderConfig::api_key));
  k.google_application_credentials = var({cv::kGoogleApplicationCredentials});
  k.vertex_credentials_json = var(list(cv::kVertexJson));
  k.vertex_project_id = project("vertex", {"VERTEX_PROJECT"});
  k.vertex_location = var({"VERTEX_LOCATION"});
  k.bedrock_api_key = key("bedrock", list(cv::kBedrock));
  k.aws_access_key_id = var({cv::kAwsAccessKeyId});
  k.aws_secret_access_key = var({cv::kAwsSecretAccessKey});
  k.aws_session_token = var({cv::kAwsSessionToken});
  // Profile and region can fall back to the "bedrock" table, while the access key, secret and
  // session token above come from the environment alone.
  k.aws_profile = first_of(var({cv::kAwsProfile}), of("bedrock", &ProviderConfig::profile));
  k.aws_region = first_of(var(list(cv::kAwsRegion)), of("bedrock", &ProviderConfig::region));
  k.bedrock_base_url = url("bedrock", {"BEDROCK_BASE_URL", "KELVO_BEDROCK_BASE_URL"});
  // Only the exact text "1" turns this on; "true", "1 " or an unset variable leave it false.
  k.bedrock_force_http1 = env("AWS_BEDROCK_FORCE_HTTP1") == std::optional<std::string>("1");
  k.xai_api_key = first_of(var(list(cv::kXai)), of("xai", &ProviderConfig::api_key));
  k.xai_base_url = var({"KELVO_XAI_BASE_URL", "XAI_BASE_URL"});
  k.opencode_api_key = key("opencode", list(cv::kOpencode));
  k.opencode_base_url = url("opencode", {"KELVO_OPENCODE_BASE_URL", "OPENCODE_BASE_URL", "OPENCODE_ZEN_BASE_URL"});
  // With an empty list the environment step finds nothing, so the id comes from the table's
  // project_id or the variable its project_id_env names.
  k.opencode_project_id = project("opencode", {});
  k.opencode_go_api_key = key("opencode-go", list(cv::kOpencodeGo));
  k.opencode_go_base_url = url("opencode-go", {"KELVO_OPENCODE_GO_BASE_URL", "OPENCODE_GO_BASE_URL"});
  k.opencode_go_project_id = project("opencode-go", {});
  k.openrouter_api_key = key("openrouter", list(cv::kOpenrouter));
  k.openrouter_base_url = url("openrouter", {"KELVO_OPENROUTER_BASE_URL", "OPENROUTER_BASE_URL"});
  k.openrouter_http_referer = first_of(of("openrouter", &ProviderConfig::http_referer),
                                       var({"KELVO_OPENROUTER_HTTP_REFERER", "OPENROUTER_HTTP_REFERER"}));
  k.openrouter_app_title = first_of(of("openrouter", &ProviderConfig::app_title),
                                    var({"KELVO_OPENROUTER_APP_TITLE", "OPENROUTER_APP_TITLE"}));
  k.openai_service_tier = of("openai", &ProviderConfig::service_tier);
  // The object gets the same three keys whenever the table exists, with a default Json for an
  // unset routing or service tier and an empty object when no model has its own routing. Without
  // the table the field stays default-constructed.
  if (const ProviderConfig* t = table(config, "openrouter")) {
    kelvo_base::JsonObject routing;
    routing.push_back_new("routing", t->routing ? kelvo_base::Json(*t->routing) : kelvo_base::Json());
    kelvo_base::JsonObject per_model;
    for (const auto& [model, value] : t->model_routing) per_model.push_back_new(model, kelvo_base::Json(value));
    routing.push_back_new("model_routing", kelvo_base::Json(std::move(per_model)));
    routing.push_back_new("service_tier", t->service_tier ? kelvo_base::Json(*t->service_tier) : kelvo_base::Json());
    k.openrouter_routing = kelvo_base::Json(std::move(routing));
  }
  k.fireworks_api_key = key("fireworks", list(cv::kFireworks));
  k.fireworks_base_url =
      url("fireworks", {"KELVO_FIREWORKS_BASE_URL", "FIREWORKS_API_BASE_URL", "FIREWORKS_BASE_URL"});
  k.kelvo_cloud_api_key = key("kelvo-cloud", list(cv::kKelvoCloud));
  k.kelvo_cloud_base_url = url("kelvo-cloud", {"KELVO_CLOUD_BASE_URL"});
  k.kelvo_cloud_web_url = var({"KELVO_CLOUD_WEB_URL"});
  k.cursor_api_key = key("cursor", list(cv::kCursor));
  k.cursor_access_token = var(list(cv::kCursorToken));
  // The "cursor" table's base_url applies to the agent service; the backend URL on the next line
  // is read from variables alone.
  k.cursor_agent_service_url = url("cursor", {"KELVO_CURSOR_AGENT_SERVICE_URL", "CURSOR_AGENT_SERVICE_URL"});
  k.cursor_backend_base_url = var({"KELVO_CURSOR_BACKEND_BASE_URL", "CURSOR_BACKEND_BASE_URL"});
  k.xiaomi_mimo_api_key = key("xiaomi-mimo", list(cv::kXiaomiMimo));
  // The priority of prefixed and plain names is set per provider: here the KELVO_ name comes last,
  // for kimi-code below it comes first.
  k.xiaomi_mimo_base_url = url("xiaomi-mimo", {"MIMO_BASE_URL", "XIAOMI_MIMO_BASE_URL", "KELVO_XIAOMI_MIMO_BASE_URL"});
  // The token plan has its own table and variables for key and URL; neither falls back to the
  // plain xiaomi-mimo values.
  k.xiaomi_mimo_token_plan_api_key =
      key("xiaomi-mimo-token-plan", list(cv::kXiaomiMimoTokenPlan));
  k.xiaomi_mimo_token_plan_base_url =
      url("xiaomi-mimo-token-plan",
          {"MIMO_TOKEN_PLAN_BASE_URL", "XIAOMI_MIMO_TOKEN_PLAN_BASE_URL", "KELVO_XIAOMI_MIMO_TOKEN_PLAN_BASE_URL"});
  k.kimi_code_api_key = key("kimi-code", list(cv::kKimiCode));
  k.kimi_code_base_url = url("kimi-code", {"KELVO_KIMI_CODE_BASE_URL", "KIMI_CODE_BASE_URL"});
  k.synthetic_api_key = key("synthetic", list(cv::kSynthetic));
  k.synthetic_base_url = url("synthetic", {"KELVO_SYNTHETIC_BASE_URL", "SYNTHETIC_BASE_URL"});
  k.deepseek_api_key = key("deepseek", list(cv::kDeepseek));
  k.deepseek_base_url = url("deepseek", {"KELVO_DEEPSEEK_BASE_URL", "DEEPSEEK_BASE_URL"});
  k.hopper_api_key = key("hopper", list(cv::kHopper));
  // Differs from provider_base_url: a blank base_url in the table counts as absent and lets the
  // environment decide. A table value that is not blank is kept as written, surrounding spaces
  // included.
  std::optional<std::string> hopper_table = of("hopper", &ProviderConfig::base_url);
  if (hopper_table && !kelvo_base::trim(*hopper_table).empty()) {
    k.hopper_base_url = hopper_table;
  } else {
    // Both variables are trimmed, and a blank one is passed over: HOPPER_BASE_URL of two spaces
    // yields to KELVO_HOPPER_BASE_URL.
    k.hopper_base_url = first_of(env_nonempty("HOPPER_BASE_URL", env), env_nonempty("KELVO_HOPPER_BASE_URL", env));
  }
  return k;
}

// With nothing set the text starts "ProviderKeys { openai_api_key: None, openai_speech_api_key:
// None". Of the members outside the field list only bedrock_force_http1 is printed.
std::string ProviderKeys::debug_string() const {
  std::string out = "ProviderKeys {";
  const char* separator = " ";
// Tests whether the optional holds a value and never appends that value; an empty but present
// string also prints as redacted. The separator is a space before the first field and a comma with
// a space from then on.
#define KELVO_PRINT_KEY(name)                                  \
  out += separator;                                            \
  out += #name ": ";                                           \
  out += name ? "<redacted>" : "None";                         \
  separator = ", ";
  // Expands the same list that declares the members, so a field added there is printed, redacted,
  // without a change here. One declared outside the list has to be added by hand.
  KELVO_PROVIDER_KEY_FIELDS(KELVO_PRINT_KEY)
#undef KELVO_PRINT_KEY
  out += ", bedrock_force_http1: ";
  out += bedrock_force_http1 ? "true" : "false";
  out += " }";
  return out;
}

}  // namespace kelvo::bootstrap
