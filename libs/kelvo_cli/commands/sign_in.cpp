#include "kelvo_cli/commands/sign_in.hpp"

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_ext_kelvo_cloud/engine.hpp"
#include "kelvo_ext_kelvo_cloud/token_source.hpp"

namespace kelvo::commands::auth {
namespace {

using kelvo_base::Error;

std::string lower_trimmed(std::string_view name) {
  std::string out(kelvo_base::trim(name));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> non_blank_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string trimmed(kelvo_base::trim(value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string cloud_web_url(const AuthEnv& env) {
  if (!env.cloud_web_url.empty()) return env.cloud_web_url;
  if (auto configured = non_blank_env("KELVO_CLOUD_WEB_URL")) return *configured;
  return std::string(kelvo_ext_kelvo_cloud::kDefaultWebUrl);
}

kelvo_codex_auth::Store codex_store(const AuthEnv& env) {
  return env.codex.auth_dir ? kelvo_codex_auth::Store(*env.codex.auth_dir) : kelvo_codex_auth::Store::make();
}

kelvo_base::Task<void> login_codex(AuthEnv env) {
  env.err("Opening browser for Codex sign-in...\n");
  auto signing = kelvo_codex_auth::login(env.codex);
  kelvo_codex_auth::Tokens tokens = co_await std::move(signing);
  env.err(tokens.account_id.empty() ? std::string("Signed in with Codex\n")
                                    : "Signed in with Codex account " + tokens.account_id + "\n");
}

kelvo_base::Task<void> login_supergrok(AuthEnv env) {
  auto signing = kelvo_supergrok_auth::device_flow(env.supergrok);
  kelvo_supergrok_auth::Tokens tokens = co_await std::move(signing);
  std::string email(kelvo_base::trim(tokens.email));
  env.err(email.empty() ? std::string("Signed in with SuperGrok\n")
                        : "Signed in with SuperGrok account " + email + "\n");
}

kelvo_base::Task<void> login_cloud(AuthEnv env) {
  std::string web = cloud_web_url(env);
  env.err("Create an API key in the kelvo-cloud dashboard:\n  " + web + "/teams (Team -> API keys)\n");
  env.err("Paste your kelvo-cloud API key (" + std::string(kCloudKeyPrefix) + "...): ");
  auto reading = kelvo_base::spawn_blocking([read = env.read_line] { return read ? read() : std::nullopt; });
  std::optional<std::string> line = co_await std::move(reading);
  std::string key(kelvo_base::trim(line.value_or("")));
  if (key.empty()) throw Error("no API key entered");
  if (!key.starts_with(kCloudKeyPrefix)) {
    throw Error("that does not look like a kelvo-cloud API key (keys begin with " + std::string(kCloudKeyPrefix) + ")");
  }
  env.err("Validating key against " + web + "...\n");
  auto source = std::make_shared<kelvo_ext_kelvo_cloud::KelvoCloudTokenSource>(key, web);
  auto exchanging = source->token();
  co_await std::move(exchanging);
  kelvo_config::save_provider_api_key("kelvo-cloud", key);
  env.err("Saved kelvo-cloud API key to user config\n");
}

kelvo_base::Task<void> status_of(ProviderKind kind, AuthEnv env) {
  if (kind == ProviderKind::Codex) {
    kelvo_codex_auth::Tokens tokens = codex_store(env).load();
    if (kelvo_base::trim(tokens.refresh).empty()) {
      env.out("codex: signed out\n");
    } else {
      env.out(tokens.account_id.empty() ? std::string("codex: signed in\n")
                                        : "codex: signed in (" + tokens.account_id + ")\n");
    }
    co_return;
  }
  if (kind == ProviderKind::SuperGrok) {
    kelvo_supergrok_auth::Tokens tokens = kelvo_supergrok_auth::Store::make(env.supergrok).load();
    if (kelvo_base::trim(tokens.refresh).empty()) {
      env.out("supergrok: signed out\n");
    } else {
      env.out(tokens.email.empty() ? std::string("supergrok: signed in\n")
                                   : "supergrok: signed in (" + tokens.email + ")\n");
    }
    co_return;
  }
  bool configured = non_blank_env("KELVO_CLOUD_API_KEY") || non_blank_env("KELVO_CLOUD_TOKEN") ||
                    kelvo_config::provider_api_key("kelvo-cloud").has_value();
  env.out(configured ? "kelvo-cloud: API key configured\n" : "kelvo-cloud: no API key configured\n");
}

}  // namespace

ProviderKind auth_provider_kind(std::string_view name) {
  std::string key = lower_trimmed(name);
  if (key == "codex") return ProviderKind::Codex;
  for (std::string_view alias : {"supergrok", "xai-oauth", "grok-oauth", "x-ai-oauth", "xai-grok-oauth"}) {
    if (key == alias) return ProviderKind::SuperGrok;
  }
  for (std::string_view alias : {"kelvo-cloud", "kelvo_cloud", "kelvocloud", "kelvonet.dev"}) {
    if (key == alias) return ProviderKind::KelvoCloud;
  }
  for (std::string_view alias : {"kimi", "moonshot", "kimi-code", "kimi_code"}) {
    if (key == alias) throw Error("kimi-code is not built into this Kelvo distribution");
  }
  if (key == "antigravity") throw Error("antigravity is not built into this Kelvo distribution");
  throw Error("unsupported auth provider " + kelvo_base::to_json_string(kelvo_base::Json(key)));
}

AuthEnv AuthEnv::standard() {
  AuthEnv env;
  env.out = [](std::string_view text) {
    std::cout << text;
    std::cout.flush();
  };
  env.err = [](std::string_view text) {
    std::cerr << text;
    std::cerr.flush();
  };
  env.read_line = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  return env;
}

kelvo_base::Task<void> run_auth(Words words, AuthEnv env) {
  if (words.empty() || (words[0] != "login" && words[0] != "logout" && words[0] != "status")) {
    throw Error(std::string(kUsage));
  }
  ProviderKind kind = auth_provider_kind(words.size() > 1 ? words[1] : "codex");
  if (words[0] == "login") {
    if (words.size() > 2) {
      std::string rest;
      for (std::size_t i = 2; i < words.size(); ++i) rest += (i > 2 ? " " : "") + words[i];
      throw Error("unexpected auth login arguments: " + rest);
    }
    if (kind == ProviderKind::Codex) {
      auto signing = login_codex(std::move(env));
      co_await std::move(signing);
    } else if (kind == ProviderKind::SuperGrok) {
      auto signing = login_supergrok(std::move(env));
      co_await std::move(signing);
    } else {
      auto signing = login_cloud(std::move(env));
      co_await std::move(signing);
    }
    co_return;
  }
  if (words[0] == "logout") {
    if (kind == ProviderKind::Codex) {
      codex_store(env).remove();
      env.out("codex: signed out\n");
    } else if (kind == ProviderKind::SuperGrok) {
      kelvo_supergrok_auth::logout(env.supergrok);
      env.out("supergrok: signed out\n");
    } else {
      kelvo_config::delete_provider_api_key("kelvo-cloud");
      env.out("kelvo-cloud: API key removed from config\n");
    }
    co_return;
  }
  auto reporting = status_of(kind, std::move(env));
  co_await std::move(reporting);
}

kelvo_base::Task<void> run_auth_cli(Command, Words words) {
  auto running = run_auth(std::move(words), AuthEnv::standard());
  co_await std::move(running);
}

}  // namespace kelvo::commands::auth
