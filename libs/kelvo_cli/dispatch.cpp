#include "kelvo_cli/dispatch.hpp"

#include <algorithm>
#include <cstdio>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/app_server/app_server_command.hpp"
#include "kelvo_cli/args.hpp"
#include "kelvo_cli/commands/agent_node.hpp"
#include "kelvo_cli/commands/sign_in.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/commands/packages.hpp"
#include "kelvo_cli/commands/pagewick.hpp"
#include "kelvo_cli/commands/roadmap.hpp"
#include "kelvo_cli/commands/slash_files.hpp"
#include "kelvo_cli/desktop_daemon/window.hpp"
#include "kelvo_cli/exec/exec_cli.hpp"
#include "kelvo_cli/tui/tui_session.hpp"

namespace kelvo {

namespace {

// Every subcommand word; the ones not built into this program yet answer
// with one line on standard error and exit status 2.
constexpr std::string_view kSubcommands[] = {
    "exec",     "skill",     "skills",   "tasks",        "ps",          "automation", "automations", "eval",
    "pagewick", "workflow",  "workflows", "roadmap",     "marketplace", "marketplaces", "plugin",    "plugins",
    "setup",    "memory",    "media",    "knowledge",    "speech",      "thread",     "forks",       "runners",
    "chrome",   "stats",     "agent-node", "acp",        "team",        "replay",     "app-server",  "auth",
    "zinto",    "install",   "remove",   "update",       "package",     "packages",   "commands"};

using CommandBody = kelvo_base::Task<void> (*)(commands::Command, commands::Words);

// The one-shot subcommands built into this program, by word.
CommandBody one_shot_body(std::string_view word) {
  struct Entry {
    std::string_view word;
    CommandBody body;
  };
  static constexpr Entry kBodies[] = {
      {"skill", commands::run_skills_cli},         {"skills", commands::run_skills_cli},
      {"tasks", commands::run_tasks_cli},          {"ps", commands::run_ps_cli},
      {"automation", commands::run_automations_cli}, {"automations", commands::run_automations_cli},
      {"eval", commands::run_eval_cli},            {"workflow", commands::run_workflow_cli},
      {"workflows", commands::run_workflows_cli},
      {"marketplace", commands::run_marketplace_cli}, {"marketplaces", commands::run_marketplace_cli},
      {"plugin", commands::run_plugin_cli},        {"plugins", commands::run_plugin_cli},
      {"setup", commands::run_setup_cli},          {"memory", commands::run_memory_cli},
      {"media", commands::run_media_cli},          {"thread", commands::run_thread_cli},
      {"forks", commands::run_forks_cli},          {"runners", commands::run_runners_cli},
      {"chrome", commands::run_chrome_cli},        {"stats", commands::run_usage_stats_cli},
      {"team", commands::run_team_cli},            {"replay", commands::run_replay_cli},
      {"knowledge", commands::run_knowledge_cli},  {"speech", commands::run_speech_cli},
      {"acp", commands::run_acp_cli},              {"agent-node", agent_node::run_agent_node_cli},
      {"pagewick", pagewick::run_pagewick_cli},
      {"commands", commands::run_commands_cli},
      {"packages", commands::run_packages_cli},    {"package", commands::run_packages_cli},
      {"install", commands::run_install_cli},      {"remove", commands::run_remove_cli},
      {"update", commands::run_update_cli},
      {"zinto", desktop_daemon::run_zinto_cli},
      {"auth", commands::auth::run_auth_cli},
  };
  for (const Entry& entry : kBodies) {
    if (entry.word == word) return entry.body;
  }
  return nullptr;
}

void print_error_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool try_print_version(const std::vector<std::string>& arguments) {
  auto [rest, dir] = args::extract_global_config_dir(arguments);
  if (rest.empty() || (rest[0] != "--version" && rest[0] != "-V")) return false;
  std::fwrite(kVersionLine.data(), 1, kVersionLine.size(), stdout);
  std::fflush(stdout);
  return true;
}

kelvo_base::Task<int> run_cli(std::vector<std::string> arguments) {
  auto [rest, dir] = args::extract_global_config_dir(std::move(arguments));
  // The environment is written here, before the runtime builds anything
  // that reads it; the caller has not started other threads that read it.
  if (dir) args::apply_config_dir_override(*dir);
  const bool known = !rest.empty() && std::find(std::begin(kSubcommands), std::end(kSubcommands), rest[0]) !=
                                          std::end(kSubcommands);
  if (!known) {
    // No subcommand: the terminal UI, with every word as its options (the
    // ephemeral packages taken out first: they publish themselves through
    // the environment before anything reads it).
    rest = commands::apply_ephemeral_package_args(std::move(rest));
    auto session = tui::run_tui_session(std::move(rest));
    co_return co_await std::move(session);
  }
  std::vector<std::string> tail(rest.begin() + 1, rest.end());
  if (rest[0] == "exec") {
    co_await exec::run_exec_cli(std::move(tail));
    co_return 0;
  }
  if (rest[0] == "app-server") {
    // It brings its own thread and runtime and must be started from outside
    // this one's workers. (Awaited operands are named first: g++ 12 frees a
    // capturing lambda or a temporary argument inside a co_await too early.)
    auto serving = kelvo_base::spawn_blocking(
        [tail = std::move(tail)]() mutable { app_server::run_app_server_on_large_stack(std::move(tail)); });
    co_await std::move(serving);
    co_return 0;
  }
  if (rest[0] == "roadmap" && !tail.empty() && tail[0] != "open") {
    auto running = commands::run_roadmap_cli(commands::standard_command(), std::move(tail));
    co_await std::move(running);
    co_return 0;
  }
  if (rest[0] == "roadmap") {
    // A bare `roadmap` and `roadmap open <plan>` are the roadmap terminal UI.
    std::optional<std::string> plan;
    if (!tail.empty()) {
      if (tail.size() < 2) throw kelvo_base::Error("usage: kelvo roadmap open <plan>");
      plan = commands::roadmap_tui_plan_path(tail[1]);
    }
    auto running = tui::run_roadmap_tui(std::move(plan));
    co_await std::move(running);
    co_return 0;
  }
  if (CommandBody body = one_shot_body(rest[0])) {
    auto running = body(commands::standard_command(), std::move(tail));
    co_await std::move(running);
    co_return 0;
  }
  print_error_line("kelvo: the " + rest[0] + " subcommand is not available yet\n");
  co_return 2;
}

}  // namespace kelvo
