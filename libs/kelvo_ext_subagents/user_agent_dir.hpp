// The user's own folder of agent definition files.
#pragma once

#include <filesystem>
#include <optional>

#include "kelvo_config/env.hpp"

namespace kelvo_ext_subagents {

// "agents" under KELVO_DATA_DIR, else under KELVO_CONFIG_DIR, else under
// HOME's ".kelvo"; nothing when none is known. The values are used as given
// (no "~" expansion). The data folder comes first here, unlike the search
// for config.toml: definitions are user data.
std::optional<std::filesystem::path> default_user_agent_dir(
    const kelvo_config::EnvLookup& env = kelvo_config::process_env());

}  // namespace kelvo_ext_subagents
