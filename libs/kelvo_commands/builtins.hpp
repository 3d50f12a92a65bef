// The slash commands that exist without any command file.
#pragma once

#include <vector>

#include "kelvo_commands/spec.hpp"

namespace kelvo_commands {

// The 21 fixed commands in table order, then copies of the built-in
// workflow commands (deep-research).
std::vector<spec::CommandSpec> built_in_commands();

}  // namespace kelvo_commands
