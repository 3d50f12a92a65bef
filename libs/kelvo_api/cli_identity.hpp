// How the command-line program names itself to the user: its program name,
// the sign-in command shown in "sign-in missing" errors, and the folder of
// the sign-in stores.
//
// One identity is in force for the whole process. A front end that presents
// itself under another name may install one before anything reads it;
// otherwise the built-in identity (CliIdentity{}) is used. Reading is safe
// from any thread; the first read fixes the identity for good.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_api::cli_identity {

struct CliIdentity {
  std::string program = "kelvo";
  // "{provider}" stands for the provider's id.
  std::string login_command = "kelvo auth login {provider}";
  // Absent: each sign-in store uses its own default folder.
  std::optional<std::filesystem::path> auth_dir;

  friend bool operator==(const CliIdentity&, const CliIdentity&) = default;
};

// Installs the process's identity. Succeeds once, and only before the first
// call of cli_identity(); answers false (and changes nothing) otherwise.
bool install_cli_identity(CliIdentity identity);

// The identity in force: the installed one, else the built-in one. Lives as
// long as the process.
const CliIdentity& cli_identity();

// The identity's login_command with every "{provider}" replaced by
// `provider_id`; the inserted id is not expanded again.
std::string auth_login_command(std::string_view provider_id);

// The identity's auth_dir when it has one, else `default_dir`.
std::filesystem::path auth_dir_or(std::filesystem::path default_dir);

// The same two operations for a given identity.
std::string auth_login_command(const CliIdentity& identity, std::string_view provider_id);
std::filesystem::path auth_dir_or(const CliIdentity& identity, std::filesystem::path default_dir);

}  // namespace kelvo_api::cli_identity
