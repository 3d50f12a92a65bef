// Which credentials and region a Bedrock turn uses.
#include <cstdlib>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_ext_bedrock/aws_chain.hpp"
#include "kelvo_ext_bedrock/engine.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_bedrock {

namespace {

// A field that is blank after trimming counts as unset, so a setting of two spaces falls through
// to the next source. What is returned has no surrounding whitespace.
std::optional<std::string> configured(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  auto t = kelvo_base::trim(*field);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> config_key() {
  try {
    return kelvo_config::provider_api_key("bedrock");
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable config.toml holds no usable key
  }
}

// Empty when neither the field nor AWS_PROFILE names a profile. load_shared_config then falls back
// to "default", whereas region_for_bearer_or_keys skips the shared files altogether.
std::optional<std::string> profile_name(const BedrockConfig& config) {
  if (auto p = configured(config.profile)) return p;
  return env_nonempty("AWS_PROFILE");
}

std::optional<std::string> profile_region(const std::string& profile) { return aws_chain::load_shared_config(profile).region; }

// With no explicit region and no named profile, the answer is us-east-1 without the shared files
// being opened.
std::string region_for_bearer_or_keys(const BedrockConfig& config) {
  if (auto r = config.effective_explicit_region()) return *r;
  if (auto p = profile_name(config)) {
    if (auto r = profile_region(*p)) return *r;
  }
  return "us-east-1";
}

}  // namespace

// Unset, non-UTF-8 and blank variables all come back as nullopt, so callers can chain sources
// without testing for empty strings. The lookups in aws_chain.cpp rely on the same rule.
std::optional<std::string> env_nonempty(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !kelvo_base::is_valid_utf8(raw)) return std::nullopt;
  auto t = kelvo_base::trim(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> BedrockConfig::effective_bearer() const {
  // The sentinel is a key value that stands for no bearer token. Skipping it lets the environment
  // variable still supply one and, if no other token is found, sends
  // resolve_region_and_credentials on to static keys or the chain.
  if (auto k = configured(api_key); k && *k != kCredentialChainSentinel) return k;
  if (auto t = env_nonempty("AWS_BEARER_TOKEN_BEDROCK")) return t;
  if (auto k = config_key(); k && *k != kCredentialChainSentinel) return k;
  return std::nullopt;
}

// The id and the secret fall back to the environment separately, but both must be found or the
// result is nullopt. The session token may be absent, since long-lived keys have none.
std::optional<AwsCredentials> BedrockConfig::effective_static_keys() const {
  auto id = configured(access_key_id);
  if (!id) id = env_nonempty("AWS_ACCESS_KEY_ID");
  auto secret = configured(secret_access_key);
  if (!secret) secret = env_nonempty("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return std::nullopt;
  auto token = configured(session_token);
  if (!token) token = env_nonempty("AWS_SESSION_TOKEN");
  return AwsCredentials{*id, *secret, token};
}

std::optional<std::string> BedrockConfig::effective_explicit_region() const {
  if (auto r = configured(region)) return r;
  if (auto r = env_nonempty("AWS_REGION")) return r;
  return env_nonempty("AWS_DEFAULT_REGION");
}

// Tests whether settings are present and resolves nothing, so true does not mean that credentials
// will load. An api_key equal to the sentinel counts here, although effective_bearer passes over
// it.
bool BedrockConfig::looks_configured() const {
  if (configured(api_key) || (configured(access_key_id) && configured(secret_access_key)) || configured(profile)) return true;
  if (env_nonempty("AWS_BEARER_TOKEN_BEDROCK")) return true;
  if (env_nonempty("AWS_ACCESS_KEY_ID") && env_nonempty("AWS_SECRET_ACCESS_KEY")) return true;
  for (auto v : {"AWS_PROFILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                 "AWS_CONTAINER_CREDENTIALS_FULL_URI"}) {
    if (env_nonempty(v)) return true;
  }
  return config_key().has_value();
}

// Preference runs from bearer token to static keys to the AWS chain, and a later step runs only
// when the earlier ones gave nothing. The config is taken by value so that the coroutine owns it
// while suspended.
kelvo_base::Task<std::pair<ResolvedAuth, std::string>> resolve_region_and_credentials(BedrockConfig config) {
  if (auto token = config.effective_bearer()) {
    co_return std::pair{ResolvedAuth{ResolvedAuth::Bearer{*token}}, region_for_bearer_or_keys(config)};
  }
  if (auto keys = config.effective_static_keys()) {
    std::string region = region_for_bearer_or_keys(config);
    co_return std::pair{ResolvedAuth{ResolvedAuth::SigV4{region, *keys}}, region};
  }
  auto explicit_region = config.effective_explicit_region();
  auto shared = aws_chain::load_shared_config(profile_name(config));
  // An explicit region beats the profile's: AWS_REGION=eu-west-1 with a profile region of
  // us-west-2 gives eu-west-1. It must be read out before shared is moved into load_credentials
  // below.
  std::string region = explicit_region.value_or(shared.region.value_or("us-east-1"));
  std::optional<aws_chain::ChainCredentials> loaded;
  std::optional<std::string> failure;
  try {
    loaded.emplace(co_await aws_chain::load_credentials(std::move(shared), region));
  } catch (const aws_chain::NotConfigured&) {
    throw kelvo_base::Error(
        "Amazon Bedrock credentials not configured; set AWS_BEARER_TOKEN_BEDROCK, AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY, "
        "or AWS_PROFILE");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    throw kelvo_base::Error(
        "failed to load AWS Bedrock credentials (set AWS_BEARER_TOKEN_BEDROCK, AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY, or "
        "configure AWS_PROFILE): " +
        *failure);
  }
  co_return std::pair{ResolvedAuth{ResolvedAuth::SigV4{region, std::move(loaded->credentials)}}, region};
}

// An override is returned as given and the region is then ignored. The regional host is built only
// when the field and both variables are unset or blank.
std::string resolve_base_url(const BedrockConfig& config, std::string_view region) {
  if (auto u = configured(config.base_url)) return *u;
  if (auto u = env_nonempty("BEDROCK_BASE_URL")) return *u;
  if (auto u = env_nonempty("KELVO_BEDROCK_BASE_URL")) return *u;
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

std::chrono::milliseconds bedrock_stream_idle_timeout() {
  return kelvo_http_kit::timeout_from_env("KELVO_BEDROCK_STREAM_IDLE_TIMEOUT_MS", std::chrono::milliseconds(120'000));
}

}  // namespace kelvo_ext_bedrock
