// Workflow settings: the [dynamic_workflows] section of config.toml, its own
// KELVO_DYNAMIC_WORKFLOWS_* variables, its validation (run by every load),
// and the resolution of the user and workspace workflow folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "kelvo_config/env.hpp"
#include "kelvo_config/toml_record.hpp"

namespace kelvo_config {

// ".agents/workflows" and "~/.kelvo/workflows".
std::string default_workspace_workflows_dir();
std::string default_user_workflows_dir();

// [dynamic_workflows.approval].
struct DynamicWorkflowApprovalConfig {
  bool require_approval = true;
  bool allow_always_for_script_and_workspace = true;
  std::optional<std::uint64_t> consent_ttl_seconds;
  friend bool operator==(const DynamicWorkflowApprovalConfig&, const DynamicWorkflowApprovalConfig&) = default;
};
constexpr auto toml_record(TomlTag<DynamicWorkflowApprovalConfig>) {
  using T = DynamicWorkflowApprovalConfig;
  return toml_table<T>("DynamicWorkflowApprovalConfig", toml_field("require_approval", &T::require_approval),
                       toml_field("allow_always_for_script_and_workspace", &T::allow_always_for_script_and_workspace),
                       toml_field("consent_ttl_seconds", &T::consent_ttl_seconds));
}

// [dynamic_workflows]; the six limits have the defaults of a workflow run's
// limits.
struct DynamicWorkflowsConfig {
  bool enabled = true;
  bool trigger_word_enabled = true;
  bool auto_with_ultracode = true;
  std::uint32_t max_concurrent_agents = 16;
  std::uint32_t max_agents_per_run = 1000;
  std::uint64_t default_agent_timeout_seconds = 180;
  std::uint64_t default_run_timeout_seconds = 14400;
  std::uint64_t default_checkpoint_bytes = 1048576;
  std::uint64_t max_report_bytes = 65536;
  std::string workspace_workflows_dir = default_workspace_workflows_dir();
  std::string user_workflows_dir = default_user_workflows_dir();
  DynamicWorkflowApprovalConfig approval;
  bool live_checks = false;
  bool deep_research_live = false;

  // Throws kelvo_base::Error with the first failed check's message, such as
  // "dynamic_workflows.max_concurrent_agents must be greater than 0".
  void validate() const;

  friend bool operator==(const DynamicWorkflowsConfig&, const DynamicWorkflowsConfig&) = default;
};
constexpr auto toml_record(TomlTag<DynamicWorkflowsConfig>) {
  using T = DynamicWorkflowsConfig;
  return toml_table<T>("DynamicWorkflowsConfig", toml_field("enabled", &T::enabled),
                       toml_field("trigger_word_enabled", &T::trigger_word_enabled),
                       toml_field("auto_with_ultracode", &T::auto_with_ultracode),
                       toml_field("max_concurrent_agents", &T::max_concurrent_agents),
                       toml_field("max_agents_per_run", &T::max_agents_per_run),
                       toml_field("default_agent_timeout_seconds", &T::default_agent_timeout_seconds),
                       toml_field("default_run_timeout_seconds", &T::default_run_timeout_seconds),
                       toml_field("default_checkpoint_bytes", &T::default_checkpoint_bytes),
                       toml_field("max_report_bytes", &T::max_report_bytes),
                       toml_field("workspace_workflows_dir", &T::workspace_workflows_dir),
                       toml_field("user_workflows_dir", &T::user_workflows_dir), toml_field("approval", &T::approval),
                       toml_field("live_checks", &T::live_checks),
                       toml_field("deep_research_live", &T::deep_research_live));
}

// Applies the KELVO_DYNAMIC_WORKFLOWS_* variables and KELVO_DEEP_RESEARCH_LIVE
// to the section in place, in their fixed order. The two live switches read
// a value that is not a flag as false.
void apply_env_overrides_with(DynamicWorkflowsConfig& section, const EnvLookup& env);

// A leading "~" or "~/" replaced by the home folder; everything else (and
// every path when no home folder is known) unchanged.
std::filesystem::path expand_tilde(const std::filesystem::path& path, const EnvLookup& env = process_env());

// The user workflows folder (tilde-expanded, not made absolute) and the
// workspace workflows folder (tilde-expanded, joined to the workspace root
// when relative and a root is given), from the section or the defaults.
std::pair<std::filesystem::path, std::filesystem::path> resolve_workflow_directories(
    const std::optional<DynamicWorkflowsConfig>& section,
    const std::optional<std::filesystem::path>& workspace_root, const EnvLookup& env = process_env());

}  // namespace kelvo_config
