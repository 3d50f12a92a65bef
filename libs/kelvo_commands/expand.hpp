// A slash command and its argument text into what a turn needs: the
// rendered prompt, the context blocks of its includes and bound skills, and
// the command's allowed tools, model and agent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_commands/spec.hpp"
#include "kelvo_skills/registry.hpp"

namespace kelvo_commands::expand {

// Runs a shell include; the caller decides the shell, environment and
// approval. Returns the output bytes or throws.
class CommandShellRunner {
 public:
  virtual ~CommandShellRunner() = default;
  virtual std::string run(const std::string& command, std::uint64_t timeout_seconds) const = 0;
};

// Fetches a URL include; the caller applies the time-out and byte limit.
class CommandUrlFetcher {
 public:
  virtual ~CommandUrlFetcher() = default;
  virtual std::string fetch(const std::string& url, std::uint64_t timeout_seconds, std::uint64_t max_bytes) const = 0;
};

struct CommandExpansionRequest {
  spec::CommandSpec command;
  std::string arguments;
  std::filesystem::path workspace_root;
  std::vector<std::string> allowed_url_hosts;
  std::uint64_t include_timeout_seconds = 5;
  std::uint64_t max_include_bytes = 65536;
  bool allow_shell_includes = false;
  bool allow_url_includes = false;
  kelvo_api::policy_mode::PolicyMode policy_mode = kelvo_api::policy_mode::PolicyMode::Default;
  std::shared_ptr<const CommandShellRunner> shell_runner;
  std::shared_ptr<const CommandUrlFetcher> url_fetcher;
  std::shared_ptr<const kelvo_skills::registry::SkillRegistry> skill_registry;
};

struct ExpandedCommand {
  std::string name;
  std::string message;
  std::vector<kelvo_api::context::ContextBlock> context_blocks;  // includes, then skills
  std::vector<std::string> allowed_tools;
  std::optional<std::string> model;
  std::optional<std::string> agent;
  friend bool operator==(const ExpandedCommand&, const ExpandedCommand&) = default;
};

struct ResolvedIncludes {
  std::vector<kelvo_api::context::ContextBlock> blocks;  // files, then shell, then URLs
  std::map<std::string, std::string, std::less<>> includes;
};

// Throws kelvo_base::Error at the first failure; nothing partial escapes.
ExpandedCommand expand_command(const CommandExpansionRequest& request);

// Gathers the includes under the request's permissions, policy and limits.
ResolvedIncludes resolve_includes(const CommandExpansionRequest& request);

// The first `limit` bytes (or all) decoded lossily, and whether it was cut.
std::pair<std::string, bool> truncate_bytes(std::string_view bytes, std::uint64_t limit);

// "skill not found", "skill disabled: <path>", "skill name <n> is ambiguous; ...".
std::string skill_resolution_error_message(const kelvo_skills::registry::SkillResolutionError& error);

// The host of a URL include as the allow-list compares it, or none.
std::optional<std::string> url_include_host(std::string_view url);

}  // namespace kelvo_commands::expand
