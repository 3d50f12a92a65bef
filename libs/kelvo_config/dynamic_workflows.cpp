/*
 * Turns the workflow section's raw settings into values a run can use. The override step writes
 * whatever the environment supplies straight into the section and compares nothing, so validate
 * has to run after it. Folder settings stay as text until resolve_workflow_directories expands the
 * tilde and joins the workspace root. No state is kept between calls: each result depends on the
 * section, the root and the lookup handed in.
 */
#include "kelvo_config/dynamic_workflows.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/env_rules.hpp"

namespace kelvo_config {
namespace {

namespace fs = std::filesystem;

// The field is given relative to the section, so "approval.consent_ttl_seconds" is reported as
// "dynamic_workflows.approval.consent_ttl_seconds must be greater than 0".
[[noreturn]] void not_positive(std::string_view field) {
  throw kelvo_base::Error("dynamic_workflows." + std::string(field) + " must be greater than 0");
}

}  // namespace

namespace detail {

// Splits a comma-separated variable and drops blank pieces: " a, ,b" gives "a" and "b". A value of
// only commas and blanks reads as unset, so a caller never receives an empty list.
std::optional<std::vector<std::string>> env_list(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  std::vector<std::string> pieces;
  for (std::string_view piece : kelvo_base::split(*value, ",")) {
    piece = kelvo_base::trim(piece);
    // The views point into value, which dies on return, so each piece is copied.
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

}  // namespace detail

// Relative on purpose of the join in resolve_workflow_directories; the user default starts with a
// tilde instead and depends on expand_tilde.
std::string default_workspace_workflows_dir() { return ".agents/workflows"; }
std::string default_user_workflows_dir() { return "~/.kelvo/workflows"; }

void DynamicWorkflowsConfig::validate() const {
  if (max_concurrent_agents == 0) not_positive("max_concurrent_agents");
  if (max_agents_per_run == 0) not_positive("max_agents_per_run");
  // Equal limits pass: 16 of 16 is accepted, 17 of 16 is not. Lowering only max_agents_per_run to
  // 8 fails here while the concurrent limit keeps its default of 16.
  if (max_concurrent_agents > max_agents_per_run) {
    throw kelvo_base::Error("dynamic_workflows.max_concurrent_agents must be <= max_agents_per_run");
  }
  if (default_agent_timeout_seconds == 0) not_positive("default_agent_timeout_seconds");
  if (default_run_timeout_seconds == 0) not_positive("default_run_timeout_seconds");
  if (default_checkpoint_bytes == 0) not_positive("default_checkpoint_bytes");
  if (max_report_bytes == 0) not_positive("max_report_bytes");
  // Only the length counts: a folder name made of spaces is a folder name.
  if (workspace_workflows_dir.empty()) {
    throw kelvo_base::Error("dynamic_workflows.workspace_workflows_dir cannot be empty");
  }
  if (user_workflows_dir.empty()) throw kelvo_base::Error("dynamic_workflows.user_workflows_dir cannot be empty");
  // No value at all is accepted; only a zero that was actually given is refused.
  if (approval.consent_ttl_seconds && *approval.consent_ttl_seconds == 0) not_positive("approval.consent_ttl_seconds");
}

void apply_env_overrides_with(DynamicWorkflowsConfig& s, const EnvLookup& env) {
  using namespace detail;
  // This comes before the ENABLED variable, so when both are set to true the later assignment wins
  // and workflows are on.
  if (env_true(env, "KELVO_DYNAMIC_WORKFLOWS_DISABLED")) s.enabled = false;
  // The condition tests whether a flag was read, not what it says, so a false is stored as well.
  // The same holds for the numbers below: a 0 that is read is stored and left for validate to
  // refuse.
  if (auto v = env_flag(env, "KELVO_DYNAMIC_WORKFLOWS_ENABLED")) s.enabled = *v;
  if (auto v = env_flag(env, "KELVO_DYNAMIC_WORKFLOWS_TRIGGER_WORD")) s.trigger_word_enabled = *v;
  if (auto v = env_flag(env, "KELVO_DYNAMIC_WORKFLOWS_AUTO_WITH_ULTRACODE")) s.auto_with_ultracode = *v;
  if (auto v = env_u32(env, "KELVO_DYNAMIC_WORKFLOWS_MAX_AGENTS")) s.max_agents_per_run = *v;
  if (auto v = env_u32(env, "KELVO_DYNAMIC_WORKFLOWS_MAX_CONCURRENT_AGENTS")) s.max_concurrent_agents = *v;
  if (auto v = env_u64(env, "KELVO_DYNAMIC_WORKFLOWS_AGENT_TIMEOUT_SECONDS")) s.default_agent_timeout_seconds = *v;
  if (auto v = env_u64(env, "KELVO_DYNAMIC_WORKFLOWS_RUN_TIMEOUT_SECONDS")) s.default_run_timeout_seconds = *v;
  if (auto v = env_u64(env, "KELVO_DYNAMIC_WORKFLOWS_CHECKPOINT_BYTES")) s.default_checkpoint_bytes = *v;
  if (auto v = env_u64(env, "KELVO_DYNAMIC_WORKFLOWS_MAX_REPORT_BYTES")) s.max_report_bytes = *v;
  if (auto v = env_text(env, "KELVO_DYNAMIC_WORKFLOWS_WORKSPACE_DIR")) s.workspace_workflows_dir = *v;
  if (auto v = env_text(env, "KELVO_DYNAMIC_WORKFLOWS_USER_DIR")) s.user_workflows_dir = *v;
  if (auto v = env_flag(env, "KELVO_DYNAMIC_WORKFLOWS_REQUIRE_APPROVAL")) s.approval.require_approval = *v;
  if (auto v = env_flag(env, "KELVO_DYNAMIC_WORKFLOWS_ALLOW_ALWAYS_APPROVAL")) {
    s.approval.allow_always_for_script_and_workspace = *v;
  }
  // An override can set or replace the lifetime but cannot clear one that the file gave.
  if (auto v = env_u64(env, "KELVO_DYNAMIC_WORKFLOWS_CONSENT_TTL_SECONDS")) s.approval.consent_ttl_seconds = *v;
  // The live switches guard tests that reach real services: a value that is
  // not a flag turns them off rather than leaving them on.
  if (auto v = env("KELVO_DYNAMIC_WORKFLOWS_LIVE")) s.live_checks = parse_bool(*v).value_or(false);
  if (auto v = env("KELVO_DEEP_RESEARCH_LIVE")) s.deep_research_live = parse_bool(*v).value_or(false);
}

fs::path expand_tilde(const fs::path& path, const EnvLookup& env) {
  // The converted text serves the tilde test and the expanded result; a path without a tilde
  // prefix is returned from the original, with its bytes intact. "~name/x" is such a path.
  const std::string text = kelvo_base::from_utf8_lossy(path.native());
  if (text != "~" && !text.starts_with("~/")) return path;
  std::optional<fs::path> home = home_dir(env);
  if (!home) return path;
  if (text == "~") return *home;
  // Both characters are dropped because appending "/flows" would replace the home folder instead
  // of extending it.
  return *home / text.substr(2);
}

std::pair<fs::path, fs::path> resolve_workflow_directories(const std::optional<DynamicWorkflowsConfig>& section,
                                                           const std::optional<fs::path>& workspace_root,
                                                           const EnvLookup& env) {
  const std::string user_text = section ? section->user_workflows_dir : default_user_workflows_dir();
  const std::string workspace_text = section ? section->workspace_workflows_dir : default_workspace_workflows_dir();
  fs::path user = expand_tilde(user_text, env);
  fs::path workspace = expand_tilde(workspace_text, env);
  // Expansion has to come first: "~/w" counts as relative until its tilde is replaced, and would
  // land under the workspace root. Without a root a relative folder stays relative.
  if (workspace.is_relative() && workspace_root) workspace = *workspace_root / workspace;
  return {std::move(user), std::move(workspace)};
}

}  // namespace kelvo_config
