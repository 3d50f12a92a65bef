// Save operations of settings that live inside sections of config.toml:
// each one locked read-edit-write cycle (update_config_file) on
// config_file_path(env). A section the file does not have is created as its
// default record first. An argument that is refused fails before the file
// is read, so the file keeps its bytes.
#pragma once

#include <string_view>

#include "kelvo_config/config.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config {

// [tools] "shell", trimmed; a blank text fails with "tools.shell cannot be
// empty".
void save_tools_shell(std::string_view shell, const EnvLookup& env = process_env());

// Replaces the whole [skills] section.
void save_skills_config(const SkillsConfig& skills, const EnvLookup& env = process_env());

// [policy_modes] "default", stored as given. A text that names no policy
// mode is refused ("unknown policy mode `x`, expected one of ..."), so that
// no save can leave a mode that would later have to be guessed at.
void save_default_policy_mode(std::string_view mode, const EnvLookup& env = process_env());

// [search_index] "enabled".
void save_search_index_enabled(bool enabled, const EnvLookup& env = process_env());

// [memories] "embedding_provider" and "embedding_model", stored as given.
void save_memory_embedding_provider(std::string_view provider, std::string_view model,
                                    const EnvLookup& env = process_env());

// [context] "file_backed_dynamic_context".
void save_file_backed_dynamic_context(bool enabled, const EnvLookup& env = process_env());

}  // namespace kelvo_config
