// The one-shot subcommands: each takes the words after its subcommand word
// and a Command (client source and streams), sends its requests and prints.
// Usage and argument errors are thrown as kelvo_base::Error, like every
// other failure, and reported by the program entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/commands/common.hpp"
#include "kelvo_config/config.hpp"

namespace kelvo::commands {

// The usage texts the subcommands refuse a missing or unknown action with
// (thread, forks and runners print theirs as a screen); `kelvo SUBCOMMAND
// --help` prints the same text.
extern const std::string_view kTasksUsage;
extern const std::string_view kSkillsUsage;
extern const std::string_view kAutomationsUsage;
extern const std::string_view kWorkflowUsage;
extern const std::string_view kWorkflowsUsage;
extern const std::string_view kMarketplaceUsage;
extern const std::string_view kPluginUsage;
extern const std::string_view kSetupUsage;
extern const std::string_view kMemoryUsage;
extern const std::string_view kMediaUsage;
extern const std::string_view kKnowledgeUsage;
extern const std::string_view kSpeechUsage;
extern const std::string_view kThreadUsage;
extern const std::string_view kForksUsage;
extern const std::string_view kRunnersUsage;
extern const std::string_view kChromeUsage;
extern const std::string_view kTeamUsage;
extern const std::string_view kReplayUsage;
extern const std::string_view kEvalUsage;

kelvo_base::Task<void> run_tasks_cli(Command command, Words words);
kelvo_base::Task<void> run_ps_cli(Command command, Words words);
kelvo_base::Task<void> run_skills_cli(Command command, Words words);
kelvo_base::Task<void> run_automations_cli(Command command, Words words);
kelvo_base::Task<void> run_workflow_cli(Command command, Words words);
kelvo_base::Task<void> run_workflows_cli(Command command, Words words);
kelvo_base::Task<void> run_marketplace_cli(Command command, Words words);
kelvo_base::Task<void> run_plugin_cli(Command command, Words words);
kelvo_base::Task<void> run_setup_cli(Command command, Words words);
kelvo_base::Task<void> run_memory_cli(Command command, Words words);
kelvo_base::Task<void> run_media_cli(Command command, Words words);
kelvo_base::Task<void> run_knowledge_cli(Command command, Words words);
kelvo_base::Task<void> run_speech_cli(Command command, Words words);
// The media type of an audio file, by its extension in any letter case;
// "application/octet-stream" for one not known.
std::string audio_mime_type(const std::filesystem::path& path);
kelvo_base::Task<void> run_thread_cli(Command command, Words words);
kelvo_base::Task<void> run_forks_cli(Command command, Words words);
kelvo_base::Task<void> run_runners_cli(Command command, Words words);
kelvo_base::Task<void> run_chrome_cli(Command command, Words words);
// `kelvo stats` over the usage analytics store (commands/stats.cpp).
kelvo_base::Task<void> run_usage_stats_cli(Command command, Words words);
kelvo_base::Task<void> run_team_cli(Command command, Words words);
kelvo_base::Task<void> run_replay_cli(Command command, Words words);
kelvo_base::Task<void> run_eval_cli(Command command, Words words);

// `kelvo acp`: the editor configuration (no provider and no model named
// means the "codex" provider), whether it signs in with Codex, and the agent
// identity and sign-in methods offered to the editor.
struct AcpAuthMethod {
  std::string id;
  std::string name;
  std::string description;
  friend bool operator==(const AcpAuthMethod&, const AcpAuthMethod&) = default;
};
struct AcpAgentSetup {
  std::string name = "kelvo";
  std::string version;
  std::string title = "Kelvo";
  std::vector<AcpAuthMethod> auth_methods;
};
// With nothing named, an editor gets the ChatGPT-account engine only when a
// sign-in is stored (`codex_signed_in`); otherwise the usual provider
// choice, which needs no sign-in through the protocol.
kelvo_config::Config acp_config(kelvo_config::Config config, bool codex_signed_in);
bool uses_codex(const kelvo_config::Config& config);
AcpAgentSetup acp_agent_setup(const kelvo_config::Config& config);
kelvo_base::Task<void> run_acp_cli(Command command, Words words);

// The command line of a restart on another agent backend: the options that
// chose the old backend, model, thread and transcript are dropped, the new
// choice appended.
Words relaunch_args(const Words& arguments, std::string_view backend_id,
                    const std::optional<kelvo_api::model_ref::ModelRef>& model);

// The environment of a restarted program: the current one without
// KELVO_BACKEND, KELVO_PROVIDER and KELVO_MODEL ("NAME=value" entries).
std::vector<std::string> relaunch_environment(char** environment);

// Replaces this process by the same program with relaunch_args of its own
// command line; returns only by throwing the failure.
[[noreturn]] void relaunch(std::string_view backend_id, const std::optional<kelvo_api::model_ref::ModelRef>& model);

}  // namespace kelvo::commands
