/*
 * Builds the name-to-command map by scanning folders and passing each command to insert, which
 * settles a name clash or throws. Scans sort their paths, so the outcome does not depend on the
 * order in which the file system lists entries. The order of sources does matter: a workspace
 * command replaces an earlier user command, but a user command arriving after a workspace one is a
 * clash, so user folders have to come first. Replaced and dropped commands are noted in
 * overrides_, except a user command replaced by a workspace one.
 */
#include "kelvo_commands/registry.hpp"

#include <algorithm>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_commands/builtins.hpp"
#include "kelvo_commands/loader.hpp"
#include "kelvo_commands/workflows.hpp"

namespace kelvo_commands::registry {

namespace fs = std::filesystem;
namespace src = spec::command_source;

namespace {

kelvo_base::Error fs_error(std::string context, const std::error_code& ec) {
  kelvo_base::Error error(kelvo_base::os_error_message(ec.value()));
  error.context(std::move(context));
  return error;
}

template <class T>
bool is(const spec::CommandSource& source) {
  return std::holds_alternative<T>(source);
}

}  // namespace

std::string describe(const spec::CommandSpec& command) {
  return command.display_source() + " command at " + (command.path ? command.path->string() : "<in-memory>");
}

void collect_markdown_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw fs_error("read command directory " + dir.string(), ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // A failed increment makes the iterator equal to end, so the loop just stops and the error has
  // to be picked up here.
  if (ec) throw fs_error("read command directory " + dir.string(), ec);
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    // Links are not followed: a link is neither file nor directory here, so it is skipped and a
    // link cycle cannot cause endless recursion.
    fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) throw fs_error("read command file type " + entry.string(), ec);
    if (fs::is_regular_file(status)) {
      if (entry.extension() == ".md" && kelvo_base::is_valid_utf8(entry.extension().string())) out.push_back(entry);
    } else if (fs::is_directory(status)) {
      collect_markdown_files(entry, out);
    }
  }
}

std::vector<spec::CommandSpec> scan_directory(const fs::path& dir, const spec::CommandSource& source) {
  std::error_code ec;
  // This call follows links, so dir itself may be one. A failed status counts as a missing folder.
  fs::file_status status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return {};
  if (!fs::is_directory(status)) throw kelvo_base::Error("command source " + dir.string() + " is not a directory");
  std::vector<fs::path> files;
  collect_markdown_files(dir, files);
  std::sort(files.begin(), files.end());
  std::vector<spec::CommandSpec> commands;
  commands.reserve(files.size());
  for (const fs::path& file : files) commands.push_back(loader::load_command_file(file, source));
  return commands;
}

CommandsRegistry CommandsRegistry::from_directories_with_workflows(
    const std::vector<CommandDirectory>& directories, const std::vector<WorkflowCommandDirectory>& workflows,
    bool include_builtins, bool allow_builtin_overrides, BuiltInClash clash) {
  CommandsRegistry registry(include_builtins, allow_builtin_overrides, clash);
  if (include_builtins) {
    for (spec::CommandSpec& command : built_in_commands()) registry.insert(std::move(command));
  }
  for (const CommandDirectory& dir : directories) {
    for (spec::CommandSpec& command : scan_directory(dir.path, dir.source)) registry.insert(std::move(command));
  }
  for (const WorkflowCommandDirectory& dir : workflows) {
    for (spec::CommandSpec& command : workflows::scan_workflow_directory(dir.path, dir.source)) {
      registry.insert(std::move(command));
    }
  }
  return registry;
}

void CommandsRegistry::insert(spec::CommandSpec command) {
  if (const auto* ext = std::get_if<src::Extension>(&command.source)) {
    // For the id git the prefix is "ext.git.", so ext.git.log passes and git.log throws.
    const std::string prefix = "ext." + ext->id + ".";
    if (command.name.compare(0, prefix.size(), prefix) != 0) {
      throw kelvo_base::Error("extension command `" + command.name + "` must use namespace `" + prefix + "`");
    }
  }
  auto found = commands_.find(command.name);
  if (found == commands_.end()) {
    // The key needs its own copy, since command, name included, is moved into the value.
    std::string name = command.name;
    commands_.emplace(std::move(name), std::move(command));
    return;
  }
  spec::CommandSpec& existing = found->second;
  const spec::CommandSource& e = existing.source;
  const spec::CommandSource& n = command.source;

  if (is<src::User>(e) && is<src::Workspace>(n)) {
    existing = std::move(command);
    return;
  }
  // Tested before the built-in override rule, so a package command loses to a built-in even when
  // overrides are allowed. The newcomer is the loser here, hence n before e.
  if ((is<src::BuiltIn>(e) || is<src::User>(e) || is<src::Workspace>(e)) && is<src::Package>(n)) {
    overrides_.push_back({command.name, n, e, existing.path});
    return;
  }
  if (is<src::Package>(e) && (is<src::User>(n) || is<src::Workspace>(n))) {
    // Recorded before the assignment, because e refers into existing and would show the new source
    // afterwards.
    overrides_.push_back({command.name, e, n, command.path});
    existing = std::move(command);
    return;
  }
  if (is<src::BuiltIn>(e) && allow_builtin_overrides_) {
    overrides_.push_back({command.name, e, n, command.path});
    existing = std::move(command);
    return;
  }
  if (is<src::BuiltIn>(e) && clash_ == BuiltInClash::KeepBuiltIn && (is<src::User>(n) || is<src::Workspace>(n))) {
    overrides_.push_back({command.name, n, e, existing.path});
    return;
  }
  // Reached, for example, by two workspace commands of one name: folders are not part of the name,
  // so a/run.md and b/run.md clash when neither sets its own.
  throw kelvo_base::Error("duplicate command `" + command.name + "` from " + describe(command) + " conflicts with " +
                          describe(existing));
}

// The pointer leads into commands_: later inserts keep it valid, but one that replaces this name
// changes the command it shows.
const spec::CommandSpec* CommandsRegistry::get(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

}  // namespace kelvo_commands::registry
