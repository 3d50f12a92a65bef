// `kelvo commands`: lists the slash commands of the current workspace with
// where each comes from, or shows one as its front matter and body.
#include "kelvo_cli/commands/slash_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_commands/workspace.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_config/dynamic_workflows.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo::commands {

const std::string_view kCommandsUsage = "usage: kelvo commands <list|show NAME>";

namespace {

namespace fs = std::filesystem;
using kelvo_base::Error;

// Counts bytes, not screen columns. "/fix" at width 24 gets 20 spaces; a longer text is kept whole
// and pushes the rest of its row to the right.
std::string padded_column(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Records `path`, then calls itself for each entry of a folder. `visited` holds the device and
// inode of the folders already listed, which identify a folder whatever path leads to it.
void snapshot_walk(const fs::path& path, std::map<fs::path, FileSnapshot>& out,
                   std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat info {};
  // stat follows links, so a link is recorded as its target. Any failure, a dangling link
  // included, leaves the default snapshot with `exists` false.
  if (::stat(path.c_str(), &info) != 0) {
    out[path] = FileSnapshot{};
    return;
  }
  FileSnapshot shot;
  shot.exists = true;
  shot.size = static_cast<std::uint64_t>(info.st_size);
  // Seconds and nanoseconds are joined into one count: 1 s and 5 ns give 1000000005. The cast
  // comes first so that the product is computed in 64 bits.
  shot.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  out[path] = shot;
  // Only folders reach the insert. A folder met again keeps the entry just written for this path,
  // but its contents are not listed twice, which is what ends a link loop.
  if (!S_ISDIR(info.st_mode) || !visited.insert({info.st_dev, info.st_ino}).second) return;
  std::vector<fs::path> entries;
  std::error_code code;
  fs::directory_iterator listing(path, code);
  if (code) throw Error("read " + path.string() + ": " + code.message());
  // increment reports a failure through `code` and makes the iterator equal to `end`, so the loop
  // stops by itself and the test after it tells a failure from a finished listing.
  for (fs::directory_iterator end; listing != end; listing.increment(code)) entries.push_back(listing->path());
  if (code) throw Error("read " + path.string() + ": " + code.message());
  // Directory order is unspecified. Sorting makes the walk repeatable, including which of two
  // paths to the same folder gets the contents.
  std::stable_sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) snapshot_walk(entry, out, visited);
}

// The folders the live-reload watcher would follow must be readable: one
// that exists but cannot be listed ends the command, as it would the runtime.
void check_watched_folders(const kelvo_config::Config& config, const fs::path& workspace) {
  // A configuration without a commands table counts as live.
  const bool live = !config.commands || config.commands->live_reload;
  if (!live) return;
  auto [dirs, workflows] = kelvo_commands::workspace::command_directories(config, workspace, {});
  // The snapshots are thrown away; the walk is done only for the error it raises. A folder that
  // doesn't exist passes, being recorded as absent.
  std::map<fs::path, FileSnapshot> shots;
  for (const auto& dir : dirs) snapshot_dir(dir.path, shots);
  for (const auto& dir : workflows) snapshot_dir(dir.path, shots);
}

kelvo_commands::registry::CommandsRegistry load_commands_registry(const kelvo_config::Config& config,
                                                                  const fs::path& workspace) {
  // Without a commands table the commands count as enabled.
  if (config.commands && !config.commands->enabled) {
    throw Error(std::string(kelvo_commands::workspace::kCommandsDisabled));
  }
  check_watched_folders(config, workspace);
  // As the app server: a command file named like a built-in gives way to it
  // (and is named on the error stream) rather than taking every other
  // command down with it.
  return kelvo_commands::workspace::build_workspace_commands_registry(
      config, workspace, kelvo_commands::workspace::enabled_package_command_dirs(workspace),
      kelvo_config::process_env(), kelvo_commands::registry::BuiltInClash::KeepBuiltIn);
}

// Adds a note only where the winner is a built-in. Other overrides, such as one file over another,
// are passed over silently.
void shadowed_commands(const kelvo_commands::registry::CommandsRegistry& registry, std::string& err) {
  for (const auto& shadowed : registry.overrides()) {
    if (!std::holds_alternative<kelvo_commands::spec::command_source::BuiltIn>(shadowed.source)) continue;
    err += "command /" + shadowed.name + " from " + kelvo_commands::spec::display_source(shadowed.overridden_source) +
           " is shadowed by the built-in command\n";
  }
}

std::string shown_command(const kelvo_commands::spec::CommandSpec& command) {
  std::string out = "---\nname: " + command.name + "\n";
  if (command.description) out += "description: " + *command.description + "\n";
  if (command.argument_hint) out += "argument-hint: " + *command.argument_hint + "\n";
  // Written as an inline list, such as "allowed-tools: [read, grep]". An empty list leaves the
  // line out.
  if (!command.allowed_tools.empty()) {
    out += "allowed-tools: [";
    for (std::size_t i = 0; i < command.allowed_tools.size(); ++i) {
      if (i != 0) out += ", ";
      out += command.allowed_tools[i];
    }
    out += "]\n";
  }
  if (command.model) out += "model: " + *command.model + "\n";
  if (command.agent) out += "agent: " + *command.agent + "\n";
  out += "source: " + command.display_source() + "\n";
  // A path may hold bytes that are not UTF-8, hence the lossy conversion before it joins the text.
  if (command.path) out += "path: " + kelvo_base::from_utf8_lossy(command.path->string()) + "\n";
  if (command.workflow) {
    out += "workflow: true\nworkflow-script-id: " + command.workflow->script_id +
           "\nworkflow-script-hash: " + command.workflow->script_hash + "\n";
  }
  out += "---\n" + command.template_text;
  // Ends the output with a newline without doubling one that is there. An empty body adds nothing
  // after the closing "---".
  if (!command.template_text.empty() && !command.template_text.ends_with('\n')) out += "\n";
  return out;
}

}  // namespace

// `visited` is new for each call, while `out` is not cleared, so several folders can be gathered
// into one map, as check_watched_folders does.
void snapshot_dir(const fs::path& path, std::map<fs::path, FileSnapshot>& out) {
  std::set<std::pair<dev_t, ino_t>> visited;
  snapshot_walk(path, out, visited);
}

void run_commands_cli_with(const Words& words, const kelvo_config::Config& config, const fs::path& workspace,
                           std::string& out, std::string& err) {
  const std::string sub = words.empty() ? std::string() : words[0];
  if (sub == "list") {
    const auto registry = load_commands_registry(config, workspace);
    shadowed_commands(registry, err);
    for (const auto& [name, command] : registry.commands()) {
      out += padded_column("/" + name, 24) + " " + padded_column(command.display_source(), 14) + " " +
             command.description.value_or("") + "\n";
    }
  } else if (sub == "show") {
    // Tested before the registry is loaded, so a missing name is reported even if loading would
    // fail.
    if (words.size() < 2) throw Error("kelvo commands show requires a command name");
    const auto registry = load_commands_registry(config, workspace);
    // The pointer refers to an entry of `registry`, which must stay alive until the text is built.
    const kelvo_commands::spec::CommandSpec* command = registry.get(words[1]);
    if (command == nullptr) throw Error("unknown command " + kelvo_base::debug_quote(words[1]));
    out += shown_command(*command);
  } else {
    throw Error(std::string(kCommandsUsage));
  }
}

kelvo_base::Task<void> run_commands_cli(Command command, Words words) {
  const kelvo_config::Config config = kelvo_config::load_config();
  std::string out;
  std::string err;
  // Both texts are collected first, so a command that throws prints neither of them.
  run_commands_cli_with(words, config, fs::current_path(), out, err);
  if (!err.empty()) command.io.err(err);
  command.io.out(out);
  co_return;
}

}  // namespace kelvo::commands
