/*
 * Turns the words of a command line into help output, or into a sign that no help was asked for.
 * answer_help is the entry: it looks at the first word, gets the matching text from
 * subcommand_usage, prints it and gives exit status 0, while an empty result tells the caller to
 * carry on as usual. subcommand_usage first reduces an alias to its main word, then tries the
 * words it handles itself and last the table in usage_text. UsageError uses the same lookup, so a
 * refused word shows the text that --help prints for that command. Nothing is kept between calls.
 */
#include "kelvo_cli/help.hpp"

#include <algorithm>
#include <cstdio>

#include "kelvo_cli/commands/agent_node.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/commands/packages.hpp"
#include "kelvo_cli/commands/pagewick.hpp"
#include "kelvo_cli/commands/roadmap.hpp"
#include "kelvo_cli/commands/sign_in.hpp"
#include "kelvo_cli/commands/slash_files.hpp"
#include "kelvo_cli/commands/stats.hpp"
#include "kelvo_cli/exec/args.hpp"

namespace kelvo::help {

namespace {

// Printed as it stands, so its last line has to end in a line feed: print() adds none. The
// subcommand list is written by hand, apart from the lookup in subcommand_usage, so a new command
// has to be entered in both. One that is listed only here would get this whole page for its own
// --help.
constexpr std::string_view kProgramHelp =
    "Kelvo is an AI coding agent: open a project folder and hold conversations (threads) with a\n"
    "language model that reads, searches and edits the folder's files and runs commands there,\n"
    "while a policy mode decides which actions wait for your approval.\n"
    "\n"
    "Usage: kelvo [OPTIONS]                  the terminal UI in the current folder\n"
    "       kelvo [OPTIONS] resume [THREAD_ID]  reopen a stored thread in the terminal UI\n"
    "       kelvo SUBCOMMAND [ARGS]...\n"
    "       kelvo SUBCOMMAND --help          that subcommand's usage\n"
    "\n"
    "Subcommands:\n"
    "  exec                       run one turn for scripts and CI; `exec resume` continues a thread\n"
    "  app-server                 the JSON-RPC app server on standard input and output (--remote: WebSocket)\n"
    "  acp                        an agent for editors over the Agent Client Protocol\n"
    "  auth                       provider sign-ins: login, status, logout\n"
    "  ps                         list, show and stop the app server's processes\n"
    "  tasks                      submit, list, show and cancel background tasks\n"
    "  team                       attach to a member of an agent team\n"
    "  thread                     fork a thread into an isolated workspace; its turn lifecycle\n"
    "  forks                      list, create and remove workspace forks\n"
    "  memory                     list, search, save and remove memories\n"
    "  knowledge                  list, search, save and link knowledge documents\n"
    "  commands                   list and show the slash commands\n"
    "  skill, skills              list, enable and disable skills\n"
    "  packages, package          installed packages (and install, remove, update)\n"
    "  install                    install a package\n"
    "  remove                     remove a package\n"
    "  update                     update installed packages\n"
    "  plugin, plugins            preview, install and manage plugins of marketplaces\n"
    "  marketplace, marketplaces  add, refresh, search and remove plugin marketplaces\n"
    "  setup                      set up the default marketplaces or the antigravity integration\n"
    "  stats                      local usage analytics\n"
    "  agent-node                 serve an agent node, or connect to one\n"
    "  runners                    pause, resume, detach and rejoin remote runners\n"
    "  workflow                   scan, preview and import workflows\n"
    "  workflows                  plan, run and manage scripted workflows\n"
    "  automation, automations    scheduled automations\n"
    "  roadmap                    the roadmap board and its plans\n"
    "  eval                       run evaluation fixtures and read their reports\n"
    "  replay                     replay a recorded terminal session\n"
    "  media                      image generation: providers, models, generate\n"
    "  speech                     speech synthesis and transcription\n"
    "  chrome                     the browser bridge's tools\n"
    "  pagewick                   the browser-task runner\n"
    "  zinto                      open the desktop program\n"
    "\n"
    "Options:\n"
    "  --model <BACKEND/PROVIDER/ID>   the model, for example kelvo/anthropic/claude-fable-5-2\n"
    "  --backend <ID>                  the agent backend: kelvo, codex, claude-code or pi\n"
    "  --mode <MODE>                   the policy mode: default, plan, accept_all or bypass\n"
    "  --yolo                          the same as --mode bypass\n"
    "  --profile <PROFILE>             the runtime profile: interactive, headless or eval\n"
    "  --trust-workspace               let this folder's .kelvo/hooks.json run (remembered)\n"
    "  --team-display <MODE>           how team members are shown: auto, in-process, tmux or iterm2\n"
    "  --browser-use                   offer the browser tools\n"
    "  --chrome                        the terminal UI with the browser bridge\n"
    "  --record-api-transcript <FILE>  record the app-server API transcript as JSONL\n"
    "  --record-ui-frames              record the terminal UI's frames\n"
    "  --config-dir <DIR>              keep settings and data in DIR (KELVO_CONFIG_DIR, KELVO_DATA_DIR)\n"
    "  -V, --version                   print the version\n"
    "  -h, --help                      print this help\n"
    "\n"
    "Settings are read from config.toml in KELVO_CONFIG_DIR, else KELVO_DATA_DIR, else ~/.kelvo.\n"
    "Documentation: README.md and the docs/ folder of Kelvo's source tree (docs/terminal-ui.md,\n"
    "docs/exec-and-scripting.md, docs/configuration.md and the others).\n";

// One line without a line feed, because the acp usage joins it between the command's name and its
// own description.
constexpr std::string_view kGlobalOptionsUsage =
    "[--model <BACKEND/PROVIDER/ID>] [--backend <ID>] [--mode <MODE>] [--yolo] [--profile <PROFILE>] "
    "[--trust-workspace]";

// Shown for --help after app-server and by a UsageError for that command. The last line names by
// hand the same six options as kGlobalOptionsUsage, so the two lists have to be changed together.
constexpr std::string_view kAppServerUsage =
    "usage: kelvo app-server [OPTIONS]\n"
    "       kelvo app-server --remote [--listen ws://HOST:PORT] [--auth-token TOKEN|env:NAME] [OPTIONS]\n"
    "       kelvo app-server schema --format manifest|json-schema [--output <path>]\n"
    "  --listen <ADDRESS>                  stdio:// (the default), or ws://HOST:PORT with --remote\n"
    "  --remote                            serve WebSocket clients that present the pairing token\n"
    "  --auth-token <TOKEN|env:NAME>       the pairing token, or the variable that holds it\n"
    "  --remote-token-ttl <SECONDS>        how long the pairing token admits clients\n"
    "  --allowed-origin <ORIGIN>           a browser origin that may connect (repeatable)\n"
    "  --print-qr=true|false               print the pairing as a QR code\n"
    "  --enable-automations                run scheduled automations\n"
    "  --disable-automations               run no scheduled automations\n"
    "  --automation-store <PATH>           the automations store\n"
    "  --automation-server-id <ID>         this server's id among automation servers\n"
    "  --automation-server-role <ROLE>     this server's role among automation servers\n"
    "  --model, --backend, --mode, --yolo, --profile, --trust-workspace  as for kelvo itself\n";

// Holds two views and owns no characters, so the texts behind them must outlive the entry.
struct UsageEntry {
  std::string_view word;
  std::string_view text;
};

// The texts the commands themselves give for a missing or unknown action,
// and those of the commands that print none. Built on each call: the
// commands' texts live in other translation units.
std::optional<std::string_view> usage_text(std::string_view word) {
  // Filled when the function runs and not during static initialisation, whose order between
  // translation units is not fixed. A namespace-scope table could be filled before the texts it
  // refers to.
  const UsageEntry usages[] = {
      {"tasks", commands::kTasksUsage},
      {"ps", "usage: kelvo ps [all|--all|show PROCESS_ID|stop PROCESS_ID|stop-all --confirm|PROCESS_ID]"},
      {"memory", commands::kMemoryUsage},
      {"skills", commands::kSkillsUsage},
      {"automations", commands::kAutomationsUsage},
      {"eval", commands::kEvalUsage},
      {"pagewick", pagewick::kPagewickUsage},
      {"workflow", commands::kWorkflowUsage},
      {"workflows", commands::kWorkflowsUsage},
      {"marketplace", commands::kMarketplaceUsage},
      {"plugin", commands::kPluginUsage},
      {"setup", commands::kSetupUsage},
      {"media", commands::kMediaUsage},
      {"knowledge", commands::kKnowledgeUsage},
      {"speech", commands::kSpeechUsage},
      {"thread", commands::kThreadUsage},
      {"forks", commands::kForksUsage},
      {"runners", commands::kRunnersUsage},
      {"chrome", commands::kChromeUsage},
      {"stats", stats::kStatsUsage},
      {"agent-node", agent_node::kAgentNodeUsage},
      {"team", commands::kTeamUsage},
      {"replay", commands::kReplayUsage},
      {"zinto", "usage: kelvo zinto [ARGS]...  (opens the desktop program, kelvo-desktop, with these arguments)"},
      {"install", commands::kInstallUsage},
      {"remove", commands::kRemoveUsage},
      {"update", commands::kUpdateUsage},
      {"commands", commands::kCommandsUsage},
  };
  // A linear search for an exact, case-sensitive match. Aliases are not in the table, so "skill"
  // finds nothing here unless canonical() has turned it into "skills" first.
  for (const UsageEntry& entry : usages) {
    if (entry.word == word) return entry.text;
  }
  // Also the result for words that subcommand_usage handles itself, such as "exec" or "roadmap",
  // which is why those are tested before this function is called.
  return std::nullopt;
}

// A bare `roadmap` and `roadmap open <plan>` are the roadmap terminal UI,
// which the roadmap command's own text does not name.
std::string roadmap_usage() {
  // The command's own text becomes the second line of a longer usage, so its leading "usage: " is
  // taken off to keep the word from appearing twice. Seven spaces replace its seven characters,
  // which lines both forms up: "usage: X" becomes "usage: kelvo roadmap [open <plan>]", then "
  // X". A text that starts differently is kept whole.
  constexpr std::string_view kPrefix = "usage: ";
  std::string_view actions = commands::kRoadmapUsage;
  if (actions.starts_with(kPrefix)) actions.remove_prefix(kPrefix.size());
  return "usage: kelvo roadmap [open <plan>]\n       " + std::string(actions);
}

// Lets texts with and without a closing line feed share one path: "a" becomes "a\n", "a\n" stays
// as it is, and an empty text becomes a single line feed.
std::string with_final_newline(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

// A second word for one command: its usage is the first word's.
std::string_view canonical(std::string_view word) {
  // Looked up once, not repeatedly, so each right-hand name must itself be a word that
  // subcommand_usage knows. The views refer to string literals and stay valid after the array is
  // gone; a word that is no alias comes back as the caller's own view.
  constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"skill", "skills"},          {"automation", "automations"}, {"marketplaces", "marketplace"},
      {"plugins", "plugin"},        {"package", "packages"},
  };
  for (const auto& [alias, name] : kAliases) {
    if (alias == word) return name;
  }
  return word;
}

// Writes by length, since a string_view need not end in a null character. The flush hands the text
// over at once instead of leaving it in the buffer.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Whole words only: "--help=exec" or "-hV" is not taken as a request for help.
bool is_help_flag(std::string_view word) { return word == "--help" || word == "-h"; }

}  // namespace

std::string_view program_help() { return kProgramHelp; }

// The result is an owned string, because some texts are put together here. Aliases are resolved
// before the first comparison, so "package" reaches the "packages" branch just as "packages" does.
std::optional<std::string> subcommand_usage(std::string_view word) {
  word = canonical(word);
  // Passed on unchanged, so the closing line feed has to be part of kExecHelp itself; the same
  // holds for kAppServerUsage on the next line.
  if (word == "exec") return std::string(exec::kExecHelp);
  if (word == "app-server") return std::string(kAppServerUsage);
  if (word == "auth") return std::string(commands::auth::kUsage) + "\n";
  if (word == "packages") return std::string(commands::kPackagesHelp) + "\n";
  if (word == "acp") {
    return "usage: kelvo acp " + std::string(kGlobalOptionsUsage) +
           "\n  serves the Agent Client Protocol on standard input and output until the editor closes it\n";
  }
  if (word == "roadmap") return with_final_newline(roadmap_usage());
  if (std::optional<std::string_view> text = usage_text(word)) return with_final_newline(std::string(*text));
  return std::nullopt;
}

// The order of the two tests decides: "-- --help" gives false, because what follows "--" belongs
// to the command, while "-h --" gives true. Option values are not told apart from options, so
// "--model -h" counts as a request for help.
bool asks_for_help(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") return false;
    if (is_help_flag(word)) return true;
  }
  return false;
}

// An empty result means that the caller goes on and runs the program; a number means that the text
// has been printed and is the status to exit with.
std::optional<int> answer_help(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& first = arguments[0];
  // Only the second word is looked up, and further ones are ignored. A bare `help`, or one
  // followed by an unknown word, prints the whole page and still gives 0.
  if (first == "help") {
    // `kelvo help exec` is `kelvo exec --help`.
    std::optional<std::string> usage = arguments.size() > 1 ? subcommand_usage(arguments[1]) : std::nullopt;
    if (usage) {
      print(*usage);
    } else {
      print(kProgramHelp);
    }
    return 0;
  }
  // The lookup comes before the search for a help flag because its result also tells whether the
  // first word is a subcommand. Only that position counts: `kelvo --model X exec --help` starts
  // with an option and so gets the program's page, as does `kelvo resume --help`, since "resume"
  // has no usage of its own.
  std::optional<std::string> usage = subcommand_usage(first);
  if (!usage) {
    // No subcommand: the words are the terminal UI's options.
    if (!asks_for_help(arguments)) return std::nullopt;
    print(kProgramHelp);
    return 0;
  }
  // Leaves out the subcommand itself, so that words[0] is its first argument.
  const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
  // `app-server schema` answers its own -h with its usage as the error.
  if (first == "app-server" && !words.empty() && words[0] == "schema") return std::nullopt;
  // A known subcommand without a help flag is an ordinary call, and the usage looked up above is
  // dropped.
  if (!asks_for_help(words)) return std::nullopt;
  print(*usage);
  return 0;
}

// Puts the whole message together before the base class is built, since what() is set there. For
// command "ps" and problem "unknown option" the message is "unknown option", a line break and the
// ps usage. A command without a usage text, say "foo", falls back to "usage: kelvo foo", so the
// second part is never missing.
UsageError::UsageError(std::string_view command, const std::string& problem)
    : kelvo_base::Error(problem + "\n" +
                        subcommand_usage(command).value_or("usage: kelvo " + std::string(command) + "\n")) {}

}  // namespace kelvo::help
