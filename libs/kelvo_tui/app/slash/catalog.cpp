#include "kelvo_tui/app/slash/catalog.hpp"

#include <algorithm>
#include <array>

#include "kelvo_tui/app/slash/commands.hpp"

namespace kelvo_tui::app::commands {

namespace {

struct BuiltInRow {
  std::string_view name;
  std::string_view description;
  std::string_view argument_hint;  // empty: none
};

constexpr std::array<BuiltInRow, 31> kBuiltInCommands{{
    {"init", "Create or refresh project instructions for this workspace.", ""},
    {"clear", "Clear the visible conversation state.", ""},
    {"copy", "Copy original response or code source with the keyboard.", ""},
    {"compact", "Summarize the current thread and continue with a smaller context.", ""},
    {"help", "Show available commands and common workflows.", ""},
    {"fork", "Fork this conversation into a child thread backed by an isolated Git worktree (not a GitHub repo fork).",
     "<name> | status | remove <worktree-path>"},
    {"goal", "Inspect, set, pause, resume, edit, or clear the thread goal.", "[pause|resume|edit|clear|<objective>]"},
    {"retry", "Resubmit the last user message.", "[discard]"},
    {"model", "Show or change the active model.", "[<backend>/<provider>/<model_id>]"},
    {"backend", "Show or switch the active agent backend.",
     "[kelvo|codex|claude-code|pi|antigravity|<backend>/<provider>/<model_id>]"},
    {"agents", "List configured subagents.", ""},
    {"tasks", "Open the background task monitor.", ""},
    {"ps", "Open the Kelvo-owned process monitor.", "all|stop <id>|stop-all --confirm|<id>"},
    {"memory", "Inspect relevant project and user memory.", ""},
    {"knowledge", "Browse and search the project knowledge base.", "[list [kind]|search <text>|read <id>]"},
    {"snapshot", "Create a scoped VCS snapshot.", "[path-or-message]"},
    {"review", "Review the working diff or a base branch and pick findings.",
     "[--base <branch>] [--commit <sha>] [--uncommitted] [--publish <id>] [instructions]"},
    {"marketplace", "Manage plugin marketplaces.", "list|install-default|add|remove|refresh|search|show [args]"},
    {"plugin", "Preview, install, list, disable, or uninstall marketplace plugins.",
     "preview|install|install-all|list|disable|uninstall [args]"},
    {"remote", "Open the remote app-server pairing panel.", ""},
    {"chrome", "Set up and control the Kelvo Chrome browser extension.", "[status|enable|disable|reconnect|pair|panel]"},
    {"voice", "Toggle voice dictation into the composer.", "[hold|tap|off|status]"},
    {"roadmap", "Open document-first roadmapping mode.", "[plan]"},
    {"agent-swarm", "Toggle agent-swarm mode or run one task in swarm mode.", "[on|off|status|<prompt>]"},
    {"swarm", "Alias for /agent-swarm.", "[on|off|status|<prompt>]"},
    {"ultra", "Toggle ultra mode (proactive multi-agent) for any model.", "[on|off|status|<prompt>]"},
    {"deep-research", "Run a multi-agent deep research workflow.", "<question>"},
    {"workflows", "Open dynamic workflow runs and controls.", "[list|<run-id>|pause|resume|stop|save|restart-agent|scripts]"},
    {"pagewick", "Inspect Pagewick workspace progress.", "[inspect|tail] <workspace>"},
    {"pagewick:run", "Run a one-shot Pagewick browser task.", "<natural-language web task>"},
    {"pagewick:craft", "Craft a reusable Pagewick CLI script.", "<natural-language web task with concrete values>"},
}};

// The built-in words whose dispatch never reaches "commands/expand".
constexpr std::array<std::string_view, 23> kDispatcherNames{
    "ps",     "help",   "fork",    "goal",    "copy",     "clear",     "retry",    "model",
    "tasks",  "swarm",  "ultra",   "voice",   "agents",   "remote",    "review",   "chrome",
    "compact", "backend", "roadmap", "knowledge", "pagewick", "workflows", "agent-swarm"};

bool is_pi_source(std::string_view source) {
  return source == "pi:skill" || source == "pi:prompt" || source == "pi:extension";
}

kelvo_protocol::CommandDescriptor descriptor(const BuiltInRow& row) {
  kelvo_protocol::CommandDescriptor out;
  out.name = std::string(row.name);
  out.description = std::string(row.description);
  if (!row.argument_hint.empty()) out.argument_hint = std::string(row.argument_hint);
  out.source = "built-in";
  return out;
}

}  // namespace

std::vector<kelvo_protocol::CommandDescriptor> built_in_command_catalog() {
  std::vector<kelvo_protocol::CommandDescriptor> out;
  out.reserve(kBuiltInCommands.size());
  for (const BuiltInRow& row : kBuiltInCommands) out.push_back(descriptor(row));
  return out;
}

bool dispatcher_runs_itself(std::string_view name) {
  return std::find(kDispatcherNames.begin(), kDispatcherNames.end(), name) != kDispatcherNames.end();
}

std::vector<kelvo_protocol::CommandDescriptor> with_local_commands(std::vector<kelvo_protocol::CommandDescriptor> listed,
                                                                   std::vector<std::string>* shadowed) {
  // Server text reaches the menu and the help as it is: names that could not
  // be typed go, and the other texts lose their control characters.
  std::erase_if(listed, [](const kelvo_protocol::CommandDescriptor& command) {
    return command.name.empty() || slash::plain_text(command.name, false) != command.name;
  });
  for (kelvo_protocol::CommandDescriptor& command : listed) {
    if (command.description) command.description = slash::plain_text(*command.description, false);
    if (command.argument_hint) command.argument_hint = slash::plain_text(*command.argument_hint, false);
    command.source = slash::plain_text(command.source, false);
  }
  for (const BuiltInRow& row : kBuiltInCommands) {
    if (dispatcher_runs_itself(row.name)) {
      // The dispatcher runs this word itself: a server command of the same
      // name would never run, so it is dropped (a Pi one silently, as Pi's
      // own commands are replaced by the built-in rows anyway).
      auto at = std::find_if(listed.begin(), listed.end(), [&](const auto& c) { return c.name == row.name; });
      const auto index = at - listed.begin();
      std::erase_if(listed, [&](const kelvo_protocol::CommandDescriptor& command) {
        if (command.name != row.name) return false;
        if (shadowed != nullptr && !is_pi_source(command.source) && command.source != "built-in") {
          shadowed->push_back("command /" + command.name + " from " + command.source +
                              " is shadowed by the built-in command");
        }
        return true;
      });
      listed.insert(listed.begin() + std::min(index, static_cast<std::ptrdiff_t>(listed.size())), descriptor(row));
      continue;
    }
    auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& c) { return c.name == row.name; });
    if (found == listed.end()) {
      listed.push_back(descriptor(row));
    } else if (is_pi_source(found->source)) {
      *found = descriptor(row);
    }
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return std::string_view(a.name) < std::string_view(b.name); });
  return listed;
}

std::string help_text(const std::vector<kelvo_protocol::CommandDescriptor>& catalog, bool claude_code) {
  std::vector<std::string> lines = {
      "Slash commands:",
      "/clear - Clear the visible conversation state.",
      "/fork <name> | status | remove <worktree-path> - Fork this conversation into an isolated Git worktree (not a "
      "GitHub repo fork).",
      "/goal [pause|resume|edit|clear|<objective>] - Manage the thread goal.",
      "/retry - Resubmit the last user message.",
      "/model [<backend>/<provider>/<model_id>] - Show or change the active model.",
      "/backend [kelvo|codex|claude-code|pi|antigravity|<backend>/<provider>/<model_id>] - Show or switch the active "
      "agent backend.",
      "/ps [all|stop <id>|stop-all --confirm] - Inspect and stop Kelvo-owned processes.",
      "/snapshot [path-or-message] - Create a scoped VCS snapshot.",
      "/review [--base <branch>] [--commit <sha>] [--publish <id>] [instructions] - Review a change read-only and pick "
      "findings to publish.",
      "/marketplace <command> - Manage plugin marketplaces.",
      "/plugin <command> - Manage marketplace plugin installs.",
      "/voice [hold|tap|off|status] - Toggle voice dictation into the composer.",
      "/agent-swarm [on|off|status|<prompt>] - Toggle agent-swarm mode or run one swarm task (alias: /swarm).",
      "/ultra [on|off|status|<prompt>] - Toggle ultra mode (proactive multi-agent) for any model.",
      "/deep-research <question> - Run a multi-agent deep research workflow.",
      "/pagewick [inspect|tail] <workspace> - Inspect Pagewick progress and artifacts.",
      "/pagewick:run <task> - Run a one-shot Pagewick browser task.",
      "/pagewick:craft <task> - Craft a reusable Pagewick CLI script.",
  };
  if (!claude_code) {
    lines.emplace_back("/agents - List configured subagents.");
    lines.emplace_back("/tasks - Open the background task monitor.");
    lines.emplace_back(
        "/workflows [list|<run-id>|pause|resume|stop|save|restart-agent|scripts] - Open workflow runs and controls.");
  }
  static constexpr std::array<std::string_view, 19> kCovered{
      "ps",     "fork",     "goal",       "clear",       "retry",         "model",    "voice",
      "swarm",  "ultra",    "plugin",     "review",      "backend",       "snapshot", "marketplace",
      "agent-swarm", "deep-research", "pagewick", "pagewick:run", "pagewick:craft"};
  auto covered = [](std::string_view name) {
    return std::find(kCovered.begin(), kCovered.end(), name) != kCovered.end();
  };
  auto claude_menu_name = [](std::string_view name) {
    return name == "tasks" || name == "agents" || name == "workflows" || name == "subagents";
  };
  for (const kelvo_protocol::CommandDescriptor& command : catalog) {
    if (covered(command.name)) continue;
    if (!claude_code && (command.name == "agents" || command.name == "tasks" || command.name == "workflows")) continue;
    const char* fallback = claude_code && claude_menu_name(command.name) ? "Open Claude Code menu." : "Run command.";
    lines.push_back("/" + command.name + " - " + command.description.value_or(fallback));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kelvo_tui::app::commands
