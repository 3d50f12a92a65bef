/*
 * Picks the agent folder by asking the given lookup for one variable after another; the path is
 * only composed, not checked for existence.
 */
#include "kelvo_ext_subagents/user_agent_dir.hpp"

namespace kelvo_ext_subagents {

std::optional<std::filesystem::path> default_user_agent_dir(const kelvo_config::EnvLookup& env) {
  if (auto data = env("KELVO_DATA_DIR")) return std::filesystem::path(*data) / "agents";
  if (auto config = env("KELVO_CONFIG_DIR")) return std::filesystem::path(*config) / "agents";
  if (auto home = kelvo_config::home_dir(env)) return *home / ".kelvo" / "agents";
  return std::nullopt;
}

}  // namespace kelvo_ext_subagents
