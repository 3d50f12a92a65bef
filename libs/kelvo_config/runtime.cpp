/*
 * Merges configuration sections with environment variables into the limits and time-outs the
 * runtime uses. Both resolvers treat an unset or unparsable variable as absent, so that the
 * section and then a default can take over; the drain time-out has a longer chain of sources.
 * Nothing is kept between calls. Order matters for the lifecycle values, since the process
 * time-outs are capped by the drain time-out after its own clamping.
 */
#include "kelvo_config/runtime.hpp"

#include <algorithm>

namespace kelvo_config {
namespace {

std::optional<std::uint64_t> env_u64(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  return value ? parse_env_u64(*value) : std::nullopt;
}

std::optional<bool> env_flag(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  return value ? parse_bool(*value) : std::nullopt;
}

// The variable, else the section's value, else nothing.
std::optional<std::uint64_t> pick(const EnvLookup& env, std::string_view name, const std::optional<AgentSwarmConfig>& s,
                                  std::optional<std::uint64_t> AgentSwarmConfig::*member) {
  if (std::optional<std::uint64_t> v = env_u64(env, name)) return v;
  if (s) return (*s).*member;
  return std::nullopt;
}

// The cap by drain outranks the lower bound of 1, so callers must pass a drain of at least 1 to
// keep the result above zero. With a drain of 100, a value of 250 becomes 100 and 0 becomes 1.
std::uint64_t bounded_process_timeout(std::uint64_t value, std::uint64_t drain) {
  return std::min({std::max<std::uint64_t>(value, 1), std::uint64_t{10000}, drain});
}

}  // namespace

kelvo_api::subagents::swarm::AgentSwarmConfig resolve_agent_swarm_config_unclamped(
    const std::optional<AgentSwarmConfig>& section, const EnvLookup& env) {
  using S = AgentSwarmConfig;
  kelvo_api::subagents::swarm::AgentSwarmConfig out;
  // Writes only when the variable or the section has a value, so otherwise the default from the
  // record's construction stays. A 0 counts as a value.
  auto fill = [&](std::uint64_t& target, std::string_view name, std::optional<std::uint64_t> S::*member) {
    if (std::optional<std::uint64_t> v = pick(env, name, section, member)) target = *v;
  };
  fill(out.max_subagents, "KELVO_AGENT_SWARM_MAX_SUBAGENTS", &S::max_subagents);
  fill(out.initial_launch_limit, "KELVO_AGENT_SWARM_INITIAL_LAUNCH_LIMIT", &S::initial_launch_limit);
  fill(out.launch_interval_ms, "KELVO_AGENT_SWARM_LAUNCH_INTERVAL_MS", &S::launch_interval_ms);
  // Assigned directly, not through fill, so with neither source this limit and the next end up
  // empty.
  out.max_concurrency = pick(env, "KELVO_AGENT_SWARM_MAX_CONCURRENCY", section, &S::max_concurrency);
  out.child_timeout_seconds = pick(env, "KELVO_AGENT_SWARM_CHILD_TIMEOUT_SECONDS", section, &S::child_timeout_seconds);
  fill(out.rate_limit_max_retries, "KELVO_AGENT_SWARM_RATE_LIMIT_MAX_RETRIES", &S::rate_limit_max_retries);
  fill(out.rate_limit_base_backoff_ms, "KELVO_AGENT_SWARM_RATE_LIMIT_BASE_BACKOFF_MS", &S::rate_limit_base_backoff_ms);
  fill(out.rate_limit_shrink_interval_ms, "KELVO_AGENT_SWARM_RATE_LIMIT_SHRINK_INTERVAL_MS",
       &S::rate_limit_shrink_interval_ms);
  fill(out.rate_limit_recovery_interval_ms, "KELVO_AGENT_SWARM_RATE_LIMIT_RECOVERY_INTERVAL_MS",
       &S::rate_limit_recovery_interval_ms);
  return out;
}

kelvo_api::subagents::swarm::AgentSwarmConfig resolve_agent_swarm_config(
    const std::optional<AgentSwarmConfig>& section, const EnvLookup& env) {
  return resolve_agent_swarm_config_unclamped(section, env).clamped();
}

ResolvedLifecycleConfig resolve_lifecycle_config(const std::optional<LifecycleConfig>& lifecycle,
                                                 const std::optional<TuiConfig>& tui, const EnvLookup& env) {
  std::optional<std::uint64_t> drain = env_u64(env, "KELVO_SHUTDOWN_DRAIN_TIMEOUT_MS");
  if (!drain && tui) drain = tui->shutdown_drain_timeout_ms;
  // Replaces even a drain taken from the environment: with KELVO_SHUTDOWN_DRAIN_TIMEOUT_MS at 3000
  // and 2000 here, drain becomes 2000.
  if (lifecycle && lifecycle->shutdown_drain_timeout_ms) drain = lifecycle->shutdown_drain_timeout_ms;
  if (auto v = env_u64(env, "KELVO_LIFECYCLE_SHUTDOWN_DRAIN_TIMEOUT_MS")) drain = v;

  ResolvedLifecycleConfig out;
  // Must come before grace and kill, which use it as their upper limit. A configured 0 becomes 1
  // and forces both of them to 1.
  out.shutdown_drain_timeout_ms = std::clamp<std::uint64_t>(drain.value_or(5000), 1, 45000);

  std::optional<std::uint64_t> grace = env_u64(env, "KELVO_LIFECYCLE_PROCESS_GRACE_TIMEOUT_MS");
  if (!grace && lifecycle) grace = lifecycle->process_grace_timeout_ms;
  out.process_grace_timeout_ms = bounded_process_timeout(grace.value_or(250), out.shutdown_drain_timeout_ms);

  std::optional<std::uint64_t> kill = env_u64(env, "KELVO_LIFECYCLE_PROCESS_KILL_TIMEOUT_MS");
  if (!kill && lifecycle) kill = lifecycle->process_kill_timeout_ms;
  out.process_kill_timeout_ms = bounded_process_timeout(kill.value_or(1000), out.shutdown_drain_timeout_ms);

  std::optional<bool> cancel = env_flag(env, "KELVO_LIFECYCLE_CANCEL_TASKS_ON_SESSION_END");
  // Presence is tested, not truth, so a variable that parses as false overrides a true in the
  // section.
  if (!cancel && lifecycle) cancel = lifecycle->cancel_tasks_on_session_end;
  out.cancel_tasks_on_session_end = cancel.value_or(true);

  std::optional<std::uint64_t> kept = env_u64(env, "KELVO_LIFECYCLE_MAX_COMPLETED_PROCESS_DIAGNOSTICS");
  if (!kept && lifecycle) kept = lifecycle->max_completed_process_diagnostics;
  // Only the top is bounded: 0 stays 0, while 5000 becomes 1024.
  out.max_completed_process_diagnostics = std::min<std::uint64_t>(kept.value_or(64), 1024);
  return out;
}

// Matches the initializer of AgentTeamsConfig::split_panes; change the two together.
AgentTeamsSplitPaneConfig AgentTeamsSplitPaneConfig::default_record() {
  AgentTeamsSplitPaneConfig out;
  out.tmux_command = "tmux";
  out.iterm2_command = "it2";
  return out;
}

}  // namespace kelvo_config
