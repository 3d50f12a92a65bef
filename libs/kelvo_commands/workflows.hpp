// Saved workflow scripts (".workflow.js") and the built-in workflow scripts
// offered as slash commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_commands/spec.hpp"

namespace kelvo_commands::workflows {

struct SaveWorkflowCommandRequest {
  std::filesystem::path dir;
  kelvo_api::dynamic_workflows::WorkflowScript script;  // its name and body are used
  bool overwrite = false;
};

// The workflow commands of one folder tree in path order; none when the
// folder is missing. Throws kelvo_base::Error.
std::vector<spec::CommandSpec> scan_workflow_directory(const std::filesystem::path& dir,
                                                       const spec::CommandSource& source);

// Appends the regular files named "*.workflow.js" under `dir` in path order.
void collect_workflow_script_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

spec::CommandSpec workflow_command_from_source(std::string_view script, const spec::CommandSource& source,
                                               const std::optional<std::filesystem::path>& path);

spec::CommandSpec workflow_command_from_script(const kelvo_api::dynamic_workflows::WorkflowScript& script,
                                               const spec::CommandSource& source,
                                               const std::optional<std::filesystem::path>& path);

// "<name>" for one required property, {"a": ..., "b": ...} for several,
// the single property, "<json-args>", or none without "properties".
std::optional<std::string> argument_hint_from_schema(const kelvo_base::Json& schema);

// Validates and writes "<dir>/<name>.workflow.js"; returns its path.
std::filesystem::path save_workflow_command(const SaveWorkflowCommandRequest& request);

// Copies of the built-in workflow commands, built once per process from
// their scripts and declared metadata.
std::vector<spec::CommandSpec> built_in_workflow_commands();

// The text of the built-in deep-research workflow script.
std::string_view deep_research_script();
// The metadata JSON that script declares (what workflow.define receives).
std::string_view deep_research_metadata();

}  // namespace kelvo_commands::workflows
