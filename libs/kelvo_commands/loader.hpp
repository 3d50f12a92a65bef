// One command file (markdown with YAML front matter) into a CommandSpec.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_commands/spec.hpp"

namespace kelvo_commands::loader {

// The front matter text and the body of a command file. Throws
// kelvo_base::Error when the opening or closing delimiter is missing.
std::pair<std::string_view, std::string_view> split_frontmatter(std::string_view text,
                                                                const std::filesystem::path& path);

// Reads and parses one ".md" command file. The name is the front matter's
// `name`, else the file-name stem; folders above the file play no part.
spec::CommandSpec load_command_file(const std::filesystem::path& path, spec::CommandSource source);

}  // namespace kelvo_commands::loader
