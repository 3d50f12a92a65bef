#include "kelvo_config/sections.hpp"

#include <iterator>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/env_rules.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_config {

using detail::ensure;

void save_tools_shell(std::string_view shell, const EnvLookup& env) {
  const std::string trimmed(kelvo_base::trim(shell));
  if (trimmed.empty()) throw kelvo_base::Error("tools.shell cannot be empty");
  update_config_file(config_file_path(env), [&](Config& c) { ensure(c.tools, ToolsConfig{}).shell = trimmed; });
}

void save_skills_config(const SkillsConfig& skills, const EnvLookup& env) {
  update_config_file(config_file_path(env), [&](Config& c) { c.skills = skills; });
}

void save_default_policy_mode(std::string_view mode, const EnvLookup& env) {
  // A front end saves a written name: the wire reader's spellings, exactly.
  if (!kelvo_base::enum_from_name<kelvo_api::policy_mode::PolicyMode>(mode)) {
    throw kelvo_base::Error(
        "unknown policy mode `" + std::string(mode) + "`, expected " +
        kelvo_base::one_of(std::span<const std::string_view>(std::begin(kelvo_api::policy_mode::kPolicyModeAccepted),
                                                             std::end(kelvo_api::policy_mode::kPolicyModeAccepted))));
  }
  update_config_file(config_file_path(env), [&](Config& c) {
    ensure(c.policy_modes, PolicyModesConfig::default_record()).default_mode = std::string(mode);
  });
}

void save_search_index_enabled(bool enabled, const EnvLookup& env) {
  update_config_file(config_file_path(env), [&](Config& c) {
    ensure(c.search_index, SearchIndexConfig::default_record()).enabled = enabled;
  });
}

void save_memory_embedding_provider(std::string_view provider, std::string_view model, const EnvLookup& env) {
  update_config_file(config_file_path(env), [&](Config& c) {
    MemoriesConfig& memories = ensure(c.memories, MemoriesConfig::default_record());
    memories.embedding_provider = std::string(provider);
    memories.embedding_model = std::string(model);
  });
}

void save_file_backed_dynamic_context(bool enabled, const EnvLookup& env) {
  update_config_file(config_file_path(env), [&](Config& c) {
    ensure(c.context, ContextConfig{}).file_backed_dynamic_context = enabled;
  });
}

}  // namespace kelvo_config
