/*
 * Lays environment variables over a loaded Config, in place, one group of sections after another.
 * Each helper reads a variable through the given lookup and assigns a setting only when a usable
 * value comes back, so unset variables leave the file's values alone. Sections are optional;
 * ensure hands back a reference to the section, first filling it with the given record when it is
 * absent. Where two variables write the same key, the order of the statements decides which one
 * wins.
 */
#include "kelvo_config/overlay.hpp"

#include "kelvo_config/detail/env_rules.hpp"

namespace kelvo_config {
namespace {

using namespace detail;

// These keys sit directly on Config rather than in an optional section, so they need no ensure
// call.
void apply_root(Config& c, const EnvLookup& env) {
  if (auto v = env_text(env, "KELVO_BACKEND")) c.backend = *v;
  if (auto v = env_text(env, "KELVO_PROVIDER")) c.provider = *v;
  if (auto v = env_text(env, "KELVO_MODEL")) c.model = *v;
  if (auto v = env_text(env, "KELVO_REASONING")) c.reasoning = *v;
  if (auto v = env_text(env, "KELVO_RUNTIME_PROFILE")) c.runtime_profile = *v;
  if (auto v = env_u32(env, "KELVO_AUTO_COMPACT_TOKEN_LIMIT")) c.auto_compact_token_limit = *v;
}

void apply_sessions(Config& c, const EnvLookup& env) {
  // The lambdas delay creation: a section comes into being only when a variable that was found
  // calls them. With no session variable set, c.sessions stays exactly as the file left it.
  auto sessions = [&]() -> SessionsConfig& { return ensure(c.sessions, SessionsConfig::default_record()); };
  // Goes through sessions(), so KELVO_POSTGRES_SESSION_URL alone creates the sessions section and
  // the postgres part inside it. It does not select that store; only KELVO_SESSION_STORE writes
  // the store key.
  auto postgres = [&]() -> DatabaseSessionConfig& { return ensure(sessions().postgres, DatabaseSessionConfig{}); };
  auto mysql = [&]() -> DatabaseSessionConfig& { return ensure(sessions().mysql, DatabaseSessionConfig{}); };
  if (auto v = env_text(env, "KELVO_SESSION_STORE")) sessions().store = *v;
  if (auto v = env_text(env, "KELVO_POSTGRES_SESSION_URL")) postgres().database_url = *v;
  if (auto v = env_text(env, "KELVO_POSTGRES_SESSION_TENANT")) postgres().tenant_id = *v;
  if (auto v = env_u32(env, "KELVO_POSTGRES_SESSION_MAX_CONNECTIONS")) postgres().max_connections = *v;
  if (auto v = env_text(env, "KELVO_MYSQL_SESSION_URL")) mysql().database_url = *v;
  if (auto v = env_text(env, "KELVO_MYSQL_SESSION_TENANT")) mysql().tenant_id = *v;
  if (auto v = env_u32(env, "KELVO_MYSQL_SESSION_MAX_CONNECTIONS")) mysql().max_connections = *v;
}

void apply_context_and_subagents(Config& c, const EnvLookup& env) {
  if (env_true(env, "KELVO_DISABLE_CONTEXT_ARTIFACTS")) {
    ensure(c.context, ContextConfig{}).file_backed_dynamic_context = false;
  }
  // Runs after the disabling variable above and so has the last word: with both variables set to
  // true, the setting ends up true.
  if (auto v = env_flag(env, "KELVO_FILE_BACKED_DYNAMIC_CONTEXT")) {
    ensure(c.context, ContextConfig{}).file_backed_dynamic_context = *v;
  }
  // The second name is read only when the first is unset: a blank first
  // variable ends the matter.
  std::optional<std::string> agent = env("KELVO_SUBAGENTS_DEFAULT");
  if (!agent) agent = env("KELVO_SUBAGENTS_DEFAULT_AGENT");
  if (auto v = non_blank(agent)) ensure(c.subagents, SubagentsConfig{}).default_agent = *v;
  if (auto v = env_u64(env, "KELVO_SUBAGENTS_MAX_DEPTH")) ensure(c.subagents, SubagentsConfig{}).max_depth = *v;
  // Works in one direction only: a false value does nothing here, so a live_test already set to
  // true stays true.
  if (env_true(env, "KELVO_LIVE_SUBAGENTS")) ensure(c.subagents, SubagentsConfig{}).live_test = true;
}

void apply_policy_and_search(Config& c, const EnvLookup& env) {
  if (auto v = env_text(env, "KELVO_POLICY_MODE")) {
    ensure(c.policy_modes, PolicyModesConfig::default_record()).default_mode = *v;
  }
  if (auto v = env_flag(env, "KELVO_WARN_ON_BYPASS")) {
    // Both policy variables start from the same default record, so the remaining fields do not
    // depend on which variable created the section.
    ensure(c.policy_modes, PolicyModesConfig::default_record()).warn_on_bypass = *v;
  }
  if (auto v = env_text(env, "KELVO_WEB_SEARCH_MODE")) ensure(c.web_search, WebSearchConfig::default_record()).mode = *v;
  if (auto v = env_text(env, "KELVO_TOOL_SEARCH_MODE")) ensure(c.tool_search, ToolSearchConfig{}).mode = *v;
}

void apply_commands_tools_index(Config& c, const EnvLookup& env) {
  auto commands = [&]() -> CommandsConfig& { return ensure(c.commands, CommandsConfig::default_record()); };
  // Can only switch commands off; an enabled = false from the file cannot be undone from here. The
  // two flags below go either way.
  if (env_true(env, "KELVO_COMMANDS_DISABLED")) commands().enabled = false;
  if (auto v = env_flag(env, "KELVO_COMMANDS_ALLOW_SHELL")) commands().allow_shell_includes = *v;
  if (auto v = env_flag(env, "KELVO_COMMANDS_ALLOW_URL")) commands().allow_url_includes = *v;

  if (auto v = env_text(env, "KELVO_TOOLS_PATH_SCOPE")) ensure(c.tools, ToolsConfig{}).path_scope = *v;
  if (auto v = env_text(env, "KELVO_TOOLS_SHELL")) ensure(c.tools, ToolsConfig{}).shell = *v;

  auto index = [&]() -> SearchIndexConfig& { return ensure(c.search_index, SearchIndexConfig::default_record()); };
  if (env_true(env, "KELVO_SEARCH_INDEX_DISABLED")) index().enabled = false;
  if (auto v = env_u64(env, "KELVO_SEARCH_INDEX_MAX_FILE_BYTES")) index().max_file_bytes = *v;
}

void apply_services(Config& c, const EnvLookup& env) {
  auto notifications = [&]() -> NotificationsConfig& { return ensure(c.notifications, NotificationsConfig{}); };
  if (env_true(env, "KELVO_NOTIFICATIONS_DISABLED")) notifications().enabled = false;
  if (auto v = env_flag(env, "KELVO_NOTIFY_TERMINAL")) notifications().terminal.enabled = *v;
  if (auto v = env_flag(env, "KELVO_NOTIFY_DESKTOP")) notifications().desktop.enabled = *v;
  // The list from the variable replaces the configured kinds as a whole; nothing is merged.
  if (auto v = env_list(env, "KELVO_NOTIFY_KINDS")) notifications().kinds = std::move(*v);
  if (env_true(env, "KELVO_LIVE_NOTIFICATIONS")) notifications().live_notifications = true;

  // Only app_server is optional. The automations part is a plain member of it and exists as soon
  // as its parent does.
  auto automations = [&]() -> AppServerAutomationsConfig& { return ensure(c.app_server, AppServerConfig{}).automations; };
  if (auto v = env_flag(env, "KELVO_AUTOMATIONS_ENABLED")) automations().enabled = *v;
  if (auto v = env_text(env, "KELVO_AUTOMATIONS_SERVER_ID")) automations().server_id = *v;
  if (auto v = env_text(env, "KELVO_AUTOMATIONS_SERVER_ROLE")) automations().server_role = *v;
  if (auto v = env_text(env, "KELVO_AUTOMATIONS_STORE")) automations().store_path = *v;

  if (auto v = env_text(env, "KELVO_REMOTE_RUNNER")) {
    // Naming a runner also switches remote runners on. The record covers an absent section, and
    // the assignment after ensure covers one that the file has with enabled = false.
    RemoteRunnersConfig created;
    created.enabled = true;
    RemoteRunnersConfig& runners = ensure(c.remote_runners, created);
    runners.default_destination = *v;
    runners.enabled = true;
  }

  auto memories = [&]() -> MemoriesConfig& { return ensure(c.memories, MemoriesConfig::default_record()); };
  if (auto v = env_text(env, "KELVO_MEMORIES_PATH")) memories().store_path = *v;
  if (auto v = env_text(env, "KELVO_MEMORY_BACKEND")) memories().backend = *v;
  if (auto v = env_text(env, "KELVO_MEMORY_EMBEDDING_PROVIDER")) memories().embedding_provider = *v;
  if (auto v = env_text(env, "KELVO_MEMORY_EMBEDDING_MODEL")) memories().embedding_model = *v;
}

}  // namespace

// The call in the middle has the same name but takes the workflow section, so it resolves to
// another overload and does not recurse into this function.
void apply_env_overrides_with(Config& config, const EnvLookup& env) {
  apply_root(config, env);
  apply_sessions(config, env);
  apply_context_and_subagents(config, env);
  apply_policy_and_search(config, env);
  // The workflow section is created whether or not a variable is set, so the
  // effective configuration always carries its limits.
  apply_env_overrides_with(ensure(config.dynamic_workflows, DynamicWorkflowsConfig{}), env);
  apply_commands_tools_index(config, env);
  apply_services(config, env);
}

void apply_env_overrides(Config& config) { apply_env_overrides_with(config, process_env()); }

}  // namespace kelvo_config
