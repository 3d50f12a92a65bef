/*
 * Turns the sub-agent section, the swarm settings and an environment lookup into one settings
 * value for the extension host. The swarm limits are copied first, because they are returned even
 * when the section is absent or disabled; no folder is read in that case. Otherwise the folders
 * are worked out, both are loaded into one map, and the settings that were given are laid over the
 * defaults. An error leaves through the task, so the caller gets a full result or none.
 */
#include "kelvo_cli/subagents_config.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_subagents/loader.hpp"
#include "kelvo_ext_subagents/user_agent_dir.hpp"

namespace kelvo::bootstrap {

namespace {

namespace fs = std::filesystem;
namespace hc = kelvo_extension_host::config;

// A leading "~" or "~/" is the home folder. Without a known home folder the
// path is refused rather than read as a folder literally named "~".
fs::path expand_home(const std::string& path, const char* key, const kelvo_config::EnvLookup& env) {
  // Only these two forms are expanded: "~other/x" and "a/~" come back unchanged.
  if (path != "~" && !path.starts_with("~/")) return path;
  std::optional<fs::path> home = kelvo_config::home_dir(env);
  if (!home) {
    throw kelvo_base::Error("subagents.disk." + std::string(key) + " " + kelvo_base::debug_quote(path) +
                            " names the home folder, but no home folder is known (HOME is not set)");
  }
  // The substr drops both characters of "~/": with a home of /home/u, "~/agents" gives
  // /home/u/agents. With the slash left in, the right side would be absolute, and joining an
  // absolute path discards the left side.
  return path == "~" ? *home : *home / path.substr(2);
}

hc::AgentSwarmLimits swarm_limits(const kelvo_api::subagents::swarm::AgentSwarmConfig& swarm) {
  hc::AgentSwarmLimits limits;
  limits.max_concurrency = swarm.max_concurrency;
  limits.child_timeout_seconds = swarm.child_timeout_seconds;
  limits.max_subagents = swarm.max_subagents;
  limits.initial_launch_limit = swarm.initial_launch_limit;
  limits.launch_interval_ms = swarm.launch_interval_ms;
  limits.rate_limit_max_retries = swarm.rate_limit_max_retries;
  limits.rate_limit_base_backoff_ms = swarm.rate_limit_base_backoff_ms;
  limits.rate_limit_shrink_interval_ms = swarm.rate_limit_shrink_interval_ms;
  limits.rate_limit_recovery_interval_ms = swarm.rate_limit_recovery_interval_ms;
  return limits;
}

}  // namespace

kelvo_base::Task<hc::DefaultSubagentsConfig> resolve_subagents_config(
    std::optional<kelvo_config::SubagentsConfig> section, kelvo_api::subagents::swarm::AgentSwarmConfig swarm,
    kelvo_config::EnvLookup env) {
  hc::DefaultSubagentsConfig out;
  out.swarm = swarm_limits(swarm);
  if (!section || !section->enabled) co_return out;

  std::optional<fs::path> user_dir;
  if (section->disk.user_dir) {
    user_dir = expand_home(*section->disk.user_dir, "user_dir", env);
  } else {
    user_dir = kelvo_ext_subagents::default_user_agent_dir(env);
  }
  std::optional<fs::path> workspace_dir;
  if (section->disk.workspace_dir) workspace_dir = expand_home(*section->disk.workspace_dir, "workspace_dir", env);

  kelvo_ext_subagents::loader::AgentDefinitions definitions;
  // The order of this list is the precedence, since both loads fill the same map. A folder that is
  // not set is skipped.
  for (const std::optional<fs::path>* dir : {&user_dir, &workspace_dir}) {
    if (!*dir) continue;
    auto loading = kelvo_ext_subagents::loader::load_dir(**dir, definitions);
    co_await std::move(loading);
  }
  for (auto& [agent_type, definition] : definitions) out.definitions.push_back(std::move(definition));

  out.enabled = true;
  // A blank name counts as not given, so "  " keeps the host's default agent.
  if (section->default_agent && !kelvo_base::trim(*section->default_agent).empty()) {
    out.default_agent = *section->default_agent;
  }
  if (section->default_timeout_seconds) out.default_timeout_seconds = *section->default_timeout_seconds;
  if (section->max_concurrent) out.max_concurrent = *section->max_concurrent;
  if (section->max_depth) out.max_depth = *section->max_depth;
  out.include_child_transcript = section->include_child_transcript;
  out.expose_per_type = section->expose_per_type;
  co_return out;
}

}  // namespace kelvo::bootstrap
