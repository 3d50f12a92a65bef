// Kelvo's own credentials in its environment: the variables its providers,
// sign-ins and services read their keys from, and those the configuration
// names for its keys ("api_key_env" and the like). They belong to Kelvo,
// not to the project: the commands the model starts (shell and exec
// commands, the hooks its calls trigger) run without them. Everything else
// stays (a user's GITHUB_TOKEN or AWS credentials may be what a build
// needs), and so does what a server's own configuration gives it.
//
//   kelvo_base::ProcessOptions options;
//   options.program = "bash";
//   kelvo_config::credential_env::withhold_from(options);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/process.hpp"

namespace kelvo_config::credential_env {

// The one table of the variables Kelvo reads its credentials from: the
// provider key lookup takes each list in order (the first one set wins), a
// provider without credentials is told to set them, and commands start
// without any of them.
namespace vars {
inline constexpr std::string_view kOpenai[] = {"OPENAI_API_KEY"};
inline constexpr std::string_view kOpenaiSpeech[] = {"KELVO_OPENAI_SPEECH_API_KEY", "OPENAI_API_KEY"};
inline constexpr std::string_view kGoogleSpeechToken[] = {"KELVO_GOOGLE_SPEECH_ACCESS_TOKEN"};
inline constexpr std::string_view kGoogleSpeech[] = {"KELVO_GOOGLE_SPEECH_API_KEY", "GEMINI_API_TOKEN", "GEMINI_API_KEY",
                                                     "GOOGLE_API_KEY"};
inline constexpr std::string_view kAnthropic[] = {"ANTHROPIC_API_KEY"};
inline constexpr std::string_view kGemini[] = {"GEMINI_API_TOKEN", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                                               "GOOGLE_GENAI_API_KEY", "GOOGLE_AI_API_KEY"};
inline constexpr std::string_view kVertexJson[] = {"VERTEX_CREDENTIALS_JSON"};
inline constexpr std::string_view kBedrock[] = {"AWS_BEARER_TOKEN_BEDROCK"};
inline constexpr std::string_view kXai[] = {"XAI_API_KEY", "KELVO_XAI_API_KEY"};
inline constexpr std::string_view kOpencode[] = {"OPENCODE_API_KEY", "OPENCODE_ZEN_API_KEY", "KELVO_OPENCODE_API_KEY"};
inline constexpr std::string_view kOpencodeGo[] = {"OPENCODE_GO_API_KEY", "KELVO_OPENCODE_GO_API_KEY",
                                                   "OPENCODE_API_KEY"};
inline constexpr std::string_view kOpenrouter[] = {"OPENROUTER_API_KEY", "KELVO_OPENROUTER_API_KEY"};
inline constexpr std::string_view kFireworks[] = {"FIREWORKS_API_KEY", "KELVO_FIREWORKS_API_KEY"};
inline constexpr std::string_view kKelvoCloud[] = {"KELVO_CLOUD_API_KEY", "KELVO_CLOUD_TOKEN"};
inline constexpr std::string_view kCursor[] = {"CURSOR_API_KEY", "KELVO_CURSOR_API_KEY"};
inline constexpr std::string_view kCursorToken[] = {"CURSOR_ACCESS_TOKEN", "CURSOR_AUTH_TOKEN"};
inline constexpr std::string_view kXiaomiMimo[] = {"MIMO_API_KEY", "XIAOMI_MIMO_API_KEY", "KELVO_XIAOMI_MIMO_API_KEY"};
inline constexpr std::string_view kXiaomiMimoTokenPlan[] = {"MIMO_TOKEN_PLAN_API_KEY", "XIAOMI_MIMO_TOKEN_PLAN_API_KEY",
                                                            "KELVO_XIAOMI_MIMO_TOKEN_PLAN_API_KEY"};
inline constexpr std::string_view kKimiCode[] = {"KIMI_CODE_API_KEY", "KELVO_KIMI_CODE_API_KEY"};
inline constexpr std::string_view kSynthetic[] = {"SYNTHETIC_API_KEY", "KELVO_SYNTHETIC_API_KEY"};
inline constexpr std::string_view kDeepseek[] = {"DEEPSEEK_API_KEY", "KELVO_DEEPSEEK_API_KEY"};
inline constexpr std::string_view kHopper[] = {"HOPPER_API_KEY", "KELVO_HOPPER_API_KEY"};
// Read by sign-ins, services and backends of their own.
inline constexpr std::string_view kServices[] = {"ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "COMPUTE_API_KEY",
                                                 "FIRECRAWL_API_KEY",    "PARALLEL_API_KEY",        "PERPLEXITY_API_KEY",
                                                 "TAVILY_API_KEY"};

// The general cloud credentials, read for Bedrock and Vertex but never
// withheld: the project's own tools use them as much as Kelvo does.
inline constexpr std::string_view kAwsAccessKeyId = "AWS_ACCESS_KEY_ID";
inline constexpr std::string_view kAwsSecretAccessKey = "AWS_SECRET_ACCESS_KEY";
inline constexpr std::string_view kAwsSessionToken = "AWS_SESSION_TOKEN";
inline constexpr std::string_view kAwsProfile = "AWS_PROFILE";
inline constexpr std::string_view kAwsRegion[] = {"AWS_REGION", "AWS_DEFAULT_REGION"};
inline constexpr std::string_view kGoogleApplicationCredentials = "GOOGLE_APPLICATION_CREDENTIALS";

// Every list above that commands start without.
inline constexpr std::span<const std::string_view> kWithheld[] = {
    kOpenai,      kOpenaiSpeech, kGoogleSpeechToken, kGoogleSpeech, kAnthropic, kGemini,    kVertexJson,
    kBedrock,     kXai,          kOpencode,          kOpencodeGo,   kOpenrouter, kFireworks, kKelvoCloud,
    kCursor,      kCursorToken,  kXiaomiMimo,        kXiaomiMimoTokenPlan,       kKimiCode,  kSynthetic,
    kDeepseek,    kHopper,       kServices};
}  // namespace vars

// The key variables of the built-in providers, sign-ins and services
// (vars::kWithheld), sorted, each once.
std::span<const std::string_view> builtin_variables();

// Withholds one more variable from now on, in this whole process.
void withhold(std::string_view name);
// Withholds every variable a configuration text names for a key: the
// string values of its keys that end in "key_env", "token_env",
// "secret_env" or "password_env", and of "database_url_env", at any depth.
// Text that is not TOML names nothing.
void withhold_named_in(std::string_view toml_text);

bool is_withheld(std::string_view name);

// This process's environment less the withheld variables.
std::vector<std::pair<std::string, std::string>> command_environment();

// Makes `options` start its child with command_environment(); what
// `options.env` sets stays set. Options that inherit nothing are left alone.
void withhold_from(kelvo_base::ProcessOptions& options);

}  // namespace kelvo_config::credential_env
