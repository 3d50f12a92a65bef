// Runtime settings of config.toml: [reliability], [speed_policy], [context],
// [subagents], [agent_swarm], [lifecycle] and [agent_teams], and the two
// resolvers that combine [agent_swarm] and [lifecycle] with their
// environment variables into the values the runtime uses.
//
// The resolvers read the environment at the moment they are called and never
// fail: a variable that is not a number or a flag is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_config/toml_record.hpp"
#include "kelvo_config/tools.hpp"

namespace kelvo_config {

// [reliability]: limits and retries of one turn; absent means the turn
// engine's own default.
struct ReliabilityConfig {
  std::optional<std::uint32_t> max_consecutive_tool_failures;
  std::optional<std::uint32_t> max_tool_failures_per_turn;
  std::optional<std::uint32_t> max_model_calls_per_turn;
  std::optional<bool> continue_on_failure_limit;
  std::optional<std::uint32_t> empty_tool_call_nudges;
  std::optional<std::uint32_t> provider_retry_max_attempts;
  std::optional<std::uint64_t> provider_retry_initial_backoff_ms;
  std::optional<std::uint32_t> provider_retry_backoff_factor;
  std::vector<std::uint16_t> provider_retry_status_codes;
  std::optional<bool> retry_empty_provider_body;
  friend bool operator==(const ReliabilityConfig&, const ReliabilityConfig&) = default;
};
constexpr auto toml_record(TomlTag<ReliabilityConfig>) {
  using T = ReliabilityConfig;
  return toml_table<T>("ReliabilityConfig",
                       toml_field("max_consecutive_tool_failures", &T::max_consecutive_tool_failures),
                       toml_field("max_tool_failures_per_turn", &T::max_tool_failures_per_turn),
                       toml_field("max_model_calls_per_turn", &T::max_model_calls_per_turn),
                       toml_field("continue_on_failure_limit", &T::continue_on_failure_limit),
                       toml_field("empty_tool_call_nudges", &T::empty_tool_call_nudges),
                       toml_field("provider_retry_max_attempts", &T::provider_retry_max_attempts),
                       toml_field("provider_retry_initial_backoff_ms", &T::provider_retry_initial_backoff_ms),
                       toml_field("provider_retry_backoff_factor", &T::provider_retry_backoff_factor),
                       toml_field("provider_retry_status_codes", &T::provider_retry_status_codes),
                       toml_field("retry_empty_provider_body", &T::retry_empty_provider_body));
}

// [speed_policy]: reasoning settings per phase.
struct SpeedPolicyConfig {
  bool enabled = true;
  std::optional<std::string> orientation_reasoning;
  std::optional<std::string> execution_reasoning;
  std::optional<std::string> verification_reasoning;
  std::optional<std::string> recovery_reasoning;
  std::optional<std::uint64_t> eval_deadline_seconds;
  friend bool operator==(const SpeedPolicyConfig&, const SpeedPolicyConfig&) = default;
};
constexpr auto toml_record(TomlTag<SpeedPolicyConfig>) {
  using T = SpeedPolicyConfig;
  return toml_table<T>("SpeedPolicyConfig", toml_field("enabled", &T::enabled),
                       toml_field("orientation_reasoning", &T::orientation_reasoning),
                       toml_field("execution_reasoning", &T::execution_reasoning),
                       toml_field("verification_reasoning", &T::verification_reasoning),
                       toml_field("recovery_reasoning", &T::recovery_reasoning),
                       toml_field("eval_deadline_seconds", &T::eval_deadline_seconds));
}

// [context].
struct ContextConfig {
  bool file_backed_dynamic_context = true;
  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};
constexpr auto toml_record(TomlTag<ContextConfig>) {
  return toml_table<ContextConfig>(
      "ContextConfig", toml_field("file_backed_dynamic_context", &ContextConfig::file_backed_dynamic_context));
}

// [subagents.disk]: folders of sub-agent definition files.
struct SubagentsDiskConfig {
  std::optional<std::string> user_dir;
  std::optional<std::string> workspace_dir;
  friend bool operator==(const SubagentsDiskConfig&, const SubagentsDiskConfig&) = default;
};
constexpr auto toml_record(TomlTag<SubagentsDiskConfig>) {
  using T = SubagentsDiskConfig;
  return toml_table<T>("SubagentsDiskConfig", toml_field("user_dir", &T::user_dir),
                       toml_field("workspace_dir", &T::workspace_dir));
}

// [subagents]: in-process sub-agents.
struct SubagentsConfig {
  bool enabled = false;
  std::optional<std::string> default_agent;
  std::optional<std::uint64_t> default_timeout_seconds;
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::uint64_t> max_depth;
  bool include_child_transcript = false;
  bool expose_per_type = false;
  bool allow_extension_overrides = false;
  bool live_test = false;
  SubagentsDiskConfig disk;
  friend bool operator==(const SubagentsConfig&, const SubagentsConfig&) = default;
};
constexpr auto toml_record(TomlTag<SubagentsConfig>) {
  using T = SubagentsConfig;
  return toml_table<T>("SubagentsConfig", toml_field("enabled", &T::enabled),
                       toml_field("default_agent", &T::default_agent),
                       toml_field("default_timeout_seconds", &T::default_timeout_seconds),
                       toml_field("max_concurrent", &T::max_concurrent), toml_field("max_depth", &T::max_depth),
                       toml_field("include_child_transcript", &T::include_child_transcript),
                       toml_field("expose_per_type", &T::expose_per_type),
                       toml_field("allow_extension_overrides", &T::allow_extension_overrides),
                       toml_field("live_test", &T::live_test), toml_field("disk", &T::disk));
}

// [agent_swarm], the section as written. The limits one swarm runs under are
// the runtime's swarm::AgentSwarmConfig, from resolve_agent_swarm_config.
struct AgentSwarmConfig {
  std::optional<std::uint64_t> max_subagents;
  std::optional<std::uint64_t> initial_launch_limit;
  std::optional<std::uint64_t> launch_interval_ms;
  std::optional<std::uint64_t> max_concurrency;
  std::optional<std::uint64_t> child_timeout_seconds;
  std::optional<std::uint64_t> rate_limit_max_retries;
  std::optional<std::uint64_t> rate_limit_base_backoff_ms;
  std::optional<std::uint64_t> rate_limit_shrink_interval_ms;
  std::optional<std::uint64_t> rate_limit_recovery_interval_ms;
  friend bool operator==(const AgentSwarmConfig&, const AgentSwarmConfig&) = default;
};
constexpr auto toml_record(TomlTag<AgentSwarmConfig>) {
  using T = AgentSwarmConfig;
  return toml_table<T>("AgentSwarmConfig", toml_field("max_subagents", &T::max_subagents),
                       toml_field("initial_launch_limit", &T::initial_launch_limit),
                       toml_field("launch_interval_ms", &T::launch_interval_ms),
                       toml_field("max_concurrency", &T::max_concurrency),
                       toml_field("child_timeout_seconds", &T::child_timeout_seconds),
                       toml_field("rate_limit_max_retries", &T::rate_limit_max_retries),
                       toml_field("rate_limit_base_backoff_ms", &T::rate_limit_base_backoff_ms),
                       toml_field("rate_limit_shrink_interval_ms", &T::rate_limit_shrink_interval_ms),
                       toml_field("rate_limit_recovery_interval_ms", &T::rate_limit_recovery_interval_ms));
}


// Each limit from its KELVO_AGENT_SWARM_* variable when that is a number,
// else from the section, else its default; then clamped().
kelvo_api::subagents::swarm::AgentSwarmConfig resolve_agent_swarm_config(
    const std::optional<AgentSwarmConfig>& section, const EnvLookup& env = process_env());
// The same before clamped(): what the configuration asks for.
kelvo_api::subagents::swarm::AgentSwarmConfig resolve_agent_swarm_config_unclamped(
    const std::optional<AgentSwarmConfig>& section, const EnvLookup& env = process_env());

// [lifecycle]: shutdown and process time-outs; resolve_lifecycle_config
// applies defaults and bounds.
struct LifecycleConfig {
  std::optional<std::uint64_t> shutdown_drain_timeout_ms;
  std::optional<std::uint64_t> process_grace_timeout_ms;
  std::optional<std::uint64_t> process_kill_timeout_ms;
  std::optional<bool> cancel_tasks_on_session_end;
  std::optional<std::uint64_t> max_completed_process_diagnostics;
  friend bool operator==(const LifecycleConfig&, const LifecycleConfig&) = default;
};
constexpr auto toml_record(TomlTag<LifecycleConfig>) {
  using T = LifecycleConfig;
  return toml_table<T>("LifecycleConfig", toml_field("shutdown_drain_timeout_ms", &T::shutdown_drain_timeout_ms),
                       toml_field("process_grace_timeout_ms", &T::process_grace_timeout_ms),
                       toml_field("process_kill_timeout_ms", &T::process_kill_timeout_ms),
                       toml_field("cancel_tasks_on_session_end", &T::cancel_tasks_on_session_end),
                       toml_field("max_completed_process_diagnostics", &T::max_completed_process_diagnostics));
}

struct ResolvedLifecycleConfig {
  std::uint64_t shutdown_drain_timeout_ms = 5000;
  std::uint64_t process_grace_timeout_ms = 250;
  std::uint64_t process_kill_timeout_ms = 1000;
  bool cancel_tasks_on_session_end = true;
  std::uint64_t max_completed_process_diagnostics = 64;
  friend bool operator==(const ResolvedLifecycleConfig&, const ResolvedLifecycleConfig&) = default;
};

// Drain: KELVO_SHUTDOWN_DRAIN_TIMEOUT_MS or [tui]'s value, replaced by
// [lifecycle]'s, replaced by KELVO_LIFECYCLE_SHUTDOWN_DRAIN_TIMEOUT_MS;
// 5000 when none; bounded to 1..45000. Grace and kill: variable, section,
// default (250, 1000), bounded to 1..10000 and to the drain time-out. Cancel:
// variable, section, true. Diagnostics: variable, section, 64, at most 1024.
ResolvedLifecycleConfig resolve_lifecycle_config(const std::optional<LifecycleConfig>& lifecycle,
                                                 const std::optional<TuiConfig>& tui,
                                                 const EnvLookup& env = process_env());

// Where the members of an agent team are shown: the teams record's own
// enumeration, which also gives its TOML text.
using kelvo_api::teams::AgentTeamDisplayMode;

// [agent_teams.split_panes]. A present sub-table without a command leaves
// it absent; default_record() stands in when the sub-table is missing.
struct AgentTeamsSplitPaneConfig {
  bool reuse_existing_tmux_session = true;
  std::optional<std::string> tmux_command;
  std::optional<std::string> iterm2_command;

  static AgentTeamsSplitPaneConfig default_record();

  friend bool operator==(const AgentTeamsSplitPaneConfig&, const AgentTeamsSplitPaneConfig&) = default;
};
constexpr auto toml_record(TomlTag<AgentTeamsSplitPaneConfig>) {
  using T = AgentTeamsSplitPaneConfig;
  return toml_table<T>("AgentTeamsSplitPaneConfig",
                       toml_field("reuse_existing_tmux_session", &T::reuse_existing_tmux_session),
                       toml_field("tmux_command", &T::tmux_command), toml_field("iterm2_command", &T::iterm2_command));
}

// [agent_teams].
struct AgentTeamsConfig {
  bool enabled = false;
  AgentTeamDisplayMode display_mode = AgentTeamDisplayMode::Auto;
  std::optional<std::string> default_teammate_model;
  bool require_plan_approval = false;
  std::optional<std::uint64_t> max_teammates;
  AgentTeamsSplitPaneConfig split_panes{true, "tmux", "it2"};
  friend bool operator==(const AgentTeamsConfig&, const AgentTeamsConfig&) = default;
};
constexpr auto toml_record(TomlTag<AgentTeamsConfig>) {
  using T = AgentTeamsConfig;
  return toml_table<T>("AgentTeamsConfig", toml_field("enabled", &T::enabled),
                       toml_field("display_mode", &T::display_mode),
                       toml_field("default_teammate_model", &T::default_teammate_model),
                       toml_field("require_plan_approval", &T::require_plan_approval),
                       toml_field("max_teammates", &T::max_teammates), toml_field("split_panes", &T::split_panes));
}

}  // namespace kelvo_config
