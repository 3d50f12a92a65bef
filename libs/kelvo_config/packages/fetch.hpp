// Git and npm packages fetched into the package store by the outside
// programs. A fetch builds a staging folder beside the destination and swaps
// it into place only when everything succeeded.
//
// git never takes a user value as an option: URLs and refs beginning with
// "-" are refused, "--" comes before positional values, and the "ext"
// transport (which runs arbitrary commands) is switched off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_config::packages {

// One child run to its end: no input, both outputs captured. argv[0] is
// looked up on PATH; `extra_env` ("NAME=value") replaces inherited values.
struct CapturedRun {
  int spawn_error = 0;  // errno of a failed start
  bool success = false;  // exited with status 0
  std::string out;
  std::string err;
};
CapturedRun run_captured(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                         const std::vector<std::string>& extra_env = {});

// The trimmed standard output of `git <args>` run in `cwd` (else the current
// folder) with GIT_TERMINAL_PROMPT=0 and no input. Throws "git not found on
// PATH; ..." or "git <args> failed: <standard error>".
std::string run_git(const std::vector<std::string>& args,
                    const std::optional<std::filesystem::path>& cwd = std::nullopt);

struct FetchResult {
  std::vector<std::string> diagnostics;
  std::optional<std::string> resolved;  // the commit or the version
};

FetchResult git_fetch_into_store(const std::string& url, const std::optional<std::string>& ref,
                                 const std::filesystem::path& destination,
                                 const std::vector<std::string>& npm_command, bool allow_scripts);
std::optional<std::string> git_reconcile_existing(const std::filesystem::path& dir,
                                                  const std::optional<std::string>& ref,
                                                  const std::vector<std::string>& npm_command, bool allow_scripts);
FetchResult npm_fetch_into_store(const std::vector<std::string>& npm_command, const std::string& name,
                                 const std::optional<std::string>& version, bool allow_scripts,
                                 const std::filesystem::path& destination);
// `npm install` of a folder's package.json (nothing without one).
void install_node_dependencies(const std::filesystem::path& dir, const std::vector<std::string>& npm_command,
                               bool allow_scripts, std::vector<std::string>& diagnostics);

}  // namespace kelvo_config::packages
