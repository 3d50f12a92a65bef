// "kelvo auth login|status|logout [provider]": the sign-ins that need their
// own step — the ChatGPT account of the "codex" provider (browser sign-in
// with a local callback), the SuperGrok account (device sign-in) and the
// hosted kelvo-cloud service (an API key kept in config.toml).
//
//   co_await commands::auth::run_auth({"status", "supergrok"}, commands::auth::AuthEnv::standard());
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_supergrok_auth/supergrok_auth.hpp"

namespace kelvo::commands::auth {

enum class ProviderKind { Codex, SuperGrok, KelvoCloud };

inline constexpr std::string_view kUsage =
    "usage: kelvo auth login|status|logout [codex|antigravity|supergrok|kimi-code|kelvo-cloud]\n"
    "Kimi Code API key login: kelvo auth login kimi-code --api-key [KEY]";
// Every kelvo-cloud API key begins with this.
inline constexpr std::string_view kCloudKeyPrefix = "kvn_";

// Trimmed and lower-cased first. Throws "unsupported auth provider \"x\"" or
// the "not built into this Kelvo distribution" messages.
ProviderKind auth_provider_kind(std::string_view name);

// Where the command's sign-ins go and how it talks to the user; the
// standard one uses the real stores and standard streams, and the account
// services' addresses (KELVO_CODEX_AUTH_URL, KELVO_SUPERGROK_AUTH_URL and
// the callback port KELVO_CODEX_AUTH_CALLBACK_PORT, for stand-ins of them).
struct AuthEnv {
  kelvo_codex_auth::LoginOptions codex;
  kelvo_supergrok_auth::AuthOptions supergrok;
  // The kelvo-cloud web address; KELVO_CLOUD_WEB_URL or the built-in one
  // when empty.
  std::string cloud_web_url;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // One line of standard input, none at its end.
  std::function<std::optional<std::string>()> read_line;
  static AuthEnv standard();
};

kelvo_base::Task<void> run_auth(Words words, AuthEnv env);
kelvo_base::Task<void> run_auth_cli(Command command, Words words);

}  // namespace kelvo::commands::auth
