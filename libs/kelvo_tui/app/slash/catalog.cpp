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

namespace {

// Printable ASCII needs no cleaning: most server text is, and it then costs
// neither a decode nor a copy.
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

void clean_in_place(std::string& text) {
  if (!printable_ascii(text)) text = slash::plain_text(text, false);
}

}  // namespace

std::vector<kelvo_protocol::CommandDescriptor> with_local_commands(std::vector<kelvo_protocol::CommandDescriptor> listed,
                                                                   std::vector<std::string>* shadowed) {
  // Server text reaches the menu and the help as it is: names that could not
  // be typed go, and the other texts lose their control characters.
  std::erase_if(listed, [](const kelvo_protocol::CommandDescriptor& command) {
    return command.name.empty() || (!printable_ascii(command.name) && slash::plain_text(command.name, false) != command.name);
  });
  for (kelvo_protocol::CommandDescriptor& command : listed) {
    if (command.description) clean_in_place(*command.description);
    if (command.argument_hint) clean_in_place(*command.argument_hint);
    clean_in_place(command.source);
  }
  // One pass over the server's entries: a name the dispatcher runs itself is
  // dropped (its command would never run; a Pi one silently, as Pi's own
  // commands give way to the built-in rows anyway); for each other built-in
  // name the first entry is noted, since a Pi one is replaced by the row.
  auto row_of = [](std::string_view name) -> std::ptrdiff_t {
    auto at = std::find_if(kBuiltInCommands.begin(), kBuiltInCommands.end(),
                           [&](const BuiltInRow& row) { return row.name == name; });
    return at == kBuiltInCommands.end() ? -1 : at - kBuiltInCommands.begin();
  };
  std::array<std::vector<std::string>, kBuiltInCommands.size()> dropped;
  std::array<std::ptrdiff_t, kBuiltInCommands.size()> first;
  first.fill(-1);
  std::vector<kelvo_protocol::CommandDescriptor> kept;
  kept.reserve(listed.size() + kBuiltInCommands.size());
  for (kelvo_protocol::CommandDescriptor& command : listed) {
    const std::ptrdiff_t row = row_of(command.name);
    if (row >= 0 && dispatcher_runs_itself(command.name)) {
      if (!is_pi_source(command.source) && command.source != "built-in") {
        dropped[static_cast<std::size_t>(row)].push_back("command /" + command.name + " from " + command.source +
                                                         " is shadowed by the built-in command");
      }
      continue;
    }
    if (row >= 0 && first[static_cast<std::size_t>(row)] < 0) {
      first[static_cast<std::size_t>(row)] = static_cast<std::ptrdiff_t>(kept.size());
    }
    kept.push_back(std::move(command));
  }
  for (std::size_t row = 0; row < kBuiltInCommands.size(); ++row) {
    const BuiltInRow& built_in = kBuiltInCommands[row];
    if (dispatcher_runs_itself(built_in.name)) {
      if (shadowed != nullptr) {
        for (std::string& line : dropped[row]) shadowed->push_back(std::move(line));
      }
      kept.push_back(descriptor(built_in));
    } else if (first[row] < 0) {
      kept.push_back(descriptor(built_in));
    } else if (is_pi_source(kept[static_cast<std::size_t>(first[row])].source)) {
      kept[static_cast<std::size_t>(first[row])] = descriptor(built_in);
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return std::string_view(a.name) < std::string_view(b.name); });
  return kept;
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
