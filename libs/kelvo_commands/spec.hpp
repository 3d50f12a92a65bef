// The slash-command record shared by command files, built-in commands and
// workflow scripts offered as commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/skills.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_commands::spec {

namespace command_source {
// Carries no data, so two values are always equal; which alternative the variant holds is the
// whole information.
struct BuiltIn {
  friend bool operator==(const BuiltIn&, const BuiltIn&) = default;
};
struct User {
  friend bool operator==(const User&, const User&) = default;
};
struct Workspace {
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
// Unlike the three sources above, equality here depends on the id, so commands from two extensions
// have different sources.
struct Extension {
  std::string id;
  friend bool operator==(const Extension&, const Extension&) = default;
};
struct Package {
  std::string id;
  friend bool operator==(const Package&, const Package&) = default;
};
}  // namespace command_source

using CommandSource = std::variant<command_source::BuiltIn, command_source::User, command_source::Workspace,
                                   command_source::Extension, command_source::Package>;

// "built-in", "user", "workspace", "extension:<id>", "package:<id>".
std::string display_source(const CommandSource& source);

// Without an `id`, expansion derives one from the path: "docs/User Guide.md" is reached as
// include.files.docs_User_Guide_md. A missing file marked `optional` renders as empty text and
// adds no context block.
struct FileInclude {
  std::string path;  // as written; relative to the workspace root
  std::optional<std::string> id;
  bool optional = false;
  friend bool operator==(const FileInclude&, const FileInclude&) = default;
};

// Has no `optional` flag, unlike the file and URL includes. Without `timeout_seconds` the timeout
// of the expansion request applies.
struct ShellInclude {
  std::string command;
  std::optional<std::string> id;
  std::optional<std::uint64_t> timeout_seconds;
  friend bool operator==(const ShellInclude&, const ShellInclude&) = default;
};

// When `optional` is set, a failed fetch renders as empty text and adds no context block.
struct UrlInclude {
  std::string url;
  std::optional<std::string> id;
  bool optional = false;
  friend bool operator==(const UrlInclude&, const UrlInclude&) = default;
};

struct CommandInclude {
  std::vector<FileInclude> files;
  std::vector<ShellInclude> shell;
  std::vector<UrlInclude> urls;
  bool empty() const noexcept { return files.empty() && shell.empty() && urls.empty(); }
  friend bool operator==(const CommandInclude&, const CommandInclude&) = default;
};

// `script_id` repeats the start of `script_hash`, so the two have to be changed together.
struct CommandWorkflow {
  std::string script_id;  // "workflow-command:<name>:<first 12 of the hash>"
  std::string script_hash;
  std::optional<std::string> body;
  kelvo_base::Json arguments_schema;
  std::uint32_t host_api_version = 1;
  friend bool operator==(const CommandWorkflow&, const CommandWorkflow&) = default;
};

// Equality compares every field, `source` and `path` included, so the same text loaded from two
// files gives unequal records.
struct CommandSpec {
  CommandSource source;
  std::string name;  // typed after "/"; unique within a registry
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::vector<std::string> allowed_tools;
  CommandInclude include;
  // A binding marked as required makes expansion fail when its skill cannot be activated;
  // otherwise the skill is left out.
  std::vector<kelvo_api::skills::FeatureSkillBinding> skill_bindings;
  std::string template_text;  // the prompt template
  std::optional<std::string> model;
  std::optional<std::string> agent;
  std::optional<CommandWorkflow> workflow;
  std::optional<std::filesystem::path> path;  // absent for built-in commands

  // The qualification is needed: inside the class the plain name finds this member, which takes no
  // argument, and hides the namespace function.
  std::string display_source() const { return spec::display_source(source); }
  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};

}  // namespace kelvo_commands::spec
