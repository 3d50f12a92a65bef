// Which credentials and region a Bedrock turn uses.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_ext_bedrock/engine.hpp"

namespace kelvo_ext_bedrock {

namespace {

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

using IniSection = std::map<std::string, std::string>;

// One section of an AWS shared file ("[name]" or, in the config file,
// "[profile name]").
std::optional<IniSection> read_section(const std::string& path, const std::string& section) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  bool inside = false;
  bool found = false;
  IniSection out;
  while (std::getline(in, line)) {
    auto t = kelvo_base::trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string name(kelvo_base::trim(t.substr(1, t.size() - 2)));
      inside = name == section;
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(kelvo_base::trim(t.substr(0, eq)))] = std::string(kelvo_base::trim(t.substr(eq + 1)));
  }
  if (!found) return std::nullopt;
  return out;
}

std::string home_file(const char* env, const char* relative) {
  if (auto p = env_nonempty(env)) return *p;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + relative;
}

std::optional<std::string> profile_name(const BedrockConfig& config) {
  if (auto p = configured(config.profile)) return p;
  return env_nonempty("AWS_PROFILE");
}

std::optional<std::string> profile_region(const std::string& profile) {
  std::string path = home_file("AWS_CONFIG_FILE", "/.aws/config");
  auto section = read_section(path, profile == "default" ? "default" : "profile " + profile);
  if (!section) return std::nullopt;
  auto it = section->find("region");
  if (it == section->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string region_for_bearer_or_keys(const BedrockConfig& config) {
  if (auto r = config.effective_explicit_region()) return *r;
  if (auto p = profile_name(config)) {
    if (auto r = profile_region(*p)) return *r;
  }
  return "us-east-1";
}

}  // namespace

std::optional<std::string> env_nonempty(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !kelvo_base::is_valid_utf8(raw)) return std::nullopt;
  auto t = kelvo_base::trim(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> BedrockConfig::effective_bearer() const {
  if (auto k = configured(api_key); k && *k != kCredentialChainSentinel) return k;
  if (auto t = env_nonempty("AWS_BEARER_TOKEN_BEDROCK")) return t;
  if (auto k = config_key(); k && *k != kCredentialChainSentinel) return k;
  return std::nullopt;
}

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

std::pair<ResolvedAuth, std::string> resolve_region_and_credentials(const BedrockConfig& config) {
  if (auto token = config.effective_bearer()) {
    return {ResolvedAuth{ResolvedAuth::Bearer{*token}}, region_for_bearer_or_keys(config)};
  }
  if (auto keys = config.effective_static_keys()) {
    std::string region = region_for_bearer_or_keys(config);
    return {ResolvedAuth{ResolvedAuth::SigV4{region, *keys}}, region};
  }
  // The shared credentials file of the profile (or "default"). Instance
  // metadata, container and web-identity credentials are not consulted.
  std::string profile = profile_name(config).value_or("default");
  auto section = read_section(home_file("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials"), profile);
  if (!section || !section->count("aws_access_key_id") || !section->count("aws_secret_access_key")) {
    throw kelvo_base::Error(
        "Amazon Bedrock credentials not configured; set AWS_BEARER_TOKEN_BEDROCK, AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY, "
        "or AWS_PROFILE");
  }
  AwsCredentials creds{section->at("aws_access_key_id"), section->at("aws_secret_access_key"), std::nullopt};
  if (auto it = section->find("aws_session_token"); it != section->end() && !it->second.empty()) creds.session_token = it->second;
  std::string region = config.effective_explicit_region().value_or(profile_region(profile).value_or("us-east-1"));
  return {ResolvedAuth{ResolvedAuth::SigV4{region, std::move(creds)}}, region};
}

std::string resolve_base_url(const BedrockConfig& config, std::string_view region) {
  if (auto u = configured(config.base_url)) return *u;
  if (auto u = env_nonempty("BEDROCK_BASE_URL")) return *u;
  if (auto u = env_nonempty("KELVO_BEDROCK_BASE_URL")) return *u;
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

std::chrono::milliseconds bedrock_stream_idle_timeout() {
  const char* raw = std::getenv("KELVO_BEDROCK_STREAM_IDLE_TIMEOUT_MS");
  std::chrono::milliseconds fallback(120'000);
  if (!raw) return fallback;
  std::string_view t(raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > (1ull << 40)) return fallback;
  }
  if (v == 0) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(v));
}

}  // namespace kelvo_ext_bedrock
