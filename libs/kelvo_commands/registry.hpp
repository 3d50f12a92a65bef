// The slash commands of one workspace, one per name, gathered from the
// built-ins, command folders and workflow folders under fixed precedence
// rules. Built by one blocking call, then only read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_commands/spec.hpp"

namespace kelvo_commands::registry {

struct CommandDirectory {
  spec::CommandSource source;
  std::filesystem::path path;
};

struct WorkflowCommandDirectory {
  spec::CommandSource source;
  std::filesystem::path path;
};

// One command that replaced or shadowed another.
struct CommandOverrideAudit {
  std::string name;
  spec::CommandSource overridden_source;  // the one that lost
  spec::CommandSource source;             // the one that stays
  std::optional<std::filesystem::path> path;  // of the one that stays
  friend bool operator==(const CommandOverrideAudit&, const CommandOverrideAudit&) = default;
};

// A user or workspace command named like a built-in, where built-ins may not
// be replaced: the build fails, or the built-in stays and the command is
// dropped (noted in overrides(), so that a listing can say so).
enum class BuiltInClash { Fail, KeepBuiltIn };

class CommandsRegistry {
 public:
  CommandsRegistry(bool include_builtins, bool allow_builtin_overrides, BuiltInClash clash = BuiltInClash::Fail)
      : include_builtins_(include_builtins), allow_builtin_overrides_(allow_builtin_overrides), clash_(clash) {}

  // Built-ins first (when included), then each folder in order, then each
  // workflow folder. Throws kelvo_base::Error at the first failing scan or
  // insert.
  static CommandsRegistry from_directories_with_workflows(const std::vector<CommandDirectory>& directories,
                                                          const std::vector<WorkflowCommandDirectory>& workflows,
                                                          bool include_builtins, bool allow_builtin_overrides,
                                                          BuiltInClash clash = BuiltInClash::Fail);

  // Adds one command under the precedence rules; throws on a clash they do
  // not settle or on an extension command outside its namespace.
  void insert(spec::CommandSpec command);

  // Exactly this name, case-sensitive.
  const spec::CommandSpec* get(std::string_view name) const;

  // By name, byte-wise.
  const std::map<std::string, spec::CommandSpec, std::less<>>& commands() const noexcept { return commands_; }
  const std::vector<CommandOverrideAudit>& overrides() const noexcept { return overrides_; }
  bool include_builtins() const noexcept { return include_builtins_; }
  bool allow_builtin_overrides() const noexcept { return allow_builtin_overrides_; }

 private:
  std::map<std::string, spec::CommandSpec, std::less<>> commands_;
  std::vector<CommandOverrideAudit> overrides_;
  bool include_builtins_;
  bool allow_builtin_overrides_;
  BuiltInClash clash_;
};

// The commands of one folder tree in path order; none when the folder is
// missing. Throws kelvo_base::Error.
std::vector<spec::CommandSpec> scan_directory(const std::filesystem::path& dir, const spec::CommandSource& source);

// Appends the ".md" regular files under `dir` (recursively, symbolic links
// skipped) in path order.
void collect_markdown_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// "<source label> command at <path>", "<in-memory>" without a path.
std::string describe(const spec::CommandSpec& command);

}  // namespace kelvo_commands::registry
