// `kelvo commands <list|show NAME>`: the slash commands this workspace
// offers, read from the same folders, in the same order, as the runtime.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_config/config.hpp"

namespace kelvo::commands {

// One path's state in a folder walk: absent, or its size and change time.
struct FileSnapshot {
  bool exists = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;
  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// Adds `path` and, for a folder, everything below it (sorted by path) to
// `out`. A path that cannot be read is recorded absent; a folder that
// exists but cannot be listed throws. Folders reached twice (a link loop)
// are walked once.
void snapshot_dir(const std::filesystem::path& path, std::map<std::filesystem::path, FileSnapshot>& out);

// Runs one sub-command with the given configuration in `workspace`; the
// printed text goes to `out`, notes on commands that were left out (a file
// named like a built-in) to `err`. Throws kelvo_base::Error.
void run_commands_cli_with(const Words& words, const kelvo_config::Config& config,
                           const std::filesystem::path& workspace, std::string& out, std::string& err);

// The refusal of a missing or unknown action.
extern const std::string_view kCommandsUsage;

// The dispatcher's entry: config.toml and the current folder.
kelvo_base::Task<void> run_commands_cli(Command command, Words words);

}  // namespace kelvo::commands
