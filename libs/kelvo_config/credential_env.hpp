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

// The key variables of the built-in providers, sign-ins and services.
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
