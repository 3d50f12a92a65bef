#include "kelvo_commands/builtins.hpp"

#include "kelvo_commands/workflows.hpp"

namespace kelvo_commands {

namespace {

struct Row {
  const char* name;
  const char* description;
  const char* template_text;
  const char* argument_hint;  // null: none
  const char* skill;          // null: no binding
};

constexpr const char* kPagewickContract =
    "\nOption contract: Treat the command arguments below as plain user data. If the user includes `--start-url`, "
    "`--task-id`, or `--output-dir`, pass those exact values to Pagewick helper tools as `startUrl`, `taskId`, or "
    "`outputDir`; otherwise infer only from the task text.\n\nTask and options:\n{{arguments}}";

std::string pagewick(const char* lead, const char* mode) {
  std::string out = lead;
  out += "\n\nMode: ";
  out += mode;
  out += kPagewickContract;
  return out;
}

}  // namespace

std::vector<spec::CommandSpec> built_in_commands() {
  static const std::string kPagewickRun = pagewick(
      "Use the bound Pagewick skill in one-shot mode. Prepare a Pagewick workspace, create a critical-point plan, "
      "author and run an instrumented Playwright final_script.py, verify screenshots and final_script_log.txt, then "
      "report the final datum.",
      "run");
  static const std::string kPagewickCraft = pagewick(
      "Use the bound Pagewick skill in CLI tool mode. Parameterize the task, create a Pagewick workspace, author an "
      "import-safe argparse final_script.py with defaults from the concrete task values, verify a no-argument run "
      "and --help output, then report the final datum and usage.",
      "craft");
  const Row rows[] = {
      {"init", "Create or refresh project instructions for this workspace.",
       "Inspect the workspace and draft concise project instructions.", nullptr, nullptr},
      {"clear", "Clear the visible conversation state.", "Clear the active conversation display.", nullptr, nullptr},
      {"compact", "Summarize the current thread and continue with a smaller context.",
       "Compact the current thread while preserving the working state.", nullptr, nullptr},
      {"help", "Show available commands and common workflows.",
       "List available commands and explain the current command surface.", nullptr, nullptr},
      {"goal", "Inspect, set, pause, resume, edit, or clear the thread goal.", "Manage the current thread goal.",
       nullptr, nullptr},
      {"retry", "Resubmit the last user message.", "Retry the last user prompt.", nullptr, nullptr},
      {"model", "Show or change the active model.", "Show the active model and available model choices.", nullptr,
       nullptr},
      {"agents", "List configured subagents.", "List available subagents and their intended uses.", nullptr, nullptr},
      {"tasks", "Open the background task monitor.", "Show background tasks and their recent output.", nullptr,
       nullptr},
      {"ps", "Open the Kelvo-owned process monitor.",
       "Inspect and stop Kelvo-owned local and remote runner processes.", "all|stop <id>|stop-all --confirm|<id>",
       nullptr},
      {"memory", "Inspect relevant project and user memory.",
       "Surface relevant memory for the current workspace and task.", nullptr, nullptr},
      {"snapshot", "Create a scoped VCS snapshot.",
       "Create a scoped provider history snapshot using the bound VCS snapshot skill. Inspect the current VCS state, "
       "include only requested changes, and report the snapshot outcome.",
       nullptr, "vcs-snapshot"},
      {"review", "Review the working diff or a base branch and pick findings.",
       "Review the requested change read-only and report structured findings. Do not edit, create, or delete files: "
       "inspect the diff, judge correctness against the author's intent, and report only defects you can point at a "
       "concrete file and line for.",
       "[--base <branch>] [--commit <sha>] [--uncommitted] [--publish <id>] [instructions]", nullptr},
      {"marketplace", "Manage plugin marketplaces.",
       "Use the Kelvo marketplace app-server methods to list default marketplaces, install one or all defaults, add "
       "local marketplaces, refresh catalogs, and search de-duplicated plugin results. Interpret arguments as a "
       "marketplace command, for example: list, install-default all, add <id> --kind <kind> --path <path>, refresh "
       "<id>, search <query>, or show <marketplace-id> <plugin-id>.",
       "list|install-default|add|remove|refresh|search|show [args]", nullptr},
      {"plugin", "Preview, install, list, disable, or uninstall marketplace plugins.",
       "Use the Kelvo plugin marketplace app-server methods to preview installs, install selected plugin variants, "
       "install all de-duplicated variants, list installed variants, disable an installed variant, or uninstall by "
       "variant key. Interpret arguments as a plugin command, for example: preview <marketplace-id> <plugin-id>, "
       "install <marketplace-id> <plugin-id> [--all-variants], install-all <marketplace-id> <plugin-id>, list, "
       "disable <variant-key>, or uninstall <variant-key>.",
       "preview|install|install-all|list|disable|uninstall [args]", nullptr},
      {"packages", "Install and manage Kelvo packages (extensions, skills, commands, themes).",
       "Use the Kelvo packages app-server methods, which mirror the `kelvo install`/`kelvo packages` CLI, to install "
       "packages from npm, git, or local paths and manage their bundled process extensions, skills, slash commands, "
       "and themes. Interpret arguments as a package command, for example: list, install <spec> [user|project], "
       "remove <spec-or-id>, update [<spec-or-id>], enable <package-id-or-resource-id>, disable "
       "<package-id-or-resource-id>, approve <package-id>, or sync. Process extensions never launch until approved.",
       "list|install|remove|update|enable|disable|approve|sync [args]", nullptr},
      {"remote", "Open the remote app-server pairing panel.", "Open or manage the remote app-server pairing panel.",
       nullptr, nullptr},
      {"voice", "Toggle voice dictation into the composer.",
       "Toggle voice dictation for clients that support speech-to-text composer input.", "[hold|tap|off|status]",
       nullptr},
      {"roadmap", "Open document-first roadmapping mode.",
       "Open document-first roadmapping mode for a selected roadmap plan.", "[plan]", nullptr},
      {"pagewick:run", "Run a one-shot Pagewick browser task.", kPagewickRun.c_str(), "<natural-language web task>",
       "pagewick"},
      {"pagewick:craft", "Craft a reusable Pagewick CLI script.", kPagewickCraft.c_str(),
       "<natural-language web task with concrete values>", "pagewick"},
  };

  std::vector<spec::CommandSpec> commands;
  commands.reserve(std::size(rows) + 1);
  for (const Row& row : rows) {
    spec::CommandSpec command;
    command.source = spec::command_source::BuiltIn{};
    command.name = row.name;
    command.description = row.description;
    command.template_text = row.template_text;
    if (row.argument_hint) command.argument_hint = row.argument_hint;
    if (row.skill) {
      kelvo_api::skills::FeatureSkillBinding binding;
      binding.selector = kelvo_api::skills::skill_selector::Name{row.skill};
      binding.display_name = "command:" + command.name;
      binding.required = true;
      command.skill_bindings.push_back(std::move(binding));
    }
    commands.push_back(std::move(command));
  }
  for (spec::CommandSpec& command : workflows::built_in_workflow_commands()) commands.push_back(std::move(command));
  return commands;
}

}  // namespace kelvo_commands
